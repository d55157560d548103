// The chat markdown rules as first written, over regular expressions, kept as the oracle of the
// hand-written readers in kit/text/markdown.cpp: same functions, same results.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/text/markdown.api.h"

namespace vesk::kit::markdown_oracle {

MdRun plain(std::string text);

std::vector<std::string> cells(std::string_view line);
std::optional<std::string> image_url(std::string_view line);
std::optional<MdBlock> file_link(std::string_view line);
std::vector<MdRun> linked(std::string_view text, bool bold, bool italic);
std::vector<MdRun> inline_runs(std::string_view line);
std::pair<MdBlock, std::size_t> list(const std::vector<std::string_view>& lines, std::size_t first);
std::vector<MdBlock> parse_blocks(std::string_view text);
std::vector<MdRun> parse_runs(std::string_view text);

}  // namespace vesk::kit::markdown_oracle
