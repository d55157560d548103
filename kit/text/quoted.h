#pragma once
// A text as a quoted literal for error details: in double quotes, with quotes,
// backslashes and control characters escaped by a backslash.

#include <string>
#include <string_view>

namespace vesk::kit {

std::string quoted(std::string_view text);

}  // namespace vesk::kit
