// The live executor's server effects against the scripted API peer, seen through the model: a kill's hiding and
// its failure report, a refused close-down prompt, and the toasts of wake-all and of opening a gate's session.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/store/texts.h"
#include "tests/src/store/live_runtime.h"
#include "tests/src/store/store_fixtures.h"

namespace kestrin {
namespace {

using runtime::Engine;
using store::Effect;
using store::frame_of;

// Answers for one snapshot, taken at the call. Effects finish on other threads, so a test that
// expects a change has to poll this through eventually().
bool visible(Engine& engine, const std::string& name) {
  const auto model = engine.store().snapshot().second;
  return std::any_of(model.visible.begin(), model.visible.end(), [&](const auto& e) { return e.name == name; });
}

// Keeping the returned model lets several checks look at one and the same version while runtime
// threads go on dispatching.
store::Model model_of(Engine& engine) { return engine.store().snapshot().second; }

TEST_F(LiveRuntime, AKilledSessionStaysHiddenTenSecondsThoughListed) {
  peer_->script("DELETE", "/api/sessions", 200, "{}");
  peer_->script("DELETE", "/api/sessions/task", 200, "{}");
  auto [executor, engine] = live();
  engine->dispatch(Action::Frame{frame_of({"claude1", "claude3"})});
  engine->start();
  engine->dispatch(Action::Kill{"claude3", false, false});
  // No waiting here: the session is hidden by the dispatch itself, before the server has answered.
  EXPECT_FALSE(visible(*engine, "claude3"));
  // Once this timer is on the heap the kill has been answered and both DELETE requests are in the
  // peer's log, so they can be compared exactly, and the ten seconds can be counted from the time
  // read next.
  ASSERT_TRUE(eventually([&, &executor = executor] { return has_timer(*executor, "PendingDeleteEnd"); }));
  EXPECT_EQ(requests_of("/api/sessions", "DELETE"),
            (std::vector<std::string>{R"(DELETE /api/sessions {"session":"claude3"})",
                                      R"(DELETE /api/sessions/task {"session_name":"claude3"})"}));
  const int64_t settled = clock_.now();
  // A marker due just before: once it has fired, the timer thread has looked at the heap at that time.
  executor->run(engine, Effect::Later{Action::ClearError{}, 9'990});
  // Ten milliseconds short of the end: the marker is due and fires, while the session must stay
  // hidden and its own timer must still wait. Without the marker, a check made here could pass
  // only because the timer thread had not run yet.
  clock_.set(settled + 9'990, *executor);
  ASSERT_TRUE(eventually([&, &executor = executor] { return !has_timer(*executor, "ClearError"); }));
  EXPECT_FALSE(visible(*engine, "claude3"));
  EXPECT_TRUE(has_timer(*executor, "PendingDeleteEnd"));
  // The session comes back because the one frame dispatched still lists it, and nothing but the
  // timer kept it hidden.
  clock_.set(settled + 10'000, *executor);
  EXPECT_TRUE(eventually([&, &engine = engine] { return visible(*engine, "claude3"); }));
  executor->stop();
}

// The engine is never started here: effects of a dispatch run on the executor without it, and no
// polling adds requests of its own.
TEST_F(LiveRuntime, AFailedKillShowsAgainAndIsReportedByTheKestrinClient) {
  peer_->script("DELETE", "/api/sessions", 500, R"({"error":"tmux refused"})");
  auto [executor, engine] = live();
  engine->dispatch(Action::Frame{frame_of({"claude3"})});
  engine->dispatch(Action::Kill{"claude3", false, false});
  // The report serves as the signal that the failure was handled. The checks below read the model
  // without further waiting, so they rely on the error being in the model before the report goes
  // out.
  ASSERT_TRUE(eventually([&] { return !requests_of("/api/client-report").empty(); }));
  const std::string report = requests_of("/api/client-report").at(0);
  // Each part is searched for on its own, so the order of the JSON fields and the wording between
  // the status and the server's text may change.
  for (const char* part : {R"("client":"kestrin")", R"("kind":"error")", R"("screen":"kill session")",
                           R"("message":"kill session: )", "500", "tmux refused"})
    EXPECT_NE(report.find(part), std::string::npos) << part << " in " << report;
  // The task row is deleted only after a kill that worked, so a refused one must leave it alone.
  EXPECT_TRUE(requests_of("/api/sessions/task").empty());
  const auto model = model_of(*engine);
  ASSERT_TRUE(model.error);
  EXPECT_NE(model.error->find("tmux refused"), std::string::npos) << *model.error;
  EXPECT_TRUE(visible(*engine, "claude3"));
}

// The close-down prompt refused with 409: only the quoted word marks a session that no longer runs, which is
// then killed; anything else shows the error and keeps the session.
TEST_F(LiveRuntime, CloseDownPromptRefusedWithConflictRows) {
  struct Row {
    const char* what;
    std::string body;
    bool kills;
  };
  const Row rows[] = {
      {"quoted word", R"({"error":"not_running"})", true},
      {"bare word", "not_running", false},
  };
  for (const auto& row : rows) {
    // The rows share one peer. Without the reset, the second row's check that no DELETE was sent
    // would find the one from the first row.
    peer_->reset();
    script_usual();
    peer_->script("PATCH", "/api/sessions", 409, row.body);
    peer_->script("DELETE", "/api/sessions", 200, "{}");
    peer_->script("DELETE", "/api/sessions/task", 200, "{}");
    auto [executor, engine] = live();
    engine->dispatch(Action::Frame{frame_of({"claude3"})});
    // The second tap takes the stage to Closing and sends the prompt as a PATCH, which the peer
    // answers with this row's 409.
    engine->dispatch(Action::CloseTap{"claude3"});
    engine->dispatch(Action::CloseTap{"claude3"});
    ASSERT_EQ(model_of(*engine).close_stage.at("claude3"), CloseStage::Closing) << row.what;
    if (row.kills) {
      ASSERT_TRUE(eventually([&] { return requests_of("/api/sessions/task").size() == 1; })) << row.what;
      const auto sent = requests_of("/api/sessions");
      // The list also holds the refused PATCH, so the DELETE is looked for among the requests
      // instead of comparing the whole list.
      EXPECT_NE(std::find(sent.begin(), sent.end(), R"(DELETE /api/sessions {"session":"claude3"})"), sent.end())
          << row.what;
      EXPECT_FALSE(visible(*engine, "claude3")) << row.what;
      // A session that had already ended is what the user wanted, so the 409 must not surface as
      // an error.
      EXPECT_FALSE(model_of(*engine).error) << row.what;
    } else {
      ASSERT_TRUE(eventually([&] { return !requests_of("/api/client-report").empty(); })) << row.what;
      const auto model = model_of(*engine);
      ASSERT_TRUE(model.error) << row.what;
      EXPECT_NE(model.error->find("409"), std::string::npos) << *model.error;
      // The refused close leaves no stage behind.
      EXPECT_FALSE(model.close_stage.contains("claude3")) << row.what;
      EXPECT_TRUE(visible(*engine, "claude3")) << row.what;
      for (const auto& sent : requests_of("/api/sessions")) EXPECT_FALSE(sent.starts_with("DELETE")) << sent;
    }
  }
}

// Calls whose outcome the list shows as a toast (or, for a woken account, as a count).
TEST_F(LiveRuntime, ToastRows) {
  // An empty toast means that none may be shown, and woken is the expected value of wake_all_ok.
  // Each row gets a new engine, so the count starts from zero.
  struct Row {
    const char* what;
    const char* path;
    int status;
    std::string body;
    Action action;
    std::optional<std::string> toast;
    uint64_t woken;
  };
  // A status of 200 is not enough for wake-all: the first row's body does not parse as JSON and
  // counts as a failure, while the second row's "[1]" raises the count to 1.
  const Row rows[] = {
      {"wake-all answered with text that is not JSON", "/api/account-mgr/action", 200, "woken!", Action::WakeAll{},
       "Could not wake the accounts", 0},
      {"wake-all answered with JSON", "/api/account-mgr/action", 200, "[1]", Action::WakeAll{}, std::nullopt, 1},
      {"wake-all refused", "/api/account-mgr/action", 503, "{}", Action::WakeAll{}, "Could not wake the accounts", 0},
      {"gate gone", "/api/gates/session", 410, R"({"error":"gone"})", Action::OpenGateSession{"g1"},
       "Could not open a session for that gate (410)", 0},
  };
  for (const auto& row : rows) {
    peer_->reset();
    script_usual();
    peer_->script("POST", row.path, row.status, row.body);
    auto [executor, engine] = live();
    // Two versions must follow this one: the first from the dispatched action, the second from the
    // call's outcome. Waiting for only one could read the model before the answer had arrived.
    const uint64_t before = engine->store().snapshot().first;
    engine->dispatch(row.action);
    ASSERT_TRUE(eventually([&, &engine = engine] { return engine->store().snapshot().first >= before + 2; })) << row.what;
    const auto model = model_of(*engine);
    EXPECT_EQ(model.toast ? std::optional<std::string>(model.toast->text) : std::nullopt, row.toast) << row.what;
    EXPECT_EQ(model.wake_all_ok, row.woken) << row.what;
  }
}

}  // namespace
}  // namespace kestrin
