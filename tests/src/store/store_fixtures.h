// Sessions, frames, models and reducer rows for the store's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/store/effect.h"
#include "src/store/model.h"
#include "src/store/reduce.h"
#include "src/store/texts.h"
#include "tests/support/store_driver.h"

namespace kestrin::store {

// Sessions built with the defaults differ only by name, so pass `created` or `harness` when a test
// depends on them.
inline SessionEntry session(std::string name, std::string harness = "CL", std::string created = "c1") {
  return SessionEntry{.name = std::move(name), .created = std::move(created), .harness = std::move(harness)};
}

inline StateFrame frame_of(std::vector<SessionEntry> sessions, std::optional<std::string> focus = std::nullopt) {
  StateFrame f;
  f.sessions = std::move(sessions);
  f.focus = std::move(focus);
  return f;
}

// Each name goes through session() with its defaults, and the focus stays unset.
inline StateFrame frame_of(std::initializer_list<const char*> names) {
  std::vector<SessionEntry> sessions;
  for (const char* n : names) sessions.push_back(session(n));
  return frame_of(std::move(sessions));
}

// A model showing the frame, its visible list computed.
inline Model with_frame(StateFrame frame) {
  Model m;
  m.frame = std::move(frame);
  recompute_visible(m);
  return m;
}

inline Effect pref(std::string key, std::optional<std::string> value) {
  return Effect::WritePref{std::move(key), std::move(value)};
}
inline Effect focus(std::string s) { return Effect::SetFocus{std::move(s)}; }
inline Effect later_of(Action a, int64_t ms) { return Effect::Later{std::move(a), ms}; }

// The bool of each pair marks a terminal slot. The cursor is stored as given, without a check that
// it names one of the slots.
inline PaneSelection pane_sel(std::vector<std::pair<std::string, bool>> slots, std::string cursor) {
  PaneSelection s;
  for (auto& [name, terminal] : slots) s.slots.push_back(PaneSlot{name, terminal});
  s.cursor = std::move(cursor);
  return s;
}

// Turns the whole list into one string, so a comparison covers order and count as well as content,
// and a failure prints both lists readably.
inline std::string effects_text(const Effects& effects) {
  std::ostringstream os;
  print::put(os, effects);
  return os.str();
}

// One reduction: the starting model, the stamped action, how the model changes
// (besides `now_ms` and the visible list) and the exact effects.
struct Row {
  std::string what;
  Model start;
  int64_t at;
  Action action;
  // May be left empty when the action should leave the model as it was.
  std::function<void(Model&)> change;
  Effects effects;
};

// Builds the expected model from the same start as the reduced one, so a field the reducer touches
// but the row does not mention shows up as a difference.
inline void check_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    Model got = row.start;
    // reduce() edits the model in place, hence the copy; row.start must stay untouched because the
    // expected model is copied from it next.
    const Effects effects = reduce(got, Stamped{row.action, row.at});
    Model want = row.start;
    want.now_ms = row.at;
    if (row.change) row.change(want);
    // Has to follow the row's change, since the visible list is computed from the model; run
    // earlier, it would still reflect the starting state.
    recompute_visible(want);
    EXPECT_EQ(kestrin_test::model_diff(got, want), "") << row.what;
    EXPECT_EQ(effects_text(effects), effects_text(row.effects)) << row.what;
  }
}

}  // namespace kestrin::store
