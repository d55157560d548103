// The signed runbook: fixtures sealed with `age -r` and signed over the plaintext by openssl.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "kit/crypto/base64.h"
#include "src/recover/runbook.h"
#include "src/recover/runbook_builtin.h"
#include "tests/src/recover/recover_fixtures.h"
#include "tests/support/http_peer.h"

namespace recover = kestrin::recover;
namespace runbook = kestrin::recover::runbook;
using recover::RecoverError;
using recover::RunbookDoc;
using recover::RunbookSource;
using recover_test::Bytes;
using recover_test::bytes_of;

namespace {

// The \xff byte is not valid UTF-8. It tells the signed bytes apart from the text shown, in which
// it must be replaced.
const std::string kText =
    "# RECOVERY\n\nGenerated 2026-10-09T15:53:00Z by the box\n\nStep 0: verify this file.\n\xff end\n";

struct Fixture {
  Bytes sealed;
  std::string sig;
};

// Built on first use and then shared. age encrypts with fresh random values, so sealing the same
// text again would give other bytes, and comparisons with doc.sealed need this one copy.
const Fixture& fixture() {
  static const Fixture f = [] {
    const auto& keys = recover_test::Keys::get();
    return Fixture{keys.seal(kText), keys.sign(bytes_of(kText))};
  }();
  return f;
}

std::string detail_of(const RecoverError& e) { return e.display(); }

// Runs the call and returns the error's display text for the caller to compare. A RecoverError of
// another kind marks the test failed but still returns its text; no error at all marks it failed
// and returns "". Exceptions of other types pass through to gtest.
template <class Variant, class F>
std::string fails_with(F&& call) {
  try {
    call();
  } catch (const RecoverError& e) {
    EXPECT_TRUE(std::holds_alternative<Variant>(e.value)) << e.display();
    return detail_of(e);
  }
  ADD_FAILURE() << "no error";
  return "";
}

RunbookDoc doc_generated(std::optional<std::string> generated) {
  RunbookDoc doc;
  doc.generated = std::move(generated);
  return doc;
}

}  // namespace

TEST(RunbookOpen, TheFixtureOpens) {
  const auto& keys = recover_test::Keys::get();
  // The signature is given with a trailing newline, as a text file would have it, and must still
  // decode.
  const RunbookDoc doc = runbook::open(fixture().sealed, bytes_of(fixture().sig + "\n"), keys.identity(),
                                      RunbookSource::Fetched, keys.verify_key_b64());
  // The \xff has become U+FFFD (ef bf bd), yet the signature over the original bytes was accepted.
  // So the check has to run on the decrypted bytes, before the text is made valid UTF-8.
  EXPECT_EQ(doc.text, "# RECOVERY\n\nGenerated 2026-10-09T15:53:00Z by the box\n\nStep 0: verify this file.\n\xef\xbf\xbd end\n");
  EXPECT_EQ(doc.generated, "2026-10-09T15:53:00Z");
  EXPECT_EQ(doc.source, RunbookSource::Fetched);
  EXPECT_EQ(doc.sig, *vesk::kit::base64::decode(fixture().sig));
  EXPECT_EQ(doc.sealed, fixture().sealed);
}

TEST(RunbookOpen, Refusals) {
  const auto& keys = recover_test::Keys::get();
  const Bytes good_sig = bytes_of(fixture().sig);
  struct Row {
    const char* name;
    std::string identity;
    Bytes sig;
    std::string key;
    const char* detail;
  };
  // The second row has two faults and expects the identity's message, which fixes the order:
  // decrypt first, then look at the signature. A signature over the age file is refused because
  // only the plaintext is signed. A verify key that does not decode gives the same message as a
  // signature that does not match.
  const Row rows[] = {
      {"wrong identity", keys.other_identity(), good_sig, keys.verify_key_b64(), "wrong key for this file"},
      {"wrong identity and a bad signature", keys.other_identity(), bytes_of("!!"), keys.verify_key_b64(),
       "wrong key for this file"},
      {"not an identity", "hello", good_sig, keys.verify_key_b64(), "not an age secret key"},
      {"signature not base64", keys.identity(), bytes_of("not base64"), keys.verify_key_b64(), "signature unreadable"},
      {"signature by another key", keys.identity(), bytes_of(keys.sign(bytes_of(kText), true)),
       keys.verify_key_b64(), "SIGNATURE DOES NOT MATCH - do not trust this copy"},
      {"signature over the age file", keys.identity(), bytes_of(keys.sign(fixture().sealed)), keys.verify_key_b64(),
       "SIGNATURE DOES NOT MATCH - do not trust this copy"},
      {"key not base64", keys.identity(), good_sig, "?", "SIGNATURE DOES NOT MATCH - do not trust this copy"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(fails_with<RecoverError::Failure>([&] {
                runbook::open(fixture().sealed, row.sig, row.identity, RunbookSource::Snapshot, row.key);
              }),
              row.detail)
        << row.name;
  }
  Bytes damaged = fixture().sealed;
  // An age payload ends in an authentication tag, so one flipped bit in the last byte must make
  // decryption fail. The wording is left open; only the error's kind and a text that is not empty
  // are checked.
  damaged.back() ^= 1;
  EXPECT_FALSE(fails_with<RecoverError::Failure>([&] {
                 runbook::open(damaged, good_sig, keys.identity(), RunbookSource::Snapshot, keys.verify_key_b64());
               }).empty());
}

TEST(RunbookOpen, FetchedCopiesUseTheInstancesKey) {
  const auto& keys = recover_test::Keys::get();
  recover_test::LoopbackInstance instance("http://127.0.0.1:9/dr/", keys.verify_key_b64());
  const RunbookDoc doc =
      recover::runbook_open(fixture().sealed, bytes_of(fixture().sig), keys.identity(), RunbookSource::Fetched);
  EXPECT_EQ(doc.source, RunbookSource::Fetched);
  // A snapshot is checked with the snapshot key, never the instance's.
  fails_with<RecoverError::Failure>([&] {
    // This is refused only while the snapshot key differs from the fixture's. Once
    // set_snapshot_for_tests has put the fixture's key in place, as the next test does, the same
    // call succeeds.
    recover::runbook_open(fixture().sealed, bytes_of(fixture().sig), keys.identity(), RunbookSource::Snapshot);
  });
}

TEST(RunbookSnapshot, NoneBuiltInThenTheFixtureSetForTests) {
  const auto& keys = recover_test::Keys::get();
  // A build configured with a real snapshot has no such error to give, so the check runs only when
  // the built-in file is empty.
  if (runbook::builtin::snapshot_file().empty()) {
    EXPECT_EQ(fails_with<RecoverError::Failure>([&] { recover::runbook_open_embedded(keys.identity()); }),
              "This build has no runbook snapshot configured.");
  }
  // This sets the file, its signature and the verify key together. The key matters beyond the
  // embedded copy: runbook_open below is given its own bytes as a Snapshot and is checked against
  // it.
  runbook::set_snapshot_for_tests(fixture().sealed, fixture().sig, keys.verify_key_b64());
  const RunbookDoc doc = recover::runbook_open_embedded(keys.identity());
  EXPECT_EQ(doc.source, RunbookSource::Snapshot);
  EXPECT_EQ(doc.generated, "2026-10-09T15:53:00Z");
  const RunbookDoc opened =
      recover::runbook_open(fixture().sealed, bytes_of(fixture().sig), keys.identity(), RunbookSource::Snapshot);
  EXPECT_EQ(opened.text, doc.text);
}

namespace {

class RunbookFetch : public ::testing::Test {
 protected:
  // The peer takes its routes from a file, so the JSON is written into folder_ first. Calling this
  // again replaces the peer, and with it the base address.
  void serve(const std::string& routes) {
    peer_ = std::make_unique<kestrin_test::HttpPeer>(
        kestrin_test::HttpPeer::Routes{recover_test::write_routes(folder_.path(), routes)});
  }
  // The sealed file is binary and cannot stand inside the JSON routes, so the route names a file
  // on disk. The signature is plain text and goes into the routes directly.
  std::string sealed_path() {
    const auto path = folder_ / "RECOVERY.md.age";
    testing_support::put(path, recover_test::text_of(fixture().sealed));
    return path.string();
  }
  // Reads the paths out of the peer's log in the order logged, by text search and not by parsing.
  // The marker is 9 characters long, so adding 9 puts `at` on the path's first character, and the
  // path runs to the next quote. A change in the log's spacing would make this return nothing. The
  // peer must still be running.
  std::vector<std::string> requested_paths() {
    std::vector<std::string> paths;
    const std::string log = recover_test::peer_log(peer_->base());
    for (std::size_t at = 0; (at = log.find("\"path\": \"", at)) != std::string::npos;) {
      at += 9;
      paths.push_back(log.substr(at, log.find('"', at) - at));
    }
    return paths;
  }

  // Declared before peer_ so that it is destroyed after it: the peer is gone before the files it
  // serves are removed.
  testing_support::TempFolder folder_;
  std::unique_ptr<kestrin_test::HttpPeer> peer_;
};

}  // namespace

TEST_F(RunbookFetch, OpensTheLiveCopy) {
  const auto& keys = recover_test::Keys::get();
  // The \n sits in a raw string, so it reaches the routes file as a JSON escape and the peer
  // serves a real newline after the signature.
  serve(R"({"/dr/RECOVERY.md.age": {"file": ")" + sealed_path() + R"("},
            "/dr/RECOVERY.md.sig": {"body": ")" + fixture().sig + R"(\n"}})");
  recover_test::LoopbackInstance instance(peer_->base() + "/dr/", keys.verify_key_b64());
  const RunbookDoc doc = recover::runbook_fetch_and_open(keys.identity());
  EXPECT_EQ(doc.source, RunbookSource::Fetched);
  EXPECT_EQ(doc.generated, "2026-10-09T15:53:00Z");
}

TEST_F(RunbookFetch, ABaseWithoutSlashGetsOne) {
  const auto& keys = recover_test::Keys::get();
  serve(R"({"/dr/RECOVERY.md.age": {"file": ")" + sealed_path() + R"("},
            "/dr/RECOVERY.md.sig": {"body": ")" + fixture().sig + R"("}})");
  recover_test::LoopbackInstance instance(peer_->base() + "/dr", keys.verify_key_b64());
  EXPECT_NO_THROW(recover::runbook_fetch_and_open(keys.identity()));
  // Comparing the whole list fixes three things: the slash was added, each file was asked for
  // once, and the age file came before the signature.
  EXPECT_EQ(requested_paths(), (std::vector<std::string>{"/dr/RECOVERY.md.age", "/dr/RECOVERY.md.sig"}));
}

TEST_F(RunbookFetch, A404OnTheAgeFileNamesTheMediaHostAndSkipsTheSignature) {
  const auto& keys = recover_test::Keys::get();
  // The signature route would answer properly, so its absence from the requested paths shows that
  // the fetch stopped at the 404.
  serve(R"({"/dr/RECOVERY.md.age": {"status": 404, "body": "gone"},
            "/dr/RECOVERY.md.sig": {"body": ")" + fixture().sig + R"("}})");
  recover_test::LoopbackInstance instance(peer_->base() + "/dr/", keys.verify_key_b64());
  EXPECT_EQ(fails_with<RecoverError::Unreachable>([&] { recover::runbook_fetch_and_open(keys.identity()); }),
            "media.vesk.app answered 404 for RECOVERY.md.age");
  EXPECT_EQ(requested_paths(), (std::vector<std::string>{"/dr/RECOVERY.md.age"}));
}

TEST_F(RunbookFetch, ASignatureStatusIsNamedToo) {
  const auto& keys = recover_test::Keys::get();
  // The age file arrives intact here, so the error can only come from the second request and must
  // name that file.
  serve(R"({"/dr/RECOVERY.md.age": {"file": ")" + sealed_path() + R"("},
            "/dr/RECOVERY.md.sig": {"status": 503}})");
  recover_test::LoopbackInstance instance(peer_->base() + "/dr/", keys.verify_key_b64());
  EXPECT_EQ(fails_with<RecoverError::Unreachable>([&] { recover::runbook_fetch_and_open(keys.identity()); }),
            "media.vesk.app answered 503 for RECOVERY.md.sig");
}

TEST_F(RunbookFetch, AClosedPortIsUnreachableWithTheClientsText) {
  const auto& keys = recover_test::Keys::get();
  // The peer is started only to get a port that is free again once it stops. Its address is copied
  // first, because peer_ is null after the reset.
  serve("{}");
  const std::string base = peer_->base();
  peer_.reset();  // the port is closed now
  recover_test::LoopbackInstance instance(base + "/dr/", keys.verify_key_b64());
  const std::string detail =
      fails_with<RecoverError::Unreachable>([&] { recover::runbook_fetch_and_open(keys.identity()); });
  // The first letter is left out so that both "Connect" and "connect" match.
  EXPECT_NE(detail.find("onnect"), std::string::npos) << detail;
}

// The verify key is read once both files are in: an instance selected meanwhile decides it.
TEST_F(RunbookFetch, TheKeyIsReadAfterTheSignatureArrives) {
  const auto& keys = recover_test::Keys::get();
  // The delayed signature leaves a window of 1.5 s in which both requests are logged but the fetch
  // has not finished. The right key has to be selected within it.
  serve(R"({"/dr/RECOVERY.md.age": {"file": ")" + sealed_path() + R"("},
            "/dr/RECOVERY.md.sig": {"body": ")" + fixture().sig + R"(", "delay_ms": 1500}})");
  recover_test::LoopbackInstance wrong(peer_->base() + "/dr/", keys.other_verify_key_b64());
  // Without std::launch::async the call could be put off until get(), and the loop below would
  // wait its 10 s for requests that were not sent.
  auto opened = std::async(std::launch::async, [&] { return recover::runbook_fetch_and_open(keys.identity()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (requested_paths().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(requested_paths().size(), 2u);
  // The fetch began under the wrong key. Had it read the key at its start, the signature would not
  // match and get() would rethrow that error.
  kestrin::instance_select(recover_test::LoopbackInstance::manifest(peer_->base() + "/dr/", keys.verify_key_b64()));
  EXPECT_EQ(opened.get().source, RunbookSource::Fetched);
}

TEST(RunbookText, GeneratedOf) {
  struct Row {
    const char* text;
    std::optional<std::string> instant;
  };
  // The first line with a complete instant wins, and a line without a zone is passed over in
  // favour of a later one. "Generated" must begin the line in exactly this case, followed by a
  // space. Seconds may be absent and fractions are kept. Only the shape is checked, not the
  // calendar, which is why 9999-99-99T::Z comes back.
  const Row rows[] = {
      {"Generated 2026-10-09T15:53:00Z", "2026-10-09T15:53:00Z"},
      {"# R\nGenerated 2026-10-09T15:53:00.25+02:00 here\nGenerated 2027-01-01T00:00Z", "2026-10-09T15:53:00.25+02:00"},
      {"Generated 2026-10-09T15:53:00\nGenerated 2026-10-10T00:00Z", "2026-10-10T00:00Z"},
      {"Generated 2026-10-09T15:53:00", std::nullopt},
      {" Generated 2026-10-09T15:53:00Z", std::nullopt},
      {"generated 2026-10-09T15:53:00Z", std::nullopt},
      {"Generated: 2026-10-09T15:53:00Z", std::nullopt},
      {"Generated 2026-10-09 15:53:00Z", std::nullopt},
      {"Generated 26-10-09T15:53:00Z", std::nullopt},
      {"Generated 9999-99-99T::Z", "9999-99-99T::Z"},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(recover::runbook_generated_of(row.text), row.instant) << row.text;
}

TEST(RunbookText, Label) {
  EXPECT_EQ(recover::runbook_label(std::nullopt), "unknown");
  EXPECT_EQ(recover::runbook_label("2026-10-09T15:53:00Z"), "9 OCT 2026 15:53 UTC");
  // An offset is converted to UTC: 17:53 at +02:00 is 15:53. Text that is no real instant, as in
  // the last two cases, is returned unchanged.
  EXPECT_EQ(recover::runbook_label("2026-10-09T17:53:00+02:00"), "9 OCT 2026 15:53 UTC");
  EXPECT_EQ(recover::runbook_label("yesterday"), "yesterday");
  EXPECT_EQ(recover::runbook_label("9999-99-99T::Z"), "9999-99-99T::Z");
}

TEST(RunbookText, IsNewer) {
  struct Row {
    std::optional<std::string> candidate;
    std::optional<std::optional<std::string>> current;  // outer none: no current copy
    bool newer;
  };
  // With no current copy any candidate is newer, even an undated one. Against a current copy, an
  // undated or unreadable candidate loses, while a readable one beats a copy whose date is absent
  // or garbled. Two readable dates compare as instants and the candidate must be strictly later:
  // 17:53+02:00 equals 15:53Z and loses, one millisecond more wins.
  const Row rows[] = {
      {std::nullopt, std::nullopt, true},
      {"2026-10-09T15:53Z", std::nullopt, true},
      {std::nullopt, std::optional<std::string>("2026-10-09T15:53Z"), false},
      {"soon", std::optional<std::string>(std::nullopt), false},
      {"2026-10-09T15:53Z", std::optional<std::string>(std::nullopt), true},
      {"2026-10-09T15:53Z", std::optional<std::string>("garbled"), true},
      {"2026-10-09T15:53Z", std::optional<std::string>("2026-10-09T15:53Z"), false},
      {"2026-10-09T17:53+02:00", std::optional<std::string>("2026-10-09T15:53Z"), false},
      {"2026-10-09T15:53:00.001Z", std::optional<std::string>("2026-10-09T15:53Z"), true},
      {"2026-10-09T15:52Z", std::optional<std::string>("2026-10-09T15:53Z"), false},
  };
  for (const Row& row : rows) {
    // An outer none becomes no document at all; an inner none becomes a document without a date.
    // The two must stay apart, since an undated candidate is newer than the first but not the
    // second.
    const std::optional<RunbookDoc> current =
        row.current ? std::optional<RunbookDoc>(doc_generated(*row.current)) : std::nullopt;
    EXPECT_EQ(recover::runbook_is_newer(doc_generated(row.candidate), current), row.newer)
        << row.candidate.value_or("(none)");
  }
}

TEST(RunbookText, IdentityFrom) {
  const std::string id = "AGE-SECRET-KEY-1QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ";
  struct Row {
    std::string input;
    std::optional<std::string> identity;
  };
  // The key is found anywhere in the text, in either case, and returned in capitals up to the
  // first character that cannot belong to it. Length and checksum are not checked, so the short
  // "1qqqq" passes, but the bare prefix with nothing after it does not count.
  const Row rows[] = {
      {id, id},
      {"# created: today\n" + id + "\n", id},
      {"key: age-secret-key-1qqqq rest", "AGE-SECRET-KEY-1QQQQ"},
      {"AGE-SECRET-KEY-1", std::nullopt},
      {"nothing here", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(recover::runbook_identity_from(row.input), row.identity) << row.input;
}

TEST(RunbookSelfTest, OnlyTheBuiltInIdentityRunsIt) {
  const std::string identity(runbook::self_test_identity());
  // An age secret key is the 16 characters "AGE-SECRET-KEY-1", 52 for the 32 key bytes and 6 of
  // checksum: 74.
  ASSERT_EQ(identity.size(), 74u);
  EXPECT_EQ(recover::runbook_self_test(identity), "age self-test: this device opens age files.");
  // The match is exact. Even a trailing newline makes it another text, and the answer is none.
  EXPECT_EQ(recover::runbook_self_test(identity + "\n"), std::nullopt);
  EXPECT_EQ(recover::runbook_self_test(recover_test::Keys::get().identity()), std::nullopt);
  EXPECT_EQ(recover::runbook_self_test(""), std::nullopt);
}

TEST(RunbookText, ClaudePrompt) {
  const std::string prompt = recover::runbook_claude_prompt();
  // The exact length guards the middle of the prompt, which the start and end checks do not cover.
  // A change of wording has to update this number.
  EXPECT_EQ(prompt.size(), 307u);
  EXPECT_TRUE(prompt.starts_with("Disaster recovery of the VESK box. Read ~/Recovery/RECOVERY.md in full."));
  EXPECT_TRUE(prompt.ends_with("never print or repeat it."));
}

TEST(RunbookSigningKeyPem, OpensslVerifiesTheFixtureWithIt) {
  const auto& keys = recover_test::Keys::get();
  const std::string pem = recover::runbook_signing_key_pem(keys.verify_key_b64());
  // Index of the first character after the BEGIN line, where the base64 body starts.
  const auto lines_start = pem.find('\n') + 1;
  EXPECT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END PUBLIC KEY-----\n"));
  // A public Ed25519 key in this format is a 12-byte prefix and 32 key bytes. Those 44 bytes make
  // 60 base64 characters, which fit on one line.
  EXPECT_EQ(pem.find('\n', lines_start) - lines_start, 60u);

  testing_support::TempFolder folder;
  testing_support::put(folder / "key.pem", pem);
  testing_support::put(folder / "RECOVERY.md", kText);
  // openssl reads the signature file as raw bytes, so the base64 text is decoded first.
  testing_support::put(folder / "sig.bin", recover_test::text_of(*vesk::kit::base64::decode(fixture().sig)));
  // -rawin hands openssl the message itself and not a digest, because Ed25519 signs the whole
  // message.
  const auto verify = recover_test::run(
      "openssl pkeyutl -verify -pubin -rawin -inkey " + recover_test::quote((folder / "key.pem").string()) +
      " -in " + recover_test::quote((folder / "RECOVERY.md").string()) + " -sigfile " +
      recover_test::quote((folder / "sig.bin").string()));
  EXPECT_EQ(verify.status, 0) << verify.out;
}

TEST(RunbookSigningKeyPem, FallsBackToTheInstanceKeyAndCountsBadTextAsNoKey) {
  // Text that does not decode counts as an empty key, so the body is the 12-byte prefix alone, 16
  // characters.
  EXPECT_EQ(recover::runbook_signing_key_pem("not base64"),
            "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n");
  EXPECT_EQ(recover::runbook_signing_key_pem(std::nullopt),
            recover::runbook_signing_key_pem(kestrin::instance_dr_key()));
}
