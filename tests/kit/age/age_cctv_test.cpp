// The CCTV age test kit (npm cctv-age): every file must give the outcome the kit expects, except the
// listed leniencies of this reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "tests/kit/age/age_files.h"
#include "kit/age/scrypt.h"
#include "kit/age/stream.h"
#include "kit/age/x25519.h"
#include "kit/crypto/hex.h"
#include "kit/crypto/sha256.h"

namespace age = vesk::kit::age;
using agetest::Bytes;
using vesk::kit::KitError;

namespace {

// One file of the kit, split into its text fields and the age file that follows them. Identities
// and passphrases may be given several times and keep their order; for the other fields the last
// line read wins.
struct Vector {
  std::string name;
  std::string expect;
  std::string payload_sha256;
  std::vector<std::string> identities;
  std::vector<std::string> passphrases;
  bool armored = false;
  Bytes file;
};

// Reads "key: value" lines up to the first blank line and takes the rest as the age file. Every
// input must have that blank line, and each line before it a ": ", because the positions found are
// used as they are. With "expect: success" and a blank line, split is 15, the single field is read
// from 0 to 15, and the age file starts at 17.
Vector parse_vector(const std::string& name, const Bytes& bytes) {
  Vector v;
  v.name = name;
  const std::string text(bytes.begin(), bytes.end());
  const auto split = text.find("\n\n");
  std::size_t at = 0;
  while (at < split) {
    const auto end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    // After the last field line, end equals split, so at becomes split + 1 and the loop stops
    // before the blank line is taken for a field.
    at = end + 1;
    const auto colon = line.find(": ");
    const std::string key = line.substr(0, colon);
    const std::string value = line.substr(colon + 2);
    if (key == "expect") v.expect = value;
    if (key == "payload") v.payload_sha256 = value;
    if (key == "identity") v.identities.push_back(value);
    if (key == "passphrase") v.passphrases.push_back(value);
    if (key == "armored") v.armored = value == "yes";
  }
  // The 2 skips both newlines of the separator. The age file is binary, so the bytes after that
  // point are copied without any search for line ends.
  v.file.assign(bytes.begin() + static_cast<long>(split) + 2, bytes.end());
  return v;
}

// The kit's outcome names for this reader's failure texts.
std::string outcome_of(const std::string& detail) {
  // The keys are the reader's exact texts. A text that is not listed comes back with "unexpected:
  // " in front, which equals no outcome of the kit, so a reworded error fails the test and shows
  // itself in the message.
  static const std::map<std::string, std::string> kinds = {
      {"truncated age header", "header failure"},
      {"not an age file", "header failure"},
      {"bad age header", "header failure"},
      {"bad scrypt stanza", "header failure"},
      {"not an age secret key", "header failure"},
      {"wrong key for this file", "no match"},
      {"this file is not locked to an X25519 key", "no match"},
      {"this file is not locked to a passphrase", "no match"},
      {"age header MAC mismatch", "HMAC failure"},
      {"truncated age payload", "payload failure"},
      {"age authentication failed", "payload failure"},
  };
  // This text goes on after the prefix, so it cannot be looked up in the map as a whole; rfind
  // with position 0 tests only the start.
  if (detail.rfind("scrypt work factor 2^", 0) == 0) return "header failure";
  const auto found = kinds.find(detail);
  return found == kinds.end() ? "unexpected: " + detail : found->second;
}

struct Outcome {
  std::string kind;
  Bytes plaintext;
};

// Turns a result or a KitError into an Outcome that can be compared. Other exceptions are not
// caught and end the test, so a crash of that sort is never mistaken for an expected failure.
Outcome attempt(const std::function<Bytes()>& call) {
  try {
    return {"success", call()};
  } catch (const KitError& e) {
    // Only the Age kind carries a text that outcome_of knows. An error of another kind is reported
    // as unexpected, with its display text.
    const auto* a = std::get_if<KitError::Age>(&e.value);
    return {a ? outcome_of(a->detail) : "unexpected: " + e.display(), {}};
  }
}

// Tries the identities, then the passphrases, and moves on only after "no match". Success, or a
// failure of another kind, is final, since a later key must not hide a damaged header or payload.
Outcome open_vector(const Vector& v) {
  // With no key given, the unwrapper offers no file key. A malformed header still reports its own
  // failure, and a well-formed one ends as "wrong key for this file", which maps to "no match".
  if (v.identities.empty() && v.passphrases.empty())
    return attempt([&] { return age::decrypt_with(v.file, [](const auto&) { return std::optional<age::SecretBytes>(); }); });
  Outcome last{"no match", {}};
  for (const auto& identity : v.identities) {
    last = attempt([&] { return age::decrypt(Bytes(v.file), identity); });  // in place, as the exports do
    if (last.kind != "no match") return last;
  }
  for (const auto& passphrase : v.passphrases) {
    last = attempt([&] { return age::decrypt_passphrase(Bytes(v.file), passphrase); });
    if (last.kind != "no match") return last;
  }
  return last;
}

// Vectors whose features this reader does not have: ASCII armor, and hybrid post-quantum identities.
bool unsupported(const Vector& v) {
  if (v.armored || v.name.rfind("armor_", 0) == 0) return true;
  // The emptiness test matters because all_of is true for an empty list; without it, files with
  // only a passphrase or no key would be skipped. A file with at least one identity of another
  // type is still checked.
  return !v.identities.empty() &&
         std::all_of(v.identities.begin(), v.identities.end(),
                     [](const std::string& id) { return id.rfind("AGE-SECRET-KEY-PQ-1", 0) == 0; });
}

// An outcome that takes the place of the kit's expectation for one file, with the reason printed
// when the comparison fails.
struct Leniency {
  const char* outcome;  // what this reader gives
  const char* because;  // the rule of this reader that allows it
};

// This reader's header and stanza rules are more forgiving than the reference reader's; each entry names
// the rule that makes the difference. The file key and the MAC still protect every accepted header.
const std::map<std::string, Leniency>& leniencies() {
  static const char* const kPadding = "body and argument base64: \"=\" padding may be present or absent";
  static const char* const kMacText = "the MAC text is what follows \"---\" with whitespace trimmed, "
                                      "so \"---\" followed directly by the MAC, or by several spaces, is accepted";
  static const char* const kMacDecode = "the check fails with \"age header MAC mismatch\" when the MAC text does "
                                        "not decode, or does not decode to exactly 32 bytes";
  static const char* const kNonce = "at least 32 bytes must follow the payload start, otherwise "
                                    "\"truncated age payload\"";
  static const char* const kShare = "an X25519 stanza whose argument does not decode, or is not 32 bytes, is "
                                    "passed over for the next stanza";
  static const char* const kZero = "an X25519 stanza whose shared secret is all zero is passed over";
  // Keyed by the kit's file names. Not every entry means acceptance: "hmac_missing", for one,
  // still fails, but as an HMAC failure. The map is static because the test compares an iterator
  // from one call with end() from another, which needs the same map object.
  static const std::map<std::string, Leniency> list = {
      {"stanza_base64_padding", {"success", kPadding}},
      {"stanza_empty_argument", {"success", "a stanza line is split at every single space; two spaces in a row "
                                            "give an empty argument"}},
      {"stanza_invalid_character", {"success", "a stanza line is read as Latin-1 text and split at spaces; "
                                               "its words are not otherwise restricted"}},
      {"stanza_long_line", {"success", "a body line of 64 or more characters is followed by another body line"}},
      {"hmac_no_space", {"success", kMacText}},
      {"hmac_extra_space", {"success", kMacText}},
      {"hmac_trailing_space", {"success", kMacText}},
      {"hmac_missing", {"HMAC failure", kMacDecode}},
      {"hmac_truncated", {"HMAC failure", kMacDecode}},
      {"hmac_garbage", {"HMAC failure", kMacDecode}},
      {"hmac_not_canonical", {"HMAC failure", kMacDecode}},
      {"stream_no_nonce", {"payload failure", kNonce}},
      {"stream_short_nonce", {"payload failure", kNonce}},
      {"stream_last_chunk_empty", {"success", "the payload is cut into chunks of 65,552 bytes and a final chunk "
                                              "that reaches the end of the file; a final chunk of just its "
                                              "16-byte tag is accepted"}},
      {"scrypt_work_factor_leading_plus", {"success", "the work factor's logarithm accepts an optional leading "
                                                      "\"+\""}},
      {"x25519_extra_argument", {"no match", "an X25519 stanza with any number of arguments but one is ignored"}},
      {"x25519_short_share", {"no match", kShare}},
      {"x25519_long_share", {"no match", kShare}},
      {"x25519_not_canonical_share", {"no match", kShare}},
      {"x25519_long_file_key", {"no match", "an X25519 stanza whose body is not 32 bytes is passed over"}},
      {"x25519_low_order", {"no match", kZero}},
      {"x25519_identity", {"no match", kZero}},
  };
  return list;
}

}  // namespace

// Has a Node script write the kit into a temporary folder, one vector to a file, then parses,
// filters, opens and compares each one.
TEST(AgeTestKit, EveryFileGivesTheExpectedOutcome) {
  agetest::TempDir dir;
  const auto dumped = agetest::run("node " + agetest::quote((agetest::peers_dir() / "cctv-dump.mjs").string()) + " " +
                                   agetest::quote(dir.path().string()));
  ASSERT_EQ(dumped.status, 0) << "npm ci in tests/peers must have run";
  int checked = 0;
  int skipped = 0;
  std::set<std::string> seen_leniencies;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const Vector v = parse_vector(entry.path().filename().string(), agetest::read_file(entry.path()));
    if (unsupported(v)) {
      ++skipped;
      continue;
    }
    ++checked;
    const Outcome got = open_vector(v);
    const auto lenient = leniencies().find(v.name);
    // A listed file must give exactly the listed outcome, so a change in the reader's behavior
    // fails here until its entry is updated. The plaintext hash is not compared for these files.
    if (lenient != leniencies().end()) {
      seen_leniencies.insert(v.name);
      EXPECT_EQ(got.kind, lenient->second.outcome)
          << v.name << " (the kit expects " << v.expect << "; allowed because " << lenient->second.because << ")";
      continue;
    }
    EXPECT_EQ(got.kind, v.expect) << v.name;
    // A failed attempt has an empty plaintext, so the hash is compared only when success was both
    // expected and reached. The kit gives the payload's SHA-256 in hex, not the payload itself.
    if (v.expect == "success" && got.kind == "success") {
      EXPECT_EQ(vesk::kit::crypto::to_hex(vesk::kit::crypto::sha256(got.plaintext)), v.payload_sha256) << v.name;
    }
  }
  // Guards against an empty or partial dump, where the loop would pass without comparing much.
  // Skipped files do not count towards the minimum.
  EXPECT_GT(checked, 80);
  // Each name in the set is also a key of the map, so equal sizes mean that every entry was met. A
  // misspelled entry, or one for a file that unsupported() filters out, makes the sizes differ.
  EXPECT_EQ(seen_leniencies.size(), leniencies().size()) << "every listed leniency names a file of the kit";
  std::cout << "test kit: " << checked << " files checked, " << skipped << " skipped (armor, post-quantum)\n";
}
