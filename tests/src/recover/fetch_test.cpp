// recover::get_bytes against the loopback peer: raw bytes, the 64 MiB limit, redirects and headers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <thread>

#include "kit/json/json.h"
#include "src/recover/fetch.h"
#include "tests/src/recover/recover_fixtures.h"
#include "tests/support/http_peer.h"

namespace recover = kestrin::recover;
using recover_test::Bytes;

namespace {

// The product is 67,108,864, the same number the "/exact" routes spell out as their length. The
// routes are JSON inside a raw string and can't use this constant, so the two must be changed
// together.
constexpr std::size_t kLimit = 64u * 1024 * 1024;

// One peer and one routes folder serve the whole suite. Tests build an address with url() and
// unpack the result, which holds either a Got or a failure text, with got() or failure(),
// depending on which they expect. Paths such as "/big" and "/chain/10" are not in the routes table
// below, so they depend on what the peer answers by itself.
class GetBytes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing_support::TempFolder();
    const std::string routes = recover_test::write_routes(folder_->path(), R"({
      "/raw": {"body_b64": "AP8A/mJ5dGVz"},
      "/exact": {"length": 67108864},
      "/exact-unsized": {"length": 67108864, "sized": false},
      "/cut": {"body": "0123456789abcdef", "cut_at": 5},
      "/missing": {"status": 404, "body": "not here"},
      "/moved": {"status": 301, "location": "/raw", "body": "moved body"}
    })");
    // The peer is given the path of the routes file, so the folder and the file have to exist
    // before it is made.
    peer_ = new kestrin_test::HttpPeer(kestrin_test::HttpPeer::Routes{routes});
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the peer goes before the folder that holds its routes.
    delete peer_;
    delete folder_;
  }
  static std::string url(const std::string& path) { return peer_->base() + path; }

  // An unexpected failure is recorded and an empty Got returned, so the caller can go on reading
  // status and body where std::get would throw. The reference otherwise points into the result,
  // which must outlive its use.
  static const recover::Got& got(const recover::GetResult& result) {
    static const recover::Got none;
    if (const auto* failure = std::get_if<std::string>(&result)) {
      ADD_FAILURE() << "failed: " << *failure;
      return none;
    }
    return std::get<recover::Got>(result);
  }
  // An unexpected answer becomes a fixed text, so a comparison with the wanted message fails
  // readably and does not throw.
  static std::string failure(const recover::GetResult& result) {
    const auto* text = std::get_if<std::string>(&result);
    return text ? *text : "(an answer)";
  }

  static testing_support::TempFolder* folder_;
  static kestrin_test::HttpPeer* peer_;
};

testing_support::TempFolder* GetBytes::folder_ = nullptr;
kestrin_test::HttpPeer* GetBytes::peer_ = nullptr;

int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, which makes the kernel choose a free one; getsockname then
  // reads back which.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);  // bound, never listened: connections are refused
  return ntohs(addr.sin_port);
}

}  // namespace

TEST_F(GetBytes, BytesThatAreNotUtf8ComeBackUnchanged) {
  const auto result = recover::get_bytes(url("/raw"));
  EXPECT_EQ(got(result).status, 200);
  // The first byte is zero, so a body handled as a C string would come back empty.
  EXPECT_EQ(got(result).body, (Bytes{0x00, 0xff, 0x00, 0xfe, 'b', 'y', 't', 'e', 's'}));
}

TEST_F(GetBytes, EveryStatusIsAnAnswer) {
  const auto result = recover::get_bytes(url("/missing"));
  EXPECT_EQ(got(result).status, 404);
  EXPECT_EQ(recover_test::text_of(got(result).body), "not here");
}

TEST_F(GetBytes, SixtyFourMebibytesPassAndOneByteMoreFails) {
  for (const char* path : {"/exact", "/exact-unsized"}) {
    const auto result = recover::get_bytes(url(path));
    EXPECT_EQ(got(result).body.size(), kLimit) << path;
  }
  for (const char* path : {"/big", "/big-unsized"}) {
    EXPECT_EQ(failure(recover::get_bytes(url(path))), "answer body larger than 64 MiB") << path;
  }
}

TEST_F(GetBytes, ABodyThatBreaksOffFails) {
  // The route breaks off after 5 of its 16 bytes. The part that arrived must not be passed off as
  // a short answer.
  const std::string text = failure(recover::get_bytes(url("/cut")));
  EXPECT_NE(text.find("transfer closed"), std::string::npos) << text;
}

TEST_F(GetBytes, FollowsTenRedirectsAndRefusesTheEleventh) {
  const auto ten = recover::get_bytes(url("/chain/10"));
  EXPECT_EQ(got(ten).status, 200);
  EXPECT_EQ(recover_test::text_of(got(ten).body), "end of chain");
  const auto moved = recover::get_bytes(url("/moved"));
  EXPECT_EQ(got(moved).status, 200);
  // "moved body" has 10 bytes and "/raw" has 9, so a body that gathered both answers would have
  // 19.
  EXPECT_EQ(got(moved).body.size(), 9u);  // the last answer's body only
  const std::string text = failure(recover::get_bytes(url("/chain/11")));
  EXPECT_NE(text.find("Maximum (10) redirects followed"), std::string::npos) << text;
}

TEST_F(GetBytes, SendsNoCacheAndNothingElseOfOurs) {
  // The peer's log also holds the other tests' requests for "/raw"; the query makes this one
  // recognisable.
  const std::string marker = "/raw?headers-check";
  ASSERT_EQ(got(recover::get_bytes(url(marker))).status, 200);
  const auto log = vesk::kit::json::parse(recover_test::peer_log(peer_->base()));
  const vesk::kit::json::Value* seen = nullptr;
  for (const auto& entry : *log.if_array()) {
    // There is no break, so the last matching entry is kept. The pointer leads into log, which
    // must stay alive while it is used.
    if (*entry.find("path")->if_string() == marker) seen = &entry;
  }
  ASSERT_NE(seen, nullptr);
  bool no_cache = false;
  for (const auto& header : *seen->find("headers")->if_array()) {
    const std::string name = *(*header.if_array())[0].if_string();
    const std::string value = *(*header.if_array())[1].if_string();
    std::string lower;
    // Header names are case-insensitive. The cast to unsigned char matters because tolower is
    // undefined for negative values.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "cache-control") no_cache = value == "no-cache";
    EXPECT_TRUE(lower == "host" || lower == "accept" || lower == "cache-control") << name << ": " << value;
  }
  EXPECT_TRUE(no_cache);
}

TEST_F(GetBytes, NoAnswerGivesTheClientsText) {
  const std::string text = failure(recover::get_bytes("http://127.0.0.1:" + std::to_string(closed_port()) + "/x"));
  EXPECT_NE(text.find("onnect"), std::string::npos) << text;
  EXPECT_FALSE(failure(recover::get_bytes("not a url")).empty());
}

// The client is made on the first call; eight first calls at once make one (run under ThreadSanitizer).
TEST_F(GetBytes, FirstCallsFromEightThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element without a lock. A failed call
  // leaves 0, which the check for 200 reports.
  std::vector<std::uint16_t> statuses(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const auto result = recover::get_bytes(url("/raw"));
      if (const auto* answer = std::get_if<recover::Got>(&result)) statuses[i] = answer->status;
    });
  }
  for (auto& t : threads) t.join();
  for (auto status : statuses) EXPECT_EQ(status, 200);
}
