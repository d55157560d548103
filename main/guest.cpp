/*
 * Builds and starts the virtual machine for one run, then gives the calling thread to the main
 * loop for good. The runner and signal handling come first, the configuration is filled in and
 * validated next, and the machine itself is made in a task posted to the loop. The runner and the
 * forwarder are allocated without an owner that frees them, because callbacks use them until the
 * process ends.
 */
#include "main/guest.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "main/exit.h"
#include "main/forwarder.h"
#include "main/handover.h"
#include "main/loop.h"
#include "main/machine.h"
#include "main/machine_rules.h"
#include "main/platform/sleep_assertion.h"
#include "main/run_control.h"

namespace vesk::rozidar_vm {
namespace {

constexpr std::uint32_t guest_port = 2222;

// The returned view points into the options, so it holds only as long as they do.
std::optional<std::string_view> option(const Options& options, std::string_view key) {
  auto found = options.find(key);
  if (found == options.end()) return std::nullopt;
  return std::string_view(found->second);
}

}  // namespace

void start_guest(const GuestPlan& plan) {
  MainLoop& loop = MainLoop::main();
  // Dereferenced without a test, as are --kernel and --initrd below: the options must already have
  // passed has_required_options.
  const std::string mode(*option(plan.options, "--mode"));

  set_exit_line();
  // Signals for the run go to this process alone, never to the group of whoever started it.
  setsid();
  // The run, its signals and its forwarder live until the process ends.
  auto* runner = new Runner(loop, mode);
  // Set up before the disk is acquired, since that wait can deliver signals to the runner through
  // the loop.
  loop.take_signals([runner](int signal_number) { runner->on_signal(signal_number); });

  MachineConfiguration configuration;
  configuration.sleep_assertion = runner->run_mode() && platform::take_sleep_assertion();
  configuration.kernel = *option(plan.options, "--kernel");
  configuration.initrd = *option(plan.options, "--initrd");
  configuration.command_line = kernel_command_line(mode, static_cast<std::int64_t>(std::time(nullptr)));

  std::shared_ptr<MachinePlatform> machines = machine_platform();
  const MachineLimits limits = machines->limits();
  configuration.cpus = processor_count(option(plan.options, "--cpus"), limits, machines->host_processors());
  configuration.memory = memory_size(option(plan.options, "--mem-mib"), limits);
  const auto ends = machines->add_consoles(configuration);
  if (!ends) fail(70, std::string("VM configuration refused: cannot make the console pipes: ") + std::strerror(errno));

  // With both options given, --disk wins and the image is ignored; with neither, nothing is
  // attached here.
  if (auto disk = option(plan.options, "--disk")) {
    const int drive = acquire_disk(std::string(*disk), {loop.signal_descriptor(), [&loop] { loop.deliver_signals(); }});
    if (auto refusal = machines->attach_drive(configuration, drive)) fail(70, "the drive could not be attached: " + *refusal);
  } else if (auto image = option(plan.options, "--disk-image")) {
    if (auto refusal = machines->attach_image(configuration, std::string(*image))) {
      fail(70, "the disk image could not be attached: " + *refusal);
    }
  }
  configuration.network = true;
  configuration.entropy = true;
  configuration.socket = true;
  if (auto refusal = machines->validate(configuration)) fail(70, "VM configuration refused: " + *refusal);

  runner->start_readers(*ends);
  if (runner->run_mode()) runner->start_watchdog(silence_limit(option(plan.options, "--silent-limit")));
  auto* forwarder = new Forwarder(plan.forward.host, plan.forward.port);

  std::optional<double> timeout;
  if (auto text = option(plan.options, "--timeout")) timeout = read_seconds(*text);
  loop.post([runner, forwarder, machines, configuration, timeout] {
    runner->set_machine(machines->make(configuration, *runner));
    runner->machine()->start([runner, forwarder](std::optional<std::string> error) {
      if (error) fail(70, "the restore VM did not start: " + *error);
      // The port is listened on only once the start has reported no error.
      runner->machine()->listen(guest_port, [forwarder](int guest) { forwarder->accept(guest); });
    });
    // Scheduled outside the start callback, so the timeout also covers a start that has not
    // reported yet.
    if (timeout) runner->schedule_timeout(*timeout);
  });
  loop.run();
}

}  // namespace vesk::rozidar_vm
