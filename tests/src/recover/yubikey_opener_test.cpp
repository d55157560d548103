// The YubiKey opener against the software PIV card, with files made by tests/peers/age_encode.py for the card's keys
// (and one by the age command): the slot it chooses, the steps, and every failure in the screen's words.
#include <gtest/gtest.h>

#include "kit/age/piv_p256.h"
#include "kit/crypto/hex.h"
#include "kit/json/json.h"
#include "src/recover/yubikey_opener.h"
#include "tests/kit/age/age_files.h"
#include "tests/src/recover/yubikey_card_doubles.h"

namespace {

namespace json = vesk::kit::json;
using kestrin::recover::YubiKeyCardError;
using kestrin::recover::YubiKeyOpener;
using Bytes = std::vector<std::uint8_t>;

// Checks how the opener finds the card's key for an age file, asks for PIN and touch, and reports
// what went wrong. encode() has a Python script seal files to points taken from the card, and
// open() flattens the result or the typed error into one string that a table can compare. The
// recorded steps, the card's command log and the port's connect counts then show how far the
// opener got. Setting the card up makes fresh keys, so files have to be made from keys_ after
// SetUp and the card must not be set up again before they are opened.
const std::string kPlaintext = "the disk key: 7f3a";

// Age files made by age_encode.py from their plans, in one run.
std::vector<Bytes> encode(const std::vector<json::Value>& plans) {
  // The script takes plan and output paths in pairs, so out0 belongs to plan0 and the result keeps
  // the order of the plans. The outputs are read into memory while the folder still exists.
  agetest::TempDir dir;
  std::string command = "python3 " + agetest::quote((agetest::peers_dir() / "age_encode.py").string());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const auto plan = dir / ("plan" + std::to_string(i) + ".json");
    agetest::write_file(plan, json::dump(plans[i]));
    command += " " + agetest::quote(plan.string()) + " " + agetest::quote((dir / ("out" + std::to_string(i))).string());
  }
  // Without this throw a failed run would show up later as a puzzling read error or an unreadable
  // age file.
  if (agetest::run(command).status != 0) throw std::runtime_error("age_encode.py failed");
  std::vector<Bytes> files;
  for (std::size_t i = 0; i < plans.size(); ++i) files.push_back(agetest::read_file(dir / ("out" + std::to_string(i))));
  return files;
}

json::Value plan_with(json::Array stanzas) {
  json::Value plan = json::Value::object();
  plan.set("plaintext_hex", vesk::kit::crypto::to_hex(agetest::bytes_of(kPlaintext)));
  plan.set("stanzas", json::Value(std::move(stanzas)));
  return plan;
}

// The point is the card's public key for a slot; the script needs nothing secret to lock a file to
// it.
json::Value piv_stanza(const Bytes& point) {
  json::Value stanza = json::Value::object();
  stanza.set("type", "piv-p256");
  stanza.set("recipient_hex", vesk::kit::crypto::to_hex(point));
  return stanza;
}

json::Value locked_to(const Bytes& point) { return plan_with({piv_stanza(point)}); }

// A P-256 point no card here holds.
Bytes foreign_point() {
  agetest::SoftSlot other;
  return other.point();
}

// One card serves the whole suite, while the keys, port and recorded steps are made anew for each
// test.
class YubiKeyOpenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { card_ = new kestrin_test::PivCard(); }
  static void TearDownTestSuite() {
    delete card_;
    card_ = nullptr;
  }
  void SetUp() override {
    card_->clear_log();
    json::Value setup = json::Value::object();
    json::Value slots = json::Value::object();
    // An empty object asks for a key with the card's defaults. Two filled slots let a test tell
    // choosing the right slot from taking the first one.
    slots.set("9c", json::Value::object());
    slots.set("82", json::Value::object());
    setup.set("slots", slots);
    // Maps the slot number to its public point, for example 0x9C and 0x82 here.
    keys_ = card_->setup(setup);
    port_ = std::make_shared<yubikey_test::CardPort>(*card_);
    steps_ = std::make_shared<yubikey_test::Steps>();
  }
  // Gives "ok <plaintext> <serial>", "WrongPin <tries>" or "Failure <words>". Another exception
  // type is not caught and fails the test. A new opener is made for each call, so nothing carries
  // over between rows except the card.
  std::string open(const Bytes& file, const std::string& pin = "123456") {
    auto opener = YubiKeyOpener::create(port_);
    try {
      const kestrin::recover::Opened opened = opener->open(file, pin, steps_);
      return "ok " + std::string(opened.plaintext.begin(), opened.plaintext.end()) + " " + std::to_string(opened.serial);
    } catch (const YubiKeyCardError& e) {
      if (const auto* wrong = std::get_if<YubiKeyCardError::WrongPin>(&e.value)) {
        return "WrongPin " + std::to_string(wrong->tries_left);
      }
      return "Failure " + std::get<YubiKeyCardError::Failure>(e.value).detail;
    }
  }
  static std::vector<std::string> commands() {
    std::vector<std::string> out;
    // The log holds each command as hex, two characters a byte: class, instruction, P1, P2.
    // Characters 2-3 and 6-7 are the instruction and P2, so 00F7009C becomes "F79C", a metadata
    // read of slot 9C.
    for (const auto& exchange : card_->log()) out.push_back(exchange.apdu.substr(2, 2) + exchange.apdu.substr(6, 2));
    return out;
  }
  static int count(const std::string& ins) {
    int n = 0;
    // The comparison adds 1 or 0. The P2 half is cut off, so count("F7") covers the reads of all
    // slots.
    for (const auto& c : commands()) n += c.substr(0, 2) == ins;
    return n;
  }

  static inline kestrin_test::PivCard* card_ = nullptr;
  std::map<std::uint8_t, Bytes> keys_;
  std::shared_ptr<yubikey_test::CardPort> port_;
  std::shared_ptr<yubikey_test::Steps> steps_;
};

TEST_F(YubiKeyOpenerTest, AFileForSlot82IsOpenedThereAfter9CWasReadAndPassedOver) {
  EXPECT_EQ(open(encode({locked_to(keys_.at(0x82))})[0]), "ok " + kPlaintext + " 12345678");
  EXPECT_EQ(steps_->seen, (std::vector<std::string>{"Reading", "Touch"}));
  const auto sent = commands();
  // Two reads, 9C and then 82, mean that the search stops at the slot that matches. The PIN is
  // then verified once and the private key operation (87) names slot 82.
  EXPECT_EQ(count("F7"), 2);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "F79C"), sent.end());
  EXPECT_NE(std::find(sent.begin(), sent.end(), "8782"), sent.end());
  EXPECT_EQ(count("20"), 1);
  EXPECT_EQ(port_->connects, 1);
  EXPECT_EQ(port_->disconnects, 1);
}

TEST_F(YubiKeyOpenerTest, EachFailureHasTheScreensWords) {
  agetest::TempDir dir;
  // age-keygen -y reads an identity from standard input and prints its public recipient.
  const auto made = agetest::run("echo AGE-SECRET-KEY-14Y54P03FF6NPHK0LSZFQPGHYVL85LHJWCTCXYLJUYSS4ZMZRVWESQZ2YKN | "
                                 "age-keygen -y");
  ASSERT_EQ(made.status, 0);
  // The trailing newline has to go, or it would end the shell command below right after the
  // recipient and cut off its -o option.
  std::string recipient = made.out;
  while (!recipient.empty() && recipient.back() == '\n') recipient.pop_back();
  agetest::write_file(dir / "plain.txt", kPlaintext);
  ASSERT_EQ(agetest::run("age -r " + recipient + " -o " + agetest::quote((dir / "x25519.age").string()) + " " +
                         agetest::quote((dir / "plain.txt").string()))
                .status,
            0);
  const Bytes x25519_only = agetest::read_file(dir / "x25519.age");

  // The tag is the true one for the key in 9C, so the stanza is matched to that slot. The second
  // argument is only 3 bytes long, too short for a point, so the damage shows up after the slot
  // has been chosen.
  const std::string tag = agetest::b64(vesk::kit::age::piv_p256::tag(keys_.at(0x9C)));
  json::Value damaged = json::Value::object();
  damaged.set("type", "raw");
  damaged.set("tag", "piv-p256");
  damaged.set("args", json::Array{tag, "AAAA"});
  damaged.set("body_hex", std::string(64, '0'));

  const std::vector<Bytes> made_files =
      encode({locked_to(foreign_point()), locked_to(keys_.at(0x9C)), plan_with({damaged})});
  const Bytes& foreign = made_files[0];
  const Bytes& for_9c = made_files[1];
  Bytes altered = for_9c;
  // An age payload ends with an authentication tag, so flipping a bit in the last byte spoils the
  // payload and leaves the header whole. The card's part still succeeds and the failure comes
  // after the touch.
  altered.back() ^= 0x01;

  const std::string other_key = "Failure This YubiKey (12345678) does not hold the key this file is locked to.";
  struct Row {
    const char* name;
    Bytes file;
    std::function<void()> card;
    std::string outcome;
    std::vector<std::string> steps;
    int connects;
  };
  // Zero connects means the file was turned down before the card was asked for. The status 63C1
  // carries the tries left in its last digit, hence "WrongPin 1". An empty outcome stands for a
  // message of which just the beginning is compared.
  const Row rows[] = {
      {"X25519 only", x25519_only, {},
       "Failure This file is not locked to a YubiKey, so the YubiKey cannot open it.", {}, 0},
      {"random bytes", agetest::bytes_of("\x8a\x11 not an age file at all"), {},
       "Failure This is not a readable age file.", {}, 0},
      {"another YubiKey's file", foreign, {}, other_key, {"Reading"}, 1},
      {"one try left", for_9c, [] { card_->fault_answer("63C1", 0x20); }, "WrongPin 1",
       {"Reading"}, 1},
      {"no touch in time", for_9c, [] { card_->fault_answer("6982", 0x87); },
       "Failure The YubiKey wants its PIN (or was not touched in time). Try again.", {"Reading", "Touch"}, 1},
      {"payload altered", altered, {}, "", {"Reading", "Touch"}, 1},
      {"damaged stanza", made_files[2], {}, "Failure damaged piv-p256 stanza", {"Reading", "Touch"}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The log, port and steps are renewed by hand. Calling SetUp here would replace the card's
    // keys, and the files made above would no longer match them.
    card_->clear_log();
    port_ = std::make_shared<yubikey_test::CardPort>(*card_);
    steps_ = std::make_shared<yubikey_test::Steps>();
    if (row.card) row.card();
    const std::string outcome = open(row.file);
    if (row.outcome.empty()) {
      EXPECT_EQ(outcome.rfind("Failure The YubiKey answered but the file would not open: ", 0), 0u) << outcome;
    } else {
      EXPECT_EQ(outcome, row.outcome);
    }
    EXPECT_EQ(steps_->seen, row.steps);
    EXPECT_EQ(port_->connects, row.connects);
    EXPECT_EQ(port_->disconnects, row.connects);
    // A card without the right key must be turned away before VERIFY (20), so that no PIN try is
    // spent on it.
    if (row.outcome == other_key) {
      EXPECT_EQ(count("20"), 0);
    }
  }
}

}  // namespace
