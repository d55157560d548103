/*
 * Turns the arguments into a checked plan and hands it to start_guest. A bad argument is reported
 * before missing options, and the forward value is parsed last.
 */
#include "main/run.h"

#include "main/command_line.h"
#include "main/exit.h"
#include "main/guest.h"

namespace vesk::rozidar_vm {

void run(std::span<const std::string> arguments) {
  ReadOptions read = read_run_options(arguments);
  if (read.bad_argument) fail(exit_code::usage, "bad argument " + *read.bad_argument);
  if (!has_required_options(read.options)) {
    fail(exit_code::usage, "usage: run --kernel F --initrd F --mode check|run [--disk diskN | --disk-image F]");
  }
  auto forward = split_forward(forward_value(read.options));
  if (!forward) fail(exit_code::usage, "--forward HOST:PORT");
  // The options are moved away here, so whatever reads them has to come earlier.
  start_guest(GuestPlan{std::move(read.options), std::move(*forward)});
}

}  // namespace vesk::rozidar_vm
