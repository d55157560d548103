/*
 * Talks to the link server to claim or enrol a device, issue and approve link codes, list and
 * revoke devices, and check the host's key. The public methods send their request through call,
 * which signs it or attaches a session token, and then judge the Reply themselves. A claim or
 * enrol answer goes on to link_result, which yields a session only after the host's signed proof
 * has been verified. Refusals become KitError::Link, while verify_host answers false instead.
 */
#include "kit/link/link_client.h"

#include "kit/clock.h"
#include "kit/crypto/hex.h"
#include "kit/crypto/random.h"
#include "kit/json/json.h"
#include "kit/net/cleartext.h"
#include "kit/link/link_code.h"
#include "kit/net/http.h"
#include "kit/nostr/events.h"
#include "kit/nostr/nip98.h"

namespace vesk::kit {
namespace {

// For answers that came with status 200 but whose content is refused, hence the fixed 200 in the
// error.
[[noreturn]] void link_err(std::string reason) { throw KitError{KitError::Link{std::move(reason), 200}}; }

// The server's refusal: its "error" text, else "http_" and the status.
[[noreturn]] void fail(const LinkClient::Reply& reply) {
  // A body that was not a JSON object leaves reply.object empty, so a 502 with an HTML page gives
  // the reason "http_502".
  const json::Value* error = reply.object ? reply.object->find("error") : nullptr;
  std::string reason = error && error->if_string() ? *error->if_string() : "http_" + std::to_string(reply.status);
  throw KitError{KitError::Link{std::move(reason), reply.status}};
}

// The paths given to call begin with a slash, so a base that kept its own would produce a double
// one.
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Absent members are left out of the object rather than sent as null. The pointers refer to the
// caller's optionals, which have to outlive this call.
json::Value body_of(std::initializer_list<std::pair<const char*, const std::optional<std::string>*>> members) {
  json::Value body = json::Value::object();
  for (const auto& [key, value] : members)
    if (*value) body.set(key, json::Value(**value));
  return body;
}

// 8 random bytes, so 16 hex digits.
std::string nonce() { return crypto::to_hex(crypto::random_bytes(8)); }

// The session token and the proven host of a claim or enrol answer.
LinkResult link_result(const json::Value& answer, const std::optional<std::string>& expect_host) {
  // The checks run in order: the token must parse, the host must name its key, that key must match
  // the expected one if given, and the proof must verify. Nothing is returned before the last of
  // them has passed.
  SessionToken token;
  try {
    token = json::from_value<SessionToken>(answer);
  } catch (const KitError&) {
    link_err("bad_token");
  }
  LinkHost host;
  if (const json::Value* h = answer.find("host"); h && h->if_object()) {
    try {
      host = json::from_value<LinkHost>(*h);
    } catch (const KitError&) {
      // An unreadable host is treated like a missing one: the empty LinkHost has no pubkey, so the
      // next check ends in host_key_missing.
      host = LinkHost{};
    }
  }
  if (!host.pubkey) link_err("host_key_missing");
  if (expect_host && *expect_host != *host.pubkey) link_err("host_mismatch");
  const json::Value* proof = answer.find("host_proof");
  if (!proof || !proof->if_object()) link_err("host_proof_missing");
  // The proof must cover exactly this text, which ties it to the pubkey and issue time of this
  // token. A proof made for another session has other content and fails.
  const std::string content = "vesk-link:" + token.pubkey + ":" + std::to_string(token.issued_at);
  if (!link::verify_proof(*proof, *host.pubkey, content)) link_err("host_proof_invalid");
  return LinkResult{std::move(token), std::move(host)};
}

}  // namespace

LinkClient::Reply LinkClient::call(std::string_view method, std::string_view path,
                                   const std::optional<json::Value>& body, NostrSigner* signer,
                                   const std::string* token) const {
  const std::string url = without_trailing_slashes(base_url_) + std::string(path);
  // Tokens, secrets and signed events never cross the network in the clear.
  if (!net::secure_http_url(url)) throw KitError{KitError::InvalidInput{"link server: must be an https URL"}};
  http::Pairs headers;
  // Declared after the headers so that it is destroyed before them: the values are zeroed while
  // the strings still exist, also when a later step throws. The guard for the body text below
  // follows the same order.
  const http::ZeroValuesAtExit zero_headers{headers};
  std::optional<std::string> text;
  const struct ZeroText {
    std::optional<std::string>& text;
    ~ZeroText() {
      if (text) wiped::zero(*text);
    }
  } zero_text{text};
  if (signer) {
    // The event is made for the same url and method that are sent below, so the URL has to be
    // final before signing. The time is in whole seconds, from milliseconds divided by 1000.
    const std::string unsigned_event =
        nip98::unsigned_event(signer->pubkey(), url, method, now_ms() / 1000, nonce());
    headers.emplace_back("authorization", nip98::authorization_header(signer->sign_event(unsigned_event)));
  }
  if (token) headers.emplace_back("x-session-token", *token);
  // A GET sends no body, whatever was passed in. Any other method without one sends an empty JSON
  // object.
  if (method != "GET") {
    headers.emplace_back("content-type", "application/json; charset=utf-8");
    text = json::dump_secret(body ? *body : json::Value::object());
  }
  const http::Answer answer = http::exchange(method, url, headers, text ? std::optional<std::string_view>(*text)
                                                                        : std::nullopt);
  Reply reply{answer.status, std::nullopt};
  // Anything but a JSON object leaves reply.object empty, so callers test it before they read
  // members.
  if (auto value = answer.json(); value && value->if_object()) reply.object = std::move(*value);
  return reply;
}

ClaimResult LinkClient::claim(std::shared_ptr<NostrSigner> key, const std::string& secret,
                              std::optional<std::string> name, std::optional<std::string> kind,
                              std::optional<std::string> device_id, std::optional<std::string> expect_host) {
  json::Value body = body_of({{"device_id", &device_id}, {"kind", &kind}, {"name", &name}});
  body.set("secret", secret);
  const Reply reply = call("POST", "/api/auth/link/claim", body, key.get(), nullptr);
  // Only a 404 whose error is "unknown_secret" means that the code is still waiting for approval,
  // so the caller can ask again later. A 404 with any other body is a refusal and goes to fail.
  if (reply.status == 404 && reply.object) {
    const json::Value* error = reply.object->find("error");
    if (error && error->if_string() && *error->if_string() == "unknown_secret") return ClaimResult{ClaimResult::Pending{}};
  }
  if (reply.status != 200) fail(reply);
  // A 200 without a JSON object carries no token, so it is thrown as "http_200".
  if (!reply.object) fail(reply);
  return ClaimResult{ClaimResult::Linked{link_result(*reply.object, expect_host)}};
}

LinkResult LinkClient::enrol(const std::string& root_token, std::shared_ptr<NostrSigner> key,
                             std::optional<std::string> name, std::optional<std::string> kind,
                             std::optional<std::string> device_id) {
  const Reply reply = call("POST", "/api/auth/link/enrol",
                           body_of({{"device_id", &device_id}, {"kind", &kind}, {"name", &name}}), key.get(),
                           &root_token);
  if (reply.status != 200 || !reply.object) fail(reply);
  // There is no expected host to compare with here, but the host's proof over the token is still
  // required.
  return link_result(*reply.object, std::nullopt);
}

LinkQr LinkClient::ticket(std::shared_ptr<NostrSigner> creator, std::optional<std::string> public_url) {
  const Reply reply = call("POST", "/api/v1/link/ticket", json::Value::object(), creator.get(), nullptr);
  if (reply.status != 200 || !reply.object) fail(reply);
  const json::Value* host = reply.object->find("host");
  const json::Value* host_key = host ? host->find("pubkey") : nullptr;
  if (!host_key || !host_key->if_string()) link_err("host_key_missing");
  const json::Value* secret = reply.object->find("secret");
  const json::Value* exp = reply.object->find("exp");
  const auto exp_value = exp ? exp->as_i64() : std::nullopt;
  // The expiry must be an integer that fits a signed 64-bit value. A missing member and one of the
  // wrong type give the same bad_ticket.
  if (!secret || !secret->if_string() || !exp || !exp->is_integer() || !exp_value) link_err("bad_ticket");
  // A secret outside the link alphabet would write parameters of its own into the code.
  if (!link::secret_is_valid(*secret->if_string())) link_err("bad_ticket");
  // The code carries public_url when given, else the address this client itself uses, in both
  // cases without trailing slashes.
  return LinkQr{LinkQr::Ticket{*host_key->if_string(), without_trailing_slashes(public_url.value_or(base_url_)),
                               *secret->if_string(), *exp_value, std::nullopt}};
}

void LinkClient::approve(std::shared_ptr<NostrSigner> approver, const LinkQr& qr) {
  // Only the device form of a code can be approved. A ticket is refused before anything is sent.
  const auto* device = std::get_if<LinkQr::Device>(&qr.value);
  if (!device) throw KitError{KitError::InvalidInput{"approve takes a device code"}};
  json::Value body = json::Value::object();
  body.set("device_pubkey", json::Value(device->device_pubkey));
  body.set("secret", json::Value(device->secret));
  body.set("exp", json::Value(device->exp));
  if (device->name) body.set("name", json::Value(*device->name));
  if (device->kind) body.set("kind", json::Value(*device->kind));
  const Reply reply = call("POST", "/api/v1/link/approve", body, approver.get(), nullptr);
  if (reply.status != 200) fail(reply);
}

LinkedDevices LinkClient::devices(const std::string& token, bool all) {
  const Reply reply =
      call("GET", all ? "/api/v1/link/devices?all=1" : "/api/v1/link/devices", std::nullopt, nullptr, &token);
  if (reply.status != 200 || !reply.object) fail(reply);
  // Members that do not fit LinkedDevices make from_value throw, and that error reaches the caller
  // unchanged.
  return json::from_value<LinkedDevices>(*reply.object);
}

void LinkClient::revoke(const std::string& token, std::string pubkey) {
  const Reply reply =
      call("POST", "/api/v1/link/devices/" + pubkey + "/revoke", json::Value::object(), nullptr, &token);
  if (reply.status != 200) fail(reply);
}

bool LinkClient::verify_host(std::string pinned_host_pubkey) {
  // A fresh challenge of 64 hex digits for each call, so a proof recorded from an earlier exchange
  // does not match the content expected below.
  const std::string challenge = crypto::to_hex(crypto::random_bytes(32));
  const Reply reply = call("GET", "/api/auth/host?challenge=" + challenge, std::nullopt, nullptr, nullptr);
  // A refusal or an unusable answer is false, but errors thrown by call, such as the one for a URL
  // that is not https, still pass through.
  if (reply.status != 200 || !reply.object) return false;
  const json::Value* proof = reply.object->find("proof");
  return proof && link::verify_proof(*proof, pinned_host_pubkey, "vesk-host-proof:" + challenge);
}

namespace link {

bool verify_proof(const json::Value& event, std::string_view host_pubkey, std::string_view content) {
  const auto parsed = crypto::events::Parsed::from_value(event);
  // The plain comparisons come first, so the signature is checked only for an event that already
  // has the right key, kind and content. The key is compared as text, so host_pubkey must be
  // written the way the event writes it.
  return parsed && parsed->pubkey == host_pubkey && parsed->kind == kHostProofKind && parsed->content == content &&
         parsed->verify();
}

bool verify_proof_text(std::string event_json, std::string host_pubkey, std::string content) {
  json::Value event;
  try {
    event = json::parse(event_json);
  } catch (const KitError&) {
    // Only the parse is guarded: text that is not JSON counts as a failed proof.
    return false;
  }
  return verify_proof(event, host_pubkey, content);
}

}  // namespace link

}  // namespace vesk::kit
