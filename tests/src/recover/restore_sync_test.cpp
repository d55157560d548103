// The background pass with a fake host and an injected refresh, and the co-signing endpoints
// against the scripted API peer.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "kit/json/value.h"
#include "src/api/kestrin_api.h"
#include "src/recover/restore_sync.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
namespace recover = kestrin::recover;
namespace sync_pass = kestrin::recover::restore_image_sync_pass;
using recover::ImageArch;
using recover::RecoverError;
using recover::RefreshOutcome;
using recover::RestoreImageDownload;
using recover::RestorePointer;

namespace {

// Runs the background refresh pass without a network or a real device, then checks the co-signing
// and device report calls on the wire. A refresh function injected into RestoreImageDownload
// decides how each architecture ends, and FakeHost records what the pass asks, logs and reports.
// MapStore keeps the device id between passes, so a second pass on the same host can be compared
// with the first. The endpoint test uses a scripted peer instead and compares the request bodies
// it received.
class MapStore final : public recover::KeyValueStore {
 public:
  std::optional<std::string> get_string(std::string key) override {
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  void put_string(std::string key, std::optional<std::string> value) override {
    // A null value leaves the map as it was, so an earlier entry for the key stays.
    if (value) values[key] = *value;
  }
  std::map<std::string, std::string> values;
};

// Each getter notes its name through the comma operator before it answers, so calls gives the
// exact order in which the pass consulted the host. log() is not noted there and has its own list.
class FakeHost final : public recover::RestoreSyncHost {
 public:
  std::string storage_dir() override { return note("storage_dir"), storage; }
  std::optional<std::string> identity_pubkey() override { return note("identity_pubkey"), pubkey; }
  bool mac_vm_restore() override { return note("mac_vm_restore"), mac; }
  std::string device_description() override { return note("device_description"), description; }
  std::string client_name() override { return note("client_name"), "android"; }
  std::shared_ptr<recover::KeyValueStore> prefs() override { return note("prefs"), store; }
  void log(std::string tag, std::string line) override { logged.push_back(tag + " | " + line); }
  void report_restore_image(std::string device_id, std::string device_name, std::string platform,
                            std::optional<std::string> sha256, std::optional<std::string> version) override {
    note("report");
    // The report is stored before the simulated failure is thrown, so a test can still inspect
    // what a failed attempt carried. The marker keeps an absent value apart from an empty string.
    reports.push_back({device_id, device_name, platform, sha256.value_or("<none>"), version.value_or("<none>")});
    if (report_fails) throw RecoverError::failure("server said no");
  }
  // No job sink is offered, so the passes here run without one.
  std::optional<std::shared_ptr<recover::ImageJobSink>> jobs() override { return note("jobs"), std::nullopt; }

  void note(const char* call) { calls.push_back(call); }
  std::string storage = "/nonexistent";
  std::optional<std::string> pubkey = std::string(64, 'a');
  bool mac = false;
  bool report_fails = false;
  std::string description = "Phone";
  std::shared_ptr<MapStore> store = std::make_shared<MapStore>();
  std::vector<std::string> calls, logged;
  std::vector<std::vector<std::string>> reports;
};

// Only the version matters to these tests, because it appears in the resulting line: "3" gives
// "restore image 3 already held".
RefreshOutcome unchanged(const std::string& v) {
  return RefreshOutcome{RefreshOutcome::Unchanged{RestorePointer{v, "i", "m", "", "", 1, {}}}};
}

TEST(RestoreSync, APassRefreshesLogsAndReports) {
  std::vector<std::string> bases;
  RestoreImageDownload download([&](const fs::path&, const std::optional<std::string>&, const std::string& base,
                                    const std::string&, ImageArch arch, const recover::restore_image::Progress&) -> RefreshOutcome {
    bases.push_back(base);
    // Only the Mac image fails, which shows that its error becomes a second log line while the
    // pass still returns the Amd64 line and still reports.
    if (arch == ImageArch::Arm64) throw RecoverError{RecoverError::AwaitingCosign{}};
    return unchanged("3");
  });
  FakeHost host;
  // Without this the pass would not go on to the Arm64 image, as the signed-out case below shows
  // by ending after mac_vm_restore.
  host.mac = true;
  host.description.clear();
  // 200 characters of two bytes each make 400 bytes, long enough to force a cut. Clearing the
  // default name first keeps the characters aligned on even offsets, so the expected 240 bytes end
  // on a whole character.
  for (int i = 0; i < 200; ++i) host.description += "\xc3\xa9";
  EXPECT_EQ(sync_pass::run_with(host, download, "http://feed/restore-image/", "k"), "restore image 3 already held");
  EXPECT_EQ(host.logged, (std::vector<std::string>{
                             "VESK-RESTORE-IMAGE | restore image 3 already held",
                             "VESK-RESTORE-IMAGE | Mac VM restore image: nothing new yet (Waiting for Orik's "
                             "co-signature on the new restore image.)",
                         }));
  // Stops the test here if there is no report, since the next line indexes into the list.
  ASSERT_EQ(host.reports.size(), 1u);
  const std::vector<std::string> report = host.reports[0];
  EXPECT_EQ(report[0].size(), 36u);
  // The id is created during the pass and written to the store, which is what lets later calls
  // return the same one.
  EXPECT_EQ(host.store->values.at("device_id"), report[0]);
  EXPECT_EQ(report[1], host.description.substr(0, 240));  // 120 two-byte characters
  EXPECT_EQ(report[2], "android");
  EXPECT_EQ(report[3], "<none>");
  EXPECT_EQ(report[4], "<none>");
  // The id stays.
  EXPECT_EQ(recover::restore_device_id(host.store), report[0]);
  // A refused report must not escape the pass: it ends as a log line, and the second attempt
  // carries the id of the first.
  host.report_fails = true;
  sync_pass::run_with(host, download, "http://feed/restore-image/", "k");
  EXPECT_EQ(host.reports[1][0], report[0]);
  EXPECT_EQ(host.logged.back(), "VESK-RESTORE-IMAGE | report skipped: server said no");
}

TEST(RestoreSync, BeforeSignInNothingIsReportedAndABusyDownloadEndsThePass) {
  // started tells the test that the download is running, and release lets it finish. The future is
  // shared so that the refresh function can look at it again on later calls.
  std::promise<void> started, release;
  auto released = release.get_future().share();
  RestoreImageDownload download([&](const fs::path&, const std::optional<std::string>&, const std::string&,
                                    const std::string&, ImageArch, const recover::restore_image::Progress&) -> RefreshOutcome {
    // A zero wait only polls. The first call finds the gate closed, signals and blocks; calls
    // after the release skip this block, which matters because setting the started promise twice
    // would throw.
    if (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      started.set_value();
      released.wait();
    }
    throw RecoverError::unreachable("far away");
  });
  // Plays a download begun elsewhere, which occupies the shared RestoreImageDownload from another
  // thread while the pass below tries to use it.
  auto screen = std::async(std::launch::async,
                           [&] { return download.run_arch("/x", std::nullopt, "b", "k", ImageArch::Amd64, nullptr); });
  // Without this wait the pass could get in first, and the busy answer would depend on thread
  // timing.
  started.get_future().wait();
  FakeHost busy;
  // These are expectations and not assertions for a reason: an early return would destroy the
  // async future, whose destructor waits for a download that nobody has released.
  EXPECT_EQ(sync_pass::run_with(busy, download, "http://feed/restore-image/", "k"),
            "restore image: a download is already running");
  // The busy pass stops before it asks about the Mac image or reports, and it writes no log line.
  EXPECT_EQ(busy.calls, (std::vector<std::string>{"storage_dir", "identity_pubkey", "jobs"}));
  EXPECT_TRUE(busy.logged.empty());
  // The gate has to open before get(), or both threads would wait for ever. get() would also
  // rethrow anything that left run_arch, so the error thrown by the refresh must not escape it.
  release.set_value();
  screen.get();

  FakeHost signed_out;
  // With no public key the refresh is still tried, as the "far away" line proves, but the device
  // name and the store are never asked for and no report is made.
  signed_out.pubkey.reset();
  EXPECT_EQ(sync_pass::run_with(signed_out, download, "http://feed/restore-image/", "k"),
            "restore image not refreshed: far away");
  EXPECT_TRUE(signed_out.reports.empty());
  EXPECT_EQ(signed_out.calls, (std::vector<std::string>{"storage_dir", "identity_pubkey", "jobs", "mac_vm_restore"}));
}

TEST(RestoreSync, Lines) {
  const RecoverError cosign{RecoverError::AwaitingCosign{}};
  EXPECT_EQ(sync_pass::line_of(ImageArch::Amd64, cosign),
            "restore image: waiting for Orik's co-signature, keeping the held copy");
  // The same kind of error reads differently by architecture: an unreachable feed is "nothing new
  // yet" for the Mac image, but "not refreshed" for the Amd64 one in the test above. An untrusted
  // result is "not refreshed" for the Mac image as well.
  EXPECT_EQ(sync_pass::line_of(ImageArch::Arm64, RecoverError::unreachable("x")), "Mac VM restore image: nothing new yet (x)");
  EXPECT_EQ(sync_pass::line_of(ImageArch::Arm64, RecoverError::untrusted("y")), "Mac VM restore image not refreshed: y");
  EXPECT_EQ(sync_pass::line_of(ImageArch::Amd64, RefreshOutcome{RefreshOutcome::Updated{RestorePointer{"9", "", "", "", "", 1, {}}}}),
            "restore image 9 downloaded and verified");
}

class CosignEndpoints : public kestrin_test::ApiPeerSuite {};

TEST_F(CosignEndpoints, PendingSubmitAndReport) {
  const auto client = kestrin::KestrinApi::create(peer_->base(), std::make_shared<kestrin_test::FakeTokens>());
  // The replies are used up in order, one for each call below. A missing field, a null and a
  // string all count as nothing pending; only an object is handed back.
  peer_->script("GET", "/api/dr/restore-image/cosign",
                {{200, R"({"other":1})"}, {200, R"({"pending":null})"}, {200, R"({"pending":"x"})"},
                 {200, R"({"pending":{"version":"7","b":[1]}})"}});
  EXPECT_EQ(client->cosign_pending(), std::nullopt);
  EXPECT_EQ(client->cosign_pending(), std::nullopt);
  EXPECT_EQ(client->cosign_pending(), std::nullopt);
  // The object comes back as JSON text written anew with its keys in sorted order, so "b" precedes
  // "version" although the server sent them the other way round.
  EXPECT_EQ(client->cosign_pending(), std::optional<std::string>(R"({"b":[1],"version":"7"})"));

  peer_->script("POST", "/api/dr/restore-image/cosign", 200, "accepted");
  EXPECT_EQ(client->cosign_submit(R"({"kind":27301,"content":""})"), "accepted");
  peer_->script("POST", "/api/dr/device-image", 204);
  // Absent hash and version are sent as empty strings and not left out, so the body has the same
  // five fields in both reports.
  client->report_restore_image("id-1", "Phone", "android", std::nullopt, std::nullopt);
  client->report_restore_image("id-1", "Phone", "android", std::string(64, 'a'), "7");
  const auto requests = peer_->requests();
  // Four pending queries, one submit and two reports make 7, which puts the submit at index 4 and
  // the reports at 5 and 6.
  ASSERT_EQ(requests.size(), 7u);
  // The signed event travels as a string inside the JSON body, hence the escaped quotes, and not
  // as a nested object.
  EXPECT_EQ(requests[4].body, R"({"event":"{\"kind\":27301,\"content\":\"\"}"})");
  EXPECT_EQ(requests[5].body,
            R"({"device_id":"id-1","device_name":"Phone","image_sha256":"","image_version":"","platform":"android"})");
  EXPECT_EQ(requests[6].body, R"({"device_id":"id-1","device_name":"Phone","image_sha256":")" + std::string(64, 'a') +
                                  R"(","image_version":"7","platform":"android"})");
  // Unreadable JSON throws, so a broken answer cannot be mistaken for nothing pending.
  peer_->script("GET", "/api/dr/restore-image/cosign", 200, "not json");
  EXPECT_THROW(client->cosign_pending(), kestrin::KestrinError);
}

}  // namespace
