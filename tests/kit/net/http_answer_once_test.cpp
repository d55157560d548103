// Every answer is the answer to the request sent on its connection, and a request with an effect goes once per
// attempt the caller decides on: against a server that answers one request twice, and one that drops a connection
// after reading a request, through the exported AuthedHttp with the process-wide client's pool in use.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/kit_error.h"
#include "kit/net/authed_http.h"
#include "kit/net/http.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"

namespace vesk::kit {
namespace {

using kestrin_test::ScriptedAnswer;
using namespace std::chrono_literals;

class HttpAnswerOnce : public kestrin_test::ApiPeerSuite {
 protected:
  ffi::Ref<AuthedHttp> client() const {
    return AuthedHttp::with_token(peer_->base(), std::make_shared<kestrin_test::FakeTokens>());
  }
  std::string call(const std::string& method, const std::string& path,
                   http::Reuse reuse = http::Reuse::by_method) const {
    return std::string(client()->request(method, path, std::nullopt, {}, {}, reuse));
  }
  // Longer than a pooled connection must stay clean before it is reused.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(http::kSettleMs + 30)); }
  // The client ports of the logged requests to `path`, in order.
  std::vector<int> ports_of(const std::string& path) const {
    std::vector<int> ports;
    for (const auto& r : peer_->requests())
      if (r.path() == path) ports.push_back(r.client_port);
    return ports;
  }
};

// One request answered twice, then the next request: whatever the methods and however soon the spare answer comes,
// the next request reads its own answer. A GET's spare answer that arrived before the next GET leaves its connection
// unused (the next goes on a new one); a request with an effect never shares a connection at all.
TEST_F(HttpAnswerOnce, ASpareAnswerIsNeverTakenForTheNextRequest) {
  struct Row {
    const char* name;
    const char* first_method;
    const char* next_method;
    int spare_delay_ms;
    std::chrono::milliseconds pause;  // between the first answer and the next request
  };
  const Row rows[] = {
      {"GET, spare at once, GET", "GET", "GET", 0, 150ms},
      {"GET, spare 20 ms later, GET", "GET", "GET", 20, 150ms},
      {"POST, spare at once, POST", "POST", "POST", 0, 0ms},
      {"POST, spare 20 ms later, POST", "POST", "POST", 20, 50ms},
      {"PUT, spare at once, GET", "PUT", "GET", 0, 100ms},
      {"GET, spare at once, DELETE", "GET", "DELETE", 0, 150ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer_->reset();
    peer_->script(row.first_method, "/first",
                  {ScriptedAnswer(200, "first").answered_twice(200, "spare", row.spare_delay_ms)});
    peer_->script(row.next_method, "/next", 200, "next");
    EXPECT_EQ(call(row.first_method, "/first"), "first");
    std::this_thread::sleep_for(row.pause);
    EXPECT_EQ(call(row.next_method, "/next"), "next");
    const auto first = ports_of("/first");
    const auto next = ports_of("/next");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(next.size(), 1u) << "the next request went " << next.size() << " times";
    EXPECT_NE(first[0], next[0]) << "the next request went on the connection holding the spare answer";
  }
}

// A GET that leaves at once after an answer, before the server's spare answer to it has come (1 to 20 ms later), or
// just as it comes: the GET reads its own answer, every time. The spare arrives after the next request left, so no
// look at the connection before reuse can see it: a connection is reused only once it stayed clean long enough.
TEST_F(HttpAnswerOnce, AGetRightAfterAnAnswerNeverTakesItsSpare) {
  constexpr int kRounds = 10;
  for (const int spare_ms : {0, 1, 5, 20}) {
    SCOPED_TRACE("spare " + std::to_string(spare_ms) + " ms later");
    peer_->reset();
    peer_->script("GET", "/first", {ScriptedAnswer(200, "first").answered_twice(200, "spare", spare_ms)});
    peer_->script("GET", "/next", {ScriptedAnswer(200, "next", {}, 2)});  // the real answer takes a moment
    int taken = 0;
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(call("GET", "/first"), "first");
      taken += call("GET", "/next") == "next" ? 0 : 1;
    }
    EXPECT_EQ(taken, 0) << "of " << kRounds << " GETs read the spare answer";
  }
}

// The pool still serves what has no effect: GETs one after another, each once its connection settled, share a
// connection; requests with an effect each have one of their own, but for those the server keeps one outcome of
// by an id they carry, which share the pool too.
TEST_F(HttpAnswerOnce, ReadsShareAConnectionAndRequestsWithAnEffectEachHaveTheirOwn) {
  peer_->script("GET", "/read", 200, "r");
  peer_->script("*", "/act", 200, "a");
  peer_->script("POST", "/once", 200, "o");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call("GET", "/read"), "r");
    settle();
  }
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "POST"}) EXPECT_EQ(call(method, "/act"), "a");
  const auto reads = ports_of("/read");
  const auto acts = ports_of("/act");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(std::set<int>(reads.begin(), reads.end()).size(), 1u) << "reads did not share the pool's connection";
  std::set<int> act_ports(acts.begin(), acts.end());
  EXPECT_EQ(act_ports.size(), acts.size()) << "two requests with an effect shared a connection";
  EXPECT_FALSE(act_ports.contains(reads[0])) << "a request with an effect went on the pool's connection";
  settle();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("POST", "/once", http::Reuse::once_by_id), "o");
    settle();
  }
  const auto once = ports_of("/once");
  ASSERT_EQ(once.size(), 2u);
  EXPECT_EQ(once[0], once[1]) << "requests kept once by their id did not share the pool";
  peer_->script("GET", "/own", 200, "own");
  EXPECT_EQ(call("GET", "/own", http::Reuse::own), "own");
  EXPECT_FALSE(std::set<int>(reads.begin(), reads.end()).contains(ports_of("/own").at(0)))
      << "a read on a connection of its own went on the pool's";
}

// A connection that dies after the server read the request, before it answered: the request is not sent again
// behind the caller's back (libcurl resends on its own over a reused connection), the caller is told it may have
// arrived, and the server saw it once. The pool holds a live connection to the server first.
TEST_F(HttpAnswerOnce, ARequestWhoseConnectionDiesIsSentOnceAndMayHaveArrived) {
  const struct {
    const char* method;
    http::Reuse reuse;
  } rows[] = {{"POST", http::Reuse::by_method},  {"PUT", http::Reuse::by_method},
              {"PATCH", http::Reuse::by_method}, {"DELETE", http::Reuse::by_method},
              // On the pool's settled connection, which libcurl would use again by itself once it died.
              {"POST", http::Reuse::once_by_id}, {"PUT", http::Reuse::once_by_id}};
  for (const auto& row : rows) {
    const char* method = row.method;
    SCOPED_TRACE(std::string(method) + (row.reuse == http::Reuse::once_by_id ? " kept once by its id" : ""));
    peer_->reset();
    peer_->script("GET", "/warm", 200, "w");
    peer_->script(method, "/act", {ScriptedAnswer::dropped(), ScriptedAnswer(200, "sent again")});
    EXPECT_EQ(call("GET", "/warm"), "w");
    settle();
    try {
      (void)call(method, "/act", row.reuse);
      ADD_FAILURE() << "answered";
    } catch (const KitError& e) {
      EXPECT_TRUE(std::holds_alternative<KitError::Network>(e.value)) << e.display();
      EXPECT_TRUE(e.may_have_arrived);
    }
    EXPECT_EQ(ports_of("/act").size(), 1u) << "the server saw the request more than once";
  }
}

}  // namespace
}  // namespace vesk::kit
