// The records that carry lines through the pipeline: a line with the colours
// the program printed, the filtered snapshot and the classified blocks.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/terminal/ansi.h"

namespace kestrin::terminal_render {

// Whether a run carries a colour or any attribute.
bool is_styled(const AnsiRun& run);

// The parts of `runs` covering bytes [start, end) of their joined text, each
// cut to that range with its style; runs outside the range are left out.
std::vector<AnsiRun> slice_runs(const std::vector<AnsiRun>& runs, std::size_t start, std::size_t end);

// A line, or part of one, with the runs that cover its text exactly when the
// program's colours are kept.
struct SText {
  std::string text;
  std::optional<std::vector<AnsiRun>> runs;

  SText sub(std::size_t start, std::size_t end) const;
  // Space-set characters cut from both ends.
  SText trim() const;
  SText trim_start() const;
};

// The program's colours for one kept line.
struct LineStyle {
  std::vector<AnsiRun> runs;
  std::optional<uint32_t> row_background;
  bool operator==(const LineStyle&) const = default;
};

// The kept lines are views, most into the stripped text and the few the filter rewrote into copies of their own: a
// snapshot of many short lines then holds a view each (16 bytes), not a string each (32).
struct Filtered {
  Filtered() = default;
  Filtered(Filtered&&) = default;
  Filtered& operator=(Filtered&&) = default;
  Filtered(const Filtered&) = delete;  // a copy's views would still read the original's text
  Filtered& operator=(const Filtered&) = delete;

  std::vector<std::string_view> lines;
  std::vector<std::optional<LineStyle>> styles;  // may be shorter than lines: the lines past its end have no style
  // What the lines view, where a move of the record leaves it (a deque's elements stay where they are).
  std::deque<std::string> texts;
};

struct RawBlock {
  std::vector<std::string> lines;
  std::vector<std::optional<LineStyle>> styles;
  bool prose = false;
  bool operator==(const RawBlock&) const = default;
};

}  // namespace kestrin::terminal_render
