#include "main/run.h"

#include <unistd.h>

#include <optional>

#include "main/command_line.h"
#include "main/exit.h"
#include "main/guest.h"
#include "main/handover.h"

namespace vesk::rozidar_vm {

void run(std::span<const std::string> arguments) {
  ReadOptions read = read_run_options(arguments);
  if (read.bad_argument) fail(exit_code::usage, "bad argument " + *read.bad_argument);
  if (!has_required_options(read.options)) {
    fail(exit_code::usage, "usage: run --kernel F --initrd F --mode check|run [--disk diskN | --disk-image F]");
  }
  auto forward = split_forward(forward_value(read.options));
  if (!forward) fail(exit_code::usage, "--forward HOST:PORT");

  set_exit_line();
  // Signals for the run go to this process alone, never to the group of whoever started it.
  setsid();

  GuestPlan plan{std::move(read.options), std::move(*forward), std::nullopt};
  if (auto disk = plan.options.find("--disk"); disk != plan.options.end()) plan.drive = acquire_disk(disk->second);
  start_guest(plan);
}

}  // namespace vesk::rozidar_vm
