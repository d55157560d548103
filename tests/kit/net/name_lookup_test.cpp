// The library's one name lookup, behind a resolver that never answers or answers late (the test seam stands where
// the system resolver is asked, on the lookup's own thread): one lookup thread per host and port however many
// attempts wait, each wait bounded and woken by a stop, and every libcurl transfer and web socket going through it.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/kit_error.h"
#include "kit/net/http.h"
#include "kit/net/name_lookup.h"
#include "kit/net/reconnecting_socket.h"
#include "src/streams/stream_agent.h"
#include "tests/support/fixed_backoff.h"
#include "tests/support/http_peer.h"
#include "tests/support/name_lookup_stall.h"

namespace name_lookup_tests {
namespace {

namespace lookup = vesk::kit::name_lookup;
namespace http = vesk::kit::http;
using vesk::kit::KitError;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kestrin_test::StalledResolver;

std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const lookup::Failure& e) {
    return e.what();
  } catch (const KitError& e) {
    if (const auto* network = std::get_if<KitError::Network>(&e.value)) return "Network: " + network->detail;
    return e.display();
  }
  return "(no failure)";
}

TEST(NameLookup, OneLookupPerHostAndPortHoweverManyAttemptsWait) {
  StalledResolver resolver;
  const auto started = lookup::threads_started_for_tests();
  struct Row {
    std::string host;
    std::string port;
  };
  const std::vector<Row> rows = {{"a.hang", "80"}, {"a.hang", "80"}, {"a.hang", "80"},
                                 {"a.hang", "81"}, {"a.hang", "81"}, {"b.hang", "80"}};
  for (int round = 0; round < 3; ++round) {  // the attempts that come after a timed-out wait join the same lookup
    std::vector<std::string> failures(rows.size());
    std::vector<std::thread> attempts;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      attempts.emplace_back([&, i] {
        failures[i] = failure_of([&] { lookup::addresses(rows[i].host, rows[i].port, 200ms); });
      });
    }
    for (auto& attempt : attempts) attempt.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "no answer from the name lookup within 200 ms");
  }
  EXPECT_EQ(lookup::threads_started_for_tests() - started, 3u);  // a.hang:80, a.hang:81, b.hang:80
  EXPECT_EQ(resolver.asked(), 3);
}

TEST(NameLookup, AStopEndsTheWaitAtOnce) {
  StalledResolver resolver;
  lookup::Interrupt interrupt;
  const auto began = Clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    interrupt.fire();
  });
  EXPECT_EQ(failure_of([&] { lookup::addresses("c.hang", "80", 15s, &interrupt); }), "name lookup stopped");
  stopper.join();
  EXPECT_LT(Clock::now() - began, 5s);
  // Already stopped: no lookup is started for it.
  const auto started = lookup::threads_started_for_tests();
  EXPECT_EQ(failure_of([&] { lookup::addresses("d.hang", "80", 15s, &interrupt); }), "name lookup stopped");
  EXPECT_EQ(lookup::threads_started_for_tests(), started);
}

TEST(NameLookup, ALateAnswerReachesWhoeverStillWaitsAndIsKept) {
  StalledResolver resolver(600ms);
  std::string early;
  std::vector<lookup::Address> patient;
  std::thread first([&] { early = failure_of([&] { lookup::addresses("e.late", "80", 100ms); }); });
  std::thread second([&] { patient = lookup::addresses("e.late", "80", 10s); });
  first.join();
  second.join();
  EXPECT_EQ(early, "no answer from the name lookup within 100 ms");
  ASSERT_EQ(patient.size(), 1u);
  EXPECT_EQ(lookup::numeric_host(patient[0]), "127.0.0.1");
  const auto began = Clock::now();
  EXPECT_EQ(lookup::addresses("e.late", "80", 100ms).size(), 1u);  // kept: no second lookup
  EXPECT_LT(Clock::now() - began, 100ms);
  EXPECT_EQ(resolver.asked(), 1);
  // A refusal is not kept: the next attempt asks again.
  EXPECT_EQ(failure_of([] { lookup::addresses("f.unknown", "80", 5s); }), "Name or service not known");
  EXPECT_EQ(failure_of([] { lookup::addresses("f.unknown", "80", 5s); }), "Name or service not known");
  EXPECT_EQ(resolver.asked(), 3);
}

// libcurl is handed the addresses: a name only the shared lookup knows reaches the peer, and a lookup that never
// answers fails the call within its connect limit with Network naming the lookup, nothing sent.
TEST(NameLookupHttp, CallsGoThroughTheSharedLookup) {
  StalledResolver resolver(50ms);
  kestrin_test::HttpPeer peer;
  const std::string port = std::to_string(peer.port());
  EXPECT_EQ(http::exchange("GET", "http://peer.late:" + port + "/echo", {}, std::nullopt).status, 200);

  http::Limits limits;
  limits.connect_ms = 700;
  const auto began = Clock::now();
  EXPECT_EQ(failure_of([&] { http::exchange("GET", "http://g.hang:" + port + "/echo", {}, std::nullopt, limits); }),
            "Network: name lookup of g.hang: no answer from the name lookup within 700 ms");
  EXPECT_LT(Clock::now() - began, 5s);
  const auto counted = http::exchange("GET", peer.base() + "/count", {}, std::nullopt);
  EXPECT_EQ(counted.body, "1");  // the one /echo
}

class NullReader final : public kestrin::streams::StreamReader {
 public:
  bool on_head(std::uint16_t) override { return false; }
  bool on_body(std::string_view) override { return false; }
};

// A stream's stop ends its name lookup at once; the lookup goes on alone, one thread for the host.
TEST(NameLookupHttp, AStreamsAbortEndsItsLookupAtOnce) {
  StalledResolver resolver;
  kestrin::streams::StreamAbort abort;
  NullReader reader;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    abort.abort();
  });
  const auto began = Clock::now();
  EXPECT_EQ(failure_of([&] { kestrin::streams::stream_agent().get("http://h.hang:9/s", {}, abort, reader); }),
            "Network: name lookup of h.hang: name lookup stopped");
  stopper.join();
  EXPECT_LT(Clock::now() - began, 3s);
}

class Closes final : public vesk::kit::SocketListener {
 public:
  void on_open() override {}
  void on_frame(std::string) override {}
  void on_binary(std::vector<uint8_t>) override {}
  void on_alive() override {}
  void on_close(int32_t code) override {
    std::lock_guard lock(mu);
    codes.push_back(code);
  }
  std::mutex mu;
  std::vector<int32_t> codes;
};

// Sockets on a host whose lookup never answers share its one lookup thread, and each stop wakes its socket's wait.
TEST(NameLookupSocket, SocketsShareTheHungLookupAndStopWakesIt) {
  StalledResolver resolver;
  const vesk::kit::BackoffPolicy policy = kestrin_test::fixed_backoff(100);
  std::vector<vesk::kit::ffi::Ref<vesk::kit::ReconnectingSocket>> sockets;
  for (int i = 0; i < 4; ++i) {
    sockets.push_back(vesk::kit::ReconnectingSocket::create(
        std::make_shared<vesk::kit::FixedUrl>("ws://i.hang:9/state"), policy));
    ASSERT_TRUE(sockets.back()->start(std::make_shared<Closes>()));
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(resolver.asked(), 1);
  for (auto& socket : sockets) {
    const auto stopping = Clock::now();
    socket->stop();
    EXPECT_LT(Clock::now() - stopping, vesk::kit::socket::POLL + 1s);
  }
  EXPECT_EQ(lookup::threads_running_for_tests(), 1u);  // the lookup itself, until the resolver answers
}

}  // namespace
}  // namespace name_lookup_tests
