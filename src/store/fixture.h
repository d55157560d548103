// Fixture mode: the session store run from a folder of canned files, with an executor that only logs effects.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/json/reader.h"
#include "src/store/model.h"
#include "src/store/runtime.h"

namespace kestrin::fixture {

using store::Effect;
using store::Model;

// "ui.json": the shell's state around the list; an absent or null member is not given.
struct UiFixture {
  std::optional<std::string> selected;
  std::optional<std::string> panes;
  std::optional<int64_t> now_ms;
  std::optional<bool> wide;
  std::optional<float> window_dp;
  bool operator==(const UiFixture&) const = default;
};
void json_read(vesk::kit::json::Cursor& c, UiFixture& out);

struct Loaded {
  Model model;
  std::vector<Action> actions;
  int64_t now_ms = 0;
};

// Reads the folder: "state.json" is required (KestrinError otherwise); "prefs.json", "heal_tasks.json" and
// "ui.json" count as missing when they do not read.
Loaded load(const std::string& dir);

// Keeps every effect it is handed and carries out none.
class FixtureExecutor final : public runtime::Executor {
 public:
  void run(const std::shared_ptr<runtime::Engine>& engine, Effect effect) override;
  bool start(const std::shared_ptr<runtime::Engine>&) override { return true; }
  void stop() override {}

  uint64_t effect_count() const;
  std::vector<Effect> effects() const;

 private:
  mutable std::mutex log_lock_;  // "fixture log"
  std::vector<Effect> log_;
};

}  // namespace kestrin::fixture
