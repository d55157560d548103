// The pane text of one terminal, rebuilt from the socket's screen frames: a full screen replaces it, a patch keeps
// a run of its lines, appends new ones and is checked against the MD5 of the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::streams {

// MD5 of the bytes as 32 lower-case hex digits.
std::string md5_hex(std::string_view text);

// A frame's `data`: strict base64 (canonical padding), then UTF-8 with every invalid sequence as U+FFFD.
// None only when the base64 does not decode.
std::optional<std::string> decode_screen(std::string_view data);

class PaneAssembler {
 public:
  // Makes `text` the current pane; returns it.
  const std::string& full(std::string text);
  // Keeps lines [drop, drop + keep) of the current pane and appends the n lines of `new_text`; the new pane, or
  // none when there is no pane, a count is negative or out of range, `new_text` does not hold exactly n lines
  // (n > 0), or `hash` is given and is not the result's md5_hex. A failed patch leaves the pane unchanged.
  std::optional<std::string> patch(std::int64_t drop, std::int64_t keep, std::int64_t n, std::string_view new_text,
                                   const std::optional<std::string>& hash);
  // Forgets the pane: the next patch needs a full screen first.
  void clear() { pane_.reset(); }
  const std::optional<std::string>& pane() const { return pane_; }

 private:
  std::optional<std::string> pane_;
};

}  // namespace kestrin::streams
