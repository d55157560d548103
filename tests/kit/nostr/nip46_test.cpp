// The NIP-46 client: its pairing record and link, the handling of relay messages (without a network), and whole
// exchanges with a signer app scripted with nostr-tools over two relays on 127.0.0.1.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/nostr/bech32.h"
#include "kit/nostr/events.h"
#include "kit/crypto/hex.h"
#include "kit/json/value.h"
#include "kit/nostr/nip04.h"
#include "kit/nostr/nip44.h"
#include "kit/nostr/nip46.h"
#include "kit/crypto/schnorr.h"
#include "kit/nostr/signer.h"
#include "tests/support/child_process.h"
#include "tests/support/error_detail.h"
#include "tests/support/heap_in_use.h"
#include "tests/support/long_connection.h"
#include "tests/support/sanitizers.h"

namespace vesk::kit {
namespace {

using kestrin_test::kit_error_detail;
using namespace std::chrono_literals;

// Three different keys, so a test can tell the signer app's own key from the user key it signs
// with and from a stranger's. 64 digits are 32 bytes.
const std::string kSignerSecret(64, '2');
const std::string kUserSecret(64, '3');
const std::string kOtherSecret(64, '4');

std::string pubkey_of(const std::string& secret_hex) {
  return crypto::to_hex(crypto::x_only_public_key(crypto::from_hex(secret_hex)));
}

// An explicit list is used as given, even when it is empty; the default relays come only with
// std::nullopt.
Nip46Pairing pairing_on(std::vector<std::string> relays) { return nip46_new_pairing(std::move(relays)); }

// ---- pairing record, link and construction ----

TEST(Nip46Pairing, NewPairing) {
  const auto fresh = nip46_new_pairing(std::nullopt);
  EXPECT_EQ(fresh.relays, nip46::DEFAULT_RELAYS);
  EXPECT_EQ(fresh.relays.size(), 2u);
  for (const auto& relay : fresh.relays) EXPECT_EQ(relay.rfind("wss://", 0), 0u) << relay;
  EXPECT_EQ(fresh.client_secret.size(), 64u);
  // Decoding and encoding again writes lower case, so equality holds only for a secret that was
  // lower-case hex already.
  EXPECT_EQ(fresh.client_secret, crypto::to_hex(crypto::from_hex(fresh.client_secret))) << "lowercase hex";
  EXPECT_FALSE(fresh.remote_pubkey.has_value());
  EXPECT_FALSE(fresh.user_pubkey.has_value());
  // An empty list is not the same as no list: it must not bring in the defaults.
  EXPECT_TRUE(nip46_new_pairing(std::vector<std::string>{}).relays.empty());
  // Two pairings in a row must not share a client key.
  EXPECT_NE(nip46_new_pairing(std::nullopt).client_secret, fresh.client_secret);
}

TEST(Nip46Pairing, ClientRefusesBadSecrets) {
  // Length is judged in bytes after decoding: 62 and 66 digits are 31 and 33 bytes of valid hex.
  // 63 digits and the letter g fail earlier, in the hex decoding, with that step's own texts.
  const struct {
    std::string secret;
    const char* text;
  } cases[] = {
      {std::string(62, 'a'), "client secret must be 32 bytes"},
      {std::string(66, 'a'), "client secret must be 32 bytes"},
      {std::string(64, '0'), "bad secret key"},
      {std::string(63, 'a'), "odd hex length"},
      {std::string(64, 'g'), "bad hex"},
  };
  for (const auto& c : cases) {
    Nip46Pairing pairing{c.secret, {}, std::nullopt, std::nullopt};
    EXPECT_EQ(kit_error_detail([&] { Nip46Client::create(pairing); }), c.text) << c.secret;
  }
}

TEST(Nip46Pairing, ConnectLink) {
  auto client = Nip46Client::create(pairing_on({"wss://relay.one/a", "ws://127.0.0.1:7000"}));
  const auto link = client->connect_uri(std::nullopt, std::nullopt);
  // The secret is made with the client, not taken from the pairing, so it has to be read back to
  // build the expected link.
  const std::string secret = client->shared().secret();
  EXPECT_EQ(secret.size(), 16u);
  // Relay addresses are percent-encoded and keep their order: ':' becomes %3A and '/' becomes %2F.
  // Without arguments the link carries the default permissions and the name VESK.
  EXPECT_EQ(link, "nostrconnect://" + client->client_pubkey() +
                      "?relay=wss%3A%2F%2Frelay.one%2Fa&relay=ws%3A%2F%2F127.0.0.1%3A7000&secret=" + secret +
                      "&perms=sign_event%3A27235%2Cget_public_key&name=VESK");
  // A given name and permission list replace the defaults, and the space is written as %20, not as
  // a plus sign.
  EXPECT_NE(
      client->connect_uri(std::string("My App"), std::string("sign_event")).find("&perms=sign_event&name=My%20App"),
      std::string::npos);
}

TEST(Nip46Pairing, EachClientHasItsOwnSecretAndSubscription) {
  const auto pairing = pairing_on({});
  // Both clients come from the same record, so they share the key that follows from it, while the
  // link secret and the subscription id are drawn anew for each client.
  auto a = Nip46Client::create(pairing);
  auto b = Nip46Client::create(pairing);
  EXPECT_EQ(a->client_pubkey(), b->client_pubkey());
  EXPECT_EQ(a->client_pubkey(), pubkey_of(pairing.client_secret));
  EXPECT_NE(a->shared().secret(), b->shared().secret());
  EXPECT_NE(a->shared().subscription_id(), b->shared().subscription_id());
  // Thirteen characters: the five of "vesk-" and eight that tell clients apart.
  EXPECT_EQ(a->shared().subscription_id().size(), 13u);
  EXPECT_EQ(a->shared().subscription_id().rfind("vesk-", 0), 0u);
}

TEST(Nip46Pairing, Subscription) {
  auto client = Nip46Client::create(pairing_on({}));
  const auto req = json::parse(client->shared().subscription());
  const auto& parts = *req.if_array();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], json::Value("REQ"));
  EXPECT_EQ(parts[1], json::Value(client->shared().subscription_id()));
  // The filter asks for events addressed to this client's key, so the relay leaves out those meant
  // for others.
  EXPECT_EQ(*parts[2].find("#p"), json::Value(json::Array{client->client_pubkey()}));
  EXPECT_EQ(*parts[2].find("kinds"), json::Value(json::Array{24133}));
  const auto since = parts[2].find("since")->as_i64().value();
  // The subscription reaches back 30 seconds from the time it is built; the tolerance of 5 allows
  // for the time between that and this check.
  EXPECT_NEAR(static_cast<double>(since), static_cast<double>(std::time(nullptr) - 30), 5);
}

TEST(Nip46Pairing, StoredPairingAndWaitsWithoutRelays) {
  auto pairing = pairing_on({});
  pairing.remote_pubkey = pubkey_of(kSignerSecret);
  auto paired = Nip46Client::create(pairing);
  // A stored remote key counts as paired, so even a limit of 0 is enough.
  EXPECT_EQ(paired->await_pairing(0), pubkey_of(kSignerSecret)) << "at once, before start";
  // The record to store repeats the client's own pairing and adds the user key as given:
  // "user-key" is not a valid key and passes unchanged.
  const auto record = paired->paired("user-key");
  EXPECT_EQ(record.client_secret, pairing.client_secret);
  EXPECT_EQ(record.remote_pubkey, pairing.remote_pubkey);
  EXPECT_EQ(record.user_pubkey, std::optional<std::string>("user-key"));

  auto unpaired = Nip46Client::create(pairing_on({}));
  EXPECT_EQ(kit_error_detail([&] { unpaired->await_pairing(0); }), "the signer did not answer the pairing code");
  // The limit is a minute, but the missing pairing is reported in place of a time-out.
  EXPECT_EQ(kit_error_detail([&] { unpaired->request("get_public_key", {}, 60000); }), "not paired with a signer");
  EXPECT_FALSE(unpaired->remote_pubkey().has_value());

  // No relay sockets: nothing can be sent, so the request times out.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kit_error_detail([&] { paired->request("get_public_key", {}, 300); }),
            "the signer did not answer get_public_key");
  // Guards the lower bound: with nothing to send to, the request must still wait out its limit
  // instead of failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // A limit of 0 gives the same typed error, with the name of the method that was asked.
  EXPECT_EQ(kit_error_detail([&] { paired->request("ping", {}, 0); }), "the signer did not answer ping");
}

// ---- relay messages, fed straight to the shared part ----

struct Answerer {
  // The key this answerer seals and signs with; two answerers with different secrets act as the
  // paired app and a stranger.
  std::string secret_hex;

  std::string pubkey() const { return pubkey_of(secret_hex); }

  // A relay's EVENT message carrying `body`, sealed to `client_pubkey`.
  std::string event(const std::string& client_pubkey, const json::Value& body, bool nip04 = false,
                    std::uint32_t kind = 24133) const {
    const auto secret = crypto::from_hex(secret_hex);
    const auto peer = crypto::from_hex(client_pubkey);
    const std::string text = json::dump(body);
    // NIP-44 needs a conversation key, derived here from this side's secret and the client's
    // public key; the client gets the same one from its own secret and this pubkey. The NIP-04
    // call takes both keys directly.
    const std::string content = nip04 ? crypto::nip04::encrypt(text, secret, peer)
                                      : crypto::nip44::encrypt(text, crypto::nip44::conversation_key(secret, peer));
    // The p tag addresses the client. The fixed time is far older than the subscription's 30
    // seconds, which does not matter here because no relay filters these messages.
    const std::string signed_event =
        crypto::events::sign(secret, 1700000000, kind, json::Array{json::Value(json::Array{"p", client_pubkey})}, content);
    return "[\"EVENT\",\"sub\"," + signed_event + "]";
  }
};

// An answer without an error member; `id` ties it to the request with that id.
json::Value answer_body(const std::string& id, const std::string& result) {
  json::Value body = json::Value::object();
  body.set("id", id);
  body.set("result", result);
  return body;
}

// The same event with another content: its id no longer matches, so it does not verify.
std::string broken_copy(const std::string& message) {
  auto value = json::parse(message);
  (*value.if_array())[2].set("content", "forged");
  return json::dump(value);
}

TEST(Nip46Relay, PairsOnlyOnTheLinksSecret) {
  auto client = Nip46Client::create(pairing_on({}));
  auto& shared = client->shared();
  const Answerer attacker{kOtherSecret};
  const Answerer app{kSignerSecret};
  shared.on_relay_message(attacker.event(client->client_pubkey(), answer_body("x", "ack")));
  EXPECT_FALSE(client->remote_pubkey().has_value()) << "a bare ack pairs nobody";
  // The wrong secret has the real one's 16 characters, so it cannot be told apart by its length.
  shared.on_relay_message(attacker.event(client->client_pubkey(), answer_body("x", "0123456789abcdef")));
  EXPECT_FALSE(client->remote_pubkey().has_value()) << "a wrong secret pairs nobody";
  // The id "x" belongs to no request: pairing goes by the secret in the result.
  shared.on_relay_message(app.event(client->client_pubkey(), answer_body("x", shared.secret())));
  EXPECT_EQ(client->remote_pubkey(), std::optional<std::string>(app.pubkey()));
  // Once paired, another key's pairing answer is dropped, even with the right secret.
  shared.on_relay_message(attacker.event(client->client_pubkey(), answer_body("y", shared.secret())));
  EXPECT_EQ(client->remote_pubkey(), std::optional<std::string>(app.pubkey()));
}

TEST(Nip46Relay, BrokenCopyDoesNotShadowTheGenuineEvent) {
  auto client = Nip46Client::create(pairing_on({}));
  auto& shared = client->shared();
  const auto genuine = Answerer{kSignerSecret}.event(client->client_pubkey(), answer_body("p", shared.secret()));
  shared.on_relay_message(broken_copy(genuine));
  // An event may be remembered only once it has verified. The copy carries the genuine id, so
  // remembering it early would make the genuine event below look like a duplicate and be dropped.
  EXPECT_EQ(shared.seen_count(), 0u);
  EXPECT_FALSE(client->remote_pubkey().has_value());
  shared.on_relay_message(genuine);
  EXPECT_EQ(client->remote_pubkey(), std::optional<std::string>(pubkey_of(kSignerSecret)));
}

TEST(Nip46Relay, DropsWhatItCannotUse) {
  auto pairing = pairing_on({});
  pairing.remote_pubkey = pubkey_of(kSignerSecret);
  auto client = Nip46Client::create(pairing);
  auto& shared = client->shared();
  const Answerer app{kSignerSecret};
  const std::string cp = client->client_pubkey();
  // A request is waiting for the id the sealed messages answer, so one that was wrongly accepted
  // would show up below.
  shared.add_pending("r1");
  // Runs from text that is no JSON and messages without a usable event to sealed answers with a
  // single defect: the wrong kind, another key, or content that does not match the id.
  const std::string messages[] = {
      "not json",
      "[\"EOSE\",\"sub\"]",
      "[\"EVENT\",\"sub\"]",
      "[\"EVENT\",\"sub\",{\"kind\":24133}]",
      app.event(cp, answer_body("r1", "wrong kind"), false, 1),
      Answerer{kOtherSecret}.event(cp, answer_body("r1", "another key")),
      broken_copy(app.event(cp, answer_body("r1", "broken"))),
  };
  for (const auto& m : messages) shared.on_relay_message(m);
  // A deadline of now makes this a look without waiting.
  EXPECT_FALSE(shared.take_answer("r1", std::chrono::steady_clock::now()).has_value());
}

TEST(Nip46Relay, AnswersReachTheirRequestOnceWhicheverScheme) {
  auto pairing = pairing_on({});
  pairing.remote_pubkey = pubkey_of(kSignerSecret);
  auto client = Nip46Client::create(pairing);
  auto& shared = client->shared();
  const Answerer app{kSignerSecret};
  const std::string cp = client->client_pubkey();

  shared.add_pending("a");
  const auto first = app.event(cp, answer_body("a", "first"));
  // Feeding the message does all the work on this thread, so the answer is ready before
  // take_answer is called.
  shared.on_relay_message(first);
  EXPECT_EQ(shared.seen_count(), 1u);
  shared.on_relay_message(first);  // the same event through a second relay
  EXPECT_EQ(shared.seen_count(), 1u);
  const auto answer = shared.take_answer("a", std::chrono::steady_clock::now());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result, std::optional<std::string>("first"));

  shared.add_pending("b");
  // The flag selects NIP-04. Nothing tells the client which scheme was used, so it has to find out
  // from the content.
  shared.on_relay_message(app.event(cp, answer_body("b", "over nip-04"), true));
  const auto old_scheme = shared.take_answer("b", std::chrono::steady_clock::now());
  ASSERT_TRUE(old_scheme.has_value());
  EXPECT_EQ(old_scheme->result, std::optional<std::string>("over nip-04"));
}

// What a relay delivers costs bounded memory: a stranger's validly signed events are not remembered at all once
// paired, and the paired app's are remembered up to a bound, the oldest forgotten first.
TEST(Nip46Relay, RemembersOnlyThePairedAppsEventsAndOnlyTheNewest) {
  // The client starts out paired; an unpaired one would have to look at events from any key, since
  // any of them could be the pairing answer.
  auto pairing = pairing_on({});
  pairing.remote_pubkey = pubkey_of(kSignerSecret);
  auto client = Nip46Client::create(pairing);
  auto& shared = client->shared();
  const std::string cp = client->client_pubkey();
  // Each event has its own id and a valid signature, so neither duplicates nor bad signatures
  // explain a count of 0.
  for (int i = 0; i < 300; ++i)
    shared.on_relay_message(Answerer{kOtherSecret}.event(cp, answer_body("s" + std::to_string(i), "x")));
  EXPECT_EQ(shared.seen_count(), 0u);
  const Answerer app{kSignerSecret};
  const auto first = app.event(cp, answer_body("first", "x"));
  shared.on_relay_message(first);
  // Together with `first` this is one event more than the limit, so exactly the oldest has to go.
  for (std::size_t i = 0; i < nip46::kSeenLimit; ++i)
    shared.on_relay_message(app.event(cp, answer_body("n" + std::to_string(i), "x")));
  EXPECT_EQ(shared.seen_count(), nip46::kSeenLimit);
  // The first one was forgotten: it is handled again (and answers its request, were one waiting).
  shared.add_pending("first");
  shared.on_relay_message(first);
  EXPECT_TRUE(shared.take_answer("first", std::chrono::steady_clock::now()).has_value());
}

TEST(Nip46Relay, WaitingRequestWakesOnItsAnswer) {
  auto pairing = pairing_on({});
  pairing.remote_pubkey = pubkey_of(kSignerSecret);
  auto client = Nip46Client::create(pairing);
  auto& shared = client->shared();
  // The id is registered before either thread uses it, so the answer is kept even if it arrives
  // before the waiter blocks.
  shared.add_pending("w");
  auto waiter = std::async(std::launch::async, [&] { return shared.take_answer("w", nip46::deadline_after(10000)); });
  // Gives the waiter time to block, so that the wake-up is exercised and not just an answer that
  // was already there.
  std::this_thread::sleep_for(50ms);
  shared.on_relay_message(Answerer{kSignerSecret}.event(client->client_pubkey(), answer_body("w", "done")));
  // Five seconds is half the waiter's own deadline, so being ready by then means the answer woke
  // it.
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get()->result, std::optional<std::string>("done"));
}

// ---- with relays and a signer app ----

class Relay {
 public:
  // Starts the process and then reads its first line, the port it listens on. No url exists before
  // that, so a relay that stays silent for 60 seconds throws instead of leaving a half-made
  // object.
  explicit Relay(std::vector<std::string> options = {}) : process_(command(std::move(options))) {
    const auto port = process_.read_line(60s);
    if (!port) throw std::runtime_error("relay did not start");
    url_ = "ws://127.0.0.1:" + *port;
  }
  const std::string& url() const { return url_; }
  // A command on the relay's stdin (relay.mjs lists them).
  void command(const std::string& line) { process_.write(line + "\n"); }
  // Waits for a line the relay prints after its port; false after `limit`.
  bool printed(const std::string& line, std::chrono::milliseconds limit) {
    // Lines that do not match are read and discarded, so callers must wait for lines in the order
    // the relay prints them. Each read gets what is left of the limit, so a stream of other lines
    // cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto next = process_.read_line(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (next && *next == line) return true;
    }
    return false;
  }

 private:
  static std::vector<std::string> command(std::vector<std::string> options) {
    std::vector<std::string> argv{"node", kestrin_test::peer_path("relay.mjs")};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
  kestrin_test::ChildProcess process_;
  std::string url_;
};

// Runs the scripted signer as a child process. Its whole setup goes in as one JSON argument, and
// `mode` picks how it answers; the requests it receives come back line by line on its output.
class SignerApp {
 public:
  SignerApp(const std::string& connect_uri, const std::string& mode)
      : process_({"node", kestrin_test::peer_path("nip46_signer.mjs"), config(connect_uri, mode)}) {}
  // The requests it received, one JSON object each.
  std::optional<json::Value> next_request() {
    auto line = process_.read_line(60s);
    // No line within 60 seconds yields nullopt, which the tests assert on before they look at the
    // request.
    if (!line) return std::nullopt;
    return json::parse(*line);
  }

 private:
  static std::string config(const std::string& connect_uri, const std::string& mode) {
    json::Value c = json::Value::object();
    c.set("connect_uri", connect_uri);
    // The signer key seals the messages and the user key is the one it signs events for. They
    // differ so that a mix-up of the two shows in the tests.
    c.set("signer_secret", kSignerSecret);
    c.set("user_secret", kUserSecret);
    c.set("other_secret", kOtherSecret);
    c.set("mode", mode);
    return json::dump(c);
  }
  kestrin_test::ChildProcess process_;
};

// Counts this process's threads by name through Linux's /proc. A thread that ends between the
// listing and the open has no name to read and is not counted.
std::size_t vesk_socket_threads() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) {
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "vesk-socket") ++count;
    }
    closedir(dir);
  }
  return count;
}

// The pubkey goes into the text as it is, so tests can pass an empty or foreign one.
std::string unsigned_event(const std::string& pubkey) {
  return "{\"content\":\"hello\",\"created_at\":1700000000,\"kind\":27235,\"pubkey\":\"" + pubkey +
         "\",\"tags\":[[\"u\",\"https://example.test/api\"],[\"method\",\"POST\"]]}";
}

// Two relays for the whole suite; each test pairs a client of its own with a signer app of its own.
class Nip46Exchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    one_ = new Relay();
    two_ = new Relay();
  }
  static void TearDownTestSuite() {
    delete one_;
    delete two_;
  }

  // Pairs a new client through both relays with a signer app in the given mode.
  void pair(const std::string& mode) {
    client_ = Nip46Client::create(pairing_on({one_->url(), two_->url()}));
    client_->start();
    // The app learns the relays, the client's key and the secret from the link alone, as a scanned
    // code would give them.
    app_ = std::make_unique<SignerApp>(client_->connect_uri(std::nullopt, std::nullopt), mode);
    // Pairing yields the signer app's key; the user's key has to be asked for separately.
    ASSERT_EQ(client_->await_pairing(60000), pubkey_of(kSignerSecret));
  }

  static Relay* one_;
  static Relay* two_;
  // Belongs to one test, unlike the relays: each test gets its own client and app, with a fresh
  // key and secret, on the shared relays.
  ffi::Ref<Nip46Client> client_;
  std::unique_ptr<SignerApp> app_;
};

Relay* Nip46Exchange::one_ = nullptr;
Relay* Nip46Exchange::two_ = nullptr;

TEST_F(Nip46Exchange, PairsAndSignsThroughTwoRelays) {
  // Taken before pairing, so socket threads from elsewhere in the process cancel out and the
  // difference is this client's: one for each of its two relays.
  const auto baseline = vesk_socket_threads();
  pair("npub");
  EXPECT_EQ(vesk_socket_threads(), baseline + 2);
  const std::string user = client_->get_public_key();
  EXPECT_EQ(user, pubkey_of(kUserSecret)) << "npub answer comes back as hex";
  const auto request = app_->next_request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(*request->find("method"), json::Value("get_public_key"));
  EXPECT_EQ(*request->find("params"), json::Value(json::Array{}));

  auto signer = Nip46Signer::create(client_, user)->signer();
  EXPECT_EQ(signer->pubkey(), user);
  // The event goes in with a foreign pubkey of 64 e's, yet the result must carry the user's key,
  // which is compared below.
  const std::string signed_event = signer->sign_event(unsigned_event(std::string(64, 'e')));
  const auto parsed = crypto::events::Parsed::from_value(json::parse(signed_event));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->verify());
  EXPECT_EQ(parsed->pubkey, user);
  EXPECT_EQ(parsed->kind, 27235u);
  // The app reports requests in order, so this is the one after get_public_key.
  const auto sign_request = app_->next_request();
  ASSERT_TRUE(sign_request.has_value());
  // The event travels as a string inside params, so it has to be parsed a second time.
  const auto sent = json::parse(*sign_request->find("params")->if_array()->at(0).if_string());
  EXPECT_EQ(sent.find("pubkey"), nullptr) << "the pubkey member is not sent";

  const auto record = client_->paired(user);
  EXPECT_EQ(record.remote_pubkey, std::optional<std::string>(pubkey_of(kSignerSecret)));
  EXPECT_EQ(record.user_pubkey, std::optional<std::string>(user));

  client_->stop();
  EXPECT_EQ(vesk_socket_threads(), baseline) << "stop returns after the relay threads end";
}

TEST_F(Nip46Exchange, HexAnswerAndAnswerTable) {
  pair("hex");
  EXPECT_EQ(client_->get_public_key(), pubkey_of(kUserSecret));
  // The app is given the answer to send as the request's parameter. `result` is null where a
  // failure is expected, and `text` is then its message. A non-empty error fails the request,
  // except beside the result "auth_url", which is returned as it is; an empty error counts as
  // none; a result that is not a string counts as no result.
  const struct {
    const char* answer;
    const char* result;
    const char* text;
  } cases[] = {
      {R"({"error":"denied"})", nullptr, "Rudid: denied"},
      {R"({"error":"","result":"ok"})", "ok", nullptr},
      {R"({"error":"https://approve.example/x","result":"auth_url"})", "auth_url", nullptr},
      {R"({"error":""})", nullptr, "Rudid returned no result for echo_answer"},
      {R"({"result":7})", nullptr, "Rudid returned no result for echo_answer"},
  };
  for (const auto& c : cases) {
    if (c.result) {
      EXPECT_EQ(client_->request("echo_answer", {c.answer}, 60000), c.result) << c.answer;
    } else {
      EXPECT_EQ(kit_error_detail([&] { client_->request("echo_answer", {c.answer}, 60000); }), c.text) << c.answer;
    }
  }
}

TEST_F(Nip46Exchange, NpubGivenToTheSignerIsAnotherKey) {
  pair("npub");
  // The expected key is compared as text with the hex pubkey of the signed event, so the npub form
  // of the very same key is refused. Callers must pass the hex that get_public_key returns.
  auto signer = Nip46Signer::create(client_, bech32::npub_of(pubkey_of(kUserSecret)))->signer();
  EXPECT_EQ(kit_error_detail([&] { signer->sign_event(unsigned_event("")); }),
            "Rudid signed with a different key or the signature is invalid");
  // Valid JSON that is no object and text that is no JSON end in the same kind of error, so the
  // kind is compared and not the text.
  for (const char* not_an_object : {"[1,2]", "not json"}) {
    try {
      signer->sign_event(not_an_object);
      ADD_FAILURE() << not_an_object;
    } catch (const KitError& e) {
      EXPECT_NE(std::get_if<KitError::Json>(&e.value), nullptr) << not_an_object;
    }
  }
}

// The check sits in pair() itself: await_pairing must return the real signer's key although
// another key sends an ack.
TEST_F(Nip46Exchange, AckFromAnotherKeyDoesNotPair) { pair("ack_attack"); }

TEST_F(Nip46Exchange, BrokenCopiesFirstDoNotHideTheAnswers) {
  pair("broken_first");
  EXPECT_EQ(client_->get_public_key(), pubkey_of(kUserSecret));
}

TEST_F(Nip46Exchange, AnswerFromAnotherKeyIsDropped) {
  pair("other_key");
  // The request must outlast the foreign answer and still take the paired app's.
  EXPECT_EQ(client_->get_public_key(), pubkey_of(kUserSecret));
}

TEST_F(Nip46Exchange, Nip04Answers) {
  pair("nip04");
  EXPECT_EQ(client_->get_public_key(), pubkey_of(kUserSecret));
}

// A stop ends the requests under way on other threads at once with a typed error, whether no relay has taken the
// request yet or it waits for the signer's answer; a request made after the stop waits out its own time-out.
TEST(Nip46Stop, EndsTheRequestsUnderWay) {
  Relay relay;
  for (const bool with_relay : {false, true}) {
    // Without a relay the request cannot be sent; with one it is sent and waits for an answer. The
    // two rounds cover a stop in either state.
    Nip46Pairing pairing = nip46_new_pairing(with_relay ? std::vector<std::string>{relay.url()} : std::vector<std::string>{});
    pairing.remote_pubkey = pubkey_of(kSignerSecret);  // paired with a signer that never answers
    auto client = Nip46Client::create(pairing);
    client->start();
    auto waiting = std::async(std::launch::async, [&] {
      return kit_error_detail([&] { client->request("sign_event", {"{}"}, 120000); });
    });
    // Shows that the request is still under way when stop is called; otherwise the test could pass
    // on a request that had failed by itself.
    EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout) << with_relay;
    const auto stopped = std::chrono::steady_clock::now();
    client->stop();
    // The request's own limit is 120 seconds, so being ready within 5 can only come from the stop.
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << with_relay;
    EXPECT_EQ(waiting.get(), "stopped before the signer answered sign_event") << with_relay;
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s) << with_relay;
    // The same client after its stop gives the time-out text, not the one about being stopped: the
    // stop reaches requests that were waiting, not later ones.
    EXPECT_EQ(kit_error_detail([&] { client->request("sign_event", {"{}"}, 300); }),
              "the signer did not answer sign_event")
        << with_relay;
  }
}

// The relay cuts the connection right after reading a request, before it stored or passed it on: the client sends
// it again when the connection reopens (3 s later), and the answer comes within a few seconds of that, not at the
// end of the caller's time-out.
TEST(Nip46Resend, ARequestLostWithItsRelayConnectionGoesAgainWhenItReopens) {
  // The relay needs the client's key on its command line, and the pairing needs the relay's
  // address. So the pairing is made without relays, a temporary client yields the key, and the
  // address is filled in once the relay runs.
  Nip46Pairing pairing = nip46_new_pairing(std::vector<std::string>{});
  // The relay is told whose first event to lose: the client's key follows from the pairing's secret.
  Relay lossy({"--drop-first-event-of", Nip46Client::create(pairing)->client_pubkey()});
  pairing.relays = {lossy.url()};
  auto client = Nip46Client::create(pairing);
  client->start();
  SignerApp app(client->connect_uri(std::nullopt, std::nullopt), "hex");
  ASSERT_EQ(client->await_pairing(60000), pubkey_of(kSignerSecret));
  const auto asked = std::chrono::steady_clock::now();
  // Pairing needs only an event from the app, so this request is the client's first event and the
  // one the relay loses.
  EXPECT_EQ(client->request("get_public_key", {}, 30000), pubkey_of(kUserSecret));
  const auto took = std::chrono::steady_clock::now() - asked;
  // The lower bound proves the loss: a request that got through would be answered well before the
  // 3 second reopening. The upper one is half the 30 second limit, so an answer this early comes
  // from the resend.
  EXPECT_GE(took, 2500ms) << "the request was not lost: the relay dropped nothing";
  EXPECT_LT(took, 15s) << "answered only near the time-out";
  client->stop();
}

// ---- a long connection to a relay ----

// A relay sends NOTICE messages on the client's one connection: the heap after N and 3N more (long_connection_frames:
// 20,000 by default, 100,000 for the full row) is within 512 KiB of the heap after the first N (it grew by about 81
// bytes a message while every operation's outcome on the connection was kept).
TEST(Nip46LongConnection, ARelaysNoticesLeaveTheHeapFlat) {
  // The count also scales the allowance: 512 KiB over 60,000 further messages is under 9 bytes
  // each, far below the 81 that one kept outcome cost.
  const std::size_t frames = kestrin_test::long_connection_frames();
  Relay relay;
  auto client = Nip46Client::create(pairing_on({relay.url()}));
  client->start();
  relay.command("notices " + std::to_string(frames));
  ASSERT_TRUE(relay.printed("read " + std::to_string(frames), 120s));
  // Measured after a first batch, so that buffers which grow once and stay are part of the
  // baseline and not taken for a leak.
  const std::size_t after_first = kestrin_test::heap_in_use();
  relay.command("notices " + std::to_string(3 * frames));
  // Three times the messages get three times the time limit of the first batch.
  ASSERT_TRUE(relay.printed("read " + std::to_string(3 * frames), 360s));
  const std::size_t after_all = kestrin_test::heap_in_use();
  // Stops after both measurements, so what the shutdown frees cannot hide growth.
  client->stop();
  EXPECT_TRUE(kestrin_test::heap_stayed_flat(after_first, after_all, 512 * 1024, 3 * frames, "notices"));
}

// The relay sends a 60 MiB NOTICE to a client in a process whose address space is capped 48 MiB above its size: that
// connection fails and the client connects again, instead of the process aborting on an uncaught bad_alloc.
TEST(Nip46LongConnection, MemoryRunningOutEndsTheConnectionNotTheProcess) {
  if (KESTRIN_TEST_SANITIZED) GTEST_SKIP() << "the sanitizers' shadow memory does not fit a capped address space";
  Relay relay;
  const Nip46Pairing pairing = pairing_on({relay.url()});
  // Carries the word to finish from the parent to the capped child. Each side closes the end it
  // does not use; if the child kept its write end open, it would not notice the parent closing the
  // pipe.
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  bool closed = false;
  bool reconnected = false;
  // The first function runs in the capped process and its return value is the exit code; the
  // second runs in the test process meanwhile. `closed` and `reconnected` are set there, so they
  // can be read after the call.
  const auto run = kestrin_test::run_capped(
      48u << 20,
      [&] {
        ::close(done[1]);
        auto client = Nip46Client::create(pairing);
        client->start();
        // The test says when the relay saw this connection end and the next begin.
        pollfd wait{done[0], POLLIN, 0};
        // A readable pipe gives exit code 0. A minute without word, or an error in poll, gives 92,
        // which the check on the exit code reports.
        return ::poll(&wait, 1, 60000) == 1 ? 0 : 92;
      },
      [&](pid_t) {
        ::close(done[0]);
        // 62914560 bytes are 60 MiB, more than the 48 MiB of room, so the message cannot fit
        // however it is buffered.
        relay.command("big 62914560");
        closed = relay.printed("closed", 30s);
        // Waited for only after "closed", since waiting for a later line discards the earlier
        // ones.
        reconnected = closed && relay.printed("reconnected", 30s);
        (void)::write(done[1], "x", 1);
        ::close(done[1]);
      });
  // An uncaught exception would abort the process and show as a signal, so this comes before the
  // exit code, which means nothing in that case.
  ASSERT_TRUE(run.exited()) << "the process ended by signal " << run.signal();
  EXPECT_EQ(run.code(), 0);
  EXPECT_TRUE(closed) << "the connection that took the large message never ended";
  EXPECT_TRUE(reconnected) << "the client never connected again";
}

TEST_F(Nip46Exchange, SignedEventMustBeTheOneSent) {
  pair("tampered_event");
  auto signer = Nip46Signer::create(client_, pubkey_of(kUserSecret))->signer();
  // An altered event is refused with the same text as a wrong key, so a caller cannot tell the two
  // apart by the message.
  EXPECT_EQ(kit_error_detail([&] { signer->sign_event(unsigned_event("")); }),
            "Rudid signed with a different key or the signature is invalid");
}

}  // namespace
}  // namespace vesk::kit
