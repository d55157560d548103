// The session engine's list rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/model/state_frame.api.h"

namespace kestrin::session_rules {

// Copies of the entries in the list order that `sort_order` selects; stable,
// so entries the order finds equal keep their frame order.
std::vector<SessionEntry> sort(const std::vector<SessionEntry>& entries, const std::string& sort_order,
                               const std::map<std::string, int64_t>& last_sent,
                               const std::optional<std::string>& new_session);

}  // namespace kestrin::session_rules
