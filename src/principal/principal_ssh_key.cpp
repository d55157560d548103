// The device key's OpenSSH forms: the openssh-key-v1 private-key file, the public line and the fingerprint.
#include <algorithm>
#include <cstring>

#include "kit/age/ed25519.h"
#include "kit/crypto/base64.h"
#include "kit/crypto/sha256.h"
#include "kit/crypto/wipe.h"
#include "kit/text/unicode.h"
#include "src/principal/principal_ssh.h"

namespace kestrin::principal_ssh {
namespace {

namespace base64 = vesk::kit::base64;

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::size_t kLineLength = 70;

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reserved whole before the first line goes in: a grown text would leave key lines in the blocks it left.
std::string base64_body(std::string_view pem) {
  std::string joined;
  joined.reserve(pem.size());
  std::size_t start = 0;
  while (start <= pem.size()) {
    std::size_t end = pem.find('\n', start);
    if (end == std::string_view::npos) end = pem.size();
    std::string_view line = pem.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("-----")) joined += vesk::kit::unicode::trim(line);
    start = end + 1;
  }
  return joined;
}

std::optional<Seed> seed_of_private_section(std::string_view section) {
  WireReader r(section);
  const auto check1 = r.u32();
  const auto check2 = r.u32();
  if (!check1 || !check2 || *check1 != *check2) return std::nullopt;
  const auto type = r.string();
  if (!type || *type != kKeyType) return std::nullopt;
  if (!r.string()) return std::nullopt;  // the public key, repeated
  const auto secret = r.string();
  if (!secret || secret->size() != 64) return std::nullopt;
  Seed seed{};
  std::memcpy(seed.data(), secret->data(), seed.size());
  return seed;
}

}  // namespace

void put_u32(std::string& out, std::uint32_t n) {
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
}

void put_string(std::string& out, std::string_view bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out += bytes;
}

std::optional<std::uint8_t> WireReader::byte() {
  if (rest_.empty()) return std::nullopt;
  const auto n = static_cast<std::uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return n;
}

std::optional<std::uint32_t> WireReader::u32() {
  if (rest_.size() < 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<std::uint8_t>(rest_[static_cast<std::size_t>(i)]);
  rest_.remove_prefix(4);
  return n;
}

std::optional<std::string_view> WireReader::string() {
  const auto length = u32();
  if (!length || *length > rest_.size()) return std::nullopt;
  const std::string_view out = rest_.substr(0, *length);
  rest_.remove_prefix(*length);
  return out;
}

bool WireReader::skip_prefix(std::string_view prefix) {
  if (!rest_.starts_with(prefix)) return false;
  rest_.remove_prefix(prefix.size());
  return true;
}

std::string public_blob(const PublicKey& key) {
  std::string blob;
  put_string(blob, kKeyType);
  put_string(blob, as_chars(key));
  return blob;
}

std::string openssh_private_pem(const Seed& seed, std::string_view comment, const CheckNumber& check) {
  namespace crypto = vesk::kit::crypto;
  const PublicKey key = vesk::kit::age::ed25519_public_key(seed);
  const std::string comment_line = one_line(comment);
  const std::string blob = public_blob(key);
  // Every buffer that holds the seed is reserved to its final size and wiped: none is grown or left behind.
  std::size_t section_size = 4 + 4 + (4 + kKeyType.size()) + (4 + key.size()) + (4 + 64) + (4 + comment_line.size());
  section_size += (8 - section_size % 8) % 8;
  std::string section;
  std::string whole;
  std::string encoded;
  const crypto::WipeAtExit wipe_copies(section, whole, encoded);
  section.reserve(section_size);
  section += as_chars(check);
  section += as_chars(check);
  put_string(section, kKeyType);
  put_string(section, as_chars(key));
  put_u32(section, 64);
  section += as_chars(seed);
  section += as_chars(key);
  put_string(section, comment_line);
  for (char pad = 1; section.size() % 8 != 0; ++pad) section += pad;

  whole.reserve(kMagic.size() + (4 + 4) * 2 + 4 + 4 + (4 + blob.size()) + (4 + section.size()));
  whole += kMagic;
  put_string(whole, "none");
  put_string(whole, "none");
  put_string(whole, "");
  put_u32(whole, 1);
  put_string(whole, blob);
  put_string(whole, section);

  encoded = base64::encode(whole);
  const std::size_t lines = (encoded.size() + kLineLength - 1) / kLineLength;
  std::string text;
  text.reserve(kBegin.size() + encoded.size() + lines + kEnd.size());
  text += kBegin;
  for (std::size_t at = 0; at < encoded.size(); at += kLineLength) {
    text += std::string_view(encoded).substr(at, kLineLength);
    text += '\n';
  }
  text += kEnd;
  return text;
}

std::optional<Seed> openssh_private_seed(std::string_view text) {
  std::string body = base64_body(text);
  std::optional<std::string> bytes = base64::decode_to_string(body);
  const vesk::kit::crypto::WipeAtExit wipe_copies(body);
  if (!bytes) return std::nullopt;
  const vesk::kit::crypto::WipeAtExit wipe_bytes(*bytes);
  WireReader r(*bytes);
  if (!r.skip_prefix(kMagic)) return std::nullopt;
  const auto cipher = r.string();
  const auto kdf = r.string();
  if (!cipher || *cipher != "none" || !kdf || *kdf != "none") return std::nullopt;
  if (!r.string()) return std::nullopt;  // options
  const auto count = r.u32();
  if (!count || *count != 1) return std::nullopt;
  if (!r.string()) return std::nullopt;  // the public key
  const auto section = r.string();
  if (!section || section->size() < 8) return std::nullopt;
  return seed_of_private_section(*section);
}

std::string openssh_public_line(const PublicKey& key, std::string_view comment) {
  std::string line = "ssh-ed25519 " + base64::encode(public_blob(key));
  if (!vesk::kit::unicode::trim(comment).empty()) line += " " + one_line(comment);
  return line;
}

std::string openssh_fingerprint(const PublicKey& key) {
  const auto digest = vesk::kit::crypto::sha256(public_blob(key));
  std::string text = base64::encode(digest);
  while (text.ends_with('=')) text.pop_back();
  return "SHA256:" + text;
}

}  // namespace kestrin::principal_ssh
