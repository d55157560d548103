#pragma once
// The machine layer: what the run asks of a virtual machine platform. A configuration is put together and
// validated, a machine is made from it on the main loop, started and stopped with completions, and reports
// to its delegate there. Two forms: QEMU (platform/qemu_machine) and the test copy's scripted guest
// (platform/scripted_machine).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "main/machine_rules.h"

namespace vesk::rozidar_vm {

// One console port: the guest reads from `guest_reads` (-1: nothing, as from the null device) and writes
// into `guest_writes`. The layer owns these ends and closes them once the guest holds them.
struct ConsolePort {
  int guest_reads = -1;
  int guest_writes = -1;
};

// The run's ends of the two consoles: it reads the guest's console from `console`, writes the control
// console's input into `to_guest` and reads its output from `from_guest` (the same descriptor may be both).
struct ConsoleEnds {
  int console = -1;
  int to_guest = -1;
  int from_guest = -1;
};

struct DriveAttachment {
  int fd;  // read-write, full synchronisation
};
struct ImageAttachment {
  std::string path;  // read-write
};

struct MachineConfiguration {
  std::string kernel;
  std::string initrd;
  std::string command_line;
  std::int64_t cpus = 1;
  std::uint64_t memory = 0;
  std::vector<ConsolePort> ports;  // hvc0, hvc1
  std::optional<std::variant<DriveAttachment, ImageAttachment>> storage;
  bool network = false;  // virtio network on NAT
  bool entropy = false;
  bool socket = false;
  bool sleep_assertion = false;  // whether the run holds one; only recorded
};

class MachineDelegate {
 public:
  virtual ~MachineDelegate() = default;
  virtual void guest_did_stop() = 0;
  virtual void did_stop_with_error(const std::string& reason) = 0;
};

// A made machine. Every call, completion and delegate report happens on the main loop.
class Machine {
 public:
  virtual ~Machine() = default;
  // `done` gets none when the machine runs, or the reason it did not start.
  virtual void start(std::function<void(std::optional<std::string>)> done) = 0;
  virtual bool can_stop() const = 0;
  // `done` once the machine has stopped (at once when it is not running); the delegate hears nothing of it.
  virtual void stop(std::function<void()> done) = 0;
  // Ends the machine's process now, without waiting for it: the run is ending although a stop did not complete (a
  // machine blocked on its drive). Nothing is reported.
  virtual void end() = 0;
  // From now on each guest connection to `port` arrives as one connected descriptor (close-on-exec).
  virtual void listen(std::uint32_t port, std::function<void(int)> on_connection) = 0;
};

class MachinePlatform {
 public:
  virtual ~MachinePlatform() = default;
  virtual MachineLimits limits() const = 0;
  virtual std::int64_t host_processors() const = 0;
  // The two console ports, hvc0 then hvc1; none (errno set) when their pipes cannot be made.
  virtual std::optional<ConsoleEnds> add_consoles(MachineConfiguration& configuration) = 0;
  // Each gives the reason of a refusal, or none.
  virtual std::optional<std::string> attach_drive(MachineConfiguration& configuration, int fd) = 0;
  virtual std::optional<std::string> attach_image(MachineConfiguration& configuration, const std::string& path) = 0;
  virtual std::optional<std::string> validate(const MachineConfiguration& configuration) = 0;
  virtual std::unique_ptr<Machine> make(const MachineConfiguration& configuration, MachineDelegate& delegate) = 0;
};

// The platform this program runs on (the test copy may take the scripted one).
std::unique_ptr<MachinePlatform> machine_platform();

}  // namespace vesk::rozidar_vm
