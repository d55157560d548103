#pragma once
// The restore guest's run once the options have passed: the exit line, a session of its own, the signals,
// the sleep assertion, the machine's configuration with the drive from the hand-over, the relays, the
// forwarder and the machine's start, then the main loop for good.

#include "main/command_line.h"

namespace vesk::rozidar_vm {

struct GuestPlan {
  Options options;
  Forward forward;
};

[[noreturn]] void start_guest(const GuestPlan& plan);

}  // namespace vesk::rozidar_vm
