#pragma once
// The one line of AppleScript that the administrator prompt runs. Pure functions.

#include <string>
#include <string_view>

namespace vesk::rozidar_vm {

// `text` as the inside of an AppleScript string literal: each "\" becomes "\\" and each '"' becomes '\"'.
std::string applescript_escaped(std::string_view text);

// do shell script (quoted form of "SELF") & " open-disk NAME " & (quoted form of "SOCK") with prompt "…"
// with administrator privileges; `name` has passed the disk-name rule.
std::string prompt_script(std::string_view self, std::string_view name, std::string_view socket_path);

}  // namespace vesk::rozidar_vm
