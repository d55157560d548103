#include "kit/age/stream.h"

#include <openssl/crypto.h>

#include <array>
#include <memory>

#include "kit/age/primitives.h"

namespace vesk::kit::age {
namespace {

constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kChunkPlain = 64 * 1024;
constexpr std::size_t kChunkSealed = kChunkPlain + kTagSize;

void check_mac(std::span<const std::uint8_t> file, const Header& header, std::span<const std::uint8_t> file_key) {
  const SecretBytes mac_key = hkdf32(file_key, {}, "header");
  const auto expected = hmac_sha256(mac_key.span(), file.first(header.mac_end));
  const auto given = decode_base64(header.mac_text);
  if (!given || given->size() != expected.size() || CRYPTO_memcmp(given->data(), expected.data(), expected.size()) != 0)
    throw age_err("age header MAC mismatch");
}

// Full chunks of 64 KiB + tag, then one final chunk that reaches the end of the file. A final
// chunk too short for its tag is refused when the loop reaches it; it adds nothing here.
std::size_t plaintext_size(std::size_t sealed) {
  const std::size_t full = sealed / kChunkSealed;
  const std::size_t rest = sealed % kChunkSealed;
  return full * kChunkPlain + (rest > kTagSize ? rest - kTagSize : 0);
}

std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t counter, bool final) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[3 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  nonce[11] = final ? 1 : 0;
  return nonce;
}

}  // namespace

std::vector<std::uint8_t> open(std::span<const std::uint8_t> file, const Header& header,
                               std::span<const std::uint8_t> file_key) {
  check_mac(file, header, file_key);
  const auto payload = file.subspan(header.payload_start);
  if (payload.size() < kNonceSize + kTagSize) throw age_err("truncated age payload");
  const SecretBytes payload_key = hkdf32(file_key, payload.first(kNonceSize), "payload");
  auto sealed = payload.subspan(kNonceSize);

  std::vector<std::uint8_t> plaintext(plaintext_size(sealed.size()));
  ChaChaPolyOpener opener(payload_key.span());
  std::size_t out = 0;
  for (std::uint64_t counter = 0;; ++counter) {
    const std::size_t chunk = std::min(sealed.size(), kChunkSealed);
    if (chunk < kTagSize) throw age_err("truncated age payload");
    const bool final = chunk == sealed.size();
    const auto nonce = chunk_nonce(counter, final);
    if (!opener.open(nonce, sealed.first(chunk), plaintext.data() + out)) {
      OPENSSL_cleanse(plaintext.data(), out);
      throw age_err("age authentication failed");
    }
    out += chunk - kTagSize;
    sealed = sealed.subspan(chunk);
    if (final) break;
  }
  return plaintext;
}

std::vector<std::uint8_t> decrypt_with(std::span<const std::uint8_t> file, const Unwrapper& unwrap) {
  const Header parsed = header(file);
  const std::optional<SecretBytes> file_key = unwrap(parsed.stanzas);
  if (!file_key) throw age_err("wrong key for this file");
  if (file_key->size() != 16) throw age_err("bad file key");
  return open(file, parsed, file_key->span());
}

}  // namespace vesk::kit::age
