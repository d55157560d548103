// The request path under the guards: what a refusal sends (nothing), which guard answers first, and calls from
// many threads while the guards are replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/guards/guard_fakes.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer.h"

namespace {

using kestrin::KestrinApi;
using kestrin::KestrinError;
using kestrin_test::ApiPeer;
using kestrin_test::FakeGuard;
using kestrin_test::FakeProbe;
using kestrin_test::FakeTokens;
using kestrin_test::kestrin_error_of;

// One peer serves the whole suite, while each test gets its own tokens and api object. SetUp
// resets the peer before scripting it, because the tests compare exact request counts.
class GuardedRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new ApiPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    peer_->reset();
    peer_->script("*", "/api/sessions", 200, "{}");
    peer_->script("*", "/api/state-token", 200, R"({"token":"t"})");
  }

  static ApiPeer* peer_;
  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
  // Built from `peer_` and `tokens_`: SetUpTestSuite has run before any fixture is constructed,
  // and `tokens_` must stay declared above this member to be initialised first.
  vesk::kit::ffi::Ref<KestrinApi> api_ = KestrinApi::create(peer_->base(), tokens_);
};
ApiPeer* GuardedRequests::peer_ = nullptr;

TEST_F(GuardedRequests, UiThreadRefusalComesFirstAndSendsNothing) {
  // Both fakes would refuse a write: the probe answers true by default and the guard starts
  // switched on. The POST therefore shows which of them is consulted first.
  auto probe = std::make_shared<FakeProbe>();
  auto guard = std::make_shared<FakeGuard>();
  kestrin_test::install_probe(probe);
  kestrin_test::install_guard(guard, {});
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const KestrinError e = kestrin_error_of([&] { api_->request_with(method, "/api/sessions?x=1", std::nullopt, {}, {}); });
    ASSERT_TRUE(std::holds_alternative<KestrinError::Other>(e.value)) << e.display();
    // The query is dropped from the report, so `/api/sessions?x=1` is named as `/api/sessions`.
    EXPECT_EQ(std::get<KestrinError::Other>(e.value).detail,
              "blocking core call on the UI thread: " + std::string(method) + " /api/sessions");
  }
  EXPECT_EQ(probe->log.seen(), (std::vector<std::string>{"GET /api/sessions", "POST /api/sessions"}));
  // The refusal comes before a token is fetched and before the read-only switch is asked.
  EXPECT_EQ(tokens_->asked, 0);
  EXPECT_EQ(guard->asked, 0);
  EXPECT_TRUE(guard->log.seen().empty());
  EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(GuardedRequests, OtherThreadsPassTheProbe) {
  const auto ui = std::this_thread::get_id();
  // The probe remembers this thread's id and answers true for it alone, so the same call made from
  // a second thread goes through.
  kestrin_test::install_probe(std::make_shared<FakeProbe>([ui] { return std::this_thread::get_id() == ui; }));
  std::string answer;
  std::thread([&] { answer = api_->request_with("GET", "/api/sessions", std::nullopt, {}, {}); }).join();
  EXPECT_EQ(answer, "{}");
  EXPECT_EQ(peer_->requests().size(), 1u);
}

TEST_F(GuardedRequests, ReadOnlyRefusalSendsNothing) {
  kestrin_test::install_probe(std::make_shared<FakeProbe>([] { return false; }));
  auto guard = std::make_shared<FakeGuard>();
  // The switch is on, yet it is not asked below: the GET passes by its method and the POST by its
  // listed path, query or not.
  kestrin_test::install_guard(guard, {"/api/state-token"});
  EXPECT_EQ(api_->request_with("GET", "/api/sessions?x=1", std::nullopt, {}, {}), "{}");
  EXPECT_EQ(api_->request_with("POST", "/api/state-token?x=1", std::nullopt, {}, {}), R"({"token":"t"})");
  EXPECT_EQ(guard->asked, 0);
  EXPECT_EQ(peer_->requests().size(), 2u);

  const KestrinError e = kestrin_error_of([&] {
    // A lower-case method is still recognised as a write, and is reported in capitals without the
    // query.
    api_->request_with("post", "/api/sessions/send?debug=1", vesk::kit::json::Value::object(), {}, {});
  });
  ASSERT_TRUE(std::holds_alternative<KestrinError::Api>(e.value)) << e.display();
  EXPECT_EQ(std::get<KestrinError::Api>(e.value).status, 403);
  EXPECT_EQ(std::get<KestrinError::Api>(e.value).detail, R"({"error":"e2e read-only"})");
  EXPECT_EQ(guard->log.seen(), std::vector<std::string>{"POST /api/sessions/send"});

  api_->macbook_clipboard("x");  // refused quietly
  EXPECT_EQ(kestrin_error_of([&] { api_->report_job("d", "p", "{}"); }).display(),
            R"(http 403: {"error":"e2e read-only"})");
  EXPECT_EQ(peer_->requests().size(), 2u);
  // One token for each of the two requests that were sent; the three refused writes asked for
  // none.
  EXPECT_EQ(tokens_->asked, 2);
}

// Run under ThreadSanitizer (KESTRIN_TSAN): requests from 8 threads while another thread keeps replacing both guards.
TEST_F(GuardedRequests, ManyThreadsWhileTheGuardsAreReplaced) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  // Counts the callers still at work. The installer stops when it reaches zero, or after 100,000
  // rounds.
  std::atomic<int> running{kThreads};
  std::atomic<int> failures{0};
  std::thread installer([&] {
    for (int round = 0; running > 0 && round < 100'000; ++round) kestrin_test::install_quiet_guards();
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        try {
          // Alternates reads and writes, with neighbouring threads out of step: thread 0 starts
          // with GET, thread 1 with PATCH. The quiet guard's list is empty, so a PATCH has to ask
          // the switch while it is being replaced.
          if ((i + t) % 2 == 0) {
            api_->request_with("GET", "/api/sessions", std::nullopt, {}, {});
          } else {
            api_->request_with("PATCH", "/api/sessions", vesk::kit::json::Value::object(), {}, {});
          }
        } catch (const std::exception&) {
          // Caught here because an exception leaving a thread's function would end the process.
          // The guards installed let everything through, so any exception counts as a failure.
          ++failures;
        }
      }
      --running;
    });
  }
  for (auto& c : callers) c.join();
  installer.join();
  EXPECT_EQ(failures, 0);
  // 8 threads with 40 calls each give 320 requests, none lost or sent twice.
  EXPECT_EQ(peer_->requests().size(), static_cast<std::size_t>(kThreads * kCalls));
}

}  // namespace
