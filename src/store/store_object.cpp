#include "src/store/store_object.h"

#include <utility>

#include "src/json_text.h"
#include "src/model/session_rules.h"
#include "src/store/cache.h"
#include "src/store/texts.h"

namespace kestrin {
namespace {

constexpr const char* kVersion = "0.1.0";

std::optional<SessionPrefs> cached_prefs(const KestrinCache& cache) {
  auto text = cache.read_pref("prefs");
  if (!text) return std::nullopt;
  try {
    return from_json<SessionPrefs>(*text);
  } catch (...) {
    return std::nullopt;  // text that is not SessionPrefs counts as none
  }
}

}  // namespace

KestrinStore::KestrinStore(std::shared_ptr<runtime::Engine> engine, std::optional<int64_t> fixed_ms,
                           std::shared_ptr<fixture::FixtureExecutor> fixture)
    : engine_(std::move(engine)), fixed_ms_(fixed_ms), fixture_(std::move(fixture)) {}

vesk::kit::ffi::Ref<KestrinStore> KestrinStore::create(std::string base_url, std::string files_dir,
                                                       std::shared_ptr<vesk::kit::TokenSource> token) {
  auto cache = std::make_shared<KestrinCache>(files_dir);
  store::Seed seed{cache->load_state(), cached_prefs(*cache), cache->read_pref("selected"), cache->read_pref("panes")};
  auto api = KestrinApi::create(std::move(base_url), std::move(token));
  auto executor = runtime::LiveExecutor::create(std::move(api), cache);
  auto engine = runtime::Engine::create(store::Model::seeded(seed), std::move(executor));
  return vesk::kit::ffi::make_ref<KestrinStore>(std::move(engine), std::nullopt, nullptr);
}

vesk::kit::ffi::Ref<KestrinStore> KestrinStore::fixture(std::string dir) {
  auto loaded = fixture::load(dir);
  auto executor = std::make_shared<fixture::FixtureExecutor>();
  auto engine = runtime::Engine::create(std::move(loaded.model), executor);
  for (auto& action : loaded.actions) engine->dispatch_at(loaded.now_ms, std::move(action));
  return vesk::kit::ffi::make_ref<KestrinStore>(std::move(engine), loaded.now_ms, std::move(executor));
}

void KestrinStore::dispatch(Action action) {
  if (fixed_ms_)
    engine_->dispatch_at(*fixed_ms_, std::move(action));
  else
    engine_->dispatch(std::move(action));
}

KestrinSnapshot KestrinStore::snapshot() {
  auto [version, model] = engine_->store().snapshot();
  return make_snapshot(version, model);
}

void KestrinStore::start() {
  if (!fixture_) engine_->start();
}

void KestrinStore::stop() { engine_->executor().stop(); }

uint64_t KestrinStore::subscribe(std::shared_ptr<KestrinListener> listener) {
  return engine_->store().subscribe([listener = std::move(listener)](uint64_t version, const store::Model& model) {
    try {
      listener->on_state(make_snapshot(version, model));
    } catch (...) {
      // A failing listener loses this version only; the others and later versions still go out.
    }
  });
}

void KestrinStore::unsubscribe(uint64_t id) { engine_->store().unsubscribe(id); }

uint64_t KestrinStore::fixture_effect_count() { return fixture_ ? fixture_->effect_count() : 0; }

KestrinSnapshot make_snapshot(uint64_t version, const store::Model& model) {
  KestrinSnapshot s;
  s.version = version;
  s.now_ms = model.now_ms;
  s.frame = model.frame;
  s.connected = model.connected;
  s.prefs = model.prefs;
  s.heal_tasks.insert(model.heal_tasks.begin(), model.heal_tasks.end());
  s.visible = model.visible;
  s.selected = model.selected;
  s.overlay = model.overlay;
  s.fullscreen = model.fullscreen;
  s.pane = model.pane;
  s.terminal_mode.assign(model.terminal_mode.begin(), model.terminal_mode.end());
  for (const auto& entry : model.visible)
    if (model.shows_chat(entry.name)) s.chat_view.push_back(entry.name);
  s.panes = model.panes;
  s.panes_active = model.panes.slots.size() >= 2;
  s.new_session = model.new_session;
  s.forced_idle.assign(model.forced_idle.begin(), model.forced_idle.end());
  s.close_stage.insert(model.close_stage.begin(), model.close_stage.end());
  s.error = model.error;
  s.stuck = model.stuck;
  s.toast = model.toast;
  s.wake_all_ok = model.wake_all_ok;
  return s;
}

bool shows_chat(std::string session, std::vector<std::string> terminal_mode) {
  if (!session_rules::is_claude_n(session)) return false;
  for (const auto& name : terminal_mode)
    if (name == session) return false;
  return true;
}

std::string close_down_prompt() { return std::string(store::texts::kCloseDownPrompt); }

std::string kestrin_core_version() { return kVersion; }

}  // namespace kestrin
