#include "src/streams/pane_assembler.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "kit/crypto/base64.h"
#include "kit/text/utf8.h"
#include "kit/process/openssl_gate.h"

namespace kestrin::streams {
namespace {

// The number of lines of a text split at every '\n': one more than its newlines.
std::int64_t line_count(std::string_view text) {
  return static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// The offset where line `index` begins; `index` is at most the number of lines.
std::size_t line_start(std::string_view text, std::int64_t index) {
  std::size_t at = 0;
  for (std::int64_t i = 0; i < index; ++i) {
    const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
    at = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  return at;
}

// The offset just past the `count` lines that begin at `from` (their last '\n' excluded).
std::size_t lines_end(std::string_view text, std::size_t from, std::int64_t count) {
  std::size_t at = from;
  for (std::int64_t i = 1; i < count; ++i) {
    const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
    at = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
  return nl == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
}

}  // namespace

std::string md5_hex(std::string_view text) {
  const vesk::kit::OpensslTurn openssl_turn;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("md5 unavailable");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (unsigned int i = 0; i < size; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

std::optional<std::string> decode_screen(std::string_view data) {
  auto bytes = vesk::kit::base64::decode_to_string(data);
  if (!bytes) return std::nullopt;
  if (vesk::kit::utf8::is_valid(*bytes)) return bytes;
  return vesk::kit::utf8::lossy(*bytes);
}

const std::string& PaneAssembler::full(std::string text) { return pane_.emplace(std::move(text)); }

std::optional<std::string> PaneAssembler::patch(std::int64_t drop, std::int64_t keep, std::int64_t n,
                                                std::string_view new_text, const std::optional<std::string>& hash) {
  if (!pane_ || drop < 0 || keep < 0 || n < 0) return std::nullopt;
  const std::string_view pane = *pane_;
  const std::int64_t lines = line_count(pane);
  // drop + keep may not fit in 64 bits; compare each against what is left instead.
  if (drop > lines || keep > lines - drop) return std::nullopt;
  if (n > 0 && line_count(new_text) != n) return std::nullopt;

  std::string result;
  if (keep > 0) {
    const std::size_t begin = line_start(pane, drop);
    const std::size_t end = lines_end(pane, begin, keep);
    result.reserve(end - begin + (n > 0 ? new_text.size() + 1 : 0));
    result.append(pane.substr(begin, end - begin));
    if (n > 0) result.push_back('\n');
  }
  if (n > 0) result.append(new_text);
  if (hash && md5_hex(result) != *hash) return std::nullopt;
  pane_ = result;
  return result;
}

}  // namespace kestrin::streams
