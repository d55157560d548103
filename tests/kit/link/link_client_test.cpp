// The link client against the scripted server: the requests as sent, the answers' checks in their order, host
// proofs signed by nostr-tools with the host key or a foreign one, and no secret sent in the clear.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kit/crypto/base64.h"
#include "kit/json/json.h"
#include "kit/link/link_client.h"
#include "kit/link/link_code.h"
#include "kit/nostr/bech32.h"
#include "tests/kit/device-caps/helpers.h"
#include "tests/support/api_peer.h"

namespace vesk::kit {
namespace {

namespace dct = device_caps::testing;

const std::string kHostSecret(dct::kOwnerSecret);
const std::string kHost(dct::kOwnerKey);
// The foreign key is the device's own, so a proof made with it carries a genuine signature and is
// refused for who signed it.
const std::string kForeignSecret(dct::kDeviceSecret);
// 43 characters is what 32 bytes take in base64url without padding: 256 bits at 6 bits a
// character, rounded up.
const std::string kSecret(43, 'A');

// The device key as a signer that counts what it is asked.
class CountingSigner final : public NostrSigner {
 public:
  std::string pubkey() override {
    // Reading the public key counts too, so a zero in asked means that not even the key was read,
    // let alone an event signed.
    ++asked;
    return key->pubkey_hex();
  }
  std::string sign_event(std::string unsigned_event_json) override {
    ++asked;
    return key->sign_event(unsigned_event_json);
  }
  ffi::Ref<DeviceKey> key = DeviceKey::from_hex(std::string(dct::kDeviceSecret));
  std::atomic<int> asked{0};
};

// Kind 27236 (or another kind) over a content, signed by nostr-tools with `secret`.
std::string proof(const std::string& secret, const std::string& content, int kind = 27236) {
  json::Value event = json::Value::object();
  event.set("kind", kind);
  event.set("created_at", 1'700'000'000);
  event.set("tags", json::Value::array());
  event.set("content", content);
  json::Value req = json::Value::object();
  req.set("op", "sign");
  req.set("secret", secret);
  req.set("event", event);
  json::Value batch = json::Value::array();
  batch.push(req);
  // The batch holds one request, so its answer is the first. With no answers the text falls back
  // to "{}", which keeps the document built around it well-formed JSON.
  const auto answers = dct::ask_nostr_tools(batch);
  return answers.empty() ? "{}" : json::dump(*answers[0].find("event"));
}

// Both arguments are spliced in as raw JSON, not as strings, so a row can pass null, a quoted
// string or a whole object. The fixed pubkey pk and issued_at 7 decide what a matching proof must
// sign: vesk-link:pk:7.
std::string link_answer(const std::string& host_member, const std::string& proof_json) {
  return R"({"token":"tok","pubkey":"pk","issued_at":7,"expires_at":9,"host":)" + host_member +
         R"(,"host_proof":)" + proof_json + "}";
}

// Flattens a call into one comparable line. A Link error with reason gone and status 404 reads
// "link gone 404", another KitError gives its display text, and a return without a throw gives
// "ok". An exception of another type passes through and fails the test.
std::string outcome(const std::function<void()>& call) {
  try {
    call();
  } catch (const KitError& e) {
    if (const auto* l = std::get_if<KitError::Link>(&e.value)) return "link " + l->reason + " " + std::to_string(l->status);
    return e.display();
  }
  return "ok";
}

class LinkClientTest : public ::testing::Test {
 protected:
  kestrin_test::ApiPeer peer;
  std::shared_ptr<CountingSigner> signer = std::make_shared<CountingSigner>();
  // Must stay declared below peer: members are initialised in declaration order, and this one
  // reads peer.base(). The added slash makes the joining of base and route part of what the tests
  // check.
  ffi::Ref<LinkClient> client = LinkClient::create(peer.base() + "/");
  // Signs the pubkey and issued_at that link_answer writes, so an answer with this proof and kHost
  // as its host passes the proof check.
  const std::string good_proof = proof(kHostSecret, "vesk-link:pk:7");
};

TEST_F(LinkClientTest, RequestsAsSent) {
  // A 404 with unknown_secret is not an error here: claim returns Pending. This one script serves
  // both claims below.
  peer.script("POST", "/api/auth/link/claim", 404, R"({"error":"unknown_secret"})");
  peer.script("POST", "/api/auth/link/enrol", 200, link_answer(R"({"pubkey":")" + kHost + "\"}", good_proof));
  peer.script("POST", "/api/v1/link/approve", 200, "");
  peer.script("GET", "/api/v1/link/devices", 200, R"({"devices":[]})");
  peer.script("POST", "/api/v1/link/devices/npub1x/revoke", 200, "");
  // Of the optional values only the name and the device id are given, and the expected body holds
  // just these and the secret. An absent value leaves its key out instead of sending null.
  const auto claimed = client->claim(signer, kSecret, "Ana's phone", std::nullopt, "dev-1", std::nullopt);
  EXPECT_TRUE(std::holds_alternative<ClaimResult::Pending>(claimed.value));
  client->claim(signer, kSecret, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // enrol sends two credentials at once: the root token in x-session-token and the signer's event
  // in authorization. With no optional value set, the body is still an empty object, not empty
  // text.
  const auto enrolled = client->enrol("root-tok", signer, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(enrolled.host.pubkey, kHost);
  EXPECT_EQ(enrolled.token.token, "tok");
  client->approve(signer, LinkQr{LinkQr::Device{std::string(64, 'd'), kSecret, -5, std::nullopt, "phone"}});
  // An empty name is still a name: it goes out as "name":"", while the absent one in the call
  // before leaves the key out. The expiry is sent as it stands, so -5 goes through as well as 5.
  client->approve(signer, LinkQr{LinkQr::Device{std::string(64, 'd'), kSecret, 5, std::string(), std::nullopt}});
  client->devices("tok", false);
  client->devices("tok", true);
  client->revoke("tok", "npub1x");

  const auto requests = peer.requests();
  // ASSERT stops here on a wrong count, since the loop and the checks after it index requests by
  // position.
  ASSERT_EQ(requests.size(), 8u);
  struct Expected {
    std::string method, target;
    std::vector<std::string> headers;  // ours, in order
    std::string body;
  };
  // Bodies are compared as text, so the order of keys matters. They come out sorted by name, as in
  // device_pubkey, exp, kind, secret. The GET rows carry neither a content type nor a body.
  const std::vector<Expected> expected = {
      {"POST", "/api/auth/link/claim", {"authorization", "content-type"},
       R"({"device_id":"dev-1","name":"Ana's phone","secret":")" + kSecret + "\"}"},
      {"POST", "/api/auth/link/claim", {"authorization", "content-type"}, R"({"secret":")" + kSecret + "\"}"},
      {"POST", "/api/auth/link/enrol", {"authorization", "x-session-token", "content-type"}, "{}"},
      {"POST", "/api/v1/link/approve", {"authorization", "content-type"},
       R"({"device_pubkey":")" + std::string(64, 'd') + R"(","exp":-5,"kind":"phone","secret":")" + kSecret + "\"}"},
      {"POST", "/api/v1/link/approve", {"authorization", "content-type"},
       R"({"device_pubkey":")" + std::string(64, 'd') + R"(","exp":5,"name":"","secret":")" + kSecret + "\"}"},
      {"GET", "/api/v1/link/devices", {"x-session-token"}, ""},
      {"GET", "/api/v1/link/devices?all=1", {"x-session-token"}, ""},
      {"POST", "/api/v1/link/devices/npub1x/revoke", {"x-session-token", "content-type"}, "{}"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method + " " + r.target, expected[i].method + " " + expected[i].target) << i;
    std::vector<std::string> ours;
    // Only three header names are compared, in the order received, so headers added by the HTTP
    // transport do not matter.
    for (const auto& [name, value] : r.headers)
      if (name == "authorization" || name == "x-session-token" || name == "content-type") ours.push_back(name);
    EXPECT_EQ(ours, expected[i].headers) << i;
    EXPECT_EQ(r.body, expected[i].body) << i;
    if (r.header("content-type")) {
      EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    }
  }
  EXPECT_EQ(requests[2].header("x-session-token"), "root-tok");

  // Each signed event names the route without the base's trailing slash, and carries a nonce of its own.
  std::vector<std::string> ids;
  for (int i : {0, 1}) {
    // The header value is a six-character scheme prefix, "Nostr " in NIP-98, followed by the event
    // in base64; substr(6) leaves the base64.
    const auto event =
        json::parse(*base64::decode_to_string(requests[static_cast<std::size_t>(i)].header("authorization")->substr(6)));
    const auto& tags = *event.find("tags")->if_array();
    EXPECT_EQ(json::dump(tags[0]), R"(["u",")" + peer.base() + R"(/api/auth/link/claim"])");
    EXPECT_EQ(json::dump(tags[1]), R"(["method","POST"])");
    EXPECT_EQ(tags[2].if_array()->at(1).if_string()->size(), 16u);
    ids.push_back(*event.find("id")->if_string());
  }
  // A Nostr event id is a hash over the event's fields, so two claims to one route signed within
  // the same second rely on the nonce to differ.
  EXPECT_NE(ids[0], ids[1]);
}

// The status is judged first: a 200 with a JSON object is needed before the answer is read as a
// link. Then come the token, the host and the host's proof, and an earlier failure hides a later
// one. The row without a token also has no proof, yet it reports bad_token.
TEST_F(LinkClientTest, ClaimAnswersInTheirOrder) {
  const std::string host_object = R"({"pubkey":")" + kHost + R"(","npub":"n","id":"h1","name":"Box"})";
  struct Row {
    std::string name;
    int status;
    std::string body;
    // Absent means that any host with a valid proof is taken. A value is compared as it stands
    // with the hex key, so an npub of the same host and an empty string both give host_mismatch.
    std::optional<std::string> expect_host;
    std::string outcome;
  };
  // The 404 rows show where the reason comes from: the body's error field, or http_404 when the
  // body is empty. In the "other host" row the proof is valid for the key it names, so it is the
  // expected key that refuses it. The issued_at row signs 8 where the answer says 7, and kind
  // 27235 fails even with the right content and key.
  const std::vector<Row> rows = {
      {"linked", 200, link_answer(host_object, good_proof), kHost, "linked Box"},
      {"no expectation", 200, link_answer(host_object, good_proof), std::nullopt, "linked Box"},
      {"pending", 404, R"({"error":"unknown_secret"})", std::nullopt, "pending"},
      {"404 other", 404, R"({"error":"gone"})", std::nullopt, "link gone 404"},
      {"404 empty", 404, "", std::nullopt, "link http_404 404"},
      {"201", 201, link_answer(host_object, good_proof), std::nullopt, "link http_201 201"},
      {"200 not an object", 200, "[1]", std::nullopt, "link http_200 200"},
      {"no token", 200, R"({"host":{"pubkey":"x"}})", std::nullopt, "link bad_token 200"},
      {"other host", 200, link_answer(R"({"pubkey":")" + std::string(dct::kDeviceKey) + "\"}",
                                      proof(kForeignSecret, "vesk-link:pk:7")),
       kHost, "link host_mismatch 200"},
      {"npub expected", 200, link_answer(host_object, good_proof), bech32::npub_of(kHost), "link host_mismatch 200"},
      {"empty expected", 200, link_answer(host_object, good_proof), std::string(), "link host_mismatch 200"},
      {"host not an object", 200, link_answer("\"" + kHost + "\"", good_proof), std::nullopt,
       "link host_key_missing 200"},
      {"no proof", 200, link_answer(host_object, "null"), std::nullopt, "link host_proof_missing 200"},
      {"proof of another issued_at", 200, link_answer(host_object, proof(kHostSecret, "vesk-link:pk:8")),
       std::nullopt, "link host_proof_invalid 200"},
      {"proof of kind 27235", 200, link_answer(host_object, proof(kHostSecret, "vesk-link:pk:7", 27235)),
       std::nullopt, "link host_proof_invalid 200"},
      {"proof by a foreign key", 200, link_answer(host_object, proof(kForeignSecret, "vesk-link:pk:7")),
       std::nullopt, "link host_proof_invalid 200"},
  };
  for (const auto& row : rows) {
    // The same route is scripted again for each row, so the newest script has to replace the one
    // before.
    peer.script("POST", "/api/auth/link/claim", row.status, row.body);
    std::string got;
    const std::string error = outcome([&] {
      const auto r = client->claim(signer, kSecret, std::nullopt, std::nullopt, std::nullopt, row.expect_host);
      if (std::holds_alternative<ClaimResult::Pending>(r.value)) got = "pending";
      else got = "linked " + std::get<ClaimResult::Linked>(r.value).result.host.name.value_or("?");
    });
    // got is set only when claim returns, so it is compared only if outcome says ok; otherwise the
    // error line stands for the row.
    EXPECT_EQ(error == "ok" ? got : error, row.outcome) << row.name;
  }
}

TEST_F(LinkClientTest, TicketsDevicesAndTheHostCheck) {
  const std::string host = R"({"pubkey":")" + kHost + "\"}";
  // Scripts one ticket answer, asks for it and writes the result as a link code. One string then
  // shows both what the client took from the answer and what the code writer makes of it, and an
  // error from either step comes back as the outcome line.
  auto ticket = [&](const std::string& body, std::optional<std::string> url = std::nullopt) {
    peer.script("POST", "/api/v1/link/ticket", 200, body);
    std::string got;
    const std::string error = outcome([&] { got = link::uri(client->ticket(signer, url)); });
    return error == "ok" ? got : error;
  };
  const std::string npub = bech32::npub_of(kHost);
  // Both trailing slashes of the given address are dropped before it is percent-encoded, so the
  // encoded url ends in box.example.
  EXPECT_EQ(ticket(R"({"host":)" + host + R"(,"secret":")" + kSecret + R"(","exp":12})", "https://box.example//"),
            "vesk://link?v=1&host=" + npub + "&url=https%3A%2F%2Fbox.example&secret=" + kSecret + "&exp=12");
  EXPECT_EQ(ticket(R"({"secret":")" + kSecret + R"(","exp":12})"), "link host_key_missing 200");
  EXPECT_EQ(ticket(R"({"host":)" + host + R"(,"secret":")" + kSecret + R"(","exp":1.5})"), "link bad_ticket 200");
  // This number is 2^64 - 1: whole, but past the largest signed 64-bit value, 2^63 - 1. It is
  // refused instead of wrapping round to -1.
  EXPECT_EQ(ticket(R"({"host":)" + host + R"(,"secret":")" + kSecret + R"(","exp":18446744073709551615})"),
            "link bad_ticket 200");
  // A secret that would write a device key into the code is refused.
  EXPECT_EQ(ticket(R"({"host":)" + host + R"(,"secret":")" + kSecret + "&device=" + bech32::npub_of(kHost) +
                   R"(","exp":12})"),
            "link bad_ticket 200");

  // The kind and npub are missing here and fall back to "unknown" and an empty string, and a null
  // revoked_at_ms is accepted. The name has no fallback, as the next answer shows.
  peer.script("GET", "/api/v1/link/devices", 200,
              R"({"devices":[{"pubkey":"p","name":"n","revoked_at_ms":null}],"self":"p","server_ts_ms":5})");
  const auto devices = client->devices("tok", false);
  ASSERT_EQ(devices.devices.size(), 1u);
  EXPECT_EQ(devices.devices[0].kind, "unknown");
  EXPECT_EQ(devices.devices[0].npub, "");
  EXPECT_EQ(devices.self_pubkey, "p");
  peer.script("GET", "/api/v1/link/devices", 200, R"({"devices":[{"pubkey":"p"}]})");
  EXPECT_TRUE(outcome([&] { client->devices("tok", false); }).starts_with("json: missing field `name`"));
  // approve accepts the Device form of LinkQr alone; a Ticket has no device key to approve.
  EXPECT_EQ(outcome([&] { client->approve(signer, LinkQr{LinkQr::Ticket{kHost, "https://x", kSecret, 1, {}}}); }),
            "invalid input: approve takes a device code");

  // The host check signs a fresh challenge.
  const std::string challenge_path = "/api/auth/host";
  peer.script("GET", challenge_path, 500, "");
  // An error status counts as a host that is not proven, so the result is false and nothing is
  // thrown. A host that cannot be reached is different: the last check of this test expects a
  // network error.
  EXPECT_FALSE(client->verify_host(kHost));
  const auto sent = peer.requests().back();
  ASSERT_TRUE(sent.target.starts_with("/api/auth/host?challenge="));
  const std::string challenge = sent.target.substr(sent.target.find('=') + 1);
  EXPECT_EQ(challenge.size(), 64u);
  EXPECT_FALSE(sent.header("authorization"));
  // This proof is signed by a foreign key, and it covers the challenge of the call before.
  peer.script("GET", challenge_path, 200, R"({"proof":)" + proof(kForeignSecret, "vesk-host-proof:" + challenge) + "}");
  EXPECT_FALSE(client->verify_host(kHost));
  // A script is fixed before the client sends its challenge, so an answer that proves the host
  // cannot be prepared for verify_host. The accepting case is checked on verify_proof_text, which
  // takes the expected content directly.
  EXPECT_TRUE(link::verify_proof_text(proof(kHostSecret, "vesk-host-proof:c"), kHost, "vesk-host-proof:c"));
  EXPECT_FALSE(link::verify_proof_text("not json", kHost, "c"));
  EXPECT_TRUE(outcome([] { LinkClient::create("http://127.0.0.1:1")->verify_host(kHost); }).starts_with("network: "));
}

// Secrets, tokens and signed events never travel in the clear: the signer is not even asked.
TEST_F(LinkClientTest, NoCleartextServer) {
  const auto cleartext = LinkClient::create("http://0.0.0.0:" + std::to_string(peer.port()));
  peer.script("*", "/api/auth/link/claim", 200, "{}");
  const std::vector<std::function<void()>> calls = {
      [&] { cleartext->claim(signer, kSecret, std::nullopt, std::nullopt, std::nullopt, std::nullopt); },
      [&] { cleartext->enrol("t", signer, std::nullopt, std::nullopt, std::nullopt); },
      [&] { cleartext->ticket(signer, std::nullopt); },
      [&] { cleartext->devices("t", true); },
      [&] { cleartext->revoke("t", "p"); },
      [&] { cleartext->verify_host(kHost); },
  };
  for (const auto& call : calls) EXPECT_EQ(outcome(call), "invalid input: link server: must be an https URL");
  EXPECT_EQ(signer->asked, 0);
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace vesk::kit
