// Key input and NIP-06 derivation against published vectors and against @scure/bip39, @scure/bip32 and
// nostr-tools' nip06 (tests/peers/recovery_oracle.mjs).
#include <gtest/gtest.h>

#include <random>

#include "kit/crypto/hex.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"
#include "src/principal/principal_key.h"
#include "src/principal/principals_ffi.h"
#include "tests/support/api_fakes.h"
#include "tests/support/child_process.h"

namespace {

using kestrin::KestrinError;
using kestrin::ParsedKey;
using kestrin_test::kestrin_error_of;
namespace json = vesk::kit::json;
namespace key = kestrin::principal_key;

constexpr const char* kVectorPhrase = "leader monkey parrot ring guide accident before fence cannon height naive bean";
constexpr const char* kVectorKey = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";
constexpr const char* kUnknown =
    "Not a key this app understands: scan the key card's QR, or paste an nsec or the recovery words.";
constexpr const char* kBadCount = "A recovery phrase has 12, 15, 18, 21 or 24 words.";
constexpr const char* kBadChecksum = "Those words do not check out: one is wrong or out of order.";
constexpr const char* kOutOfRange = "That key is out of range.";
constexpr std::size_t kEntropySizes[] = {16, 20, 24, 28, 32};

std::string hex(std::span<const std::uint8_t> bytes) { return vesk::kit::crypto::to_hex(bytes); }

std::vector<std::string> split(const std::string& phrase) {
  std::vector<std::string> words;
  for (auto w : vesk::kit::unicode::split_white_space(phrase)) words.emplace_back(w);
  return words;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Bytes as the shell hands a compact QR: one character (U+0000 to U+00FF) per byte.
std::string as_qr_text(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (std::uint8_t b : bytes) vesk::kit::unicode::append_utf8(text, b);
  return text;
}

KestrinError invalid(std::string detail) { return KestrinError{KestrinError::InvalidInput{std::move(detail)}}; }

class RecoveryOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    oracle_ = new kestrin_test::ChildProcess({"node", kestrin_test::peer_path("recovery_oracle.mjs")});
  }
  static void TearDownTestSuite() {
    delete oracle_;
    oracle_ = nullptr;
  }
  static json::Value ask(const json::Value& request) {
    oracle_->write(json::dump(request) + "\n");
    const auto line = oracle_->read_line(std::chrono::seconds(30));
    if (!line) throw std::runtime_error("the recovery oracle did not answer");
    json::Value answer = json::parse(*line);
    if (const json::Value* ok = answer.find("ok")) return *ok;
    throw std::runtime_error("the recovery oracle failed: " + *line);
  }
  static json::Value strings(const std::vector<std::string>& texts) {
    json::Value list = json::Value::array();
    for (const auto& t : texts) list.push(t);
    return list;
  }

  std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    return out;
  }

  static inline kestrin_test::ChildProcess* oracle_ = nullptr;
  std::mt19937 rng_{20261019};
};

TEST_F(RecoveryOracle, TheNip06VectorGivesItsKey) {
  EXPECT_EQ(hex(key::nip06(split(kVectorPhrase))), kVectorKey);
  const ParsedKey parsed = kestrin::principals_ffi::principal_key_parse(kVectorPhrase);
  EXPECT_EQ(hex(parsed.secret), kVectorKey);
  EXPECT_EQ(parsed.source, "words");
}

TEST_F(RecoveryOracle, TheWordListIsTheStandardOne) {
  const json::Value theirs = ask(json::parse(R"({"op":"wordlist"})"));
  ASSERT_EQ(theirs.if_array()->size(), 2048u);
  for (std::size_t i = 0; i < 2048; ++i) ASSERT_EQ(key::words()[i], *(*theirs.if_array())[i].if_string()) << i;
}

TEST_F(RecoveryOracle, RandomPhrasesOfEveryLengthGiveNip06sKey) {
  json::Value entropies = json::Value::array();
  std::vector<std::vector<std::uint8_t>> raw;
  for (std::size_t size : kEntropySizes) {
    for (int i = 0; i < 6; ++i) {
      raw.push_back(random_bytes(size));
      entropies.push(hex(raw.back()));
    }
  }
  json::Value request = json::Value::object();
  request.set("op", "phrases");
  request.set("entropies", entropies);
  const json::Value phrases = ask(request);
  request = json::Value::object();
  request.set("op", "nip06");
  request.set("phrases", phrases);
  const json::Value keys = ask(request);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string phrase = *(*phrases.if_array())[i].if_string();
    EXPECT_EQ(joined(key::entropy_to_words(raw[i])), phrase);
    EXPECT_EQ(hex(key::nip06(split(phrase))), *(*keys.if_array())[i].if_string()) << phrase;
  }
}

TEST_F(RecoveryOracle, CheckPhraseAgreesWithValidateMnemonic) {
  std::vector<std::vector<std::string>> lists;
  for (std::size_t size : kEntropySizes) {
    for (int i = 0; i < 12; ++i) {
      auto words = key::entropy_to_words(random_bytes(size));
      if (i % 3 == 1) words[rng_() % words.size()] = key::words()[rng_() % 2048];  // mostly breaks the checksum
      if (i % 3 == 2) std::swap(words.front(), words.back());
      lists.push_back(words);
    }
  }
  json::Value request = json::Value::object();
  request.set("op", "valid");
  json::Value all = json::Value::array();
  for (const auto& words : lists) all.push(strings(words));
  request.set("phrases", all);
  const json::Value valid = ask(request);
  int accepted = 0;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const bool ours = !std::holds_alternative<KestrinError::InvalidInput>(
        kestrin_error_of([&] { kestrin::principals_ffi::principal_key_check_phrase(lists[i]); }).value);
    EXPECT_EQ(ours, *(*valid.if_array())[i].if_bool()) << joined(lists[i]);
    accepted += ours ? 1 : 0;
  }
  EXPECT_GT(accepted, 20);
  EXPECT_LT(accepted, static_cast<int>(lists.size()));
}

TEST_F(RecoveryOracle, TheSeedSeamGivesBip39Seeds) {
  const std::string phrase =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  EXPECT_EQ(hex(key::seed(phrase, "TREZOR")),
            "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf141630c7a3c"
            "4ab7c81b2f001698e7463b04");
  for (const char* passphrase : {"", "TREZOR", "pass phrase ~!"}) {
    json::Value request = json::Value::object();
    request.set("op", "seed");
    request.set("phrase", kVectorPhrase);
    request.set("passphrase", passphrase);
    EXPECT_EQ(hex(key::seed(kVectorPhrase, passphrase)), *ask(request).if_string()) << passphrase;
  }
}

TEST_F(RecoveryOracle, ThePathSeamGivesBip32Keys) {
  struct Case {
    std::vector<std::uint8_t> seed;
    std::vector<std::uint32_t> path;
    std::string text;
  };
  std::vector<Case> cases;
  json::Value list = json::Value::array();
  for (int i = 0; i < 40; ++i) {
    Case c{random_bytes(16 + rng_() % 49), {}, "m"};
    const int depth = static_cast<int>(rng_() % 6);
    for (int d = 0; d < depth; ++d) {
      const std::uint32_t index = rng_() % 3 == 0 ? rng_() % 5 : rng_() & 0x7fff'ffffu;
      const bool hardened = rng_() % 2 == 0;
      c.path.push_back(hardened ? index | key::kHardened : index);
      c.text += "/" + std::to_string(index) + (hardened ? "'" : "");
    }
    json::Value one = json::Value::object();
    one.set("seed", hex(c.seed));
    one.set("path", c.text);
    list.push(one);
    cases.push_back(std::move(c));
  }
  json::Value request = json::Value::object();
  request.set("op", "derive");
  request.set("cases", list);
  const json::Value keys = ask(request);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE((*keys.if_array())[i].if_string()) << cases[i].text;
    EXPECT_EQ(hex(key::derive(cases[i].seed, cases[i].path)), *(*keys.if_array())[i].if_string())
        << hex(cases[i].seed) << " " << cases[i].text;
  }
}

TEST_F(RecoveryOracle, EveryShapeReadsOrGetsItsRefusal) {
  const std::string secret = "0000000000000000000000000000000000000000000000000000000000000001";
  json::Value request = json::Value::object();
  request.set("op", "nsec");
  request.set("keys", strings({kVectorKey, secret}));
  const json::Value nsecs = ask(request);
  const std::string nsec = *(*nsecs.if_array())[0].if_string();
  std::string broken_nsec = nsec;
  broken_nsec.back() = broken_nsec.back() == 'q' ? 'p' : 'q';

  const auto vector_words = split(kVectorPhrase);
  std::string seed_qr;
  for (const auto& w : vector_words) {
    const auto at = std::find(key::words().begin(), key::words().end(), w) - key::words().begin();
    char group[5];
    std::snprintf(group, sizeof group, "%04d", static_cast<int>(at));
    seed_qr += group;
  }
  std::string wrong_qr = seed_qr;
  std::swap(wrong_qr[0], wrong_qr[4]);
  std::swap(wrong_qr[1], wrong_qr[5]);
  std::swap(wrong_qr[2], wrong_qr[6]);
  std::swap(wrong_qr[3], wrong_qr[7]);

  std::vector<std::uint8_t> entropy = random_bytes(16);
  entropy.front() = 0x20;
  entropy.back() = 0x09;
  const std::string compact_key = hex(key::nip06(key::entropy_to_words(entropy)));
  std::vector<std::uint8_t> entropy32 = random_bytes(32);
  entropy32[5] = 0xff;
  const std::string compact_key32 = hex(key::nip06(key::entropy_to_words(entropy32)));

  std::string shouting = "  \t" + vesk::kit::unicode::to_upper(kVectorPhrase) + " \n";
  std::string spaced;
  for (const auto& w : vector_words) spaced += w + (spaced.size() % 2 ? "\t\t" : " \n ");
  auto misspelt = vector_words;
  misspelt[3] = "rinq";
  auto with_digit = vector_words;
  with_digit[3] = "ring1";

  std::string han;
  for (int i = 0; i < 16; ++i) han += "\u5b57";

  struct Row {
    std::string name;
    std::string input;
    std::variant<std::pair<std::string, std::string>, KestrinError> outcome;  // (secret, source) or refusal
  };
  using P = std::pair<std::string, std::string>;
  const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  const std::string below = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
  const Row rows[] = {
      {"nsec", nsec, P{kVectorKey, "nsec"}},
      {"nsec in capitals", "  " + vesk::kit::unicode::to_upper(nsec) + "\n", P{kVectorKey, "nsec"}},
      {"nsec of 1", *(*nsecs.if_array())[1].if_string(), P{secret, "nsec"}},
      {"nsec broken", broken_nsec, invalid("That nsec is not valid.")},
      {"nsec bad char", "nsec1bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
       invalid("That nsec is not valid.")},
      {"npub", "npub10allq0gjx7fddtzef0ax00mdps9t2kmtrldkyjfs8l5xruwvh2dq0lhhkp", invalid(kUnknown)},
      {"hex", kVectorKey, P{kVectorKey, "hex"}},
      {"hex upper", " " + vesk::kit::unicode::to_upper(kVectorKey) + " ", P{kVectorKey, "hex"}},
      {"hex zero", std::string(64, '0'), invalid(kOutOfRange)},
      {"hex n", order, invalid(kOutOfRange)},
      {"hex n-1", below, P{below, "hex"}},
      {"hex all ones", std::string(64, 'f'), invalid(kOutOfRange)},
      {"64 decimal digits", std::string(63, '0') + "7", P{std::string(63, '0') + "7", "hex"}},
      {"seedqr", seed_qr, P{kVectorKey, "seedqr"}},
      {"seedqr too big a group", "2048" + seed_qr.substr(4), invalid("That SeedQR is not valid.")},
      {"seedqr checksum", wrong_qr, invalid(kBadChecksum)},
      {"47 digits", seed_qr.substr(1), invalid(kUnknown)},
      {"50 digits", seed_qr + "00", invalid(kUnknown)},
      {"words shouted", shouting, P{kVectorKey, "words"}},
      {"words spaced", spaced, P{kVectorKey, "words"}},
      {"misspelt", joined(misspelt), invalid("Word 4 is not a recovery word.")},
      {"13 words", joined(vector_words) + " bean", invalid(kUnknown)},
      {"a digit", joined(with_digit), invalid(kUnknown)},
      {"one word", "leader", invalid(kUnknown)},
      {"compact", as_qr_text(entropy), P{compact_key, "compact-seedqr"}},
      {"compact 32", as_qr_text(entropy32), P{compact_key32, "compact-seedqr"}},
      {"compact all printable", "abcdefghijklmnop", invalid(kUnknown)},
      {"sixteen han characters", han, invalid(kUnknown)},
      {"empty", "", invalid("Nothing to read.")},
      {"blank", " \t\u3000\n", invalid("Nothing to read.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (const auto* expected = std::get_if<P>(&row.outcome)) {
      const ParsedKey parsed = key::parse(row.input);
      EXPECT_EQ(hex(parsed.secret), expected->first);
      EXPECT_EQ(parsed.source, expected->second);
    } else {
      EXPECT_EQ(kestrin_error_of([&] { key::parse(row.input); }), std::get<KestrinError>(row.outcome));
    }
  }
}

TEST(PrincipalKeyTest, PhrasesOfAnotherLengthAreRefusedFirst) {
  const auto twelve = split(kVectorPhrase);
  std::vector<std::string> eleven(twelve.begin(), twelve.end() - 1);
  std::vector<std::string> long_one;
  for (int i = 0; i < 27; ++i) long_one.push_back(i % 2 ? "nope" : "abandon");
  for (const auto& words : {std::vector<std::string>{}, eleven, long_one}) {
    EXPECT_EQ(kestrin_error_of([&] { kestrin::principals_ffi::principal_key_check_phrase(words); }),
              invalid(kBadCount));
    EXPECT_EQ(kestrin_error_of([&] { kestrin::principals_ffi::principal_key_nip06(words); }), invalid(kBadCount));
  }
  auto capitalised = twelve;
  capitalised[0] = "Leader";
  EXPECT_EQ(kestrin_error_of([&] { key::check_phrase(capitalised); }), invalid("Word 1 is not a recovery word."));
  EXPECT_EQ(hex(key::parse(joined(capitalised)).secret), kVectorKey);
  EXPECT_EQ(kestrin_error_of([&] { key::entropy_to_words(std::vector<std::uint8_t>(17)); }),
            invalid("entropy must be 16, 20, 24, 28 or 32 bytes"));
}

TEST(PrincipalKeyTest, NewPhrasesRoundTrip) {
  for (int i = 0; i < 3; ++i) {
    const auto words = kestrin::principals_ffi::principal_key_new_phrase();
    ASSERT_EQ(words.size(), 12u);
    for (const auto& w : words) EXPECT_TRUE(std::binary_search(key::words().begin(), key::words().end(), w)) << w;
    kestrin::principals_ffi::principal_key_check_phrase(words);
    EXPECT_EQ(kestrin::principals_ffi::principal_key_nip06(words), key::parse(joined(words)).secret);
  }
  EXPECT_NE(kestrin::principals_ffi::principal_key_new_phrase(), kestrin::principals_ffi::principal_key_new_phrase());
}

}  // namespace
