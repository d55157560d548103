// The per-call settings of http::exchange: raw bodies, redirects, streamed bodies and the idle body time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "kit/net/http.h"
#include "tests/support/http_peer.h"
#include "tests/support/temp_folder.h"

namespace http = vesk::kit::http;
using vesk::kit::KitError;

namespace {

using Clock = std::chrono::steady_clock;

// One peer and one folder serve all the tests here, so they are static and no test may leave state
// in them that another depends on.
class HttpOptions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing_support::TempFolder();
    // The routes file has to exist before the peer is built with its path. "/stall" holds its body
    // back 2500 ms, well past the 1 s limit used against it below.
    testing_support::put(*folder_ / "routes.json", R"({
      "/stream": {"length": 300000, "headers": [["X-Part", "one"]]},
      "/endless": {"endless": true},
      "/stall": {"body": "late", "body_delay_ms": 2500},
      "/moved": {"status": 302, "location": "/stream"}
    })");
    peer_ = new kestrin_test::HttpPeer(kestrin_test::HttpPeer::Routes{(*folder_ / "routes.json").string()});
  }
  static void TearDownTestSuite() {
    // The peer goes first, since it was given a file inside the folder.
    delete peer_;
    delete folder_;
  }
  static std::string url(const std::string& path) { return peer_->base() + path; }
  // Gives the detail of a Network error, the display text of another KitError, or "(an answer)"
  // when the exchange returned, so a failed comparison shows what happened instead. Other
  // exceptions pass through.
  static std::string network_failure(const http::Limits& limits, const std::string& path) {
    try {
      http::exchange("GET", url(path), {}, std::nullopt, limits);
    } catch (const KitError& e) {
      if (const auto* network = std::get_if<KitError::Network>(&e.value)) return network->detail;
      return e.display();
    }
    return "(an answer)";
  }

  static testing_support::TempFolder* folder_;
  static kestrin_test::HttpPeer* peer_;
};

testing_support::TempFolder* HttpOptions::folder_ = nullptr;
kestrin_test::HttpPeer* HttpOptions::peer_ = nullptr;

}  // namespace

TEST_F(HttpOptions, DefaultsKeepThePlainExchange) {
  const http::Answer moved = http::exchange("GET", url("/moved"), {}, std::nullopt);
  EXPECT_EQ(moved.status, 302);  // no redirect followed
  // Bytes FF and FE are not valid UTF-8, so by default each becomes U+FFFD (EF BF BD); raw_body
  // keeps them as sent.
  EXPECT_EQ(http::exchange("GET", url("/raw-bytes"), {}, std::nullopt).body, "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  http::Limits raw;
  raw.raw_body = true;
  EXPECT_EQ(http::exchange("GET", url("/raw-bytes"), {}, std::nullopt, raw).body, "ok \xff\xfe end");
}

TEST_F(HttpOptions, RedirectsFollowedToTheCount) {
  http::Limits limits;
  limits.max_redirects = 3;
  const http::Answer answer = http::exchange("GET", url("/chain/3"), {}, std::nullopt, limits);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "end of chain");
  // The limit is inclusive: with 3 allowed, "/chain/3" reaches its end and "/chain/4" fails.
  EXPECT_NE(network_failure(limits, "/chain/4").find("Maximum (3) redirects followed"), std::string::npos);
}

TEST_F(HttpOptions, ABodySinkGetsPiecesWithTheFinalHead) {
  http::Limits limits;
  limits.max_redirects = 1;
  std::size_t total = 0;
  std::size_t largest = 0;
  std::vector<std::uint16_t> statuses;
  limits.on_body = [&](std::uint16_t status, const http::HeaderMap& headers, std::string_view piece) {
    // Only a change of status is recorded, so the single 200 at the end shows that no piece came
    // with the redirect's 302.
    if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
    EXPECT_EQ(headers.all("x-part"), (std::vector<std::string_view>{"one"}));
    total += piece.size();
    largest = std::max(largest, piece.size());
    return true;
  };
  const http::Answer answer = http::exchange("GET", url("/moved"), {}, std::nullopt, limits);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body.empty());
  EXPECT_EQ(total, 300'000u);
  EXPECT_LE(largest, 65'536u);
  EXPECT_EQ(statuses, (std::vector<std::uint16_t>{200}));
}

TEST_F(HttpOptions, ASinkStopsAnEndlessBodyWithoutError) {
  http::Limits limits;
  std::size_t total = 0;
  limits.on_body = [&](std::uint16_t, const http::HeaderMap&, std::string_view piece) {
    total += piece.size();
    // Returning false ends the transfer, and the exchange still returns its answer with the
    // status.
    return total < 70u * 1024 * 1024;  // past the kept-body cap: a streamed body has none unless set
  };
  const http::Answer answer = http::exchange("GET", url("/endless"), {}, std::nullopt, limits);
  EXPECT_EQ(answer.status, 200);
  EXPECT_GE(total, 70u * 1024 * 1024);

  // The sink holds this total by reference. Left above 70 MiB, it would stop the transfer at the
  // first piece, before the 1,000,000 byte cap could fail it.
  total = 0;
  limits.max_body_bytes = 1'000'000;
  EXPECT_EQ(network_failure(limits, "/endless"), "answer body larger than 1000000 bytes");
}

TEST_F(HttpOptions, ASinkExceptionIsRethrownAfterTheTransfer) {
  http::Limits limits;
  int calls = 0;
  limits.on_body = [&](std::uint16_t, const http::HeaderMap&, std::string_view) -> bool {
    ++calls;
    throw std::runtime_error("disk full");
  };
  try {
    http::exchange("GET", url("/stream"), {}, std::nullopt, limits);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  // Once the sink has thrown it is not called again, though more of the 300,000 bytes may remain.
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpOptions, TheBodyTimeOutCanCountFromTheLastByte) {
  http::Limits limits;
  limits.body_ms = 1'000;
  // The sink accepts pieces for 1.8 s, longer than the 1 s limit. Counted over the whole body, the
  // limit ends the call first, although bytes keep coming.
  const auto until = Clock::now() + std::chrono::milliseconds(1'800);
  limits.on_body = [&](std::uint16_t, const http::HeaderMap&, std::string_view) { return Clock::now() < until; };
  EXPECT_EQ(network_failure(limits, "/endless"), "answer body not read within 1 s");

  // The same stream now succeeds, as each arriving byte restarts the 1 s and the sink ends it at
  // 1.8 s. It needs a new deadline, because the first may be nearly used up.
  limits.body_ms_from_last_byte = true;
  const auto later = Clock::now() + std::chrono::milliseconds(1'800);
  limits.on_body = [&](std::uint16_t, const http::HeaderMap&, std::string_view) { return Clock::now() < later; };
  EXPECT_EQ(http::exchange("GET", url("/endless"), {}, std::nullopt, limits).status, 200);

  // Without a sink the limit still counts from the last byte, and the 2.5 s silence of "/stall"
  // exceeds it.
  limits.on_body = nullptr;
  EXPECT_EQ(network_failure(limits, "/stall"), "no answer body bytes for 1 s");
}
