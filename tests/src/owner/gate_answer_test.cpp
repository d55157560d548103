// Answering a gate: the body an answer becomes, the pause rule, and delivery with retries against the scripted
// server, paced by a fake clock so that nothing sleeps.
#include <arpa/inet.h>
#include <netdb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/net/http.h"
#include "kit/net/name_lookup.h"
#include "src/owner/gates.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"

namespace {

namespace json = vesk::kit::json;
using kestrin::GateAnswer;
using kestrin::GateAnswerResult;
using kestrin::KestrinError;
using kestrin::PhotoDecision;
using kestrin_test::ScriptedAnswer;
using Pauses = std::vector<std::int64_t>;
using DelayRule = std::function<std::int64_t(std::uint32_t)>;

constexpr const char* kAnswer = "/api/gates/answer";

TEST(GateAnswerBody, IsSortedAndLeavesBlanksOut) {
  const auto answer = [](std::string id) {
    GateAnswer a;
    a.id = std::move(id);
    return a;
  };
  GateAnswer example = answer("g1");
  example.label = "Approve";
  example.other = "  ";
  example.option_id = "opt-2";
  GateAnswer spaced = answer("g2");
  spaced.other = "  a  ";
  spaced.option_id = " \t";
  spaced.content_hash = "\u3000\u00a0";  // Unicode white space only
  GateAnswer kept = answer("g3");
  kept.option_id = " o ";
  kept.content_hash = "h";
  kept.dismiss = true;
  GateAnswer photos = answer("g4");
  photos.photos = {PhotoDecision{"p1", "approve"}, PhotoDecision{"p2", "decline"}};
  struct Row {
    GateAnswer answer;
    const char* want;
  };
  const Row rows[] = {
      {example, R"({"dismiss":false,"id":"g1","label":"Approve","option_id":"opt-2","other":null})"},
      {spaced, R"({"dismiss":false,"id":"g2","label":null,"other":"  a  "})"},
      {kept, R"({"content_hash":"h","dismiss":true,"id":"g3","label":null,"option_id":" o ","other":null})"},
      {photos, R"({"dismiss":false,"id":"g4","label":null,"other":null,)"
               R"("photos":[{"decision":"approve","id":"p1"},{"decision":"decline","id":"p2"}]})"},
      {answer("a\"b"), R"({"dismiss":false,"id":"a\"b","label":null,"other":null})"},
      {answer(""), R"({"dismiss":false,"id":"","label":null,"other":null})"},
  };
  for (const Row& row : rows) EXPECT_EQ(json::dump(row.answer.body()), row.want);
}

TEST(GateAnswerRetryDelay, GrowsByTwoSecondsUpToEight) {
  const std::pair<std::uint32_t, std::int64_t> rows[] = {
      {0, 0}, {1, 2000}, {2, 4000}, {3, 6000}, {4, 8000}, {std::numeric_limits<std::uint32_t>::max(), 8000},
  };
  for (const auto& [attempt, want] : rows) EXPECT_EQ(kestrin::gates::answer_retry_delay_ms(attempt), want) << attempt;
}

std::string outcome_of(const std::function<GateAnswerResult()>& call) {
  try {
    const GateAnswerResult r = call();
    return std::string("ok=") + (r.ok ? "1" : "0") + " status=" + r.status + " note=" + r.note.value_or("-");
  } catch (const KestrinError& e) {
    if (const auto* api = std::get_if<KestrinError::Api>(&e.value)) return "Api " + std::to_string(api->status);
    if (std::holds_alternative<KestrinError::Json>(e.value)) return "Json";
    if (std::holds_alternative<KestrinError::Network>(e.value)) return "Network";
    return "other: " + e.display();
  }
}

class GateDelivery : public kestrin_test::ApiPeerSuite {};

// Every scripted answer closes its connection, so that an unanswered one comes on a fresh connection and the
// HTTP client has no reason to send the request again by itself.
ScriptedAnswer reply(int status, std::string body = "{}") {
  return ScriptedAnswer(status, std::move(body), {{"connection", "close"}});
}

TEST_F(GateDelivery, RetriesRecognisesEarlierDeliveryAndStopsAtTheDeadline) {
  const DelayRule standard = kestrin::gates::answer_retry_delay_ms;
  const DelayRule negative_first = [](std::uint32_t attempt) -> std::int64_t { return attempt == 1 ? -1 : 2000; };
  const Pauses ten_of_8000(10, 8000);
  Pauses every_503{2000, 4000, 6000};
  every_503.insert(every_503.end(), ten_of_8000.begin(), ten_of_8000.end());
  const ScriptedAnswer done = reply(200, R"({"ok":true,"status":"COMPLETED","note":"n"})");
  const ScriptedAnswer already = reply(409, R"({"error":"already answered"})");
  struct Row {
    const char* name;
    std::vector<ScriptedAnswer> answers;
    std::int64_t deadline_ms;
    DelayRule rule;
    std::string want;
    Pauses pauses;
  };
  const Row rows[] = {
      {"answered", {done}, 90000, standard, "ok=1 status=COMPLETED note=n", {}},
      {"every attempt 503", {reply(503)}, 90000, standard, "Api 503", every_503},
      {"deadline 2000", {reply(503)}, 2000, standard, "Api 503", {2000, 4000}},
      {"deadline 0", {reply(503)}, 0, standard, "Api 503", {2000}},
      {"deadline 0, negative pause", {reply(503)}, 0, negative_first, "Api 503", {0, 2000}},
      {"first 404", {reply(404)}, 90000, standard, "Api 404", {}},
      {"first 409 already answered", {already}, 90000, standard, "Api 409", {}},
      {"503 then 409 already answered", {reply(503), already}, 90000, standard, "ok=1 status=recorded note=-", {2000}},
      {"503 then 409 other words", {reply(503), reply(409, "conflict")}, 90000, standard, "Api 409", {2000}},
      {"400 at once", {reply(400), done}, 90000, standard, "Api 400", {}},
      {"2xx empty object", {reply(200, "{}")}, 90000, standard, "ok=0 status= note=-", {}},
      {"2xx empty body", {reply(200, ""), done}, 90000, standard, "Json", {}},
      {"2xx text after the value", {reply(200, "{} x"), done}, 90000, standard, "Json", {}},
      // A 404 on a retry reads as delivered only when an earlier attempt may have reached the server.
      {"429 then 404", {reply(429), reply(404)}, 90000, standard, "Api 404", {2000}},
      {"408, 429 then 404", {reply(408), reply(429), reply(404)}, 90000, standard, "Api 404", {2000, 4000}},
      {"503 then 404", {reply(503), reply(404)}, 90000, standard, "ok=1 status=recorded note=-", {2000}},
      {"429, unanswered, then 404", {reply(429), ScriptedAnswer::dropped(), reply(404)}, 90000, standard,
       "ok=1 status=recorded note=-", {2000, 4000}},
      {"429, 500 then 404", {reply(429), reply(500), reply(404)}, 90000, standard, "ok=1 status=recorded note=-",
       {2000, 4000}},
      {"429 then 409 already answered", {reply(429), already}, 90000, standard, "ok=1 status=recorded note=-",
       {2000}},
  };
  GateAnswer answer;
  answer.id = "g1";
  answer.label = "Approve";
  const std::string body = json::dump(answer.body());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer_->reset();
    peer_->script("POST", kAnswer, row.answers);
    kestrin_test::FakeClock clock;
    const auto api = kestrin::KestrinApi::with_pacing(peer_->base(), std::make_shared<kestrin_test::FakeTokens>(),
                                                      clock.pacing());
    EXPECT_EQ(outcome_of([&] { return api->answer_gate_with(answer, row.deadline_ms, row.rule); }), row.want);
    EXPECT_EQ(clock.pauses(), row.pauses);
    const auto sent = peer_->requests();
    EXPECT_EQ(sent.size(), row.pauses.size() + 1);  // one attempt more than pauses
    for (const auto& request : sent) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.target, kAnswer);
      EXPECT_EQ(request.body, body);
    }
  }
}

// A server on a port of its own, started only when asked: before that the port refuses connections. It answers
// every request 404 and counts them; every wait is bounded.
class LateServer {
 public:
  LateServer() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::close(probe);
  }
  ~LateServer() {
    done_ = true;
    if (thread_) thread_->join();
    if (listener_ >= 0) ::close(listener_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(port_);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
    thread_.emplace([this] { serve(); });
  }
  int requests() const { return requests_; }
  std::uint16_t port() const { return port_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  void serve() {
    for (int rounds = 0; rounds < 1000 && !done_; ++rounds) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 10) != 1) continue;
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      std::string request;
      char chunk[4096];
      for (int reads = 0; reads < 100 && request.find("}") == std::string::npos; ++reads) {
        pollfd in{peer, POLLIN, 0};
        if (::poll(&in, 1, 100) != 1) continue;
        const ssize_t n = ::read(peer, chunk, sizeof chunk);
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
      }
      ++requests_;
      const std::string answer = "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
      (void)!::write(peer, answer.data(), answer.size());
      ::close(peer);
    }
  }
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<int> requests_{0};
  std::optional<std::thread> thread_;
};

// A request refused at the connection never reached the server: a 404 on the retry is the gate's own answer, not
// a sign of an earlier delivery. The kit's error says so, its variant and text those of any network failure.
TEST(GateDeliveryRefused, ARefusedConnectionThenA404IsThatFailure) {
  LateServer server;
  // Requests that never left: a refused connection, a name that is not found.
  for (const std::string& url : {server.base() + kAnswer, std::string("http://kestrin-no-such-host.invalid/x")}) {
    try {
      (void)vesk::kit::http::exchange("POST", url, {}, std::string_view("{}"));
      ADD_FAILURE() << url << " answered";
    } catch (const vesk::kit::KitError& e) {
      EXPECT_TRUE(std::holds_alternative<vesk::kit::KitError::Network>(e.value)) << e.display();
      EXPECT_FALSE(e.may_have_arrived) << url;
    }
  }
  std::vector<std::int64_t> pauses;
  kestrin::Pacing pacing{[&](std::chrono::milliseconds how_long) {
                           pauses.push_back(how_long.count());
                           if (pauses.size() == 1) server.start();
                         },
                         [] { return std::chrono::milliseconds(0); }};
  const auto api =
      kestrin::KestrinApi::with_pacing(server.base(), std::make_shared<kestrin_test::FakeTokens>(), pacing);
  GateAnswer answer;
  answer.id = "g1";
  EXPECT_EQ(outcome_of([&] { return api->answer_gate_with(answer, 90000, kestrin::gates::answer_retry_delay_ms); }),
            "Api 404");
  EXPECT_EQ(pauses, (Pauses{2000}));
  EXPECT_EQ(server.requests(), 1);
}

// A name not found on the first attempt: nothing was sent, so the retry's 404 is the gate's own answer. The name
// is asked of the library's lookup, whose resolver here refuses it once and then gives the server's address.
TEST(GateDeliveryRefused, ALookupThatFailedThenA404IsThatFailure) {
  namespace lookup = vesk::kit::name_lookup;
  LateServer server;
  server.start();
  std::atomic<int> asked{0};
  lookup::set_resolver_for_tests([&asked, port = server.port()](const std::string&, const std::string&) {
    if (asked++ == 0) return lookup::Answer{EAI_NONAME, {}};
    lookup::Address address;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&address.storage, &v4, sizeof v4);
    address.length = sizeof v4;
    return lookup::Answer{0, {address}};
  });
  struct Restore {
    ~Restore() { vesk::kit::name_lookup::set_resolver_for_tests(nullptr); }
  } restore;
  std::vector<std::int64_t> pauses;
  kestrin::Pacing pacing{[&](std::chrono::milliseconds how_long) { pauses.push_back(how_long.count()); },
                         [] { return std::chrono::milliseconds(0); }};
  const auto api = kestrin::KestrinApi::with_pacing("http://gate-box.test:" + std::to_string(server.port()),
                                                    std::make_shared<kestrin_test::FakeTokens>(), pacing);
  GateAnswer answer;
  answer.id = "g1";
  EXPECT_EQ(outcome_of([&] { return api->answer_gate_with(answer, 90000, kestrin::gates::answer_retry_delay_ms); }),
            "Api 404");
  EXPECT_EQ(pauses, (Pauses{2000}));
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(asked.load(), 2);
}

// A request written whose answer was lost may have reached the server: the retry's 404 reads as delivered.
TEST_F(GateDelivery, AnAnswerLostAfterTheRequestThenA404IsRecorded) {
  peer_->reset();
  peer_->script("POST", kAnswer, {ScriptedAnswer::dropped(), reply(404)});
  kestrin_test::FakeClock clock;
  const auto api = kestrin::KestrinApi::with_pacing(peer_->base(), std::make_shared<kestrin_test::FakeTokens>(),
                                                    clock.pacing());
  GateAnswer answer;
  answer.id = "g1";
  EXPECT_EQ(outcome_of([&] { return api->answer_gate_with(answer, 90000, kestrin::gates::answer_retry_delay_ms); }),
            "ok=1 status=recorded note=-");
  EXPECT_EQ(peer_->requests().size(), 2u);
}

// The same over a connection the client had used before: the box records the answer and the connection dies before
// it replies. libcurl must not send the POST again on its own (the box would answer 404 at once and the shell be told
// the answer failed); the library's own retry, after its pause, hears the 404 and tells the shell it is recorded.
TEST_F(GateDelivery, AnAnswerLostOnAUsedConnectionIsSentAgainOnlyByTheRetry) {
  peer_->reset();
  peer_->script("GET", "/api/gates", 200, "[]");
  peer_->script("POST", kAnswer, {ScriptedAnswer::dropped(), reply(404)});
  kestrin_test::FakeClock clock;
  const auto api =
      kestrin::KestrinApi::with_pacing(peer_->base(), std::make_shared<kestrin_test::FakeTokens>(), clock.pacing());
  (void)api->request_with("GET", "/api/gates", std::nullopt, {}, {});  // the pool now holds a live connection
  GateAnswer answer;
  answer.id = "g1";
  EXPECT_EQ(outcome_of([&] { return api->answer_gate_with(answer, 90000, kestrin::gates::answer_retry_delay_ms); }),
            "ok=1 status=recorded note=-");
  EXPECT_EQ(clock.pauses(), (Pauses{2000})) << "the second POST was the retry's";
  std::size_t posts = 0;
  for (const auto& r : peer_->requests()) posts += r.method == "POST" ? 1 : 0;
  EXPECT_EQ(posts, 2u);
}

}  // namespace
