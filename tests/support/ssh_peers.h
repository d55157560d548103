// A developer machine's two SSH peers on 127.0.0.1, both OpenSSH's own sshd in inetd mode: the gateway
// (tests/peers/ssh_gateway.py runs `sshd -i` per connection) whose forced command logs the requested command and
// execs the machine, a second `sshd -i` with its own host key. Both trust user certificates signed by a CA that
// `ssh-keygen -s` plays, for the user running the tests.
#pragma once

#include <unistd.h>
#include <pwd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace kestrin_test {

class SshPeers {
 public:
  // How the peers behave on the next connections: each sshd reads its configuration anew.
  struct Setup {
    std::string gateway_host_key = "gw_host";  // "gw_host" or "gw_host2"
    bool gateway_trusts_ca = true;
    bool machine_trusts_ca = true;
    bool gateway_command_exits = false;  // the forced command ends at once instead of running the machine
    bool machine_gives_tty = true;       // false: the machine refuses PTY requests
    std::string machine_stand_in = "";   // a command the forced command runs in place of the machine's sshd
  };

  SshPeers() {
    keygen({"-t", "ed25519", "-N", "", "-C", "ca", "-f", path("ca")});
    keygen({"-t", "ed25519", "-N", "", "-C", "other-ca", "-f", path("other_ca")});
    keygen({"-t", "ed25519", "-N", "", "-C", "gateway", "-f", path("gw_host")});
    keygen({"-t", "ed25519", "-N", "", "-C", "gateway2", "-f", path("gw_host2")});
    keygen({"-t", "ed25519", "-N", "", "-C", "machine", "-f", path("machine_host")});
    std::filesystem::create_directory(path("home"));
    set(Setup{});
    gateway_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{python(), peer_path("ssh_gateway.py"), path("gateway_config")});
    const auto line = gateway_->read_line(std::chrono::seconds(10));
    if (!line) throw std::runtime_error("ssh gateway did not start");
    port_ = std::stoi(line->substr(line->find(':') + 1));
  }

  void set(const Setup& setup) const {
    write_config(path("machine_config"), "machine_host", setup.machine_trusts_ca ? "ca.pub" : "other_ca.pub",
                 setup.machine_gives_tty ? "" : "PermitTTY no\n");
    const std::string log = "echo \"$SSH_ORIGINAL_COMMAND\" >> " + path("gateway.log") + "; ";
    write_config(path("gateway_config"), setup.gateway_host_key, setup.gateway_trusts_ca ? "ca.pub" : "other_ca.pub",
                 "ForceCommand " + log +
                     (setup.gateway_command_exits       ? std::string("exit 0")
                      : !setup.machine_stand_in.empty() ? "exec " + setup.machine_stand_in
                                                        : "exec /usr/sbin/sshd -i -f " + path("machine_config")) +
                     "\n");
  }

  int port() const { return port_; }
  static std::string user() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "root";
  }
  // The gateway's host key as an OpenSSH public line, without its comment.
  std::string gateway_key(const std::string& name = "gw_host") const { return key_line(name + ".pub"); }
  // The certificate line of a public key file's key, signed by the CA for the user running the tests.
  std::string certify(const std::filesystem::path& public_key) {
    const std::string copy = path("device.pub");
    std::filesystem::copy_file(public_key, copy, std::filesystem::copy_options::overwrite_existing);
    keygen({"-s", path("ca"), "-I", "device", "-n", user(), "-V", "-5m:+1h", copy});
    return testing_support::slurp(path("device-cert.pub"));
  }
  // What the gateway's forced command logged, one requested command a line.
  std::string gateway_log() const { return testing_support::slurp(path("gateway.log")); }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

 private:
  // The distribution's interpreter when there is one: a version manager's shim costs seconds under load.
  static std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }
  static void keygen(std::vector<std::string> args) {
    args.insert(args.begin(), {"ssh-keygen", "-q"});
    ChildOptions options;
    options.capture_stderr = true;
    ChildProcess child(args, options);
    const auto result = child.finish(std::chrono::seconds(20));
    if (!result.exited_with(0)) throw std::runtime_error("ssh-keygen failed: " + result.err);
  }
  std::string key_line(const std::string& name) const {
    const std::string text = testing_support::slurp(dir_.path() / name);
    return text.substr(0, text.find(' ', text.find(' ') + 1));
  }
  void write_config(const std::string& file, const std::string& host_key, const std::string& ca,
                    const std::string& extra) const {
    testing_support::put(file, "HostKey " + path(host_key) + "\n" +
                                   "PidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin yes\n"
                                   "PubkeyAuthentication yes\nPasswordAuthentication no\n"
                                   "KbdInteractiveAuthentication no\nAuthorizedKeysFile none\n"
                                   "TrustedUserCAKeys " + path(ca) + "\nLogLevel ERROR\n" +
                                   // bash reads the user's rc files for a command from sshd only at shell level 1,
                                   // and a login shell reads them from $HOME: an empty one starts at once
                                   "SetEnv SHLVL=5 HOME=" + path("home") + "\n" + extra);
  }

  testing_support::TempFolder dir_;
  std::unique_ptr<ChildProcess> gateway_;
  int port_ = 0;
};

}  // namespace kestrin_test
