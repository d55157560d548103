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

// The KitError a call throws; Timeout "no error" when it throws none.
inline vesk::kit::KitError kit_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const vesk::kit::KitError& e) {
    return e;
  }
  return vesk::kit::KitError{vesk::kit::KitError::Timeout{"no error"}};
}

// The detail of the KitError::Age a call throws, "other KitError: …" for another variant, or "no error".
inline std::string age_error_detail(const std::function<void()>& call) {
  try {
    call();
  } catch (const vesk::kit::KitError& e) {
    if (const auto* a = std::get_if<vesk::kit::KitError::Age>(&e.value)) return a->detail;
    return "other KitError: " + e.display();
  }
  return "no error";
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
