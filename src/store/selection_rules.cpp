/*
 * Decides when the selection should be replaced or follow the server's focus, measuring time by
 * saturated stamp differences.
 */
#include "src/store/selection_rules.h"

#include "src/store/stamps.h"

namespace kestrin::selection_rules {

bool Disappearance::should_reselect(const std::optional<std::string>& selection, bool listed, int64_t now_ms) {
  if (!selection) return true;
  if (listed) {
    missing.reset();
    return false;
  }
  // Missing since 1000 with a grace of 4000, this is false at 4999 and true from 5000. A different
  // missing selection restarts the count.
  if (missing == selection) return store::elapsed(now_ms, since_ms) >= grace_ms;
  missing = selection;
  since_ms = now_ms;
  return false;
}

bool adopt_remote_focus(const std::optional<std::string>& remote_focus, const std::optional<std::string>& selection,
                        bool busy, bool text_focus, bool dictating, int64_t now_ms, int64_t last_activity_ms,
                        int64_t focus_written_ms) {
  // An absent or already selected focus leaves nothing to adopt.
  if (!remote_focus || remote_focus == selection || busy || text_focus || dictating) return false;
  return store::elapsed(now_ms, last_activity_ms) >= 5000 && store::elapsed(now_ms, focus_written_ms) >= 10000;
}

}  // namespace kestrin::selection_rules
