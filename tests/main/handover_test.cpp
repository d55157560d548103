/*
 * Runs the testing copy of the program against a fake Mac and follows a drive's hand-over: the
 * disk is looked up and unmounted, the password prompt starts a root copy, and the drive comes
 * back through a socket in a private temporary folder. A hand-over that succeeds still ends with
 * code 70, because no guest can start, so the tests tell success from failure by the text on
 * standard error. Each fake is set up before its run, and its logs and folders are examined during
 * or after it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "main/prompt_script.h"
#include "tests/main/rozidar_vm_fakes.h"

namespace {

using namespace rozidar_test;
namespace fs = std::filesystem;

// The program's name is left out, so that one test can start it through env instead.
const std::vector<std::string> run_disk4 = {"run", "--kernel", "k", "--initrd", "i", "--mode", "check", "--disk", "disk4"};
// The run gets past the hand-over and ends where the guest would start (there is no guest "k").
const std::string after_handover =
    "vesk-rozidar-vm: the restore VM did not start: cannot start the guest: No such file or directory\n"
    "vesk-rozidar-vm: exit 70\n";

std::vector<std::string> run_argv(const std::string& program = testing_copy) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), run_disk4.begin(), run_disk4.end());
  return argv;
}

// A failed run writes its reason and then its exit line, both under the program's name.
std::string failure(const std::string& line, int code) {
  return "vesk-rozidar-vm: " + line + "\nvesk-rozidar-vm: exit " + std::to_string(code) + "\n";
}

// "vesk-rozidar-" + a process id (the given one) + "-" + a decimal number.
bool is_socket_folder_name(const std::string& name, std::optional<pid_t> pid) {
  // An empty part is no number, so "vesk-rozidar--5" is refused.
  auto decimal = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view prefix = "vesk-rozidar-";
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = std::string_view(name).substr(prefix.size());
  // The first dash splits the rest: "123-45" gives 123 and 45. A further dash lands in the second
  // part, where the digit check refuses it.
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view process = rest.substr(0, dash);
  return decimal(process) && decimal(rest.substr(dash + 1)) && (!pid || process == std::to_string(*pid));
}

// Whether a path under `folder` has the name `name`.
bool appears_under(const fs::path& folder, const std::string& name) {
  // Compares the last part of each path, so a folder of that name counts as well as a file.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename() == name) return true;
  }
  return false;
}

TEST(RozidarVmHandover, TheDriveArrivesThroughThePromptAndTheSocketFolderGoes) {
  FakeMac mac;
  ChildResult result = mac.run(run_argv());
  EXPECT_EQ(result.err, after_handover);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.exited_with(70));
  EXPECT_EQ(mac.root_copy_status(), "0");
  // The order matters: the disk is looked up, unmounted, then looked up again.
  EXPECT_EQ(mac.diskutil_log(), "info -plist /dev/disk4\nunmountDisk /dev/disk4\ninfo -plist /dev/disk4\n");
  EXPECT_TRUE(fs::is_empty(mac.folder / "tmp"));

  // The prompt ran exactly the one line, naming this program and the private socket.
  const std::string log = mac.prompt_log();
  const std::string tmp = (mac.folder / "tmp").string() + "/";
  // If tmp is not found, start is npos and the second search fails too, so the one assertion on
  // end covers both.
  const std::size_t start = log.find(tmp), end = log.find("/s\")", start);
  ASSERT_NE(end, std::string::npos) << log;
  EXPECT_TRUE(is_socket_folder_name(log.substr(start + tmp.size(), end - start - tmp.size()), std::nullopt)) << log;
  // The two extra characters take in "/s" but leave out the closing quote.
  const std::string socket_path = log.substr(start, end + 2 - start);
  EXPECT_EQ(log, vesk::rozidar_vm::prompt_script(fs::canonical(testing_copy).string(), "disk4", socket_path) + "\n");
}

TEST(RozidarVmHandover, FailuresEndWithTheirLineThenTheExitLine) {
  struct Row {
    std::string name;
    // Some failures come from the fake's state and others from the environment, so a row may
    // change both before the run.
    std::function<void(FakeMac&, std::vector<std::string>&)> setup;
    std::string expected;
    // Tells failures that come before the prompt from those that come out of it.
    bool prompted;
  };
  // The returned function holds its own copy of the text, since it runs long after this call has
  // returned. The text travels in a file whose path the environment gives.
  auto prompt_fails_with = [](std::string text) {
    return [text](FakeMac& mac, std::vector<std::string>& env) {
      testing_support::put(mac.folder / "prompt-error", text);
      env.push_back("VESK_FAKE_PROMPT=fail");
      env.push_back("VESK_FAKE_PROMPT_STDERR=" + (mac.folder / "prompt-error").string());
    };
  };
  // A cancelled or unanswered prompt gives 75, trouble with the drive 76, and a prompt or socket
  // that cannot be set up 70. The text that is not UTF-8 contains "cancel" and still counts as
  // another error, with an empty reason.
  const std::vector<Row> rows = {
      {"refused disk", [](FakeMac& mac, auto&) { mac.disks["disk4"]["plist"]["Internal"] = true; },
       failure("/dev/disk4 is an internal disk", 76), false},
      {"busy drive", [](FakeMac& mac, auto&) { mac.unmount_status = 1; },
       failure("macOS is still using the drive (a Finder window or Spotlight on it?); close it and try again", 76),
       false},
      {"user cancel", prompt_fails_with("0:163: execution error: User canceled. (-128)\n"),
       failure("the password prompt was cancelled", 75), true},
      {"cancel word", prompt_fails_with("Cancelled."), failure("the password prompt was cancelled", 75), true},
      {"other error", prompt_fails_with("boom\n"), failure("the drive was not opened: boom", 76), true},
      {"not UTF-8", prompt_fails_with("\xff\xfe cancel boom\n"), failure("the drive was not opened: ", 76), true},
      {"root copy fails", [](FakeMac& mac, auto&) { fs::remove(mac.folder / "devices" / "disk4"); },
       failure("the drive was not opened: execution error: vesk-rozidar-vm: cannot open /dev/disk4: No such file or "
               "directory (76)",
               76),
       true},
      {"no prompt program",
       [](FakeMac& mac, auto& env) { env.push_back("VESK_TEST_OSASCRIPT=" + (mac.folder / "no-osascript").string()); },
       failure("cannot show the macOS password prompt", 70), false},
      {"temporary folder is a file",
       [](FakeMac& mac, auto& env) {
         // No folder can be made beneath a plain file, so this fails before there is a socket.
         testing_support::put(mac.folder / "a-file", "");
         env.push_back("TMPDIR=" + (mac.folder / "a-file").string());
       },
       failure("cannot make a private socket folder", 70), false},
      {"socket path too long",
       [](FakeMac& mac, auto& env) {
         std::string base = (mac.folder / "tmp").string() + "/";
         // Pads the folder's path to 100 characters, which needs a base no longer than that. The
         // socket folder's name and "/s" add at least 19 more, beyond what a Unix socket address
         // holds.
         std::string tmpdir = base + std::string(100 - base.size(), 'l');
         // The folder has to exist, or the run would fail at making the socket folder instead of
         // at listening.
         fs::create_directories(tmpdir);
         env.push_back("TMPDIR=" + tmpdir);
       },
       failure("cannot listen for the drive", 70), false},
  };
  for (const auto& row : rows) {
    // A new fake for each row keeps one row's disks, files and prompt log out of the next.
    FakeMac mac;
    std::vector<std::string> env;
    row.setup(mac, env);
    ChildResult result = mac.run(run_argv(), env);
    EXPECT_EQ(result.err, row.expected) << row.name;
    EXPECT_EQ(result.out, "") << row.name;
    EXPECT_EQ(!mac.prompt_log().empty(), row.prompted) << row.name;
  }
}

TEST(RozidarVmHandover, APromptWithoutAnswerTimesOutAndIsEnded) {
  FakeMac mac;
  mac.clock_factor = 60;  // the 300 s limit passes in 5 s
  // Started directly, not through mac.run, because the test looks at the folder while the program
  // is still waiting.
  ChildProcess child(run_argv(), ChildOptions{mac.env({"VESK_FAKE_PROMPT=hang"}), true, (mac.folder / "cwd").string()});

  // While the prompt is up, the socket waits in a private folder of this process.
  const fs::path pid_file = mac.folder / "prompt.pid";
  // Waits at most 4 s of real time, less than the 5 s after which the prompt is ended.
  for (int i = 0; i < 800 && testing_support::slurp(pid_file).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(testing_support::slurp(pid_file).empty());
  std::vector<fs::path> folders(fs::directory_iterator(mac.folder / "tmp"), fs::directory_iterator());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(is_socket_folder_name(folders[0].filename().string(), child.pid())) << folders[0];
  struct stat info{};
  ASSERT_EQ(stat(folders[0].c_str(), &info), 0);
  // The mask also takes in the set-id and sticky bits: the owner has full access and nobody else
  // has any.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_socket(folders[0] / "s"));

  ChildResult result = child.finish(std::chrono::seconds(20));
  EXPECT_EQ(result.err, failure("the password prompt timed out", 75));
  pid_t prompt = std::stoi(testing_support::slurp(pid_file));
  // Signal 0 only asks whether the process exists. ESRCH means it has ended and been reaped, as a
  // zombie would still be found.
  EXPECT_EQ(kill(prompt, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A quote in the temporary folder's name stays inside the script's string.
TEST(RozidarVmHandover, AQuoteInTheTemporaryFolderRunsNothing) {
  FakeMac mac;
  // Unescaped, the first quote would close the script's string and the rest would run touch as a
  // command.
  const fs::path tmpdir = mac.folder / "tmp" / "x\") & \"; touch PWNED; \" & (\"";
  fs::create_directories(tmpdir);
  ChildResult result = mac.run(run_argv(), {"TMPDIR=" + tmpdir.string()});
  EXPECT_EQ(result.err, after_handover);
  EXPECT_EQ(mac.root_copy_status(), "0");
  // touch is given a relative name, so the whole fake folder is searched instead of one guessed
  // place.
  EXPECT_FALSE(appears_under(mac.folder.path(), "PWNED"));
  EXPECT_TRUE(fs::is_empty(tmpdir));
}

// Started by its bare name through PATH, the root copy is still this program, not a file of that name in
// the current folder.
TEST(RozidarVmHandover, TheRootCopyIsThisProgramWhereverItWasStartedFrom) {
  FakeMac mac;
  const fs::path decoy = mac.folder / "cwd" / "vesk-rozidar-vm-testing";
  // The decoy leaves a file behind when it runs, so its absence afterwards shows that it was not
  // started.
  testing_support::put(decoy, "#!/bin/sh\ntouch '" + (mac.folder / "DECOY-RAN").string() + "'\nexit 1\n");
  fs::permissions(decoy, fs::perms(0755));
  // env finds the program through PATH, so it starts with a bare name as its first argument. The
  // prompt's script must still give the full resolved path.
  std::vector<std::string> argv = {"/usr/bin/env", "PATH=" + fs::path(testing_copy).parent_path().string() + ":/usr/bin:/bin",
                                   "vesk-rozidar-vm-testing"};
  argv.insert(argv.end(), run_disk4.begin(), run_disk4.end());
  ChildResult result = mac.run(argv);
  EXPECT_EQ(result.err, after_handover);
  EXPECT_FALSE(fs::exists(mac.folder / "DECOY-RAN"));
  EXPECT_NE(mac.prompt_log().find("(quoted form of \"" + fs::canonical(testing_copy).string() + "\")"), std::string::npos);
}

}  // namespace
