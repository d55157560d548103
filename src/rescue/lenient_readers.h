// The lenient readers of one member of a relay answer: a missing or odd member gives none, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/json/value.h"

namespace kestrin::box_recovery {

// An integer token within i64, or a text of an optional sign and ASCII digits that fits; none otherwise (5.0,
// 1e3, " 7", "+" alone, overflow).
std::optional<std::int64_t> json_i64(const vesk::kit::json::Value* value);
// A boolean, or exactly "true" / "false"; none otherwise (numbers included).
std::optional<bool> json_bool(const vesk::kit::json::Value* value);
// A string untrimmed, a boolean's word, a number's JSON text; none for null, arrays and objects.
std::optional<std::string> json_text(const vesk::kit::json::Value* value);

}  // namespace kestrin::box_recovery
