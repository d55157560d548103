// Selection, panes, navigation, preferences and timing rules of the reducer.
#include "tests/src/store/store_fixtures.h"

#include "src/model/session_prefs.h"

namespace kestrin::store {
namespace {

// Navigation wraps over these five, so the arithmetic in the rows below counts positions 0 to 4.
const StateFrame kFive = frame_of({"claude1", "claude2", "claude3", "claude4", "claude5"});

// Takes the model by value, so the caller's copy stays as it was. It sets the selection alone,
// without the focus stamp that a Select action would leave.
Model selected(Model m, std::string s) {
  m.selected = std::move(s);
  return m;
}

TEST(Reducer, FreshStoreAndIds) {
  EXPECT_EQ(effects_text(start_effects()),
            effects_text({Effect::LoadPrefs{}, later_of(Action::StuckCheck{}, 12'000)}));
  Model m;
  EXPECT_EQ(m.window_dp, 1440.0f);
  EXPECT_EQ(m.pane, Pane::Left);
  EXPECT_EQ(m.next_id, 1u);
  EXPECT_EQ(m.disappearance.grace_ms, 4000);
  m = with_frame(kFive);
  // Ids are raised before use and shared between toasts and close timers: the counter starts at 1,
  // this toast gets 2, and the close timer below gets 3.
  reduce(m, Stamped{Action::WakeAllDone{false}, 1});
  ASSERT_TRUE(m.toast);
  EXPECT_EQ(m.toast->id, 2u);
  const auto effects = reduce(m, Stamped{Action::CloseTap{"claude1"}, 2});
  EXPECT_EQ(effects_text(effects), effects_text({later_of(Action::CloseTimer{"claude1", 3, std::nullopt}, 2500)}));
}

TEST(Reducer, Seeded) {
  // In the pane text each entry is a name with c for chat or t for terminal, which is the flag in
  // pane_sel. The cursor ends on the last pane, while the seeded selection, claude2, is kept
  // although it has no pane.
  Seed seed{kFive, std::nullopt, "claude2", "claude1:c,claude3:t"};
  Model m = Model::seeded(seed);
  EXPECT_EQ(m.visible.size(), 5u);
  EXPECT_EQ(m.panes, pane_sel({{"claude1", false}, {"claude3", true}}, "claude3"));
  EXPECT_EQ(m.selected, "claude2");
  // A single entry gives no panes, because a split needs at least two. Missing and blank text end
  // the same way.
  for (std::optional<std::string> text : {std::optional<std::string>("a:t"), std::optional<std::string>(),
                                          std::optional<std::string>(" ")}) {
    EXPECT_TRUE(Model::seeded(Seed{std::nullopt, std::nullopt, std::nullopt, text}).panes.slots.empty());
  }
  Model chat;
  // Terminal mode turns chat off for that one session. The names also matter: opencode1 and a bare
  // "claude" without a number have no chat.
  chat.terminal_mode = {"claude4"};
  EXPECT_TRUE(chat.shows_chat("claude3"));
  EXPECT_FALSE(chat.shows_chat("claude4"));
  EXPECT_FALSE(chat.shows_chat("opencode1"));
  EXPECT_FALSE(chat.shows_chat("claude"));
}

TEST(Reducer, SelectionChatsAndLayout) {
  Model two_panes = with_frame(kFive);
  two_panes.panes = pane_sel({{"claude1", false}, {"claude2", false}}, "claude2");
  Model overlay = selected(with_frame(kFive), "claude1");
  overlay.overlay = true;
  overlay.chat_stack = {"claude1"};
  // Two chats deep with claude1 underneath in terminal mode, so going back has both an entry to
  // uncover and a mode to clear.
  Model stacked = overlay;
  stacked.chat_stack = {"claude1", "claude2"};
  stacked.terminal_mode = {"claude1"};

  check_rows({
      {"Select with two panes open", two_panes, 10, Action::Select{"claude3", true},
       [](Model& m) {
         // A plain selection closes the split, so the emptied pane preference is written ahead of
         // the new selection.
         m.panes = {};
         m.selected = "claude3";
         m.focus_written_ms = 10;
       },
       {pref("panes", ""), pref("selected", "claude3"), focus("claude3")}},
      {"Select none clears", selected(with_frame(kFive), "claude1"), 10, Action::Select{std::nullopt, true},
       [](Model& m) { m.selected.reset(); }, {pref("selected", std::nullopt)}},
      {"OpenChat of the last stacked chat", overlay, 10, Action::OpenChat{"claude1"},
       [](Model& m) { m.focus_written_ms = 10; }, {pref("selected", "claude1"), focus("claude1")}},
      {"OpenChat with no overlay restarts the stack", selected(with_frame(kFive), "claude1"), 10,
       Action::OpenChat{"claude2"},
       [](Model& m) {
         // The stack begins with the opened chat alone. The previous selection, claude1, is not
         // put underneath, so one step back closes the overlay.
         m.selected = "claude2";
         m.focus_written_ms = 10;
         m.overlay = true;
         m.chat_stack = {"claude2"};
       },
       {pref("selected", "claude2"), focus("claude2")}},
      {"ChatBack walks back", stacked, 10, Action::ChatBack{},
       [](Model& m) {
         // claude2 is popped and claude1 becomes the top. Its terminal mode is dropped, so the
         // user returns to the chat view.
         m.chat_stack = {"claude1"};
         m.terminal_mode.clear();
         m.focus_written_ms = 10;
       },
       {pref("selected", "claude1"), focus("claude1")}},
      {"ChatBack with one entry closes the overlay", overlay, 10, Action::ChatBack{},
       [](Model& m) {
         // Closing the overlay keeps the selection, so there is no preference to store and no
         // focus to send.
         m.chat_stack.clear();
         m.overlay = false;
       },
       {}},
      {"OpenTerminal", with_frame(kFive), 10, Action::OpenTerminal{"claude2"},
       [](Model& m) {
         // A terminal opens in the overlay as a chat does, but it is not pushed on the chat stack.
         m.terminal_mode = {"claude2"};
         m.selected = "claude2";
         m.focus_written_ms = 10;
         m.overlay = true;
       },
       {pref("selected", "claude2"), focus("claude2")}},
      {"FocusPane", two_panes, 10, Action::FocusPane{"claude1"},
       [](Model& m) {
         // Only the selection and its stamp change; the panes and their cursor are left alone.
         // Naming a session that has no pane, as in the next row, does nothing at all.
         m.selected = "claude1";
         m.focus_written_ms = 10;
       },
       {pref("selected", "claude1"), focus("claude1")}},
      {"FocusPane of a session without a pane", two_panes, 10, Action::FocusPane{"claude4"}, nullptr, {}},
      {"CollapsePanes", two_panes, 10, Action::CollapsePanes{}, [](Model& m) { m.panes = {}; }, {pref("panes", "")}},
      {"SetPaneMode", two_panes, 10, Action::SetPaneMode{"claude2", true},
       [](Model& m) {
         // The mode is held both in the slot and in terminal_mode, and the two have to change
         // together. The selection is not touched.
         m.panes.slots[1].terminal = true;
         m.terminal_mode = {"claude2"};
       },
       {pref("panes", "claude1:c,claude2:t")}},
      {"Navigate from the first by -1", selected(with_frame(kFive), "claude1"), 10, Action::Navigate{-1},
       [](Model& m) {
         // Position 0 minus 1 wraps to 4, which is claude5.
         m.selected = "claude5";
         m.focus_written_ms = 10;
       },
       {pref("selected", "claude5"), focus("claude5")}},
      {"Navigate from the last by INT32_MAX", selected(with_frame(kFive), "claude5"), 10,
       Action::Navigate{INT32_MAX},
       [](Model& m) {
         // 2147483647 leaves 2 when divided by 5, so position 4 moves to 6, which wraps to 1:
         // claude2. Adding the raw delta to the position in 32 bits would overflow, so it has to
         // be reduced or widened first.
         m.selected = "claude2";
         m.focus_written_ms = 10;
       },
       {pref("selected", "claude2"), focus("claude2")}},
      {"Navigate by INT32_MIN", selected(with_frame(kFive), "claude1"), 10, Action::Navigate{INT32_MIN},
       [](Model& m) {  // −2147483648 ≡ 2 (mod 5)
         // In C++ the remainder of this negative number is −3, so 5 has to be added to get the 2.
         // From position 0 that lands on claude3.
         m.selected = "claude3";
         m.focus_written_ms = 10;
       },
       {pref("selected", "claude3"), focus("claude3")}},
      {"Navigate with one session", selected(with_frame(frame_of({"claude1"})), "claude1"), 10, Action::Navigate{1},
       nullptr, {}},
      {"Navigate with none selected", with_frame(kFive), 10, Action::Navigate{1}, nullptr, {}},
      {"CycleChat with no Claude session", with_frame(frame_of({"notes", "opencode1"})), 10, Action::CycleChat{1},
       nullptr, {}},
      {"CycleChat from a non-Claude selection opens the second",
       selected(with_frame(frame_of({"claude1", "notes", "claude2"})), "notes"), 10, Action::CycleChat{1},
       [](Model& m) {
         // Only claude1 and claude2 take part. The selection, notes, is not among them and counts
         // as position 0, so a step of 1 gives position 1, claude2.
         m.selected = "claude2";
         m.focus_written_ms = 10;
         m.overlay = true;
         m.chat_stack = {"claude2"};
       },
       {pref("selected", "claude2"), focus("claude2")}},
      {"ExtendPanes by 0 with three panes", [] {
         // Already at the limit of three, but a delta of 0 asks for nothing, so there is no limit
         // toast. The key press still counts as activity.
         Model m = selected(with_frame(kFive), "claude3");
         m.panes = pane_sel({{"claude1", false}, {"claude2", false}, {"claude3", false}}, "claude3");
         return m;
       }(),
       10, Action::ExtendPanes{0, false}, [](Model& m) { m.last_activity_ms = 10; }, {}},
      {"ExtendPanes from a single selection", selected(with_frame(kFive), "claude2"), 10,
       Action::ExtendPanes{1, false},
       [](Model& m) {
         // The split is made of the selected session and its right-hand neighbour. The cursor and
         // the selection both move to the new pane, claude3.
         m.last_activity_ms = 10;
         m.panes = pane_sel({{"claude2", false}, {"claude3", false}}, "claude3");
         m.selected = "claude3";
         m.focus_written_ms = 10;
       },
       {pref("panes", "claude2:c,claude3:c"), pref("selected", "claude3"), focus("claude3")}},
      {"TogglePane at the limit", [] {
         Model m = selected(with_frame(kFive), "claude3");
         m.panes = pane_sel({{"claude1", false}, {"claude2", false}, {"claude3", false}}, "claude3");
         return m;
       }(),
       10, Action::TogglePane{"claude4", false},
       [](Model& m) {
         // A refused pane leaves the panes and the selection as they were. The toast is part of
         // the model, so the effects stay empty.
         m.last_activity_ms = 10;
         m.next_id = 2;
         m.toast = Toast{2, "Three panes is the limit \xe2\x80\x94 drop one first"};
       },
       {}},
      {"TogglePane without room", [] {
         Model m = selected(with_frame(kFive), "claude3");
         // At the default width of 1440 the keyboard walk below reaches three chat panes; at 800
         // there is no room here for even a second pane, a terminal one.
         m.window_dp = 800;
         return m;
       }(),
       10, Action::TogglePane{"claude4", true},
       [](Model& m) {
         m.last_activity_ms = 10;
         m.next_id = 2;
         m.toast = Toast{2, "No room for another pane at this width"};
       },
       {}},
  });
}

TEST(Reducer, PreferencesAndSmallState) {
  SessionPrefs prefs;
  prefs.sort_order = "recent";
  Model loaded;
  // Until the server's preferences have arrived, a change is stored locally only, so that it
  // cannot overwrite what the server holds. Once this flag is set, SavePrefs follows as well.
  loaded.prefs_loaded = true;
  Model timed = with_frame(kFive);
  // The expiry names its session, so a timer started for claude1 must not clear a mark that has
  // since moved to claude2.
  timed.new_session = "claude2";
  check_rows({
      {"SetPrefs before the server's", Model{}, 1, Action::SetPrefs{prefs},
       [&](Model& m) { m.prefs = prefs; }, {pref("prefs", prefs_text(prefs))}},
      {"SetPrefs after the server's", loaded, 1, Action::SetPrefs{prefs}, [&](Model& m) { m.prefs = prefs; },
       {pref("prefs", prefs_text(prefs)), Effect::SavePrefs{prefs}}},
      {"PrefsLoaded with none", Model{}, 1, Action::PrefsLoaded{std::nullopt},
       [](Model& m) { m.prefs_loaded = true; }, {}},
      {"PrefsLoaded with some", Model{}, 1, Action::PrefsLoaded{prefs},
       [&](Model& m) {
         // An answer without preferences sets the flag too, so later changes do get saved. Loaded
         // preferences are stored locally but not sent back to the server.
         m.prefs_loaded = true;
         m.prefs = prefs;
       },
       {pref("prefs", prefs_text(prefs))}},
      {"HealTasks", Model{}, 1, Action::HealTasks{{{"heal-a", HealTaskInfo{"t", "s"}}}},
       [](Model& m) { m.heal_tasks = {{"heal-a", HealTaskInfo{"t", "s"}}}; }, {}},
      {"MarkNew", with_frame(kFive), 1, Action::MarkNew{"claude5"}, [](Model& m) { m.new_session = "claude5"; },
       {later_of(Action::NewSessionExpired{"claude5"}, 3000)}},
      {"NewSessionExpired of another", timed, 1, Action::NewSessionExpired{"claude1"}, nullptr, {}},
      {"NewSessionExpired", timed, 1, Action::NewSessionExpired{"claude2"}, [](Model& m) { m.new_session.reset(); },
       {}},
      {"Typing", Model{}, 7, Action::Typing{}, [](Model& m) { m.last_activity_ms = m.last_typed_ms = 7; }, {}},
      {"SetWindowWidth", Model{}, 7, Action::SetWindowWidth{1000.5f}, [](Model& m) { m.window_dp = 1000.5f; }, {}},
      {"SetPane", Model{}, 7, Action::SetPane{Pane::Right}, [](Model& m) { m.pane = Pane::Right; }, {}},
  });
  Model listed = with_frame(kFive);
  listed.new_session = "claude4";
  // The mark was set directly, so the list is rebuilt by hand. The new session then comes before
  // claude1, even though the frame lists it fourth.
  recompute_visible(listed);
  EXPECT_EQ(listed.visible.front().name, "claude4");
}

// Launched toasts while the owner types, and selects otherwise.
TEST(Reducer, LaunchedWhileTyping) {
  const int64_t typed = 1'000'000;
  struct Case {
    int64_t since;
    bool text_focus, toasts;
  };
  // Each case gives the milliseconds from the last keystroke to the launch. Without text focus
  // typing counts for under 5,000 ms, with it for under 30,000. A launch stamped before the
  // keystroke, as with −1, gives a negative gap and also counts as typing.
  const Case cases[] = {{4999, false, true}, {5000, false, false}, {-1, false, true},
                        {29'999, true, true}, {30'000, true, false}, {INT64_MIN / 2, true, true}};
  for (const auto& c : cases) {
    Model m = with_frame(kFive);
    m.last_typed_ms = typed;
    m.text_focus = c.text_focus;
    const auto effects = reduce(m, Stamped{Action::Launched{"claude9"}, typed + c.since});
    if (c.toasts) {
      ASSERT_TRUE(m.toast) << c.since;
      EXPECT_EQ(m.toast->text, "claude9 launched \xe2\x80\x94 it's at the top of the list");
      // One effect, where the selecting branch has three: while the user types, neither the stored
      // selection nor the server's focus may move.
      EXPECT_EQ(effects.size(), 1u) << c.since;
      EXPECT_FALSE(m.selected);
    } else {
      // claude9 is selected although the frame does not list it yet; the launch comes ahead of the
      // frame that will.
      EXPECT_EQ(m.selected, "claude9") << c.since;
      EXPECT_EQ(effects_text(effects),
                effects_text({later_of(Action::NewSessionExpired{"claude9"}, 3000), pref("selected", "claude9"),
                              focus("claude9")}));
    }
  }
}

// claude2 selected alone, chat panes, the default width: +1, +1, +1 (the limit), −1, −1, and +1 from the end.
TEST(Reducer, KeyboardPaneWalk) {
  kestrin_test::StoreDriver d(selected(with_frame(kFive), "claude2"));
  auto step = [&](int64_t at, int32_t delta) { return effects_text(d.dispatch(at, Action::ExtendPanes{delta, false})); };
  // The first step turns the single selection into a split, and the second adds claude4 at its
  // right.
  EXPECT_EQ(step(1, 1), effects_text({pref("panes", "claude2:c,claude3:c"), pref("selected", "claude3"),
                                      focus("claude3")}));
  EXPECT_EQ(step(2, 1), effects_text({pref("panes", "claude2:c,claude3:c,claude4:c"), pref("selected", "claude4"),
                                      focus("claude4")}));
  EXPECT_EQ(d.model().panes.cursor, "claude4");
  // claude5 would be the fourth pane. The step is refused with a toast, which is why no effect is
  // emitted.
  EXPECT_EQ(step(3, 1), "[]");
  ASSERT_TRUE(d.model().toast);
  EXPECT_EQ(d.model().toast->text, "Three panes is the limit \xe2\x80\x94 drop one first");
  // A step back drops the last pane, claude4, and selects its neighbour.
  EXPECT_EQ(step(4, -1), effects_text({pref("panes", "claude2:c,claude3:c"), pref("selected", "claude3"),
                                       focus("claude3")}));
  EXPECT_EQ(d.model().panes, pane_sel({{"claude2", false}, {"claude3", false}}, "claude3"));
  // Dropping claude3 would leave one pane, so the split closes and claude2 is a plain selection
  // again, as at the start.
  EXPECT_EQ(step(5, -1), effects_text({pref("panes", ""), pref("selected", "claude2"), focus("claude2")}));
  EXPECT_TRUE(d.model().panes.slots.empty());
  EXPECT_EQ(d.model().selected, "claude2");

  kestrin_test::StoreDriver last(selected(with_frame(kFive), "claude5"));
  // Unlike Navigate, extending does not wrap: claude5 has no right-hand neighbour, so no split is
  // made.
  EXPECT_EQ(effects_text(last.dispatch(1, Action::ExtendPanes{1, false})), "[]");
  EXPECT_TRUE(last.model().panes.slots.empty());
}

TEST(Reducer, Liveness) {
  kestrin_test::StoreDriver d;
  d.dispatch(1000, Action::Alive{});
  // 6,000 ms of silence still counts as connected and 6,001 does not, so the comparison must
  // exclude the limit itself.
  d.dispatch(7000, Action::Tick{});
  EXPECT_TRUE(d.model().connected);
  d.dispatch(7001, Action::Tick{});
  EXPECT_FALSE(d.model().connected);

  kestrin_test::StoreDriver extremes;
  // The gap between these two times does not fit in a signed 64-bit integer. A plain subtraction
  // would overflow, yet the result has to be a very long silence.
  extremes.dispatch(INT64_MIN, Action::Alive{});
  extremes.dispatch(INT64_MAX, Action::Tick{});
  EXPECT_FALSE(extremes.model().connected);
}

TEST(Reducer, VanishedSelectionIsReplacedAfterItsGrace) {
  kestrin_test::StoreDriver d(selected(with_frame(kFive), "claude3"));
  const auto without = frame_of({"claude1", "claude2", "claude4", "claude5"});
  // The first frame without claude3 starts the grace of 4,000 ms. At 4999 only 3,999 have passed;
  // at 5000 the grace is over.
  EXPECT_EQ(effects_text(d.dispatch(1000, Action::Frame{without})), effects_text({Effect::SaveState{without}}));
  EXPECT_EQ(effects_text(d.dispatch(4999, Action::Frame{without})), effects_text({Effect::SaveState{without}}));
  EXPECT_EQ(d.model().selected, "claude3");
  // The replacement is the first listed session, not the neighbour of the one that vanished. The
  // choice is stored locally, but no focus goes to the server, since the user did not make it.
  EXPECT_EQ(effects_text(d.dispatch(5000, Action::Frame{without})),
            effects_text({Effect::SaveState{without}, pref("selected", "claude1")}));
  EXPECT_EQ(d.model().selected, "claude1");
}

// claude1 to claude3 in panes, claude3 selected.
Model three_panes_on_claude3() {
  Model start = selected(with_frame(kFive), "claude3");
  start.panes = pane_sel({{"claude1", false}, {"claude2", false}, {"claude3", false}}, "claude3");
  return start;
}

TEST(Reducer, VanishedPaneIsPrunedAfterItsGrace) {
  kestrin_test::StoreDriver d(three_panes_on_claude3());
  const StateFrame without = frame_of({"claude1", "claude2", "claude4", "claude5"});
  d.dispatch(1000, Action::Frame{without});
  // The stamp is the time of the first frame without the session. The frame at 4999 must not renew
  // it, or the pane would never reach its 4,000 ms.
  EXPECT_EQ(d.model().pane_missing_since, (std::map<std::string, int64_t>{{"claude3", 1000}}));
  d.dispatch(4999, Action::Frame{without});
  EXPECT_EQ(d.model().panes.slots.size(), 3u);
  EXPECT_EQ(effects_text(d.dispatch(5000, Action::Frame{without})),
            effects_text({Effect::SaveState{without}, pref("panes", "claude1:c,claude2:c"),
                          pref("selected", "claude1")}));
  // The cursor falls to the last remaining pane, claude2, while the selection goes to the first
  // listed session, claude1.
  EXPECT_EQ(d.model().panes, pane_sel({{"claude1", false}, {"claude2", false}}, "claude2"));
  EXPECT_TRUE(d.model().pane_missing_since.empty());

  // Two panes and one gone as long: the panes close and the grace rule keeps the selection.
  Model two = selected(with_frame(kFive), "claude1");
  // The selection is on the session that stays. Pruning claude3 leaves one pane, so the split
  // closes, and no selection preference is written.
  two.panes = pane_sel({{"claude1", false}, {"claude3", false}}, "claude3");
  kestrin_test::StoreDriver d2(two);
  d2.dispatch(1000, Action::Frame{without});
  EXPECT_EQ(effects_text(d2.dispatch(5000, Action::Frame{without})),
            effects_text({Effect::SaveState{without}, pref("panes", "")}));
  EXPECT_EQ(d2.model().selected, "claude1");
}

TEST(Reducer, APaneThatComesBackCountsItsGraceAfresh) {
  kestrin_test::StoreDriver d(three_panes_on_claude3());
  const StateFrame without = frame_of({"claude1", "claude2", "claude4", "claude5"});
  d.dispatch(1000, Action::Frame{without});
  EXPECT_EQ(d.model().pane_missing_since, (std::map<std::string, int64_t>{{"claude3", 1000}}));
  // Closing the panes has to erase the stamp. If 1000 were kept, claude3 would count as 9,000 ms
  // missing at 10000 and lose its new pane on the first frame without it.
  d.dispatch(2000, Action::CollapsePanes{});
  EXPECT_TRUE(d.model().pane_missing_since.empty());
  // claude3 is back 2,000 ms after it went missing, inside the grace for the selection. It is
  // therefore still selected, and the next step builds its split from it.
  d.dispatch(3000, Action::Frame{kFive});

  // Back in a pane, then gone again: the grace counts from the first frame without it.
  d.dispatch(10000, Action::ExtendPanes{1, false});
  ASSERT_EQ(d.model().panes, pane_sel({{"claude3", false}, {"claude4", false}}, "claude4"));
  d.dispatch(10000, Action::Frame{without});
  EXPECT_EQ(d.model().pane_missing_since, (std::map<std::string, int64_t>{{"claude3", 10000}}));
  // 3,999 ms after the new stamp, so both panes are still there. The next frame completes the
  // 4,000, and since one pane alone is not kept, the split closes.
  d.dispatch(13999, Action::Frame{without});
  EXPECT_EQ(d.model().panes.slots.size(), 2u);
  d.dispatch(14000, Action::Frame{without});
  EXPECT_TRUE(d.model().panes.slots.empty());
  EXPECT_TRUE(d.model().pane_missing_since.empty());

  // A pane dropped by hand while its session is missing leaves no stamp behind either.
  Model three = selected(with_frame(kFive), "claude1");
  three.panes = pane_sel({{"claude1", false}, {"claude2", false}, {"claude3", false}}, "claude1");
  kestrin_test::StoreDriver hand(three);
  hand.dispatch(1000, Action::Frame{without});
  // Toggling a session that already has a pane removes it, and its stamp has to go in the same
  // step.
  hand.dispatch(1500, Action::TogglePane{"claude3", false});
  ASSERT_EQ(hand.model().panes.slots.size(), 2u);
  EXPECT_TRUE(hand.model().pane_missing_since.empty());
}

TEST(Reducer, FramesAndTheServersFocus) {
  Model idle = selected(with_frame(kFive), "claude1");
  // The same sessions as before, now with a focus from the server on claude4.
  const auto focused = frame_of(kFive.sessions, "claude4");
  const auto empty = frame_of(std::vector<SessionEntry>{}, std::nullopt);
  Model panes_open = selected(with_frame(kFive), "claude1");
  panes_open.panes = pane_sel({{"claude1", false}, {"claude2", false}}, "claude2");
  Model busy = idle;
  // The wide layout alone is enough to keep the server's focus from being adopted.
  busy.wide = true;
  Model unselected = with_frame(kFive);
  check_rows({
      {"the focus of an idle client is adopted", idle, 10'000, Action::Frame{focused},
       [&](Model& m) {
         // The adopted selection emits no preference and no focus effect: it came from the server,
         // and sending it back would be an echo.
         m.frame = focused;
         m.connected = true;
         m.last_alive_ms = 10'000;
         m.selected = "claude4";
       },
       {Effect::SaveState{focused}}},
      {"not on the wide layout", busy, 10'000, Action::Frame{focused},
       [&](Model& m) {
         m.frame = focused;
         m.connected = true;
         m.last_alive_ms = 10'000;
       },
       {Effect::SaveState{focused}}},
      {"not 9,999 ms after this client's own focus", [&] {
         Model m = idle;
         // At 10,000 the client's own focus is 9,999 ms old, one short of the hold, so its
         // selection wins over the server's.
         m.focus_written_ms = 1;
         return m;
       }(),
       10'000, Action::Frame{focused},
       [&](Model& m) {
         m.frame = focused;
         m.connected = true;
         m.last_alive_ms = 10'000;
       },
       {Effect::SaveState{focused}}},
      {"an empty frame keeps selection and panes", panes_open, 10, Action::Frame{empty},
       [&](Model& m) {
         // A frame without any session is not taken as proof that they all vanished: the selection
         // and the panes stay, and no missing stamp is set.
         m.frame = empty;
         m.connected = true;
         m.last_alive_ms = 10;
       },
       {Effect::SaveState{empty}}},
      {"no selection takes the first listed", unselected, 10, Action::Frame{kFive},
       [&](Model& m) {
         // With nothing selected there is no grace to wait for, so the first listed session is
         // taken on this frame and stored.
         m.connected = true;
         m.last_alive_ms = 10;
         m.selected = "claude1";
       },
       {Effect::SaveState{kFive}, pref("selected", "claude1")}},
  });
}

}  // namespace
}  // namespace kestrin::store
