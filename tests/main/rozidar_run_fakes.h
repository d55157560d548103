// A run of the test copy on the scripted machine: the guest is tests/peers/rozidar-guest with a script of the
// test's own, among the fakes of the hand-over.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/main/rozidar_vm_fakes.h"

namespace rozidar_test {

class GuestRun {
 public:
  explicit GuestRun(std::string script) : script_(std::move(script)) {}

  // The program's arguments for a run in `mode`, further options after them.
  std::vector<std::string> argv(const std::string& mode, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> argv = {testing_copy, "run", "--kernel", kestrin_test::peer_path("rozidar-guest"),
                                     "--initrd", script_path(), "--mode", mode};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }

  std::vector<std::string> env(const std::vector<std::string>& changes = {}) const {
    testing_support::put(mac.folder / "guest.py", script_);
    testing_support::put(mac.folder / "machine.json", machine.dump());
    std::vector<std::string> env = {
        "VESK_TEST_MACHINE=scripted",
        "VESK_TEST_MACHINE_CONFIG=" + (mac.folder / "machine.json").string(),
        "VESK_TEST_MACHINE_RECORD=" + (mac.folder / "record.json").string(),
        "VESK_GUEST_NOTES=" + (mac.folder / "notes.json").string(),
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (mac.folder / "no-bus").string(),
    };
    env.insert(env.end(), changes.begin(), changes.end());
    return mac.env(env);
  }

  std::unique_ptr<ChildProcess> start(const std::string& mode, const std::vector<std::string>& more = {},
                                      const std::vector<std::string>& changes = {}) const {
    return std::make_unique<ChildProcess>(argv(mode, more),
                                          ChildOptions{env(changes), true, (mac.folder / "cwd").string()});
  }

  // Runs to the end with `input` on standard input, then closed.
  ChildResult run(const std::string& mode, const std::vector<std::string>& more = {}, const std::string& input = "",
                  const std::vector<std::string>& changes = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    auto child = start(mode, more, changes);
    if (!input.empty()) child->write(input);
    return child->finish(timeout);
  }

  std::string script_path() const { return (mac.folder / "guest.py").string(); }
  // What the machine was handed, and what the guest noted; empty objects when there is none.
  nlohmann::json record() const { return object_in(mac.folder / "record.json"); }
  nlohmann::json notes() const { return object_in(mac.folder / "notes.json"); }

  FakeMac mac;
  nlohmann::json machine = {
      {"limits", {{"min_cpus", 1}, {"max_cpus", 64}, {"min_memory_mib", 128}, {"max_memory_mib", 16384}}},
      {"host_cpus", 8}};

 private:
  static nlohmann::json object_in(const std::filesystem::path& file) {
    auto value = nlohmann::json::parse(testing_support::slurp(file), nullptr, false);
    return value.is_object() ? value : nlohmann::json::object();
  }

  std::string script_;
};

// A Python expression for exactly these bytes.
inline std::string python_bytes(std::string_view bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back("0123456789abcdef"[c >> 4]);
    hex.push_back("0123456789abcdef"[c & 15]);
  }
  return "bytes.fromhex('" + hex + "')";
}

inline std::string exit_line(int code) { return "vesk-rozidar-vm: exit " + std::to_string(code) + "\n"; }
inline std::string own(const std::string& message) { return "vesk-rozidar-vm: " + message + "\n"; }

}  // namespace rozidar_test
