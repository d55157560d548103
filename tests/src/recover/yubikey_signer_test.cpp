// The YubiKey signer against the software PIV card, through a port that opens one connection per connect and a
// backend whose Rudid signs with a test key: the steps, the backend calls, the card's signatures, every failure in the
// screen's words, and connects matched by disconnects.
#include <gtest/gtest.h>

#include "kit/crypto/hex.h"
#include "kit/json/json.h"
#include "src/signing/sign_requests.h"
#include "tests/src/recover/yubikey_card_doubles.h"

namespace {

namespace json = vesk::kit::json;
using kestrin::KestrinError;
using kestrin::recover::YubiKeyCardError;
using kestrin::recover::YubiKeySigner;
using yubikey_test::Backend;
using yubikey_test::CardPort;
using yubikey_test::Rudid;
using Bytes = std::vector<std::uint8_t>;

// Drives the signer through its two card sessions: the first reads the slots to find a signing
// key, the second verifies the PIN and signs. A key the backend does not list yet is linked on the
// way, with a certificate from Rudid and a proof signed on the card, before the request itself is
// signed and submitted. The fixture holds the card, port, backend and step recorder that the tests
// inspect afterwards. Much of the checking is about order: which calls, steps and connects have
// happened by the time a failure stops the flow.
constexpr std::uint64_t kSerial = 12345678;

// Builds the card's setup from slot and policy pairs. A null policy leaves the entry out, so the
// card's default applies; an empty list gives a card with no keys at all.
json::Value card_with(std::initializer_list<std::pair<const char*, const char*>> slots, int serial = kSerial) {
  json::Value setup = json::Value::object();
  json::Value list = json::Value::object();
  for (const auto& [slot, policy] : slots) {
    json::Value entry = json::Value::object();
    if (policy != nullptr) entry.set("policy", policy);
    list.set(slot, std::move(entry));
  }
  setup.set("slots", std::move(list));
  setup.set("serial", serial);
  return setup;
}

// Turns a call's result into one string for the tables: "ok", "WrongPin <tries>" or "Failure
// <words>". Exceptions of other types pass through, so an error the signer failed to translate
// does not look like an expected one.
std::string outcome_of(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const YubiKeyCardError& e) {
    if (const auto* wrong = std::get_if<YubiKeyCardError::WrongPin>(&e.value)) {
      return "WrongPin " + std::to_string(wrong->tries_left);
    }
    return "Failure " + std::get<YubiKeyCardError::Failure>(e.value).detail;
  }
}

// The members are public because the setup functions in the failure table reach them through a
// reference to this class, which protected access would not allow from a derived test.
class YubiKeySignerTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { card_ = new kestrin_test::PivCard(); }
  static void TearDownTestSuite() {
    delete card_;
    card_ = nullptr;
  }
  // Also called by hand for each row of the failure table, so it has to renew everything a row may
  // change: the key in 9C, the port's counters and hooks, the backend's answers and the recorded
  // steps.
  void SetUp() override {
    card_->clear_log();
    keys_ = card_->setup(card_with({{"9c", nullptr}}));
    port_ = std::make_shared<CardPort>(*card_);
    backend_ = std::make_shared<Backend>();
    steps_ = std::make_shared<yubikey_test::Steps>();
  }
  kestrin::recover::SignResult sign(const kestrin::SignRequest& r = yubikey_test::request(), bool with_steps = true) {
    // Each call gets a new signer, so what a second call knows about an earlier link comes from
    // the backend's list and not from the signer.
    auto signer = YubiKeySigner::create(port_, backend_);
    std::optional<std::shared_ptr<kestrin::recover::SignSteps>> steps;
    if (with_steps) steps = steps_;
    return signer->sign(r, "123456", steps);
  }
  std::string attempt(const kestrin::SignRequest& r = yubikey_test::request()) {
    return outcome_of([&] { sign(r); });
  }
  static std::vector<std::string> commands() {
    std::vector<std::string> ins;
    // Characters 2-3 of the hex are the instruction byte: "20" is VERIFY, "F7" a metadata read and
    // "87" the private key operation.
    for (const auto& exchange : card_->log()) ins.push_back(exchange.apdu.substr(2, 2));
    return ins;
  }
  static int count(const std::vector<std::string>& all, const std::string& one) {
    return static_cast<int>(std::count(all.begin(), all.end(), one));
  }
  // Lists the key of a slot as already linked, replacing whatever was listed. It reads keys_, so
  // it has to come after the card setup whose key is meant; at() throws for a slot without one.
  void enrol_key(std::uint8_t slot) {
    kestrin::SignerKey listed;
    listed.pubkey = vesk::kit::crypto::to_hex(keys_.at(slot));
    // Upper case differs from what to_hex gives, so the signer has to compare keys without regard
    // to case. The cast to unsigned char keeps toupper within the range it is defined for.
    for (char& c : listed.pubkey) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    backend_->listed = {listed};
  }

  static inline kestrin_test::PivCard* card_ = nullptr;
  std::map<std::uint8_t, Bytes> keys_;
  std::shared_ptr<CardPort> port_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<yubikey_test::Steps> steps_;
};

TEST_F(YubiKeySignerTest, ANewKeyIsLinkedThenTheNextCallOnlySigns) {
  // With the policy "once" a single VERIFY covers both signatures of the session, the proof and
  // the request.
  keys_ = card_->setup(card_with({{"9c", "once"}}));
  const kestrin::SignRequest r = yubikey_test::request();
  const auto first = sign(r);
  EXPECT_TRUE(first.linked_now);
  EXPECT_EQ(first.serial, kSerial);
  EXPECT_EQ(first.request.status, "signed");
  EXPECT_EQ(steps_->seen, (std::vector<std::string>{"Reading", "Linking", "Touch", "Sending"}));
  EXPECT_EQ(backend_->calls, (std::vector<std::string>{"signers", "identity_pubkey", "rudid_sign", "enrol", "submit"}));
  // One connection reads the slots and the other signs. Rudid is asked in between, so no card
  // session is held open during that call.
  EXPECT_EQ(port_->connects, 2);
  EXPECT_EQ(port_->disconnects, 2);

  const Bytes& point = keys_.at(0x9C);
  // The proof is a signature over a digest of the certificate's id, while the request's signature
  // covers its own id and statement hash. Both are checked against the same slot's point, which
  // ties the link and the request to one key.
  const std::string id = *json::parse(backend_->certificate).find("id")->if_string();
  EXPECT_TRUE(yubikey_test::verifies(point, kestrin::sign_requests::enrol_digest(id), backend_->proof));
  EXPECT_TRUE(yubikey_test::verifies(point, kestrin::sign_requests::digest(r.id, r.statement_sha256), backend_->signature));
  EXPECT_EQ(backend_->submitted_pubkey, vesk::kit::crypto::to_hex(point));
  const json::Value event = json::parse(backend_->unsigned_event);
  EXPECT_EQ(*event.find("pubkey")->if_string(), Backend::identity());
  EXPECT_EQ(count(commands(), "20"), 1);  // one VERIFY: the card keeps the PIN for the session

  // Listed now (in upper case): no Rudid, no enrolment.
  enrol_key(0x9C);
  // The calls and steps are emptied, but the card's log and the port's counters run on. That is
  // why the VERIFY count and the connects are checked before this second signature.
  backend_->calls.clear();
  steps_->seen.clear();
  const auto next = sign(r);
  EXPECT_FALSE(next.linked_now);
  EXPECT_EQ(steps_->seen, (std::vector<std::string>{"Reading", "Touch", "Sending"}));
  EXPECT_EQ(backend_->calls, (std::vector<std::string>{"signers", "submit"}));
}

TEST_F(YubiKeySignerTest, APinAskedBeforeEachUseIsVerifiedAgainForTheRequestAfterTheProof) {
  // With "always" the card wants the PIN before each use of the key. Linking and signing use it
  // twice, so two VERIFY commands are expected where "once" needs one.
  keys_ = card_->setup(card_with({{"9c", "always"}}));
  const auto result = sign();
  EXPECT_TRUE(result.linked_now);
  EXPECT_EQ(count(commands(), "20"), 2);
  EXPECT_EQ(backend_->calls.back(), "submit");
  EXPECT_EQ(port_->connects, port_->disconnects);
}

TEST_F(YubiKeySignerTest, AKeyOnlyInSlot9ASignsFromThere) {
  keys_ = card_->setup(card_with({{"9a", nullptr}}));
  // Listing the key keeps linking out of the test, so the one signature made is the request's.
  enrol_key(0x9A);
  const kestrin::SignRequest r = yubikey_test::request();
  sign(r);
  EXPECT_TRUE(yubikey_test::verifies(keys_.at(0x9A), kestrin::sign_requests::digest(r.id, r.statement_sha256),
                                     backend_->signature));
  // Every slot before 0x9A in the order was read in the first session.
  EXPECT_EQ(count(commands(), "F7"), 22);
}

TEST_F(YubiKeySignerTest, WithoutStepsTheFlowIsTheSame) {
  auto signer = YubiKeySigner::create(port_, backend_);
  // An absent step sink must change nothing but the reporting; the key is still linked and the
  // request signed.
  const auto result = signer->sign(yubikey_test::request(), "123456", std::nullopt);
  EXPECT_TRUE(result.linked_now);
  EXPECT_TRUE(steps_->seen.empty());
}

// Each row starts from a fresh fixture, breaks one thing and then compares the message, the steps,
// the connects and the backend calls. Together they show where the flow stopped: a row without
// "enrol" in its calls, for example, proves that no link was sent.
TEST_F(YubiKeySignerTest, FailuresAreTheScreensWordsAndEveryConnectIsDisconnected) {
  using Setup = std::function<void(YubiKeySignerTest&)>;
  struct Row {
    const char* name;
    Setup setup;
    std::string outcome;
    std::vector<std::string> steps;
    int connects;
    std::vector<std::string> calls;
  };
  const std::string no_key = "Failure This YubiKey holds no signing key (P-256) yet, so it cannot sign.";
  const std::string no_cert = "Failure Rudid returned no certificate.";
  // The steps of a run that reached the second connection and stopped before anything was sent. A
  // bad certificate belongs here too: Rudid has answered by then, but the refusal comes after the
  // card was connected again.
  const std::vector<std::string> linking{"Reading", "Linking", "Touch"};
  const std::vector<std::string> rudid_calls{"signers", "identity_pubkey", "rudid_sign"};
  // The faults name the instruction they hit: 0x20 is VERIFY and 0x87 the signature. Status 63C2
  // gives its last digit as the tries left, so 2; 6983 means a blocked PIN and is reported as 0
  // tries.
  const Row rows[] = {
      {"no P-256 key", [](YubiKeySignerTest& t) { t.keys_ = card_->setup(card_with({})); }, no_key, {"Reading"}, 1, {}},
      {"a P-384 key only",
       [](YubiKeySignerTest&) {
         json::Value setup = card_with({});
         json::Value slot = json::Value::object();
         // 20 is 0x14, the PIV algorithm number of P-384. The slot is filled but of no use here,
         // so the outcome has to be the same as for an empty card.
         slot.set("alg", 20);
         json::Value slots = json::Value::object();
         slots.set("9c", slot);
         setup.set("slots", slots);
         card_->setup(setup);
       },
       no_key, {"Reading"}, 1, {}},
      {"no identity", [](YubiKeySignerTest& t) { t.backend_->signed_in = false; },
       "Failure Sign in to Kestrin first, so the YubiKey can be linked to your key.", {"Reading", "Linking"}, 1,
       {"signers", "identity_pubkey"}},
      {"wrong PIN, two left", [](YubiKeySignerTest&) { card_->fault_answer("63C2", 0x20); }, "WrongPin 2", linking, 2,
       rudid_calls},
      {"blocked PIN", [](YubiKeySignerTest&) { card_->fault_answer("6983", 0x20); }, "WrongPin 0", linking, 2,
       rudid_calls},
      {"Rudid answers no JSON", [](YubiKeySignerTest& t) { t.backend_->rudid = Rudid::NotJson; }, no_cert, linking, 2,
       rudid_calls},
      {"certificate for another p256", [](YubiKeySignerTest& t) { t.backend_->rudid = Rudid::OtherP256Tag; }, no_cert,
       linking, 2, rudid_calls},
      {"certificate by another key", [](YubiKeySignerTest& t) { t.backend_->rudid = Rudid::OtherKey; }, no_cert,
       linking, 2, rudid_calls},
      {"certificate of kind 1", [](YubiKeySignerTest& t) { t.backend_->rudid = Rudid::Kind1; }, no_cert, linking, 2,
       rudid_calls},
      {"certificate with a wrong id", [](YubiKeySignerTest& t) { t.backend_->rudid = Rudid::WrongId; }, no_cert,
       linking, 2, rudid_calls},
      {"submit refused",
       [](YubiKeySignerTest& t) { t.backend_->submit_fails = KestrinError{KestrinError::Api{500, "boom"}}; },
       "Failure http 500: boom", {"Reading", "Linking", "Touch", "Sending"}, 2,
       {"signers", "identity_pubkey", "rudid_sign", "enrol", "submit"}},
      {"a signature the card refuses",
       [](YubiKeySignerTest& t) {
         // With the key listed there is no proof to sign, so the fault below hits the signature of
         // the request.
         t.enrol_key(0x9C);
         card_->fault_answer("6A80", 0x87);
       },
       "Failure Signing on the YubiKey failed (YubiKey status 6A80).", {"Reading", "Touch"}, 2, {"signers"}},
      {"an answer without a status",
       [](YubiKeySignerTest& t) {
         t.enrol_key(0x9C);
         // An answer normally ends in two status bytes. An empty one has none and must be reported
         // as such, not read as a status.
         card_->fault_answer("", 0x87);
       },
       "Failure The YubiKey sent no status.", {"Reading", "Touch"}, 2, {"signers"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Must come before the row's own setup, which changes the objects made here.
    SetUp();
    row.setup(*this);
    EXPECT_EQ(attempt(), row.outcome);
    EXPECT_EQ(steps_->seen, row.steps);
    EXPECT_EQ(port_->connects, row.connects);
    // The same number as the connects: each connection is given back whether the session succeeded
    // or threw.
    EXPECT_EQ(port_->disconnects, row.connects);
    EXPECT_EQ(backend_->calls, row.calls);
  }
}

TEST_F(YubiKeySignerTest, AStatementNotMatchingItsHashFailsBeforeTheCard) {
  kestrin::SignRequest r = yubikey_test::request();
  // Only the words change; the hash still belongs to the old amount. The signer has to notice this
  // itself, before it connects or asks the backend for anything.
  r.statement = "Pay 500 to Mia for the kayak";
  EXPECT_EQ(attempt(r), "Failure The words shown do not match what the request would have you sign. Do not sign.");
  EXPECT_EQ(port_->connects, 0);
  EXPECT_TRUE(steps_->seen.empty());
  EXPECT_TRUE(backend_->calls.empty());
}

TEST_F(YubiKeySignerTest, AnotherKeyAtTheSecondConnectionFailsBeforeThePin) {
  port_->before_connect = [](int n) {
    // The other card appears after the slots were read and Rudid has answered. The serial gives it
    // away (87654321 against 12345678), and the zero VERIFY count below shows that the PIN is
    // never sent to it.
    if (n == 2) card_->setup(card_with({{"9c", nullptr}}, 87654321));
  };
  EXPECT_EQ(attempt(), "Failure A different YubiKey was plugged in. Try again.");
  EXPECT_EQ(count(commands(), "20"), 0);
  EXPECT_EQ(port_->disconnects, 2);
  EXPECT_EQ(backend_->calls, (std::vector<std::string>{"signers", "identity_pubkey", "rudid_sign"}));
}

TEST_F(YubiKeySignerTest, TheSlotsKeyReplacedAtTheSecondConnectionSendsNothing) {
  // Listed, so that the flow goes straight from reading to the signature.
  enrol_key(0x9C);
  port_->before_connect = [](int n) {
    if (n == 2) card_->setup(card_with({{"9c", nullptr}}));  // same serial, a fresh key
  };
  // The serial still agrees, so the swap cannot be seen before signing. The card signs with its
  // new key, and the check of that signature against the point read in the first session fails,
  // which keeps it from being submitted.
  EXPECT_EQ(attempt(), "Failure The YubiKey's signature does not match its key. Try again.");
  EXPECT_EQ(steps_->seen, (std::vector<std::string>{"Reading", "Touch"}));
  EXPECT_EQ(backend_->calls, (std::vector<std::string>{"signers"}));
}

TEST_F(YubiKeySignerTest, AFailedConnectIsNotDisconnected) {
  class Refusing final : public kestrin::recover::YubiKeyPort {
   public:
    bool present() override { return true; }
    void watch(bool) override {}
    std::shared_ptr<kestrin::PivTransport> connect() override {
      // Thrown before any connection exists, so a disconnect would be one too many. The signer
      // turns this PivError into its own error and keeps the words.
      throw kestrin::PivError{kestrin::PivError::Transport{"No smart card reader."}};
    }
    void disconnect() override { ++disconnects; }
    int disconnects = 0;
  };
  // Kept under its own type rather than as a YubiKeyPort, so that its counter can be read
  // afterwards.
  auto port = std::make_shared<Refusing>();
  auto signer = YubiKeySigner::create(port, backend_);
  EXPECT_EQ(outcome_of([&] { signer->sign(yubikey_test::request(), "123456", std::nullopt); }),
            "Failure No smart card reader.");
  EXPECT_EQ(port->disconnects, 0);
}

TEST_F(YubiKeySignerTest, ATransmitFailingOutsideItsErrorStillDisconnects) {
  port_->wrap = [](int, std::shared_ptr<kestrin::PivTransport>) -> std::shared_ptr<kestrin::PivTransport> {
    class Broken final : public kestrin::PivTransport {
     public:
      // A runtime_error is not one of the transport's own errors, so the signer passes it on
      // unchanged. The connection must still be closed while it unwinds.
      std::vector<std::uint8_t> transmit(std::vector<std::uint8_t>) override { throw std::runtime_error("reader gone"); }
    };
    return std::make_shared<Broken>();
  };
  auto signer = YubiKeySigner::create(port_, backend_);
  EXPECT_THROW(signer->sign(yubikey_test::request(), "123456", std::nullopt), std::runtime_error);
  EXPECT_EQ(port_->connects, 1);
  EXPECT_EQ(port_->disconnects, 1);
}

}  // namespace
