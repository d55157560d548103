// State frames and session entries: the rules that belong to the records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/model/state_frame.api.h"

namespace kestrin {

// The first entry with exactly this name, or nullptr; it points into the frame.
const SessionEntry* entry(const StateFrame& frame, std::string_view name);

// The frame's canonical JSON text: sorted members at every depth and "ts" 0, so
// that frames differing only in time stamp or map order give the same text.
std::string cache_key(const StateFrame& frame);

// Tells apart the successive sessions that reuse one name: "g<generation>",
// else "n" (Corrl, or no creation time), else "c<created>".
std::string instance_id(const SessionEntry& entry);
std::string session_instance_id(std::optional<int64_t> generation, bool is_corrl, std::string created);

// "claude" or "opencode" followed by one or more ASCII digits.
bool is_interactive_name(std::string_view name);

}  // namespace kestrin
