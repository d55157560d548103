#pragma once
// A text as one word of a POSIX shell command line.

#include <string>
#include <string_view>

namespace vesk::kit {

// Unchanged when not empty and made only of ASCII letters, digits and / . _ - + = : , @;
// otherwise between apostrophes, each apostrophe inside written as '\''.
std::string sh_quote(std::string_view text);

}  // namespace vesk::kit
