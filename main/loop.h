#pragma once
// The program's main loop: tasks posted from any thread, one-shot and repeating timers without leeway on the
// program's clock, the termination signals delivered as tasks, and descriptors watched for reading. Everything
// it calls runs on the thread that runs it.

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace vesk::rozidar_vm {

class MainLoop {
 public:
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;

  // The loop of this process; made on first use.
  static MainLoop& main();

  MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs `task` on the loop's thread, after the tasks posted before it. Safe from any thread.
  void post(Task task);

  // Runs `task` once, `seconds` of program time from now (at once when not positive, never when too far
  // for the clock to count). Loop thread only, as are the calls below.
  TimerId after(double seconds, Task task);
  // Runs `task` every `interval_ms` of program time, the first time `interval_ms` from now.
  TimerId every(std::int64_t interval_ms, Task task);
  void cancel(TimerId timer);

  // Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (so in every thread it starts later) and
  // delivers each arrival to `on_signal`. Call before any other thread exists.
  void take_signals(std::function<void(int)> on_signal);
  // The descriptor that is readable while a taken signal waits, for a wait outside the loop; -1 before.
  int signal_descriptor() const { return signal_fd_; }
  // Delivers the taken signals that wait, at once.
  void deliver_signals();

  // Calls `on_readable` whenever `fd` can be read (or has ended) until `unwatch`.
  void watch(int fd, Task on_readable);
  void unwatch(int fd);

  // Runs the loop for good; the process ends through `quit`.
  [[noreturn]] void run();

 private:
  struct Timer {
    std::int64_t due_ms;
    std::int64_t interval_ms;  // 0: one shot
    Task task;
  };

  void run_due_timers();
  int next_wait_ms();
  void run_posted();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  int signal_fd_ = -1;
  std::function<void(int)> on_signal_;
  std::map<int, Task> watched_;
  std::map<TimerId, Timer> timers_;
  TimerId next_timer_ = 1;
  std::mutex posted_lock_;
  std::vector<Task> posted_;
};

}  // namespace vesk::rozidar_vm
