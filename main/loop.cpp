/*
 * Drives one thread from a single epoll wait that watches a wake counter, a signal descriptor and
 * the callers' own descriptors. The wait's time-out comes from the earliest timer, and due timers
 * run after each batch of events. Other threads reach the loop through `post`, which fills a list
 * under a lock and then raises the counter; the timer and watch tables have no lock.
 */
#include "main/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "main/platform/clock.h"

namespace vesk::rozidar_vm {
namespace {

// Beyond this many milliseconds of program time a timer never fires.
constexpr double never_ms = 4e18;

void add_to_epoll(int epoll_fd, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) std::abort();
}

}  // namespace

MainLoop& MainLoop::main() {
  static MainLoop loop;
  return loop;
}

MainLoop::MainLoop() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0) std::abort();  // the loop cannot exist without them
  add_to_epoll(epoll_fd_, wake_fd_);
}

void MainLoop::post(Task task) {
  {
    std::lock_guard hold(posted_lock_);
    posted_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

MainLoop::TimerId MainLoop::after(double seconds, Task task) {
  const TimerId id = next_timer_++;
  const double ms = seconds * 1000.0;
  // The bound also keeps the cast and the sum below within 64 bits. A delay of 0.0015 seconds
  // gives 1.5 ms, rounded up to 2.
  if (!(ms < never_ms)) return id;  // too far (or not a number): it never fires
  const std::int64_t delay = ms > 0 ? static_cast<std::int64_t>(std::ceil(ms)) : 0;
  timers_.emplace(id, Timer{platform::now_ms() + delay, 0, std::move(task)});
  return id;
}

MainLoop::TimerId MainLoop::every(std::int64_t interval_ms, Task task) {
  const TimerId id = next_timer_++;
  timers_.emplace(id, Timer{platform::now_ms() + interval_ms, interval_ms, std::move(task)});
  return id;
}

void MainLoop::cancel(TimerId timer) { timers_.erase(timer); }

void MainLoop::take_signals(std::function<void(int)> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal_number);
  // A signalfd receives signals only while they are blocked; otherwise their default action would
  // end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ < 0) std::abort();
  on_signal_ = std::move(on_signal);
  add_to_epoll(epoll_fd_, signal_fd_);
}

void MainLoop::deliver_signals() {
  signalfd_siginfo info{};
  while (signal_fd_ >= 0) {
    ssize_t n = ::read(signal_fd_, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) return;
    on_signal_(static_cast<int>(info.ssi_signo));
  }
}

void MainLoop::watch(int fd, Task on_readable) {
  // Only a new descriptor goes to epoll: adding one twice fails, and `add_to_epoll` aborts on
  // failure.
  const bool added = watched_.insert_or_assign(fd, std::move(on_readable)).second;
  if (added) add_to_epoll(epoll_fd_, fd);
}

void MainLoop::unwatch(int fd) {
  if (watched_.erase(fd) != 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void MainLoop::run_posted() {
  std::uint64_t count = 0;
  // Resets the counter before the list is taken. A post in between then costs one empty wake-up;
  // in the other order its wake-up would be lost.
  while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::vector<Task> tasks;
  {
    std::lock_guard hold(posted_lock_);
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task();
}

void MainLoop::run_due_timers() {
  const std::int64_t now = platform::now_ms();
  // Each pass takes the earliest due timer afresh: a task may add or cancel timers.
  while (true) {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due_ms <= now && (due == timers_.end() || it->second.due_ms < due->second.due_ms)) due = it;
    }
    if (due == timers_.end()) return;
    if (due->second.interval_ms > 0) {
      // Missed turns are made up one by one: with due 100, interval 50 and now 230 the task runs
      // for 100, 150 and 200, and is next due at 250. The time moves on before the call because
      // the task may cancel this timer, which is also why a copy runs.
      due->second.due_ms += due->second.interval_ms;
      Task task = due->second.task;
      task();
    } else {
      Task task = std::move(due->second.task);
      timers_.erase(due);
      task();
    }
  }
}

int MainLoop::next_wait_ms() {
  if (timers_.empty()) return -1;
  std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
  for (const auto& [id, timer] : timers_) earliest = std::min(earliest, timer.due_ms);
  const std::int64_t left = earliest - platform::now_ms();
  return left <= 0 ? 0 : platform::real_wait_ms(left);
}

void MainLoop::run() {
  epoll_event events[16];
  while (true) {
    int n = epoll_wait(epoll_fd_, events, 16, next_wait_ms());
    if (n < 0 && errno != EINTR) std::abort();
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        run_posted();
      } else if (fd == signal_fd_) {
        deliver_signals();
      } else if (auto watched = watched_.find(fd); watched != watched_.end()) {
        // Runs a copy, since the task may unwatch its own descriptor and so destroy the stored
        // one.
        Task task = watched->second;
        task();
      }
    }
    run_due_timers();
  }
}

}  // namespace vesk::rozidar_vm
