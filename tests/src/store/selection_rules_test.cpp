/*
 * Pins down two timing rules at their exact limits: how long a selection may be missing before
 * another is picked, and when a focus set elsewhere may replace the local one. The tests pass
 * every time in as a plain number, so no clock is read and each boundary is hit to the
 * millisecond.
 */
#include <gtest/gtest.h>

#include "src/store/selection_rules.h"

namespace kestrin::selection_rules {
namespace {

TEST(SelectionRules, GraceRestartsWhenTheSelectionComesBack) {
  Disappearance d;
  EXPECT_TRUE(d.should_reselect(std::nullopt, false, 0));
  // The first miss starts the count and 4000 ms must pass: 1000 to 4999 is 3999, still waiting,
  // and 6000 to 10,000 is exactly 4000, so it fires.
  EXPECT_FALSE(d.should_reselect("a", false, 1000));
  EXPECT_FALSE(d.should_reselect("a", false, 4999));
  EXPECT_FALSE(d.should_reselect("a", true, 5000));  // back: the count starts afresh next time
  EXPECT_FALSE(d.should_reselect("a", false, 6000));
  EXPECT_FALSE(d.should_reselect("a", false, 9999));
  EXPECT_TRUE(d.should_reselect("a", false, 10'000));
  EXPECT_FALSE(d.should_reselect("b", false, 10'001));  // another selection starts its own count
  EXPECT_EQ(d.missing, "b");
  // The gap between these two stamps does not fit in int64_t, so a plain signed subtraction would
  // overflow; the wait must still count as over.
  Disappearance early;
  early.should_reselect("a", false, INT64_MIN);
  EXPECT_TRUE(early.should_reselect("a", false, INT64_MAX));
}

TEST(SelectionRules, RemoteFocusOnlyWhileIdle) {
  struct Row {
    const char* what;
    std::optional<std::string> focus, selection;
    bool busy, text_focus, dictating;
    int64_t activity, written;
    bool expect;
  };
  const int64_t now = 100'000;
  // The first row sits exactly on both limits, 5000 ms since activity and 10,000 ms since the last
  // write, and passes. In most refusing rows the stamps are 0, long past, so only the named
  // condition can refuse.
  const Row rows[] = {
      {"idle", "b", "a", false, false, false, now - 5000, now - 10'000, true},
      {"no selection", "b", std::nullopt, false, false, false, now - 5000, now - 10'000, true},
      {"no focus", std::nullopt, "a", false, false, false, 0, 0, false},
      {"same", "a", "a", false, false, false, 0, 0, false},
      {"busy", "b", "a", true, false, false, 0, 0, false},
      {"typing in a field", "b", "a", false, true, false, 0, 0, false},
      {"dictating", "b", "a", false, false, true, 0, 0, false},
      {"active 4,999 ms ago", "b", "a", false, false, false, now - 4999, 0, false},
      {"wrote its focus 9,999 ms ago", "b", "a", false, false, false, 0, now - 9999, false},
      {"stamps in the future", "b", "a", false, false, false, INT64_MAX, INT64_MAX, false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(adopt_remote_focus(r.focus, r.selection, r.busy, r.text_focus, r.dictating, now, r.activity, r.written),
              r.expect)
        << r.what;
}

}  // namespace
}  // namespace kestrin::selection_rules
