// The CLOSE button, the kill and what their server calls bring back.
#include <algorithm>

#include "src/model/session_rules.h"
#include "src/model/state_frame.h"
#include "src/store/rules.h"
#include "src/store/texts.h"

namespace kestrin::store {

namespace {

constexpr int64_t kArmedForMs = 2500;
// When Force runs out the stage falls back to Closing, while an expired Armed stage is cleared.
constexpr int64_t kForceForMs = 2000;
constexpr int64_t kHiddenAfterKillMs = 10'000;

// Null before the first frame has arrived, so callers test the result before using it.
const SessionEntry* listed(const Model& m, const std::string& session) {
  return m.frame ? entry(*m.frame, session) : nullptr;
}

// A CLOSE timer under a fresh token; any earlier timer of the session no longer counts.
void set_timer(Reduction& r, const std::string& session, int64_t after_ms, std::optional<CloseStage> then) {
  // Earlier timers are not cancelled, they still fire. If token 7 is replaced by 8, the CloseTimer
  // carrying 7 finds 8 stored and is dropped.
  const uint64_t token = ++r.model.next_id;
  r.model.close_tokens[session] = token;
  later(r.effects, after_ms, Action::CloseTimer{session, token, then});
}

// Orphan shells and interactive names need no listed entry; for other sessions an unlisted one
// counts as not remotely killable.
bool can_kill_remotely(const Model& m, const std::string& session, bool orphan_shell) {
  if (orphan_shell || is_interactive_name(session)) return true;
  const SessionEntry* e = listed(m, session);
  return e && session_rules::can_kill_remotely_entry(*e);
}

// The panes without the killed session, or the selection moved off it.
void leave_killed(Reduction& r, const std::string& session) {
  Model& m = r.model;
  if (panes::has(m.panes, session)) {
    std::vector<PaneSlot> rest;
    for (const auto& slot : m.panes.slots) {
      if (slot.session != session) rest.push_back(slot);
    }
    // Fewer than two survivors do not make a pane view. With panes A and B, killing A clears the
    // panes and selects B.
    if (rest.size() < 2) {
      set_panes(r, PaneSelection{});
      if (rest.size() == 1) set_selected(r, rest.front().session, true);
      return;
    }
    // Both names are copied before `rest` is moved into the new selection.
    const std::string first = rest.front().session, last = rest.back().session;
    set_panes(r, PaneSelection{std::move(rest), last});
    if (m.selected == session) set_selected(r, first, true);
    return;
  }
  if (m.selected != session) return;
  // The next visible session takes over, or the one before it at the end of the list: in A, B, C,
  // killing B selects C and killing C selects B. If none is left, the selection and the overlay
  // are cleared.
  std::optional<std::string> next;
  const auto at = std::find_if(m.visible.begin(), m.visible.end(), [&](const auto& e) { return e.name == session; });
  if (at != m.visible.end()) {
    if (at + 1 != m.visible.end()) {
      next = (at + 1)->name;
    } else if (at != m.visible.begin()) {
      next = (at - 1)->name;
    }
  }
  select(r, next, next.has_value());
  if (!next) m.overlay = false;
}

void kill_settled(Reduction& r, const std::string& session) {
  later(r.effects, kHiddenAfterKillMs, Action::PendingDeleteEnd{session});
}

void fail(Reduction& r, const CallFailure& failure, std::string_view report) {
  r.model.error = failure.detail;
  r.push(Effect::Report{std::string(report), failure.detail});
}

}  // namespace

// One tap moves the session one stage on: the first arms, the second asks it to close down, the
// third offers force and the fourth kills. The token is dropped first, so a timer from the
// previous stage can no longer change the new one.
void close_tap(Reduction& r, const std::string& session) {
  Model& m = r.model;
  m.close_tokens.erase(session);
  const auto stage = m.close_stage.find(session);
  if (stage == m.close_stage.end()) {
    set_stage(r, session, CloseStage::Armed);
    set_timer(r, session, kArmedForMs, std::nullopt);
    return;
  }
  switch (stage->second) {
    case CloseStage::Armed: {
      // An orphan shell skips the close-down prompt and is killed on the second tap.
      const SessionEntry* e = listed(m, session);
      if (e && session_rules::is_orphan_shell(*e)) {
        kill(r, session, false, false);
        return;
      }
      // No timer is set here, so Closing does not lapse by itself.
      set_stage(r, session, CloseStage::Closing);
      r.push(Effect::Inject{session, std::string(texts::kCloseDownPrompt), InjectPurpose::CloseDown});
      return;
    }
    case CloseStage::Closing:
      set_stage(r, session, CloseStage::Force);
      set_timer(r, session, kForceForMs, CloseStage::Closing);
      return;
    case CloseStage::Force:
      kill(r, session, false, false);
      return;
  }
}

// The stage is cleared even when the kill is then refused. A session that is `gone` but not
// remotely killable still passes, and its Effect::Kill carries `remote` as false.
void kill(Reduction& r, const std::string& session, bool gone, bool orphan_shell) {
  Model& m = r.model;
  set_stage(r, session, std::nullopt);
  const bool remote = can_kill_remotely(m, session, orphan_shell);
  if (!remote && !gone) {
    m.error = session + std::string(texts::kCannotForceKill);
    return;
  }
  leave_killed(r, session);
  // Entered before the server has answered; KillFailed takes it out again unless the status is
  // 404.
  m.pending_delete.insert(session);
  r.push(Effect::Kill{session, remote});
}

void step(Reduction& r, const Action::CloseTap& a) { close_tap(r, a.session); }

void step(Reduction& r, const Action::CloseTimer& a) {
  const auto token = r.model.close_tokens.find(a.session);
  if (token == r.model.close_tokens.end() || token->second != a.token) return;
  r.model.close_tokens.erase(token);
  set_stage(r, a.session, a.stage);
}

void step(Reduction& r, const Action::CloseReset& a) {
  // Without this a running timer could set a stage again after the reset.
  r.model.close_tokens.erase(a.session);
  set_stage(r, a.session, std::nullopt);
  r.push(Effect::Inject{a.session, std::string(texts::kCloseReset), InjectPurpose::CloseReset});
}

void step(Reduction& r, const Action::Kill& a) { kill(r, a.session, a.gone, a.orphan_shell); }

void step(Reduction& r, const Action::KillDone& a) { kill_settled(r, a.session); }

void step(Reduction& r, const Action::KillFailed& a) {
  // A 404 means the server no longer has the session, so it is settled just like a successful
  // kill.
  if (a.failure.status == 404) {
    kill_settled(r, a.session);
    return;
  }
  r.model.pending_delete.erase(a.session);
  r.model.error = a.failure.detail;
  // A 403 is shown to the user but not reported.
  if (a.failure.status != 403) r.push(Effect::Report{std::string(texts::kReportKill), a.failure.detail});
}

void step(Reduction& r, const Action::PendingDeleteEnd& a) { r.model.pending_delete.erase(a.session); }

// `gone` is tested first and kills whatever the purpose was. A failed reset only shows and reports
// its error. For a close-down, `not_running` kills the session as an orphan shell, which makes it
// remotely killable without a listed entry; other failures clear the stage, so the next tap arms
// again.
void step(Reduction& r, const Action::InjectFailed& a) {
  if (a.failure.gone) {
    kill(r, a.session, true, false);
    return;
  }
  if (a.purpose == InjectPurpose::CloseReset) {
    fail(r, a.failure, texts::kReportReset);
    return;
  }
  if (a.failure.not_running) {
    kill(r, a.session, false, true);
    return;
  }
  set_stage(r, a.session, std::nullopt);
  fail(r, a.failure, texts::kReportCloseDown);
}

}  // namespace kestrin::store
