// Text with ANSI escape sequences as lines of styled runs: only SGR styling is
// kept, every other control sequence is dropped. One pass, no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/ffi/codec.h"
#include "src/terminal/ansi.api.h"

namespace kestrin::ansi {

// The 16 xterm default colours as 0xRRGGBB.
std::span<const uint32_t> xterm16();

// The lines of `text`, each a list of runs; a text ending in a line feed has
// no empty last line. `base16` gives the colours of indices 0 to 15.
std::vector<std::vector<AnsiRun>> parse(std::string_view text, std::span<const uint32_t> base16);
// The same, written as the export hands it over, line by line: no line is kept as a record on the way.
vesk::kit::ffi::Encoded<std::vector<std::vector<AnsiRun>>> parse_written(std::string_view text,
                                                                         std::span<const uint32_t> base16);

// `style` changed by the parameter text of one SGR sequence (between ESC "["
// and "m"). Never fails: unreadable parameters count as 0.
AnsiStyle apply_sgr(AnsiStyle style, std::string_view params, std::span<const uint32_t> base16);

// The colour of index n (above 255 read as 255) as 0xFFRRGGBB.
uint32_t colour256(uint32_t n, std::span<const uint32_t> base16);

}  // namespace kestrin::ansi

namespace kestrin {

std::vector<std::vector<AnsiRun>> ansi_parse(std::string text, std::optional<std::vector<uint32_t>> base16);
vesk::kit::ffi::Encoded<std::vector<std::vector<AnsiRun>>> ansi_parse_written(
    std::string text, std::optional<std::vector<uint32_t>> base16);
std::vector<uint32_t> ansi_xterm16();
uint32_t ansi_colour256(uint32_t n, std::optional<std::vector<uint32_t>> base16);

}  // namespace kestrin
