/*
 * Unlocks age files whose key was wrapped for an X25519 identity, and picks such an identity out
 * of free text. Both decrypt overloads give decrypt_with a callback; it parses the header, calls
 * back with the stanzas, and uses the returned file key for the MAC check and the payload. The
 * callback decodes the identity, derives its public key and tries the X25519 stanzas in order
 * until one opens. find_identity stands apart and verifies no checksum, so its result still has to
 * pass parse_identity.
 */
#include "kit/age/x25519.h"

#include <algorithm>

#include "kit/age/header.h"
#include "kit/nostr/bech32.h"

namespace vesk::kit::age {
namespace {

constexpr std::string_view kIdentityPrefix = "AGE-SECRET-KEY-1";
constexpr std::string_view kX25519Info = "age-encryption.org/v1/X25519";
constexpr std::array<std::uint8_t, 12> kZeroNonce{};

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Expects exactly one stanza argument, which unwrap_x25519 checks first. A 32-byte body is the
// 16-byte file key plus its 16-byte tag.
std::optional<SecretBytes> open_stanza(const AgeStanza& stanza, const SecretBytes& secret, const Key32& public_key) {
  const auto share = decode_base64(stanza.args[0]);
  if (!share || share->size() != 32 || stanza.body.size() != 32) return std::nullopt;
  const std::span<const std::uint8_t, 32> share32(share->data(), 32);
  const std::span<const std::uint8_t, 32> secret32(secret.data(), 32);
  Key32 shared = x25519(secret32, share32);
  // A low-order share gives all zeros whatever the secret is, so the wrapping key would not depend
  // on the identity; such a stanza counts as not opened.
  const bool zero = std::all_of(shared.begin(), shared.end(), [](std::uint8_t b) { return b == 0; });
  std::optional<SecretBytes> file_key;
  if (!zero) {
    // The salt is the share followed by our public key, 64 bytes; the other order would derive a
    // different key.
    std::vector<std::uint8_t> salt(share->begin(), share->end());
    salt.insert(salt.end(), public_key.begin(), public_key.end());
    const SecretBytes wrap_key = hkdf32(shared, salt, kX25519Info);
    try {
      file_key = chacha_poly_open(wrap_key.span(), kZeroNonce, stanza.body);
    } catch (const KitError&) {
      // A stanza for someone else: only the overall outcome is reported.
    }
  }
  OPENSSL_cleanse(shared.data(), shared.size());
  return file_key;
}

}  // namespace

SecretBytes parse_identity(std::string_view identity) {
  bech32::Decoded decoded;
  try {
    decoded = bech32::decode(trim(identity));
  } catch (const KitError&) {
    throw age_err("not an age secret key");
  }
  // Moved into SecretBytes before the checks, so a rejected identity is wiped too.
  SecretBytes secret(std::move(decoded.data));
  if (decoded.hrp != "age-secret-key-" || secret.size() != 32) throw age_err("not an age secret key");
  return secret;
}

std::optional<SecretBytes> unwrap_x25519(const std::vector<AgeStanza>& stanzas, std::string_view identity) {
  const SecretBytes secret = parse_identity(identity);
  // The X25519 base point is 9, little-endian; multiplying it by the secret gives the public key.
  Key32 base{};
  base[0] = 9;
  const Key32 public_key = x25519(std::span<const std::uint8_t, 32>(secret.data(), 32), base);
  // Tells a file with no X25519 stanza, which throws, from one whose stanzas all fail, which
  // unwrapped_key reports as a wrong key.
  bool any = false;
  for (const AgeStanza& stanza : stanzas) {
    if (stanza.tag != "X25519" || stanza.args.size() != 1) continue;
    any = true;
    if (auto key = open_stanza(stanza, secret, public_key)) return key;
  }
  if (!any) throw age_err("this file is not locked to an X25519 key");
  return std::nullopt;
}

std::vector<std::uint8_t> decrypt(std::span<const std::uint8_t> file, std::string_view identity) {
  return decrypt_with(file, [identity](const std::vector<AgeStanza>& stanzas) { return unwrap_x25519(stanzas, identity); });
}

std::vector<std::uint8_t> decrypt(std::vector<std::uint8_t>&& file, std::string_view identity) {
  return decrypt_with(std::move(file),
                      [identity](const std::vector<AgeStanza>& stanzas) { return unwrap_x25519(stanzas, identity); });
}

// Searched in place, case-blind: the text often holds the paper key, and a case-folded copy would be one more copy of it.
std::optional<std::string> find_identity(std::string_view text) {
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  const auto at = std::search(text.begin(), text.end(), kIdentityPrefix.begin(), kIdentityPrefix.end(),
                              [&](char a, char b) { return upper(a) == b; });
  if (at == text.end()) return std::nullopt;
  const auto start = at + static_cast<std::ptrdiff_t>(kIdentityPrefix.size());
  // The identity ends at the first character that is not a letter or digit: "age-secret-key-1qq,
  // x" gives "AGE-SECRET-KEY-1QQ".
  const auto end = std::find_if_not(start, text.end(), is_ascii_alnum);
  if (end == start) return std::nullopt;
  std::string identity(static_cast<std::size_t>(end - at), '\0');
  std::transform(at, end, identity.begin(), upper);
  return identity;
}

}  // namespace vesk::kit::age
