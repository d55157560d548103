// The PIV card session against the software card (tests/peers/piv_card.py): the APDUs as the card logged them,
// its status words, slot reading, signing and ECDH checked with OpenSSL, and the GET RESPONSE cap.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/crypto/hex.h"
#include "kit/json/json.h"
#include "src/signing/piv.h"
#include "tests/support/piv_card.h"

namespace {

namespace json = vesk::kit::json;
using kestrin::PivError;
using kestrin::PivSession;
using kestrin::SlotKey;
using Bytes = std::vector<std::uint8_t>;

// The software card logs its APDUs in uppercase hex, so the encoder's output is raised to match
// and the two can be compared as plain strings. The cast to unsigned char is needed because
// std::toupper is undefined for negative char values.
std::string hex(const Bytes& bytes) {
  std::string out = vesk::kit::crypto::to_hex(bytes);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

Bytes bytes_of(std::string_view hex_text) { return vesk::kit::crypto::from_hex(hex_text); }

// The PivError a call throws, or nullopt.
std::optional<PivError> error_of(const std::function<void()>& call) {
  // Catches nothing but PivError. Any other exception leaves the helper and fails the running test
  // instead of passing for "no error".
  try {
    call();
  } catch (const PivError& e) {
    return e;
  }
  return std::nullopt;
}

// Flattens an error into one line, kind first, then its number, then its text, so a single
// EXPECT_EQ checks all three. A Card error with status 0x6A80 reads "Card 6A80 ..." and a wrong
// PIN with two tries left reads "WrongPin 2 ...". A call that failed to throw shows up as "no
// error" in the mismatch.
std::string describe(const std::optional<PivError>& e) {
  if (!e) return "no error";
  if (const auto* card = std::get_if<PivError::Card>(&e->value)) {
    char sw[8];
    std::snprintf(sw, sizeof sw, "%04X", card->sw);
    return std::string("Card ") + sw + " " + card->detail;
  }
  if (const auto* wrong = std::get_if<PivError::WrongPin>(&e->value)) {
    return "WrongPin " + std::to_string(wrong->tries_left) + " " + e->display();
  }
  if (std::holds_alternative<PivError::InvalidInput>(e->value)) return "InvalidInput " + e->display();
  // Reached by elimination: a new alternative in the variant would be labelled Transport here
  // until it gets its own branch.
  return "Transport " + e->display();
}

// A card with P-256 keys in the slots named, the standard PIN policies, and "123456" as its PIN.
json::Value card_with(std::initializer_list<const char*> slots, int chunk = 256) {
  json::Value setup = json::Value::object();
  json::Value list = json::Value::object();
  for (const char* slot : slots) list.set(slot, json::Value::object());
  setup.set("slots", std::move(list));
  // The most data bytes the card puts in one answer. A small value makes it split a reply, which
  // the GET RESPONSE tests use.
  setup.set("chunk", chunk);
  return setup;
}

// One software card serves the whole suite, and SetUp installs a fresh setup on it before each
// test. The PIN tests depend on that: each expects the first wrong PIN to leave two tries,
// whatever an earlier test used up.
class PivSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { card_ = new kestrin_test::PivCard(); }
  static void TearDownTestSuite() {
    delete card_;
    card_ = nullptr;
  }
  void SetUp() override {
    card_->clear_log();
    // Setup returns the public point of each slot's key. A test that calls setup again must store
    // the result again, or it compares against the previous card's keys.
    keys_ = card_->setup(card_with({"9c", "9a"}));
  }
  // A session over a fresh connection: one card session from reset.
  static PivSession session() { return PivSession(card_->connect()); }
  // The command half of the log in the order sent, as uppercase hex. Setup adds nothing to it, so
  // the counts in the tests are commands from sessions alone.
  static std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& exchange : card_->log()) out.push_back(exchange.apdu);
    return out;
  }

  // Static because the suite hooks and session() are static and have no fixture object to reach it
  // through.
  static inline kestrin_test::PivCard* card_ = nullptr;
  std::map<std::uint8_t, Bytes> keys_;
};

// Rebuilds the public key from its raw point and checks the DER signature with OpenSSL alone, so a
// signing mistake cannot be hidden by a matching mistake in the project's own code.
bool verifies_with_openssl(const Bytes& point, const Bytes& digest, const Bytes& der) {
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  // The builder refers to the pushed buffers until this call, so the point must stay alive up to
  // here.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  // If the point is rejected, key and verify stay null and the steps below are skipped. OpenSSL's
  // free functions accept null, so one cleanup path serves both outcomes.
  bool ok = EVP_PKEY_fromdata_init(from) == 1 && EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX* verify = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  // No hash is set on the context, so the digest is taken as it is and not hashed again. Only a
  // result of 1 counts; a mismatch (0) and an error (negative) both come back as false.
  ok = ok && EVP_PKEY_verify_init(verify) == 1 &&
       EVP_PKEY_verify(verify, der.data(), der.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(verify);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return ok;
}

TEST_F(PivSessionTest, SendsTheCommandsByteForByte) {
  const PivSession s = session();
  s.select();
  s.verify_pin("123456");
  // This PIN is wrong on purpose: it costs a try and also fills all eight bytes, which shows the
  // form without padding.
  EXPECT_EQ(describe(error_of([&] { s.verify_pin("12345678"); })), "WrongPin 2 Wrong PIN: 2 tries left before the key locks.");
  s.verify_pin("123456");  // 0x9C wants it right before each use
  const Bytes digest(32, 0xAB);
  s.general_authenticate(0x9C, kestrin::piv::kSignTag, digest, "Signing on the YubiKey",
                         "The YubiKey returned no signature.");
  const auto log = sent();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0], "00A4040005A00000030800");
  // The PIN field is always eight bytes: six digits, 31 to 36, then two FF bytes of padding.
  EXPECT_EQ(log[1], "0020008008313233343536FFFF");  // no Le
  EXPECT_EQ(log[2], "00200080083132333435363738");  // 8 bytes: no FF
  // The lengths nest. The digest takes 2 + 32 = 34 bytes, the empty 82 entry adds 2 to give 36 (24
  // hex), and the 7C head adds 2 more to give 38 (26 hex). With the five header bytes and the
  // final Le that makes the 44 bytes checked below.
  EXPECT_EQ(log[4], "008711" "9C" "26" "7C24" "8200" "8120" + hex(digest) + "00");
  EXPECT_EQ(log[4].size(), 44u * 2);
}

TEST_F(PivSessionTest, ThePinLengthCountsUtf8Bytes) {
  const PivSession s = session();
  // Three two-byte characters make six bytes, enough to pass the length check, so the PIN goes to
  // the card and is refused there.
  EXPECT_EQ(describe(error_of([&] { s.verify_pin("\xC3\xA9\xC3\xA9\xC3\xA9"); })), "WrongPin 2 Wrong PIN: 2 tries left before the key locks.");
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0], "0020008008C3A9C3A9C3A9FFFF");
  card_->clear_log();
  // In bytes these are 12, 5, 9 and 0 long. The first is only six characters, so counting
  // characters would let it through. All four are refused before anything is sent, so none of them
  // costs a try.
  for (const char* pin : {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "12345", "123456789", ""}) {
    EXPECT_EQ(describe(error_of([&] { s.verify_pin(pin); })), "InvalidInput The YubiKey PIN is 6 to 8 characters.")
        << pin;
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(PivSessionTest, TheCardsPinCounterReachesTheScreenWords) {
  const PivSession s = session();
  EXPECT_EQ(describe(error_of([&] { s.verify_pin("000000"); })), "WrongPin 2 Wrong PIN: 2 tries left before the key locks.");
  EXPECT_EQ(describe(error_of([&] { s.verify_pin("000000"); })), "WrongPin 1 Wrong PIN: 1 try left before the key locks.");
  EXPECT_EQ(describe(error_of([&] { s.verify_pin("000000"); })), "WrongPin 0 The YubiKey PIN is locked.");
  // Once the counter is at zero even the right PIN is reported as locked.
  EXPECT_EQ(describe(error_of([&] { s.verify_pin("123456"); })), "WrongPin 0 The YubiKey PIN is locked.");
}

TEST_F(PivSessionTest, StatusWordsBecomeTheirErrors) {
  // Each row makes the card give a fixed answer to the instruction ins, runs one call that sends
  // it, and names the error expected in the form describe() gives.
  struct Row {
    std::uint8_t ins;
    std::string answer;
    std::function<void(const PivSession&)> call;
    const char* want;
  };
  const auto verify = [](const PivSession& s) { s.verify_pin("123456"); };
  const auto serial = [](const PivSession& s) { s.serial(); };
  const auto sign = [](const PivSession& s) {
    s.general_authenticate(0x9A, kestrin::piv::kSignTag, Bytes(32, 1), "Signing on the YubiKey",
                           "The YubiKey returned no signature.");
  };
  // The point passed is a valid one, so the session's own input check passes and the error comes
  // from the card's answer.
  const auto ecdh = [this](const PivSession& s) { s.ecdh(0x9A, keys_.at(0x9C)); };
  // Status 0000 stands for failures the card did not name. That covers answers too short for a
  // two-byte status, and answers ending in 9000 whose data is unusable: no outer 7C, tag 81 where
  // 82 is needed, or a secret of 31 bytes (1F) instead of 32.
  const std::vector<Row> rows = {
      {0x20, "63C2", verify, "WrongPin 2 Wrong PIN: 2 tries left before the key locks."},
      {0x20, "63C1", verify, "WrongPin 1 Wrong PIN: 1 try left before the key locks."},
      {0x20, "63C0", verify, "WrongPin 0 The YubiKey PIN is locked."},
      {0x20, "6983", verify, "WrongPin 0 The YubiKey PIN is locked."},
      {0x20, "6A80", verify, "Card 6A80 The YubiKey refused the PIN (status 6A80)."},
      {0x20, "90", verify, "Card 0000 The YubiKey sent no status."},
      {0x20, "", verify, "Card 0000 The YubiKey sent no status."},
      {0xF8, "6D00", serial, "Card 6D00 Reading the YubiKey serial failed (YubiKey status 6D00)."},
      {0xA4, "6A82", [](const PivSession& s) { s.select(); },
       "Card 6A82 Opening the YubiKey's PIV applet failed (YubiKey status 6A82)."},
      {0x87, "6982", sign, "Card 6982 The YubiKey wants its PIN (or was not touched in time). Try again."},
      {0x87, "6A80", sign, "Card 6A80 Signing on the YubiKey failed (YubiKey status 6A80)."},
      {0x87, "8202AABB9000", sign, "Card 0000 The YubiKey returned no signature."},
      {0x87, "7C038101AA9000", sign, "Card 0000 The YubiKey returned no signature."},
      {0x87, "7C038101AA9000", ecdh, "Card 0000 The YubiKey returned no secret."},
      {0x87, "7C21821F" + std::string(62, 'A') + "9000", ecdh, "Card 0000 The YubiKey returned no secret."},
      {0xF7, "6D00", [](const PivSession& s) { s.slot_key(0x9C); },
       "Card 6D00 Reading slot 9C failed (YubiKey status 6D00)."},
  };
  for (const Row& row : rows) {
    card_->clear_log();
    card_->fault_answer(row.answer, row.ins);
    const PivSession s = session();
    EXPECT_EQ(describe(error_of([&] { row.call(s); })), row.want) << row.answer;
  }
}

TEST_F(PivSessionTest, ReadsTheSerialAsOneBigEndianNumber) {
  // 00A1B2C3 is 10597059 with the first byte highest. An empty answer reads as 0, and FFFFFFFF
  // shows that the top bit is not taken for a sign.
  for (const auto& [answer, want] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"00A1B2C39000", 10597059}, {"9000", 0}, {"FFFFFFFF9000", 4294967295u}}) {
    card_->fault_answer(answer, 0xF8);
    EXPECT_EQ(session().serial(), want) << answer;
  }
  // The planted answers are used up by now, so this reads the card's real serial.
  EXPECT_EQ(session().serial(), 12345678u);  // the card's own
}

TEST_F(PivSessionTest, ShortApdusOnly) {
  const PivSession s = session();
  // A short APDU has one length byte, so 255 data bytes is the limit. 256 is refused before the
  // transport is touched.
  EXPECT_EQ(describe(error_of([&] { s.send(0x00, 0xCA, 0x00, 0x00, Bytes(256, 1), false); })),
            "InvalidInput short APDUs only");
  EXPECT_TRUE(sent().empty());
  // send() hands a failing status back to its caller instead of throwing; turning it into an error
  // is left to the methods above it.
  EXPECT_EQ(s.send(0x00, 0xCA, 0x00, 0x00, Bytes(255, 1), true).sw, 0x6D00);
  EXPECT_EQ(sent().at(0).size(), (5u + 255 + 1) * 2);
}

TEST_F(PivSessionTest, GathersSplitAnswersWithGetResponse) {
  keys_ = card_->setup(card_with({"9c"}, 56));  // metadata: 72 bytes, so 56 and then 16
  const auto key = session().slot_key(0x9C);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key, keys_.at(0x9C));
  const auto log = card_->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].answer.substr(log[0].answer.size() - 4), "6110");
  // The status 6110 says 16 bytes (10 hex) are waiting, and that count becomes the Le of GET
  // RESPONSE.
  EXPECT_EQ(log[1].apdu, "00C0000010");

  card_->clear_log();
  keys_ = card_->setup(card_with({"9c"}, 30));  // 30, 30 and 12: a three-answer chain
  EXPECT_EQ(session().slot_key(0x9C)->public_key, keys_.at(0x9C));
  // Of 72 bytes the first answer carries 30 and leaves 42 (2A); the second carries 30 and leaves
  // 12 (0C).
  EXPECT_EQ(sent(), (std::vector<std::string>{"00F7009C00", "00C000002A", "00C000000C"}));
}

TEST_F(PivSessionTest, CapsWhatOneCommandGathers) {
  // 6100 promises more but brings no data, so a limit on gathered bytes alone would never be
  // reached. The number of rounds has to be limited as well.
  card_->fault_forever("6100");
  EXPECT_EQ(describe(error_of([&] { session().serial(); })),
            "Card 0000 The YubiKey sent an answer that is too long.");
  // The first command plus 64 GET RESPONSE rounds, after which the session gives up.
  EXPECT_EQ(sent().size(), 1u + 64);

  card_->clear_log();
  // Two hex digits make a byte, so this is 70,000 bytes of data, and it ends in the same error as
  // the endless chain.
  card_->fault_answer(std::string(70'000 * 2, 'A') + "9000", 0xF8);
  EXPECT_EQ(describe(error_of([&] { session().serial(); })),
            "Card 0000 The YubiKey sent an answer that is too long.");
}

TEST_F(PivSessionTest, ReadsASlotKeyOrNone) {
  // In the metadata, tag 01 holds the algorithm and tag 04 wraps the point under 86. A key counts
  // only with algorithm 11 and a 65-byte point starting with 04, as in the last row. Anything
  // else, including the statuses 6A82 and 6A88, means "no key" and not an error.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"6A82", false},
      {"6A88", false},
      {"0101140461866104" + std::string(192, 'A') + "9000", false},        // P-384
      {"0101110423862102" + std::string(64, 'A') + "9000", false},         // compressed point
      {"010111044286400" "4" + std::string(126, 'A') + "9000", false},     // 64-byte point
      {"01011104028700" "9000", false},                                     // no 0x86
      {"01000443" "8641" "04" + std::string(128, 'A') + "9000", false},    // empty algorithm
      {"01011104438641" "04" + std::string(128, 'A') + "9000", true},
  };
  for (const auto& [answer, has_key] : rows) {
    card_->fault_answer(answer, 0xF7);
    const auto key = session().slot_key(0x9C);
    EXPECT_EQ(key.has_value(), has_key) << answer;
    if (key) {
      EXPECT_EQ(hex(key->public_key), "04" + std::string(128, 'A'));
    }
  }
}

TEST_F(PivSessionTest, PrefersSlotsInOrderAndStopsAtTheFirstKeyOrFailure) {
  keys_ = card_->setup(card_with({"82", "9a"}));
  const auto first = session().preferred_slot();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->slot, 0x82);
  EXPECT_EQ(first->public_key, keys_.at(0x82));
  // 9A also holds a key but is not asked, because the search ends at 82.
  EXPECT_EQ(sent(), (std::vector<std::string>{"00F7009C00", "00F7008200"}));

  card_->clear_log();
  keys_ = card_->setup(card_with({"9a"}));
  EXPECT_EQ(session().preferred_slot()->slot, 0x9A);
  // One read for 9C, twenty for 82 to 95, and one for 9A.
  EXPECT_EQ(sent().size(), 22u);

  card_->clear_log();
  keys_ = card_->setup(card_with({"83"}));
  card_->raw_metadata(0x9C, "010114");  // P-384: passed over
  card_->raw_metadata(0x82, "0100");    // an empty algorithm: passed over
  EXPECT_EQ(session().preferred_slot()->slot, 0x83);

  card_->clear_log();
  keys_ = card_->setup(card_with({"9a"}));
  // The fault is tied to slot 83, so 9C and 82 still answer as empty. A real failure ends the
  // search even though 9A, further on, has a usable key.
  card_->fault_answer("6D00", 0xF7, 0x83);
  EXPECT_EQ(describe(error_of([&] { session().preferred_slot(); })),
            "Card 6D00 Reading slot 83 failed (YubiKey status 6D00).");

  keys_ = card_->setup(card_with({}));
  EXPECT_FALSE(session().preferred_slot());
}

TEST_F(PivSessionTest, SignsADigestThatOpenSslVerifies) {
  const PivSession s = session();
  const Bytes digest = bytes_of("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  s.verify_pin("123456");
  const Bytes der = s.general_authenticate(0x9C, kestrin::piv::kSignTag, digest, "Signing on the YubiKey",
                                           "The YubiKey returned no signature.");
  EXPECT_TRUE(verifies_with_openssl(keys_.at(0x9C), digest, der));
  // The other slot's key must fail, which shows that the check above does not pass for just any
  // key.
  EXPECT_FALSE(verifies_with_openssl(keys_.at(0x9A), digest, der));
  // 0x9C wants the PIN before each use.
  EXPECT_EQ(describe(error_of([&] {
              s.general_authenticate(0x9C, kestrin::piv::kSignTag, digest, "Signing on the YubiKey", "none");
            })),
            "Card 6982 The YubiKey wants its PIN (or was not touched in time). Try again.");
}

TEST_F(PivSessionTest, EcdhIsTheCardsOwnSharedSecret) {
  const PivSession s = session();
  s.verify_pin("123456");
  const Bytes secret = s.ecdh(0x9A, keys_.at(0x9C));
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret, card_->card_ecdh(0x9A, keys_.at(0x9C)));
  // The first eight hex digits are the four header bytes, so this is the data length: 47 hex is
  // 71, the 65-byte point plus three heads of two bytes each.
  EXPECT_EQ(sent().back().substr(8, 2), "47");

  card_->clear_log();
  Bytes compressed_marker = keys_.at(0x9C);
  compressed_marker[0] = 0x02;
  // Each point breaks one rule only: the first has the right length but a wrong leading byte, the
  // second starts with 04 but is cut to 33 bytes. Both are refused before anything is sent.
  for (const Bytes& point : {compressed_marker, Bytes(keys_.at(0x9C).begin(), keys_.at(0x9C).begin() + 33)}) {
    EXPECT_EQ(describe(error_of([&] { s.ecdh(0x9A, point); })),
              "InvalidInput PIV ECDH takes an uncompressed P-256 point");
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(PivSessionTest, EachConnectionIsACardFromReset) {
  json::Value other = card_with({"9d"});
  other.set("serial", 42);
  const PivSession before = session();
  // This has to come before the second setup, since a connection is bound to a card only once the
  // card has taken it.
  before.select();  // the card has taken the connection
  keys_ = card_->setup(other);
  EXPECT_EQ(before.serial(), 12345678u);  // a connection keeps the card it started with
  EXPECT_EQ(session().serial(), 42u);
  EXPECT_EQ(session().preferred_slot()->slot, 0x9D);
}

TEST_F(PivSessionTest, ATransportFailurePassesUnchanged) {
  // Throws from inside transmit, so the test shows that the session neither rewords a transport
  // error nor turns it into a Card error.
  class Unplugged final : public kestrin::PivTransport {
    Bytes transmit(Bytes) override { throw PivError{PivError::Transport{"The YubiKey was unplugged."}}; }
  };
  const PivSession s(std::make_shared<Unplugged>());
  EXPECT_EQ(describe(error_of([&] { s.select(); })), "Transport The YubiKey was unplugged.");
}

TEST(PivTlv, ParsesLeniently) {
  using kestrin::piv::tlv::Map;
  // Parsing stops at the first entry that is cut short and keeps the whole entries before it, as
  // in "018101AA02". For a repeated tag the last value wins. An entry of length zero is kept with
  // an empty value, so it differs from a missing tag. Nested data stays raw: the value under 7C is
  // not parsed further.
  const std::vector<std::pair<std::string, Map>> rows = {
      {"7C038201AA", Map{{0x7C, bytes_of("8201AA")}}},
      {"82050102", Map{}},
      {"0101AA0101BB", Map{{0x01, bytes_of("BB")}}},
      {"0181", Map{}},
      {"018102AA", Map{}},
      {"018200", Map{}},
      {"01820002AABB", Map{{0x01, bytes_of("AABB")}}},
      {"018101AA02", Map{{0x01, bytes_of("AA")}}},
      {"0180", Map{}},  // 0x80 is a length of 128
      {"0100", Map{{0x01, Bytes{}}}},
      {"", Map{}},
  };
  for (const auto& [input, want] : rows) EXPECT_EQ(kestrin::piv::tlv::parse(bytes_of(input)), want) << input;
}

TEST(PivTlv, EncodesEachLengthForm) {
  // The sizes sit on both sides of each change of form: one length byte up to 127, 81 and one byte
  // up to 255, then 82 and two bytes, so 300 becomes 82 01 2C.
  const std::vector<std::pair<std::size_t, std::string>> rows = {
      {0, "7C00"}, {127, "7C7F"}, {128, "7C8180"}, {200, "7C81C8"},
      {255, "7C81FF"}, {256, "7C820100"}, {300, "7C82012C"},
  };
  for (const auto& [size, head] : rows) {
    const Bytes encoded = kestrin::piv::tlv::encode(0x7C, Bytes(size, 0x5A));
    // Cutting the value off the end leaves only the tag and length bytes to compare.
    EXPECT_EQ(hex(Bytes(encoded.begin(), encoded.end() - static_cast<std::ptrdiff_t>(size))), head) << size;
    EXPECT_EQ(kestrin::piv::tlv::parse(encoded).at(0x7C), Bytes(size, 0x5A)) << size;
  }
}

TEST(PivSlots, TheOrderIsFixed) {
  const auto slots = kestrin::piv::preferred_slots();
  // 9C, then the twenty slots 82 to 95, then the three checked last. Index 20 is 95 because 82
  // sits at index 1.
  ASSERT_EQ(slots.size(), 24u);
  EXPECT_EQ(slots.front(), 0x9C);
  EXPECT_EQ(slots[1], 0x82);
  EXPECT_EQ(slots[20], 0x95);
  EXPECT_EQ((Bytes(slots.end() - 3, slots.end())), (Bytes{0x9A, 0x9E, 0x9D}));
}

}  // namespace
