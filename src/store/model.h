// The session store's state, the message it reduces and what a fresh model is seeded from.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/ffi/codec.h"
#include "src/store/actions.h"
#include "src/store/panes.h"
#include "src/store/selection_rules.h"

namespace kestrin::store {

// What a fresh model is seeded from: the session cache or a fixture folder.
struct Seed {
  std::optional<StateFrame> frame;
  std::optional<SessionPrefs> prefs;
  std::optional<std::string> selected;
  std::optional<std::string> panes;  // the text form of the pane selection
};

// The store's whole state; `Model{}` is the default model.
struct Model {
  int64_t now_ms = 0;  // the stamp of the message being reduced
  std::optional<StateFrame> frame;
  bool connected = false;
  SessionPrefs prefs;
  bool prefs_loaded = false;
  std::map<std::string, HealTaskInfo> heal_tasks;
  std::optional<std::string> selected;
  bool overlay = false;
  bool fullscreen = false;
  Pane pane = Pane::Left;
  std::set<std::string> terminal_mode;
  PaneSelection panes;
  std::optional<std::string> new_session;
  std::set<std::string> pending_delete;
  std::set<std::string> forced_idle;
  std::map<std::string, CloseStage> close_stage;
  std::optional<std::string> error;
  bool stuck = false;
  std::optional<Toast> toast;
  uint64_t wake_all_ok = 0;
  std::vector<SessionEntry> visible;
  int64_t last_alive_ms = 0;
  float window_dp = 1440.0f;
  bool wide = false;
  bool text_focus = false;
  bool dictating = false;
  int64_t last_activity_ms = 0;
  int64_t focus_written_ms = 0;
  int64_t last_typed_ms = 0;
  std::map<std::string, int64_t> pane_missing_since;
  std::map<std::string, uint64_t> close_tokens;
  std::map<std::string, std::optional<std::string>> close_instance;
  std::vector<std::string> chat_stack;
  selection_rules::Disappearance disappearance;
  uint64_t next_id = 1;  // toast ids and CLOSE timer tokens; the first handed out is 2

  // Whether the session's detail view is the chat: a Claude session not in terminal mode.
  static bool shows_chat(std::string_view session, const std::set<std::string>& terminal_mode);
  bool shows_chat(std::string_view session) const { return shows_chat(session, terminal_mode); }

  // Shows a toast under a fresh id, replacing any toast already showing.
  void show_toast(std::string text);

  // The default model with the seed's frame, preferences, selection and panes, and its visible list.
  static Model seeded(const Seed& seed);

  bool operator==(const Model&) const = default;
  static constexpr auto fields();
};

// The store's message: an action and the time it was dispatched.
struct Stamped {
  Action action;
  int64_t now_ms = 0;
  bool operator==(const Stamped&) const = default;
};

// The filtered, sorted list the shells draw, from the frame, the preferences and
// the sessions held back while a kill settles.
std::vector<SessionEntry> visible_list(const Model& model);
void recompute_visible(Model& model);

std::ostream& operator<<(std::ostream& os, const Model& model);

constexpr auto Model::fields() {
  using vesk::kit::ffi::Field;
  return std::make_tuple(
      Field<Model, int64_t>{"now_ms", &Model::now_ms},
      Field<Model, std::optional<StateFrame>>{"frame", &Model::frame},
      Field<Model, bool>{"connected", &Model::connected},
      Field<Model, SessionPrefs>{"prefs", &Model::prefs},
      Field<Model, bool>{"prefs_loaded", &Model::prefs_loaded},
      Field<Model, std::map<std::string, HealTaskInfo>>{"heal_tasks", &Model::heal_tasks},
      Field<Model, std::optional<std::string>>{"selected", &Model::selected},
      Field<Model, bool>{"overlay", &Model::overlay},
      Field<Model, bool>{"fullscreen", &Model::fullscreen},
      Field<Model, Pane>{"pane", &Model::pane},
      Field<Model, std::set<std::string>>{"terminal_mode", &Model::terminal_mode},
      Field<Model, PaneSelection>{"panes", &Model::panes},
      Field<Model, std::optional<std::string>>{"new_session", &Model::new_session},
      Field<Model, std::set<std::string>>{"pending_delete", &Model::pending_delete},
      Field<Model, std::set<std::string>>{"forced_idle", &Model::forced_idle},
      Field<Model, std::map<std::string, CloseStage>>{"close_stage", &Model::close_stage},
      Field<Model, std::optional<std::string>>{"error", &Model::error},
      Field<Model, bool>{"stuck", &Model::stuck},
      Field<Model, std::optional<Toast>>{"toast", &Model::toast},
      Field<Model, uint64_t>{"wake_all_ok", &Model::wake_all_ok},
      Field<Model, std::vector<SessionEntry>>{"visible", &Model::visible},
      Field<Model, int64_t>{"last_alive_ms", &Model::last_alive_ms},
      Field<Model, float>{"window_dp", &Model::window_dp},
      Field<Model, bool>{"wide", &Model::wide},
      Field<Model, bool>{"text_focus", &Model::text_focus},
      Field<Model, bool>{"dictating", &Model::dictating},
      Field<Model, int64_t>{"last_activity_ms", &Model::last_activity_ms},
      Field<Model, int64_t>{"focus_written_ms", &Model::focus_written_ms},
      Field<Model, int64_t>{"last_typed_ms", &Model::last_typed_ms},
      Field<Model, std::map<std::string, int64_t>>{"pane_missing_since", &Model::pane_missing_since},
      Field<Model, std::map<std::string, uint64_t>>{"close_tokens", &Model::close_tokens},
      Field<Model, std::map<std::string, std::optional<std::string>>>{"close_instance", &Model::close_instance},
      Field<Model, std::vector<std::string>>{"chat_stack", &Model::chat_stack},
      Field<Model, selection_rules::Disappearance>{"disappearance", &Model::disappearance},
      Field<Model, uint64_t>{"next_id", &Model::next_id});
}

}  // namespace kestrin::store
