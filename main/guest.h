#pragma once
// The restore guest of a run: what the run hands it once the options have passed and the drive is in hand.

#include <optional>

#include "main/command_line.h"

namespace vesk::rozidar_vm {

struct GuestPlan {
  Options options;
  Forward forward;
  std::optional<int> drive;  // the raw drive, read-write, held until the program ends
};

// Builds and runs the guest machine, relaying it until it ends; never returns.
[[noreturn]] void start_guest(const GuestPlan& plan);

}  // namespace vesk::rozidar_vm
