/*
 * Recovers an age file key from a passphrase. unwrap_scrypt checks the stanza, derives a wrap key
 * with scrypt and uses it to decrypt the stanza body; both decrypt_passphrase overloads hand it to
 * decrypt_with as the unwrapping step. A malformed stanza throws, while a passphrase that does not
 * fit gives nullopt.
 */
#include "kit/age/scrypt.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "kit/age/primitives.h"
#include "kit/process/openssl_gate.h"

namespace vesk::kit::age {
namespace {

constexpr std::string_view kSaltLabel = "age-encryption.org/v1/scrypt";
constexpr std::uint64_t kR = 8;
constexpr std::uint64_t kP = 1;
constexpr std::array<std::uint8_t, 12> kZeroNonce{};

// An unsigned 8-bit decimal, "+" allowed in front; not 0, and not written with a "0" first.
std::optional<unsigned> work_factor_log2(std::string_view text) {
  if (!text.empty() && text.front() == '0') return std::nullopt;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps value at or below 2559 (255 * 10 + 9), so a long run of
    // digits cannot overflow it.
    if (value > 255) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return value;
}

SecretBytes scrypt_key(std::string_view passphrase, std::span<const std::uint8_t> salt, unsigned log2_n) {
  const OpensslTurn openssl_turn;
  // The shift needs log2_n below 64; the caller has already held it to kMaxScryptLog2. For log2_n
  // = 18, n is 262144 and the memory limit below comes to 269487104 bytes, about 257 MiB.
  const std::uint64_t n = std::uint64_t{1} << log2_n;
  // Room for scrypt's V array (128·r·N) and its B block, with a margin.
  const std::uint64_t max_memory = 128 * kR * (n + 2) + 128 * kR * kP + (1u << 20);
  SecretBytes key(32);
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), salt.data(), salt.size(), n, kR, kP, max_memory,
                     key.data(), key.size()) != 1)
    throw std::runtime_error("age: internal error: scrypt");
  return key;
}

}  // namespace

std::optional<SecretBytes> unwrap_scrypt(const std::vector<AgeStanza>& stanzas, std::string_view passphrase) {
  const auto found = std::find_if(stanzas.begin(), stanzas.end(), [](const AgeStanza& s) { return s.tag == "scrypt"; });
  if (found == stanzas.end()) throw age_err("this file is not locked to a passphrase");
  const AgeStanza& stanza = *found;
  // A scrypt stanza must be the only one in the header. Its 32-byte body is a 16-byte file key
  // followed by a 16-byte tag.
  if (stanzas.size() != 1 || stanza.args.size() != 2 || stanza.body.size() != 32) throw age_err("bad scrypt stanza");
  const auto salt = decode_base64(stanza.args[0]);
  if (!salt || salt->size() != 16) throw age_err("bad scrypt stanza");
  const auto log2_n = work_factor_log2(stanza.args[1]);
  if (!log2_n) throw age_err("bad scrypt stanza");
  // Refused before any derivation, since each step up doubles the time and memory the file can
  // demand.
  if (*log2_n > kMaxScryptLog2) throw age_err("scrypt work factor 2^" + std::to_string(*log2_n) + " is too large");

  // The scrypt salt is the 28-byte label followed by the 16 decoded bytes, 44 in all.
  std::vector<std::uint8_t> full_salt(kSaltLabel.begin(), kSaltLabel.end());
  full_salt.insert(full_salt.end(), salt->begin(), salt->end());
  const SecretBytes wrap_key = scrypt_key(passphrase, full_salt, *log2_n);
  // The body size is already known to be right, so the KitError caught here is a failed tag check;
  // a damaged body looks the same as a wrong passphrase. Internal errors are std::runtime_error
  // and pass through.
  try {
    return chacha_poly_open(wrap_key.span(), kZeroNonce, stanza.body);
  } catch (const KitError&) {
    return std::nullopt;  // the wrong passphrase
  }
}

std::vector<std::uint8_t> decrypt_passphrase(std::span<const std::uint8_t> file, std::string_view passphrase) {
  return decrypt_with(file,
                      [passphrase](const std::vector<AgeStanza>& stanzas) { return unwrap_scrypt(stanzas, passphrase); });
}

std::vector<std::uint8_t> decrypt_passphrase(std::vector<std::uint8_t>&& file, std::string_view passphrase) {
  return decrypt_with(std::move(file),
                      [passphrase](const std::vector<AgeStanza>& stanzas) { return unwrap_scrypt(stanzas, passphrase); });
}

}  // namespace vesk::kit::age
