/*
 * Turns a folder of canned files into a seeded model plus the actions to replay on it, and logs
 * effects instead of running them. The frame travels as the last action rather than in the seed,
 * so it passes through the reducer's frame rules. The executor's log is shared state, read and
 * written only under its mutex.
 */
#include "src/store/fixture.h"

#include <array>
#include <map>
#include <string_view>
#include <utility>

#include "kit/files/fixtures.h"
#include "kit/process/thread_end.h"
#include "src/model/session_prefs.api.h"
#include "src/model/task_sessions.api.h"
#include "src/store/frame_file.h"

namespace kestrin::fixture {

void json_read(vesk::kit::json::Cursor& c, UiFixture& out) {
  static constexpr std::array<std::string_view, 5> kKeys{"selected", "panes", "now_ms", "wide", "window_dp"};
  // A key's position in kKeys is its case number below, so the two must change together.
  static constexpr vesk::kit::json::RecordShape kShape{"UiFixture", kKeys, 0, false};
  vesk::kit::json::RecordReader reader(c, kShape);
  using vesk::kit::json::json_read;
  while (auto field = reader.next()) {
    switch (*field) {
      case 0: json_read(c, out.selected); break;
      case 1: json_read(c, out.panes); break;
      case 2: json_read(c, out.now_ms); break;
      case 3: json_read(c, out.wide); break;
      case 4: json_read(c, out.window_dp); break;
      default: c.skip_value(); break;
    }
  }
}

namespace {

template <class T>
std::optional<T> optional_file(const vesk::kit::Fixtures& files, std::string_view name) {
  try {
    return files.json<T>(name);
  } catch (const abi::__forced_unwind&) {
    // Thread cancellation can unwind as this exception; the catch-all below must not swallow it,
    // or the runtime aborts the process.
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Loaded load(const std::string& dir) {
  const vesk::kit::Fixtures files(dir);
  StateFrame frame;
  try {
    frame = std::move(files.json<store::FrameFile>("state.json").frame);
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
  auto prefs = optional_file<SessionPrefs>(files, "prefs.json");
  auto tasks = optional_file<std::map<std::string, HealTaskInfo>>(files, "heal_tasks.json");
  auto ui = optional_file<UiFixture>(files, "ui.json").value_or(UiFixture{});

  Loaded out;
  // A clock given in "ui.json" wins, even 0; otherwise the frame's stamp is used, so a ts of -5
  // gives 0. This must run before the frame is moved out below.
  out.now_ms = ui.now_ms ? *ui.now_ms : (frame.ts >= 0 ? frame.ts : 0);
  out.model = Model::seeded(store::Seed{std::nullopt, std::move(prefs), ui.selected, ui.panes});
  if (ui.window_dp) out.actions.emplace_back(Action::SetWindowWidth{*ui.window_dp});
  if (ui.wide) out.actions.emplace_back(Action::SetWideLayout{*ui.wide});
  // Carrying no preferences, this only sets prefs_loaded and leaves the seeded ones alone.
  out.actions.emplace_back(Action::PrefsLoaded{std::nullopt});
  if (tasks) out.actions.emplace_back(Action::HealTasks{std::move(*tasks)});
  out.actions.emplace_back(Action::Frame{std::move(frame)});
  return out;
}

void FixtureExecutor::run(const std::shared_ptr<runtime::Engine>&, Effect effect) {
  std::lock_guard guard(log_lock_);
  log_.push_back(std::move(effect));
}

uint64_t FixtureExecutor::effect_count() const {
  std::lock_guard guard(log_lock_);
  return log_.size();
}

std::vector<Effect> FixtureExecutor::effects() const {
  std::lock_guard guard(log_lock_);
  return log_;
}

}  // namespace kestrin::fixture
