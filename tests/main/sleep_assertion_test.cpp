// The run's sleep assertion, against a logind of our own on a private bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/main/rozidar_run_fakes.h"

namespace {

using namespace rozidar_test;
using std::chrono::seconds;

// A bus daemon of its own, where this object owns org.freedesktop.login1 and answers Inhibit with the
// writing end of a pipe whose reading end it keeps.
class FakeLogind {
 public:
  // A step that fails returns early with ready_ still false and no thread started, so tests must
  // assert ready() before they use the object.
  FakeLogind()
      : daemon_({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                 "--address=unix:path=" + (folder_ / "bus").string()},
                ChildOptions{{}, true, {}}) {
    address_ = daemon_.read_line(seconds(10)).value_or("");
    if (address_.empty() || sd_bus_new(&bus_) < 0) return;
    sd_bus_set_address(bus_, address_.c_str());
    // Makes sd-bus register with the daemon as a client when it starts, which requesting a name
    // depends on.
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0 || sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable,
                                 this) < 0) {
      return;
    }
    ready_ = true;
    // From here until the join in the destructor only this thread touches bus_, as an sd-bus
    // connection must not be used from two threads at once.
    thread_ = std::thread([this] {
      while (!stop_) {
        // A positive result means that work was done and more may be queued, so it is called again
        // without waiting. Otherwise the wait lasts at most 50,000 microseconds, which also bounds
        // how late stop_ is noticed.
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 50'000);
      }
    });
  }
  ~FakeLogind() {
    // The thread has to end first, because it uses the connection and adds to held_, both of which
    // are torn down next.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    for (int fd : held_) close(fd);
    daemon_.send_signal(SIGTERM);
  }

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard hold(lock_);
    return calls_;
  }
  // Whether every copy of the handed descriptor is closed (its pipe has reached its end).
  bool released(std::size_t call) {
    // With a timeout of 0 the poll only looks. POLLHUP is reported on the reading end once no
    // writing end is open in any process.
    std::lock_guard hold(lock_);
    pollfd ready{held_.at(call), POLLIN, 0};
    return poll(&ready, 1, 0) == 1 && (ready.revents & POLLHUP) != 0;
  }

 private:
  static int inhibit(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* logind = static_cast<FakeLogind*>(self);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    if (sd_bus_message_read(message, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    int ends[2];
    // Close-on-exec keeps child processes from inheriting an end, which would hold the pipe open
    // and make released() answer false.
    if (pipe2(ends, O_CLOEXEC) != 0) return -errno;
    {
      // Both lists grow under one lock, so an index into calls_ also fits held_.
      std::lock_guard hold(logind->lock_);
      logind->calls_.push_back({what, who, why, mode});
      logind->held_.push_back(ends[0]);
    }
    int replied = sd_bus_reply_method_return(message, "h", ends[1]);
    // The reply carries its own duplicate, so this copy must go, or the pipe would never reach its
    // end.
    close(ends[1]);
    return replied;
  }

  static constexpr sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  // The folder is declared before the daemon because members are built in this order and the
  // daemon's address uses its path.
  TempFolder folder_;
  ChildProcess daemon_;
  std::string address_;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<int> held_;
};

TEST(RozidarSleepAssertion, ARunHoldsOneUntilItEnds) {
  FakeLogind logind;
  ASSERT_TRUE(logind.ready());
  // The script blocks on a line of input, which keeps the run alive while its assertion is
  // inspected.
  GuestRun guest("ready()\nsay('waiting')\nread_line(30)\nexit_line(0)\n");
  auto child = guest.start("run", {}, {"DBUS_SYSTEM_BUS_ADDRESS=" + logind.address()});
  ASSERT_EQ(child->read_line(seconds(10)), "waiting");
  EXPECT_EQ(logind.calls(), (std::vector<std::vector<std::string>>{
                                {"idle", "vesk-rozidar-vm", "VESK Kestrin: Rozidar backup running", "block"}}));
  EXPECT_FALSE(logind.released(0));
  child->write("go\n");
  ChildResult result = child->finish();
  EXPECT_EQ(result.err, exit_line(0));
  EXPECT_TRUE(logind.released(0));
  // The fallback is the opposite of the expected value, so a missing record fails the check too.
  EXPECT_EQ(guest.record().value("assertion", false), true);
}

TEST(RozidarSleepAssertion, OnlyARunTakesOne) {
  FakeLogind logind;
  ASSERT_TRUE(logind.ready());
  for (const char* mode : {"check", "exec"}) {
    GuestRun guest("exit_line(0)\n");
    ChildResult result = guest.run(mode, {}, "", {"DBUS_SYSTEM_BUS_ADDRESS=" + logind.address()});
    EXPECT_EQ(result.err, exit_line(0)) << mode;
    EXPECT_EQ(guest.record().value("assertion", true), false) << mode;
  }
  // Both modes were given this bus, so an empty list means that neither asked for an assertion.
  EXPECT_TRUE(logind.calls().empty());
}

TEST(RozidarSleepAssertion, WithoutABusTheRunGoesOn) {
  GuestRun guest("exit_line(0)\n");  // its bus address names no socket
  ChildResult result = guest.run("run");
  EXPECT_EQ(result.err, exit_line(0));
  EXPECT_TRUE(result.exited_with(0));
  EXPECT_EQ(guest.record().value("assertion", true), false);
}

}  // namespace
