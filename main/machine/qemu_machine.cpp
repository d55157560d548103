/*
 * Runs a virtual machine as a QEMU child process and steers it over QMP, its JSON control channel.
 * `start` builds the arguments, passes the descriptors and returns; the outcome arrives later
 * through watches on the main loop. QEMU begins paused, so `answer` walks from greeting to
 * capabilities to `cont` before the start counts as done. `ended`, called when the process has
 * gone, settles a completion that is still waiting or informs the delegate. The platform class
 * fills in and checks the configuration beforehand.
 */
#include "main/machine/qemu_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "main/loop.h"
#include "main/machine/child.h"
#include "main/machine/guest_port.h"
#include "main/platform/settings.h"

namespace vesk::rozidar_vm::machine {
namespace {

using nlohmann::json;

constexpr std::uint64_t mebibyte = 1'048'576;
// The numbers these descriptors have inside QEMU, above its standard streams. The arguments and
// `launch.fds` must agree on them.
constexpr int qmp_fd = 3, hvc0_fd = 4, hvc1_fd = 5, drive_fd = 6;
// QMP answers are small; a longer unfinished line is no answer of QEMU's.
constexpr std::size_t qmp_line_limit = 1u << 20;

// A value inside one of QEMU's "key=value,..." options: every comma doubled.
std::string option_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == ',') out.push_back(',');
  }
  return out;
}

// One word for the argument splitting of QEMU's network helper (shell-like single quotes).
std::string shell_word(std::string_view text) {
  // A quote closes the word, adds an escaped quote and opens the word again: it's becomes
  // 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

bool kvm_usable() {
  const int kvm = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (kvm < 0) return false;
  close(kvm);
  return true;
}

std::optional<std::string> missing_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return access(name.c_str(), X_OK) == 0 ? std::nullopt : std::optional(name + " cannot be run");
  }
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = folders.find(':');
    std::string candidate(folders.substr(0, colon));
    if (access((candidate + "/" + name).c_str(), X_OK) == 0) return std::nullopt;
    if (colon == std::string_view::npos) return name + " is not installed";
    folders.remove_prefix(colon + 1);
  }
}

// Its state moves from `qmp_ready_` to `running_` to `exited_`. A stored completion is emptied by
// `std::exchange` as it is called, so it runs at most once.
class QemuMachine final : public Machine {
 public:
  QemuMachine(const MachineConfiguration& configuration, MachineDelegate& delegate)
      : configuration_(configuration), delegate_(delegate) {}

  void start(std::function<void(std::optional<std::string>)> done) override {
    port_ = GuestPort::open();
    if (!port_) return done("cannot make the guest port's socket");
    int qmp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, qmp) != 0) return done(std::strerror(errno));
    qmp_ = qmp[0];
    const int drive = configuration_.storage && std::holds_alternative<DriveAttachment>(*configuration_.storage)
                          ? std::get<DriveAttachment>(*configuration_.storage).fd
                          : -1;
    ChildLaunch launch;
    launch.argv = qemu_arguments(settings::qemu_path(), configuration_, {qmp_fd, hvc0_fd, hvc1_fd, drive < 0 ? -1 : drive_fd},
                               port_->folder(), kvm_usable());
    launch.fds = {{qmp[1], qmp_fd}, {configuration_.ports.at(0).guest_writes, hvc0_fd},
                {configuration_.ports.at(1).guest_writes, hvc1_fd}};
    if (drive >= 0) launch.fds.emplace_back(drive, drive_fd);
    auto child = start_child(launch);
    // QEMU has its own copy. With ours open, `qmp_` would not report the end when QEMU goes.
    close(qmp[1]);
    if (!child) return done("cannot run " + settings::qemu_path() + ": " + std::strerror(errno));
    child_ = *child;
    start_done_ = std::move(done);
    // These ends now live in QEMU; a copy left open here would keep the run's side from seeing
    // them end. In the second port both fields hold the same descriptor, so one close covers it.
    for (const auto& port : configuration_.ports) close(port.guest_writes);
    MainLoop::main().watch(child_.diagnostics, [this] {
      // An ended pipe stays readable for epoll, so it must be unwatched or the loop would spin.
      if (!diagnostics_.read_from(child_.diagnostics)) MainLoop::main().unwatch(child_.diagnostics);
    });
    MainLoop::main().watch(qmp_, [this] { read_qmp(); });
    MainLoop::main().watch(child_.pidfd, [this] { ended(); });
  }

  bool can_stop() const override { return running_ && !exited_; }

  void stop(std::function<void()> done) override {
    if (exited_ || child_.pid < 0) return done();
    stop_done_ = std::move(done);
    // QEMU takes no other command before the capabilities exchange, so until then a signal has to
    // end it. Either way `ended` calls `stop_done_`.
    if (qmp_ready_) {
      send({{"execute", "quit"}});
    } else {
      kill(child_.pid, SIGKILL);
    }
  }

  void end() override {
    if (!exited_ && child_.pid > 0) kill(child_.pid, SIGKILL);
  }

  // The port number is not used: QEMU forwards one fixed address to the one socket. Call this
  // after `start`, which makes `port_`; before that it does nothing.
  void listen(std::uint32_t, std::function<void(int)> on_connection) override {
    if (port_) port_->accept_into(std::move(on_connection));
  }

 private:
  void send(const json& command) {
    std::string line = command.dump() + "\n";
    std::string_view left = line;
    while (!left.empty()) {
      ssize_t n = ::write(qmp_, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // QEMU has gone; its exit reports it
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void read_qmp() {
    char chunk[4096];
    // Reads once per wake-up because this socket blocks; epoll reports again while more is
    // waiting. A partial line stays in `qmp_pending_` until its line feed arrives.
    ssize_t n = ::read(qmp_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      MainLoop::main().unwatch(qmp_);
      return;
    }
    qmp_pending_.append(chunk, static_cast<std::size_t>(n));
    std::size_t lf;
    while ((lf = qmp_pending_.find('\n')) != std::string::npos) {
      json message = json::parse(qmp_pending_.substr(0, lf), nullptr, false);
      qmp_pending_.erase(0, lf + 1);
      if (message.is_object()) answer(message);
    }
    if (qmp_pending_.size() > qmp_line_limit) qmp_pending_.clear();
  }

  void answer(const json& message) {
    // The type is tested first because `get` throws on a mismatch. QMP events carry no id and
    // match no branch below.
    const std::string id = message.contains("id") && message["id"].is_string() ? message["id"].get<std::string>() : "";
    if (message.contains("QMP")) {
      send({{"execute", "qmp_capabilities"}, {"id", "capabilities"}});
    } else if (id == "capabilities" && message.contains("return")) {
      qmp_ready_ = true;
      if (stop_done_) return send({{"execute", "quit"}});
      send({{"execute", "cont"}, {"id", "cont"}});
    } else if (id == "cont" && start_done_) {
      if (message.contains("return")) {
        running_ = true;
        return std::exchange(start_done_, nullptr)(std::nullopt);
      }
      std::string reason = message.value("/error/desc"_json_pointer, std::string("QEMU did not resume"));
      // The completion is taken here, so when the killed process is reaped and no stop is pending,
      // `ended` finds neither it nor `running_` and stays silent.
      kill(child_.pid, SIGKILL);
      std::exchange(start_done_, nullptr)(reason);
    }
  }

  void ended() {
    MainLoop::main().unwatch(child_.pidfd);
    MainLoop::main().unwatch(qmp_);
    const int status = reap(child_);
    exited_ = true;
    // Takes what QEMU wrote just before it ended, which the loop may not have delivered yet.
    diagnostics_.read_from(child_.diagnostics);
    std::string reason = diagnostics_.line();
    if (reason.empty()) reason = "QEMU ended with status " + std::to_string(status);
    // The order matters: a requested stop is answered first, so the delegate does not hear of it,
    // and an end during the start goes to the start's completion. After that only a running
    // machine reports, with status 0 as a normal stop and, say, 137 after SIGKILL as an error.
    if (stop_done_) return std::exchange(stop_done_, nullptr)();
    if (start_done_) return std::exchange(start_done_, nullptr)(reason);
    if (!running_) return;
    if (status == 0) return delegate_.guest_did_stop();
    delegate_.did_stop_with_error(reason);
  }

  MachineConfiguration configuration_;
  MachineDelegate& delegate_;
  std::unique_ptr<GuestPort> port_;
  Child child_;
  int qmp_ = -1;
  std::string qmp_pending_;
  bool qmp_ready_ = false;
  bool running_ = false;
  bool exited_ = false;
  LastLine diagnostics_;
  std::function<void(std::optional<std::string>)> start_done_;
  std::function<void()> stop_done_;
};

class QemuPlatform final : public MachinePlatform {
 public:
  MachineLimits limits() const override {
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
    // For example, 2097152 pages of 4096 bytes are 8 GiB. When sysconf fails with -1 the minimum
    // stands in, and the maximum below never falls under it.
    const std::uint64_t host = pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)
                                                          : 128 * mebibyte;
    return {1, 255, 128 * mebibyte, std::max(host, 128 * mebibyte)};
  }

  std::int64_t host_processors() const override { return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)); }

  std::optional<ConsoleEnds> add_consoles(MachineConfiguration& configuration) override {
    int console[2], control[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, console) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
      return std::nullopt;
    }
    // A socket pair carries both directions, so one descriptor serves a whole port, and `start`
    // passes on only `guest_writes`.
    configuration.ports = {{-1, console[1]}, {control[1], control[1]}};
    return ConsoleEnds{console[0], control[0], control[0]};
  }

  std::optional<std::string> attach_drive(MachineConfiguration& configuration, int fd) override {
    // Asks only whether the descriptor is open. Just its number is kept, so the caller must leave
    // it open until `start` has copied it into the child.
    if (fcntl(fd, F_GETFD) < 0) return std::string(std::strerror(errno));
    configuration.storage = DriveAttachment{fd};
    return std::nullopt;
  }

  std::optional<std::string> attach_image(MachineConfiguration& configuration, const std::string& path) override {
    if (access(path.c_str(), R_OK | W_OK) != 0) return path + ": " + std::strerror(errno);
    configuration.storage = ImageAttachment{path};
    return std::nullopt;
  }

  std::optional<std::string> validate(const MachineConfiguration&) override {
    if (auto missing = missing_program(settings::qemu_path())) return missing;
    return missing_program("socat");
  }

  std::unique_ptr<Machine> make(const MachineConfiguration& configuration, MachineDelegate& delegate) override {
    return std::make_unique<QemuMachine>(configuration, delegate);
  }
};

}  // namespace

std::vector<std::string> qemu_arguments(const std::string& program, const MachineConfiguration& configuration,
                                        const QemuDescriptors& fds, const std::string& port_folder, bool kvm) {
  std::vector<std::string> argv = {program, "-S", "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot"};
  if (kvm) {
    argv.insert(argv.end(), {"-accel", "kvm", "-cpu", "host"});
  } else {
    argv.insert(argv.end(), {"-accel", "tcg"});
  }
  // The division drops a remainder: 1600000000 bytes become "1525M".
  argv.insert(argv.end(), {"-smp", std::to_string(configuration.cpus), "-m",
                           std::to_string(configuration.memory / mebibyte) + "M", "-kernel", configuration.kernel,
                           "-initrd", configuration.initrd, "-append", configuration.command_line});
  argv.insert(argv.end(), {"-chardev", "socket,id=qmp,fd=" + std::to_string(fds.qmp), "-mon", "chardev=qmp,mode=control",
                           "-chardev", "socket,id=hvc0,fd=" + std::to_string(fds.hvc0), "-chardev",
                           "socket,id=hvc1,fd=" + std::to_string(fds.hvc1), "-device", "virtio-serial-pci", "-device",
                           "virtconsole,chardev=hvc0", "-device", "virtconsole,chardev=hvc1"});
  if (configuration.storage) {
    if (fds.drive >= 0 && std::holds_alternative<DriveAttachment>(*configuration.storage)) {
      // The set lets QEMU open the passed descriptor by a path. QEMU picks from a set by access
      // mode, and this one holds just the one descriptor, meant to be read-write, so falling back
      // to read-only is turned off.
      argv.insert(argv.end(), {"-add-fd", "fd=" + std::to_string(fds.drive) + ",set=1", "-drive",
                               "file=/dev/fdset/1,format=raw,if=none,id=disk,cache=writethrough,auto-read-only=off"});
    } else if (auto* image = std::get_if<ImageAttachment>(&*configuration.storage)) {
      argv.insert(argv.end(), {"-drive", "file=" + option_value(image->path) + ",format=raw,if=none,id=disk"});
    }
    argv.insert(argv.end(), {"-device", "virtio-blk-pci,drive=disk"});
  }
  if (configuration.network) {
    // Each guest connection to 10.0.2.100:2222 runs socat from inside the private folder, so that no path
    // passes through socat's own address syntax.
    const std::string connect = "sh -c 'cd \"$1\" && exec socat - UNIX-CONNECT:g' sh " + shell_word(port_folder);
    std::string netdev = "user,id=net";
    // The folder is quoted twice: by `shell_word` for the helper's word splitting, then by
    // `option_value` because the command sits inside an option. A folder /t/a,b ends up as
    // '/t/a,,b', and QEMU undoes the doubling first. The "sh" before it is $0, which makes the
    // folder $1.
    if (configuration.socket) netdev += ",guestfwd=tcp:10.0.2.100:2222-cmd:" + option_value(connect);
    argv.insert(argv.end(), {"-netdev", netdev, "-device", "virtio-net-pci,netdev=net"});
  }
  if (configuration.entropy) argv.insert(argv.end(), {"-device", "virtio-rng-pci"});
  return argv;
}

std::unique_ptr<MachinePlatform> qemu_platform() { return std::make_unique<QemuPlatform>(); }

}  // namespace vesk::rozidar_vm::machine
