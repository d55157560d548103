/*
 * Builds the AppleScript text by concatenation, passing both paths through the escaper so that
 * they stay inside their string literals.
 */
#include "main/prompt_script.h"

namespace vesk::rozidar_vm {

std::string applescript_escaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

std::string prompt_script(std::string_view self, std::string_view name, std::string_view socket_path) {
  std::string script = "do shell script (quoted form of \"";
  // Two layers apply: this escape serves the AppleScript literal, and `quoted form` then quotes
  // the path for the shell.
  script += applescript_escaped(self);
  script += "\") & \" open-disk ";
  // The name gets neither layer, so it must hold nothing special to AppleScript or the shell.
  script += name;
  script += " \" & (quoted form of \"";
  script += applescript_escaped(socket_path);
  script +=
      "\") with prompt \"VESK Kestrin needs your Mac password to hand the Rozidar drive to its restore VM. "
      "Nothing on the drive is formatted.\" with administrator privileges";
  return script;
}

}  // namespace vesk::rozidar_vm
