// Runs an age plugin program as a child process over pipes.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kit/age/age.api.h"

namespace vesk::kit::age {

// Starts the program at plugin_path with "--age-plugin=identity-v1", runs the exchange, waits at most
// 5 s for the program to exit (then kills it; at once after a failed exchange), and opens the file
// with the key it gave.
AgePluginOpen decrypt_with_plugin(std::span<const std::uint8_t> file, const std::string& plugin_path,
                                  std::string_view identity, AgePluginUi& ui);

}  // namespace vesk::kit::age
