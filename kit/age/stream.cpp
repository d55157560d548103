#include "kit/age/stream.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <optional>
#include <string_view>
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

// Walks the payload's chunks in order; open_chunk(nonce, in, size, out) opens the chunk at offset in of the
// sealed bytes into plaintext offset out. Returns the failure text, or nothing when every chunk opened.
template <class OpenChunk>
std::optional<std::string_view> walk_chunks(std::size_t sealed_size, OpenChunk&& open_chunk) {
  std::size_t in = 0;
  std::size_t out = 0;
  for (std::uint64_t counter = 0;; ++counter) {
    const std::size_t chunk = std::min(sealed_size - in, kChunkSealed);
    if (chunk < kTagSize) return "truncated age payload";
    const bool final = in + chunk == sealed_size;
    if (!open_chunk(chunk_nonce(counter, final), in, chunk, out)) return "age authentication failed";
    in += chunk;
    out += chunk - kTagSize;
    if (final) return std::nullopt;
  }
}

// The MAC check, then the payload key and the offset of the sealed chunks.
std::size_t check_and_key(std::span<const std::uint8_t> file, const Header& header,
                          std::span<const std::uint8_t> file_key, SecretBytes& payload_key) {
  check_mac(file, header, file_key);
  const auto payload = file.subspan(header.payload_start);
  if (payload.size() < kNonceSize + kTagSize) throw age_err("truncated age payload");
  payload_key = hkdf32(file_key, payload.first(kNonceSize), "payload");
  return header.payload_start + kNonceSize;
}

}  // namespace

std::vector<std::uint8_t> open(std::span<const std::uint8_t> file, const Header& header,
                               std::span<const std::uint8_t> file_key) {
  SecretBytes payload_key;
  const auto sealed = file.subspan(check_and_key(file, header, file_key, payload_key));
  std::vector<std::uint8_t> plaintext(plaintext_size(sealed.size()));
  ChaChaPolyOpener opener(payload_key.span());
  const auto failure = walk_chunks(sealed.size(), [&](const auto& nonce, std::size_t in, std::size_t size, std::size_t out) {
    return opener.open(nonce, sealed.subspan(in, size), plaintext.data() + out);
  });
  if (failure) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw age_err(*failure);
  }
  return plaintext;
}

std::vector<std::uint8_t> open(std::vector<std::uint8_t>&& file, const Header& header,
                               std::span<const std::uint8_t> file_key) {
  SecretBytes payload_key;
  const std::size_t start = check_and_key(file, header, file_key, payload_key);
  const std::size_t size = plaintext_size(file.size() - start);
  ChaChaPolyOpener opener(payload_key.span());
  // Each chunk opens where it lies and then moves down; the destination never reaches a chunk not yet opened.
  const auto failure = walk_chunks(file.size() - start, [&](const auto& nonce, std::size_t in, std::size_t chunk, std::size_t out) {
    std::uint8_t* at = file.data() + start + in;
    if (!opener.open(nonce, std::span<const std::uint8_t>(at, chunk), at)) return false;
    std::memmove(file.data() + out, at, chunk - kTagSize);
    return true;
  });
  if (failure) {
    OPENSSL_cleanse(file.data(), file.size());
    throw age_err(*failure);
  }
  // The opened chunks left their plaintext behind them as they moved down: zeroed before the vector shrinks.
  OPENSSL_cleanse(file.data() + size, file.size() - size);
  file.resize(size);
  return std::move(file);
}

std::vector<std::uint8_t> decrypt_with(std::span<const std::uint8_t> file, const Unwrapper& unwrap) {
  const Header parsed = header(file);
  const SecretBytes file_key = unwrapped_key(parsed, unwrap);
  return open(file, parsed, file_key.span());
}

std::vector<std::uint8_t> decrypt_with(std::vector<std::uint8_t>&& file, const Unwrapper& unwrap) {
  const Header parsed = header(file);
  const SecretBytes file_key = unwrapped_key(parsed, unwrap);
  return open(std::move(file), parsed, file_key.span());
}

SecretBytes unwrapped_key(const Header& header, const Unwrapper& unwrap) {
  std::optional<SecretBytes> file_key = unwrap(header.stanzas);
  if (!file_key) throw age_err("wrong key for this file");
  if (file_key->size() != 16) throw age_err("bad file key");
  return std::move(*file_key);
}

}  // namespace vesk::kit::age
