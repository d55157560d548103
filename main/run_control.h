#pragma once
// The run's control while the guest runs: standard input passed to the guest once it is ready, the control
// console turned into standard output and the exit code, the console copied to standard error and watched
// for drive faults and silence, cancels passed on, and every end of the run.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "main/loop.h"
#include "main/machine.h"

namespace vesk::rozidar_vm {

// When the guest was last heard on its console, on the program's clock.
class GuestWatch {
 public:
  GuestWatch();
  void heard();
  double quiet_for() const;  // seconds

 private:
  mutable std::mutex lock_;
  std::int64_t last_ms_;
};

class Runner final : public MachineDelegate {
 public:
  Runner(MainLoop& loop, std::string mode) : loop_(loop), mode_(std::move(mode)) {}

  bool run_mode() const { return mode_ == "run"; }

  // Starts the standard-input relay, the control reader, the guest watch and the console reader, in this order.
  void start_readers(const ConsoleEnds& ends);
  // Every 30 s: a guest quiet for `limit` seconds or more ends the run with 79.
  void start_watchdog(double limit);
  // The run's limit, `seconds` from now: "timed out after N s", then 124.
  void schedule_timeout(double seconds);

  void set_machine(std::unique_ptr<Machine> machine) { machine_ = std::move(machine); }
  Machine* machine() const { return machine_.get(); }

  // Loop thread only, from here on.
  void on_signal(int signal_number);
  void cancel();
  void abort(int code, const std::string& message);
  // Stops the machine and quits with `code` once the stop completes; at once without a machine. A stop that has not
  // completed 10 s later (a machine blocked on its drive) ends the machine's process and the run with `code`.
  void stop_and_quit(int code);
  // Ends the machine's process, without waiting for it, and the run with `code`.
  [[noreturn]] void end_now(int code);

  void guest_did_stop() override;
  void did_stop_with_error(const std::string& reason) override;

 private:
  void relay_standard_input();
  void read_control(int from_guest);
  void read_console(int console);
  void write_to_guest(std::string_view bytes);  // under to_guest_lock_
  void end_if_complete();

  MainLoop& loop_;
  const std::string mode_;
  std::unique_ptr<Machine> machine_;
  GuestWatch watch_;

  std::mutex to_guest_lock_;
  int to_guest_ = -1;
  bool guest_ready_ = false;
  std::string held_;

  std::mutex exit_lock_;
  std::optional<int> exit_code_;

  bool aborting_ = false;
  bool guest_stopped_ = false;
  bool console_ended_ = false;
  std::map<int, int> deliveries_;
};

}  // namespace vesk::rozidar_vm
