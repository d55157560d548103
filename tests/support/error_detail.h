// The detail text of a KitError thrown by a call, for tables of expected refusals.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "kit/kit_error.h"

namespace kestrin_test {

inline std::string kit_error_detail(const std::function<void()>& call) {
  try {
    call();
  } catch (const vesk::kit::KitError& e) {
    return std::visit(
        [](const auto& v) -> std::string {
          if constexpr (requires { v.detail; }) {
            return v.detail;
          } else {
            return "(no detail)";
          }
        },
        e.value);
  }
  return "(no error)";
}

// The display text of the KitError a call throws, or "no error".
inline std::string kit_error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const vesk::kit::KitError& e) {
    return e.display();
  }
  return "no error";
}

}  // namespace kestrin_test
