#include "src/terminal/render/memo_key.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "kit/crypto/random.h"
#include "kit/lasting.h"
#include "kit/openssl_gate.h"

namespace kestrin::terminal_render {
namespace {

using MacContext = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// A SipHash context keyed once per process; each hash works on a copy.
class SeededMac {
 public:
  SeededMac() : ctx_(nullptr, &EVP_MAC_CTX_free) {
    std::array<std::uint8_t, 16> key{};
    vesk::kit::crypto::random_fill(key);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (!mac) throw std::runtime_error("renderer memo hash");
    ctx_.reset(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);
    std::size_t size = 8;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    if (!ctx_ || EVP_MAC_init(ctx_.get(), key.data(), key.size(), params) != 1)
      throw std::runtime_error("renderer memo hash");
    OPENSSL_cleanse(key.data(), key.size());
  }
  MacContext copy() const {
    MacContext c(EVP_MAC_CTX_dup(ctx_.get()), &EVP_MAC_CTX_free);
    if (!c) throw std::bad_alloc();
    return c;
  }

 private:
  MacContext ctx_;
};

class Feed {
 public:
  explicit Feed(EVP_MAC_CTX* ctx) : ctx_(ctx) {}
  void bytes(const void* data, std::size_t size) {
    if (size > 0) EVP_MAC_update(ctx_, static_cast<const unsigned char*>(data), size);
  }
  void u64(std::uint64_t v) { bytes(&v, sizeof v); }
  void text(std::string_view s) {
    u64(s.size());
    bytes(s.data(), s.size());
  }
  void colour(const std::optional<std::uint32_t>& c) {
    const std::uint64_t v = c ? (std::uint64_t{1} << 32 | *c) : 0;
    u64(v);
  }

 private:
  EVP_MAC_CTX* ctx_;
};

}  // namespace

std::size_t KeyHash::operator()(const RawBlock& block) const {
  const vesk::kit::OpensslTurn openssl_turn;
  static const SeededMac& seeded = *vesk::kit::make_lasting<SeededMac>();
  MacContext ctx = seeded.copy();
  Feed feed(ctx.get());
  const std::uint8_t kind = block.prose ? 1 : 2;
  feed.bytes(&kind, 1);
  feed.u64(block.lines.size());
  for (const auto& line : block.lines) feed.text(line);
  feed.u64(block.styles.size());
  for (const auto& style : block.styles) {
    feed.u64(style ? 1 : 0);
    if (!style) continue;
    feed.u64(style->runs.size());
    for (const auto& run : style->runs) {
      feed.text(run.text);
      const AnsiStyle& s = run.style;
      feed.colour(s.fg);
      feed.colour(s.bg);
      const std::uint8_t flags = static_cast<std::uint8_t>(s.bold | s.dim << 1 | s.italic << 2 | s.underline << 3 |
                                                           s.inverse << 4);
      feed.bytes(&flags, 1);
    }
    feed.colour(style->row_background);
  }
  std::array<unsigned char, 8> out{};
  std::size_t written = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1) throw std::runtime_error("renderer memo hash");
  std::size_t h = 0;
  std::memcpy(&h, out.data(), std::min(sizeof h, out.size()));
  return h;
}

}  // namespace kestrin::terminal_render
