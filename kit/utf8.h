#pragma once
// UTF-8 well-formedness, as the cache and fixture readers require of file contents.

#include <string_view>

namespace vesk::kit::utf8 {

bool is_valid(std::string_view bytes);

}  // namespace vesk::kit::utf8
