#include "src/terminal/render/memo_key.h"

#include <cstdint>

#include "kit/keyed_hash.h"

namespace kestrin::terminal_render {
namespace {

class Feed {
 public:
  explicit Feed(vesk::kit::KeyedHasher& hasher) : hasher_(hasher) {}
  void bytes(const void* data, std::size_t size) { hasher_.bytes(data, size); }
  void u64(std::uint64_t v) { hasher_.u64(v); }
  void text(std::string_view s) { hasher_.text(s); }
  void colour(const std::optional<std::uint32_t>& c) {
    const std::uint64_t v = c ? (std::uint64_t{1} << 32 | *c) : 0;
    u64(v);
  }

 private:
  vesk::kit::KeyedHasher& hasher_;
};

}  // namespace

std::size_t KeyHash::operator()(const RawBlock& block) const {
  vesk::kit::KeyedHasher hasher;
  Feed feed(hasher);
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
  return hasher.finish();
}

}  // namespace kestrin::terminal_render
