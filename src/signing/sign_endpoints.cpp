// KestrinApi's sign routes under /api/sign/, through its one request path.
#include <string>

#include "kit/crypto/base64.h"
#include "kit/json/json.h"
#include "src/api/kestrin_api.h"
#include "src/api/path_segment.h"
#include "src/signing/sign_requests.h"

namespace kestrin {
namespace {

namespace json = vesk::kit::json;

// "/api/sign/requests/{id}" and what follows; the id is one path segment, whatever the caller or server gave.
std::string request_route(std::string_view id, std::string_view rest = {}) {
  // `rest` is appended as it stands, so it has to bring its own leading slash, as "/sign" does.
  return "/api/sign/requests/" + principals::path_segment("id", id) + std::string(rest);
}

std::string base64_of(const std::vector<std::uint8_t>& bytes) { return vesk::kit::base64::encode(bytes); }

}  // namespace

std::vector<SignerKey> KestrinApi::signers() const {
  return get_json<SignersResponse>("GET", "/api/sign/signers").signers;
}

// The certificate is sent as the text it came as; only the proof, being raw bytes, has to be
// encoded, because JSON has no byte type.
void KestrinApi::enrol_signer(std::string_view certificate, const std::vector<std::uint8_t>& proof_der) const {
  json::Value body = json::Value::object();
  body.set("certificate", certificate);
  body.set("proof_der_b64", base64_of(proof_der));
  get_json_value("POST", "/api/sign/signers", body);  // any JSON answer will do
}

SignRequest KestrinApi::sign_request(std::string_view id) const {
  return get_json<SignRequestResponse>("GET", request_route(id)).request;
}

// Returns the raw bytes that the JSON answer carries as base64. They are not compared with the
// request's hash here; sign_requests::check_open_file is the function that does that.
std::vector<std::uint8_t> KestrinApi::sign_ciphertext(std::string_view id) const {
  const std::string text = get_json<CiphertextResponse>("GET", request_route(id, "/ciphertext")).ciphertext_b64;
  auto bytes = vesk::kit::base64::decode(text);
  // Bad base64 is reported as a JSON error naming the field, so the caller sees it as a malformed
  // answer.
  if (!bytes) throw KestrinError{KestrinError::Json{"ciphertext_b64: not valid base64"}};
  return std::move(*bytes);
}

// The signed event goes in as one JSON string, not as a nested object, so the server gets the
// signer's exact text back after unescaping. The "signer" member tells this body apart from the
// two other kinds posted to the same route.
SignRequest KestrinApi::sign_with_rudid(std::string_view id, std::string_view signed_event) const {
  const std::string path = request_route(id, "/sign");
  json::Value body = json::Value::object();
  body.set("event", signed_event);
  body.set("signer", "rudid");
  return get_json<SignRequestResponse>("POST", path, body).request;
}

// The caller gives the key already in hex and the signature as raw DER bytes, so only the
// signature is encoded here.
SignRequest KestrinApi::sign_with_yubikey(std::string_view id, std::string_view pubkey_hex,
                                          const std::vector<std::uint8_t>& der) const {
  const std::string path = request_route(id, "/sign");
  json::Value body = json::Value::object();
  body.set("pubkey", pubkey_hex);
  body.set("signature_der_b64", base64_of(der));
  body.set("signer", "yubikey");
  return get_json<SignRequestResponse>("POST", path, body).request;
}

SignRequest KestrinApi::report_opened(std::string_view id, std::string_view plaintext_sha256,
                                      std::optional<std::int64_t> serial,
                                      const std::optional<std::string>& device) const {
  const std::string path = request_route(id, "/sign");
  json::Value body = json::Value::object();
  // An absent device or serial leaves its member out of the body altogether; no null is sent.
  if (device) body.set("device", *device);
  body.set("plaintext_sha256", plaintext_sha256);
  if (serial) body.set("serial", *serial);
  body.set("signer", "yubikey-age");
  return get_json<SignRequestResponse>("POST", path, body).request;
}

}  // namespace kestrin
