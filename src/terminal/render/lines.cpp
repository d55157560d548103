/*
 * Cuts styled lines so that the text and its runs stay in step. The trims only work out a byte
 * range and leave the cutting to sub, which takes the same range from both, so the runs still
 * cover the text exactly.
 */
#include "src/terminal/render/lines.h"

#include <algorithm>

#include "src/terminal/render/text.h"

namespace kestrin::terminal_render {

bool is_styled(const AnsiRun& run) {
  const AnsiStyle& s = run.style;
  return s.fg || s.bg || s.bold || s.dim || s.italic || s.underline || s.inverse;
}

std::vector<AnsiRun> slice_runs(const std::vector<AnsiRun>& runs, std::size_t start, std::size_t end) {
  std::vector<AnsiRun> out;
  std::size_t at = 0;
  for (const AnsiRun& run : runs) {
    const std::size_t run_end = at + run.text.size();
    const std::size_t from = std::max(at, start);
    const std::size_t to = std::min(run_end, end);
    // With runs "ab" and "cde" and the range [1, 3) this gives "b" and "c"; a run that merely
    // touches the range has from == to and adds nothing.
    if (from < to) out.push_back(AnsiRun{run.text.substr(from - at, to - from), run.style});
    at = run_end;
    if (at >= end) break;
  }
  return out;
}

SText SText::sub(std::size_t start, std::size_t end) const {
  SText out{text.substr(start, end - start), std::nullopt};
  if (runs) out.runs = slice_runs(*runs, start, end);
  return out;
}

SText SText::trim() const {
  const std::string_view t = terminal_render::trim(text);
  const auto start = static_cast<std::size_t>(t.data() - text.data());
  return sub(start, start + t.size());
}

SText SText::trim_start() const {
  const std::string_view t = terminal_render::trim_start(text);
  const auto start = static_cast<std::size_t>(t.data() - text.data());
  return sub(start, text.size());
}

}  // namespace kestrin::terminal_render
