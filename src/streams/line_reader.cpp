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

// Grows by doubling, and straight to the cap once past half of it: a growth copies at most half the cap, so the
// old and the new buffer together hold no more than the cap, and a line at the cap holds no more than the cap.
// The new buffer is a fresh string's exact reservation: a string that already holds bytes rounds a reservation
// below twice its capacity up to twice it, which near the cap came to twice the cap.
void LineReader::grow(std::size_t need) {
  const std::size_t most = max_ + 1;
  std::size_t capacity = std::max(need, 2 * line_.capacity());
  if (capacity > most / 2) capacity = most;
  std::string grown;
  grown.reserve(capacity);
  grown.append(line_);
  line_.swap(grown);
}

}  // namespace kestrin::streams
