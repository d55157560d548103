// The developer terminal against real peers: two OpenSSH sshd (the gateway, whose forced command runs the machine's
// sshd) and a certificate that ssh-keygen signed as the CA.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "src/principal/dev_terminal.h"
#include "tests/support/dev_terminal_support.h"
#include "tests/support/stream_fakes.h"
#include "tests/support/temp_folder.h"

namespace {

namespace dt = kestrin::dev_terminal;
using kestrin_test::SshPeers;
using kestrin_test::TerminalEar;
using testing_support::slurp;
using vesk::kit::ffi::Ref;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class DevTerminalSshTest : public kestrin_test::SshPeersTest {
 protected:
  Ref<kestrin::DevTerminal> open(const dt::Endpoint& endpoint) {
    return kestrin::DevTerminal::open(endpoint, pane_, ear_);
  }
  bool shows(const std::string& text) {
    return kestrin_test::eventually([&] { return pane_->text().find(text) != std::string::npos; });
  }
  std::string gateway_line() const { return "[127.0.0.1]:" + std::to_string(peers_->port()) + " "; }

  std::shared_ptr<TerminalEar> ear_ = std::make_shared<TerminalEar>();
};

TEST_F(DevTerminalSshTest, AShellOnTheMachineThroughTheGateway) {
  auto terminal = open(endpoint_);
  // Typed while connecting: written once the shell is open.
  ASSERT_TRUE(terminal->input(bytes("echo ok-$((6*7))\n")));
  ASSERT_TRUE(ear_->opened());
  EXPECT_TRUE(terminal->is_open());
  EXPECT_TRUE(shows("\nok-42")) << pane_->text();

  ASSERT_TRUE(terminal->input(bytes("echo err-$((2*3)) >&2\n")));
  EXPECT_TRUE(shows("\nerr-6")) << pane_->text();

  pane_->resize(100, 30, 8, 16);  // through the pane's sink, as a shell's resize goes
  ASSERT_TRUE(pane_->type_text("stty size", true));
  EXPECT_TRUE(shows("\n30 100")) << pane_->text();
  EXPECT_GT(ear_->changes(), 0);

  ASSERT_TRUE(terminal->input(bytes("exit\n")));
  EXPECT_EQ(ear_->closed(), std::nullopt);
  EXPECT_EQ(ear_->events(), std::vector<std::string>({"open", "closed"}));
  EXPECT_FALSE(terminal->input(bytes("x")));
  EXPECT_FALSE(terminal->is_open());
  EXPECT_TRUE(kestrin_test::eventually([] { return kestrin_test::threads_named("vesk-dev-termin") == 0; }));
  EXPECT_NE(peers_->gateway_log().find("env-7\n"), std::string::npos);
  // Trusted on first use.
  EXPECT_EQ(slurp(endpoint_.known_hosts), gateway_line() + peers_->gateway_key() + "\n");
}

// Without a PTY the machine keeps standard error apart: it comes as extended data, and shows as well.
TEST_F(DevTerminalSshTest, ARefusedPtyLeavesTheShellOpenAndStandardErrorShows) {
  peers_->set({.machine_gives_tty = false});
  auto terminal = open(endpoint_);
  ASSERT_TRUE(ear_->opened());
  ASSERT_TRUE(terminal->input(bytes("echo out-$((1+1)); echo err-$((2+1)) >&2; exit\n")));
  EXPECT_EQ(ear_->closed(), std::nullopt);
  EXPECT_NE(pane_->text().find("out-2"), std::string::npos) << pane_->text();
  EXPECT_NE(pane_->text().find("err-3"), std::string::npos) << pane_->text();
}

// A stop while the terminal connects ends it there: on_closed without an error, and never an on_open.
TEST_F(DevTerminalSshTest, StopWhileConnectingClosesWithoutErrorOrOpen) {
  auto terminal = open(endpoint_);
  terminal->stop();
  EXPECT_EQ(ear_->closed(), std::nullopt);
  EXPECT_EQ(ear_->events(), std::vector<std::string>({"closed"}));
}

TEST_F(DevTerminalSshTest, ReleasingTheTerminalStopsIt) {
  open(endpoint_);
  EXPECT_EQ(ear_->closed(), std::nullopt);
}

TEST_F(DevTerminalSshTest, ASecondTerminalTakesThePanesKeys) {
  auto first = open(endpoint_);
  ASSERT_TRUE(ear_->opened());
  auto other_ear = std::make_shared<TerminalEar>();
  auto second = kestrin::DevTerminal::open(endpoint_, pane_, other_ear);
  ASSERT_TRUE(other_ear->opened());
  ASSERT_TRUE(pane_->type_text("exit", true));
  EXPECT_EQ(other_ear->closed(), std::nullopt);
  EXPECT_TRUE(first->is_open());
  EXPECT_TRUE(first->input(bytes("exit\n")));
  EXPECT_EQ(ear_->closed(), std::nullopt);
}

// A listener on 127.0.0.1 that closes every connection at once.
class Slammer {
 public:
  Slammer() {
    const auto listener = kestrin_test::loopback_socket(4);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn >= 0) ::close(conn);
    });
  }
  ~Slammer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
  const auto unused = kestrin_test::loopback_socket(0);
  ::close(unused.fd);
  return unused.port;
}

TEST_F(DevTerminalSshTest, EachFailureEndsWithItsText) {
  const std::string other_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOhTUNmNnH8Q7ZLAFXTFB6yKYudyKzOH0PGOLeXXtc6n";
  Slammer slammer;
  struct Row {
    std::string name;
    std::function<void(dt::Endpoint&)> change;
    SshPeers::Setup setup;
    std::string_view text;
  };
  const std::vector<Row> rows = {
      {"a differing pinned key", [&](dt::Endpoint& e) { e.gateway_host_key = other_key; }, {}, dt::kGatewayIdentity},
      {"certificate x", [](dt::Endpoint& e) { e.certificate = "x"; }, {}, dt::kNoAccess},
      {"another device's certificate",
       [&](dt::Endpoint& e) {
         std::filesystem::create_directories(dir_.path() / "other");
         e.certificate = kestrin_test::certified_endpoint(*peers_, dir_.path() / "other").certificate;
       },
       {},
       dt::kGatewayRefused},
      {"a closed port", [](dt::Endpoint& e) { e.gateway_port = closed_port(); }, {}, dt::kNoGateway},
      {"an unknown host", [](dt::Endpoint& e) { e.gateway_host = "no-such-host.invalid"; }, {}, dt::kNoGateway},
      {"a listener that closes at once",
       [&](dt::Endpoint& e) { e.gateway_port = slammer.port(); },
       {},
       dt::kGatewayClosed},
      {"a gateway that does not trust the certificate",
       [](dt::Endpoint&) {},
       {.gateway_trusts_ca = false},
       dt::kGatewayRefused},
      {"a machine that does not trust the certificate",
       [](dt::Endpoint&) {},
       {.machine_trusts_ca = false},
       dt::kMachineRefused},
      {"a gateway command that exits", [](dt::Endpoint&) {}, {.gateway_command_exits = true}, dt::kMachineSilent},
  };
  for (const auto& row : rows) {
    peers_->set(row.setup);
    dt::Endpoint endpoint = endpoint_;
    endpoint.known_hosts = dir_.path() / (row.name + ".known_hosts");
    row.change(endpoint);
    auto ear = std::make_shared<TerminalEar>();
    auto terminal = kestrin::DevTerminal::open(endpoint, pane_, ear);
    terminal->input(bytes("echo never\n"));
    EXPECT_EQ(ear->closed(), std::optional<std::string>(row.text)) << row.name;
    EXPECT_EQ(ear->events(), std::vector<std::string>({"closed"})) << row.name;
  }
}

TEST_F(DevTerminalSshTest, AnotherGatewayKeyAfterTrustOnFirstUseIsRefused) {
  {
    auto terminal = open(endpoint_);
    ASSERT_TRUE(ear_->opened());
    terminal->stop();
    EXPECT_EQ(ear_->closed(), std::nullopt);
  }
  EXPECT_EQ(slurp(endpoint_.known_hosts), gateway_line() + peers_->gateway_key() + "\n");

  peers_->set({.gateway_host_key = "gw_host2"});
  auto ear = std::make_shared<TerminalEar>();
  auto terminal = kestrin::DevTerminal::open(endpoint_, pane_, ear);
  EXPECT_EQ(ear->closed(), std::optional<std::string>(dt::kGatewayIdentity));
  EXPECT_EQ(slurp(endpoint_.known_hosts), gateway_line() + peers_->gateway_key() + "\n");
}

TEST_F(DevTerminalSshTest, APinnedKeyIsUsedOverTheKnownHostsFile) {
  testing_support::put(endpoint_.known_hosts, gateway_line() + peers_->gateway_key("gw_host2") + "\n");
  endpoint_.gateway_host_key = peers_->gateway_key() + " pinned";
  auto terminal = open(endpoint_);
  ASSERT_TRUE(ear_->opened());
  terminal->stop();
  EXPECT_EQ(ear_->closed(), std::nullopt);
}

// Keys from three threads at once while the machine's terminal echoes them.
TEST_F(DevTerminalSshTest, InputFromThreeThreadsWhileTheMachineEchoes) {
  auto terminal = open(endpoint_);
  ASSERT_TRUE(ear_->opened());
  std::vector<std::thread> typists;
  for (int t = 0; t < 3; ++t) {
    typists.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        const std::string key(1, static_cast<char>('a' + t));
        if (t == 0) {
          terminal->input(bytes(key));
        } else {
          pane_->type_text(key, false);
        }
      }
    });
  }
  for (auto& typist : typists) typist.join();
  ASSERT_TRUE(
      terminal->input(bytes("\x15"
                            "echo done-$((40+2))\n")));  // ^U drops the typed line
  EXPECT_TRUE(shows("\ndone-42")) << pane_->text();
  ASSERT_TRUE(terminal->input(bytes("exit\n")));
  EXPECT_EQ(ear_->closed(), std::nullopt);
}

// A paste far larger than the channel's window and the sockets' buffers: the machine counts every byte, with a
// PTY (in raw mode, so that no byte is a line edit) and without one.
TEST_F(DevTerminalSshTest, ALargePasteReachesTheMachineWhole) {
  struct Row {
    std::size_t size;
    bool tty;
  };
  for (const Row row : {Row{1 << 20, true}, Row{1 << 20, false}, Row{8 << 20, true}, Row{8 << 20, false}}) {
    const std::string name = std::to_string(row.size) + (row.tty ? " with a PTY" : " without a PTY");
    peers_->set({.machine_gives_tty = row.tty});
    auto pane = kestrin::VtPane::create(80, 24);
    auto ear = std::make_shared<TerminalEar>();
    auto terminal = kestrin::DevTerminal::open(endpoint_, pane, ear);
    ASSERT_TRUE(ear->opened()) << name;
    // The words the test waits for are built by printf, so that a PTY's echo of the command never shows them.
    ASSERT_TRUE(terminal->input(bytes(std::string(row.tty ? "stty raw -echo; " : "") +
                                      "printf 'RE%s\\n' ADY; printf 'got-%s\\n' \"$(head -c " +
                                      std::to_string(row.size) + " | wc -c)\"\n")));
    ASSERT_TRUE(kestrin_test::eventually([&] { return pane->text().find("READY") != std::string::npos; }))
        << name << ": " << pane->text();
    std::vector<std::uint8_t> paste(row.size);
    for (std::size_t i = 0; i < paste.size(); ++i) paste[i] = static_cast<std::uint8_t>('a' + i % 26);
    ASSERT_TRUE(terminal->input(std::move(paste)));
    EXPECT_TRUE(kestrin_test::eventually(
        [&] { return pane->text().find("got-" + std::to_string(row.size)) != std::string::npos; },
        std::chrono::seconds(60)))
        << name << ": " << pane->text();
    ASSERT_TRUE(terminal->input(bytes("exit\n")));
    EXPECT_EQ(ear->closed(), std::nullopt) << name;
  }
}

// The process's parent, from /proc.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

std::string command_line(pid_t pid) {
  std::string text = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// The sockets of the TCP connections accepted on 127.0.0.1:`port`, as /proc names them ("socket:[inode]").
std::set<std::string> accepted_on(int port) {
  std::set<std::string> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (colon == std::string::npos || state != "01") continue;  // established only
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) sockets.insert("socket:[" + inode + "]");
  }
  return sockets;
}

// Whether the process holds one of the sockets.
bool holds_any(pid_t pid, const std::set<std::string>& sockets) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code unreadable;
    if (sockets.contains(std::filesystem::read_symlink(fd.path(), unreadable).string())) return true;
  }
  return false;
}

// The gateway's side of this connection, found from the machine's shell up to ssh_gateway.py: the processes that
// hold the TCP connection the gateway accepted (its sshd, and a session process of it where there is one). The
// machine's sshd, which the forced command became, reads pipes of the gateway's sshd instead; titles cannot tell
// them apart, as both name themselves "sshd: user@notty".
std::vector<pid_t> gateway_side_of(pid_t shell, int gateway_port) {
  const std::set<std::string> connections = accepted_on(gateway_port);
  std::vector<pid_t> gateway;
  for (pid_t pid = shell; pid > 1 && gateway.size() < 16; pid = parent_of(pid)) {
    if (command_line(pid).find("ssh_gateway.py") != std::string::npos) return gateway;
    if (holds_any(pid, connections)) gateway.push_back(pid);
  }
  return {};
}

// Processes stopped for the life of a test and resumed at its end.
struct Resume {
  std::vector<pid_t> pids;
  ~Resume() {
    for (const pid_t pid : pids) ::kill(pid, SIGCONT);
  }
};

class DevTerminalStalledGatewayTest : public DevTerminalSshTest {
 protected:
  // Opens a shell without a PTY and stops the gateway's side of its connection: it neither reads nor answers.
  void open_and_stop_the_gateway() {
    peers_->set({.machine_gives_tty = false});
    terminal_ = open(endpoint_);
    ASSERT_TRUE(ear_->opened());
    ASSERT_TRUE(terminal_->input(bytes("echo shell-$$\n")));
    ASSERT_TRUE(shows("shell-")) << pane_->text();
    std::smatch found;
    const std::string text = pane_->text();
    ASSERT_TRUE(std::regex_search(text, found, std::regex("shell-([0-9]+)"))) << text;
    const pid_t shell = std::stoi(found[1]);
    const std::vector<pid_t> gateway = gateway_side_of(shell, peers_->port());
    ASSERT_FALSE(gateway.empty());
    ASSERT_EQ(std::count(gateway.begin(), gateway.end(), parent_of(shell)), 0);  // the machine's sshd reads on
    for (const pid_t pid : gateway) {
      ASSERT_GT(pid, 1);
      ASSERT_EQ(::kill(pid, SIGSTOP), 0);
      resume_.pids.push_back(pid);
    }
  }

  Ref<kestrin::DevTerminal> terminal_;
  Resume resume_;
};

// A gateway that stops reading while a paste is queued for the machine: the terminal still stops.
TEST_F(DevTerminalStalledGatewayTest, StopEndsTheTerminalWhileTheGatewayReadsNothing) {
  ASSERT_NO_FATAL_FAILURE(open_and_stop_the_gateway());
  ASSERT_TRUE(terminal_->input(bytes("cat > /dev/null\n")));
  ASSERT_TRUE(terminal_->input(std::vector<std::uint8_t>(8 << 20, 'x')));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the paste meets the gateway's closed window
  terminal_->stop();
  EXPECT_EQ(ear_->closed(std::chrono::seconds(15)), std::nullopt);
  EXPECT_TRUE(kestrin_test::eventually([] { return kestrin_test::threads_named("vesk-dev-termin") == 0; }));
}

// A gateway that goes silent is given up once its keep-alives run out (here 1 s, 2 unanswered): the session ends
// as a connection that simply went away, with no error text.
TEST_F(DevTerminalStalledGatewayTest, ASilentGatewayEndsTheSessionOnceItsKeepAlivesRunOut) {
  dt::set_config_for_tests(dt::Config{.keepalive_secs = 1, .keepalive_max = 2});
  struct Reset {
    ~Reset() { dt::set_config_for_tests(std::nullopt); }
  } reset;
  ASSERT_NO_FATAL_FAILURE(open_and_stop_the_gateway());
  EXPECT_EQ(ear_->closed(std::chrono::seconds(30)), std::nullopt);
  EXPECT_EQ(ear_->events(), std::vector<std::string>({"open", "closed"}));
  EXPECT_FALSE(terminal_->is_open());
}

// A listener that blocks in on_changed while the machine keeps writing: the pump's buffer fills and it stops reading
// the gateway, keep-alive answers included. The stall outlives several keep-alive periods (here 1 s, given up after
// 2 unanswered), and the session goes on: the output written meanwhile shows, and the shell still answers.
TEST_F(DevTerminalSshTest, AListenerThatStallsOutlivesTheKeepAlives) {
  dt::set_config_for_tests(dt::Config{.keepalive_secs = 1, .keepalive_max = 2});
  struct Reset {
    ~Reset() { dt::set_config_for_tests(std::nullopt); }
  } reset;

  class StallingEar final : public kestrin::DevTerminalListener {
   public:
    StallingEar(Ref<kestrin::VtPane> pane, std::shared_ptr<TerminalEar> ear)
        : pane_(std::move(pane)), ear_(std::move(ear)) {}
    void on_open() override { ear_->on_open(); }
    void on_changed() override {
      if (!stalled_ && pane_->text().find("READY") != std::string::npos) {
        stalled_ = true;
        std::this_thread::sleep_for(std::chrono::seconds(6));
      }
      ear_->on_changed();
    }
    void on_closed(std::optional<std::string> error) override { ear_->on_closed(std::move(error)); }

   private:
    Ref<kestrin::VtPane> pane_;
    std::shared_ptr<TerminalEar> ear_;
    bool stalled_ = false;  // on the terminal thread only
  };

  auto terminal = kestrin::DevTerminal::open(endpoint_, pane_, std::make_shared<StallingEar>(pane_, ear_));
  ASSERT_TRUE(ear_->opened());
  // Far more than the sockets, the channels and the pump hold between the machine and the pane.
  ASSERT_TRUE(
      terminal->input(bytes("printf 'RE%s\\n' ADY; head -c 16000000 /dev/zero | tr '\\0' y; "
                            "printf '\\nTAIL-%s\\n' 42\n")));
  // 16 MB through the sanitizers on a busy two-core machine: a generous bound, which only a failure waits out.
  EXPECT_TRUE(kestrin_test::eventually([&] { return pane_->text().find("TAIL-42") != std::string::npos; },
                                       std::chrono::seconds(180)))
      << pane_->text();
  EXPECT_EQ(ear_->events(), std::vector<std::string>({"open"}));
  ASSERT_TRUE(terminal->input(bytes("echo after-$((6*7))\n")));
  EXPECT_TRUE(shows("\nafter-42")) << pane_->text();
  ASSERT_TRUE(terminal->input(bytes("exit\n")));
  EXPECT_EQ(ear_->closed(), std::nullopt);
}

// The last output before the shell exits reaches the pane, however the machine's final packets fall between the
// reads of standard output and standard error. Twenty shells, five at a time, within a bounded time.
TEST_F(DevTerminalSshTest, TheLastOutputBeforeTheShellExitsIsShown) {
  peers_->set({.machine_gives_tty = false});
  struct Run {
    Ref<kestrin::VtPane> pane = kestrin::VtPane::create(80, 24);
    std::shared_ptr<TerminalEar> ear = std::make_shared<TerminalEar>();
    Ref<kestrin::DevTerminal> terminal;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int runs = 0;
  while (runs < 20 && std::chrono::steady_clock::now() < end) {
    std::vector<Run> batch(5);
    for (auto& run : batch) {
      run.terminal = kestrin::DevTerminal::open(endpoint_, run.pane, run.ear);
      run.terminal->input(bytes("seq 1 30000 | sed 's/$/\\r/'; printf '\\r\\nTAIL-42'; exit\n"));
    }
    for (auto& run : batch) {
      ASSERT_EQ(run.ear->closed(), std::nullopt) << "run " << runs;
      const std::string text = run.pane->text();
      ASSERT_NE(text.find("29999\n30000\n\nTAIL-42"), std::string::npos) << "run " << runs << ": " << text;
      ++runs;
    }
  }
  EXPECT_GE(runs, 10);
}

}  // namespace
