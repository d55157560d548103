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
  // Grows by doubling but never past the cap, so a line at the cap holds no more than the cap.
  if (need > line_.capacity()) line_.reserve(std::min(std::max(need, 2 * line_.capacity()), max_ + 1));
  line_.append(piece);
}

}  // namespace kestrin::streams
