// Rules of selection, chats, panes, navigation, layout, list preferences and activity.
#include <algorithm>

#include "src/store/rules.h"

#include "src/model/session_rules.h"
#include "src/store/stamps.h"
#include "src/store/texts.h"

namespace kestrin::store {

namespace {

std::vector<std::string> visible_names(const Model& m) {
  std::vector<std::string> names;
  names.reserve(m.visible.size());
  for (const auto& e : m.visible) names.push_back(e.name);
  return names;
}

// False both when a chat is selected and when nothing is; the pane steps pass m.selected beside
// it, which tells the two apart.
bool selected_terminal(const Model& m) { return m.selected && !m.shows_chat(*m.selected); }

// (position + delta) modulo count, never negative; the sum is taken in 64 bits.
size_t wrap(size_t position, int32_t delta, size_t count) {
  // `count` must not be 0, so both callers leave before this on an empty list. The remainder keeps
  // the sign of the sum: position 0, delta -1, count 3 gives -1, and adding 3 makes it 2.
  const int64_t n = static_cast<int64_t>(count);
  const int64_t moved = (static_cast<int64_t>(position) + delta) % n;
  return static_cast<size_t>(moved < 0 ? moved + n : moved);
}

}  // namespace

void step(Reduction& r, const Action::Select& a) { select(r, a.session, a.write_focus); }

void step(Reduction& r, const Action::OpenChat& a) { open_chat(r, a.session); }

void step(Reduction& r, const Action::ChatBack&) {
  Model& m = r.model;
  // The last entry is the chat being left, so going back takes two: with [A, B], B is popped and A
  // is selected but stays on the stack. With fewer, the stack is emptied and the view closed.
  if (m.chat_stack.size() >= 2) {
    m.chat_stack.pop_back();
    // A copy, not a reference into the stack: select gets the whole reduction and may change
    // chat_stack.
    const std::string back = m.chat_stack.back();
    m.terminal_mode.erase(back);
    select(r, back, true);
    return;
  }
  m.chat_stack.clear();
  m.overlay = false;
  m.fullscreen = false;
}

void step(Reduction& r, const Action::OpenTerminal& a) {
  // Terminal mode is set before select, so select already sees it; ChatBack erases it first for
  // the same reason. The overlay comes after, so it ends up open whatever select leaves there.
  r.model.terminal_mode.insert(a.session);
  select(r, a.session, true);
  r.model.overlay = true;
}

void step(Reduction& r, const Action::CloseOverlay&) {
  r.model.overlay = false;
  r.model.fullscreen = false;
}

void step(Reduction& r, const Action::OpenFullscreen&) { r.model.fullscreen = true; }

void step(Reduction& r, const Action::SetWindowWidth& a) { r.model.window_dp = a.dp; }

void step(Reduction& r, const Action::SetWideLayout& a) { r.model.wide = a.wide; }

void step(Reduction& r, const Action::SetPane& a) { r.model.pane = a.pane; }

void step(Reduction& r, const Action::ExtendPanes& a) {
  Model& m = r.model;
  // Stamped before the outcome is known, so an attempt that changes no pane still counts as
  // activity.
  m.last_activity_ms = m.now_ms;
  apply_step(r, panes::extend(m.panes, visible_names(m), m.selected, selected_terminal(m), a.delta, a.terminal,
                              m.window_dp));
}

void step(Reduction& r, const Action::TogglePane& a) {
  Model& m = r.model;
  m.last_activity_ms = m.now_ms;
  apply_step(r, panes::toggle(m.panes, visible_names(m), m.selected, selected_terminal(m), a.session, a.terminal,
                              m.window_dp));
}

void step(Reduction& r, const Action::FocusPane& a) {
  // Focus moves only to a session that already has a pane, and asking for the selected one again
  // does nothing.
  if (panes::has(r.model.panes, a.session) && r.model.selected != a.session) set_selected(r, a.session, true);
}

void step(Reduction& r, const Action::CollapsePanes&) {
  if (!r.model.panes.slots.empty()) set_panes(r, PaneSelection{});
}

void step(Reduction& r, const Action::SetPaneMode& a) {
  // A mode is set only with two or more slots, the same threshold that make_snapshot uses for
  // panes_active.
  if (r.model.panes.slots.size() >= 2) set_panes(r, panes::with_mode(r.model.panes, a.session, a.terminal));
}

void step(Reduction& r, const Action::Navigate& a) {
  const auto names = visible_names(r.model);
  // A lone name would wrap onto itself. A selection that is no longer visible has no position to
  // move from, so it is left as it is.
  if (names.size() < 2 || !r.model.selected) return;
  const auto at = std::find(names.begin(), names.end(), *r.model.selected);
  if (at == names.end()) return;
  select(r, names[wrap(static_cast<size_t>(at - names.begin()), a.delta, names.size())], true);
}

void step(Reduction& r, const Action::CycleChat& a) {
  std::vector<std::string> chats;
  for (const auto& e : r.model.visible) {
    if (session_rules::is_claude_n(e.name)) chats.push_back(e.name);
  }
  if (chats.empty()) return;
  // A selection that is missing or not in the list counts as position 0: with [A, B, C], delta 1
  // then opens B and delta -1 opens C.
  const auto at = r.model.selected ? std::find(chats.begin(), chats.end(), *r.model.selected) : chats.end();
  const size_t position = at == chats.end() ? 0 : static_cast<size_t>(at - chats.begin());
  open_chat(r, chats[wrap(position, a.delta, chats.size())]);
}

void step(Reduction& r, const Action::MarkNew& a) { mark_new(r, a.session); }

void step(Reduction& r, const Action::NewSessionExpired& a) {
  // The expiry names its session, so a late one for an earlier session leaves a newer mark in
  // place.
  if (r.model.new_session == a.session) r.model.new_session.reset();
}

void step(Reduction& r, const Action::SetPrefs& a) {
  r.model.prefs = a.prefs;
  save_local_prefs(r, a.prefs);
  // Until prefs_loaded is set, the change goes only to the model and save_local_prefs, and no
  // SavePrefs effect is pushed.
  if (r.model.prefs_loaded) r.push(Effect::SavePrefs{a.prefs});
}

void step(Reduction& r, const Action::UserActivity&) { r.model.last_activity_ms = r.model.now_ms; }

void step(Reduction& r, const Action::Typing&) {
  r.model.last_activity_ms = r.model.now_ms;
  r.model.last_typed_ms = r.model.now_ms;
}

void step(Reduction& r, const Action::SetTextFocus& a) { r.model.text_focus = a.focused; }

void step(Reduction& r, const Action::SetDictating& a) { r.model.dictating = a.active; }

void step(Reduction& r, const Action::Launched& a) {
  Model& m = r.model;
  mark_new(r, a.session);
  const int64_t since_typed = elapsed(m.now_ms, m.last_typed_ms);
  // Someone typing is not pulled away to the new session. Last typed 12 s ago gives a toast while
  // a text field has focus, but a selection without focus; both limits are exclusive, so exactly
  // 5000 ms without focus selects.
  const bool typing = since_typed < 5000 || (m.text_focus && since_typed >= 0 && since_typed < 30'000);
  if (typing) {
    m.show_toast(a.session + std::string(texts::kLaunched));
  } else {
    select(r, a.session, true);
  }
}

}  // namespace kestrin::store
