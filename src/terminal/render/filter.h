// Filtering: control sequences removed, the agent's chatter, spinners, frames
// and input box dropped, opencode's framed message column unwrapped, and for
// each kept line the colours and background band the program printed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/terminal/render/lines.h"
#include "src/terminal/render/terminal_render.api.h"

namespace kestrin::terminal_render {

// The raw text without escape sequences and without controls below U+0020
// other than TAB and LF.
std::string strip_controls(std::string_view raw);
// One list of runs per line of the raw text (one more line than it has LFs).
std::vector<std::vector<AnsiRun>> sgr_lines(std::string_view raw, std::span<const uint32_t> base16);
// The line to keep, or none to drop it; blank lines stay as "".
std::optional<std::string> filter_line(std::string_view line);
std::optional<std::string> extract_opencode_content(std::string_view line);

Filtered filter_styled(std::string_view raw, const TerminalPalette& palette);

}  // namespace kestrin::terminal_render
