/*
 * Doubles for the card connection, the backend and the step listener in YubiKey signing tests,
 * with a check of the signatures that come out. Backend notes calls by name and keeps what it was
 * handed, so a test can compare both order and content, while its settings choose what goes wrong.
 * CardPort opens connections to one card and lets a test act before each or wrap it. verifies()
 * asks OpenSSL directly whether a signature fits a key.
 */
#include "tests/src/recover/yubikey_card_doubles.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "kit/crypto/hex.h"
#include "kit/crypto/schnorr.h"
#include "kit/json/json.h"
#include "kit/nostr/events.h"
#include "src/signing/sign_requests.h"

namespace yubikey_test {
namespace {

namespace json = vesk::kit::json;
namespace events = vesk::kit::crypto::events;

// Repeating one byte gives a fixed key: 0x11 is the account's, 0x22 a stranger's.
std::vector<std::uint8_t> secret(std::uint8_t fill) { return std::vector<std::uint8_t>(32, fill); }

const char* name_of(kestrin::recover::SignStep step) {
  switch (step) {
    case kestrin::recover::SignStep::Reading: return "Reading";
    case kestrin::recover::SignStep::Linking: return "Linking";
    case kestrin::recover::SignStep::Touch: return "Touch";
    case kestrin::recover::SignStep::Sending: return "Sending";
  }
  return "?";
}

}  // namespace

std::shared_ptr<kestrin::PivTransport> CardPort::connect() {
  // Counted first, so both hooks see 1 for the first connection. before_connect runs before the
  // card is opened.
  ++connects;
  if (before_connect) before_connect(connects);
  std::shared_ptr<kestrin::PivTransport> transport = card_.connect();
  return wrap ? wrap(connects, std::move(transport)) : transport;
}

std::string Backend::identity() {
  return vesk::kit::crypto::to_hex(vesk::kit::crypto::x_only_public_key(secret(0x11)));
}

std::vector<kestrin::SignerKey> Backend::signers() {
  calls.push_back("signers");
  return listed;
}

// The call and the text are recorded before the mode is looked at. Apart from NotJson, the text
// must be an event with tags, kind, created_at and content, as these are read unchecked.
std::string Backend::rudid_sign(std::string event_text) {
  calls.push_back("rudid_sign");
  unsigned_event = event_text;
  if (rudid == Rudid::NotJson) return "Rudid is busy";
  const json::Value event = json::parse(event_text);
  json::Value tags = *event.find("tags");
  std::uint32_t kind = static_cast<std::uint32_t>(*event.find("kind")->as_u64());
  std::vector<std::uint8_t> key = secret(0x11);
  // "04" and 128 hex digits have the length of an uncompressed P-256 point, so the tag is well
  // formed but names another key.
  if (rudid == Rudid::OtherP256Tag) (*tags.if_array())[1] = json::Value(json::Array{"p256", "04" + std::string(128, 'a')});
  if (rudid == Rudid::OtherKey) key = secret(0x22);
  if (rudid == Rudid::Kind1) kind = 1;
  std::string signed_event = events::sign(key, *event.find("created_at")->as_i64(), kind, tags,
                                          *event.find("content")->if_string());
  // Changed after signing, because sign() would otherwise produce an event that agrees with
  // itself.
  if (rudid == Rudid::WrongId) {
    json::Value changed = json::parse(signed_event);
    changed.set("id", std::string(64, '0'));
    signed_event = json::dump(changed);
  }
  return signed_event;
}

void Backend::enrol(std::string certificate_text, std::vector<std::uint8_t> proof_der) {
  calls.push_back("enrol");
  certificate = std::move(certificate_text);
  proof = std::move(proof_der);
}

kestrin::SignRequest Backend::submit(std::string id, std::string pubkey_hex, std::vector<std::uint8_t> der) {
  calls.push_back("submit");
  // A failing submit is still listed in calls, but leaves the key and signature unrecorded.
  if (submit_fails) throw *submit_fails;
  submitted_pubkey = std::move(pubkey_hex);
  signature = std::move(der);
  kestrin::SignRequest answered = request();
  answered.id = std::move(id);
  answered.status = "signed";
  return answered;
}

std::optional<std::string> Backend::identity_pubkey() {
  calls.push_back("identity_pubkey");
  if (!signed_in) return std::nullopt;
  return identity();
}

void Steps::step(kestrin::recover::SignStep step) { seen.push_back(name_of(step)); }

kestrin::SignRequest request(const std::string& statement) {
  kestrin::SignRequest r;
  r.id = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  r.title = "Kayak";
  r.statement = statement;
  // Hashed from the given statement, so text and digest agree for any argument.
  r.statement_sha256 = kestrin::sign_requests::sha256_hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(statement.data()), statement.size()));
  return r;
}

// The digest is verified as given, with no further hashing. A point that OpenSSL cannot import
// gives false.
bool verifies(const std::vector<std::uint8_t>& point, std::span<const std::uint8_t> digest,
              const std::vector<std::uint8_t>& der) {
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = EVP_PKEY_fromdata_init(from) == 1 && EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX* verify = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  ok = ok && EVP_PKEY_verify_init(verify) == 1 &&
       EVP_PKEY_verify(verify, der.data(), der.size(), digest.data(), digest.size()) == 1;
  // The free functions accept null, so a failure at any step can end here.
  EVP_PKEY_CTX_free(verify);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return ok;
}

}  // namespace yubikey_test
