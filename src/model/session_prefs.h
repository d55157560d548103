// Session list preferences and the list order they select.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/model/session_prefs.api.h"
#include "src/model/state_frame.api.h"

namespace kestrin {

// The compact text kept in the cache: all seven keys in table order.
std::string prefs_text(const SessionPrefs& prefs);
// The body of the preferences write: the same members in byte order of their keys.
std::string prefs_body(const SessionPrefs& prefs);

// The number a name sorts by: the rest after a leading "claude", read as a
// signed 32-bit decimal integer (one optional sign, ASCII digits only).
std::optional<int32_t> name_number(std::string_view name);

}  // namespace kestrin
