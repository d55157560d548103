// The principal voice outbox against the scripted server (presign, inject, launch and the presigned PUT on the same
// server over loopback http): one table of passes, the record file's bytes and reading rules, the wire bytes, the
// fixture mode, request ids that name nothing, queue racing a pass, time arithmetic at the edges, and passes that
// run one at a time.
#include "src/principal/principal_voice_outbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "kit/clock.h"
#include "kit/crypto/base64.h"
#include "kit/json/json.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/child_process.h"
#include "tests/support/failing_read.h"
#include "tests/support/file_faults.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrin::KestrinError;
using kestrin::PrincipalVoiceOutbox;
using kestrin::VoiceFlush;
using kestrin::VoiceSend;
using kestrin::VoiceSendOutcome;
using kestrin_test::ApiPeer;
using kestrin_test::ScriptedAnswer;
using testing_support::put;
using testing_support::slurp;

// Milliseconds since the epoch, and the base from which the table's creation and pass times are
// counted, so an age can be read straight off a row: a record kept at kT0 and a pass at kT0 +
// 1'800'001 make an age of one millisecond past 30 minutes.
constexpr std::int64_t kT0 = 1'700'000'000'000;
// These three texts are compared with last_error and with the words of Failed outcomes character
// for character, so a change of wording in the outbox has to be made here as well.
constexpr char kTooOld[] = "Not sent: it waited too long. Say it again.";
constexpr char kGone[] = "Not sent: the recording is gone. Say it again.";
constexpr char kNoConnection[] = "No connection. Check your internet and try again.";

// A repeated character gives a rid of the right length that render and files_left can shorten to
// one letter. The tags in use run from a to f in lower case; the same length in upper-case hex is
// refused, as TextsThatAreNoRequestIdNameNoFile shows.
std::string rid_of(char tag) { return std::string(32, tag); }

// The plainest live record: no slot, not uploaded, no attempts, in chat c1 unless told otherwise.
// Passing nullopt as the session makes it a recording that launches a new chat. The key is 43
// characters and a pad, 44 in all, the same length as the keys queue makes.
VoiceSend kept(char tag, std::int64_t created_at, std::optional<std::string> session = "c1") {
  VoiceSend record;
  record.rid = rid_of(tag);
  record.session = std::move(session);
  record.key_b64 = std::string(43, 'K') + "=";
  record.created_at = created_at;
  record.duration_ms = 900;
  return record;
}

// A recording with a slot at /up/old; uploaded, or handed to a background upload at `background_at`.
VoiceSend with_slot(VoiceSend record, const std::string& base) {
  // The base has to be the scripted server's own, since the upload goes to exactly this URL and
  // the tests look for it among the received requests. The old names differ from the new ones in
  // presign_answer, so a check can tell which slot a record ended up with.
  record.upload_url = base + "/up/old";
  record.public_url = "https://pub/old";
  return record;
}

// Leaves upload_url empty on purpose: once the uploaded flag is set, delivery needs just the
// public URL and the key, and rows built from this expect neither a presign nor a PUT.
VoiceSend uploaded(VoiceSend record) {
  record.uploaded = true;
  record.public_url = "https://pub/old";
  return record;
}

// "Delivered a c1 started", "NothingHeard a -", "Failed a c1 <words>": a rid shows as its repeated character.
std::string render(const VoiceSendOutcome& outcome) {
  // One letter is enough where the rid comes from rid_of. For a rid made by queue it is merely the
  // first character, so those tests build their expected text from record.rid.substr(0, 1).
  const auto tag = [](const std::string& rid) { return rid.empty() ? std::string("?") : rid.substr(0, 1); };
  const auto chat = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
  if (const auto* d = std::get_if<VoiceSendOutcome::Delivered>(&outcome.value)) {
    // An empty session is written as two quote marks so that a launch answered without a chat name
    // stays distinct from the dash, which stands for a recording that had no session at all.
    return "Delivered " + tag(d->rid) + " " + (d->session.empty() ? "\"\"" : d->session) +
           (d->started ? " started" : "");
  }
  if (const auto* n = std::get_if<VoiceSendOutcome::NothingHeard>(&outcome.value)) {
    return "NothingHeard " + tag(n->rid) + " " + chat(n->session);
  }
  // The last alternative is taken without a check. Should the variant gain a fourth one, std::get
  // throws here and the test fails instead of printing a wrong line.
  const auto& f = std::get<VoiceSendOutcome::Failed>(outcome.value);
  return "Failed " + tag(f.rid) + " " + chat(f.session) + " " + f.error;
}

// Keeps the order of the outcomes, so comparing the result with a list also checks the order in
// which the pass handled the recordings.
std::vector<std::string> rendered(const VoiceFlush& flush) {
  std::vector<std::string> out;
  for (const auto& outcome : flush.outcomes) out.push_back(render(outcome));
  return out;
}

// Gives the tests a folder of their own and a scripted server. State is set up by writing files
// directly and is read back through newly created outboxes, so what a check sees has gone through
// the disk and not through an object's memory.
class VoiceOutboxTest : public kestrin_test::ApiPeerSuite {
 protected:
  // Has to match the folder the outbox makes below the path it is given, because keep and the
  // hand-written files go straight into it.
  fs::path dir() const { return files_.path() / "voice-outbox"; }
  // Makes a new object at each call over the same folder. Two calls in one test therefore behave
  // like two runs of the program: an attempt count that grows from one call to the next must have
  // been saved in the record file.
  vesk::kit::ffi::Ref<PrincipalVoiceOutbox> outbox() {
    return PrincipalVoiceOutbox::create(peer_->base(), files_.path().string(), tokens_);
  }
  // Puts a recording in place without queue, so no presign is sent and nothing is encrypted. The
  // payload is a fixed text, which is enough because a pass uploads the bytes as they are. With
  // payload false the record stands alone, as after a lost file or once an upload is done.
  void keep(const VoiceSend& record, bool payload = true) {
    fs::create_directories(dir());
    put(dir() / (record.rid + ".json"), vesk::kit::json::to_text(record));
    if (payload) put(dir() / (record.rid + ".bin"), "sealed bytes");
  }
  // Every file name in the folder, sorted, a rid shown as its repeated character.
  // The recordings' files: the folder's pass lock aside.
  std::vector<std::string> files_left() const {
    std::vector<std::string> names;
    // With an error code, a missing folder gives an empty list in place of an exception, which the
    // row without a folder relies on.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir(), ec)) {
      std::string name = entry.path().filename().string();
      if (name == kestrin::voice_outbox::kPassLock) continue;
      // Shortens names that start with exactly 32 equal characters: for 32 times a followed by
      // .bin, the first differing character is at index 32, and cutting from index 31 leaves
      // a.bin. Names such as notes.txt and those of rids made by queue stay whole.
      if (name.size() > 32 && name.find_first_not_of(name[0]) == 32) name = name.substr(31);
      names.push_back(name);
    }
    // Directory order is unspecified, so without the sort the comparisons with fixed lists could
    // fail at random.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Keyed by the first character of the rid, so it suits tests whose records have different tags;
  // two records sharing a first character would leave just the later one in the map.
  std::map<char, VoiceSend> pending_by_tag() {
    std::map<char, VoiceSend> out;
    for (auto& record : outbox()->pending()) out[record.rid[0]] = record;
    return out;
  }
  // "METHOD path" of every request the server received.
  std::vector<std::string> requests_seen() {
    // Listed in the order of arrival and since the last reset of the server, so an equality check
    // on this list proves the sequence of calls and also that no further call was made.
    std::vector<std::string> out;
    for (const auto& request : peer_->requests()) out.push_back(request.method + " " + request.path());
    return out;
  }
  // The upload URL points back at the scripted server so that the PUT shows up among its requests.
  // The public URL is just text for the outbox to store and to repeat in the launch or inject
  // body.
  std::string presign_answer(const std::string& name) {
    return R"({"uploadUrl":")" + peer_->base() + "/up/" + name + R"(","publicUrl":"https://pub/)" + name +
           R"(","key":"k","rid":"r"})";
  }
  // Every route answers: the presign hands out /up/new, both slots take the upload, the chat calls succeed.
  void script_happy_server() {
    // Scripting a route again replaces its answer, so a test can call this first and then override
    // the one route it is about. Calling it afterwards would undo the override.
    peer_->script("POST", "/api/principal/voice/presign", 200, presign_answer("new"));
    peer_->script("PUT", "/up/old", 200);
    peer_->script("PUT", "/up/new", 200);
    peer_->script("POST", "/api/principal/voice/inject", 200, R"({"ok":true})");
    peer_->script("POST", "/api/principal/voice/launch", 200, R"({"ok":true,"session":"n1"})");
  }

  testing_support::TempFolder files_;
  // Shared by the outboxes a test creates. The wire test finds its token, tok-1, in the
  // x-session-token header of a launch.
  std::shared_ptr<kestrin_test::FakeTokens> tokens_ = std::make_shared<kestrin_test::FakeTokens>();
};

// ---- one table of passes

TEST_F(VoiceOutboxTest, PassesDeliverWaitOrGiveUpInTheOrderThingsWereSaid) {
  const std::string base = peer_->base();
  // Status and body are captured by copy because the returned function runs much later, in the
  // loop over the rows. It reaches peer_ without capturing this, so the server is not a member of
  // the single test object, and its scripts and requests have to be reset between rows.
  const auto inject_answer = [](int status, std::string body) {
    return [status, body] { peer_->script("POST", "/api/principal/voice/inject", status, body); };
  };
  using Check = std::function<void(const std::map<char, VoiceSend>&)>;
  // A row names just what differs from the defaults, but fields left out are still checked: no
  // outcomes, nothing remaining, an empty folder and no requests. A row that expects files to stay
  // must therefore say so.
  struct Row {
    std::string name{};
    std::vector<std::pair<VoiceSend, bool>> kept{};  // record, whether its payload exists
    std::function<void()> script{};                  // after the happy server
    std::function<void(const PrincipalVoiceOutbox&)> before{};
    std::int64_t now_ms = 0;
    std::vector<std::string> outcomes{};
    std::uint32_t remaining = 0;
    std::vector<std::string> files{};     // left in the folder
    std::vector<std::string> requests{};  // the server received
    Check check{};                        // on what pending lists afterwards
  };
  // Checks a recording that waits: its count, its words and that it is not dead. If b was kept
  // too, its count of 0 shows that the pass stopped at a without trying the one behind it. A
  // missing a makes at throw, which fails the row.
  const auto waits_with = [](int attempts, std::optional<std::string> words) -> Check {
    return [attempts, words](const std::map<char, VoiceSend>& left) {
      EXPECT_EQ(left.at('a').attempts, attempts);
      EXPECT_EQ(left.at('a').last_error, words);
      EXPECT_FALSE(left.at('a').dead);
      if (left.count('b')) {
        EXPECT_EQ(left.at('b').attempts, 0);
      }
    };
  };
  // A recording whose slot was given to a background upload at the time given. Until that
  // hand-over is 10 minutes old the pass leaves the upload alone and waits, so two uploads do not
  // run side by side.
  const auto slot_handed_over_at = [&](std::int64_t at) {
    auto r = with_slot(kept('a', kT0), base);
    r.background_upload_at = at;
    return r;
  };
  // Plays a background upload that starts at kT0 + 1 and has ended before the pass at kT0 + 2. The
  // pass acts at once, although the hand-over is one millisecond old, so reporting the end must
  // also end the wait. Status 0 stands for an upload that got no answer.
  const auto background = [](std::uint16_t status) {
    return [status](const PrincipalVoiceOutbox& o) {
      o.upload_started(rid_of('a'), kT0 + 1);
      o.upload_finished(rid_of('a'), status);
    };
  };
  // Already given up with its own words. The pass must neither report it a second time nor let it
  // hold the recording behind it, and its files stay until they are discarded.
  VoiceSend dead_one = kept('a', kT0);
  dead_one.dead = true;
  dead_one.last_error = "gone";
  // At the pass time of kT0 + 605'000 this hand-over is 599'999 ms old, one short of the 10
  // minutes, while the row before it has exactly 600'000 and is taken over. The attempts go from 2
  // to 3 and the earlier words are cleared, since waiting for an upload is no error.
  VoiceSend waited_before = slot_handed_over_at(kT0 + 5'001);
  waited_before.attempts = 2;
  waited_before.last_error = "earlier words";
  const std::string too_old = std::string("Failed a c1 ") + kTooOld;
  const std::string went_wrong = "Something went wrong. We've been told.";
  const std::vector<std::string> both_files = {"a.bin", "a.json"};
  // The full path of a recording without a slot: presign, upload, inject. A row that expects a
  // shorter list proves that a step was skipped, as with a kept slot or a finished upload.
  const std::vector<std::string> deliver_a = {"POST /api/principal/voice/presign", "PUT /up/new",
                                              "POST /api/principal/voice/inject"};
  const std::vector<std::string> inject = {"POST /api/principal/voice/inject"};
  // clang-format off
  std::vector<Row> rows = {
      {.name = "exactly 30 minutes old is still tried", .kept = {{kept('a', kT0), true}},
       .now_ms = kT0 + 1'800'000, .outcomes = {"Delivered a c1"}, .requests = deliver_a},
      {.name = "one ms older dies and the pass goes on",
       .kept = {{kept('a', kT0), true}, {kept('b', kT0 + 1, std::nullopt), true}},
       .now_ms = kT0 + 1'800'001, .outcomes = {too_old, "Delivered b n1 started"}, .files = both_files,
       .requests = {"POST /api/principal/voice/presign", "PUT /up/new", "POST /api/principal/voice/launch"},
       .check = [](const auto& left) {
         // At this time a is 1'800'001 ms old and b exactly 1'800'000, so the limit falls between
         // them. A dead recording keeps both files and stays in pending, yet it is not counted in
         // remaining, which this row leaves at 0.
         EXPECT_TRUE(left.at('a').dead);
         EXPECT_EQ(left.at('a').last_error, kTooOld);
       }},
      {.name = "an uploaded recording too old dies as well", .kept = {{uploaded(kept('a', kT0)), false}},
       .now_ms = kT0 + 1'800'001, .outcomes = {too_old}, .files = {"a.json"}},
      {.name = "a background upload handed over 10 minutes ago is taken over",
       .kept = {{slot_handed_over_at(kT0 + 5'000), true}}, .now_ms = kT0 + 605'000,
       .outcomes = {"Delivered a c1"}, .requests = {"PUT /up/old", "POST /api/principal/voice/inject"}},
      {.name = "a background upload one ms younger holds the pass",
       .kept = {{waited_before, true}, {kept('b', kT0 + 10), true}}, .now_ms = kT0 + 605'000, .remaining = 2,
       .files = {"a.bin", "a.json", "b.bin", "b.json"}, .check = waits_with(3, std::nullopt)},
      {.name = "an uploaded recording is delivered without its payload",
       .kept = {{uploaded(kept('a', kT0)), false}}, .now_ms = kT0 + 1, .outcomes = {"Delivered a c1"},
       .requests = inject},
      {.name = "a lost payload ends a recording not uploaded",
       .kept = {{kept('a', kT0), false}, {kept('b', kT0 + 1), true}}, .now_ms = kT0 + 2,
       .outcomes = {std::string("Failed a c1 ") + kGone, "Delivered b c1"}, .files = {"a.json"},
       .requests = deliver_a, .check = [](const auto& left) { EXPECT_EQ(left.at('a').last_error, kGone); }},
      {.name = "a refused slot is presigned again and a second refusal waits",
       .kept = {{with_slot(kept('a', kT0), base), true}},
       .script = [&] {
         // Both slots refuse, which shows the bound on retries: the old slot, one new presign, the
         // new slot, then stop. A pass that presigned after each refusal would not end while the
         // store says 403.
         peer_->script("PUT", "/up/old", 403);
         peer_->script("PUT", "/up/new", 403);
       },
       .now_ms = kT0 + 1, .remaining = 1, .files = both_files,
       .requests = {"PUT /up/old", "POST /api/principal/voice/presign", "PUT /up/new"},
       .check = [](const auto& left) {
         // The refused URL is dropped so that the next pass asks for a new slot. The public URL of
         // the second slot stays behind, which does no harm: it is the uploaded flag, not this
         // URL, that says the bytes are there.
         EXPECT_EQ(left.at('a').upload_url, std::nullopt);
         EXPECT_EQ(left.at('a').public_url, "https://pub/new");
         // The words are those for a 403, but the recording waits with one attempt counted. A 403
         // from the chat calls would end it instead, as the verdict table at the end shows.
         EXPECT_EQ(left.at('a').last_error, "Your access has ended.");
         EXPECT_EQ(left.at('a').attempts, 1);
       }},
      {.name = "a refused slot presigned again delivers", .kept = {{with_slot(kept('a', kT0), base), true}},
       .script = [&] { peer_->script("PUT", "/up/old", 403); }, .now_ms = kT0 + 1,
       .outcomes = {"Delivered a c1"},
       .requests = {"PUT /up/old", "POST /api/principal/voice/presign", "PUT /up/new",
                    "POST /api/principal/voice/inject"}},
      {.name = "an upload with no answer waits without a second try",
       .kept = {{with_slot(kept('a', kT0), base), true}},
       .script = [&] { peer_->script("PUT", "/up/old", {ScriptedAnswer::dropped()}); }, .now_ms = kT0 + 1,
       .remaining = 1, .files = both_files, .requests = {"PUT /up/old"},
       .check = [](const auto& left) {
         // An upload made by the pass gives up its slot even when no answer came, so the next pass
         // presigns again. A background upload without an answer is treated differently: the next
         // row expects its PUT to go to /up/old.
         EXPECT_EQ(left.at('a').upload_url, std::nullopt);
         EXPECT_EQ(left.at('a').public_url, "https://pub/old");
         EXPECT_EQ(left.at('a').last_error, kNoConnection);
       }},
      {.name = "a background upload that got no answer keeps its slot",
       .kept = {{with_slot(kept('a', kT0), base), true}}, .before = background(0), .now_ms = kT0 + 2,
       .outcomes = {"Delivered a c1"}, .requests = {"PUT /up/old", "POST /api/principal/voice/inject"}},
      {.name = "a background upload answered 503 keeps its slot",
       .kept = {{with_slot(kept('a', kT0), base), true}}, .before = background(503), .now_ms = kT0 + 2,
       .outcomes = {"Delivered a c1"}, .requests = {"PUT /up/old", "POST /api/principal/voice/inject"}},
      {.name = "a background upload refused 403 is presigned again",
       .kept = {{with_slot(kept('a', kT0), base), true}}, .before = background(403), .now_ms = kT0 + 2,
       .outcomes = {"Delivered a c1"}, .requests = deliver_a},
      {.name = "a background upload that succeeded is only delivered",
       .kept = {{with_slot(kept('a', kT0), base), false}}, .before = background(204), .now_ms = kT0 + 2,
       .outcomes = {"Delivered a c1"}, .requests = inject},
      {.name = "nothing heard drops the recording", .kept = {{uploaded(kept('a', kT0)), true}},
       .script = inject_answer(422, R"({"error":"nothing_heard"})"), .now_ms = kT0 + 1,
       .outcomes = {"NothingHeard a c1"}, .requests = inject},
      {.name = "another 422 gives up and the pass goes on",
       .kept = {{uploaded(kept('a', kT0)), true}, {uploaded(kept('b', kT0 + 1)), true}},
       .script = inject_answer(422, R"({"error":"unusable"})"), .now_ms = kT0 + 2,
       .outcomes = {"Failed a c1 " + went_wrong, "Failed b c1 " + went_wrong},
       .files = {"a.bin", "a.json", "b.bin", "b.json"}, .requests = {inject[0], inject[0]}},
      {.name = "a presign refused 400 gives up", .kept = {{kept('a', kT0), true}},
       .script = [&] { peer_->script("POST", "/api/principal/voice/presign", 400, R"({"error":"bad target"})"); },
       .now_ms = kT0 + 1, .outcomes = {"Failed a c1 " + went_wrong}, .files = both_files,
       .requests = {"POST /api/principal/voice/presign"}},
      {.name = "a launch naming no chat is delivered into none",
       .kept = {{uploaded(kept('a', kT0, std::nullopt)), true}},
       .script = [&] { peer_->script("POST", "/api/principal/voice/launch", 200, R"({"ok":false})"); },
       .now_ms = kT0 + 1, .outcomes = {"Delivered a \"\" started"},
       .requests = {"POST /api/principal/voice/launch"}},
      {.name = "an inject naming no chat lands in its own", .kept = {{uploaded(kept('a', kT0, "mine")), true}},
       .now_ms = kT0 + 1, .outcomes = {"Delivered a mine"}, .requests = inject},
      {.name = "equal times go in rid order",
       .kept = {{uploaded(kept('b', kT0)), true}, {uploaded(kept('a', kT0)), true}}, .now_ms = kT0 + 1,
       .outcomes = {"Delivered a c1", "Delivered b c1"}, .requests = {inject[0], inject[0]}},
      {.name = "a dead recording is passed over",
       .kept = {{dead_one, true}, {uploaded(kept('b', kT0 + 1)), true}}, .now_ms = kT0 + 2,
       .outcomes = {"Delivered b c1"}, .files = both_files, .requests = inject},
      {.name = "no folder", .now_ms = kT0},
  };
  // clang-format on
  for (const auto& [status, words] :
       std::vector<std::pair<int, std::string>>{{409, went_wrong},
                                                {429, "That is the limit for today. Please try again tomorrow."},
                                                {401, "Your access has ended."},
                                                {408, went_wrong},
                                                {503, went_wrong}}) {
    // Statuses that may pass with time leave a alive with one attempt and the words for that
    // status. The server sees one inject though two recordings were ready: b must not overtake a,
    // or the chat would receive things in another order than they were said.
    rows.push_back({.name = "a refusal for later waits and holds the ones behind: " + std::to_string(status),
                    .kept = {{uploaded(kept('a', kT0)), true}, {uploaded(kept('b', kT0 + 1)), true}},
                    .script = inject_answer(status, R"({"error":"later"})"),
                    .now_ms = kT0 + 2,
                    .remaining = 2,
                    .files = {"a.bin", "a.json", "b.bin", "b.json"},
                    .requests = inject,
                    .check = waits_with(1, words)});
  }

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Forgets the previous row's scripts and requests; otherwise a 403 scripted there would still
    // answer here and requests_seen would list both rows.
    peer_->reset();
    std::error_code ec;
    fs::remove_all(dir(), ec);
    script_happy_server();
    if (row.script) row.script();
    // Records go in after the folder was removed, and keep is what creates it. A row that keeps
    // nothing therefore runs its pass with no folder at all, which is the point of the last row in
    // the table.
    for (const auto& [record, payload] : row.kept) keep(record, payload);
    const auto box = outbox();
    // Uses the same outbox as the pass, before it starts, the way reports from a background upload
    // would arrive between two passes.
    if (row.before) row.before(*box);
    const VoiceFlush flush = box->flush(row.now_ms);
    EXPECT_EQ(rendered(flush), row.outcomes);
    EXPECT_EQ(flush.remaining, row.remaining);
    EXPECT_EQ(files_left(), row.files);
    // Compares order and number, so a repeated upload or a second delivery fails the row even when
    // the outcomes look right.
    EXPECT_EQ(requests_seen(), row.requests);
    // The map comes from a new outbox, so the check is on what the pass wrote to the record files.
    if (row.check) row.check(pending_by_tag());
  }

  // An empty folder is no different from none.
  std::error_code ec;
  fs::remove_all(dir(), ec);
  fs::create_directories(dir());
  const VoiceFlush empty = outbox()->flush(kT0);
  EXPECT_TRUE(empty.outcomes.empty());
  EXPECT_EQ(empty.remaining, 0u);
  EXPECT_TRUE(outbox()->pending().empty());
}

TEST_F(VoiceOutboxTest, RecordFilesThatDoNotReadAreNeverListedDeliveredOrDeleted) {
  script_happy_server();
  keep(uploaded(kept('c', kT0)));
  fs::create_directories(dir());
  const std::string a = rid_of('a'), b = rid_of('b');
  // A well-formed record except that rid appears twice. Reading refuses repeated members instead
  // of picking one of the two values.
  put(dir() / (a + ".json"),
      R"({"rid":")" + a + R"(","rid":")" + a + R"(","keyB64":"k","createdAt":1,"durationMs":1})");
  // Lacks createdAt, without which its age cannot be judged. It claims to be uploaded, so a reader
  // that filled in a default would put it in line for delivery.
  put(dir() / (b + ".json"), R"({"rid":")" + b + R"(","keyB64":"k","durationMs":1,"uploaded":true})");
  put(dir() / "notes.txt", "not a record");
  EXPECT_EQ(outbox()->pending().size(), 1u);
  // Neither unreadable record holds up the good one or counts in remaining. Both stay on disk,
  // since a file that cannot be understood is no proof that the recording is finished.
  const VoiceFlush flush = outbox()->flush(kT0 + 1);
  EXPECT_EQ(rendered(flush), (std::vector<std::string>{"Delivered c c1"}));
  EXPECT_EQ(flush.remaining, 0u);
  EXPECT_EQ(files_left(), (std::vector<std::string>{"a.json", "b.json", "notes.txt"}));
  outbox()->discard(a);  // a request id still names its files
  EXPECT_EQ(files_left(), (std::vector<std::string>{"b.json", "notes.txt"}));
}

TEST_F(VoiceOutboxTest, APayloadThatCannotBeReadWaitsAndIsNeverUploadedInPart) {
  using testing_support::FailingRead;
  // A payload that is present but does not read is a different case from a missing one. The
  // missing one ends the recording with the words in kGone; this one may read later, so the
  // recording waits. Both ways of failing must give that same result.
  for (const FailingRead kind : {FailingRead::Folder, FailingRead::Eio}) {
    SCOPED_TRACE(testing_support::name_of(kind));
    peer_->reset();
    std::error_code ec;
    fs::remove_all(dir(), ec);
    script_happy_server();
    // Keeps the record without a payload, so the failing file can take the payload's place at the
    // same path.
    keep(kept('a', kT0), false);
    keep(kept('b', kT0 + 1));
    testing_support::make_failing_read(dir() / (rid_of('a') + ".bin"), kind);

    // Each pass uses a new outbox, so the count going from 1 to 2 comes from the record file. Both
    // passes run at the same time value, which shows that a retry does not depend on the clock
    // moving on.
    for (int pass = 1; pass <= 2; ++pass) {
      const VoiceFlush flush = outbox()->flush(kT0 + 10);
      EXPECT_TRUE(flush.outcomes.empty());
      EXPECT_EQ(flush.remaining, 2u);
      // Not even a presign goes out, so the payload is read before a slot is asked for.
      EXPECT_TRUE(requests_seen().empty()) << "nothing is uploaded, nothing behind it delivered";
      EXPECT_EQ(files_left(), (std::vector<std::string>{"a.bin", "a.json", "b.bin", "b.json"}));
      const auto left = pending_by_tag();
      EXPECT_EQ(left.at('a').attempts, pass);
      EXPECT_FALSE(left.at('a').dead);
      EXPECT_FALSE(left.at('a').uploaded);
      EXPECT_EQ(left.at('a').last_error, "Something went wrong. We've been told.");
    }

    // Once it reads again, the whole payload goes up.
    fs::remove_all(dir() / (rid_of('a') + ".bin"));
    put(dir() / (rid_of('a') + ".bin"), "sealed bytes");
    const VoiceFlush flush = outbox()->flush(kT0 + 20);
    EXPECT_EQ(rendered(flush), (std::vector<std::string>{"Delivered a c1", "Delivered b c1"}));
    const auto requests = peer_->requests();
    // The first PUT belongs to a, which was created one millisecond before b and so goes first.
    // Its body must be the entire text, not a part left from the failed reads.
    const auto upload = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "PUT"; });
    ASSERT_NE(upload, requests.end());
    EXPECT_EQ(upload->body, "sealed bytes");
  }

  // A record file that cannot be read is not listed, and stays.
  std::error_code ec;
  fs::remove_all(dir(), ec);
  script_happy_server();
  keep(uploaded(kept('c', kT0)));
  fs::create_directories(dir());
  // The same failure on a record file has another result: without its record nothing is known of
  // the recording, so it is not listed and gets no attempt count, and the pass delivers c as if d
  // were not there.
  testing_support::make_failing_read(dir() / (rid_of('d') + ".json"), FailingRead::Eio);
  EXPECT_EQ(rendered(outbox()->flush(kT0 + 1)), (std::vector<std::string>{"Delivered c c1"}));
  EXPECT_EQ(files_left(), (std::vector<std::string>{"d.json"}));
}

// ---- the record file

TEST_F(VoiceOutboxTest, AFreshRecordingIsKeptSealedInTwoFiles) {
  // With the presign failing, queue still returns a record and does not throw. Keeping the
  // recording comes first, and a slot can be fetched by a later pass.
  peer_->script("POST", "/api/principal/voice/presign", 503, "down");
  const std::vector<std::uint8_t> audio = {'R', 'I', 'F', 'F', 0, 1, 2, 250};
  const VoiceSend record = outbox()->queue(std::nullopt, audio, 4'250, kT0);
  ASSERT_TRUE(kestrin::voice_outbox::is_rid(record.rid));
  // 32 bytes of key in base64: 11 groups of 4 characters make 44, the last one padded.
  EXPECT_EQ(record.key_b64.size(), 44u);
  EXPECT_EQ(record.upload_url, std::nullopt);
  // Fixes the file byte for byte. A missing session is written as null, while the slot, the
  // background time and the last error are left out when they are absent. Changing order or names
  // here changes what files already on a device look like.
  EXPECT_EQ(slurp(dir() / (record.rid + ".json")),
            R"({"rid":")" + record.rid + R"(","session":null,"keyB64":")" + record.key_b64 +
                R"(","createdAt":1700000000000,"durationMs":4250,"uploaded":false,"attempts":0,"dead":false})");
  EXPECT_EQ(outbox()->payload_path(record.rid), (dir() / (record.rid + ".bin")).string());
  const std::string payload = slurp(dir() / (record.rid + ".bin"));
  // Nonce, ciphertext and tag in one piece: 12 + 8 + 16 = 36 bytes for the 8 bytes of audio.
  EXPECT_EQ(payload.size(), 12 + audio.size() + 16);
  // Opening the payload in Python checks the layout and the key against a second implementation;
  // decrypting with the same code that sealed it could hide a mistake made on both sides. Base64
  // carries the bytes because the audio holds 0 and 250, which do not go into JSON as plain text.
  const std::string opened = kestrin_test::run_peer(
      {"python3", kestrin_test::peer_path("aes_gcm_open.py")},
      R"({"payload":")" + vesk::kit::base64::encode(payload) + R"(","key":")" + record.key_b64 + R"("})");
  EXPECT_EQ(opened, vesk::kit::base64::encode(std::string(audio.begin(), audio.end())));

  // Every member present: the full order, and the same record read back.
  VoiceSend full = kept('d', -5, "chat \"1\"");
  // Values chosen to strain the writer: quotes in the session need escaping, the creation time is
  // negative, and the background time is the smallest 64-bit number, which has to be written in
  // full without passing through a floating-point value.
  full.upload_url = "u";
  full.public_url = "p";
  full.uploaded = true;
  full.background_upload_at = std::numeric_limits<std::int64_t>::min();
  full.attempts = 7;
  full.last_error = "w";
  full.dead = true;
  const std::string text = vesk::kit::json::to_text(full);
  EXPECT_EQ(text, R"({"rid":")" + full.rid + R"(","session":"chat \"1\"","keyB64":")" + full.key_b64 +
                      R"(","createdAt":-5,"durationMs":900,"uploadUrl":"u","publicUrl":"p","uploaded":true,)"
                      R"("backgroundUploadAt":-9223372036854775808,"attempts":7,"lastError":"w","dead":true})");
  // The second argument is the rid the file is named after, and the record must carry the same
  // one. Equality over the whole record shows that nothing is lost between writing and reading.
  EXPECT_EQ(kestrin::voice_outbox::read_record(text, full.rid), full);
}

// A queue whose payload or record cannot be written, flushed or renamed, or whose folder cannot be flushed, fails
// with the file system's error and leaves nothing: no record that could outlive its payload, no payload or temporary file that nothing names.
TEST_F(VoiceOutboxTest, AQueueThatCannotKeepItsFilesLeavesNone) {
  using testing_support::FileCall;
  // Each case sets either size_limit or call. The limits pick the file that fails: 1000 bytes of
  // audio make a payload of 1028, over the limit of 64, while 10 bytes make 38, under the limit of
  // 100, so there the payload is written and the record of about 170 fails.
  struct Case {
    const char* what;
    std::size_t audio;                       // bytes of audio; the payload is 28 more, the record about 170
    std::optional<std::uint64_t> size_limit;  // a file-size limit on the process
    std::optional<FileCall> call;             // or a call that fails for files whose name ends so
    const char* name_end;
    int pass_first = 0;  // matching calls that go through before one fails
  } cases[] = {
      {"payload write", 1000, 64, {}, ""},
      {"payload flush", 10, {}, FileCall::Fsync, ".bin.tmp"},
      {"payload rename", 10, {}, FileCall::Rename, ".bin"},
      {"record write", 10, 100, {}, ""},
      {"record flush", 10, {}, FileCall::Fsync, ".json.tmp"},
      {"record rename", 10, {}, FileCall::Rename, ".json"},
      {"folder flush after the payload", 10, {}, FileCall::Fsync, "/voice-outbox"},
      // The record's rename reached the folder: the record goes too, or a pass would take it for a recording.
      {"folder flush after the record", 10, {}, FileCall::Fsync, "/voice-outbox", 1},
  };
  // One outbox serves all cases, so a failed queue must also leave the object able to take the
  // next call.
  const auto box = outbox();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> audio(c.audio, 7);
    // The faults are optionals so that just one is set up per case and both can be ended by hand
    // before the folder is inspected. Their destructors would run too late, at the end of the loop
    // body.
    std::optional<testing_support::FileSizeLimit> limit;
    std::optional<testing_support::FailingCall> failing;
    if (c.size_limit) {
      limit.emplace(*c.size_limit);
    } else {
      // A failing flush reports EIO and a failing rename ENOSPC. Reading c.call without a check is
      // right as long as a case without a size limit names a call.
      failing.emplace(*c.call, c.name_end, c.call == FileCall::Fsync ? EIO : ENOSPC, c.pass_first);
    }
    try {
      box->queue("c1", audio, 10, kT0);
      ADD_FAILURE() << "queued";
    } catch (const KestrinError& e) {
      // Other KestrinError kinds fail this check, and another exception type would leave the try
      // block and fail the test, so callers can count on the file system's error.
      EXPECT_TRUE(std::holds_alternative<KestrinError::Io>(e.value)) << e.display();
    }
    if (failing) {
      EXPECT_GE(failing->failed(), 1);  // the clean-up's own flush of the folder may fail too
    }
    // The faults are lifted before the folder is listed and before the next case starts, so they
    // touch nothing but the queue call.
    limit.reset();
    failing.reset();
    EXPECT_EQ(files_left(), std::vector<std::string>{});
    EXPECT_TRUE(box->pending().empty());
  }
  EXPECT_TRUE(peer_->requests().empty()) << "no slot is asked for a recording that is not kept";
}

// What a failed queue or a crash between a payload and its record left, which no record names, goes at the first
// pass more than an hour after it was last written. The files of a kept record, younger leftovers and files that
// are no recording's stay.
TEST_F(VoiceOutboxTest, APassClearsLeftoversNoRecordNamesAfterAnHour) {
  // A dead record still names its files. Being dead, it also keeps the pass from having anything
  // to send, so the clearing is seen by itself.
  VoiceSend dead = kept('a', kT0);
  dead.dead = true;
  dead.last_error = "w";
  keep(dead);
  // Writes a file and then sets its modification time back. The time is split into seconds and
  // nanoseconds to keep the milliseconds: kT0 - 3'600'001 is 1'699'996'399'999, that is
  // 1'699'996'399 s and 999'000'000 ns. Whole seconds would blur the limit of one millisecond that
  // the test is about.
  const auto written_at = [&](const std::string& name, std::int64_t ms) {
    put(dir() / name, "bytes");
    const timespec at{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000 * 1'000'000)};
    const timespec both[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir() / name).c_str(), both, 0), 0);
  };
  const std::int64_t hour = 3'600'000;
  // The three kinds of file a queue can leave behind. Those of b are one millisecond past the hour
  // and go; those of c are exactly an hour old and stay, so the comparison is strict.
  for (const char* suffix : {".bin", ".bin.tmp", ".json.tmp"}) {
    written_at(rid_of('b') + suffix, kT0 - hour - 1);
    written_at(rid_of('c') + suffix, kT0 - hour);
  }
  // These two are well past the hour but belong to a, whose record exists, so age alone does not
  // remove a file. The second line replaces the payload that keep wrote with an old one.
  written_at(rid_of('a') + ".json.tmp", kT0 - 2 * hour);
  written_at(rid_of('a') + ".bin", kT0 - 2 * hour);
  written_at("notes.txt", kT0 - 2 * hour);
  // Starts with a valid rid but has an ending the outbox does not use, so it counts as a
  // stranger's file like notes.txt and is left alone.
  written_at(rid_of('d') + ".bin.old", kT0 - 2 * hour);

  const VoiceFlush flush = PrincipalVoiceOutbox::fixture(files_.path().string())->flush(kT0);
  EXPECT_EQ(flush.remaining, 0u);
  EXPECT_EQ(files_left(), (std::vector<std::string>{"a.bin", "a.json", "a.json.tmp", "c.bin", "c.bin.tmp",
                                                    "c.json.tmp", "d.bin.old", "notes.txt"}));
}

// A queue stopped between its payload and its record, and a pass handed a clock two hours ahead: by this device's
// clock, which stamped the payload, it is fresh, so it stays, and the queue's record finds it when it goes on.
TEST_F(VoiceOutboxTest, ALeftoverIsOldOnlyByBothClocks) {
  // The real clock is needed here because the file system stamps new files with it. With kT0 a
  // file written now would not look fresh to a pass.
  const std::int64_t device_now = vesk::kit::now_ms();
  const std::string young = rid_of('e');
  fs::create_directories(dir());
  put(dir() / (young + ".bin"), "sealed");
  VoiceSend record = kept('e', device_now);
  // By the clock handed in, the payload is about two hours old, past the hour; by the device's
  // clock it was written a moment ago. The younger of the two ages decides.
  const VoiceFlush ahead = PrincipalVoiceOutbox::fixture(files_.path().string())->flush(device_now + 7'200'000);
  EXPECT_EQ(ahead.remaining, 0u);
  EXPECT_TRUE(fs::exists(dir() / (young + ".bin"))) << "a payload still being queued was swept";
  keep(record);
  const auto kept_now = outbox()->pending();
  ASSERT_EQ(kept_now.size(), 1u);
  EXPECT_TRUE(fs::exists(dir() / (young + ".bin")));

  // Old by this device's clock but not by the pass's: it stays too.
  const std::string stale = rid_of('f');
  put(dir() / (stale + ".bin.tmp"), "half");
  const std::int64_t two_hours_ago = device_now - 7'200'000;
  const timespec at{static_cast<time_t>(two_hours_ago / 1000), 0};
  const timespec both[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir() / (stale + ".bin.tmp")).c_str(), both, 0), 0);
  // Seen from this pass the file is a second or two old, although the device's clock makes it two
  // hours. The pass after it is handed the device's time, both ages are over an hour, and the file
  // goes.
  PrincipalVoiceOutbox::fixture(files_.path().string())->flush(two_hours_ago + 1000);
  EXPECT_TRUE(fs::exists(dir() / (stale + ".bin.tmp")));
  PrincipalVoiceOutbox::fixture(files_.path().string())->flush(device_now);
  EXPECT_FALSE(fs::exists(dir() / (stale + ".bin.tmp"))) << "old by both clocks";
}

// Needs no folder or server: read_record takes the text and the rid of the file name and gives
// either a whole record or nothing, never one with parts missing.
TEST(VoiceRecordTest, ReadingTakesWhatIsThereAndRefusesWhatIsNot) {
  const std::string rid = rid_of('e');
  // Ends in a comma, so a row adds the remaining members and the closing brace. Rows that test the
  // rid itself write the whole text.
  const std::string head = R"({"rid":")" + rid + R"(",)";
  struct Row {
    std::string text;
    std::optional<std::string> session;  // when it reads
    bool reads;
    std::function<void(const VoiceSend&)> check;
  };
  // The required members are rid, keyB64, createdAt and durationMs. Null reads as absent for the
  // optional members but not for uploaded, which is refused. Unknown members are passed over. An
  // attempts value of 2147483648 is one more than a 32-bit signed number holds and refuses the
  // record instead of wrapping to a negative count.
  const Row rows[] = {
      {head + R"("keyB64":"k","createdAt":1,"durationMs":2})", std::nullopt, true,
       [](const VoiceSend& r) {
         EXPECT_FALSE(r.uploaded);
         EXPECT_EQ(r.attempts, 0);
         EXPECT_FALSE(r.dead);
         EXPECT_EQ(r.upload_url, std::nullopt);
       }},
      {head + R"("session":null,"uploadUrl":null,"publicUrl":null,"backgroundUploadAt":null,"lastError":null,)"
              R"("keyB64":"k","createdAt":1,"durationMs":2,"extra":{"x":[1]}})",
       std::nullopt,
       true,
       {}},
      {head + R"("session":"s","keyB64":"k","createdAt":1,"durationMs":2,"attempts":3,"dead":true})", "s", true,
       [](const VoiceSend& r) {
         EXPECT_EQ(r.attempts, 3);
         EXPECT_TRUE(r.dead);
       }},
      {head + R"("keyB64":"k","durationMs":2})", std::nullopt, false, {}},
      {head + R"("createdAt":1,"durationMs":2})", std::nullopt, false, {}},
      {head + R"("keyB64":"k","createdAt":1})", std::nullopt, false, {}},
      {R"({"keyB64":"k","createdAt":1,"durationMs":2})", std::nullopt, false, {}},
      {head + R"("keyB64":"k","createdAt":1,"createdAt":1,"durationMs":2})", std::nullopt, false, {}},
      {head + R"("keyB64":"k","createdAt":1.5,"durationMs":2})", std::nullopt, false, {}},
      {head + R"("keyB64":"k","createdAt":1,"durationMs":2,"uploaded":null})", std::nullopt, false, {}},
      {head + R"("keyB64":"k","createdAt":1,"durationMs":2,"attempts":2147483648})", std::nullopt, false, {}},
      {head + R"("keyB64":"k","createdAt":1,"durationMs":2} x)", std::nullopt, false, {}},
      // The rid must be a request id and the file's own name.
      {R"({"rid":"../x","keyB64":"k","createdAt":1,"durationMs":2})", std::nullopt, false, {}},
      {R"({"rid":")" + rid_of('f') + R"(","keyB64":"k","createdAt":1,"durationMs":2})", std::nullopt, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The rid given stands for the file's name. The last row carries a well-formed rid made of f,
    // which is refused because it is not this one; otherwise a copied or renamed file could act on
    // another recording's files.
    const auto record = kestrin::voice_outbox::read_record(row.text, rid);
    ASSERT_EQ(record.has_value(), row.reads);
    if (!record) continue;
    EXPECT_EQ(record->session, row.session);
    if (row.check) row.check(*record);
  }
}

// ---- the wire

TEST_F(VoiceOutboxTest, TheWireSendsItsBytesAsTheServerExpects) {
  script_happy_server();
  // No session means a launch, a session means an inject. The choice shows twice on the wire: in
  // the target of the presign and in the path of the call after the upload.
  const VoiceSend launch = outbox()->queue(std::nullopt, {1, 2, 3}, 10, kT0);
  const VoiceSend inject = outbox()->queue("s", {4, 5}, 10, kT0 + 1);
  // With the presign answering, queue itself fetches the slot and saves it, so the later pass can
  // begin with the upload.
  EXPECT_EQ(launch.upload_url, peer_->base() + "/up/new");
  EXPECT_EQ(launch.public_url, "https://pub/new");
  // The records queue returned equal those read from disk, slot included, and come in the order of
  // their creation times.
  EXPECT_EQ(outbox()->pending(), (std::vector<VoiceSend>{launch, inject}));
  const VoiceFlush flush = outbox()->flush(kT0 + 2);
  ASSERT_EQ(rendered(flush), (std::vector<std::string>{"Delivered " + launch.rid.substr(0, 1) + " n1 started",
                                                       "Delivered " + inject.rid.substr(0, 1) + " s"}));
  const auto requests = peer_->requests();
  // Two presigns come from the queue calls; then the pass sends upload and launch for the first
  // recording and upload and inject for the second. The indexes below rest on this order, so the
  // count is asserted first.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].body, R"({"rid":")" + launch.rid + R"(","target":"launch"})");
  EXPECT_EQ(requests[1].body, R"({"rid":")" + inject.rid + R"(","target":"s"})");
  // The uploads are at 2 and 4. A presigned URL carries its own permission, so the session token
  // must not be sent along with it.
  for (const auto* put_request : {&requests[2], &requests[4]}) {
    EXPECT_EQ(put_request->method, "PUT");
    EXPECT_EQ(put_request->header("content-type"), "application/octet-stream");
    EXPECT_EQ(put_request->header("x-session-token"), std::nullopt);
  }
  EXPECT_EQ(requests[2].body.size(), 12u + 3u + 16u);  // nonce, sealed audio, tag
  EXPECT_EQ(requests[3].target, "/api/principal/voice/launch");
  // A launch body has no session member, while the inject body below ends with one. Both carry the
  // key, which is how the server can open the payload stored under the public URL.
  EXPECT_EQ(requests[3].body,
            R"({"keyB64":")" + launch.key_b64 + R"(","publicUrl":"https://pub/new","rid":")" + launch.rid + R"("})");
  EXPECT_EQ(requests[3].header("x-session-token"), "tok-1");
  EXPECT_EQ(requests[5].target, "/api/principal/voice/inject");
  EXPECT_EQ(requests[5].body, R"({"keyB64":")" + inject.key_b64 + R"(","publicUrl":"https://pub/new","rid":")" +
                                  inject.rid + R"(","session":"s"})");
}

// A server answers one delivery twice (a handler that answers and then its error path answers again) and refuses
// the next: the second recording is not taken for delivered on the first one's spare answer, and waits; the next
// pass delivers it. Each delivery reached the server once per pass.
TEST_F(VoiceOutboxTest, ASpareAnswerNeverDeliversTheNextRecording) {
  // With no delay the spare answer comes right behind the real one; with 20 ms it may arrive after
  // the next request has gone out on the same connection. Neither may be read as the answer to b.
  for (const int spare_delay_ms : {0, 20}) {
    SCOPED_TRACE("spare answer after " + std::to_string(spare_delay_ms) + " ms");
    peer_->reset();
    fs::remove_all(dir());
    keep(uploaded(kept('a', kT0)));
    keep(uploaded(kept('b', kT0 + 1)));
    // The first inject gets two answers of 200 and the second a 409. Were the spare 200 taken for
    // b's answer, b would be reported as delivered and its files removed, though the server had
    // refused it.
    peer_->script("POST", "/api/principal/voice/inject",
                  {ScriptedAnswer(200, R"({"ok":true})").answered_twice(200, R"({"ok":true})", spare_delay_ms),
                   ScriptedAnswer(409, "busy")});
    const VoiceFlush first = outbox()->flush(kT0 + 3);
    EXPECT_EQ(rendered(first), (std::vector<std::string>{"Delivered a c1"}));
    EXPECT_EQ(first.remaining, 1u);
    ASSERT_EQ(pending_by_tag().count('b'), 1u);
    // One attempt shows that b was really sent and received its own refusal; a count of 0 would
    // mean the pass had stopped before it.
    EXPECT_EQ(pending_by_tag().at('b').attempts, 1);
    // Now the route answers 200 again. The total of three injects is one for a and two for b, so
    // no request was repeated behind the scenes.
    peer_->script("POST", "/api/principal/voice/inject", 200, R"({"ok":true})");
    EXPECT_EQ(rendered(outbox()->flush(kT0 + 4)), (std::vector<std::string>{"Delivered b c1"}));
    EXPECT_EQ(requests_seen(), (std::vector<std::string>(3, "POST /api/principal/voice/inject")));
  }
}

TEST_F(VoiceOutboxTest, TheFixtureKeepsRecordingsWaitingForAConnection) {
  const auto box = PrincipalVoiceOutbox::fixture(files_.path().string());
  // The fixture writes real files like the other mode but gets no slot, so the record stays
  // without one, as if the device had no connection.
  const VoiceSend record = box->queue("c1", {9}, 100, kT0);
  EXPECT_EQ(record.upload_url, std::nullopt);
  // A pass in this mode counts an attempt and leaves the words for a missing connection. The age
  // limit still holds: at 1'800'001 ms the later pass ends the recording without a network being
  // involved.
  const VoiceFlush first = box->flush(kT0);
  EXPECT_TRUE(first.outcomes.empty());
  EXPECT_EQ(first.remaining, 1u);
  const auto left = box->pending();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].attempts, 1);
  EXPECT_EQ(left[0].upload_url, std::nullopt);
  EXPECT_EQ(left[0].last_error, kNoConnection);
  const VoiceFlush late = box->flush(kT0 + 1'800'001);
  EXPECT_EQ(rendered(late), (std::vector<std::string>{"Failed " + record.rid.substr(0, 1) + " c1 " + kTooOld}));
  EXPECT_EQ(late.remaining, 0u);
}

// ---- request ids name nothing else

TEST_F(VoiceOutboxTest, TextsThatAreNoRequestIdNameNoFile) {
  script_happy_server();
  fs::create_directories(dir());
  // Bait beside the outbox's folder. From inside it, ../x with an ending added leads to exactly
  // these two files, so a rid used as a path without a check would delete or change them.
  put(files_.path() / "x.bin", "beside");
  put(files_.path() / "x.json", R"({"rid":"x","keyB64":"k","createdAt":1,"durationMs":1})");
  const std::string hex = "0123456789abcdef0123456789abcdef";
  // Here the file name is a proper request id and the text inside is not. If the rid in the text
  // were used, a pass would work on files outside the folder.
  put(dir() / (hex + ".json"), R"({"rid":"../x","keyB64":"k","createdAt":1,"durationMs":1,"uploaded":true})");
  const auto box = outbox();
  // Paths upward, an empty text, an absolute path, upper-case hex, 33 characters and 31: what is
  // accepted is exactly 32 characters, and not in upper case.
  for (const std::string& rid : std::vector<std::string>{"../x", "..", "", "/tmp/x", "ABCDEF0123456789ABCDEF0123456789",
                                                         hex + "0", hex.substr(1)}) {
    box->discard(rid);
    box->upload_started(rid, kT0);
    box->upload_finished(rid, 200);
    // The empty path tells a caller that there is no such payload; the other three calls do
    // nothing and do not throw.
    EXPECT_EQ(box->payload_path(rid), "") << rid;
  }
  EXPECT_TRUE(box->pending().empty());
  const VoiceFlush flush = box->flush(kT0 + 2);
  EXPECT_TRUE(flush.outcomes.empty());
  EXPECT_EQ(flush.remaining, 0u);
  EXPECT_TRUE(peer_->requests().empty());
  EXPECT_EQ(slurp(files_.path() / "x.bin"), "beside");
  EXPECT_EQ(slurp(files_.path() / "x.json"), R"({"rid":"x","keyB64":"k","createdAt":1,"durationMs":1})");
  EXPECT_TRUE(fs::exists(dir() / (hex + ".json")));
}

// ---- queue racing a pass

TEST_F(VoiceOutboxTest, ALateSlotNeverBringsBackADeliveredRecording) {
  // The first presign, the one from queue, is answered after 1000 ms and the second at once. The
  // pass thus gets its slot and finishes while queue is still waiting for its own.
  peer_->script("POST", "/api/principal/voice/presign",
                {ScriptedAnswer(200, presign_answer("late"), {}, 1000), ScriptedAnswer(200, presign_answer("new"))});
  peer_->script("PUT", "/up/new", 200);
  peer_->script("POST", "/api/principal/voice/inject", 200, R"({"ok":true})");
  const auto box = outbox();
  VoiceSend queued;
  // The thread writes queued, and the test reads it after the join, so the two do not race over
  // it.
  std::thread speaker([&] { queued = box->queue("c1", {1, 2, 3}, 10, kT0); });
  // The record is kept before its presign goes out; once the server holds that presign, a pass runs.
  bool presigning = false;
  // Waits up to 5 seconds, 500 rounds of 10 ms, for the presign to arrive. Starting the pass
  // earlier could find no record yet and test nothing.
  for (int i = 0; i < 500 && !presigning; ++i) {
    presigning = !peer_->requests().empty();
    if (!presigning) std::this_thread::sleep_for(10ms);
  }
  // Runs to the end while queue waits for the server, so queue must not keep passes out during its
  // presign. The pass asks for a slot of its own, uploads, delivers and removes both files.
  const VoiceFlush flush = box->flush(kT0 + 1);
  speaker.join();
  // Asserted after the join on purpose: a failed ASSERT returns from the test, and destroying a
  // thread that was not joined would terminate the program.
  ASSERT_TRUE(presigning);
  ASSERT_EQ(flush.outcomes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<VoiceSendOutcome::Delivered>(flush.outcomes[0].value));
  // When the late slot arrives the record is gone. Writing the slot anyway would create the file
  // again, and the next pass would treat a delivered recording as a new one. So the slot is
  // dropped and queue returns the record without it.
  EXPECT_EQ(queued.upload_url, std::nullopt);
  EXPECT_TRUE(box->pending().empty());
  EXPECT_EQ(files_left(), std::vector<std::string>{});
}

// ---- time arithmetic at the edges of what a file may hold

TEST_F(VoiceOutboxTest, TimesAndCountsFromAFileNeverOverflow) {
  peer_->script("POST", "/api/principal/voice/inject", 503, "busy");
  // Created at the smallest 64-bit time: subtracting that from kT0 does not fit in 64 bits, and a
  // wrapped result could look young. It counts as too old, although its upload is done.
  keep(uploaded(kept('a', std::numeric_limits<std::int64_t>::min())));
  VoiceSend counted = uploaded(kept('b', kT0));
  // One more attempt would wrap to a negative number. The 503 makes the pass count again, and the
  // value has to stay at its maximum.
  counted.attempts = std::numeric_limits<std::int32_t>::max();
  keep(counted);
  // Both times lie far ahead of the pass, so its age and the age of its hand-over would be
  // negative. It sorts last and is not reached by the first pass, which stops at b.
  VoiceSend future = kept('c', std::numeric_limits<std::int64_t>::max());
  future.background_upload_at = std::numeric_limits<std::int64_t>::max();
  keep(future);
  const VoiceFlush flush = outbox()->flush(kT0);
  EXPECT_EQ(rendered(flush), (std::vector<std::string>{std::string("Failed a c1 ") + kTooOld}));
  EXPECT_EQ(pending_by_tag().at('b').attempts, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(flush.remaining, 2u);
  // A creation and a hand-over at the end of time are no time ago: the recording waits for its upload.
  outbox()->discard(rid_of('b'));
  // With b gone, c is first in line. Its hand-over counts as just made, so the pass waits for that
  // upload, adds one attempt and sends nothing.
  const VoiceFlush later = outbox()->flush(kT0);
  EXPECT_TRUE(later.outcomes.empty());
  EXPECT_EQ(pending_by_tag().at('c').attempts, 1);
  EXPECT_TRUE(peer_->requests().size() == 1u);  // the one inject above

  using kestrin::voice_outbox::more_than_since;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The arguments are the present time, the earlier time and the span. The true distance in this
  // line is 2 to the power 64 minus 1, more than a signed 64-bit number holds, so a plain
  // subtraction would overflow. A time ahead of the present is never long ago, and exactly the
  // span is not more than it.
  EXPECT_TRUE(more_than_since(kMax, kMin, 1'800'000));
  EXPECT_FALSE(more_than_since(kMin, kMax, 1'800'000));
  EXPECT_FALSE(more_than_since(kT0 + 1'800'000, kT0, 1'800'000));
  EXPECT_TRUE(more_than_since(kT0 + 1'800'001, kT0, 1'800'000));
}

// ---- the verdict of a refusal

TEST(VoiceVerdictTest, RefusalsWaitDieOrHearNothing) {
  using Verdict = kestrin::voice_outbox::SendVerdict;
  struct Row {
    KestrinError error;
    std::size_t verdict;  // index: Delivered, NothingHeard, Dead, Wait
  };
  // The default detail is no known error text, so rows without one test the status alone.
  const auto api = [](std::uint16_t status, std::string detail = "x") {
    return KestrinError{KestrinError::Api{status, std::move(detail)}};
  };
  // Most client errors end a recording, up to 499 at the edge of the range; 401, 408, 409 and 429
  // are the exceptions that wait, as do statuses outside the 400s and failures without a status.
  // Nothing heard needs both the 422 and its error text: the same words with a 200 wait.
  const Row rows[] = {
      {api(422, R"({"error":"nothing_heard"})"), 1},
      {api(422), 2},
      {api(400), 2},
      {api(403), 2},
      {api(404), 2},
      {api(499), 2},
      {api(401), 3},
      {api(408), 3},
      {api(409), 3},
      {api(429), 3},
      {api(500), 3},
      {api(302), 3},
      {api(200, "nothing_heard"), 3},
      {KestrinError{KestrinError::Network{"down"}}, 3},
      {KestrinError{KestrinError::NothingHeard{}}, 3},
      {KestrinError{KestrinError::Other{"blocking core call on the UI thread: POST /x"}}, 3},
  };
  // Compares positions in the variant, so changing the order of its alternatives would alter the
  // meaning of the numbers in the rows.
  for (const Row& row : rows) {
    EXPECT_EQ(kestrin::voice_outbox::refused(row.error).value.index(), row.verdict) << row.error.display();
  }
  const auto dead = kestrin::voice_outbox::refused(api(400));
  EXPECT_EQ(std::get<Verdict::Dead>(dead.value).words, "Something went wrong. We've been told.");
}

// ---- passes, one at a time

TEST_F(VoiceOutboxTest, PassesOverOneFolderRunOneAtATime) {
  script_happy_server();
  // Holds the upload for 1000 ms, long enough for the second thread to begin its pass while the
  // first is in the middle of its own.
  peer_->script("PUT", "/up/new", {ScriptedAnswer(200, "", {}, 1000)});
  keep(kept('a', kT0));
  // Each thread writes its own element, and both are read after the joins, so the array needs no
  // lock.
  VoiceFlush results[2];
  std::thread passes[2];
  for (int i = 0; i < 2; ++i) {
    // Two objects over one folder share its pass.
    passes[i] = std::thread([&, i] { results[i] = outbox()->flush(kT0 + 1); });
  }
  for (auto& pass : passes) pass.join();
  // One recording gives one outcome across both passes; a total of 2 would mean it was delivered
  // twice, and 0 that both passes stood back.
  EXPECT_EQ(results[0].outcomes.size() + results[1].outcomes.size(), 1u);
  for (const auto& result : results) {
    if (result.outcomes.empty()) {
      // The pass that delivered nothing may report the recording as still remaining or find it
      // gone already, depending on timing. Both are accepted, but it cannot report more than the
      // one there was.
      EXPECT_LE(result.remaining, 1u);
    }
  }
  const auto seen = requests_seen();
  // The outcomes alone could hide a repeated request, so the server's own list is checked: one
  // upload and one inject.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "PUT /up/new"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /api/principal/voice/inject"), 1);
}

// Every operation from four threads at once on one outbox (run under ThreadSanitizer for its races).
TEST_F(VoiceOutboxTest, EveryOperationMayRunFromSeveralThreadsAtOnce) {
  const auto box = PrincipalVoiceOutbox::fixture(files_.path().string());
  std::vector<std::thread> threads;
  // At the same step the four threads start from different operations, as t shifts the choice by
  // one. Over 15 steps each thread goes through the five operations three times, so 12 recordings
  // are queued in all while the other calls run.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&box, t] {
      for (int i = 0; i < 15; ++i) {
        const std::int64_t now = kT0 + i;
        switch ((t + i) % 5) {
          case 0:
            box->queue(std::nullopt, {std::uint8_t(i)}, i, now);
            break;
          case 1:
            box->flush(now);
            break;
          case 2: {
            const auto kept_now = box->pending();
            // The list may be out of date by the time of this call: another thread can have
            // discarded the same recording, so discarding a rid whose files are gone has to be
            // harmless.
            if (!kept_now.empty()) box->discard(kept_now.front().rid);
            break;
          }
          case 3:
            box->pending();
            break;
          default: {
            const auto kept_now = box->pending();
            // Reports on a recording that may have been discarded since it was listed. Saving the
            // change must not write the record again, or it would come back without its payload.
            if (!kept_now.empty()) box->upload_finished(kept_now.back().rid, 503);
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Checked after all threads have ended: a listed record still has its payload. A record brought
  // back after a discard, or one whose payload was removed alone, would fail here.
  for (const auto& record : box->pending()) {
    EXPECT_TRUE(fs::exists(dir() / (record.rid + ".bin")));
  }
}

}  // namespace
