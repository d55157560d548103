// One refused request key and the time of the answer that refused it, kept
// by the prompt gate and written as the two-element array [key, at].
#pragma once

#include <cstdint>
#include <string>

#include "kit/json/fwd.h"

namespace vesk::kit::device_caps {

struct RefusedKey {
  std::string key;
  std::int64_t at = 0;
  bool operator==(const RefusedKey&) const = default;
};

void json_read(json::Cursor& c, RefusedKey& out);
void json_write(json::Writer& w, const RefusedKey& k);

}  // namespace vesk::kit::device_caps
