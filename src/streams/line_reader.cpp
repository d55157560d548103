#include "src/streams/line_reader.h"

#include <algorithm>

namespace kestrin::streams {

void LineReader::hold(std::string_view piece) {
  if (overlong_) return;
  // One byte over the cap is kept while the line may still end in "\r\n".
  if (piece.size() > max_ + 1 - line_.size()) {
    overlong_ = true;
    std::string().swap(line_);
    return;
  }
  const std::size_t need = line_.size() + piece.size();
  if (need > line_.capacity()) grow(need);
  line_.append(piece);
}

// Grows by doubling while the line is small, and straight to the whole cap once it passes kSmallLineBytes: the one
// big buffer is made once, beside a copy of at most kSmallLineBytes, so a line never takes more than the cap plus
// kSmallLineBytes, and past that growth exactly the cap. (Doubling up to the cap kept both the half-cap buffer and
// the whole cap alive at the last growth: one and a half caps.) A cap's reservation is only address space until
// it is written, as the allocator maps a block this large on its own.
// The new buffer is a fresh string's exact reservation: a string that already holds bytes rounds a reservation
// below twice its capacity up to twice it.
void LineReader::grow(std::size_t need) {
  const std::size_t most = max_ + 1;
  const std::size_t capacity =
      need > kSmallLineBytes ? most : std::min({std::max(need, 2 * line_.capacity()), kSmallLineBytes, most});
  std::string grown;
  grown.reserve(capacity);
  grown.append(line_);
  line_.swap(grown);
}

}  // namespace kestrin::streams
