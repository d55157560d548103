/*
 * Seeds models and derives the visible list from the frame, the preferences, the held-back
 * sessions and the new session. The list is stored rather than computed on read, so a change to
 * one of those inputs shows only after recompute_visible; seeded calls it last for that reason.
 */
#include "src/store/model.h"

#include "src/model/session_rules.h"

namespace kestrin::store {

bool Model::shows_chat(std::string_view session, const std::set<std::string>& terminal_mode) {
  return session_rules::is_claude_n(session) && !terminal_mode.contains(std::string(session));
}

void Model::show_toast(std::string text) {
  // The new id keeps a late DismissToast for the previous toast from clearing this one.
  next_id += 1;
  toast = Toast{next_id, std::move(text)};
}

Model Model::seeded(const Seed& seed) {
  Model model;
  model.frame = seed.frame;
  model.prefs = seed.prefs.value_or(SessionPrefs{});
  model.selected = seed.selected;
  model.panes = panes::decode(seed.panes);
  recompute_visible(model);
  return model;
}

std::vector<SessionEntry> visible_list(const Model& model) {
  if (!model.frame) return {};
  // Ordering works on pointers into the frame; entries are copied once their order is known.
  std::vector<const SessionEntry*> listed;
  listed.reserve(model.frame->sessions.size());
  for (const auto& entry : model.frame->sessions) {
    if (!model.pending_delete.contains(entry.name) && session_rules::visible(entry, model.prefs)) {
      listed.push_back(&entry);
    }
  }
  std::vector<SessionEntry> out;
  out.reserve(listed.size());
  for (const SessionEntry* e :
       session_rules::order(listed, model.prefs.sort_order, model.frame->last_sent, model.new_session)) {
    out.push_back(*e);
  }
  return out;
}

void recompute_visible(Model& model) { model.visible = visible_list(model); }

}  // namespace kestrin::store
