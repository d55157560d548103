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

// A machine whose stop never completes (blocked on its drive): every end of the run still comes, the machine's
// process ended on the way. A repeated signal ends the run at once; the first signal of a mode that stops at once,
// a cancel before the guest is ready and the time limit end it by the 10 s fallback after their stop.
TEST(RozidarGuestSignals, AStopThatNeverCompletes) {
  using Clock = std::chrono::steady_clock;
  const auto events = [](GuestRun& guest) { return guest.record().value("events", nlohmann::json::array()); };
  const auto ends_with_end = [&](GuestRun& guest) {
    const nlohmann::json seen = events(guest);
    return seen.size() >= 2 && seen.back() == "end" && seen[seen.size() - 2] == "stop";
  };
  {  // the same signal again, the guest ready: 130 at once, not after the fallback
    GuestRun guest("ready()\nsay('waiting')\nread_line(60)\nread_line(60)\n");
    guest.machine["stop"] = "never";
    auto child = guest.start("run");
    await(*child, "waiting");
    child->send_signal(SIGTERM);  // a cancel, which the guest leaves unanswered
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto second = Clock::now();
    child->send_signal(SIGTERM);
    ChildResult result = child->finish();
    EXPECT_LT(Clock::now() - second, std::chrono::seconds(5));  // the fallback would take 10
    EXPECT_EQ(result.err, exit_line(130));
    EXPECT_TRUE(result.exited_with(130));
    EXPECT_EQ(events(guest).back(), "end");
  }
  struct Row {
    std::string name, mode, script;
    std::vector<std::string> more;
    int signal;  // 0: none
    std::string err;
    int code;
  };
  const std::vector<Row> rows = {
      {"check, one signal", "check", "ready()\nsay('waiting')\nread_line(60)\n", {}, SIGHUP, exit_line(130), 130},
      {"run, a cancel before ready", "run", "say('waiting')\nread_line(60)\n", {}, SIGTERM, exit_line(130), 130},
      {"check, the time limit", "check", "ready()\nsay('waiting')\nread_line(60)\n", {"--timeout", "20"}, 0,
       own("timed out after 20 s") + exit_line(124), 124},
  };
  for (const auto& row : rows) {
    GuestRun guest(row.script);
    guest.machine["stop"] = "never";
    guest.mac.clock_factor = 10;  // the 10 s fallback after 1 s
    auto child = guest.start(row.mode, row.more);
    await(*child, "waiting");
    if (row.signal != 0) child->send_signal(row.signal);
    ChildResult result = child->finish();
    EXPECT_EQ(result.err, row.err) << row.name;
    EXPECT_TRUE(result.exited_with(row.code)) << row.name;
    EXPECT_TRUE(ends_with_end(guest)) << row.name << ": " << events(guest).dump();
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
