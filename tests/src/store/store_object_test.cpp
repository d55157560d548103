// The store object over fixture folders: loading, seeding order, snapshots, listeners and the free functions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "src/store/fixture.h"
#include "src/store/store_object.h"
#include "tests/support/temp_folder.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;

const std::string kFrame =
    R"({"type":"state","ts":5000,"sessions":[{"name":"claude1","created":"c1"},{"name":"claude2","created":"c2"},)"
    R"({"name":"opencode1","created":"c3"}],"labels":{},"activity":{},"lastSent":{},"focus":null,"models":{},)"
    R"("defaultModel":null,"task_sessions":[],"questions":{}})";

void put(const TempFolder& dir, const std::string& name, const std::string& text) {
  std::ofstream(dir / name, std::ios::binary) << text;
}

std::string example_dir() { return std::string(KESTRIN_SOURCE_DIR) + "/examples/fixtures/sessions"; }

std::vector<std::string> action_names(const std::vector<Action>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.emplace_back(variant_name(a));
  return out;
}

TEST(FixtureLoad, ActionOrderFollowsTheFilesPresent) {
  TempFolder only;
  put(only, "state.json", kFrame);
  auto bare = fixture::load(only.path().string());
  EXPECT_EQ(action_names(bare.actions), (std::vector<std::string>{"PrefsLoaded", "Frame"}));
  EXPECT_EQ(bare.now_ms, 5000);
  EXPECT_FALSE(bare.model.selected);
  EXPECT_TRUE(bare.model.panes.slots.empty());

  auto full = fixture::load(example_dir());
  EXPECT_EQ(action_names(full.actions),
            (std::vector<std::string>{"SetWindowWidth", "SetWideLayout", "PrefsLoaded", "HealTasks", "Frame"}));
}

TEST(FixtureLoad, ClockAndUiRows) {
  struct Row {
    const char* what;
    std::string frame;
    std::optional<std::string> ui;
    int64_t now;
    std::optional<std::string> selected;
    size_t actions;
  };
  std::string negative = kFrame;
  negative.replace(negative.find("5000"), 4, "-7");
  const Row rows[] = {
      {"now_ms 0 beats the frame", kFrame, R"({"now_ms":0})", 0, std::nullopt, 2},
      {"negative ts gives 0", negative, std::nullopt, 0, std::nullopt, 2},
      {"unknown member gives nothing", kFrame, R"({"colour":"red"})", 5000, std::nullopt, 2},
      {"null members are not given", kFrame, R"({"selected":null,"wide":null})", 5000, std::nullopt, 2},
      {"duplicate member drops the file", kFrame, R"({"selected":"claude1","selected":"claude2","window_dp":9})",
       5000, std::nullopt, 2},
      {"window_dp beyond float drops the file", kFrame, R"({"selected":"claude1","window_dp":1e39})", 5000,
       std::nullopt, 2},
      {"selected is seeded", kFrame, R"({"selected":"claude2","wide":false})", 5000, "claude2", 3},
  };
  for (const auto& row : rows) {
    TempFolder dir;
    put(dir, "state.json", row.frame);
    if (row.ui) put(dir, "ui.json", *row.ui);
    auto loaded = fixture::load(dir.path().string());
    EXPECT_EQ(loaded.now_ms, row.now) << row.what;
    EXPECT_EQ(loaded.model.selected, row.selected) << row.what;
    EXPECT_EQ(loaded.actions.size(), row.actions) << row.what;
  }
}

TEST(FixtureLoad, StateFileFailuresAreTyped) {
  TempFolder missing;
  try {
    fixture::load(missing.path().string());
    FAIL() << "no state.json loaded";
  } catch (const KestrinError& e) {
    EXPECT_TRUE(std::holds_alternative<KestrinError::Io>(e.value)) << e.display();
    EXPECT_NE(e.display().find("state.json"), std::string::npos) << e.display();
  }
  // A frame file holds one JSON object: the array form that record readers also take is no frame here.
  const char* not_frames[] = {"[]", "[\"state\",5000]", R"("a string, not a frame")", "null", R"({"ts":"5000"})"};
  for (const char* text : not_frames) {
    TempFolder dir;
    put(dir, "state.json", text);
    try {
      fixture::load(dir.path().string());
      ADD_FAILURE() << text << " loaded as a frame";
    } catch (const KestrinError& e) {
      EXPECT_TRUE(std::holds_alternative<KestrinError::Json>(e.value)) << text << ": " << e.display();
      EXPECT_NE(e.display().find("fixture state.json: "), std::string::npos) << text << ": " << e.display();
    }
  }
}

std::map<fs::path, fs::file_time_type> listing(const fs::path& dir) {
  std::map<fs::path, fs::file_time_type> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out[e.path()] = e.last_write_time();
  return out;
}

TEST(FixtureStore, BuildsLogsEffectsAndWritesNothing) {
  const auto before = listing(example_dir());
  auto store = KestrinStore::fixture(example_dir());
  auto first = store->snapshot();
  EXPECT_EQ(first.version, 5u);
  EXPECT_EQ(first.now_ms, 1765700000000);
  EXPECT_EQ(first.selected, std::optional<std::string>("claude1"));
  EXPECT_FALSE(first.visible.empty());
  EXPECT_EQ(first.heal_tasks.count("heal-disk"), 1u);
  const uint64_t built = store->fixture_effect_count();
  EXPECT_GT(built, 0u);  // the frame's save at least

  store->start();
  store->dispatch(Action::Kill{"claude3", false, false});
  store->dispatch(Action::Navigate{1});
  auto later = store->snapshot();
  EXPECT_EQ(later.version, 7u);
  EXPECT_EQ(later.now_ms, first.now_ms);
  EXPECT_GT(store->fixture_effect_count(), built);
  store->stop();
  EXPECT_EQ(listing(example_dir()), before);
}

TEST(FixtureStore, CloseTapTwiceArmsThenClosesWithTheCloseDownPrompt) {
  auto store = KestrinStore::fixture(example_dir());
  store->dispatch(Action::CloseTap{"claude3"});
  EXPECT_EQ(store->snapshot().close_stage.at("claude3"), CloseStage::Armed);
  store->dispatch(Action::CloseTap{"claude3"});
  EXPECT_EQ(store->snapshot().close_stage.at("claude3"), CloseStage::Closing);
  auto effects = std::dynamic_pointer_cast<fixture::FixtureExecutor>(
      std::shared_ptr<runtime::Executor>(store->engine(), &store->engine()->executor()));
  ASSERT_TRUE(effects);
  bool typed = false;
  for (const auto& e : effects->effects())
    if (auto* inject = std::get_if<store::Effect::Inject>(&e.value))
      typed = typed || (inject->session == "claude3" && inject->text == close_down_prompt());
  EXPECT_TRUE(typed);
}

class Recorder final : public KestrinListener {
 public:
  void on_state(KestrinSnapshot snapshot) override {
    std::lock_guard guard(lock);
    versions.push_back(snapshot.version);
    if (on_each) on_each(snapshot);
  }
  std::mutex lock;
  std::vector<uint64_t> versions;
  std::function<void(const KestrinSnapshot&)> on_each;
};

TEST(FixtureStore, SubscribeDeliversCurrentThenLaterAndUnsubscribeStops) {
  auto store = KestrinStore::fixture(example_dir());
  auto a = std::make_shared<Recorder>();
  const uint64_t id = store->subscribe(a);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(a->versions, (std::vector<uint64_t>{5}));
  store->dispatch(Action::Tick{});
  auto b = std::make_shared<Recorder>();
  EXPECT_EQ(store->subscribe(b), 2u);
  EXPECT_EQ(a->versions, (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(b->versions, (std::vector<uint64_t>{6}));
  store->unsubscribe(99);
  store->unsubscribe(id);
  store->dispatch(Action::Tick{});
  EXPECT_EQ(a->versions, (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(b->versions, (std::vector<uint64_t>{6, 7}));
}

TEST(FixtureStore, ListenerMayDispatchAndAFailingListenerHarmsNoOther) {
  auto store = KestrinStore::fixture(example_dir());
  auto thrower = std::make_shared<Recorder>();
  thrower->on_each = [](const KestrinSnapshot&) { throw std::runtime_error("shell fault"); };
  store->subscribe(thrower);
  auto reentrant = std::make_shared<Recorder>();
  std::atomic<int> extra{1};
  reentrant->on_each = [&](const KestrinSnapshot&) {
    if (extra.fetch_sub(1) > 0) store->dispatch(Action::Tick{});
  };
  store->subscribe(reentrant);
  store->dispatch(Action::Tick{});
  EXPECT_EQ(store->snapshot().version, 7u);
  EXPECT_EQ(reentrant->versions, (std::vector<uint64_t>{5, 6, 7}));
  EXPECT_EQ(thrower->versions, (std::vector<uint64_t>{5, 6, 7}));
}

TEST(FixtureStore, ManyThreadsSeeStrictlyRisingVersions) {
  auto store = KestrinStore::fixture(example_dir());
  auto listener = std::make_shared<Recorder>();
  store->subscribe(listener);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) store->dispatch(Action::Tick{});
    });
  for (auto& t : threads) t.join();
  std::lock_guard guard(listener->lock);
  for (size_t i = 1; i < listener->versions.size(); ++i) ASSERT_LT(listener->versions[i - 1], listener->versions[i]);
  EXPECT_EQ(listener->versions.back(), 5u + 8000u);
}

// A slow listener that counts its calls that began, or were still running, after its unsubscribe had returned.
class Watched final : public KestrinListener {
 public:
  void on_state(KestrinSnapshot) override {
    if (gone) ++late;
    const bool removed_here = on_call && on_call();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (gone && !removed_here) ++late;
    ++calls;
  }
  std::function<bool()> on_call;  // true when this call unsubscribed the listener
  std::atomic<bool> gone{false};
  std::atomic<int> calls{0};
  std::atomic<int> late{0};
};

// Waits, bounded, until `done` holds.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return done();
}

TEST(FixtureStore, NoCallReachesAListenerOnceItsUnsubscribeReturned) {
  enum class From { AnotherThread, TheListener };
  constexpr int kRounds = 100;
  for (const From from : {From::AnotherThread, From::TheListener}) {
    const char* what = from == From::AnotherThread ? "unsubscribed by another thread" : "unsubscribed by itself";
    auto store = KestrinStore::fixture(example_dir());
    std::atomic<bool> stop{false};
    std::vector<std::thread> dispatchers;
    for (int t = 0; t < 3; ++t)
      dispatchers.emplace_back([&] {
        while (!stop) store->dispatch(Action::Tick{});
      });
    int late = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto listener = std::make_shared<Watched>();
      std::atomic<uint64_t> id{0};
      if (from == From::TheListener)
        listener->on_call = [&, watched = listener.get()] {
          const uint64_t mine = id.exchange(0);
          if (mine == 0) return false;
          store->unsubscribe(mine);
          watched->gone = true;
          return true;
        };
      id = store->subscribe(listener);
      ASSERT_TRUE(eventually([&] { return listener->calls >= 3 || listener->gone; })) << what;
      if (from == From::AnotherThread) {
        store->unsubscribe(id);
        listener->gone = true;
      }
      ASSERT_TRUE(eventually([&] { return listener->gone.load(); })) << what;
      const uint64_t then = store->snapshot().version;
      ASSERT_TRUE(eventually([&] { return store->snapshot().version >= then + 20; })) << what;
      late += listener->late;
    }
    stop = true;
    for (auto& t : dispatchers) t.join();
    EXPECT_EQ(late, 0) << what << ", in " << kRounds << " rounds";
  }
}

TEST(Snapshot, ComputedFields) {
  store::Model model;
  model.visible = {SessionEntry{.name = "opencode1"}, SessionEntry{.name = "claude2"}, SessionEntry{.name = "claude1"}};
  model.terminal_mode = {"claude1", "zzz"};
  model.panes.slots = {PaneSlot{"claude2", false}};
  auto one = make_snapshot(3, model);
  EXPECT_EQ(one.chat_view, (std::vector<std::string>{"claude2"}));
  EXPECT_EQ(one.terminal_mode, (std::vector<std::string>{"claude1", "zzz"}));
  EXPECT_FALSE(one.panes_active);
  model.panes.slots.push_back(PaneSlot{"claude1", true});
  EXPECT_TRUE(make_snapshot(3, model).panes_active);
}

TEST(FreeFunctions, ShowsChatPromptAndVersion) {
  struct Row {
    const char* session;
    std::vector<std::string> terminal;
    bool chat;
  };
  const Row rows[] = {{"claude3", {}, true},   {"claude3", {"claude3"}, false}, {"claude", {}, false},
                      {"claude3a", {}, false}, {"opencode1", {}, false}};
  for (const auto& r : rows) EXPECT_EQ(shows_chat(r.session, r.terminal), r.chat) << r.session;
  const std::string prompt = close_down_prompt();
  EXPECT_EQ(prompt.size(), 188u);
  EXPECT_EQ(prompt.back(), '.');
  EXPECT_EQ(kestrin_core_version(), "0.1.0");
}

}  // namespace
}  // namespace kestrin
