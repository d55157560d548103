/*
 * Drives a running guest from three detached reader threads and one main loop. The threads relay
 * standard input, turn control lines into output or an exit code, and copy the console while
 * looking for drive faults; what decides the end of the run they post to the loop, where the flags
 * for ending are kept without a lock. Two mutexes guard what threads share: the guest's input with
 * its ready flag and held bytes, and the exit code. A normal end needs the guest's stop, the
 * console's end and the exit code, in whichever order they come.
 */
#include "main/run_control.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "main/exit.h"
#include "main/guest_lines.h"
#include "main/machine_rules.h"
#include "main/platform/clock.h"

namespace vesk::rozidar_vm {
namespace {

constexpr std::size_t read_chunk = 65'536;
constexpr std::int64_t watchdog_interval_ms = 30'000;
// How long a cancelled run may take to end by itself before the machine is stopped.
constexpr double cancel_grace_seconds = 180;
constexpr double exit_line_grace_seconds = 5;
constexpr double stop_fallback_seconds = 10;
constexpr int signalled = 130;
constexpr int timed_out = 124;

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader has gone; the run goes on
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads `fd` until its end, handing each chunk to `on_bytes`.
template <typename OnBytes>
void read_until_end(int fd, OnBytes on_bytes) {
  std::vector<char> chunk(read_chunk);
  while (true) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    on_bytes(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
}

template <typename Body>
void start_thread(const char* name, Body body) {
  std::thread thread(std::move(body));
  pthread_setname_np(thread.native_handle(), name);
  thread.detach();
}

}  // namespace

GuestWatch::GuestWatch() : last_ms_(platform::now_ms()) {}

// Called from the console thread while the loop reads quiet_for, hence the lock.
void GuestWatch::heard() {
  std::lock_guard hold(lock_);
  last_ms_ = platform::now_ms();
}

double GuestWatch::quiet_for() const {
  std::lock_guard hold(lock_);
  return static_cast<double>(platform::now_ms() - last_ms_) / 1000.0;
}

void Runner::start_readers(const ConsoleEnds& ends) {
  // Set before a thread starts, so the threads see it without a lock being taken here.
  to_guest_ = ends.to_guest;
  // The threads are detached and hold `this`, so the Runner has to outlive them.
  start_thread("vesk-stdin", [this] { relay_standard_input(); });
  start_thread("vesk-control", [this, fd = ends.from_guest] { read_control(fd); });
  // Restarts the count of silence, so time spent before the readers started is not charged to the
  // guest.
  watch_.heard();
  start_thread("vesk-console", [this, fd = ends.console] { read_console(fd); });
}

void Runner::start_watchdog(double limit) {
  loop_.every(watchdog_interval_ms, [this, limit] {
    const double quiet = watch_.quiet_for();
    // Checks come 30 s apart, so a limit of 600 s takes effect after 600 to about 630 s of
    // silence.
    if (limit <= quiet) {
      abort(EXIT_STALLED, "the restore guest has said nothing for " + std::to_string(whole_seconds(quiet / 60)) +
                              " minutes, so it is frozen");
    }
  });
}

void Runner::schedule_timeout(double seconds) {
  loop_.after(seconds, [this, seconds] {
    own_line("timed out after " + std::to_string(whole_seconds(seconds)) + " s");
    stop_and_quit(timed_out);
  });
}

void Runner::relay_standard_input() {
  read_until_end(STDIN_FILENO, [this](std::string_view bytes) {
    std::lock_guard hold(to_guest_lock_);
    // The flag is tested under the lock that read_control holds while it flushes, so no input is
    // stranded in held_ after the flush.
    if (guest_ready_) {
      write_to_guest(bytes);
    } else {
      held_.append(bytes);
    }
  });
}

void Runner::read_control(int from_guest) {
  ControlLines lines;
  std::vector<control::Event> events;
  read_until_end(from_guest, [&](std::string_view bytes) {
    events.clear();
    lines.feed(bytes, events);
    for (auto& event : events) {
      if (std::holds_alternative<control::Ready>(event)) {
        std::lock_guard hold(to_guest_lock_);
        guest_ready_ = true;
        // Flushed under the same lock that sets the flag, so newer input cannot overtake the held
        // bytes. The exchange empties held_, and a second Ready event sends nothing twice.
        if (!held_.empty()) write_to_guest(std::exchange(held_, {}));
      } else if (auto* exit = std::get_if<control::Exit>(&event)) {
        {
          std::lock_guard hold(exit_lock_);
          exit_code_ = exit->code;
        }
        // The code is stored and the lock released before the post, since end_if_complete takes
        // exit_lock_ itself.
        loop_.post([this] { end_if_complete(); });
      } else {
        std::string& text = std::get<control::Line>(event).text;
        text.push_back('\n');
        std::fwrite(text.data(), 1, text.size(), stdout);
      }
    }
  });
}

void Runner::read_console(int console) {
  ConsoleLines lines;
  std::vector<std::string> complete;
  read_until_end(console, [&](std::string_view bytes) {
    console_to_standard_error(bytes);
    watch_.heard();
    complete.clear();
    lines.feed(bytes, complete);
    // Outside run mode the console is still copied and still counts as a sign of life, but faults
    // do not end the run.
    if (!run_mode()) return;
    for (const auto& line : complete) {
      if (auto fault = drive_fault(line)) {
        loop_.post([this, text = *fault] { abort(EXIT_DRIVE_IO, "the drive stopped answering (the guest saw: " + text + ")"); });
      }
    }
  });
  // Posted after the last chunk has been handled, behind the fault reports posted by this thread.
  loop_.post([this] {
    console_ended_ = true;
    end_if_complete();
  });
}

void Runner::write_to_guest(std::string_view bytes) { write_all(to_guest_, bytes); }

void Runner::on_signal(int signal_number) {
  // Counted for each signal number: SIGINT followed by SIGTERM is two first deliveries, while
  // SIGINT twice ends the run at once.
  const int count = ++deliveries_[signal_number];
  if (count > 1) return end_now(signalled);  // the same signal again: the run ends at once
  if (run_mode()) {
    cancel();
    loop_.after(cancel_grace_seconds, [this] { stop_and_quit(signalled); });
    return;
  }
  stop_and_quit(signalled);
}

void Runner::cancel() {
  {
    std::lock_guard hold(to_guest_lock_);
    // For a ready guest this is only a request; the timer set in on_signal stops the machine if
    // the guest does not finish.
    if (guest_ready_) return write_to_guest("CANCEL\n");
  }
  stop_and_quit(signalled);
}

void Runner::abort(int code, const std::string& message) {
  // The first reason wins: later ones neither print nor change the exit code.
  if (aborting_) return;
  aborting_ = true;
  own_line(message);
  if (machine_ && machine_->can_stop()) return stop_and_quit(code);
  quit(code);
}

// A machine blocked on its drive (its image on a frozen file system, the machine's process stopped) never
// completes its stop: the fallback ends its process and the run, whatever it does.
void Runner::stop_and_quit(int code) {
  // quit does not return, so the lines below have a machine.
  if (!machine_) quit(code);
  loop_.after(stop_fallback_seconds, [this, code] { end_now(code); });
  machine_->stop([code] { quit(code); });
}

void Runner::end_now(int code) {
  if (machine_) machine_->end();
  quit(code);
}

void Runner::guest_did_stop() {
  guest_stopped_ = true;
  // Bounds the wait for the console's end and the exit line: after 5 s the run ends with the code
  // if one came, else with unreadable_exit.
  loop_.after(exit_line_grace_seconds, [this] {
    std::lock_guard hold(exit_lock_);
    quit(exit_code_.value_or(unreadable_exit));
  });
  end_if_complete();
}

// The guest has stopped and its exit line is in: the run ends once the console's last bytes are out.
void Runner::end_if_complete() {
  if (!guest_stopped_ || !console_ended_) return;
  std::lock_guard hold(exit_lock_);
  if (exit_code_) quit(*exit_code_);
}

void Runner::did_stop_with_error(const std::string& reason) { fail(70, "the restore VM stopped: " + reason); }

}  // namespace vesk::rozidar_vm
