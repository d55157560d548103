/*
 * Runs the helper program as a child process and checks its output lines, error text and exit
 * codes from outside. The biometric answers come from a script in the VESK_TEST_BIOMETRICS
 * variable, which the testing copy obeys and the shipped one ignores. A log file named in that
 * script shows what was asked of the biometrics and in which order. The watch tests instead point
 * the helper at a private D-Bus daemon, wait for its first line, then send signals one at a time
 * and read the line each one produces.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

using kestrin_test::ChildOptions;
using kestrin_test::ChildProcess;
using kestrin_test::ChildResult;
using testing_support::TempFolder;

const std::string shipped = std::string(KESTRIN_BINARY_DIR) + "/bin/vesk-mac-helper";
const std::string testing_copy = std::string(KESTRIN_BINARY_DIR) + "/bin/vesk-mac-helper-testing";
const std::string usage = "usage: vesk-mac-helper can-auth | auth <reason> | watch\n";

// Runs the helper to its end. The `true` in the options captures stderr, which the tests need in
// order to compare `result.err`.
ChildResult helper(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  return ChildProcess(argv, ChildOptions{env, true, {}}).finish();
}

TEST(MacHelper, CanAuthReportsHardwareAndAvailability) {
  struct Row {
    std::string script, line;
  };
  // Codes -7 and -8 report touchid hardware even when the script says type=none, while -6 or no
  // code at all leaves the answer to the type. So "can=no;type=none;error=-7" gives
  // hardware=touchid, and the same script with -6 gives hardware=none.
  const std::vector<Row> rows = {
      {"can=yes;type=touchid", "hardware=touchid available=yes"},
      {"can=no;type=none;error=-7", "hardware=touchid available=no"},
      {"can=no;type=none;error=-8", "hardware=touchid available=no"},
      {"can=no;type=touchid;error=-6", "hardware=touchid available=no"},
      {"can=no;type=touchid", "hardware=touchid available=no"},
      {"can=no;type=none;error=-6", "hardware=none available=no"},
      {"can=no;type=none", "hardware=none available=no"},
  };
  for (const auto& row : rows) {
    // Each script runs twice, the second time with two surplus arguments, since can-auth must
    // ignore whatever follows the verb.
    for (const std::vector<std::string>& argv : {std::vector<std::string>{testing_copy, "can-auth"},
                                                  std::vector<std::string>{testing_copy, "can-auth", "extra", "more"}}) {
      ChildResult result = helper(argv, {"VESK_TEST_BIOMETRICS=" + row.script});
      EXPECT_EQ(result.out, row.line + "\n") << row.script << " with " << argv.size() - 2 << " extra";
      EXPECT_EQ(result.err, "") << row.script;
      EXPECT_TRUE(result.exited_with(0)) << row.script;
    }
  }
}

TEST(MacHelper, AuthMapsTheReplyToItsExitCode) {
  struct Row {
    std::string script;
    int code;
  };
  // Codes -6, -7 and -8 end with 2, and other failures with 1. The code counts only in the default
  // domain: -7 gives 2, but -7 with reply_domain=other gives 1, as does a failure without a code.
  const std::vector<Row> rows = {
      {"reply=success", 0},
      {"reply=failure;reply_code=-6", 2},
      {"reply=failure;reply_code=-7", 2},
      {"reply=failure;reply_code=-8", 2},
      {"reply=failure;reply_code=-2", 1},
      {"reply=failure;reply_code=-1", 1},
      {"reply=failure;reply_domain=other;reply_code=-7", 1},
      {"reply=failure", 1},
  };
  for (const auto& row : rows) {
    // A new folder for each row keeps the log free of lines from earlier runs, so the whole file
    // can be compared.
    TempFolder folder;
    const std::string log = (folder / "log").string();
    ChildResult result =
        helper({testing_copy, "auth"}, {"VESK_TEST_BIOMETRICS=can=yes;type=touchid;" + row.script + ";log=" + log});
    EXPECT_TRUE(result.exited_with(row.code)) << row.script << " ended " << result.exit_code();
    EXPECT_EQ(result.out, "") << row.script;
    // The empty fallback title must be set before the evaluation starts, and this reason is the
    // one used when the command line gives none.
    EXPECT_EQ(testing_support::slurp(log), "fallback_title=\nevaluate reason=unlock VESK Kestrin\n") << row.script;
  }
}

TEST(MacHelper, AuthTakesTheGivenReasonAndStopsAtOnceWithoutBiometrics) {
  TempFolder folder;
  const std::string log = (folder / "log").string();
  ChildResult given = helper({testing_copy, "auth", "open the vault", "ignored"},
                             {"VESK_TEST_BIOMETRICS=can=yes;type=touchid;reply=success;log=" + log});
  EXPECT_TRUE(given.exited_with(0));
  EXPECT_EQ(testing_support::slurp(log), "fallback_title=\nevaluate reason=open the vault\n");

  // Without this, the first run's lines could still be in the log and hide whether the second run
  // evaluated anything.
  std::filesystem::remove(log);
  // The script would reply with success if asked, so exit code 2 and a log without an evaluate
  // line show that can=no ends the run before any prompt.
  ChildResult unavailable = helper({testing_copy, "auth"},
                                   {"VESK_TEST_BIOMETRICS=can=no;type=touchid;error=-7;reply=success;log=" + log});
  EXPECT_TRUE(unavailable.exited_with(2));
  EXPECT_EQ(testing_support::slurp(log), "fallback_title=\n");
}

TEST(MacHelper, TheShippedHelperHasNoBiometrics) {
  const std::vector<std::string> env = {"VESK_TEST_BIOMETRICS=can=yes;type=touchid;reply=success"};
  ChildResult can = helper({shipped, "can-auth"}, env);
  EXPECT_EQ(can.out, "hardware=none available=no\n");
  EXPECT_TRUE(can.exited_with(0));
  ChildResult auth = helper({shipped, "auth"}, env);
  EXPECT_TRUE(auth.exited_with(2));
}

TEST(MacHelper, AnyOtherVerbPrintsTheUsageLine) {
  // No verb, an unknown verb and an empty verb are all refused alike: usage on stderr, nothing on
  // stdout, code 64.
  for (const std::vector<std::string>& argv : {std::vector<std::string>{shipped}, std::vector<std::string>{shipped, "bogus"},
                                                std::vector<std::string>{testing_copy, ""}}) {
    ChildResult result = helper(argv);
    EXPECT_EQ(result.err, usage) << argv.size();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.exited_with(64));
  }
}

// A private bus standing for the system bus; logind's signals come from dbus-send.
class PrivateBus {
 public:
  // --nofork keeps the daemon as the direct child, so the destructor's signal reaches it. The
  // daemon prints its address on stdout; if no line comes within ten seconds the address stays
  // empty, which a test must check before using the bus.
  PrivateBus()
      : daemon_({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                 "--address=unix:path=" + (folder_ / "bus").string()},
                ChildOptions{{}, /*capture_stderr=*/true, {}}) {
    address_ = daemon_.read_line(std::chrono::seconds(10)).value_or("");
  }
  ~PrivateBus() { daemon_.send_signal(SIGTERM); }

  const std::string& address() const { return address_; }

  // Sends one signal and waits for dbus-send to exit, so successive calls keep their order.
  // Arguments use dbus-send's type:value form, such as "boolean:true".
  void signal(const std::string& path, const std::string& member, std::vector<std::string> arguments = {}) {
    std::vector<std::string> argv = {"dbus-send", "--bus=" + address_, "--type=signal", path, member};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildResult sent = ChildProcess(argv).finish(std::chrono::seconds(10));
    EXPECT_TRUE(sent.exited_with(0)) << member;
  }

 private:
  // Must stay declared before `daemon_`: members are built in this order, and the daemon's command
  // line uses the folder's path. Destruction runs the other way, so the folder outlives the daemon
  // object.
  TempFolder folder_;
  ChildProcess daemon_;
  std::string address_;
};

TEST(MacHelper, WatchReportsLogindEventsUntilInputEnds) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  ChildProcess watch({testing_copy, "watch", "extra"},
                     ChildOptions{{"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()}, true, {}});
  // Signals are not kept for later subscribers, so nothing may be sent before the helper says it
  // is ready.
  ASSERT_EQ(watch.read_line(std::chrono::seconds(10)), "ready");
  watch.write("lines are read and thrown away\n");

  const std::string manager = "org.freedesktop.login1.Manager";
  const std::string session = "org.freedesktop.login1.Session";
  // One signal carries both events: true is reported as "sleep", false as "wake".
  bus.signal("/org/freedesktop/login1", manager + ".PrepareForSleep", {"boolean:true"});
  EXPECT_EQ(watch.read_line(std::chrono::seconds(10)), "sleep");
  bus.signal("/org/freedesktop/login1", manager + ".PrepareForSleep", {"boolean:false"});
  EXPECT_EQ(watch.read_line(std::chrono::seconds(10)), "wake");
  // The lock and unlock signals use two different session paths, so the helper cannot pass by
  // listening to a single session.
  bus.signal("/org/freedesktop/login1/session/_32", session + ".Lock");
  EXPECT_EQ(watch.read_line(std::chrono::seconds(10)), "locked");
  bus.signal("/org/freedesktop/login1/session/c1", session + ".Unlock");
  EXPECT_EQ(watch.read_line(std::chrono::seconds(10)), "unlocked");

  // The lines read above are already taken out of the output, so an empty `out` means the helper
  // printed nothing beyond them.
  ChildResult ended = watch.finish();
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(ended.err, "");
  EXPECT_TRUE(ended.exited_with(0));
}

TEST(MacHelper, WatchEndsWithItsInputWithOrWithoutABus) {
  TempFolder folder;
  const std::string no_bus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (folder / "no-bus").string();
  // Input that ends at once races the first line: the process ends before it or after it, never inside it.
  for (int run = 0; run < 20; ++run) {
    ChildProcess closed({testing_copy, "watch"}, ChildOptions{{no_bus}, true, {}});
    closed.close_stdin();
    ChildResult at_once = closed.finish();
    EXPECT_TRUE(at_once.out == "" || at_once.out == "ready\n") << run << ": " << at_once.out;
    EXPECT_TRUE(at_once.exited_with(0)) << run;
  }

  // An unreachable bus must not stop the helper from getting ready, nor turn its end into a
  // failure.
  ChildProcess without_bus({shipped, "watch"}, ChildOptions{{no_bus}, true, {}});
  EXPECT_EQ(without_bus.read_line(std::chrono::seconds(10)), "ready");
  ChildResult ended = without_bus.finish();
  EXPECT_EQ(ended.out, "");
  EXPECT_TRUE(ended.exited_with(0));
}

}  // namespace
