/*
 * Runs the guest as an ordinary child process behind the Machine and MachinePlatform interfaces.
 * On the platform, add_consoles makes the pipes, an attach method sets the storage, validate
 * records the configuration and make builds a machine from it. That machine borrows the platform's
 * settings and record, so the platform must outlive it. start launches the child and hands its
 * diagnostics and pidfd to the main loop; its end is then handled in ended, whether stop, end or
 * the guest itself caused it.
 */
#include "main/machine/scripted_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "main/loop.h"
#include "main/machine/child.h"
#include "main/machine/guest_port.h"
#include "main/platform/settings.h"

namespace vesk::rozidar_vm::machine {
namespace {

using nlohmann::json;

constexpr std::uint64_t mebibyte = 1'048'576;
constexpr int console_fd = 3, control_in_fd = 4, control_out_fd = 5, block_fd = 6;

// With exceptions off, a missing or malformed file parses to a discarded value, which is no
// object, so it ends as an empty object and lookups fall back to their defaults.
json read_settings() {
  const std::string path = settings::machine_config();
  if (path.empty()) return json::object();
  std::ifstream file(path);
  json settings = json::parse(file, nullptr, false);
  return settings.is_object() ? settings : json::object();
}

// What the machine was handed, rewritten whole on every change.
class Record {
 public:
  // Changes the record in memory only; the next event or write puts it in the file.
  json& operator[](const char* key) { return record_[key]; }
  void event(const std::string& what) {
    record_["events"].push_back(what);
    write();
  }
  void write() const {
    const std::string path = settings::machine_record();
    if (path.empty()) return;
    std::ofstream(path, std::ios::trunc) << record_.dump(2) << "\n";
  }

 private:
  json record_ = {{"events", json::array()}};
};

// The contains checks must come first, since indexing a const json with an absent key is
// undefined. A reason that is not a string counts as no refusal.
std::optional<std::string> refusal(const json& settings, const char* what) {
  const json* refuse = settings.contains("refuse") ? &settings["refuse"] : nullptr;
  if (refuse == nullptr || !refuse->contains(what) || !(*refuse)[what].is_string()) return std::nullopt;
  return (*refuse)[what].get<std::string>();
}

class ScriptedMachine final : public Machine {
 public:
  ScriptedMachine(const MachineConfiguration& configuration, MachineDelegate& delegate, const json& settings,
                  Record& record)
      : configuration_(configuration), delegate_(delegate), settings_(settings), record_(record) {}

  void start(std::function<void(std::optional<std::string>)> done) override {
    record_.event("start");
    if (auto reason = refusal(settings_, "start")) return done(*reason);
    // Opened before the launch, since the child learns the socket's path from its environment.
    port_ = GuestPort::open();
    if (!port_) return done("cannot make the guest port's socket");
    int block = -1;
    if (configuration_.storage) {
      if (auto* drive = std::get_if<DriveAttachment>(&*configuration_.storage)) block = drive->fd;
      if (auto* image = std::get_if<ImageAttachment>(&*configuration_.storage)) {
        block = ::open(image->path.c_str(), O_RDWR | O_CLOEXEC);
        if (block < 0) return done(image->path + ": " + std::strerror(errno));
      }
    }
    // Port 0 is the console, which the guest only writes; port 1 is the control console with both
    // directions. add_consoles sets this order, and at() throws if the ports were not added.
    ChildLaunch launch{{configuration_.kernel, configuration_.initrd},
                   {"VESK_GUEST_CONSOLE=" + std::to_string(console_fd),
                    "VESK_GUEST_CONTROL_IN=" + std::to_string(control_in_fd),
                    "VESK_GUEST_CONTROL_OUT=" + std::to_string(control_out_fd),
                    "VESK_GUEST_CMDLINE=" + configuration_.command_line, "VESK_GUEST_SOCKET=" + port_->socket_path()},
                   {{configuration_.ports.at(0).guest_writes, console_fd},
                    {configuration_.ports.at(1).guest_reads, control_in_fd},
                    {configuration_.ports.at(1).guest_writes, control_out_fd}},
                   {}};
    if (block >= 0) {
      launch.fds.emplace_back(block, block_fd);
      launch.extra_env.push_back("VESK_GUEST_BLOCK=" + std::to_string(block_fd));
    }
    auto child = start_child(launch);
    // An image was opened here, so this copy is closed whether or not the child started; a drive's
    // descriptor came from the caller and is left open.
    if (block >= 0 && std::holds_alternative<ImageAttachment>(*configuration_.storage)) close(block);
    if (!child) return done(std::string("cannot start the guest: ") + std::strerror(errno));
    child_ = *child;
    running_ = true;
    // The parent must drop its copies of the guest's ends: while a write end stays open here, a
    // reader of that pipe sees no end of file when the guest exits. The console's guest_reads is
    // -1 and is skipped.
    for (const auto& port : configuration_.ports) {
      if (port.guest_reads >= 0) close(port.guest_reads);
      close(port.guest_writes);
    }
    // A pipe at end of file keeps polling as readable, so the watch goes once read_from returns
    // false.
    MainLoop::main().watch(child_.diagnostics, [this] {
      if (!diagnostics_.read_from(child_.diagnostics)) MainLoop::main().unwatch(child_.diagnostics);
    });
    MainLoop::main().watch(child_.pidfd, [this] { ended(); });
    record_.event("started");
    done(std::nullopt);
  }

  bool can_stop() const override { return running_; }

  // The completion waits in stop_done_ until ended has reaped the child; with no guest running it
  // is called at once.
  void stop(std::function<void()> done) override {
    record_.event("stop");
    if (settings_.value("stop", "") == "never") return;
    if (!running_) return done();
    stop_done_ = std::move(done);
    kill(child_.pid, SIGKILL);
  }

  void end() override {
    record_.event("end");
    if (running_) kill(child_.pid, SIGKILL);
  }

  void listen(std::uint32_t port, std::function<void(int)> on_connection) override {
    record_.event("listen " + std::to_string(port));
    if (port_) port_->accept_into(std::move(on_connection));
  }

 private:
  // A pidfd stays readable after the exit, so its watch is removed first. running_ turns false
  // before the callbacks, so a stop made from one sends no signal to a reaped pid. The last read
  // picks up diagnostics the loop has not delivered yet. A pending stop goes before the status, so
  // its SIGKILL is not reported as an error; otherwise status 3 without diagnostics gives "the
  // guest ended with status 3".
  void ended() {
    MainLoop::main().unwatch(child_.pidfd);
    const int status = reap(child_);
    running_ = false;
    diagnostics_.read_from(child_.diagnostics);
    record_.event("ended " + std::to_string(status));
    if (stop_done_) return std::exchange(stop_done_, nullptr)();
    if (status == 0) return delegate_.guest_did_stop();
    std::string reason = diagnostics_.line();
    delegate_.did_stop_with_error(reason.empty() ? "the guest ended with status " + std::to_string(status) : reason);
  }

  MachineConfiguration configuration_;
  MachineDelegate& delegate_;
  const json& settings_;
  Record& record_;
  std::unique_ptr<GuestPort> port_;
  Child child_;
  bool running_ = false;
  LastLine diagnostics_;
  std::function<void()> stop_done_;
};

class ScriptedPlatform final : public MachinePlatform {
 public:
  ScriptedPlatform() : settings_(read_settings()) {}

  // Members are looked up singly, so {"max_cpus": 2} alone leaves the other three at their
  // defaults. Memory is given in MiB and returned in bytes: 128 becomes 134217728.
  MachineLimits limits() const override {
    const json limits = settings_.value("limits", json::object());
    return {limits.value("min_cpus", std::int64_t{1}), limits.value("max_cpus", std::int64_t{64}),
            limits.value("min_memory_mib", std::uint64_t{128}) * mebibyte,
            limits.value("max_memory_mib", std::uint64_t{16384}) * mebibyte};
  }

  std::int64_t host_processors() const override { return settings_.value("host_cpus", std::int64_t{8}); }

  // The guest's ends go into the configuration and the opposite ends to the caller; -1 marks the
  // console as having no input.
  std::optional<ConsoleEnds> add_consoles(MachineConfiguration& configuration) override {
    int console[2], to_guest[2], from_guest[2];
    if (pipe2(console, O_CLOEXEC) != 0 || pipe2(to_guest, O_CLOEXEC) != 0 || pipe2(from_guest, O_CLOEXEC) != 0) {
      return std::nullopt;
    }
    configuration.ports = {{-1, console[1]}, {to_guest[0], from_guest[1]}};
    return ConsoleEnds{console[0], to_guest[1], from_guest[0]};
  }

  std::optional<std::string> attach_drive(MachineConfiguration& configuration, int fd) override {
    if (auto reason = refusal(settings_, "drive")) return reason;
    configuration.storage = DriveAttachment{fd};
    return std::nullopt;
  }

  std::optional<std::string> attach_image(MachineConfiguration& configuration, const std::string& path) override {
    if (auto reason = refusal(settings_, "image")) return reason;
    configuration.storage = ImageAttachment{path};
    return std::nullopt;
  }

  // The members are filled in memory and written once by the event, before the refusal is looked
  // up, so a refused configuration is recorded too.
  std::optional<std::string> validate(const MachineConfiguration& configuration) override {
    record_["kernel"] = configuration.kernel;
    record_["initrd"] = configuration.initrd;
    record_["command_line"] = configuration.command_line;
    record_["cpus"] = configuration.cpus;
    record_["memory"] = configuration.memory;
    json ports = json::array();
    for (const auto& port : configuration.ports) {
      ports.push_back({{"reads", port.guest_reads < 0 ? "null device" : "pipe"}, {"writes", "pipe"}});
    }
    record_["ports"] = ports;
    record_["storage"] = nullptr;
    if (configuration.storage) {
      if (std::holds_alternative<DriveAttachment>(*configuration.storage)) {
        record_["storage"] = {{"kind", "drive"}, {"read_only", false}, {"synchronisation", "full"}};
      } else {
        record_["storage"] = {{"kind", "image"},
                              {"path", std::get<ImageAttachment>(*configuration.storage).path},
                              {"read_only", false}};
      }
    }
    record_["network"] = configuration.network ? "NAT" : "none";
    record_["entropy"] = configuration.entropy;
    record_["socket"] = configuration.socket;
    record_["assertion"] = configuration.sleep_assertion;
    record_.event("validate");
    return refusal(settings_, "validate");
  }

  std::unique_ptr<Machine> make(const MachineConfiguration& configuration, MachineDelegate& delegate) override {
    record_.event("make");
    return std::make_unique<ScriptedMachine>(configuration, delegate, settings_, record_);
  }

 private:
  json settings_;
  Record record_;
};

}  // namespace

std::unique_ptr<MachinePlatform> scripted_platform() { return std::make_unique<ScriptedPlatform>(); }

}  // namespace vesk::rozidar_vm::machine
