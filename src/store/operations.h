// The operations the reducer's rules share: selection, panes, chats, new-session
// marks, local preferences and close stages.
#pragma once

#include <optional>
#include <string>

#include "src/store/effect.h"
#include "src/store/model.h"
#include "src/store/panes.h"

namespace kestrin::store {

// One reduction in progress: the model it changes and the effects it pushes, in order.
struct Reduction {
  Model& model;
  Effects& effects;
  void push(Effect effect) { effects.push_back(std::move(effect)); }
};

void set_selected(Reduction& r, const std::optional<std::string>& session, bool write_focus);
// Selecting from the list always leaves the multi-pane view.
void select(Reduction& r, const std::optional<std::string>& session, bool write_focus);
void set_panes(Reduction& r, PaneSelection selection);
void open_chat(Reduction& r, const std::string& session);
void mark_new(Reduction& r, const std::string& session);
void save_local_prefs(Reduction& r, const SessionPrefs& prefs);
// With no stage, also drops the session's CLOSE timer token, so a timer still
// running cannot bring a stage back.
void set_stage(Reduction& r, const std::string& session, std::optional<CloseStage> stage);
void apply_step(Reduction& r, const PaneStep& step);

// The close-down flows' shared steps.
void close_tap(Reduction& r, const std::string& session);
void kill(Reduction& r, const std::string& session, bool gone, bool orphan_shell);

}  // namespace kestrin::store
