// vesk-rozidar-vm: checks the Rozidar drive, hands it over through the administrator prompt and runs the
// restore guest. Every failure of its own ends with one line on standard error and a fixed exit code.

#include <signal.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "main/exit.h"
#include "main/handover.h"
#include "main/run.h"

using namespace vesk::rozidar_vm;

namespace {

[[noreturn]] void disk_ok(std::span<const std::string> arguments) {
  if (arguments.size() != 1) fail(exit_code::usage, "usage: disk-ok diskN");
  auto refusal = disk_refusal(arguments[0]);
  std::string line = refusal.value_or("ok") + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  quit(refusal ? exit_code::drive : exit_code::ok);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  const std::string verb = arguments.empty() ? "" : arguments[0];
  const std::span<const std::string> rest = std::span(arguments).subspan(arguments.empty() ? 0 : 1);

  if (verb == "open-disk") {
    if (rest.size() == 2) open_disk_as_root(rest[0], rest[1]);
    fail(exit_code::usage, "usage: open-disk diskN SOCKET");
  }
  if (verb == "disk-ok") disk_ok(rest);
  if (verb == "run") run(rest);
  fail(exit_code::usage, "usage: vesk-rozidar-vm run|open-disk|disk-ok ...");
}
