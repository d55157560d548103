/*
 * Reads "--key value" pairs into a map, checks that the options needed for a run are there, and
 * handles the forward target, written as host:port.
 */
#include "main/command_line.h"

#ifndef VESK_DEFAULT_FORWARD_HOST
#define VESK_DEFAULT_FORWARD_HOST "box"
#endif

namespace vesk::rozidar_vm {

ReadOptions read_run_options(std::span<const std::string> arguments) {
  ReadOptions read;
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::string& key = arguments[i];
    // Reading stops at the first key without dashes or without a value; the pairs before it stay
    // in the result.
    if (!key.starts_with("--") || i + 1 >= arguments.size()) {
      read.bad_argument = key;
      return read;
    }
    // A repeated key keeps its last value. The value is taken as it stands, even when it starts
    // with "--".
    read.options.insert_or_assign(key, arguments[i + 1]);
  }
  return read;
}

bool has_required_options(const Options& options) {
  auto mode = options.find("--mode");
  if (!options.contains("--kernel") || !options.contains("--initrd") || mode == options.end()) return false;
  return mode->second == "check" || mode->second == "run" || mode->second == "exec";
}

std::optional<Forward> split_forward(std::string_view value) {
  // Drops leading colons: "::box:22" gives "box" and "22". The min turns npos, for a text of
  // colons alone, into its full length.
  value.remove_prefix(std::min(value.find_first_not_of(':'), value.size()));
  std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Forward forward{std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
  if (forward.host.empty() || forward.port.empty()) return std::nullopt;
  return forward;
}

std::string forward_value(const Options& options) {
  auto given = options.find("--forward");
  return given != options.end() ? given->second : std::string(VESK_DEFAULT_FORWARD_HOST) + ":22";
}

}  // namespace vesk::rozidar_vm
