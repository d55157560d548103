/*
 * Runs the disk-ok command against a fake Mac whose disk tool answers from a table, and checks the
 * verdict line, the exit code and what the tool was asked. Each row takes a good description of an
 * external disk and spoils one thing, so the line printed shows which rule refused it. The last
 * test runs the shipped program with the same fake in place and shows that it is not consulted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/main/rozidar_vm_fakes.h"

namespace {

using namespace rozidar_test;
using nlohmann::json;

// Takes the plist by value, so `good` stays unchanged for the other rows.
json with(json plist, const std::string& key, json value) {
  plist[key] = std::move(value);
  return plist;
}

json without(json plist, const std::string& key) {
  plist.erase(key);
  return plist;
}

TEST(RozidarVmDiskOk, AppliesTheSixRulesInOrder) {
  const json good = external_disk("disk9");
  const std::string not_whole = "/dev/disk9 is not a whole disk";
  const std::string internal = "/dev/disk9 is an internal disk";
  const std::string unseen = "macOS does not see /dev/disk9 (unplugged?)";
  struct Row {
    std::string name;
    std::optional<json> disk;  // what the tool knows of disk9; none: it does not know it
    std::string line;
  };
  // Missing or wrongly typed values do not all count alike. Without a proper DeviceIdentifier or a
  // true WholeDisk the disk is refused as not whole, and without a false Internal it is refused as
  // internal. VirtualOrPhysical refuses only on "Virtual": when it is absent, or is the number 7,
  // the answer is still ok.
  const std::vector<Row> rows = {
      {"disk4s1", {}, "not a disk name: disk4s1"},
      {"disk1234", {}, "not a disk name: disk1234"},
      {"disk4\n", {}, "not a disk name: disk4\n"},
      {"Disk4", {}, "not a disk name: Disk4"},
      {"disk", {}, "not a disk name: disk"},
      {"disk9", {}, unseen},
      {"disk9", json{{"status", 1}, {"plist", good}}, unseen},
      {"disk9", json{{"raw", "not a property list"}}, unseen},
      {"disk9", json{{"raw", ""}}, unseen},
      {"disk9", json{{"plist", json::array({1, 2})}}, unseen},
      {"disk9", json{{"plist", without(good, "DeviceIdentifier")}}, not_whole},
      {"disk9", json{{"plist", with(good, "DeviceIdentifier", "disk4")}}, not_whole},
      {"disk9", json{{"plist", with(good, "DeviceIdentifier", 9)}}, not_whole},
      {"disk9", json{{"plist", with(good, "WholeDisk", false)}}, not_whole},
      {"disk9", json{{"plist", without(good, "WholeDisk")}}, not_whole},
      {"disk9", json{{"plist", with(good, "WholeDisk", "yes")}}, not_whole},
      {"disk9", json{{"plist", with(good, "Internal", true)}}, internal},
      {"disk9", json{{"plist", without(good, "Internal")}}, internal},
      {"disk9", json{{"plist", with(good, "Internal", "no")}}, internal},
      {"disk9", json{{"plist", with(good, "VirtualOrPhysical", "Virtual")}}, "/dev/disk9 is a virtual disk"},
      {"disk9", json{{"plist", without(good, "VirtualOrPhysical")}}, "ok"},
      {"disk9", json{{"plist", good}}, "ok"},
      {"disk9", json{{"plist", with(good, "VirtualOrPhysical", 7)}}, "ok"},
      {"disk9", json{{"plist", good}, {"binary", true}}, "ok"},
  };
  for (const auto& row : rows) {
    FakeMac mac;
    // Leaving the entry out is how a row says that the tool does not know the disk.
    if (row.disk) mac.disks["disk9"] = *row.disk;
    ChildResult result = mac.run({testing_copy, "disk-ok", row.name});
    std::string shown = "'" + row.name + "' " + (row.disk ? row.disk->dump() : "unknown");
    EXPECT_EQ(result.out, row.line + "\n") << shown;
    EXPECT_EQ(result.err, "") << shown;
    EXPECT_TRUE(result.exited_with(row.line == "ok" ? 0 : 76)) << shown << " ended " << result.exit_code();
    // A malformed name must be refused before the tool is run, so its log stays empty; a
    // well-formed one leads to exactly one query, for that device.
    bool named = row.line.rfind("not a disk name", 0) != 0;
    EXPECT_EQ(mac.diskutil_log(), named ? "info -plist /dev/" + row.name + "\n" : "") << shown;
  }
}

TEST(RozidarVmDiskOk, TheShippedProgramIgnoresTheTestSettings) {
  FakeMac mac;
  // The answer is "does not see" rather than ok, and the empty log shows that the fake tool never
  // ran.
  ChildResult result = mac.run({shipped, "disk-ok", "disk4"});
  EXPECT_EQ(result.out, "macOS does not see /dev/disk4 (unplugged?)\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.exited_with(76));
  EXPECT_EQ(mac.diskutil_log(), "");
}

}  // namespace
