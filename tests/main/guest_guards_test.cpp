// The run's guards: drive faults on the console, silence, the time limit and the abort's fallback.
#include <gtest/gtest.h>

#include "tests/main/rozidar_run_fakes.h"

namespace {

using namespace rozidar_test;

const std::string fault_line = "[   9.1] Buffer I/O error on dev vda, logical block 42\n";

TEST(RozidarGuestGuards, DriveFaultsEndARunButOnlyAreCopiedInCheckMode) {
  const std::string script = "ready()\nconsole(" + python_bytes(fault_line + fault_line) +
                             ")\nread_line(30)\nexit_line(0)\n";
  GuestRun run(script);
  ChildResult result = run.run("run");
  EXPECT_EQ(result.err, fault_line + fault_line +
                            own("the drive stopped answering (the guest saw: [   9.1] Buffer I/O error on dev vda, "
                                "logical block 42)") +
                            exit_line(78));
  EXPECT_TRUE(result.exited_with(78));

  GuestRun check("console(" + python_bytes(fault_line) + ")\nexit_line(0)\n");
  result = check.run("check");
  EXPECT_EQ(result.err, fault_line + exit_line(0));
  EXPECT_TRUE(result.exited_with(0));
}

TEST(RozidarGuestGuards, OnlyWhatFollowsADroppedTailIsTestedAsALine) {
  // 65,536 bytes without a line feed are kept; one more byte, in a later read, drops them all. They still reach
  // standard error.
  GuestRun guest(R"(
console(b"x" * 65536)
sleep(0.3)
console(b"x")
sleep(0.3)
console(" I/O error, dev vda, sector 8\n")
read_line(30)
)");
  ChildResult result = guest.run("run");
  EXPECT_EQ(result.err, std::string(65537, 'x') + " I/O error, dev vda, sector 8\n" +
                            own("the drive stopped answering (the guest saw: I/O error, dev vda, sector 8)") +
                            exit_line(78));
}

TEST(RozidarGuestGuards, TheFaultTextIsTrimmedTo200Characters) {
  const std::string padded = "   " + std::string(150, 'a') + " Detected aborted journal " + std::string(150, 'b') + "  ";
  GuestRun guest("console(" + python_bytes(padded + "\n") + ")\nread_line(30)\n");
  ChildResult result = guest.run("run");
  const std::string text = std::string(150, 'a') + " Detected aborted journal " + std::string(24, 'b');
  EXPECT_EQ(result.err, padded + "\n" + own("the drive stopped answering (the guest saw: " + text + ")") + exit_line(78));
}

// The minutes a frozen run's message gives, or -1 where the text is not that message and the exit line.
int frozen_minutes(const std::string& err) {
  const std::string head = "vesk-rozidar-vm: the restore guest has said nothing for ";
  const std::string tail = " minutes, so it is frozen\n" + exit_line(79);
  if (!err.starts_with(head) || !err.ends_with(tail) || err.size() <= head.size() + tail.size()) return -1;
  const std::string number = err.substr(head.size(), err.size() - head.size() - tail.size());
  if (number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(number);
}

// The message gives the silence at the check that ended the run; on a busy machine a check may come a little late
// on the run's fast clock, so the minutes may be one or two more than the limit's (never fewer).
TEST(RozidarGuestGuards, SilenceEndsARunAtTheWatchdogsCheck) {
  GuestRun quiet("ready()\nread_line(60)\n");
  quiet.mac.clock_factor = 30;  // the first check, at 30 s, comes after 1 s
  ChildResult result = quiet.run("run", {"--silent-limit", "0"});
  EXPECT_GE(frozen_minutes(result.err), 0) << result.err;
  EXPECT_LE(frozen_minutes(result.err), 2) << result.err;
  EXPECT_TRUE(result.exited_with(79));

  // Every 20 s under a limit of 120 (4 s of the test's own time, so that a guest slow to start on a busy machine is
  // not silent): the run goes on past the limit to the guest's own end.
  GuestRun chatty("for i in range(9):\n    console('.')\n    sleep(20 / 30)\nexit_line(0)\n");
  chatty.mac.clock_factor = 30;
  result = chatty.run("run", {"--silent-limit", "120"});
  EXPECT_EQ(result.err, std::string(9, '.') + "\n" + exit_line(0));  // the exit line starts a line

  // A silence of 2 minutes and more says so.
  GuestRun long_quiet("read_line(60)\n");
  long_quiet.mac.clock_factor = 60;
  result = long_quiet.run("run", {"--silent-limit", "150"});
  EXPECT_GE(frozen_minutes(result.err), 2) << result.err;
  EXPECT_LE(frozen_minutes(result.err), 4) << result.err;
  EXPECT_TRUE(result.exited_with(79));
}

TEST(RozidarGuestGuards, TheTimeLimit) {
  struct Row {
    std::string timeout;
    std::string err;
    int code;
  };
  const std::vector<Row> rows = {
      {"5", own("timed out after 5 s") + exit_line(124), 124},
      {"2.9", own("timed out after 2 s") + exit_line(124), 124},
      {"-1.5", own("timed out after -1 s") + exit_line(124), 124},
      {"x", exit_line(0), 0},
      {"1e300", exit_line(0), 0},
  };
  for (const auto& row : rows) {
    GuestRun guest("read_line(1.5)\nexit_line(0)\n");
    guest.mac.clock_factor = 10;
    ChildResult result = guest.run("check", {"--timeout", row.timeout});
    EXPECT_EQ(result.err, row.err) << row.timeout;
    EXPECT_TRUE(result.exited_with(row.code)) << row.timeout;
  }
}

TEST(RozidarGuestGuards, AStopThatNeverCompletesEndsByTheFallback) {
  GuestRun guest("console(" + python_bytes(fault_line) + ")\nread_line(60)\n");
  guest.machine["stop"] = "never";
  guest.mac.clock_factor = 10;  // the 10 s fallback after 1 s
  const auto started = std::chrono::steady_clock::now();
  ChildResult result = guest.run("run");
  EXPECT_EQ(result.err, fault_line +
                            own("the drive stopped answering (the guest saw: [   9.1] Buffer I/O error on dev vda, "
                                "logical block 42)") +
                            exit_line(78));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  const nlohmann::json events = guest.record().value("events", nlohmann::json::array());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "stop");
  EXPECT_EQ(events.back(), "end");  // the fallback ends the machine's process
}

}  // namespace
