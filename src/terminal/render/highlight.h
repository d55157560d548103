// The highlighter: colours one line of plain text the way the agent's terminal
// view does. Each pass of a fixed sequence marks the regions its pattern
// matches with a style layer (U+FDD0 marks in a working text); flattening the
// nested layers then gives the spans.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/text/regex.h"
#include "src/terminal/render/terminal_render.api.h"

namespace kestrin::terminal_render {

struct Layer {
  std::optional<uint32_t> color;
  std::optional<uint32_t> background;
  bool bold = false;
  bool italic = false;
  bool code = false;
  bool persists = false;  // stays in force when a layer opened before it closes
};

// Used by one call at a time.
class Highlighter {
 public:
  explicit Highlighter(const TerminalPalette& palette);
  std::vector<Span> highlight(std::string_view text);
  // The bytes its searches for layer marks have read since it was made: the work that grows with a line's
  // length besides the patterns' own (counted by the regex layer).
  std::size_t mark_bytes_read() const { return mark_bytes_read_; }

 private:
  struct Pass {
    const vesk::kit::regex::Fixed* pattern;
    std::string_view condition;  // a text the working text must hold; "" for none
    bool at_start;               // the condition must begin the working text
    std::vector<std::size_t> groups;
    std::vector<Layer> layers;
  };
  void apply(const vesk::kit::regex::Pattern& pattern, const std::vector<std::size_t>& groups,
             const std::vector<Layer>& layers);
  std::vector<Span> flatten() const;
  // The first mark at or after `at`, or npos; counts the bytes read.
  std::size_t find_mark(std::string_view text, std::size_t at) const;

  std::vector<Pass> passes_;
  std::string text_;
  std::vector<int> marks_;
  std::vector<Layer> opened_;
  mutable std::size_t mark_bytes_read_ = 0;
};

}  // namespace kestrin::terminal_render
