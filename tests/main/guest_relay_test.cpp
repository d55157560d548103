// The run's relays: standard input to the guest, the control console to standard output and the exit code,
// the console to standard error.
#include <gtest/gtest.h>

#include "src/recover/rozidar_restore.h"
#include "tests/main/rozidar_run_fakes.h"

namespace {

using namespace rozidar_test;
namespace rr = kestrin::recover::rozidar_restore;

TEST(RozidarGuestRelay, InputHeldUntilReadyThenLinesOutAndTheGuestsCode) {
  GuestRun guest(R"(
console("booting\n")
say("stage 1")
sleep(0.3)
ready()
note("first", read_for(0.3).decode())
say("ready for more")
note("second", read_line())
control("VESK-EXIT 3\n")
console(b"last console bytes")
)");
  auto child = guest.start("run");
  child->write("key-line\n");  // before the guest is ready: held
  ASSERT_EQ(child->read_line(std::chrono::seconds(10)), "stage 1");
  ASSERT_EQ(child->read_line(std::chrono::seconds(10)), "ready for more");
  child->write("later\n");  // straight through
  ChildResult result = child->finish();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "booting\nlast console bytes\n" + exit_line(3));  // the exit line starts a line
  EXPECT_TRUE(result.exited_with(3));
  EXPECT_EQ(guest.notes(), (nlohmann::json{{"first", "key-line\n"}, {"second", "later"}}));
}

TEST(RozidarGuestRelay, InputThatEndedBeforeReadyStillArrives) {
  GuestRun guest("sleep(0.3)\nready()\nnote('key', read_line())\nexit_line(0)\n");
  ChildResult result = guest.run("run", {}, "escrow\n");
  EXPECT_TRUE(result.exited_with(0)) << result.err;
  EXPECT_EQ(guest.notes().value("key", ""), "escrow");
}

TEST(RozidarGuestRelay, ExitLinesAndOrdinaryLines) {
  struct Row {
    std::string control;
    std::string out;
    int code;
  };
  const std::vector<Row> rows = {
      {"VESK-EXIT 3\n", "", 3},
      {"VESK-EXIT    7  \n", "", 7},
      {"VESK-EXIT three\n", "", 70},
      {"VESK-EXIT 256\n", "", 70},  // no process ends with 256: as unreadable, not as 0
      {"VESK-EXIT -1\n", "", 70},
      {"VESK-EXIT 255\n", "", 255},
      {"VESK-EXIT\nVESK-EXIT 0\n", "VESK-EXIT\n", 0},
      {"VESK-READY \nVESK-READY\r\nVESK-EXIT 0\n", "VESK-READY \n", 0},
      {"bad \xff utf-8\r\n{\"report\":1}\nVESK-EXIT 4\n", "bad \xEF\xBF\xBD utf-8\n{\"report\":1}\n", 4},
  };
  for (const auto& row : rows) {
    nlohmann::json bytes = row.control;
    GuestRun guest("control(" + python_bytes(row.control) + ")\n");
    ChildResult result = guest.run("check");
    EXPECT_EQ(result.out, row.out) << bytes.dump();
    EXPECT_EQ(result.err, exit_line(row.code)) << bytes.dump();
    EXPECT_TRUE(result.exited_with(row.code)) << bytes.dump();
  }
}

TEST(RozidarGuestRelay, AStopWithoutExitLineWaitsForALateOne) {
  struct Row {
    std::string script;
    int code;
  };
  const std::vector<Row> rows = {
      {"say('no exit line')\n", 70},
      // A helper of the guest holds the control console and writes the code after the guest has gone.
      {"if os.fork() == 0:\n    sleep(0.5)\n    exit_line(6)\n    os._exit(0)\n", 6},
  };
  for (const auto& row : rows) {
    GuestRun guest(row.script);
    guest.mac.clock_factor = 2;  // the 5 s grace lasts 2.5 s
    ChildResult result = guest.run("check");
    EXPECT_EQ(result.err, exit_line(row.code)) << row.script;
    EXPECT_TRUE(result.exited_with(row.code));
  }
}

TEST(RozidarGuestRelay, AGuestThatFailsStopsTheMachineWithAnError) {
  GuestRun guest("console('half')\nsys.stderr.write('kernel panic: out of luck\\n')\nsys.exit(3)\n");
  ChildResult result = guest.run("check");
  EXPECT_EQ(result.err, "half\n" + own("the restore VM stopped: kernel panic: out of luck") + exit_line(70));
  EXPECT_TRUE(result.exited_with(70));
}

// The guest's last console bytes end mid-line: the program's own lines still start lines of their own, so that the
// library, reading the lines as the shell passes them, finds the reason.
TEST(RozidarGuestRelay, TheProgramsLinesStartLinesAfterAGuestLineCutShort) {
  struct Row {
    std::string script;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"console('[ 12.3] stage bundle: restoring (partial line')\nsys.exit(3)\n",
       "[ 12.3] stage bundle: restoring (partial line\n" + own("the restore VM stopped: the guest ended with status 3") +
           exit_line(70)},
      {"console('whole line\\n')\nsys.exit(3)\n",
       "whole line\n" + own("the restore VM stopped: the guest ended with status 3") + exit_line(70)},
  };
  for (const auto& row : rows) {
    GuestRun guest(row.script);
    ChildResult result = guest.run("check");
    EXPECT_EQ(result.err, row.err) << row.script;
    EXPECT_TRUE(result.exited_with(70)) << row.script;
    std::optional<std::string> program;
    for (const std::string& line : lines_of(result.err)) {
      if (rr::is_program_line(line)) program = line;
    }
    const auto phase = rr::outcome(kestrin::recover::RozidarDrive{}, 70, std::nullopt, false, program);
    const auto* failed = std::get_if<kestrin::recover::RozidarPhase::Failed>(&phase.value);
    ASSERT_NE(failed, nullptr) << row.script;
    EXPECT_NE(failed->message.find("the guest ended with status 3."), std::string::npos) << failed->message;
  }
}

// A guest that writes without a line feed holds at most about 1 MiB of it.
TEST(RozidarGuestRelay, AnEndlessControlLineStaysBounded) {
  GuestRun guest(R"(
chunk = b"z" * (1 << 20)
for _ in range(256):
    control(chunk)
control("\nVESK-EXIT 0\n")
)");
  ChildResult result = guest.run("check", {}, "", {}, std::chrono::seconds(60));
  EXPECT_TRUE(result.exited_with(0)) << result.err;
  EXPECT_EQ(result.err, exit_line(0));
  ASSERT_FALSE(result.out.empty());
  EXPECT_LT(result.out.size(), 2u << 20);
  EXPECT_EQ(result.out.find_first_not_of('z'), result.out.size() - 1);
  EXPECT_EQ(result.out.back(), '\n');
}

}  // namespace
