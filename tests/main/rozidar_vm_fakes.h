// The restore VM runner run as a child process among fakes: the disk tool, the administrator prompt and
// a folder of plain files standing for raw devices.
#pragma once

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace rozidar_test {

using kestrin_test::ChildOptions;
using kestrin_test::ChildProcess;
using kestrin_test::ChildResult;
using testing_support::TempFolder;

inline std::string program(std::string_view name) { return std::string(KESTRIN_BINARY_DIR) + "/bin/" + std::string(name); }
inline const std::string shipped = program("vesk-rozidar-vm");
inline const std::string testing_copy = program("vesk-rozidar-vm-testing");

// The user and group nobody, as the tests start a program without root rights.
inline std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// What the disk tool says of an external, whole, physical disk.
inline nlohmann::json external_disk(std::string_view name) {
  return {{"DeviceIdentifier", name}, {"WholeDisk", true}, {"Internal", false}, {"VirtualOrPhysical", "Physical"},
          {"Size", 2000398934016}};
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// A Mac made of fakes in a temporary folder: disk4 is an external drive whose device is the file
// devices/disk4; the prompt runs its command as root.
class FakeMac {
 public:
  FakeMac() {
    std::filesystem::create_directories(folder / "devices");
    std::filesystem::create_directories(folder / "tmp");
    std::filesystem::create_directories(folder / "cwd");
    disks["disk4"] = {{"plist", external_disk("disk4")}};
    testing_support::put(folder / "devices" / "disk4", std::string(4096, '\0'));
  }

  // The environment of the test copy among these fakes, with changes after it.
  std::vector<std::string> env(const std::vector<std::string>& changes = {}) const {
    testing_support::put(folder / "diskutil.json", nlohmann::json{{"disks", disks}, {"unmount_status", unmount_status}}.dump());
    std::vector<std::string> env = {
        "VESK_TEST_DISKUTIL=" + kestrin_test::peer_path("diskutil-fake"),
        "VESK_TEST_OSASCRIPT=" + kestrin_test::peer_path("osascript-fake"),
        "VESK_TEST_DEVICE_FOLDER=" + (folder / "devices").string(),
        "VESK_TEST_CLOCK_FACTOR=" + std::to_string(clock_factor),
        "VESK_FAKE_DISKUTIL_CONFIG=" + (folder / "diskutil.json").string(),
        "VESK_FAKE_DISKUTIL_LOG=" + (folder / "diskutil.log").string(),
        "VESK_FAKE_PROMPT_LOG=" + (folder / "prompt.log").string(),
        "VESK_FAKE_PROMPT_PID=" + (folder / "prompt.pid").string(),
        "VESK_FAKE_PROMPT_RESULT=" + (folder / "root-copy.status").string(),
        "TMPDIR=" + (folder / "tmp").string(),
        "VESK_TEST_MACHINE=scripted",
    };
    env.insert(env.end(), changes.begin(), changes.end());
    return env;
  }

  ChildResult run(const std::vector<std::string>& argv, const std::vector<std::string>& changes = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    ChildProcess child(argv, ChildOptions{env(changes), true, (folder / "cwd").string()});
    return child.finish(timeout);
  }

  std::string diskutil_log() const { return testing_support::slurp(folder / "diskutil.log"); }
  std::string prompt_log() const { return testing_support::slurp(folder / "prompt.log"); }
  // The exit status of the command the prompt ran as root; empty when it ran none.
  std::string root_copy_status() const { return testing_support::slurp(folder / "root-copy.status"); }
  std::string device(std::string_view name) const { return testing_support::slurp(folder / "devices" / std::string(name)); }

  TempFolder folder;
  nlohmann::json disks = nlohmann::json::object();
  int unmount_status = 0;
  int clock_factor = 1;
};

}  // namespace rozidar_test
