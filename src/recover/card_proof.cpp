/*
 * Checks two proofs before they are relied on. The first path builds an OpenSSL key from a raw
 * curve point and verifies a DER signature over a digest that the caller has already computed. The
 * second parses a certificate and the event that was built, verifies the certificate as a signed
 * event, and only then compares its signer and contents. The paths share no state, and a failed
 * check ends in false or none, with no reason given.
 */
#include "src/recover/card_proof.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/process/openssl_gate.h"
#include "src/rescue/signed_events.h"

namespace kestrin::recover::card_proof {
namespace {

namespace json = vesk::kit::json;

constexpr std::uint32_t kLinkKind = 27307;
// One 0x04 prefix byte and two 32-byte coordinates: 1 + 32 + 32 = 65.
constexpr std::size_t kPointSize = 65;
constexpr std::size_t kDigestSize = 32;

// The free function is part of the type, so each handle calls the right one by itself and early
// returns need no cleanup code.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

using ParamBuild = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using KeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;

// The public key of an uncompressed P-256 point; null when it is no point on the curve.
Key p256_key(std::span<const std::uint8_t> point) {
  const ParamBuild build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return nullptr;
  }
  // The builder refers to the pushed point bytes until this call copies them, so the point must
  // stay alive up to here.
  const Params params(OSSL_PARAM_BLD_to_param(build.get()));
  const KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  // Ownership is taken before the check below, so a key that fails it is freed on return.
  Key owned(key);
  const KeyContext check(EVP_PKEY_CTX_new(owned.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return owned;
}

// Folds A to Z only and compares other bytes exactly, so the result does not depend on the locale.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether both objects hold the member and the two values are equal.
bool same_member(const json::Value& a, const json::Value& b, std::string_view name) {
  const json::Value* left = a.find(name);
  const json::Value* right = b.find(name);
  // A member missing from both objects counts as a mismatch, not as equal.
  return left != nullptr && right != nullptr && *left == *right;
}

}  // namespace

bool p256_verifies(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> digest,
                   std::span<const std::uint8_t> der) {
  // The length is tested before the first byte is read, so an empty key is refused without
  // touching it. Compressed points, which start with 0x02 or 0x03, are refused too.
  if (public_key.size() != kPointSize || public_key[0] != 0x04 || digest.size() != kDigestSize || der.empty()) {
    return false;
  }
  const vesk::kit::OpensslTurn openssl_turn;  // held until the key and its contexts are freed
  const Key key = p256_key(public_key);
  if (!key) return false;
  const KeyContext verify(EVP_PKEY_CTX_new(key.get(), nullptr));
  // No hash is set on the context, so the digest is used as it is and not hashed again. OpenSSL
  // reports a bad signature as 0 and other faults as negative values; comparing with 1 makes both
  // false.
  return verify && EVP_PKEY_verify_init(verify.get()) == 1 &&
         EVP_PKEY_verify(verify.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

std::optional<std::string> certified_id(std::string_view certificate, std::string_view built,
                                        std::string_view identity) {
  json::Value event;
  json::Value wanted;
  try {
    event = json::parse(certificate);
    wanted = json::parse(built);
  } catch (const vesk::kit::KitError&) {
    return std::nullopt;
  }
  // The signature is checked before any member is compared, so the comparisons below work on
  // signed values.
  if (!event.is_object() || !rescue::verifies_as(event, kLinkKind)) return std::nullopt;
  const json::Value* pubkey = event.find("pubkey");
  if (pubkey == nullptr || pubkey->if_string() == nullptr || !same_ignoring_ascii_case(*pubkey->if_string(), identity)) {
    return std::nullopt;
  }
  for (const std::string_view name : {"kind", "tags", "content"}) {
    if (!same_member(event, wanted, name)) return std::nullopt;
  }
  const json::Value* id = event.find("id");
  if (id == nullptr || id->if_string() == nullptr) return std::nullopt;
  return *id->if_string();
}

}  // namespace kestrin::recover::card_proof
