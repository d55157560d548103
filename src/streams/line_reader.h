// Splits a streamed body into lines as it arrives: lines end at '\n', a '\r' before it is dropped. A line longer
// than the cap is not held: it is discarded up to its '\n' and reading goes on with the next line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin::streams {

class LineReader {
 public:
  // The kit's bound on one socket message or answer body.
  static constexpr std::size_t kMaxLineBytes = 67'108'864;
  // Up to this many bytes a held line grows by doubling; past it, it takes the cap's whole buffer at once. A line
  // so holds at most the cap plus this at any moment.
  static constexpr std::size_t kSmallLineBytes = 65'536;

  explicit LineReader(std::size_t max_line_bytes = kMaxLineBytes) : max_(max_line_bytes) {}

  // Hands every line that `bytes` completes to on_line(std::string_view) -> bool, in order; a false answer stops
  // there and makes feed answer false (the rest of `bytes` is not read).
  template <class OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      const std::size_t nl = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, nl);
      if (nl == std::string_view::npos) {
        hold(piece);
        return true;
      }
      bytes.remove_prefix(nl + 1);
      if (!overlong_ && line_.empty() && fits(piece)) {
        if (!on_line(strip_cr(piece))) return false;
        continue;
      }
      hold(piece);
      const bool keep = !overlong_ && strip_cr(line_).size() <= max_;
      overlong_ = false;
      if (keep) {
        const std::string line = std::move(line_);
        line_.clear();
        if (!on_line(strip_cr(line))) return false;
      }
      line_.clear();
    }
    return true;
  }

  // At the end of the body: the last line when it had no '\n'.
  template <class OnLine>
  bool finish(OnLine&& on_line) {
    const bool keep = !overlong_ && !line_.empty() && strip_cr(line_).size() <= max_;
    overlong_ = false;
    const std::string line = std::move(line_);
    line_.clear();
    return keep ? on_line(strip_cr(line)) : true;
  }

  // What is held of the unfinished line, and the memory it takes.
  std::size_t held() const { return line_.size(); }
  std::size_t reserved() const { return line_.capacity(); }

 private:
  // A line is measured without the '\r' that may end it.
  bool fits(std::string_view piece) const { return strip_cr(piece).size() <= max_; }
  static std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  void hold(std::string_view piece);
  void grow(std::size_t need);

  std::size_t max_;
  std::string line_;
  bool overlong_ = false;
};

}  // namespace kestrin::streams
