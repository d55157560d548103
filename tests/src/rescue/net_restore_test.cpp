// Network restore: the relay's refusal words, the lenient records, the disk-pair rules and proposal, the two
// unsigned requests, the job's headline; then the relay calls against the scripted API peer as the relay.
#include <gtest/gtest.h>

#include <limits>

#include "kit/json/json.h"
#include "kit/nostr/signer.h"
#include "src/rescue/net_restore.h"
#include "src/rescue/relay_client.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/rescue_support.h"

namespace {

namespace json = vesk::kit::json;
namespace net = kestrin::net_restore;
using kestrin::Disk;
using kestrin::KestrinError;
using kestrin::NetRestoreRequest;
using kestrin_test::failure_text;
using kestrin_test::ScriptedAnswer;

// Has the form required of both the image hash and the stick key, so one constant serves for the
// two fields.
const std::string kHex64 = std::string(64, 'a');

// Builds the detail as the client words it: method and path, an arrow, the status, then the body.
// The arrow matters, since refusals needs it to find where the body starts.
KestrinError api_error(std::uint16_t status, std::string body) {
  return KestrinError{KestrinError::Api{status, "POST /api/netrestore/start \u2192 " + std::to_string(status) + " " +
                                                    std::move(body)}};
}

// Throws the error so that it is rendered by the same helper as real failures, which lets errors
// of different kinds be compared as text.
std::string error_text(const KestrinError& e) {
  return failure_text([&] { throw e; });
}

// A number as the error value is turned into text, while null, a list or a detail without the
// arrow gives the fallback sentence. Status 401 passes through with its detail intact, although it
// is an Api error with readable words, and so do Network and Json errors.
TEST(NetRestoreRules, RefusalsPutTheRelaysOwnWordsInApiErrorsOnly) {
  const struct {
    KestrinError in;
    std::optional<std::string> words;  // none: the error passes unchanged
  } cases[] = {
      {api_error(422, R"({"error":"disk busy"})"), "disk busy"},
      {api_error(500, "<html><body>oops</body></html>"), "The relay answered HTTP 500."},
      // The client keeps 300 characters of a body: a longer one no longer parses.
      {api_error(500, (R"({"error":")" + std::string(400, 'x') + R"("})").substr(0, 300)),
       "The relay answered HTTP 500."},
      {api_error(409, R"({"error":7})"), "7"},
      {api_error(409, R"({"error":null})"), "The relay answered HTTP 409."},
      {api_error(409, R"({"error":["a"]})"), "The relay answered HTTP 409."},
      {KestrinError{KestrinError::Api{503, "no arrow here"}}, "The relay answered HTTP 503."},
      {api_error(401, R"({"error":"stale"})"), std::nullopt},
      {KestrinError{KestrinError::Network{"connection refused"}}, std::nullopt},
      {KestrinError{KestrinError::Json{"expected value"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const KestrinError out = net::refusals(c.in);
    // The kind of error must not change, whatever happens to its text; a Network error may not
    // come back as an Api one.
    EXPECT_EQ(out.value.index(), c.in.value.index());
    // For errors that pass unchanged the whole rendered text is compared, as there may be no Api
    // part to look into.
    if (!c.words) {
      EXPECT_EQ(error_text(out), error_text(c.in));
      continue;
    }
    const auto& in_api = std::get<KestrinError::Api>(c.in.value);
    const auto& out_api = std::get<KestrinError::Api>(out.value);
    EXPECT_EQ(out_api.status, in_api.status) << in_api.detail;
    EXPECT_EQ(out_api.detail, *c.words) << in_api.detail;
  }
}

// Wrong types are tolerated where a usable value can still be read. Of the four entries here, the
// one with an empty ip and the bare 3 are dropped, the numeric ip 5 becomes "5", and a null name
// becomes an empty string.
TEST(NetRestoreRules, ServersLoginsAndInspectionsReadLeniently) {
  const auto servers = net::servers_of(json::parse(
      R"({"servers":[{"ip":"","name":"x"},{"ip":"192.0.2.7"},3,{"ip":5,"name":null,"dc":"fsn1","live_box":"true"}]})"));
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].ip, "192.0.2.7");
  // The joined text is empty only if the three fields are, so one comparison covers the absent
  // values.
  EXPECT_EQ(servers[0].name + servers[0].product + servers[0].dc, "");
  EXPECT_FALSE(servers[0].live_box);
  EXPECT_EQ(servers[1].ip, "5");
  EXPECT_EQ(servers[1].dc, "fsn1");
  EXPECT_TRUE(servers[1].live_box);
  // A missing list and an object in place of the list both mean no servers, not an error.
  EXPECT_TRUE(net::servers_of(json::parse("{}")).empty());
  EXPECT_TRUE(net::servers_of(json::parse(R"({"servers":{"ip":"1.2.3.4"}})")).empty());

  // The expected login is written as one joined string. Whole-number ports are reduced to 16 bits,
  // so 65537 gives 1 and -1 gives 65535, while 22.5 or no port gives the default 22. A numeric
  // password is kept as text; null or an object means there is no login at all.
  const struct {
    const char* answer;
    std::optional<std::string> login;  // host|port|user|password|next
  } logins[] = {
      {R"({"rescue_password":"pw"})", "|22|root|pw|"},
      {R"({"rescue_password":"pw","host":"192.0.2.7","port":"2222","user":"admin","next":"ssh in"})",
       "192.0.2.7|2222|admin|pw|ssh in"},
      {R"({"rescue_password":"pw","port":65537})", "|1|root|pw|"},
      {R"({"rescue_password":"pw","port":-1})", "|65535|root|pw|"},
      {R"({"rescue_password":"pw","port":22.5})", "|22|root|pw|"},
      {R"({"rescue_password":1234})", "|22|root|1234|"},
      {R"({"rescue_password":null,"host":"h"})", std::nullopt},
      {R"({"rescue_password":{"x":1}})", std::nullopt},
  };
  for (const auto& l : logins) {
    const auto login = net::login_of(json::parse(l.answer));
    // Stops at a mismatch, so that the dereference of l.login below is reached only when both
    // sides hold a value.
    ASSERT_EQ(login.has_value(), l.login.has_value()) << l.answer;
    if (login) {
      EXPECT_EQ(login->host + "|" + std::to_string(login->port) + "|" + login->user + "|" + login->password + "|" +
                    login->next,
                *l.login);
    }
  }

  // A list instead of an object yields the defaults and doesn't throw.
  const auto empty = net::NetInspection(json::parse("[]")).view();
  EXPECT_EQ(empty.port, 22);
  EXPECT_EQ(empty.user, "root");
  EXPECT_TRUE(empty.disks.empty() && empty.blockers.empty() && !empty.uefi && !empty.stick_pub);
  // Mixes good and odd values in one answer. Port 65558 is 65536 + 22 and so reads as 22, the byte
  // count of the first disk is a string, and the string "nvme" among the disks is skipped.
  const auto full = net::NetInspection(json::parse(
      R"({"host":{"host":"192.0.2.7","port":65558,"user":"root"},"host_key":{"type":"ed25519","fingerprint":"SHA256:abc"},)"
      R"("inspection":{"arch":"x86_64","uefi":"true","hostname":"rescue","stick_pub":null,)"
      R"("disks":[{"path":"/dev/sda","bytes":"2000000000000","model":"M","serial":"S1","mounted":true},"nvme",{"path":"/dev/sdb"}]},)"
      R"("blockers":["raid active",null,3,{"x":1}],"live_box":true})")).view();
  EXPECT_EQ(full.host + "|" + std::to_string(full.port) + "|" + full.host_key + "|" + full.host_key_type + "|" +
                full.arch + "|" + full.hostname,
            "192.0.2.7|22|SHA256:abc|ed25519|x86_64|rescue");
  EXPECT_TRUE(full.uefi && full.live_box && !full.stick_pub);
  // Texts and numbers are kept as blockers, while the null and the object are dropped.
  EXPECT_EQ(full.blockers, (std::vector<std::string>{"raid active", "3"}));
  ASSERT_EQ(full.disks.size(), 2u);
  EXPECT_TRUE(net::same_disk(full.disks[0], Disk{"/dev/sda", 2000000000000, "M", "S1", true}));
  // A disk with nothing but a path is still listed, with zero bytes and no serial, which
  // net_pair_problem then refuses to use.
  EXPECT_TRUE(net::same_disk(full.disks[1], Disk{"/dev/sdb", 0, "", "", false}));
  // Sections of the wrong type count as missing, each on its own, so the port falls back to 22
  // here too.
  const auto not_objects =
      net::NetInspection(json::parse(R"({"host":"h","host_key":[1],"inspection":"x","blockers":"b"})")).view();
  EXPECT_EQ(not_objects.host + not_objects.host_key + not_objects.arch, "");
  EXPECT_EQ(not_objects.port, 22);
}

// The model is the same for the disks built here, leaving path, size, serial and mounted state to
// set the cases apart.
Disk disk(std::string path, std::int64_t bytes, std::string serial, bool mounted = false) {
  return Disk{std::move(path), bytes, "model", std::move(serial), mounted};
}

// When several things are wrong, the first in this order is reported: a missing disk, equal
// serials, a disk in use or with a bad serial, then the sizes. Two 1-byte disks without serials
// are therefore called the same disk, and a 1-byte image disk without a serial is called unusable,
// not too small.
TEST(NetRestoreRules, ThePairProblemsInTheirOrder) {
  const std::int64_t image = 3'000'000'000;
  const Disk big = disk("/dev/sda", 16'000'000'000, "T1");
  const Disk stick = disk("/dev/sdb", image, "S1");
  // The limits are inclusive: 16000000000 bytes is enough for the target and exactly the image
  // size is enough for the image disk, while one byte less fails in both. A serial may have 64
  // characters but not 65, must not be empty or contain a space, and may use letters, digits,
  // dash, underscore and dot.
  const struct {
    std::optional<Disk> target, stick;
    std::optional<std::string> problem;
  } cases[] = {
      {big, stick, std::nullopt},
      {std::nullopt, stick, "Pick the disk to restore onto."},
      {big, std::nullopt, "Pick the disk that holds the restore image while it installs."},
      {disk("/dev/sda", 15'999'999'999, "T1"), stick, "The restore disk must be at least 16 GB."},
      {big, disk("/dev/sdb", image - 1, "S1"), "The image disk is smaller than the restore image."},
      {big, disk("/dev/sdb", image, "T1", true), "The restore disk and the image disk must be different disks."},
      {disk("/dev/sda", 1, ""), disk("/dev/sdb", 1, ""),
       "The restore disk and the image disk must be different disks."},
      {disk("/dev/sda", 16'000'000'000, "T1", true), stick, "That disk is in use or has no serial number."},
      {disk("/dev/sda", 16'000'000'000, std::string(65, 'a')), stick, "That disk is in use or has no serial number."},
      {disk("/dev/sda", 16'000'000'000, "T 1"), stick, "That disk is in use or has no serial number."},
      {big, disk("/dev/sdb", 1, ""), "That disk is in use or has no serial number."},
      {disk("/dev/sda", 16'000'000'000, std::string(64, 'a')), disk("/dev/sdb", image, "A-b_c.9"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::net_pair_problem(c.target, c.stick, image), c.problem) << c.problem.value_or("(none)");
  }
  // Gigabytes are decimal and rounded down, so a disk one byte short of 16 GB shows as 15.
  EXPECT_EQ(net::net_disk_gb(disk("a", 16'000'000'000, "x")), 16);
  EXPECT_EQ(net::net_disk_gb(disk("a", 15'999'999'999, "x")), 15);
  // Size plays no part in being usable: a single byte will do if the disk has a serial and isn't
  // mounted.
  EXPECT_TRUE(net::net_disk_usable(disk("a", 1, "x")));
  EXPECT_FALSE(net::net_disk_usable(disk("a", 1, "x", true)));
}

// Ties go to the disk listed first: B before C at 2 TB, D before E at 8 GB. F is the largest but
// is mounted, and G with 1 GB can't hold the 3 GB image.
TEST(NetRestoreRules, TheProposalTakesTheLargestTargetAndTheSmallestStickThatFits) {
  const std::int64_t image = 3'000'000'000;
  const std::vector<Disk> disks{disk("/dev/sda", 500'000'000'000, "A"),   disk("/dev/sdb", 2'000'000'000'000, "B"),
                                disk("/dev/sdc", 2'000'000'000'000, "C"), disk("/dev/sdd", 8'000'000'000, "D"),
                                disk("/dev/sde", 8'000'000'000, "E"),     disk("/dev/sdf", 9'000'000'000'000, "F", true),
                                disk("/dev/sdg", 1'000'000'000, "G")};
  const auto pair = net::net_suggest_disks(disks, image);
  ASSERT_TRUE(pair.target && pair.stick);
  EXPECT_EQ(pair.target->path, "/dev/sdb");
  EXPECT_EQ(pair.stick->path, "/dev/sdd");
  // The two halves are proposed independently. Neither disk reaches 16 GB, so there is no target,
  // yet the 4 GB disk is still offered for the image; a caller has to check both before using
  // either.
  const auto small = net::net_suggest_disks({disk("/dev/sda", 8'000'000'000, "A"), disk("/dev/sdb", 4'000'000'000, "B")},
                                            image);
  EXPECT_FALSE(small.target.has_value());
  ASSERT_TRUE(small.stick.has_value());
  EXPECT_EQ(small.stick->path, "/dev/sdb");
  const auto alone = net::net_suggest_disks({disk("/dev/sda", 20'000'000'000, "A")}, image);
  EXPECT_TRUE(alone.target.has_value());
  EXPECT_FALSE(alone.stick.has_value());  // the target is never its own stick
  EXPECT_FALSE(net::net_suggest_disks({}, image).target.has_value());
}

// A request that passes the checks. The refusal cases start from it and spoil the value under
// test, so its fields must stay valid or those tests would report a different failure.
NetRestoreRequest request() {
  return NetRestoreRequest{"192.0.2.7", 22,     "root",  "SHA256:abcd", "T1", "S1", "vesk-restore.img",
                           kHex64,      123456, kHex64};
}

// Compared as text, so the wording, the key order and the order of the tags count. The expiration
// is 600 seconds after created_at: 1000 gives 1600.
TEST(NetRestoreRules, TheTwoUnsignedRequestsAreExact) {
  EXPECT_EQ(net::net_unsigned_rescue("pk", "1.2.3.4", "c1", 1000, false),
            R"({"content":"Put 1.2.3.4 into Hetzner rescue and restart it","created_at":1000,"kind":27305,)"
            R"("pubkey":"pk","tags":[["purpose","vesk-network-restore/1"],["step","rescue"],["host","1.2.3.4"],)"
            R"(["challenge","c1"],["expiration","1600"]]})");
  // Asking for the override adds one more tag at the very end, after the expiration.
  const json::Value with_override = json::parse(net::net_unsigned_rescue("pk", "1.2.3.4", "c1", 1000, true));
  EXPECT_EQ(json::dump(with_override.find("tags")->if_array()->back()), R"(["override","healthy"])");
  // With the largest signed 64-bit time, adding 600 gives 9223372036854776407, which no longer
  // fits that type. The sum has to be formed without signed overflow, or the tag would hold a
  // wrong time.
  const json::Value at_max =
      json::parse(net::net_unsigned_rescue("pk", "s", "c", std::numeric_limits<std::int64_t>::max(), false));
  EXPECT_EQ(json::dump(at_max.find("tags")->if_array()->back()), R"(["expiration","9223372036854776407"])");

  // The closing bracket is left off on purpose, so the same text can be finished plainly or
  // continued with the override tag. Numbers such as the port and the byte count are strings
  // inside tags.
  const std::string tags =
      R"([["purpose","vesk-network-restore/1"],["step","restore"],["host","192.0.2.7"],["port","22"],)"
      R"(["user","root"],["hostkey","SHA256:abcd"],["target","T1"],["stick","S1"],["image","vesk-restore.img"],)"
      R"(["sha256",")" + kHex64 + R"("],["bytes","123456"],["stickkey",")" + kHex64 +
      R"("],["challenge","c1"],["expiration","1600"])";
  EXPECT_EQ(net::net_unsigned_restore("pk", request(), "c1", 1000, false),
            R"({"content":"Restore VESK onto 192.0.2.7: ERASE disk T1, image on disk S1","created_at":1000,)"
            R"("kind":27305,"pubkey":"pk","tags":)" + tags + "]}");
  EXPECT_EQ(json::dump(*json::parse(net::net_unsigned_restore("pk", request(), "c1", 1000, true)).find("tags")),
            tags + R"(,["override","healthy"]])");
}

// The first case breaks two rules at once, equal serials that are also malformed, and must be
// reported as equal. The newline case keeps the SHA256: prefix, so it gets past the prefix rule
// and is stopped by the printable ASCII one.
TEST(NetRestoreRules, RequestValuesAreRefusedInOrder) {
  const struct {
    const char* why;
    // The challenge is passed separately because it is an argument of the call and not a field of
    // the request.
    void (*change)(NetRestoreRequest&, std::string&);
    const char* failure;
  } cases[] = {
      {"same serials", [](NetRestoreRequest& r, std::string&) { r.stick_serial = r.target_serial = "bad serial"; },
       "the restore disk and the image disk must differ"},
      {"bad serial", [](NetRestoreRequest& r, std::string&) { r.stick_serial = "S 1"; }, "unusable disk serial"},
      {"capital hash", [](NetRestoreRequest& r, std::string&) { r.sha256 = std::string(64, 'A'); },
       "image hash and stick key must be 64 lowercase hex"},
      {"short key", [](NetRestoreRequest& r, std::string&) { r.stick_pub = std::string(63, 'a'); },
       "image hash and stick key must be 64 lowercase hex"},
      {"no prefix", [](NetRestoreRequest& r, std::string&) { r.host_key = "MD5:ab"; },
       "host key fingerprint must be SHA256:..."},
      {"quote in host", [](NetRestoreRequest& r, std::string&) { r.host = "192.0.2.7\""; },
       "values must be printable ASCII"},
      {"newline in key", [](NetRestoreRequest& r, std::string&) { r.host_key = "SHA256:ab\ncd"; },
       "values must be printable ASCII"},
      {"empty challenge", [](NetRestoreRequest&, std::string& c) { c.clear(); }, "values must be printable ASCII"},
      {"empty image", [](NetRestoreRequest& r, std::string&) { r.image.clear(); }, "values must be printable ASCII"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one case's damage can't leak into the next.
    NetRestoreRequest r = request();
    std::string challenge = "c1";
    c.change(r, challenge);
    EXPECT_EQ(failure_text([&] { net::net_unsigned_restore("pk", r, challenge, 1, false); }),
              std::string("InvalidInput: invalid input: ") + c.failure)
        << c.why;
  }
  // The rescue request has a single message for both of its values, whether the challenge is empty
  // or the server contains a quote.
  for (const auto& [server, challenge] : std::vector<std::pair<std::string, std::string>>{{"1.2.3.4", ""},
                                                                                          {"1.2.\"3", "c1"}}) {
    // The named captures turn the structured bindings into ordinary references, as not every
    // compiler lets a lambda capture such bindings directly.
    EXPECT_EQ(failure_text([&, &challenge = challenge, &server = server] { net::net_unsigned_rescue("pk", server, challenge, 1, false); }),
              "InvalidInput: invalid input: server and challenge must be printable ASCII");
  }
}

// A job counts as running until finished_at holds a number, so the string "x" doesn't end it, nor
// does the phase failed alone. Cancelling needs a running job in connecting, checking, writing or
// verifying; from booting on it is too late.
TEST(NetRestoreRules, JobHeadlinesAndWhetherTheyCanBeCancelled) {
  const struct {
    const char* job;
    const char* headline;
    bool running, cancellable;
  } cases[] = {
      {R"({"phase":"connecting","host":"h"})", "Connecting to h\u2026", true, true},
      {R"({"phase":"checking","host":"h"})", "Checking the disks on h\u2026", true, true},
      {R"({"phase":"writing","bytes_done":1500000,"bytes_total":3000000})",
       "Writing the restore image: 50% (1 of 3 MB)", true, true},
      {R"({"phase":"writing","bytes_done":6000000,"bytes_total":"3000000"})",
       "Writing the restore image: 200% (6 of 3 MB)", true, true},
      {R"({"phase":"writing","bytes_total":3000000})", "Writing the restore image: 0% (0 of 3 MB)", true, true},
      {R"({"phase":"writing","bytes_done":9223372036854775807,"bytes_total":1})",
       "Writing the restore image: 922337203685477580700% (9223372036854 of 0 MB)", true, true},
      {R"({"phase":"writing","bytes_done":-9223372036854775808,"bytes_total":9223372036854775807})",
       "Writing the restore image: -100% (-9223372036854 of 9223372036854 MB)", true, true},
      {R"({"phase":"writing"})", "Writing the restore image\u2026", true, true},
      {R"({"phase":"writing","bytes_total":0})", "Writing the restore image\u2026", true, true},
      {R"({"phase":"writing","finished_at":5})", "Writing the restore image\u2026", false, false},
      {R"({"phase":"verifying","finished_at":"x"})", "Reading the image back to check every byte\u2026", true, true},
      {R"({"phase":"booting","host":"h"})", "Starting the restore image's installer on h\u2026", true, false},
      {R"({"phase":"installing","host":"h","target_serial":"T1"})",
       "Handed over: h is installing VESK onto disk T1.", true, false},
      {R"({"phase":"cancelled","finished_at":9})", "Cancelled. The restore disk was not touched.", false, false},
      {R"({"phase":"failed"})", "Stopped: the restore failed", true, false},
      {R"({"phase":"failed","error":"ssh refused"})", "Stopped: ssh refused", true, false},
      {R"({})", "?", true, false},
      {R"({"phase":"Writing"})", "Writing", true, false},
  };
  for (const auto& c : cases) {
    const auto view = net::NetJob(json::parse(c.job)).view();
    EXPECT_EQ(view.headline, c.headline) << c.job;
    EXPECT_EQ(view.running, c.running) << c.job;
    EXPECT_EQ(view.cancellable, c.cancellable) << c.job;
  }
  // Steps without a text are skipped and the others keep their order. The start time is read from
  // a string, and a missing byte count becomes 0.
  const auto view = net::NetJob(json::parse(
      R"({"id":"j1","steps":[{"says":"Connected"},{"x":1},{"says":null},{"says":"Disks checked"}],"started_at":"7"})"))
                        .view();
  EXPECT_EQ(view.steps, (std::vector<std::string>{"Connected", "Disks checked"}));
  EXPECT_EQ(view.id, "j1");
  EXPECT_EQ(view.started_at, 7);
  EXPECT_EQ(view.bytes_done, 0);
  // An empty object is a job, while null or a string is not. For hetzner the string "true" counts
  // as true but the number 1 doesn't.
  const struct {
    const char* status;
    bool has_job, hetzner;
  } statuses[] = {{"{}", false, false}, {R"({"job":null,"hetzner":"true"})", false, true},
                  {R"({"job":"j","hetzner":1})", false, false}, {R"({"job":{},"challenge":"c1"})", true, false}};
  for (const auto& s : statuses) {
    const auto status = net::NetStatus(json::parse(s.status)).view();
    EXPECT_EQ(status.job.has_value(), s.has_job) << s.status;
    EXPECT_EQ(status.hetzner, s.hetzner) << s.status;
  }
}

}  // namespace
