/*
 * Runs the open-disk command of the test copy as a child process among fakes and checks its
 * messages and exit code. The cases go from a refusal without root rights, through failures at
 * several steps, to a descriptor that reaches a listening peer. Only the first test drops to
 * nobody, so the other two must themselves run as root to get past that first check.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/main/rozidar_vm_fakes.h"

namespace {

using namespace rozidar_test;

TEST(RozidarVmOpenDisk, WithoutRootRightsItStopsBeforeAnyCheck) {
  FakeMac mac;
  ChildResult result = mac.run(as_nobody({testing_copy, "open-disk", "disk4", (mac.folder / "s").string()}));
  EXPECT_EQ(result.err, "vesk-rozidar-vm: open-disk runs only from the macOS password prompt\n");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.exited_with(64)) << result.exit_code();
  // An empty log shows that the refusal came before the disk tool was asked anything.
  EXPECT_EQ(mac.diskutil_log(), "");
}

TEST(RozidarVmOpenDisk, FailuresEndWithTheirLineAndNoExitLine) {
  struct Row {
    std::string disk;
    bool device_file;
    std::string line;
    int code;
  };
  // The fakes know only disk4. The last row gets as far as an opened device and fails because
  // nothing listens on the socket, hence 70 and not 76.
  const std::vector<Row> rows = {
      {"disk9", true, "macOS does not see /dev/disk9 (unplugged?)", 76},
      {"disk4s2", true, "not a disk name: disk4s2", 76},
      {"disk4", false, "cannot open /dev/disk4: No such file or directory", 76},
      {"disk4", true, "cannot reach the waiting VM process", 70},
  };
  for (const auto& row : rows) {
    FakeMac mac;
    if (!row.device_file) std::filesystem::remove(mac.folder / "devices" / "disk4");
    ChildResult result = mac.run({testing_copy, "open-disk", row.disk, (mac.folder / "nobody-listens").string()});
    EXPECT_EQ(result.err, "vesk-rozidar-vm: " + row.line + "\n") << row.line;
    EXPECT_EQ(result.out, "") << row.line;
    EXPECT_TRUE(result.exited_with(row.code)) << row.line << " ended " << result.exit_code();
  }
}

TEST(RozidarVmOpenDisk, PassesTheDriveToTheWaitingProcess) {
  FakeMac mac;
  const std::string socket_path = (mac.folder / "s").string();
  ChildProcess peer({"python3", kestrin_test::peer_path("fd_peer.py"), "receive", socket_path});
  // Waiting for this line keeps the command from connecting before the socket exists.
  ASSERT_EQ(peer.read_line(std::chrono::seconds(10)), "listening");

  ChildResult result = mac.run({testing_copy, "open-disk", "disk4", socket_path});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.exited_with(0)) << result.exit_code();

  EXPECT_EQ(peer.read_line(std::chrono::seconds(10)), "byte=42 fds=1");
  ASSERT_TRUE(peer.wait(std::chrono::seconds(10)));
  EXPECT_TRUE(mac.device("disk4").starts_with("written through the descriptor"));
}

}  // namespace
