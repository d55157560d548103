#pragma once
#include <string>
#include <string_view>

namespace vesk::kit::utf8 {

// The bytes read as UTF-8, each invalid sequence (maximal subpart) replaced
// by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace vesk::kit::utf8
