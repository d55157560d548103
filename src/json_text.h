// Reading records inside the core: the kit's JSON failure becomes KestrinError::Json.
#pragma once

#include <string_view>

#include "kit/json/json.h"
#include "src/error.h"

namespace kestrin {

template <class T>
T from_json(std::string_view text) {
  try {
    return vesk::kit::json::from_text<T>(text);
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
}

}  // namespace kestrin
