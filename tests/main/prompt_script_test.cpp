/*
 * Checks the AppleScript that prompt_script builds to run open-disk with administrator rights, and
 * shows why the paths in it must be escaped. The first test compares whole scripts for plain and
 * awkward paths. The second runs two scripts through a fake prompt, one with a raw path and one
 * from the function, and looks for the file that an injected command would create.
 */
#include "main/prompt_script.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/main/rozidar_vm_fakes.h"

namespace {

using namespace rozidar_test;
namespace vm = vesk::rozidar_vm;

const std::string tail =
    " with prompt \"VESK Kestrin needs your Mac password to hand the Rozidar drive to its restore VM. Nothing on the "
    "drive is formatted.\" with administrator privileges";

TEST(RozidarVmPromptScript, IsOneLineOfAppleScriptWithEscapedPaths) {
  struct Row {
    std::string self, socket, script;
  };
  // Backslashes and double quotes are escaped for the AppleScript string; a single quote stays as
  // it is, because "quoted form of" does the shell quoting when the script runs.
  const std::vector<Row> rows = {
      {"/Applications/VESK Kestrin.app/Contents/MacOS/vesk-rozidar-vm", "/var/folders/x1/T/vesk-rozidar-812-77/s",
       "do shell script (quoted form of \"/Applications/VESK Kestrin.app/Contents/MacOS/vesk-rozidar-vm\") & "
       "\" open-disk disk4 \" & (quoted form of \"/var/folders/x1/T/vesk-rozidar-812-77/s\")" + tail},
      {"/a\"b/vm", "/t/x\") & \"; touch PWNED; \" & (\"/s",
       "do shell script (quoted form of \"/a\\\"b/vm\") & \" open-disk disk4 \" & (quoted form of "
       "\"/t/x\\\") & \\\"; touch PWNED; \\\" & (\\\"/s\")" + tail},
      {"/a\\b/vm", "/it's/s",
       "do shell script (quoted form of \"/a\\\\b/vm\") & \" open-disk disk4 \" & (quoted form of \"/it's/s\")" + tail},
  };
  for (const auto& row : rows) EXPECT_EQ(vm::prompt_script(row.self, "disk4", row.socket), row.script) << row.self;
}

// The fake prompt reads AppleScript as the real one does: a quote in a path put in unescaped ends the
// string, and the rest runs as a command.
TEST(RozidarVmPromptScript, AnUnescapedQuoteInAPathRunsACommand) {
  TempFolder folder;
  const std::string socket_path = "/t/x\") & \"; touch PWNED; \" & (\"/s";
  const std::string unescaped = "do shell script (quoted form of \"/bin/true\") & \" open-disk disk4 \" & (quoted form of \"" +
                                socket_path + "\")" + tail;
  ChildProcess({kestrin_test::peer_path("osascript-fake"), "-e", unescaped}, ChildOptions{{}, true, folder.path()})
      .finish();
  // This proves that the fake really runs an injected command; without it, the absence checked at
  // the end would mean nothing.
  EXPECT_TRUE(std::filesystem::exists(folder / "PWNED"));

  // A file left from the first run would fail the last check whatever the second script did.
  std::filesystem::remove(folder / "PWNED");
  ChildResult escaped = ChildProcess({kestrin_test::peer_path("osascript-fake"), "-e",
                                      vm::prompt_script("/bin/true", "disk4", socket_path)},
                                     ChildOptions{{}, true, folder.path()})
                            .finish();
  EXPECT_TRUE(escaped.exited_with(0)) << escaped.err;
  EXPECT_FALSE(std::filesystem::exists(folder / "PWNED"));
}

}  // namespace
