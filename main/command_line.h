#pragma once
// The options of `run`: read in pairs, checked, and the --forward value split. Pure functions.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk::rozidar_vm {

// Option name, leading "--" included, to its value; a later pair replaces an earlier one.
using Options = std::map<std::string, std::string, std::less<>>;

struct ReadOptions {
  Options options;
  std::optional<std::string> bad_argument;  // the first argument that is no key followed by a value
};

// Reads the arguments after the verb two at a time.
ReadOptions read_run_options(std::span<const std::string> arguments);

// --kernel, --initrd and --mode are present and the mode is "check", "run" or "exec".
bool has_required_options(const Options& options);

struct Forward {
  std::string host;
  std::string port;
};

// HOST:PORT after dropping leading colons: HOST up to the next colon, PORT all after it; none when
// there is no such colon or either part is empty.
std::optional<Forward> split_forward(std::string_view value);

// The --forward value when given, else the built-in SSH host alias with port 22.
std::string forward_value(const Options& options);

}  // namespace vesk::rozidar_vm
