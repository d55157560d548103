// The store runtime: the engine's start, failure mapping, and the live executor against the scripted API peer
// (workers, ordered writes, the state stream's frames, stopping).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "src/store/store_object.h"
#include "tests/src/store/live_runtime.h"

namespace kestrin {
namespace {

using kestrin_test::ReceivedRequest;
using kestrin_test::ScriptedAnswer;
using kestrin_test::SocketFrame;
using kestrin_test::SocketPlay;
using runtime::Engine;
using store::Effect;

// Notes the order of the calls and carries nothing out: no thread, no request, and no outcome
// dispatched back. What the log shows is therefore the engine's own doing.
class Recording final : public runtime::Executor {
 public:
  void run(const std::shared_ptr<Engine>&, Effect effect) override { log.push_back(store::variant_name(effect)); }
  // With true as the answer, Engine::start goes on to hand over the start effects.
  bool start(const std::shared_ptr<Engine>&) override {
    log.push_back("start");
    return true;
  }
  void stop() override { log.push_back("stop"); }
  // Needs no lock, because with this executor all calls come on the test's own thread.
  std::vector<std::string> log;
};

// The executor has to be started before it is given effects, which the order of the log shows.
TEST(Engine, StartHandsStartThenTheStartEffectsWithoutAVersion) {
  auto recording = std::make_shared<Recording>();
  auto engine = Engine::create(store::Model{}, recording);
  engine->start();
  EXPECT_EQ(recording->log, (std::vector<std::string>{"start", "LoadPrefs", "Later"}));
  // The start effects go straight to the executor without passing through the reducer, so no new
  // version is published.
  EXPECT_EQ(engine->store().snapshot().first, 0u);
  // The log holds only the effects' names, so the delay of 12000 ms and the action behind "Later"
  // are checked here.
  EXPECT_EQ(store::start_effects().at(1), Effect(Effect::Later{Action::StuckCheck{}, 12000}));
}

TEST(Engine, DispatchWeakDropsOnceTheEngineIsGone) {
  std::weak_ptr<Engine> weak;
  {
    auto engine = Engine::create(store::Model{}, std::make_shared<Recording>());
    // The weak pointer does not keep the engine alive: the block's end drops the last strong
    // reference, and the second dispatch finds nothing to lock and returns false.
    weak = engine;
    EXPECT_TRUE(runtime::dispatch_weak(weak, Action::Tick{}));
  }
  EXPECT_FALSE(runtime::dispatch_weak(weak, Action::Tick{}));
}

TEST(Failure, Rows) {
  struct Row {
    KestrinError error;
    std::optional<uint16_t> status;
    bool gone;
    bool not_running;
  };
  // In these rows not_running takes both the status 409 and the word in its quotes: the bare word
  // with 409 fails, and so does the quoted word with 500. A network error has no status, so
  // neither flag can be set.
  const Row rows[] = {
      {KestrinError::Network{"refused"}, std::nullopt, false, false},
      {KestrinError::Api{404, "no such session"}, 404, true, false},
      {KestrinError::Api{409, R"({"error":"not_running"})"}, 409, false, true},
      {KestrinError::Api{409, "not_running"}, 409, false, false},
      {KestrinError::Api{500, R"("not_running")"}, 500, false, false},
  };
  for (const auto& r : rows) {
    auto f = runtime::failure(r.error);
    EXPECT_EQ(f.status, r.status) << r.error.display();
    EXPECT_EQ(f.gone, r.gone) << r.error.display();
    EXPECT_EQ(f.not_running, r.not_running) << r.error.display();
    // The detail is the whole display text, not just the server's body.
    EXPECT_EQ(f.detail, r.error.display());
  }
}

// The entry on top must be the one due first, and between equal times the one with the lower
// sequence number, so that timers due together fire in the order they were scheduled.
TEST(TimerEntryOrd, DueThenSequence) {
  runtime::Timers timers;
  // Pushed ahead of sequence 1 with the same due time, so the tie must be settled by the number
  // and not by the order of pushing: Alive (10, 1) leaves before Tick (10, 2).
  timers.heap.push({10, 2, Action::Tick{}});
  timers.heap.push({10, 1, Action::Alive{}});
  timers.heap.push({5, 3, Action::StuckCheck{}});
  // A negative due time sorts ahead of everything despite having the highest sequence number,
  // giving -1, 5, 10, 10.
  timers.heap.push({-1, 4, Action::RetryNow{}});
  std::vector<std::string> order;
  while (!timers.heap.empty()) {
    order.emplace_back(variant_name(timers.heap.top().action));
    timers.heap.pop();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"RetryNow", "StuckCheck", "Alive", "Tick"}));
}

TEST_F(LiveRuntime, SeededStoreMakesNoRequestUntilStart) {
  {
    // The block closes this cache before the store opens the same directory.
    KestrinCache cache(files_.path().string());
    // This text cannot be read as preferences. The store must still come up, with the default sort
    // order "numeric", and the bad entry must not spoil the selection stored beside it.
    cache.write_pref("prefs", std::string("not prefs"));
    cache.write_pref("selected", std::string("claude1"));
  }
  auto store = KestrinStore::create(peer_->base(), files_.path().string(), tokens_);
  auto first = store->snapshot();
  // The cached values are part of the initial model and are not dispatched, so the version is
  // still 0.
  EXPECT_EQ(first.version, 0u);
  EXPECT_EQ(first.selected, std::optional<std::string>("claude1"));
  EXPECT_EQ(first.prefs.sort_order, "numeric");
  EXPECT_FALSE(first.connected);
  // Gives a request begun by mistake time to reach the peer; without the pause the checks for none
  // would pass too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(mine().empty());
  EXPECT_EQ(tokens_->asked.load(), 0);
  EXPECT_EQ(store->fixture_effect_count(), 0u);
}

TEST_F(LiveRuntime, StartRequestsFrameConnectsAndOtherKindsKeepTheList) {
  auto store = KestrinStore::create(peer_->base(), files_.path().string(), tokens_);
  const std::string frame =
      R"({"type":"state","ts":9,"sessions":[{"name":"claude1","created":"c1","generation":1}],"labels":{},)"
      R"("activity":{},"lastSent":{},"focus":null,"models":{},"defaultModel":null,"task_sessions":[],"questions":{}})";
  peer_->script_socket("/api/state/ws", {SocketPlay{0, {SocketFrame::text(frame)}}});
  store->start();
  ASSERT_TRUE(eventually([&] {
    return !requests_of("/api/session-prefs").empty() && !requests_of("/api/sessions/task").empty() &&
           !requests_of("/api/state-token").empty();
  }, 1000ms));
  // The connection is shown as it opens; its first frame comes after.
  ASSERT_TRUE(eventually([&] { return store->snapshot().connected; }));
  EXPECT_TRUE(eventually([&] { return store->snapshot().visible.size() == 1u; }));
  // A message of another type must neither empty the list nor end the connection. Nothing
  // observable follows it, so the test waits a fixed time and then looks.
  peer_->socket_send("/api/state/ws", SocketPlay{0, {SocketFrame::text(R"({"type":"other"})")}});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(store->snapshot().visible.size(), 1u);
  EXPECT_TRUE(store->snapshot().connected);
  // The frame is saved to the cache by its own thread.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(files_ / "cache" / "state.json"); }));
  const auto stopping = std::chrono::steady_clock::now();
  store->stop();
  // The socket is still open at this point, so the bound shows that stop does not wait for the
  // stream to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 500ms);
  const auto after = store->snapshot().version;
  std::this_thread::sleep_for(1300ms);
  EXPECT_LE(store->snapshot().version, after + 1);  // at most a tick already under way
}

TEST_F(LiveRuntime, ASecondStartWhileStartedDoesNothing) {
  auto store = KestrinStore::create(peer_->base(), files_.path().string(), tokens_);
  store->start();
  store->start();
  // Long enough for a second poll loop, had one begun, to send its own first request and be
  // counted.
  std::this_thread::sleep_for(500ms);
  store->stop();
  // Counts GET requests for exactly this path; each comparison adds 0 or 1.
  auto gets = [&](const std::string& path) {
    size_t n = 0;
    for (const auto& r : mine()) n += r.method == "GET" && r.path() == path;
    return n;
  };
  EXPECT_GE(gets("/api/session-prefs"), 1u);
  EXPECT_EQ(gets("/api/sessions/task"), 1u);  // one task poll loop: the second start began nothing
}

TEST_F(LiveRuntime, StopReturnsAtOnceWhileTheTokenRequestIsHeld) {
  // The answer is held for 5000 ms, ten times the bound below, so a stop that waited for it would
  // clearly fail.
  peer_->script("POST", "/api/state-token", {ScriptedAnswer(200, R"({"token":"t"})", {}, 5000)});
  auto store = KestrinStore::create(peer_->base(), files_.path().string(), tokens_);
  store->start();
  // The request must have reached the peer before the stop, or no call would be under way to wait
  // for.
  ASSERT_TRUE(eventually([&] { return !requests_of("/api/state-token").empty(); }));
  const auto stopping = std::chrono::steady_clock::now();
  store->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 500ms);
}

TEST_F(LiveRuntime, KillRows) {
  // kill_status answers the DELETE of the session and row_status that of its task row. With remote
  // false the first is not sent at all, so its status has no effect.
  struct Row {
    const char* what;
    bool remote;
    int kill_status;
    int row_status;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"remote kill", true, 200, 200,
       {R"(DELETE /api/sessions {"session":"claude3"})", R"(DELETE /api/sessions/task {"session_name":"claude3"})"}},
      {"gone sends no task row", true, 404, 200, {R"(DELETE /api/sessions {"session":"claude3"})"}},
      {"local kill only tidies", false, 200, 500, {R"(DELETE /api/sessions/task {"session_name":"claude3"})"}},
  };
  for (const auto& row : rows) {
    peer_->reset();
    peer_->script("DELETE", "/api/sessions", row.kill_status, "{}");
    peer_->script("DELETE", "/api/sessions/task", row.row_status, "{}");
    auto cache = std::make_shared<KestrinCache>(files_.path().string());
    auto executor = runtime::LiveExecutor::create(KestrinApi::create(peer_->base(), tokens_), cache);
    auto engine = Engine::create(store::Model{}, executor);
    // The effect is given to the executor directly, without a Kill action, so only the executor's
    // choice of requests is tested. It works without a start.
    executor->run(engine, Effect::Kill{"claude3", row.remote});
    // The model is empty, so the rising version is the only sign that the outcome was dispatched
    // back. This holds for the row whose task request gets a 500 as well.
    ASSERT_TRUE(eventually([&] { return engine->store().snapshot().first >= 1; })) << row.what;
    // Leaves time for a request too many to show up in the exact comparison.
    std::this_thread::sleep_for(100ms);
    // Asking for /api/sessions also returns the requests to /api/sessions/task, so one list shows
    // both calls and their order.
    EXPECT_EQ(requests_of("/api/sessions", "DELETE"), row.expected) << row.what;
  }
}

// The other fields keep their defaults. The orders used below are only marks to find again in the
// request body.
SessionPrefs prefs_sorted(const char* order) {
  SessionPrefs prefs;
  prefs.sort_order = order;
  return prefs;
}

// Preference and focus writes: one request of a kind at a time, a newer one waiting replaces the older.
TEST_F(LiveRuntime, OrderedWritesGoOneAtATimeLatestWins) {
  struct Row {
    const char* path;
    std::vector<Action> before;
    std::vector<Action> writes;
    std::string first, last;
  };
  const Row rows[] = {
      {"/api/session-prefs",
       {Action::PrefsLoaded{std::nullopt}},
       {Action::SetPrefs{prefs_sorted("a")}, Action::SetPrefs{prefs_sorted("b")}, Action::SetPrefs{prefs_sorted("c")}},
       R"("sortOrder":"a")",
       R"("sortOrder":"c")"},
      {"/api/session-focus",
       {},
       {Action::Select{"claude1", true}, Action::Select{"claude2", true}, Action::Select{"claude3", true}},
       R"({"session":"claude1"})",
       R"({"session":"claude3"})"},
  };
  for (const auto& row : rows) {
    peer_->reset();
    // The first answer is held for 500 ms, so the later writes arrive while the first is under
    // way. With a, b and c, a is sent at once, b waits and is replaced by c, and the peer sees
    // just a and c. The gap checked below is 450 ms, which leaves 50 ms for inexact timing.
    peer_->script("POST", row.path, {ScriptedAnswer(200, "{}", {}, 500), ScriptedAnswer(200, "{}")});
    auto [executor, engine] = live();
    for (const auto& action : row.before) engine->dispatch(action);
    for (const auto& action : row.writes) engine->dispatch(action);
    ASSERT_TRUE(eventually([&] { return requests_of(row.path).size() >= 2; })) << row.path;
    // A third request would follow soon after the second one's quick answer, so the count is taken
    // only after this pause.
    std::this_thread::sleep_for(200ms);
    const auto sent = requests_of(row.path);
    ASSERT_EQ(sent.size(), 2u) << row.path;
    EXPECT_NE(sent[0].find(row.first), std::string::npos) << sent[0];
    EXPECT_NE(sent[1].find(row.last), std::string::npos) << sent[1];
    std::vector<ReceivedRequest> log;
    for (const auto& r : mine())
      if (r.path() == row.path) log.push_back(r);
    EXPECT_GE(log[1].at_ms - log[0].at_ms, 450) << row.path;  // the second waited for the first's answer
  }
}

TEST_F(LiveRuntime, LaterFiresOnTheTimerThreadInOrderAndReleaseEndsTheRuntime) {
  // Built by hand so that the test holds the executor and the engine itself and can let go of both
  // at the end.
  auto executor = runtime::LiveExecutor::create(KestrinApi::create(peer_->base(), tokens_),
                                                std::make_shared<KestrinCache>(files_.path().string()));
  auto engine = Engine::create(store::Model{}, executor);
  // Scheduled before start: they wait on the heap; a negative delay is due at once.
  executor->run(engine, Effect::Later{Action::MarkNew{"second"}, 50});
  executor->run(engine, Effect::Later{Action::MarkNew{"first"}, -5});
  EXPECT_EQ(engine->store().snapshot().first, 0u);  // never inside the dispatch that scheduled it
  std::mutex lock;
  std::vector<std::string> marked;
  // Called on the thread that dispatches, here the timer thread, hence the lock. Other actions
  // publish versions with the same new_session, so a name is noted only when it differs from the
  // last one.
  engine->store().subscribe([&](uint64_t, const store::Model& m) {
    std::lock_guard guard(lock);
    if (m.new_session && (marked.empty() || marked.back() != *m.new_session)) marked.push_back(*m.new_session);
  });
  // Only now does the timer thread begin to work through the heap. "first" was scheduled second
  // but is due earlier, so it must be marked first.
  engine->start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return marked.size() >= 2;
  }));
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(marked, (std::vector<std::string>{"first", "second"}));
  }
  // Released without stop: every runtime thread lets go of the engine, and no request follows.
  std::weak_ptr<Engine> weak = engine;
  // These are the test's last strong references. If a runtime thread kept one of its own, the weak
  // pointer would never expire.
  engine.reset();
  executor.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, 2000ms));
  std::this_thread::sleep_for(1200ms);
  // The count is taken after a pause, so requests already under way have arrived; the second pause
  // then shows that none are added.
  const auto before = mine().size();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(mine().size(), before);
}

}  // namespace
}  // namespace kestrin
