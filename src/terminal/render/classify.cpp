/*
 * Cuts the kept lines into prose and technical blocks. block_starts finds where each block begins,
 * and classify_blocks then moves the lines and their styles into blocks of known size. The first
 * line always starts a block, so no line is left out.
 */
#include "src/terminal/render/classify.h"

#include "src/terminal/render/text.h"

namespace kestrin::terminal_render {
namespace {

constexpr std::string_view kBullet = "\u25CF";
constexpr std::string_view kResult = "\u23BF";

// An empty line has no first character and continues the block too.
bool is_continuation(std::string_view line) {
  const auto c = first_char(line);
  return !c || is_js_space(*c) || is_block_element(*c);
}

bool has_line_terminator(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decode_at(text, at);
    if (is_line_terminator(d.cp)) return true;
    at += d.len;
  }
  return false;
}

bool opens_prose(std::string_view line) {
  const std::string_view t = trim(line);
  if (!t.starts_with(kBullet)) return false;
  const std::string_view rest = trim_start(t.substr(kBullet.size()));
  return !has_line_terminator(rest) && !is_tool_call_after_bullet(rest) &&
         rest.find("(ctrl+o to expand)") == std::string_view::npos;
}

}  // namespace

bool is_tool_call_after_bullet(std::string_view text) {
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (text.size() < 2 || !is_letter(text[0])) return false;
  std::size_t at = 0;
  // The name must run straight into "(": "Read(x)" passes, "Read x" stops at the space and fails.
  while (at < text.size() &&
         (is_letter(text[at]) || (text[at] >= '0' && text[at] <= '9') || text[at] == '_' || text[at] == '.'))
    ++at;
  return at < text.size() && text[at] == '(';
}

std::vector<BlockStart> block_starts(std::span<const std::string_view> lines) {
  std::vector<BlockStart> starts;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const bool opens = !is_continuation(line);
    // A continuation line starts a block when there is none yet, or when a result mark follows
    // prose. A second result mark then stays in the technical block just begun.
    const bool starts_technical =
        !opens && (starts.empty() || (starts.back().prose && trim_start(line).starts_with(kResult)));
    if (opens || starts_technical) starts.push_back({i, opens && opens_prose(line)});
  }
  return starts;
}

std::vector<RawBlock> classify_blocks(std::vector<std::string> lines, std::vector<std::optional<LineStyle>> styles) {
  // Where each block begins is found first, so that each block's list is made at its size.
  const std::vector<BlockStart> starts = block_starts(std::vector<std::string_view>(lines.begin(), lines.end()));
  std::vector<RawBlock> blocks(starts.size());
  for (std::size_t b = 0; b < starts.size(); ++b) {
    RawBlock& block = blocks[b];
    block.prose = starts[b].prose;
    const std::size_t end = b + 1 < starts.size() ? starts[b + 1].line : lines.size();
    block.lines.reserve(end - starts[b].line);
    for (std::size_t i = starts[b].line; i < end; ++i) {
      // A block lists styles from its first styled line on: one without colours lists none.
      if (i < styles.size() && styles[i]) {
        // Pads the unstyled lines before this one, so styles[k] belongs to lines[k]. Nothing is
        // padded after the last styled line, so styles may be shorter than lines.
        block.styles.resize(block.lines.size());
        block.styles.push_back(std::move(styles[i]));
      }
      block.lines.push_back(std::move(lines[i]));
    }
  }
  return blocks;
}

}  // namespace kestrin::terminal_render
