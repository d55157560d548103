#include "src/store/store_object.h"

#include <chrono>
#include <utility>

#include "kit/process/listener_gate.h"
#include "kit/process/thread_end.h"
#include "src/json_text.h"
#include "src/model/session_rules.h"
#include "src/store/cache.h"
#include "src/store/texts.h"

namespace kestrin {
namespace {

constexpr const char* kVersion = "0.1.0";

std::optional<SessionPrefs> cached_prefs(const PrefWriter& prefs) {
  auto text = prefs.read("prefs");
  if (!text) return std::nullopt;
  try {
    return from_json<SessionPrefs>(*text);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::nullopt;  // text that is not SessionPrefs counts as none
  }
}

}  // namespace

// A shell's listener as the kit store calls it. The kit store may still deliver a version it copied out before
// the listener was removed; this is where such a call stops. A call already under way when unsubscribe comes may
// outlast it (see `end`); the shell's listener is released, its free entry called, only after its last call.
class KestrinStore::Hearing {
 public:
  explicit Hearing(std::shared_ptr<KestrinListener> listener) : listener_(std::move(listener)) {}

  void hear(uint64_t version, const store::Model& model) {
    gate_.pass([&] {
      try {
        listener_->on_state(make_snapshot(version, model));
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // A failing listener loses this version only; the others and later versions still go out.
      }
    });
  }

  // No call starts after this; a call in progress on another thread is waited for, up to `bound`, since it may
  // wait for this very thread (its listener waits for the thread that unsubscribes it), which no wait can tell
  // from a slow call: past the bound the call ends after this returns. A call on this thread (the listener
  // unsubscribing itself) is not waited for: it is the caller.
  void end(std::chrono::steady_clock::duration bound) { gate_.close(bound); }

 private:
  const std::shared_ptr<KestrinListener> listener_;
  vesk::kit::ListenerGate gate_;
};

KestrinStore::KestrinStore(std::shared_ptr<runtime::Engine> engine, std::optional<int64_t> fixed_ms,
                           std::shared_ptr<fixture::FixtureExecutor> fixture)
    : engine_(std::move(engine)), fixed_ms_(fixed_ms), fixture_(std::move(fixture)) {}

vesk::kit::ffi::Ref<KestrinStore> KestrinStore::create(std::string base_url, std::string files_dir,
                                                       std::shared_ptr<vesk::kit::TokenSource> token) {
  auto cache = std::make_shared<KestrinCache>(files_dir);
  auto api = KestrinApi::create(std::move(base_url), std::move(token));
  auto executor = runtime::LiveExecutor::create(std::move(api), cache);
  // The preferences through the folder's writer: what another store on the folder queued counts as written.
  const auto& prefs = executor->pref_writer();
  store::Seed seed{cache->load_state(), cached_prefs(prefs), prefs.read("selected"), prefs.read("panes")};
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
  auto hearing = std::make_shared<Hearing>(std::move(listener));
  const uint64_t id = engine_->store().subscribe(
      [hearing](uint64_t version, const store::Model& model) { hearing->hear(version, model); });
  const std::lock_guard guard(hearings_lock_);
  hearings_.emplace(id, std::move(hearing));
  return id;
}

void KestrinStore::unsubscribe(uint64_t id) {
  engine_->store().unsubscribe(id);
  std::shared_ptr<Hearing> hearing;
  {
    const std::lock_guard guard(hearings_lock_);
    if (auto it = hearings_.find(id); it != hearings_.end()) {
      hearing = std::move(it->second);
      hearings_.erase(it);
    }
  }
  // Bounded as a dispatch bounds its wait for a delivery.
  if (hearing) hearing->end(engine_->store().backstop());
}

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
