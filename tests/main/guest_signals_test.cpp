// Cancelling a run: signals to the program's own process.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "tests/main/rozidar_run_fakes.h"

namespace {

using namespace rozidar_test;
using std::chrono::seconds;

// Waits for the guest's line on standard output, which it says once it is ready for the signal.
void await(ChildProcess& child, const std::string& line) { ASSERT_EQ(child.read_line(seconds(10)), line); }

TEST(RozidarGuestSignals, ACancelReachesAReadyGuestWhichEndsTheRun) {
  GuestRun guest(R"(
ready()
say("waiting")
note("heard", read_line(30))
exit_line(5)
)");
  auto child = guest.start("run");
  await(*child, "waiting");
  child->send_signal(SIGTERM);
  ChildResult result = child->finish();
  EXPECT_EQ(result.err, exit_line(5));
  EXPECT_TRUE(result.exited_with(5));
  EXPECT_EQ(guest.notes().value("heard", ""), "CANCEL");
}

TEST(RozidarGuestSignals, RepeatsAndOtherSignals) {
  GuestRun guest(R"(
ready()
say("waiting")
note("first", read_line(30))
say("again")
note("second", read_line(30))
say("once more")
read_line(30)
)");
  auto child = guest.start("run");
  await(*child, "waiting");
  child->send_signal(SIGTERM);
  await(*child, "again");
  child->send_signal(SIGINT);  // a first SIGINT: another cancel
  await(*child, "once more");
  child->send_signal(SIGTERM);  // the same signal again: the end
  ChildResult result = child->finish();
  EXPECT_EQ(result.err, exit_line(130));
  EXPECT_TRUE(result.exited_with(130));
  EXPECT_EQ(guest.notes(), (nlohmann::json{{"first", "CANCEL"}, {"second", "CANCEL"}}));
}

TEST(RozidarGuestSignals, AGuestThatIgnoresTheCancelIsStoppedAfter180Seconds) {
  GuestRun guest("ready()\nsay('waiting')\nread_line(30)\nread_line(30)\n");
  guest.mac.clock_factor = 120;  // 180 s in 1.5 s
  auto child = guest.start("run");
  await(*child, "waiting");
  child->send_signal(SIGTERM);
  ChildResult result = child->finish();
  EXPECT_EQ(result.err, exit_line(130));
  EXPECT_TRUE(result.exited_with(130));
}

TEST(RozidarGuestSignals, SignalsThatStopAtOnce) {
  struct Row {
    std::string mode;
    std::string script;
    int signal;
  };
  const std::vector<Row> rows = {
      {"run", "say('waiting')\nread_line(30)\n", SIGTERM},  // not ready yet
      {"check", "ready()\nsay('waiting')\nread_line(30)\n", SIGHUP},
      {"exec", "ready()\nsay('waiting')\nread_line(30)\n", SIGHUP},
      {"exec", "ready()\nsay('waiting')\nread_line(30)\n", SIGINT},
  };
  for (const auto& row : rows) {
    GuestRun guest(row.script);
    auto child = guest.start(row.mode);
    await(*child, "waiting");
    child->send_signal(row.signal);
    ChildResult result = child->finish();
    EXPECT_EQ(result.err, exit_line(130)) << row.mode << " " << row.signal;
    EXPECT_TRUE(result.exited_with(130)) << row.mode << " " << row.signal;
    EXPECT_EQ(guest.notes(), nlohmann::json::object());
  }
}

// While the password prompt waits, a signal ends the prompt and the run, with its exit line.
TEST(RozidarGuestSignals, ASignalDuringThePromptEndsBoth) {
  GuestRun guest("exit_line(0)\n");
  auto child = guest.start("run", {"--disk", "disk4"}, {"VESK_FAKE_PROMPT=hang"});
  const auto pid_file = guest.mac.folder / "prompt.pid";
  for (int i = 0; i < 1000 && testing_support::slurp(pid_file).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(testing_support::slurp(pid_file).empty());
  child->send_signal(SIGTERM);
  ChildResult result = child->finish();
  EXPECT_EQ(result.err, exit_line(130));
  EXPECT_TRUE(result.exited_with(130));
  const pid_t prompt = std::stoi(testing_support::slurp(pid_file));
  EXPECT_EQ(kill(prompt, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
