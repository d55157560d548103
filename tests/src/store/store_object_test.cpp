// The store object over fixture folders: loading, seeding order, snapshots, listeners and the free functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "src/store/fixture.h"
#include "src/store/store_object.h"
#include "tests/support/temp_folder.h"
#include "tests/support/waits.h"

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
  const auto deadline = std::chrono::steady_clock::now() + kestrin_test::kPatience;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(100));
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

// A shell's UI thread: runs the tasks other threads post to it, in order, and whatever it is told to do between
// them. `hop` posts a task from another thread and waits (bounded) until the UI thread has run it, as a listener
// that hands each snapshot to the UI thread and waits for it does.
class UiThread {
 public:
  bool hop(std::function<void()> task) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard guard(lock_);
      tasks_.push_back([task = std::move(task), done] {
        task();
        *done = true;
      });
    }
    posted_.notify_all();
    return eventually([&] { return done->load(); });
  }
  // Runs the posted tasks until `until`, waking for each as it comes.
  void run_tasks_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock guard(lock_);
    for (;;) {
      while (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.erase(tasks_.begin());
        guard.unlock();
        task();
        guard.lock();
      }
      if (std::chrono::steady_clock::now() >= until) return;
      posted_.wait_until(guard, until, [&] { return !tasks_.empty(); });
    }
  }
  std::thread::id id = std::this_thread::get_id();

 private:
  std::mutex lock_;
  std::condition_variable posted_;
  std::vector<std::function<void()>> tasks_;
};

// A listener that hears on the UI thread: called there, it records at once; called on another thread, it records
// and then hops to the UI thread, waiting for it (with `hops` false it only records, and never waits).
class UiListener final : public KestrinListener {
 public:
  UiListener(UiThread& ui, bool hops) : ui_(ui), hops_(hops) {}
  void on_state(KestrinSnapshot snapshot) override {
    {
      std::lock_guard guard(lock);
      versions.push_back(snapshot.version);
    }
    if (std::this_thread::get_id() == ui_.id || !hops_) return;
    entered = true;
    ui_.hop([] {});
  }
  std::mutex lock;
  std::vector<uint64_t> versions;
  std::atomic<bool> entered{false};

 private:
  UiThread& ui_;
  const bool hops_;
};

// Every version from the first heard on, once each and in order.
void expect_every_version_once_in_order(const std::vector<uint64_t>& heard, uint64_t last) {
  ASSERT_FALSE(heard.empty());
  for (size_t i = 1; i < heard.size(); ++i) ASSERT_EQ(heard[i], heard[i - 1] + 1) << "at " << i;
  EXPECT_EQ(heard.back(), last);
}

// A stream thread's dispatch calls a listener that waits for the UI thread, while the UI thread unsubscribes that
// listener: unsubscribe returns within its bound, the call under way ends once the UI thread runs its task, and the
// remaining listener hears every later version.
TEST(FixtureStore, UnsubscribeReturnsWhileTheListenerWaitsForTheUnsubscribingThread) {
  auto store = KestrinStore::fixture(example_dir());
  UiThread ui;
  auto hopping = std::make_shared<UiListener>(ui, true);
  auto remaining = std::make_shared<Recorder>();
  const uint64_t id = store->subscribe(hopping);
  store->subscribe(remaining);
  std::thread stream([&] { store->dispatch(Action::Tick{}); });
  ASSERT_TRUE(eventually([&] { return hopping->entered.load(); }));
  const auto began = std::chrono::steady_clock::now();
  store->unsubscribe(id);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, std::chrono::milliseconds(250));
  ui.run_tasks_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  stream.join();
  std::thread later([&] {
    for (int i = 0; i < 5; ++i) store->dispatch(Action::Tick{});
  });
  later.join();
  std::lock_guard guard(remaining->lock);
  expect_every_version_once_in_order(remaining->versions, store->snapshot().version);
  EXPECT_EQ(remaining->versions.back(), 5u + 6u);
}

// A listener that is slow once (a long decode, a garbage-collector pause) or, cyclic, waits once for the thread
// that unsubscribes it. What it saw lives outside it (`Seen`), since its destructor, the shell's free entry, notes
// whether a call was still running then.
class SlowOnce final : public KestrinListener {
 public:
  using Clock = std::chrono::steady_clock;
  struct Seen {
    std::atomic<bool> armed{false};
    std::atomic<bool> entered{false};
    std::atomic<int> inside{0};
    std::atomic<Clock::rep> last_began{0};
    std::atomic<Clock::rep> freed_at{0};
    std::atomic<bool> freed_inside_a_call{false};
  };
  SlowOnce(std::chrono::milliseconds pause, UiThread* waits_for, Seen& seen)
      : pause_(pause), waits_for_(waits_for), seen_(seen) {}
  ~SlowOnce() override {
    seen_.freed_inside_a_call = seen_.inside > 0;
    seen_.freed_at = Clock::now().time_since_epoch().count();
  }
  void on_state(KestrinSnapshot) override {
    ++seen_.inside;
    seen_.last_began = Clock::now().time_since_epoch().count();
    if (seen_.armed.exchange(false)) {
      seen_.entered = true;
      if (waits_for_ != nullptr) {
        waits_for_->hop([] {});
      } else {
        std::this_thread::sleep_for(pause_);
      }
    }
    --seen_.inside;
  }

 private:
  const std::chrono::milliseconds pause_;
  UiThread* const waits_for_;
  Seen& seen_;
};

// A stream thread dispatches every 2 ms; the UI thread unsubscribes the listener while a call of it is under way.
// However long the call, unsubscribe returns within its bound (200 ms and a margin), no call starts after it
// returned, and the listener's free entry comes after its last call ended. The cyclic listener (it waits for the
// UI thread) does not hold unsubscribe past 250 ms. Each row prints what it saw: unsubscribe's time, whether the
// call outlasted it, and when the free entry came.
TEST(FixtureStore, UnsubscribeOfASlowOrCyclicListenerIsBoundedAndItsFreeEntryComesAfterItsLastCall) {
  using Clock = SlowOnce::Clock;
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;
    bool cyclic;
    std::chrono::milliseconds unsubscribe_bound;
  };
  const Case cases[] = {
      {"sleeps 30 ms", std::chrono::milliseconds(30), false, std::chrono::milliseconds(450)},
      {"sleeps 60 ms", std::chrono::milliseconds(60), false, std::chrono::milliseconds(450)},
      {"sleeps 150 ms", std::chrono::milliseconds(150), false, std::chrono::milliseconds(450)},
      {"sleeps 400 ms", std::chrono::milliseconds(400), false, std::chrono::milliseconds(450)},
      {"waits for the unsubscribing thread", std::chrono::milliseconds(0), true, std::chrono::milliseconds(250)},
  };
  const auto ms = [](Clock::rep from, Clock::rep to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(to - from)).count();
  };
  for (const Case& c : cases) {
    auto store = KestrinStore::fixture(example_dir());
    UiThread ui;
    SlowOnce::Seen seen;
    const uint64_t id = store->subscribe(std::make_shared<SlowOnce>(c.pause, c.cyclic ? &ui : nullptr, seen));
    std::atomic<bool> stop{false};
    std::thread stream([&] {
      while (!stop) {
        store->dispatch(Action::Tick{});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    seen.armed = true;
    ASSERT_TRUE(eventually([&] { return seen.entered.load(); })) << c.name;
    const auto began = Clock::now();
    store->unsubscribe(id);
    const auto returned = Clock::now();
    const bool outlasted = seen.inside > 0;
    EXPECT_LT(returned - began, c.unsubscribe_bound) << c.name;
    // The cyclic call ends once the UI thread runs its task; the free entry follows the last call.
    if (c.cyclic) ui.run_tasks_until(Clock::now() + std::chrono::milliseconds(50));
    const bool freed = eventually([&] { return seen.freed_at.load() != 0; });
    stop = true;
    stream.join();
    ASSERT_TRUE(freed) << c.name << ": no free entry";
    const Clock::rep since = returned.time_since_epoch().count();
    EXPECT_FALSE(seen.freed_inside_a_call.load()) << c.name << ": the free entry came during a call";
    EXPECT_LE(seen.last_began.load(), since) << c.name << ": a call began after unsubscribe returned";
    std::printf("%-36s unsubscribe %4lld ms, the call %-12s it, free entry %4lld ms after it returned\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(returned - began).count()),
                outlasted ? "outlasted" : "ended within", static_cast<long long>(ms(since, seen.freed_at.load())));
  }
}

// The UI thread dispatches every 16 ms and runs its tasks between, two stream threads dispatch every 3 ms, for
// 5 s. A listener that hops to the UI thread holds the UI thread's dispatches up when a delivery waits for it; the
// longest UI dispatch and the share of the time the UI thread spends in dispatch stay close to those behind a
// listener that never waits, and every version is heard once, in order.
TEST(FixtureStore, AListenerThatHopsToTheUiThreadHoldsItsDispatchesBriefly) {
  struct Figures {
    std::chrono::steady_clock::duration longest{};
    double share = 0;
  };
  const auto run = [](bool hops) {
    auto store = KestrinStore::fixture(example_dir());
    UiThread ui;
    auto listener = std::make_shared<UiListener>(ui, hops);
    store->subscribe(listener);
    std::atomic<bool> stop{false};
    std::vector<std::thread> streams;
    for (int t = 0; t < 2; ++t)
      streams.emplace_back([&] {
        while (!stop) {
          store->dispatch(Action::Tick{});
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
      });
    Figures figures;
    std::chrono::steady_clock::duration blocked{};
    const auto began = std::chrono::steady_clock::now();
    const auto end = began + std::chrono::seconds(5);
    constexpr auto kFrame = std::chrono::milliseconds(16);
    for (auto next = began; next < end;) {
      ui.run_tasks_until(next);
      const auto at = std::chrono::steady_clock::now();
      store->dispatch(Action::Tick{});
      const auto took = std::chrono::steady_clock::now() - at;
      blocked += took;
      figures.longest = std::max(figures.longest, took);
      while (next <= std::chrono::steady_clock::now()) next += kFrame;  // a frame missed is skipped, not caught up
    }
    figures.share = std::chrono::duration<double>(blocked) / (std::chrono::steady_clock::now() - began);
    stop = true;
    std::atomic<int> ended{0};
    std::vector<std::thread> joiners;
    for (auto& t : streams)
      joiners.emplace_back([&] {
        t.join();
        ++ended;
      });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ended < static_cast<int>(streams.size()) && std::chrono::steady_clock::now() < give_up)
      ui.run_tasks_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    for (auto& t : joiners) t.join();
    std::lock_guard guard(listener->lock);
    expect_every_version_once_in_order(listener->versions, store->snapshot().version);
    return figures;
  };
  const Figures inline_figures = run(false);
  const Figures hop = run(true);
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("longest UI dispatch %.1f ms (inline %.1f ms), blocked %.1f %% (inline %.1f %%)\n", ms(hop.longest),
              ms(inline_figures.longest), 100 * hop.share, 100 * inline_figures.share);
  // A caller held up by such a listener leaves within a few deliveries' time, not the 200 ms backstop; the share
  // the UI thread spends blocked stays far from the spinning crowd's (nearly all of it), even on a loaded machine.
  EXPECT_LT(hop.longest, inline_figures.longest + std::chrono::milliseconds(120));
  EXPECT_LT(hop.share, inline_figures.share + 0.40);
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
