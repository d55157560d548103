// Rules of the state stream (frames, heartbeats, ticks) and of what the runtime's
// loads bring back (preferences, heal tasks).
#include <algorithm>

#include "src/model/state_frame.h"
#include "src/store/rules.h"
#include "src/store/stamps.h"

namespace kestrin::store {

namespace {

constexpr int64_t kPaneGraceMs = 4000;
constexpr int64_t kAliveForMs = 6000;

bool lists(const StateFrame& frame, const std::string& session) { return entry(frame, session) != nullptr; }

// A close stage lasts while its session is listed as the instance it was set on.
void clear_stale_stages(Reduction& r, const StateFrame& frame) {
  std::vector<std::string> stale;
  for (const auto& [session, stage] : r.model.close_stage) {
    const SessionEntry* listed = entry(frame, session);
    const auto record = r.model.close_instance.find(session);
    const bool other_instance = record != r.model.close_instance.end() && record->second && listed &&
                                instance_id(*listed) != *record->second;
    if (!listed || other_instance) stale.push_back(session);
  }
  for (const auto& session : stale) set_stage(r, session, std::nullopt);
}

// Closes the panes whose session has been missing for the grace period.
void prune_panes(Reduction& r, const StateFrame& frame) {
  Model& m = r.model;
  std::set<std::string> stale;
  for (const auto& slot : m.panes.slots) {
    if (lists(frame, slot.session)) {
      m.pane_missing_since.erase(slot.session);
      continue;
    }
    const int64_t since = m.pane_missing_since.try_emplace(slot.session, m.now_ms).first->second;
    if (elapsed(m.now_ms, since) >= kPaneGraceMs) stale.insert(slot.session);
  }
  if (stale.empty()) return;
  for (const auto& session : stale) m.pane_missing_since.erase(session);
  PaneSelection kept = panes::prune(m.panes, [&](const std::string& s) { return !stale.contains(s); });
  const bool selection_stale = m.selected && stale.contains(*m.selected);
  set_panes(r, kept);
  if (m.panes.slots.size() == 1) {
    set_selected(r, m.panes.slots.front().session, false);
  } else if (m.panes.slots.size() >= 2 && selection_stale) {
    set_selected(r, m.panes.slots.front().session, false);
  }
}

// A vanished selection is replaced after its grace period by the first other listed
// session; a session held back while its kill settles is never chosen.
void reselect(Reduction& r, const StateFrame& frame) {
  Model& m = r.model;
  const bool listed = m.selected && lists(frame, *m.selected);
  if (!m.disappearance.should_reselect(m.selected, listed, m.now_ms)) return;
  std::optional<std::string> next;
  for (const auto& e : m.visible) {
    if (e.name != m.selected) {
      next = e.name;
      break;
    }
  }
  if (!next) {
    for (const auto& e : frame.sessions) {
      if (e.name != m.selected && !m.pending_delete.contains(e.name)) {
        next = e.name;
        break;
      }
    }
  }
  if (next) select(r, next, false);
}

}  // namespace

void step(Reduction& r, Action::Frame& a) {
  Model& m = r.model;
  m.last_alive_ms = m.now_ms;
  m.connected = true;
  clear_stale_stages(r, a.frame);
  r.push(Effect::SaveState{a.frame});
  const std::optional<std::string> focus = a.frame.focus;
  m.frame = std::move(a.frame);
  recompute_visible(m);
  if (!m.frame->sessions.empty()) {
    if (!m.panes.slots.empty()) prune_panes(r, *m.frame);
    reselect(r, *m.frame);
  }
  if (selection_rules::adopt_remote_focus(focus, m.selected, m.overlay || m.wide, m.text_focus, m.dictating, m.now_ms,
                                          m.last_activity_ms, m.focus_written_ms)) {
    m.selected = focus;
  }
}

void step(Reduction& r, const Action::Alive&) {
  r.model.last_alive_ms = r.model.now_ms;
  r.model.connected = true;
}

void step(Reduction& r, const Action::Tick&) {
  if (elapsed(r.model.now_ms, r.model.last_alive_ms) > kAliveForMs) r.model.connected = false;
}

void step(Reduction& r, const Action::PrefsLoaded& a) {
  if (a.prefs) {
    save_local_prefs(r, *a.prefs);
    r.model.prefs = *a.prefs;
  }
  r.model.prefs_loaded = true;
}

void step(Reduction& r, const Action::HealTasks& a) { r.model.heal_tasks = a.tasks; }

}  // namespace kestrin::store
