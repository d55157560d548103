#pragma once
// The `run` verb: reads and checks its options, then takes over the run (session, drive hand-over,
// guest).

#include <span>
#include <string>

namespace vesk::rozidar_vm {

[[noreturn]] void run(std::span<const std::string> arguments);

}  // namespace vesk::rozidar_vm
