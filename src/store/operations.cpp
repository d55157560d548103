/*
 * Changes the model in steps the rules share, and queues the matching effects in the same call so
 * that stored preferences and the server's focus can follow. The select function drops the panes
 * before it sets the selection, while set_selected leaves them alone. Pane decisions pass through
 * apply_step, which ends in a toast or in calls to set_panes and set_selected.
 */
#include "src/store/operations.h"

#include <algorithm>

#include "kit/process/thread_end.h"
#include "src/model/session_prefs.h"
#include "src/model/session_rules.h"
#include "src/model/state_frame.h"
#include "src/store/texts.h"

namespace kestrin::store {

void set_selected(Reduction& r, const std::optional<std::string>& session, bool write_focus) {
  r.model.selected = session;
  r.push(Effect::WritePref{"selected", session});
  // The frame rules pass false when they replace a selection on their own, so that is not sent to
  // the server as focus. The time kept here is handed to adopt_remote_focus when a frame arrives.
  if (write_focus && session) {
    r.model.focus_written_ms = r.model.now_ms;
    r.push(Effect::SetFocus{*session});
  }
}

void select(Reduction& r, const std::optional<std::string>& session, bool write_focus) {
  if (!r.model.panes.slots.empty()) set_panes(r, PaneSelection{});
  set_selected(r, session, write_focus);
}

void set_panes(Reduction& r, PaneSelection selection) {
  r.push(Effect::WritePref{"panes", panes::encode(selection)});
  for (const auto& slot : selection.slots) {
    // For other sessions shows_chat is false whatever the mode, so their slots leave terminal_mode
    // as it is.
    if (!session_rules::is_claude_n(slot.session)) continue;
    if (slot.terminal) {
      r.model.terminal_mode.insert(slot.session);
    } else {
      r.model.terminal_mode.erase(slot.session);
    }
  }
  r.model.panes = std::move(selection);
  // A session without a pane keeps no missing stamp, so a pane that comes back counts its grace afresh.
  std::erase_if(r.model.pane_missing_since, [&](const auto& stamp) {
    return std::none_of(r.model.panes.slots.begin(), r.model.panes.slots.end(),
                        [&](const PaneSlot& slot) { return slot.session == stamp.first; });
  });
}

void open_chat(Reduction& r, const std::string& session) {
  r.model.terminal_mode.erase(session);
  select(r, session, true);
  // Without the overlay the stack starts over. With it, only a repeat of the top is skipped:
  // opening A, B, B gives A, B, and opening A again gives A, B, A.
  if (!r.model.overlay) r.model.chat_stack.clear();
  if (r.model.chat_stack.empty() || r.model.chat_stack.back() != session) r.model.chat_stack.push_back(session);
  r.model.overlay = true;
}

void mark_new(Reduction& r, const std::string& session) {
  r.model.new_session = session;
  later(r.effects, 3000, Action::NewSessionExpired{session});
}

void save_local_prefs(Reduction& r, const SessionPrefs& prefs) {
  std::optional<std::string> text;
  try {
    text = prefs_text(prefs);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The writer fails only on text it cannot write; the preference is then removed.
  }
  r.push(Effect::WritePref{"prefs", std::move(text)});
}

void set_stage(Reduction& r, const std::string& session, std::optional<CloseStage> stage) {
  Model& m = r.model;
  if (!stage) {
    m.close_stage.erase(session);
    m.close_instance.erase(session);
    m.close_tokens.erase(session);
    return;
  }
  m.close_stage[session] = *stage;
  // The first stage fixes the instance and later stages keep it, which lets clear_stale_stages
  // notice the same name listed as another instance. An empty record, for a session not listed at
  // the time, skips that comparison.
  if (m.close_instance.contains(session)) return;
  const SessionEntry* listed = m.frame ? entry(*m.frame, session) : nullptr;
  m.close_instance[session] = listed ? std::optional<std::string>(instance_id(*listed)) : std::nullopt;
}

void apply_step(Reduction& r, const PaneStep& step) {
  if (std::holds_alternative<PaneStep::Limit>(step.value)) {
    r.model.show_toast(std::string(texts::kPaneLimit));
    return;
  }
  if (std::holds_alternative<PaneStep::NoRoom>(step.value)) {
    r.model.show_toast(std::string(texts::kNoRoom));
    return;
  }
  const auto& set = std::get<PaneStep::Set>(step.value);
  if (set.selection == r.model.panes && !set.select) return;
  // Fewer than two slots is not a split, so the panes are emptied. A lone slot's session wins over
  // the requested selection: slots {A} with select B ends with A selected.
  if (set.selection.slots.size() < 2) {
    const std::optional<std::string> target =
        set.selection.slots.empty() ? set.select : std::optional<std::string>(set.selection.slots.front().session);
    set_panes(r, PaneSelection{});
    if (target) set_selected(r, target, true);
    return;
  }
  set_panes(r, set.selection);
  if (set.select) set_selected(r, set.select, true);
}

}  // namespace kestrin::store
