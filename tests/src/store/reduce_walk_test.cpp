// A seeded random walk over every action, checking the model's invariants after each step.
#include <random>

#include "tests/src/store/store_fixtures.h"

namespace kestrin::store {
namespace {

// The pool is kept small so that random actions often hit the same session. frame() walks it once,
// so a name appears at most once in a frame, and name() draws its index with pick(5), which must
// match the length here.
const char* const kNames[] = {"claude1", "claude2", "opencode3", "heal-x", "notes"};

// Everything comes from one generator, so a walk is set by its seed and by the order of the draws:
// adding or moving a draw changes every later step of that seed. The distribution's mapping is
// left to the standard library, so a seed may walk differently with another one.
class Walker {
 public:
  explicit Walker(uint64_t seed) : rng_(seed) {}

  std::string name() { return kNames[pick(5)]; }
  std::optional<std::string> maybe_name() { return coin() ? std::optional<std::string>(name()) : std::nullopt; }
  bool coin() { return pick(2) == 1; }
  // The two extremes are there to reach overflow wherever the reducer adds a delta to an index;
  // zero covers the move that goes nowhere.
  int32_t delta() {
    const int32_t deltas[] = {0, 1, -1, 2, -2, 3, INT32_MAX, INT32_MIN};
    return deltas[pick(8)];
  }
  // The flags are drawn independently of the status, so the reducer also meets odd combinations,
  // such as no status at all with both flags set.
  CallFailure failure() {
    const std::optional<uint16_t> statuses[] = {std::nullopt, 403, 404, 409, 500};
    return CallFailure{statuses[pick(5)], coin(), coin(), "d"};
  }
  StateFrame frame() {
    StateFrame f;
    for (const char* n : kNames) {
      // Each name is left out one time in four, so sessions disappear and come back between
      // frames.
      if (pick(4) == 0) continue;
      f.sessions.push_back(session(n, coin() ? "SH" : "CL", pick(4) == 0 ? "c2" : "c1"));
    }
    // The focus is drawn from the whole pool, not from the sessions just added, so it can name one
    // the frame does not list.
    if (coin()) f.focus = name();
    return f;
  }

  // pick(50) gives 0 to 49, with 49 falling to the default. A new case needs the bound raised too,
  // or it is never drawn.
  Action action() {
    switch (pick(50)) {
      case 0: return Action::Select{maybe_name(), coin()};
      case 1: return Action::OpenChat{name()};
      case 2: return Action::ChatBack{};
      case 3: return Action::OpenTerminal{name()};
      case 4: return Action::CloseOverlay{};
      case 5: return Action::OpenFullscreen{};
      case 6: return Action::SetWindowWidth{static_cast<float>(600 + pick(1400))};
      // Widths run from 600 to 1999, since pick(1400) gives at most 1399.
      case 7: return Action::SetWideLayout{coin()};
      case 8: return Action::ExtendPanes{delta(), coin()};
      case 9: return Action::TogglePane{name(), coin()};
      case 10: return Action::FocusPane{name()};
      case 11: return Action::CollapsePanes{};
      case 12: return Action::SetPaneMode{name(), coin()};
      case 13: return Action::SetPane{coin() ? Pane::Left : Pane::Right};
      case 14: return Action::Navigate{delta()};
      case 15: return Action::CycleChat{delta()};
      case 16: return Action::MarkNew{name()};
      case 17: {
        SessionPrefs p;
        p.show_heal_sessions = coin();
        p.sort_order = coin() ? "recent" : "numeric";
        return Action::SetPrefs{p};
      }
      case 18: return Action::Rename{name(), coin() ? " " : "x"};
      case 19: return Action::ForceIdle{name()};
      case 20: return Action::CloseTap{name()};
      case 21: return Action::CloseReset{name()};
      case 22: return Action::Kill{name(), coin(), coin()};
      case 23: return Action::WakeAll{};
      case 24: return Action::ClearError{};
      case 25: return Action::RetryNow{};
      case 26: return Action::UserActivity{};
      case 27: return Action::Typing{};
      case 28: return Action::SetTextFocus{coin()};
      case 29: return Action::SetDictating{coin()};
      case 30: return Action::Launched{name()};
      case 31: return Action::OpenGateSession{"g"};
      case 32: return Action::DismissToast{pick(8)};
      case 33: return Action::Frame{frame()};
      case 34: return Action::Alive{};
      case 35: return Action::Tick{};
      case 36: return Action::PrefsLoaded{std::nullopt};
      case 37: return Action::HealTasks{{}};
      case 38: return Action::StuckCheck{};
      case 39: {  // a stale or made-up timer
        const std::optional<CloseStage> stages[] = {std::nullopt, CloseStage::Armed, CloseStage::Closing,
                                                    CloseStage::Force};
        return Action::CloseTimer{name(), pick(12), stages[pick(4)]};
      }
      case 40: return Action::ForcedIdleEnd{name()};
      case 41: return Action::NewSessionExpired{name()};
      case 42: return Action::PendingDeleteEnd{name()};
      case 43: return Action::InjectFailed{name(), coin() ? InjectPurpose::CloseDown : InjectPurpose::CloseReset,
                                           failure()};
      case 44: return Action::KillDone{name()};
      case 45: return Action::KillFailed{name(), failure()};
      case 46: return Action::ActionFailed{"rename", failure()};
      case 47: return Action::GateSessionOpened{name()};
      case 48: return Action::GateSessionFailed{coin() ? std::optional<CallFailure>(failure()) : std::nullopt};
      default: return Action::WakeAllDone{coin()};
    }
  }

  // The distribution includes both ends, hence n - 1. n must be at least 1: with 0 the unsigned
  // subtraction wraps and the whole 64-bit range is drawn.
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

 private:
  std::mt19937_64 rng_;
};

// Returns a short name for the first broken rule, or an empty string when all of them hold, so the
// test's failure message says which one broke.
std::string broken_invariant(const Model& m) {
  const auto& slots = m.panes.slots;
  // Allowed sizes are 0, 2 and 3: a lone pane must have been collapsed to none.
  if (slots.size() == 1 || slots.size() > 3) return "pane count";
  // True when exactly one side holds, so it catches both a cursor with no panes and panes with no
  // cursor.
  if (slots.empty() != !m.panes.cursor) return "cursor without panes";
  if (m.panes.cursor && !panes::has(m.panes, *m.panes.cursor)) return "cursor off the panes";
  // Equal sizes together with the loop below prove that both maps have the same keys; the loop
  // alone would miss an instance left behind without a stage.
  if (m.close_stage.size() != m.close_instance.size()) return "close stage and instance";
  for (const auto& [s, stage] : m.close_stage) {
    if (!m.close_instance.contains(s)) return "close stage and instance";
  }
  // Checked one way only: a stage may exist without a token.
  for (const auto& [s, token] : m.close_tokens) {
    if (!m.close_stage.contains(s)) return "token without a stage";
  }
  for (const auto& e : m.visible) {
    if (m.pending_delete.contains(e.name)) return "killed session visible";
  }
  return "";
}

TEST(ReducerWalk, InvariantsHoldAfterEveryStep) {
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    Walker w(seed);
    kestrin_test::StoreDriver d;
    int64_t now = 1'000'000;
    for (int i = 0; i < 1500; ++i) {
      // Time advances by 0 to 2999 and never goes back; a step of 0 lets two actions share one
      // time.
      now += static_cast<int64_t>(w.pick(3000));
      const Action action = w.action();
      // reduce changes the model it is given, so each of the two runs needs its own copy of the
      // state before the step. Equal effects and equal models show that the result depends only on
      // the model, the action and the time.
      Model copy = d.model();
      const Effects once = reduce(copy, Stamped{action, now});
      Model again = d.model();
      ASSERT_EQ(reduce(again, Stamped{action, now}), once) << "seed " << seed << " step " << i;
      ASSERT_EQ(again, copy) << "seed " << seed << " step " << i;
      // Only this call moves the walk on; the two runs above worked on copies. The assertion after
      // it ends the test at the first broken rule, since later steps would build on a bad model.
      d.dispatch(now, action);
      ASSERT_EQ(broken_invariant(d.model()), "") << "seed " << seed << " step " << i << " after " << action;
    }
  }
}

}  // namespace
}  // namespace kestrin::store
