// The CLOSE button, kills, failures, toasts and the stuck state.
#include "tests/src/store/store_fixtures.h"

namespace kestrin::store {
namespace {

using kestrin_test::StoreDriver;

// An owned string built once from the text constant, because the inject helper below puts it into
// an effect as the expected prompt.
const std::string kPrompt(texts::kCloseDownPrompt);

Effect inject(std::string s) { return Effect::Inject{std::move(s), kPrompt, InjectPurpose::CloseDown}; }

// The detail comes second here and last in CallFailure, which lets the two flags default to false.
// A row with four arguments, such as failure(409, "x", false, true), therefore reads status,
// detail, gone, not running.
CallFailure failure(std::optional<uint16_t> status, std::string detail, bool gone = false, bool not_running = false) {
  return CallFailure{status, gone, not_running, std::move(detail)};
}

// Pins the length and the opening words. An edit that changes the length has to change the 188 as
// well.
TEST(CloseDown, PromptText) {
  EXPECT_EQ(texts::kCloseDownPrompt.size(), 188u);
  EXPECT_TRUE(texts::kCloseDownPrompt.starts_with("run the close-down procedure, then terminate this session."));
}

// The first tap arms the button and starts a 2,500 ms timer, due at 3500. The second tap at 3499
// is still inside that window, so it sends the prompt and moves the stage to Closing.
TEST(CloseDown, TwoTapsSendOnePromptAndTheFirstTimerIsStale) {
  StoreDriver d(with_frame(frame_of({"claude1", "claude2"})));
  // The token is 2 because a fresh model has next_id 1 and the counter is raised before it is
  // used. The timer carries the token so that the reducer can tell a current timer from one a
  // later step has replaced.
  EXPECT_EQ(effects_text(d.dispatch(1000, Action::CloseTap{"claude1"})),
            effects_text({later_of(Action::CloseTimer{"claude1", 2, std::nullopt}, 2500)}));
  EXPECT_EQ(d.model().close_stage.at("claude1"), CloseStage::Armed);
  EXPECT_EQ(d.model().close_instance.at("claude1"), "cc1");
  EXPECT_EQ(effects_text(d.dispatch(3499, Action::CloseTap{"claude1"})), effects_text({inject("claude1")}));
  EXPECT_EQ(d.model().close_stage.at("claude1"), CloseStage::Closing);
  // The timer of the first tap comes due at 3500, on the way to 10,000. It no longer matches the
  // stage, so it must neither emit an effect nor erase Closing.
  EXPECT_EQ(effects_text(d.advance_to(10'000)), "[]");
  EXPECT_EQ(d.model().close_stage.at("claude1"), CloseStage::Closing);
  EXPECT_EQ(d.pending_timers(), 0u);

  // One tap and no second: the stage is gone 2,500 ms later.
  d.dispatch(20'000, Action::CloseTap{"claude2"});
  // 22,499 is 2,499 ms after the tap and the stage still stands; one millisecond later the timer
  // removes the stage and the recorded instance together.
  d.advance_to(22'499);
  EXPECT_TRUE(d.model().close_stage.contains("claude2"));
  d.advance_to(22'500);
  EXPECT_FALSE(d.model().close_stage.contains("claude2"));
  EXPECT_FALSE(d.model().close_instance.contains("claude2"));
}

// Once a session is Closing, a further tap asks the kill question by moving to Force. That window
// is 2,000 ms, shorter than the 2,500 ms of the armed stage, and when it runs out the stage
// returns to Closing instead of disappearing.
TEST(CloseDown, KillQuestionFallsBackOrKills) {
  Model closing = with_frame(frame_of({"claude1"}));
  // Stage and instance are set as a pair, as a real tap would leave them; "cc1" is the instance
  // the taps in the test above record.
  closing.close_stage["claude1"] = CloseStage::Closing;
  closing.close_instance["claude1"] = "cc1";

  StoreDriver once(closing);
  once.dispatch(0, Action::CloseTap{"claude1"});
  EXPECT_EQ(once.model().close_stage.at("claude1"), CloseStage::Force);
  once.advance_to(2000);
  EXPECT_EQ(once.model().close_stage.at("claude1"), CloseStage::Closing);

  StoreDriver twice(closing);
  twice.dispatch(0, Action::CloseTap{"claude1"});
  // At 1999 the question has one millisecond left, so this tap kills. The session leaves the
  // visible list at once through pending_delete, although no new frame has arrived.
  EXPECT_EQ(effects_text(twice.dispatch(1999, Action::CloseTap{"claude1"})),
            effects_text({Effect::Kill{"claude1", true}}));
  EXPECT_TRUE(twice.model().close_stage.empty());
  EXPECT_TRUE(twice.model().pending_delete.contains("claude1"));
  EXPECT_TRUE(twice.model().visible.empty());
}

// A kill or a failed close-down takes the KILL? timer with it: the timer running out
// later must not bring CLOSING back.
TEST(CloseDown, TimerDoesNotOutliveAKillOrAFailure) {
  Model closing = with_frame(frame_of({"claude1", "notes"}));
  for (const char* s : {"claude1", "notes"}) {
    closing.close_stage[s] = CloseStage::Closing;
    closing.close_instance[s] = "cc1";
  }
  // Three ways to leave the kill question: an accepted kill, a failed prompt and a refused kill.
  // The refusal belongs here because it too has to clear the stage and the token, even though the
  // session stays alive.
  const Action enders[] = {
      Action::Kill{"claude1", false, false},
      Action::InjectFailed{"claude1", InjectPurpose::CloseDown, failure(500, "boom")},
      Action::Kill{"notes", false, false},  // refused: "notes" cannot be killed from here
  };
  for (const auto& ender : enders) {
    StoreDriver d(closing);
    // A Kill names its own session; the one other kind of action in the list is the failed prompt,
    // which is for claude1.
    const std::string s = std::holds_alternative<Action::Kill>(ender.value)
                              ? std::get<Action::Kill>(ender.value).session
                              : std::string("claude1");
    // This tap moves Closing to Force and starts the 2,000 ms timer. The ender follows at 100,
    // while that timer is still pending.
    d.dispatch(0, Action::CloseTap{s});
    d.dispatch(100, ender);
    // Dropping the token is what disarms the timer. The driver still runs past its due time, to
    // 5000, and a timer that was still honoured would put Closing back at 2000.
    EXPECT_FALSE(d.model().close_tokens.contains(s)) << ender;
    d.advance_to(5000);
    EXPECT_FALSE(d.model().close_stage.contains(s)) << ender;
    EXPECT_FALSE(d.model().close_instance.contains(s)) << ender;
  }
}

TEST(CloseDown, OrphanShellsAndSessionsThatEndThemselves) {
  // Both entries have the same name and differ only in kind. The rows below show that the kind
  // decides: SH is killed outright, while CL gets the prompt and refuses a plain kill.
  const auto heal_cl = session("heal-db1", "CL"), heal_sh = session("heal-db1", "SH");
  Model armed_sh = with_frame(frame_of({heal_sh}));
  armed_sh.close_stage["heal-db1"] = CloseStage::Armed;
  armed_sh.close_instance["heal-db1"] = "cc1";
  Model armed_cl = with_frame(frame_of({heal_cl}));
  armed_cl.close_stage["heal-db1"] = CloseStage::Armed;
  armed_cl.close_instance["heal-db1"] = "cc1";
  armed_cl.prefs.show_heal_sessions = true;
  armed_sh.prefs.show_heal_sessions = true;
  // The preference was changed directly on the model, not through an action, so the derived
  // visible list has to be rebuilt by hand before the rows use it.
  recompute_visible(armed_cl);
  recompute_visible(armed_sh);
  const std::string refusal = "heal-db1 ends itself after close-down; it can't be force-killed from here";
  // A row holds a label, the starting model, the time, the action, an edit that turns the starting
  // model into the expected one, and the expected effects in order. The last flag of Effect::Kill
  // differs between rows: it is false for the session already gone, and true for a shell that
  // still has to be killed, including one whose prompt failed because nothing was running.
  check_rows({
      {"an orphan shell is killed on the second tap", armed_sh, 5, Action::CloseTap{"heal-db1"},
       [](Model& m) {
         // The armed model stands for a first tap already made, so this one tap is the second. No
         // prompt is sent, and the stage, the instance and the visible row all go in the same
         // step.
         m.close_stage.clear();
         m.close_instance.clear();
         m.pending_delete = {"heal-db1"};
       },
       {Effect::Kill{"heal-db1", true}}},
      {"a task session gets the prompt", armed_cl, 5, Action::CloseTap{"heal-db1"},
       [](Model& m) { m.close_stage["heal-db1"] = CloseStage::Closing; }, {inject("heal-db1")}},
      {"a task session is not killed", armed_cl, 5, Action::Kill{"heal-db1", false, false},
       [&](Model& m) {
         // The refusal clears the stage but leaves pending_delete alone, so the session stays
         // listed, and it shows up as an error without any effect.
         m.close_stage.clear();
         m.close_instance.clear();
         m.error = refusal;
       },
       {}},
      {"an orphan shell listed as SH is killed", with_frame(frame_of({heal_sh})), 5,
       Action::Kill{"heal-db1", false, false}, [](Model& m) { m.pending_delete = {"heal-db1"}; },
       {Effect::Kill{"heal-db1", true}}},
      {"a gone session only loses its task row", with_frame(frame_of({heal_cl})), 5,
       Action::Kill{"heal-db1", true, false}, [](Model& m) { m.pending_delete = {"heal-db1"}; },
       {Effect::Kill{"heal-db1", false}}},
      {"a bare shell is killed when the prompt fails", with_frame(frame_of({heal_cl})), 5,
       Action::InjectFailed{"heal-db1", InjectPurpose::CloseDown, failure(409, "x", false, true)},
       [](Model& m) { m.pending_delete = {"heal-db1"}; }, {Effect::Kill{"heal-db1", true}}},
      {"a failed prompt is shown and reported", armed_cl, 5,
       Action::InjectFailed{"heal-db1", InjectPurpose::CloseDown, failure(500, "boom")},
       [](Model& m) {
         // This failure lacks the not-running flag, so it does not turn into a kill as the row
         // before does. The stage is cleared and the session remains.
         m.close_stage.clear();
         m.close_instance.clear();
         m.error = "boom";
       },
       {Effect::Report{"close-down inject", "boom"}}},
      {"a failed reset is shown and reported", with_frame(frame_of({heal_cl})), 5,
       Action::InjectFailed{"heal-db1", InjectPurpose::CloseReset, failure(500, "boom")},
       [](Model& m) { m.error = "boom"; }, {Effect::Report{"close-down reset", "boom"}}},
      {"a reset clears the stage and types the reset", armed_cl, 5, Action::CloseReset{"heal-db1"},
       [](Model& m) {
         // The purpose travels with the inject, which is how a later failure is reported as
         // "close-down reset" and not as "close-down inject".
         m.close_stage.clear();
         m.close_instance.clear();
       },
       {Effect::Inject{"heal-db1", std::string(texts::kCloseReset), InjectPurpose::CloseReset}}},
  });
}

TEST(Kill, SelectionAfterKills) {
  const auto five = frame_of({"claude1", "claude2", "claude3", "claude4", "claude5"});
  // The overlay is opened as well, so that the rows can show it stays open while another session
  // takes over and closes when none is left.
  auto selecting = [&](std::string s, StateFrame f) {
    Model m = with_frame(std::move(f));
    m.selected = std::move(s);
    m.overlay = true;
    return m;
  };
  // The selection, claude2, and the pane cursor, claude3, differ on purpose of the row: killing
  // claude2 has to remove a pane in the middle and leave the cursor where it was.
  Model three_panes = selecting("claude2", five);
  three_panes.panes = pane_sel({{"claude1", false}, {"claude2", false}, {"claude3", false}}, "claude3");
  Model two_panes = selecting("claude1", five);
  two_panes.panes = pane_sel({{"claude1", false}, {"claude2", false}}, "claude2");
  check_rows({
      {"the next one is selected", selecting("claude3", five), 5, Action::Kill{"claude3", false, false},
       [](Model& m) {
         // The stamp is the time of the action, 5, and it goes with the focus effect. The kill
         // effect comes after the selection effects.
         m.selected = "claude4";
         m.focus_written_ms = 5;
         m.pending_delete = {"claude3"};
       },
       {pref("selected", "claude4"), focus("claude4"), Effect::Kill{"claude3", true}}},
      {"the last: the one before", selecting("claude5", five), 5, Action::Kill{"claude5", false, false},
       [](Model& m) {
         // There is nothing after claude5, so the selection steps back to claude4 and does not
         // wrap round to claude1.
         m.selected = "claude4";
         m.focus_written_ms = 5;
         m.pending_delete = {"claude5"};
       },
       {pref("selected", "claude4"), focus("claude4"), Effect::Kill{"claude5", true}}},
      {"the only one: no selection, no overlay", selecting("claude1", frame_of({"claude1"})), 5,
       Action::Kill{"claude1", false, false},
       [](Model& m) {
         // With nothing to select, the stored preference is cleared, but no focus is sent and the
         // focus stamp keeps its old value.
         m.selected.reset();
         m.overlay = false;
         m.pending_delete = {"claude1"};
       },
       {pref("selected", std::nullopt), Effect::Kill{"claude1", true}}},
      {"one of three panes", three_panes, 5, Action::Kill{"claude2", false, false},
       [](Model& m) {
         // While panes remain, the new selection comes from them: it is claude1, the first pane,
         // and not claude3, which follows claude2 in the list.
         m.panes = pane_sel({{"claude1", false}, {"claude3", false}}, "claude3");
         m.selected = "claude1";
         m.focus_written_ms = 5;
         m.pending_delete = {"claude2"};
       },
       {pref("panes", "claude1:c,claude3:c"), pref("selected", "claude1"), focus("claude1"),
        Effect::Kill{"claude2", true}}},
      {"one of two panes", two_panes, 5, Action::Kill{"claude1", false, false},
       [](Model& m) {
         // A single pane is not kept as a split, so the panes are emptied and the session that was
         // left in them becomes the plain selection.
         m.panes = {};
         m.selected = "claude2";
         m.focus_written_ms = 5;
         m.pending_delete = {"claude1"};
       },
       {pref("panes", ""), pref("selected", "claude2"), focus("claude2"), Effect::Kill{"claude1", true}}},
  });
}

// The frames still list a killed session until the kill settles: it is never the
// one the next frame falls back to.
TEST(Kill, TheKilledSessionIsNotSelectedAgain) {
  const auto only = frame_of({"claude1"});
  Model m = with_frame(only);
  m.selected = "claude1";
  StoreDriver d(m);
  d.dispatch(10, Action::Kill{"claude1", false, false});
  // SaveState alone is expected. A frame that reaches a model without a selection normally selects
  // the first listed session, and here that would be the one just killed.
  EXPECT_EQ(effects_text(d.dispatch(20, Action::Frame{only})), effects_text({Effect::SaveState{only}}));
  EXPECT_EQ(d.model().selected, std::nullopt);
}

TEST(Kill, Outcomes) {
  Model killed = with_frame(frame_of({"claude1", "claude2"}));
  // Set by hand as if the kill had been sent, which is why the visible list is rebuilt on the next
  // line. A finished kill keeps the name held back for another 10,000 ms, so frames that still
  // list the session do not bring its row back.
  killed.pending_delete = {"claude1"};
  recompute_visible(killed);
  check_rows({
      {"done", killed, 5, Action::KillDone{"claude1"}, nullptr,
       {later_of(Action::PendingDeleteEnd{"claude1"}, 10'000)}},
      {"404 counts as done", killed, 5, Action::KillFailed{"claude1", failure(404, "gone", true)}, nullptr,
       {later_of(Action::PendingDeleteEnd{"claude1"}, 10'000)}},
      {"403 shows again, unreported", killed, 5, Action::KillFailed{"claude1", failure(403, "no")},
       [](Model& m) {
         // Lifting the hold is what lets the row show again. A 403 is only shown to the user,
         // whereas a 500 or a call without a status also emits a report.
         m.pending_delete.clear();
         m.error = "no";
       },
       {}},
      {"500 shows again and is reported", killed, 5, Action::KillFailed{"claude1", failure(500, "boom")},
       [](Model& m) {
         m.pending_delete.clear();
         m.error = "boom";
       },
       {Effect::Report{"kill session", "boom"}}},
      {"no status is reported", killed, 5, Action::KillFailed{"claude1", failure(std::nullopt, "offline")},
       [](Model& m) {
         m.pending_delete.clear();
         m.error = "offline";
       },
       {Effect::Report{"kill session", "offline"}}},
      {"the hold ends", killed, 5, Action::PendingDeleteEnd{"claude1"}, [](Model& m) { m.pending_delete.clear(); },
       {}},
  });
}

TEST(CloseDown, ANewInstanceClearsTheStageAndItsTimer) {
  Model m = with_frame(frame_of({session("claude1", "CL", "c1")}));
  StoreDriver d(m);
  // The tap records instance c1. A frame with the same instance changes nothing, but one with c2
  // means another process now has that name, and an armed stage must not carry over to it. At 200
  // the 2,500 ms timer has not run, so the frame is what clears all three maps.
  d.dispatch(0, Action::CloseTap{"claude1"});
  const auto same = frame_of({session("claude1", "CL", "c1")});
  d.dispatch(100, Action::Frame{same});
  EXPECT_TRUE(d.model().close_stage.contains("claude1"));
  const auto renewed = frame_of({session("claude1", "CL", "c2")});
  d.dispatch(200, Action::Frame{renewed});
  EXPECT_FALSE(d.model().close_stage.contains("claude1"));
  EXPECT_FALSE(d.model().close_tokens.contains("claude1"));
  EXPECT_FALSE(d.model().close_instance.contains("claude1"));
}

TEST(Notices, ToastsErrorsAndCalls) {
  Model toasted;
  // The counter equals the last id given out, so it matches the toast's id. Dismissing id 4 must
  // then leave toast 5 up, as a late dismissal of an earlier toast would.
  toasted.next_id = 5;
  toasted.toast = Toast{5, "now"};
  Model with_error;
  with_error.error = "x";
  Model stuck;
  stuck.stuck = true;
  // Builds the edit for a row that ends in a toast: the counter and the toast share the id. The
  // inner lambda copies both values because it is called after this one has returned.
  auto toast = [](uint64_t id, std::string text) {
    return [id, text](Model& m) {
      m.next_id = id;
      m.toast = Toast{id, text};
    };
  };
  // A missing failure means the server was not reached, which is a different text from a failure
  // without a status. The rename rows show that trimming also covers a multi-byte Unicode space,
  // and that a name left blank falls back to the session's own name.
  check_rows({
      {"gate unreachable", Model{}, 1, Action::GateSessionFailed{std::nullopt},
       toast(2, "Could not reach the server to open that gate's session"), {}},
      {"gate closed", Model{}, 1, Action::GateSessionFailed{failure(404, "x")}, toast(2, "That gate is no longer open"),
       {}},
      {"gate failed", Model{}, 1, Action::GateSessionFailed{failure(502, "x")},
       toast(2, "Could not open a session for that gate (502)"), {}},
      {"gate failed without status", Model{}, 1, Action::GateSessionFailed{failure(std::nullopt, "x")},
       toast(2, "Could not open a session for that gate ()"), {}},
      {"gate opened", with_frame(frame_of({"claude1"})), 1, Action::GateSessionOpened{"claude1"},
       [](Model& m) {
         // Opening a gate's session ends in the same state as opening a chat: selected, focused,
         // overlay open, and alone on the chat stack.
         m.selected = "claude1";
         m.focus_written_ms = 1;
         m.overlay = true;
         m.chat_stack = {"claude1"};
       },
       {pref("selected", "claude1"), focus("claude1")}},
      {"open a gate's session", Model{}, 1, Action::OpenGateSession{"g1"}, nullptr, {Effect::OpenGateSession{"g1"}}},
      {"an older toast id", toasted, 1, Action::DismissToast{4}, nullptr, {}},
      {"the toast's id", toasted, 1, Action::DismissToast{5}, [](Model& m) { m.toast.reset(); }, {}},
      {"wake-all", Model{}, 1, Action::WakeAll{}, nullptr, {Effect::WakeAll{}}},
      {"wake-all done", Model{}, 1, Action::WakeAllDone{true}, [](Model& m) { m.wake_all_ok = 1; }, {}},
      {"wake-all failed", Model{}, 1, Action::WakeAllDone{false}, toast(2, "Could not wake the accounts"), {}},
      {"rename trims", Model{}, 1, Action::Rename{"claude1", "\xe2\x80\x83 my name \n"}, nullptr,
       {Effect::Rename{"claude1", "my name"}}},
      {"a blank rename is the name", Model{}, 1, Action::Rename{"claude1", " \t"}, nullptr,
       {Effect::Rename{"claude1", "claude1"}}},
      {"action failed", Model{}, 1, Action::ActionFailed{"rename", failure(500, "boom")},
       [](Model& m) { m.error = "boom"; }, {Effect::Report{"rename", "boom"}}},
      {"force idle", Model{}, 1, Action::ForceIdle{"claude1"}, [](Model& m) { m.forced_idle = {"claude1"}; },
       {Effect::ForceIdle{"claude1"}, later_of(Action::ForcedIdleEnd{"claude1"}, 5000)}},
      {"clear error", with_error, 1, Action::ClearError{}, [](Model& m) { m.error.reset(); }, {}},
      {"stuck before any frame", Model{}, 1, Action::StuckCheck{}, [](Model& m) { m.stuck = true; }, {}},
      {"not stuck after a frame", with_frame(frame_of({})), 1, Action::StuckCheck{}, nullptr, {}},
      {"a frame keeps stuck", stuck, 1, Action::Frame{frame_of({})},
       [](Model& m) {
         // The frame marks the client connected but leaves stuck set; RetryNow is what clears it,
         // in the next row. An empty frame also counts as a frame for StuckCheck.
         m.frame = frame_of({});
         m.connected = true;
         m.last_alive_ms = 1;
       },
       {Effect::SaveState{frame_of({})}}},
      {"retry now", stuck, 1, Action::RetryNow{}, [](Model& m) { m.stuck = false; }, {Effect::FetchList{}}},
  });
}

}  // namespace
}  // namespace kestrin::store
