#include "src/model/session_rules.h"

#include <algorithm>

#include "src/model/session_prefs.h"

namespace kestrin::session_rules {

std::vector<SessionEntry> sort(const std::vector<SessionEntry>& entries, const std::string& sort_order,
                               const std::map<std::string, int64_t>& last_sent,
                               const std::optional<std::string>& new_session) {
  std::vector<SessionEntry> out = entries;
  std::stable_sort(out.begin(), out.end(), [&](const SessionEntry& a, const SessionEntry& b) {
    return compare_list_order(a, b, sort_order, last_sent, new_session) < 0;
  });
  return out;
}

}  // namespace kestrin::session_rules
