// The guest machine as the run configures it, seen through the scripted machine's record.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "tests/main/rozidar_run_fakes.h"

namespace {

using namespace rozidar_test;
using nlohmann::json;

// The record gives memory in bytes while --mem-mib counts in MiB, so the expected sizes are
// products: 4096 * MiB is 4,294,967,296.
constexpr std::uint64_t MiB = 1'048'576;
// The shortest guest script: it reports code 0 and nothing else, so a run ends by itself and its
// record can be read.
const std::string ends_at_once = "exit_line(0)\n";

TEST(RozidarGuestConfiguration, TheMachineGetsWhatTheRunHandsIt) {
  GuestRun guest(ends_at_once);
  // The command line carries the time in whole seconds, which no test can predict; readings on
  // both sides of the run bracket it.
  const auto before = std::time(nullptr);
  ChildResult result = guest.run("check");
  const auto after = std::time(nullptr);
  EXPECT_EQ(result.err, exit_line(0));
  EXPECT_TRUE(result.exited_with(0));
  json record = guest.record();
  std::smatch time;
  const std::string command_line = record.value("command_line", "");
  // regex_match must cover the whole text, so an extra, missing or reordered argument fails here.
  // The submatches point into command_line, which is why it is a named string that outlives them.
  ASSERT_TRUE(std::regex_match(command_line, time,
                               std::regex("console=hvc0 quiet loglevel=3 panic=-1 rdinit=/init vesk\\.mode=check "
                                          "vesk\\.time=([0-9]+)")))
      << command_line;
  EXPECT_GE(std::stoll(time[1]), before);
  EXPECT_LE(std::stoll(time[1]), after);
  // Arrays compare in order: the first port gets no input, and the second is a pipe both ways.
  EXPECT_EQ(record["ports"], json::parse(R"([{"reads":"null device","writes":"pipe"},{"reads":"pipe","writes":"pipe"}])"));
  EXPECT_EQ(record["storage"], nullptr);
  EXPECT_EQ(record["network"], "NAT");
  EXPECT_EQ(record["entropy"], true);
  EXPECT_EQ(record["socket"], true);
  EXPECT_EQ(record["assertion"], false);
  // The listener comes only once the start has completed.
  EXPECT_EQ(record["events"], json::parse(R"(["validate","make","start","started","listen 2222","ended 0"])"));
}

TEST(RozidarGuestConfiguration, ProcessorsAndMemoryFromTheOptions) {
  struct Row {
    std::vector<std::string> options;
    std::int64_t cpus;
    std::uint64_t memory;
  };
  // Processor counts are held within 1 to 8 and memory within 128 to 16384 MiB, while text that is
  // no number gives the defaults. A negative memory size also gives the default, unlike -3
  // processors, which become 1. 17592186044416 is 2^44: multiplied by 2^20 it would wrap to 0 in
  // 64 bits, so the bound has to apply before the conversion to bytes.
  const std::vector<Row> rows = {
      {{}, 4, 4096 * MiB},
      {{"--cpus", "64"}, 8, 4096 * MiB},
      {{"--cpus", "0"}, 1, 4096 * MiB},
      {{"--cpus", "-3"}, 1, 4096 * MiB},
      {{"--cpus", "many"}, 4, 4096 * MiB},
      {{"--mem-mib", "1"}, 4, 128 * MiB},
      {{"--mem-mib", "-1"}, 4, 4096 * MiB},
      {{"--mem-mib", "17592186044416"}, 4, 16384 * MiB},
      {{"--mem-mib", "99999999999999999999"}, 4, 4096 * MiB},
  };
  for (const auto& row : rows) {
    GuestRun guest(ends_at_once);
    ChildResult result = guest.run("exec", row.options);
    EXPECT_TRUE(result.exited_with(0)) << result.err;
    json record = guest.record();
    const std::string shown = ::testing::PrintToString(row.options);
    // The fallback -1 matches no row, so a record without the field fails instead of passing by
    // chance.
    EXPECT_EQ(record.value("cpus", -1), row.cpus) << shown;
    EXPECT_EQ(record.value("memory", std::uint64_t{0}), row.memory) << shown;
  }
}

TEST(RozidarGuestConfiguration, TheDriveWinsOverTheImageAndTheImageAlone) {
  // The key line the guest reads on its control console goes through its block device onto the drive.
  GuestRun both("ready()\nblock_write(0, read_line() + '\\n')\nexit_line(0)\n");
  // An image of zeros shows a stray write at any offset when it is compared whole below.
  testing_support::put(both.mac.folder / "image", std::string(4096, '\0'));
  ChildResult result =
      both.run("check", {"--disk", "disk4", "--disk-image", (both.mac.folder / "image").string()}, "escrow key line\n");
  EXPECT_EQ(result.err, exit_line(0));
  EXPECT_EQ(both.record()["storage"], json::parse(R"({"kind":"drive","read_only":false,"synchronisation":"full"})"));
  // The key line is 16 bytes with its line feed, which the script adds back after read_line.
  EXPECT_EQ(both.mac.device("disk4").substr(0, 16), "escrow key line\n");
  EXPECT_EQ(testing_support::slurp(both.mac.folder / "image"), std::string(4096, '\0'));

  GuestRun image("block_write(0, 'image-write')\nexit_line(0)\n");
  const std::string path = (image.mac.folder / "image").string();
  testing_support::put(path, std::string(4096, '\0'));
  result = image.run("check", {"--disk-image", path});
  EXPECT_EQ(result.err, exit_line(0));
  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(image.record()["storage"], (json{{"kind", "image"}, {"path", path}, {"read_only", false}}));
  EXPECT_TRUE(testing_support::slurp(path).starts_with("image-write"));
}

TEST(RozidarGuestConfiguration, EachRefusalEndsWithItsLine) {
  struct Row {
    const char* refuse;
    std::vector<std::string> options;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"validate", {}, "VM configuration refused: too many devices"},
      {"drive", {"--disk", "disk4"}, "the drive could not be attached: too many devices"},
      {"image", {"--disk-image", "/nowhere"}, "the disk image could not be attached: too many devices"},
      {"start", {}, "the restore VM did not start: too many devices"},
  };
  for (const auto& row : rows) {
    GuestRun guest(ends_at_once);
    // Each step is refused with the same reason, so the words before it must tell which step
    // failed.
    guest.machine["refuse"][row.refuse] = "too many devices";
    ChildResult result = guest.run("check", row.options);
    EXPECT_EQ(result.err, own(row.line) + exit_line(70)) << row.refuse;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.exited_with(70));
    const json events = guest.record().value("events", json::array());
    for (const auto& event : events) EXPECT_NE(event, "listen 2222") << row.refuse;
  }
}

}  // namespace
