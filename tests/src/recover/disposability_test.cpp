// The disposability snapshot: its reader, the store with a recording key-value store, and the header's words.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kit/crypto/base64.h"
#include "src/recover/disposability.h"
#include "tests/src/recover/recover_fixtures.h"
#include "tests/support/http_peer.h"

namespace recover = kestrin::recover;
namespace disposability = kestrin::recover::disposability;
using recover::DisposabilityCheck;
using recover::DisposabilityLevel;
using recover::DisposabilitySnapshot;
using recover::DisposabilityStore;
using recover::RecoverError;
using recover_test::Bytes;
using recover_test::bytes_of;

namespace {

// The extra text is spliced in just before the closing brace, so it must begin with a comma, as in
// ,"not_covered":"x".
std::string doc(const std::string& generated_at, const std::string& extra = "") {
  return R"({"format":"vesk-box-disposability/1","generated_at":")" + generated_at +
         R"(","disposable":true,"host":"box","headline":"All good","checks":[{"id":"bundle","ok":true,"reason":"fresh"}])" +
         extra + "}";
}

std::string sign(const std::string& body) { return recover_test::Keys::get().sign(bytes_of(body)); }

// Records every call in order; thread-safe, as the shell's store must be.
class RecordingStore final : public recover::KeyValueStore {
 public:
  // A missing key is logged like a found one, then reads as nullopt.
  std::optional<std::string> get_string(std::string key) override {
    std::lock_guard hold(lock_);
    calls.push_back("get " + key);
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // An empty value erases the key but is still logged as a put, so puts() counts erasures too.
  void put_string(std::string key, std::optional<std::string> value) override {
    std::lock_guard hold(lock_);
    calls.push_back("put " + key);
    if (value) {
      values[key] = *value;
    } else {
      values.erase(key);
    }
  }
  // Leaves the reads out, so an expectation on the order of writes does not depend on how often
  // the store was read.
  std::vector<std::string> puts() {
    std::lock_guard hold(lock_);
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.starts_with("put ")) out.push_back(c);
    }
    return out;
  }
  // Tests read and change this map directly, without the lock, so they may do so only while no
  // refresh is running on another thread.
  std::map<std::string, std::string> values;
  std::vector<std::string> calls;

 private:
  std::mutex lock_;
};

class ThrowingStore final : public recover::KeyValueStore {
 public:
  std::optional<std::string> get_string(std::string) override { throw std::runtime_error("no store"); }
  void put_string(std::string, std::optional<std::string>) override { throw std::runtime_error("no store"); }
};

// Turns a refusal into its screen text and also checks that its kind is Untrusted. Text in
// brackets stands for success, so accepted and refused documents fit in one table.
std::string parse_refusal(const std::string& body, const std::string& sig) {
  try {
    disposability::parse(bytes_of(body), bytes_of(sig), recover_test::Keys::get().verify_key_b64());
  } catch (const RecoverError& e) {
    EXPECT_TRUE(std::holds_alternative<RecoverError::Untrusted>(e.value));
    return e.display();
  }
  return "(accepted)";
}

}  // namespace

TEST(DisposabilityParse, RefusalsInOrder) {
  struct Row {
    std::string body;
    const char* detail;
  };
  // The checks run in a fixed order: JSON object, format, date, verdict, list of checks. A
  // document with several faults reports the earliest, so the row with only a wrong format says
  // nothing of its missing date. The format must match exactly, including case and trailing space,
  // a date without a time is refused, and an empty list of checks is accepted.
  const Row rows[] = {
      {"[1]", "disposability unreadable"},
      {"{\"format\":", "disposability unreadable"},
      {"\"text\"", "disposability unreadable"},
      {R"({"generated_at":"2026-10-15T12:34Z"})", "unknown disposability format"},
      {R"({"format":"vesk-box-disposability/2","generated_at":"x"})", "unknown disposability format"},
      {R"({"format":"VESK-box-disposability/1"})", "unknown disposability format"},
      {R"({"format":"vesk-box-disposability/1 "})", "unknown disposability format"},
      {R"({"format":1})", "unknown disposability format"},
      {R"({"format":"vesk-box-disposability/1","generated_at":"2026-10-15"})", "disposability has no date"},
      {R"({"format":"vesk-box-disposability/1","generated_at":5})", "disposability has no date"},
      {R"({"format":"vesk-box-disposability/1","generated_at":"2026-10-15T12:34Z","disposable":"yes"})",
       "disposability has no verdict"},
      {R"({"format":"vesk-box-disposability/1","generated_at":"2026-10-15T12:34Z","disposable":false})",
       "disposability has no checks"},
      {R"({"format":"vesk-box-disposability/1","generated_at":"2026-10-15T12:34Z","disposable":false,"checks":{}})",
       "disposability has no checks"},
      {R"({"format":"vesk-box-disposability/1","generated_at":"2026-10-15T12:34Z","disposable":false,"checks":[]})",
       "(accepted)"},
  };
  // Each body is signed as it stands, so the signature passes and the refusal comes from the
  // content.
  for (const Row& row : rows) EXPECT_EQ(parse_refusal(row.body, sign(row.body)), row.detail) << row.body;
  // The signature is checked first, over the exact bytes.
  const std::string body = doc("2026-10-15T12:34Z");
  // One added space changes the signed bytes, though the JSON means the same.
  EXPECT_EQ(parse_refusal(body + " ", sign(body)), "disposability signature does not match");
  // Parsed first, [1] would be reported as unreadable; the signature message proves that the
  // content was not judged before the signature.
  EXPECT_EQ(parse_refusal("[1]", sign("[2]")), "disposability signature does not match");
  EXPECT_EQ(parse_refusal(body, recover_test::Keys::get().sign(bytes_of(body), true)),
            "disposability signature does not match");
}

TEST(DisposabilityParse, LenientMembers) {
  // Only the members that carry the verdict are strict. Here the rest have wrong types, are absent
  // or are unknown, and the document must still be read.
  const std::string body =
      R"({"format":"vesk-box-disposability/1","generated_at":"2026-10-15T12:34:56.5Z","disposable":false,)"
      R"("checks":[{"ok":"yes"},7,{"id":"stores","ok":true,"reason":"ok","extra":1},{"id":3,"reason":null}],)"
      R"("not_covered":["a",3,"b"],"host":5,"unknown":{"x":1}})";
  // The line break added after the signature must be trimmed, as a signature file may end with
  // one.
  const DisposabilitySnapshot s =
      disposability::parse(bytes_of(body), bytes_of(sign(body) + "\n"), recover_test::Keys::get().verify_key_b64());
  EXPECT_EQ(s.host, "");
  EXPECT_EQ(s.headline, "");
  // The seconds and their fraction count: 12:34:00 is 1'792'067'640'000, and 56.5 s adds 56'500
  // ms.
  EXPECT_EQ(s.generated_at_ms, 1'792'067'696'500);
  EXPECT_FALSE(s.disposable);
  // An entry that cannot be read keeps its place as a failed check with the id "?", even the bare
  // number 7, so a damaged check still shows up as not ok. An ok that is the string "yes" counts
  // as false.
  EXPECT_EQ(s.checks, (std::vector<DisposabilityCheck>{
                          {"?", false, ""}, {"?", false, ""}, {"stores", true, "ok"}, {"?", false, ""}}));
  // Unlike checks, entries here that are not strings are dropped: the 3 leaves no placeholder.
  EXPECT_EQ(s.not_covered, (std::vector<std::string>{"a", "b"}));

  // A string where a list belongs reads as an empty list and does not spoil the other members.
  const std::string other = doc("2026-10-15T12:34Z", R"(,"not_covered":"x")");
  const DisposabilitySnapshot t =
      disposability::parse(bytes_of(other), bytes_of(sign(other)), recover_test::Keys::get().verify_key_b64());
  EXPECT_TRUE(t.not_covered.empty());
  EXPECT_EQ(t.host, "box");
  EXPECT_EQ(t.headline, "All good");
}

TEST(DisposabilityParse, ExportedUsesTheInstanceKey) {
  const auto& keys = recover_test::Keys::get();
  const std::string body = doc("2026-10-15T12:34Z");
  recover_test::LoopbackInstance instance("http://127.0.0.1:9/dr/", keys.verify_key_b64());
  EXPECT_EQ(recover::disposability_parse(bytes_of(body), bytes_of(sign(body))).host, "box");
  // Selecting a manifest with the other key makes the same bytes fail, which shows that the
  // exported call looks up the key each time instead of keeping the first one.
  kestrin::instance_select(recover_test::LoopbackInstance::manifest("http://127.0.0.1:9/dr/", keys.other_verify_key_b64()));
  EXPECT_THROW(recover::disposability_parse(bytes_of(body), bytes_of(sign(body))), RecoverError);
}

namespace {

// One answer of the peer to a refresh. The status and the delay apply to the signature request
// only; the body is served without either.
struct Served {
  std::string body;
  std::string sig;
  int sig_status = 200;
  int sig_delay_ms = 0;
};

// Builds the JSON list of answers for one of the two routes. Both routes are built from the same
// vector, so the body and the signature at the same index belong together.
std::string answers(const std::vector<Served>& served, bool signature) {
  std::string out = "[";
  for (const Served& s : served) {
    // The opening bracket is one character, so a longer string means an entry is already there and
    // a comma is due.
    if (out.size() > 1) out += ",";
    if (signature) {
      // The signature is encoded once more for the routes file; the peer sends the signature text
      // itself.
      out += R"({"status":)" + std::to_string(s.sig_status) + R"(,"delay_ms":)" + std::to_string(s.sig_delay_ms) +
             R"(,"body_b64":")" + vesk::kit::base64::encode(s.sig) + "\"}";
    } else {
      out += R"({"body_b64":")" + vesk::kit::base64::encode(s.body) + "\"}";
    }
  }
  return out + "]";
}

class DisposabilityStoreTest : public ::testing::Test {
 protected:
  // Each refresh gets the next answer (the last one repeating).
  void serve(const std::vector<Served>& served) {
    peer_ = std::make_unique<kestrin_test::HttpPeer>(kestrin_test::HttpPeer::Routes{recover_test::write_routes(
        folder_.path(), R"({"/dr/disposability.json":)" + answers(served, false) +
                            R"(,"/dr/disposability.json.sig":)" + answers(served, true) + "}")});
  }
  std::string url() const { return peer_->base() + "/dr/disposability.json"; }
  vesk::kit::ffi::Ref<DisposabilityStore> store(std::shared_ptr<recover::KeyValueStore> prefs,
                                               const std::string& key = recover_test::Keys::get().verify_key_b64()) {
    // The store is given the address of the body only; the peer serves the signature at the same
    // path with .sig added.
    return DisposabilityStore::with(std::move(prefs), url(), key);
  }
  // Counts the requests for the signature in the peer's log. A request for the body lacks the .sig
  // ending and so does not match.
  std::size_t sig_requests() {
    const std::string log = recover_test::peer_log(peer_->base());
    std::size_t n = 0;
    // Moving on by one character after a match keeps find from returning the same place again.
    for (std::size_t at = 0; (at = log.find("disposability.json.sig", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // Declared before the peer, so it is destroyed after it and the routes file outlives the server
  // that was started with it.
  testing_support::TempFolder folder_;
  std::unique_ptr<kestrin_test::HttpPeer> peer_;
};

Served signed_doc(const std::string& generated_at, const std::string& extra = "") {
  const std::string body = doc(generated_at, extra);
  return Served{body, sign(body)};
}

}  // namespace

TEST_F(DisposabilityStoreTest, RefreshHoldsAndSavesBodyThenSignature) {
  const Served first = signed_doc("2026-10-15T12:34Z");
  serve({first, first});
  auto prefs = std::make_shared<RecordingStore>();
  auto s = store(prefs);
  // Creating a store neither loads nor fetches; it is empty until load or refresh is called.
  EXPECT_EQ(s->snapshot(), std::nullopt);
  EXPECT_TRUE(s->refresh());
  ASSERT_TRUE(s->snapshot());
  EXPECT_EQ(s->snapshot()->generated_at_ms, 1'792'067'640'000);
  // The body is saved as base64, which keeps its exact bytes for a later signature check. The
  // signature is already text and is saved as it came.
  EXPECT_EQ(prefs->values["disposability_body"], vesk::kit::base64::encode(first.body));
  EXPECT_EQ(prefs->values["disposability_sig"], first.sig);
  // An equal generated_at replaces the held copy and writes both again, body first.
  EXPECT_TRUE(s->refresh());
  EXPECT_EQ(prefs->puts(), (std::vector<std::string>{"put disposability_body", "put disposability_sig",
                                                     "put disposability_body", "put disposability_sig"}));
}

TEST_F(DisposabilityStoreTest, OlderForgedAndUnknownCopiesChangeNothing) {
  const Served held = signed_doc("2026-10-15T12:34Z");
  // The forged copy has a newer date, so its age cannot be the reason it is dropped; only its
  // signature can.
  Served forged = signed_doc("2027-01-01T00:00Z");
  forged.sig = recover_test::Keys::get().sign(bytes_of(forged.body), true);
  const std::string v2 = R"({"format":"vesk-box-disposability/2","generated_at":"2027-01-01T00:00Z","disposable":true,"checks":[]})";
  const std::string upper = R"({"format":"VESK-box-disposability/1","generated_at":"2027-01-01T00:00Z","disposable":true,"checks":[]})";
  // After the good copy come four that must be dropped: one a minute older, one with a wrong
  // signature, and two correctly signed ones with a newer date but an unknown format.
  serve({held, signed_doc("2026-10-15T12:33Z"), forged, Served{v2, sign(v2)}, Served{upper, sign(upper)}});
  auto prefs = std::make_shared<RecordingStore>();
  auto s = store(prefs);
  ASSERT_TRUE(s->refresh());
  const auto saved = prefs->values;
  for (int i = 0; i < 4; ++i) {
    // True means that the download worked, not that the copy was taken; a refused or older
    // document still returns true.
    EXPECT_TRUE(s->refresh()) << i;
    EXPECT_EQ(s->snapshot()->generated_at_ms, 1'792'067'640'000) << i;
  }
  EXPECT_EQ(prefs->values, saved);
  // Both writes come from the first refresh; a dropped copy must not even write the old values
  // again.
  EXPECT_EQ(prefs->puts().size(), 2u);
}

TEST_F(DisposabilityStoreTest, ANetworkFailureKeepsTheHeldCopy) {
  Served missing_sig = signed_doc("2027-01-01T00:00Z");
  // The newer body arrives but its signature does not, so the refresh counts as failed and nothing
  // of the new document is used.
  missing_sig.sig_status = 404;
  serve({signed_doc("2026-10-15T12:34Z"), missing_sig});
  auto prefs = std::make_shared<RecordingStore>();
  auto s = store(prefs);
  ASSERT_TRUE(s->refresh());
  EXPECT_FALSE(s->refresh());
  EXPECT_EQ(s->snapshot()->generated_at_ms, 1'792'067'640'000);
  EXPECT_EQ(prefs->puts().size(), 2u);
}

TEST_F(DisposabilityStoreTest, LoadResetAndTheSavedCopy) {
  serve({signed_doc("2026-10-15T12:34Z")});
  auto prefs = std::make_shared<RecordingStore>();
  auto s = store(prefs);
  ASSERT_TRUE(s->refresh());
  // Reset clears only the copy in memory. The saved entries stay, which is why load can bring the
  // snapshot back.
  s->reset();
  EXPECT_EQ(s->snapshot(), std::nullopt);
  s->load();
  ASSERT_TRUE(s->snapshot());
  EXPECT_EQ(s->snapshot()->host, "box");

  // A store built after the key changed holds nothing, and leaves the entries in place.
  auto rekeyed = store(prefs, recover_test::Keys::get().other_verify_key_b64());
  // Load checks the saved signature against the store's own key, so a copy saved under another key
  // is not shown.
  rekeyed->load();
  EXPECT_EQ(rekeyed->snapshot(), std::nullopt);
  EXPECT_EQ(prefs->values.size(), 2u);

  // A saved body that is not base64 leaves a new store empty.
  auto damaged = std::make_shared<RecordingStore>();
  damaged->values = prefs->values;
  // An exclamation mark is outside the base64 alphabet, so the saved body cannot be decoded.
  damaged->values["disposability_body"] += "!";
  auto fresh = store(damaged);
  fresh->load();
  EXPECT_EQ(fresh->snapshot(), std::nullopt);
}

TEST_F(DisposabilityStoreTest, AStoreThatThrowsIsSurvived) {
  serve({signed_doc("2026-10-15T12:34Z")});
  auto s = store(std::make_shared<ThrowingStore>());
  // The failed read counts as nothing saved, so load leaves the store empty and does not throw.
  s->load();
  EXPECT_EQ(s->snapshot(), std::nullopt);
  // The copy is held in memory although neither write succeeds, and the refresh still reports
  // success.
  EXPECT_TRUE(s->refresh());
  ASSERT_TRUE(s->snapshot());
  EXPECT_EQ(s->snapshot()->generated_at_ms, 1'792'067'640'000);
}

TEST_F(DisposabilityStoreTest, TheConstructorTakesTheCurrentInstance) {
  serve({signed_doc("2026-10-15T12:34Z")});
  std::optional<recover_test::LoopbackInstance> instance;
  // The base has no trailing slash while the peer serves below /dr/, so the refresh works only if
  // a slash is put in between.
  instance.emplace(peer_->base() + "/dr", recover_test::Keys::get().verify_key_b64());
  auto prefs = std::make_shared<RecordingStore>();
  // Must come before the reset: the store takes its address and key here and keeps them.
  auto s = DisposabilityStore::create(prefs);
  instance.reset();  // a later change does not reach the store
  EXPECT_TRUE(s->refresh());
  EXPECT_TRUE(s->snapshot());
}

// Two refreshes at once, the first one's signature delayed until the second is done: either way
// round, the newer document ends held and saved (run under ThreadSanitizer).
TEST_F(DisposabilityStoreTest, ConcurrentRefreshesEndOnTheNewer) {
  const Served newer = signed_doc("2026-10-15T12:35Z");
  const Served older = signed_doc("2026-10-15T12:34Z");
  // With the newer document delayed, the older one is held first and must be replaced. With the
  // older one delayed, it arrives after the newer and must be dropped, so the dates have to be
  // compared when a copy is stored, not when the refresh starts.
  for (bool newer_first : {true, false}) {
    Served first = newer_first ? newer : older;
    // Long enough for the second refresh to finish while the first still waits for its signature.
    first.sig_delay_ms = 800;
    const Served second = newer_first ? older : newer;
    serve({first, second});
    auto prefs = std::make_shared<RecordingStore>();
    auto s = store(prefs);
    std::thread slow([&] { EXPECT_TRUE(s->refresh()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until a signature request is logged, so that the slow thread gets the delayed answer
    // and this one the second. Without the wait the two could swap. The deadline keeps a refresh
    // that sends no request from blocking the test here.
    while (sig_requests() < 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(s->refresh());
    // Joined before the checks, since the late result may still change the snapshot and the saved
    // values are read without a lock.
    slow.join();
    ASSERT_TRUE(s->snapshot());
    EXPECT_EQ(s->snapshot()->generated_at_ms, 1'792'067'700'000) << newer_first;
    EXPECT_EQ(prefs->values["disposability_body"], vesk::kit::base64::encode(newer.body)) << newer_first;
    EXPECT_EQ(prefs->values["disposability_sig"], newer.sig) << newer_first;
  }
}

TEST(DisposabilityWords, Level) {
  DisposabilitySnapshot yes;
  yes.disposable = true;
  // Relies on disposable being false by default.
  DisposabilitySnapshot no;
  auto at = [](DisposabilitySnapshot s, std::int64_t generated) {
    s.generated_at_ms = generated;
    return s;
  };
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  struct Row {
    std::optional<DisposabilitySnapshot> s;
    std::int64_t now;
    DisposabilityLevel level;
  };
  // A copy is stale once it is more than 10'800 whole seconds old, whatever its verdict. Both
  // times are first rounded down to seconds: 999 and 10'801'000 ms differ by 10'800'001 ms but
  // give 0 and 10'801, which is stale. Rounding goes down below zero too, so -1001 ms becomes -2 s
  // and the age at 10'799 s is 10'801. A date in the future counts as fresh, and the extreme rows
  // would overflow if the milliseconds were subtracted directly.
  const Row rows[] = {
      {std::nullopt, 0, DisposabilityLevel::Unknown},
      {at(yes, 0), 10'800'000, DisposabilityLevel::Disposable},
      {at(no, 0), 10'800'000, DisposabilityLevel::NotDisposable},
      {at(yes, 0), 10'801'000, DisposabilityLevel::Stale},
      {at(no, 999), 10'801'000, DisposabilityLevel::Stale},
      {at(yes, 0), 10'800'999, DisposabilityLevel::Disposable},
      {at(yes, 5'000'000), 0, DisposabilityLevel::Disposable},
      {at(yes, -1), 10'799'001, DisposabilityLevel::Disposable},
      {at(yes, -1), 10'799'000, DisposabilityLevel::Disposable},
      {at(yes, -1001), 10'799'000, DisposabilityLevel::Stale},
      {at(yes, lo), hi, DisposabilityLevel::Stale},
      {at(yes, hi), lo, DisposabilityLevel::Disposable},
  };
  for (const Row& row : rows) EXPECT_EQ(recover::disposability_level(row.s, row.now), row.level) << row.now;
}

TEST(DisposabilityWords, Ago) {
  // Minutes and hours are rounded to the nearest: 90 s is 1.5 min and reads 2 min, 5'399 s reads
  // 90 min, and 5'400 s is 1.5 h and reads 2 h. Days are cut off instead: the largest value is
  // about 106751991167300.65 days and still ends in 300. Negative ages read as just now.
  const std::pair<std::int64_t, const char*> rows[] = {
      {std::numeric_limits<std::int64_t>::min(), "just now"}, {-5, "just now"},     {0, "just now"},
      {89, "just now"},        {90, "2 min ago"},      {720, "12 min ago"},    {5'399, "90 min ago"},
      {5'400, "2 h ago"},      {10'800, "3 h ago"},    {172'799, "48 h ago"},  {172'800, "2 days ago"},
      {std::numeric_limits<std::int64_t>::max(), "106751991167300 days ago"},
  };
  for (const auto& [secs, text] : rows) EXPECT_EQ(recover::disposability_ago(secs), text) << secs;
}

TEST(DisposabilityWords, CheckLabel) {
  // The match is exact, so an id with a capital letter or a trailing space is unknown, and an
  // unknown id is shown unchanged.
  const std::pair<const char*, const char*> rows[] = {
      {"bundle", "Recovery bundle"},   {"stores", "Data stores"},
      {"drills", "Restore drills"},    {"devices", "Restore image on devices"},
      {"rozidar", "Rozidar drive"},    {"only_on_box", "Only on the box"},
      {"Bundle", "Bundle"},            {"", ""},
      {"bundle ", "bundle "},
  };
  for (const auto& [id, label] : rows) EXPECT_EQ(recover::disposability_check_label(id), label) << id;
}
