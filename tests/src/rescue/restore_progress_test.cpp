// Rebuild progress: the hub's words for a report (titles, ages, failed, finished, gone quiet), exact on extreme
// times; then the relay's report (the scripted API peer as the relay).
#include <gtest/gtest.h>

#include <limits>

#include "kit/json/json.h"
#include "kit/nostr/signer.h"
#include "src/api/instance.h"
#include "src/rescue/relay_client.h"
#include "src/rescue/restore_progress.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/rescue_support.h"

namespace {

namespace json = vesk::kit::json;
namespace progress = kestrin::restore_progress;
using kestrin::ProgressLines;
using kestrin_test::failure_text;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Puts the three parts of a report on one line so that a table row can hold them. A dash stands
// for a detail that is absent.
std::string lines_text(const ProgressLines& lines) {
  return lines.headline + " | " + lines.detail.value_or("-") + " | " + (lines.problem ? "problem" : "fine");
}

// The unit changes at 90 seconds, 90 minutes and two days, and the count is rounded down: 5399 /
// 60 gives 89 minutes, 5400 / 3600 gives 1 hour, 172799 / 3600 gives 47 hours and 172800 / 86400
// gives 2 days. The largest unsigned age must still come out right.
TEST(RestoreProgressRules, AgesAreWordedByWholeUnits) {
  const struct {
    std::uint64_t age;
    const char* words;
  } cases[] = {{0, "just now"},        {89, "just now"},        {90, "1 min ago"},
               {5399, "89 min ago"},   {5400, "1 h ago"},       {172799, "47 h ago"},
               {172800, "2 days ago"}, {std::numeric_limits<std::uint64_t>::max(), "213503982334601 days ago"}};
  for (const auto& c : cases) EXPECT_EQ(progress::ago(c.age), c.words) << c.age;
}

TEST(RestoreProgressRules, TheHubsWordsForEachKindOfReport) {
  const progress::InstanceNames names = progress::names_of_api("https://api.example.org");
  const std::int64_t now = 1700000000;
  const struct {
    // A missing status reads as done. "Step n of m" needs both numbers, which may also be given as
    // text: "1" and "4" work, while step_no 2 without steps adds nothing. A step without a known
    // title is shown by its own id, and a blank title or blank what counts as missing.
    const char* report;
    // A report received after now counts as age zero. The age can be larger than a signed 64-bit
    // number holds: from the smallest time to 1700000000 it is 9223372038554775808 seconds, or
    // 106751991186976 whole days, so a signed subtraction would overflow.
    std::int64_t received_at, now;
    // Silence becomes a problem after more than two hours: 7200 seconds is still fine, 7201 is
    // not. A finished rebuild has no such limit, so three days later it is fine. Of its warnings
    // the nulls are not counted and only the first is shown; a warnings member that is not a list
    // counts as none.
    const char* words;
  } cases[] = {
      {R"({"step_no":3,"steps":11,"step":"secrets","status":"ok","host":"box-1"})", now - 120, now,
       "Step 3 of 11, Restoring keys and settings done 2 min ago on box-1. | Working on the next step. | fine"},
      {R"({"step_no":3,"steps":11,"step":"secrets","status":"ok","host":"box-1"})", now - 7201, now,
       "Step 3 of 11, Restoring keys and settings done 2 h ago on box-1. | Nothing since. The server may have "
       "stopped: look at its screen. | problem"},
      {R"({"step_no":3,"steps":11,"step":"secrets"})", now - 7200, now,
       "Step 3 of 11, Restoring keys and settings done 2 h ago. | Working on the next step. | fine"},
      {R"({"step":"repos","status":"failed","what":"git clone timed out.","next":"Check the network."})", now - 30,
       now, "Downloading the code FAILED just now. | git clone timed out. Next: Check the network. | problem"},
      {R"({"step":"repos","status":"failed","next":"Check the network."})", now, now,
       "Downloading the code FAILED just now. | Next: Check the network. | problem"},
      {R"({"step":"finish","status":"failed","what":"  "})", now, now, "Final checks FAILED just now. | - | problem"},
      {R"({"step":"finish","status":"ok","warnings":["disk is 91% full",null,"swap off"]})", now - 3 * 86400, now,
       "Rebuild finished 3 days ago. | 2 warning(s): disk is 91% full | fine"},
      {R"({"step":"finish","status":"ok","warnings":"many","host":"b"})", now, now,
       "Rebuild finished just now on b. | - | fine"},
      {R"({"step":"unlock","title":" \t "})", now, now, "Unlocking the backup done just now. | Working on the next step. | fine"},
      // Unicode white space counts as blank too (U+00A0, U+3000, U+2028).
      {"{\"step\":\"unlock\",\"title\":\"\u00a0\u3000\u2028 \"}", now, now,
       "Unlocking the backup done just now. | Working on the next step. | fine"},
      {"{\"step\":\"unlock\",\"status\":\"failed\",\"what\":\"\u3000\"}", now, now,
       "Unlocking the backup FAILED just now. | - | problem"},
      {R"({"step":"mystery","step_no":2})", now, now, "mystery done just now. | Working on the next step. | fine"},
      {R"({"step":"tunnel","title":"Own words","steps":"4","step_no":"1"})", now, now,
       "Step 1 of 4, Own words done just now. | Working on the next step. | fine"},
      {R"({"step":"tunnel"})", now, now,
       "Switching example.org over to this server done just now. | Working on the next step. | fine"},
      {R"({"step":"role"})", now + 50, now, "Taking over api.example.org done just now. | Working on the next step. | fine"},
      {"{}", now, now, " done just now. | Working on the next step. | fine"},
      // Exact on the extremes of both times.
      {"{}", kMin, 1700000000, " done 106751991186976 days ago. | Nothing since. The server may have stopped: look "
                               "at its screen. | problem"},
      {"{}", 1700000000, kMin, " done just now. | Working on the next step. | fine"},
      {"{}", kMin, kMax, " done 213503982334601 days ago. | Nothing since. The server may have stopped: look at "
                         "its screen. | problem"},
  };
  for (const auto& c : cases) {
    const kestrin::RestoreProgress report(json::parse(c.report));
    EXPECT_EQ(lines_text(progress::describe(&report, c.received_at, c.now, names)), c.words) << c.report;
  }
  // A null report means that nothing has been received yet, which is worded as normal and not as a
  // problem.
  EXPECT_EQ(lines_text(progress::describe(nullptr, 0, now, names)),
            "No rebuild has reported yet. | A rebuild from the restore stick reports each step here. | fine");
}

TEST(RestoreProgressRules, TheInstanceNamesOfTheTwoTitles) {
  const struct {
    const char *api, *domain, *host;
  } cases[] = {
      {"https://api.example.org", "example.org", "api.example.org"},
      {"https://localhost:8443", "localhost", "localhost"},
      {"https://example.org/", "example.org", "example.org"},
      {"https://a.b.example.org", "b.example.org", "a.b.example.org"},
      {"http://192.0.2.10:8080", "192.0.2.10", "192.0.2.10"},
      {"http://[2001:db8::1]:443", "[2001:db8::1]", "[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    const progress::InstanceNames names = progress::names_of_api(c.api);
    EXPECT_EQ(names.domain, c.domain) << c.api;
    EXPECT_EQ(names.api_host, c.host) << c.api;
    EXPECT_EQ(progress::step_title("tunnel", names),
              std::optional<std::string>(std::string("Switching ") + c.domain + " over to this server"));
    EXPECT_EQ(progress::step_title("role", names), std::optional<std::string>(std::string("Taking over ") + c.host));
  }
}

// The exported form takes an optional held report in place of a pointer, and none gives the same
// words as null. The held report carries its own time of receipt: 95 seconds later, 95 / 60 gives
// 1 minute.
TEST(RestoreProgressRules, TheExportedDescribeTakesNoneOrAHeldReport) {
  EXPECT_EQ(lines_text(progress::restore_progress_describe(std::nullopt, 5)),
            "No rebuild has reported yet. | A rebuild from the restore stick reports each step here. | fine");
  auto report = vesk::kit::ffi::make_ref<kestrin::RestoreReport>(json::parse(R"({"step":"build"})"), 1000);
  EXPECT_EQ(report->received_at(), 1000);
  EXPECT_EQ(lines_text(progress::restore_progress_describe(report, 1000 + 95)),
            "Building the VESK programs done 1 min ago. | Working on the next step. | fine");
}

// The exported describe is given no names, so it takes them from the instance selected at the time
// of the call. The same two held reports are therefore worded anew after each selection.
TEST(RestoreProgressRules, TheTitlesNameTheSelectedInstance) {
  auto tunnel = vesk::kit::ffi::make_ref<kestrin::RestoreReport>(json::parse(R"({"step":"tunnel"})"), 100);
  auto role = vesk::kit::ffi::make_ref<kestrin::RestoreReport>(json::parse(R"({"step":"role"})"), 100);
  const struct {
    const char *api, *tunnel, *role;
  } cases[] = {
      {"https://api.example.org", "Switching example.org over to this server done just now.",
       "Taking over api.example.org done just now."},
      {"https://localhost:8443", "Switching localhost over to this server done just now.",
       "Taking over localhost done just now."},
  };
  for (const auto& c : cases) {
    kestrin::InstanceManifest manifest = kestrin::instance_default();
    manifest.api = c.api;
    kestrin::instance_select(manifest);
    EXPECT_EQ(progress::restore_progress_describe(tunnel, 100).headline, c.tunnel) << c.api;
    EXPECT_EQ(progress::restore_progress_describe(role, 100).headline, c.role) << c.api;
  }
  // The selection is shared state that outlives this test. It is put back so that tests running
  // later in the same process start from the default; the checks above are EXPECTs, so a failed
  // one still gets here.
  kestrin::instance_select(kestrin::instance_default());
}

// Gives each test a scripted relay that accepts sign-in, and clients that sign with one key.
class RestoreStatusTest : public kestrin_test::ApiPeerSuite {
 protected:
  class Signers final : public kestrin::SignerSource {
   public:
    std::shared_ptr<vesk::kit::NostrSigner> signer() override { return key->signer(); }
    vesk::kit::ffi::Ref<vesk::kit::DeviceKey> key = vesk::kit::DeviceKey::generate();
  };
  // The base's SetUp runs first, because GoogleTest does not call it for an override and the peer
  // is scripted right after it.
  void SetUp() override {
    ApiPeerSuite::SetUp();
    peer_->script("POST", "/api/auth/session", 200,
                  R"({"token":"rt","pubkey":"ab","issued_at":0,"expires_at":9000000000})");
  }
  // Makes a new client on each call, with no session carried over from an earlier one. A test that
  // wants to keep its session must hold on to the client.
  vesk::kit::ffi::Ref<kestrin::RescueRelayClient> client() {
    return vesk::kit::ffi::make_ref<kestrin::RescueRelayClient>(kestrin::RescueRelay::create(signers_, peer_->base()));
  }
  std::shared_ptr<Signers> signers_ = std::make_shared<Signers>();
};

// A report needs a status that is an object, which may be empty, and a received_at that is a whole
// number or its decimal text. 1700000000.0 is refused although its value is whole. A 404 and an
// answer of another shape both mean no report and are not failures.
TEST_F(RestoreStatusTest, AReportNeedsAnObjectAndAWholeReceivedAt) {
  const struct {
    int status;
    const char* answer;
    std::optional<std::int64_t> received_at;  // none: no report
  } cases[] = {
      {200, R"({"status":{"step":"build"},"received_at":1700000000})", 1700000000},
      {200, R"({"status":{},"received_at":"1700000000"})", 1700000000},
      {200, R"({"status":{},"received_at":"-9223372036854775808"})", kMin},
      {200, R"({"status":{},"received_at":1700000000.0})", std::nullopt},
      {200, R"({"status":"ok","received_at":1700000000})", std::nullopt},
      {200, R"({"status":null,"received_at":1700000000})", std::nullopt},
      {200, R"({"status":{}})", std::nullopt},
      {200, "[]", std::nullopt},
      {404, R"({"error":"nothing"})", std::nullopt},
  };
  auto c = client();
  for (const auto& row : cases) {
    peer_->script("GET", "/api/restore/status", row.status, row.answer);
    const auto report = c->restore_status();
    EXPECT_EQ(report.has_value(), row.received_at.has_value()) << row.answer;
    // Both are checked again because a failed EXPECT above does not end the test, and reading an
    // empty optional would be undefined.
    if (report && row.received_at) {
      EXPECT_EQ((*report)->received_at(), *row.received_at) << row.answer;
    }
  }
  // A body cut off in the middle is a failure, unlike "[]", which is sound JSON of the wrong shape
  // and gives no report.
  peer_->script("GET", "/api/restore/status", 200, R"({"status":{},"received_at":)");
  EXPECT_TRUE(failure_text([&] { c->restore_status(); }).starts_with("Json: "));
  // A 500 is thrown as an Api failure, where the 404 above was an ordinary absence.
  peer_->script("GET", "/api/restore/status", 500, "down");
  EXPECT_TRUE(failure_text([&] { c->restore_status(); }).starts_with("Api: "));
}

TEST_F(RestoreStatusTest, A401IsRetriedOnceAfterALogin) {
  // The first status call is refused and the second answered, so the report can only arrive
  // through a retry.
  peer_->script("GET", "/api/restore/status", std::vector<kestrin_test::ScriptedAnswer>{
                                                  {401, "stale"}, {200, R"({"status":{},"received_at":5})"}});
  const auto report = client()->restore_status();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)->received_at(), 5);
  std::vector<std::string> order;
  // The test never calls sign_in, so the first login is made by the status call itself. Four
  // requests in all show one new login and one retry after the 401.
  for (const auto& req : peer_->requests()) order.push_back(req.path());
  EXPECT_EQ(order, (std::vector<std::string>{"/api/auth/session", "/api/restore/status", "/api/auth/session",
                                             "/api/restore/status"}));
}

}  // namespace
