// The device agent's promises to the person and the box: nothing leaves beyond what the consent allows at the
// moment of sending, a withdrawal holds everywhere and lasts or fails with a typed error, and every call gets one
// answer. Driven through the exported object with a recording shell, a loopback upload endpoint that reads at a
// set pace, a second process holding the folder and a state write that really fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/clock.h"
#include "kit/device-agent/device_agent.h"
#include "kit/device-agent/host.h"
#include "kit/json/json.h"
#include "tests/kit/device-agent/frames.h"
#include "tests/kit/device-agent/recorder.h"
#include "tests/kit/device-caps/helpers.h"
#include "tests/support/child_process.h"
#include "tests/support/file_faults.h"
#include "tests/support/temp_folder.h"

namespace vesk::kit::device_agent::withdrawal {
namespace {

namespace dc = device_caps;
namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

constexpr char kRoleVariable[] = "KESTRIN_AGENT_HOLDER_DIR";

// The box's upload endpoint: answers every PUT with 200 once its body is in, reading it `piece` bytes at a time
// with `pause` between pieces through a small receive buffer. Counts the body bytes it took.
class UploadBox {
 public:
  UploadBox(std::size_t piece, std::chrono::milliseconds pause) : piece_(piece), pause_(pause) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 16384;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 32) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("upload box cannot listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~UploadBox() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint64_t received() const { return received_; }
  std::uint64_t uploads() const { return uploads_; }

 private:
  void accept_loop() {
    // Bounded: at most 64 connections, each served on a thread of its own until the box stops.
    while (!stop_ && connections_.size() < 64) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++uploads_;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  // false when the box stops or the peer went away.
  bool readable(int fd) {
    for (int i = 0; i < 1200 && !stop_; ++i) {  // 60 s at most
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) return true;
    }
    return false;
  }
  void serve(int fd) {
    std::string head;
    char buffer[65536];
    std::size_t body_at = std::string::npos;
    while (body_at == std::string::npos && head.size() < 65536 && readable(fd)) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
      body_at = head.find("\r\n\r\n");
    }
    std::uint64_t length = 0;
    if (const auto at = head.find("Content-Length: "); at != std::string::npos)
      length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
    std::uint64_t got = body_at == std::string::npos ? 0 : head.size() - body_at - 4;
    received_ += got;
    while (got < length && readable(fd)) {
      const ssize_t n = ::read(fd, buffer, std::min<std::size_t>(piece_, sizeof buffer));
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
      received_ += static_cast<std::uint64_t>(n);
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    }
    if (got >= length) {
      static constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(fd, kOk, sizeof kOk - 1);
    }
    ::close(fd);
  }

  const std::size_t piece_;
  const std::chrono::milliseconds pause_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> uploads_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

struct Shell {
  explicit Shell(std::string base_url = "http://127.0.0.1:9", fs::path dir = {}) {
    fs::create_directories(home / "data");
    state = dir.empty() ? tmp / "state" : dir;
    config = DeviceAgentConfig{std::move(base_url), std::string(dc::testing::kPersonKey),
                               std::string(dc::testing::kOwnerKey), "Mac", home.string(), {}, "D",
                               state.string(), "1.0", "linux"};
  }
  ffi::Ref<DeviceAgent> make() {
    auto agent = DeviceAgent::create(DeviceKey::from_hex(std::string(dc::testing::kDeviceSecret)), config, platform,
                                     ui);
    agent->attach_sink(sink);
    return agent;
  }
  // Shows a prompt for `res` and answers it; the new consent's id.
  std::string consent(DeviceAgent& agent, const std::string& request_id, const std::string& cap,
                      dc::Resource res, DeviceChoice choice = DeviceChoice::ForThisTask) {
    agent.on_frame(request_frame(request_id, cap, std::move(res)));
    agent.answer(request_id, choice);
    const auto rows = agent.live_consents();
    return rows.empty() ? std::string() : rows.front().consent_id;
  }
  // The answers the box got, by call id: frames of type call_result or call_refused.
  std::map<std::string, std::vector<std::string>> answers() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& e : recorder->events()) {
      if (!e.starts_with("send ")) continue;
      const json::Value frame = json::parse(e.substr(5));
      const auto* type = frame.find("type")->if_string();
      if (*type != "call_result" && *type != "call_refused") continue;
      const json::Value* code = frame.find("code");
      out[*frame.find("call_id")->if_string()].push_back(*type + (code ? " " + *code->if_string() : ""));
    }
    return out;
  }
  // Waits (bounded) until `count` calls have their answers.
  std::map<std::string, std::vector<std::string>> answers_of(std::size_t count, std::chrono::seconds limit = 120s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto out = answers();
    while (out.size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      out = answers();
    }
    std::this_thread::sleep_for(100ms);  // a second answer would come now
    return answers();
  }
  std::optional<Persisted> on_file() {
    return read_persisted_at(state.string());
  }

  testing_support::TempFolder tmp;
  fs::path home = tmp / "home";
  fs::path state;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>(recorder);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(recorder);
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>(recorder);
  DeviceAgentConfig config;
};

// 16 calls at once, each asking for a 32 MiB file under one 64 MiB consent: the box takes at most the budget,
// and each call has one answer.
TEST(DeviceAgentWithdrawal, CallsSideBySideNeverSendMoreThanTheBudget) {
  UploadBox box(1 << 20, 0ms);
  Shell shell(box.base());
  const fs::path file = shell.home / "data" / "big.bin";
  testing_support::put(file, std::string(32u << 20, 'z'));
  auto agent = shell.make();
  const std::string id = shell.consent(*agent, "r1", "device.files.read", dc::Resource::File{file.string()});
  ASSERT_FALSE(id.empty());
  for (int i = 0; i < 16; ++i)
    agent->on_frame(call_frame("k" + std::to_string(i), id, "device.files.read", dc::Resource::File{file.string()}));
  const auto answers = shell.answers_of(16);
  ASSERT_EQ(answers.size(), 16u);
  int results = 0;
  for (const auto& [call, list] : answers) {
    EXPECT_EQ(list.size(), 1u) << call;
    if (list.front() == "call_result") ++results;
  }
  EXPECT_GE(results, 1);
  EXPECT_LE(box.received(), dc::agent::kConsentMaxBytes) << box.uploads() << " uploads";
  const auto state = agent->host().engine_state();
  ASSERT_EQ(state.held.size(), 1u);
  EXPECT_LE(state.held[0].usage.bytes, dc::agent::kConsentMaxBytes);
  EXPECT_TRUE(state.inflight.empty());
}

// The box reads slowly; the person withdraws the consent while the upload runs: the upload stops, the box never
// holds the whole file, and the call is answered once as withdrawn. Stop everything does the same.
TEST(DeviceAgentWithdrawal, AWithdrawalStopsAnUploadThatRuns) {
  for (const bool everything : {false, true}) {
    UploadBox box(65536, 20ms);
    Shell shell(box.base());
    const fs::path file = shell.home / "data" / "big.bin";
    const std::uint64_t size = 24u << 20;
    testing_support::put(file, std::string(size, 'y'));
    auto agent = shell.make();
    const std::string id = shell.consent(*agent, "r1", "device.files.read", dc::Resource::File{file.string()});
    agent->on_frame(call_frame("k1", id, "device.files.read", dc::Resource::File{file.string()}));
    for (int i = 0; i < 3000 && box.received() < (256u << 10); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(box.received(), 256u << 10) << "the upload never started";
    if (everything) {
      agent->stop_everything();
    } else {
      agent->revoke(id);
    }
    const auto answers = shell.answers_of(1);
    ASSERT_EQ(answers.count("k1"), 1u);
    EXPECT_EQ(answers.at("k1"), std::vector<std::string>{"call_refused revoked"}) << everything;
    std::this_thread::sleep_for(500ms);  // what was in the buffers still arrives
    EXPECT_LT(box.received(), size) << "the box took the whole file after the withdrawal";
  }
}

// A call under no consent is refused at once on the thread that hands the frame in, even while a call runs and
// holds a call thread: no path of it is looked at, and it waits for no thread.
TEST(DeviceAgentWithdrawal, ACallUnderNoConsentIsRefusedAtOnce) {
  Shell shell;
  shell.platform->block_clipboard = true;
  auto agent = shell.make();
  const std::string id = shell.consent(*agent, "r1", "device.clipboard.read", dc::Resource::Clipboard{});
  agent->on_frame(call_frame("k1", id, "device.clipboard.read", dc::Resource::Clipboard{}));
  ASSERT_FALSE(shell.recorder->wait_for("clipboard_read").empty());
  agent->on_frame(call_frame("k2", "no-such-consent", "device.files.read", dc::Resource::File{"/proc/self/fd/0"}));
  const auto answers = shell.answers();
  ASSERT_EQ(answers.count("k2"), 1u);
  EXPECT_EQ(answers.at("k2"), std::vector<std::string>{"call_refused no_consent"});
  shell.platform->release_clipboard();
  EXPECT_EQ(shell.answers_of(2).at("k1"), std::vector<std::string>{"call_result"});
}

// A sink that hands the agent a frame from inside its send (a shell that answers the box inline) does not
// deadlock the agent.
class InlineAnsweringSink final : public FrameSink {
 public:
  explicit InlineAnsweringSink(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  bool send(std::string frame_json) override {
    r_->add("send " + frame_json);
    if (frame_json.find("\"pong\"") != std::string::npos && depth_++ < 3)
      if (auto agent = agent_.lock()) agent->on_frame(R"({"v":1,"type":"ping","at":2})");
    return true;
  }
  std::weak_ptr<Host> agent_;

 private:
  std::shared_ptr<Recorder> r_;
  int depth_ = 0;
};

TEST(DeviceAgentWithdrawal, ASinkThatAnswersInsideSendDoesNotHoldTheAgent) {
  Shell shell;
  auto agent = DeviceAgent::create(DeviceKey::from_hex(std::string(dc::testing::kDeviceSecret)), shell.config,
                                   shell.platform, shell.ui);
  auto sink = std::make_shared<InlineAnsweringSink>(shell.recorder);
  std::shared_ptr<Host> host(agent->host().shared_from_this());
  sink->agent_ = host;
  agent->attach_sink(sink);
  std::atomic<bool> done{false};
  std::thread pinger([&] {
    agent->on_frame(R"({"v":1,"type":"ping","at":1})");
    done = true;
  });
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done) << "the agent deadlocked on its own sink";
  pinger.join();
  int pongs = 0;
  for (const auto& e : shell.recorder->events()) pongs += e.find("\"pong\"") != std::string::npos;
  EXPECT_EQ(pongs, 4);
}

// What a fresh agent would read of the folder: the consents by id with their withdrawn flag, the waiting prompts.
struct OnFile {
  std::map<std::string, bool> revoked;
  std::size_t pending = 0;
};
OnFile on_file(Shell& shell) {
  OnFile out;
  const auto persisted = shell.on_file();
  if (!persisted) return out;
  for (const auto& h : persisted->agent.held) out.revoked[h.consent.consent_id] = h.revoked;
  out.pending = persisted->agent.pending.size();
  return out;
}

// The person's acts, each with what the folder must hold after it.
struct Act {
  const char* name;
  std::function<void(DeviceAgent&, const std::string& consent)> run;
  std::function<bool(const OnFile&, const std::string& consent)> holds;
};
const Act kActs[] = {
    {"revoke", [](DeviceAgent& a, const std::string& id) { a.revoke(id); },
     [](const OnFile& f, const std::string& id) { return f.revoked.count(id) && f.revoked.at(id); }},
    {"stop_everything", [](DeviceAgent& a, const std::string&) { a.stop_everything(); },
     [](const OnFile& f, const std::string& id) { return f.revoked.count(id) && f.revoked.at(id) && f.pending == 0; }},
    {"answer", [](DeviceAgent& a, const std::string&) { a.answer("r2", DeviceChoice::AllowOnce); },
     [](const OnFile& f, const std::string&) { return f.revoked.size() == 2 && f.pending == 0; }},
};

// A consent and a waiting prompt, made by an agent that is then released.
std::string prepare(Shell& shell, DeviceAgent& agent) {
  const std::string id = shell.consent(agent, "r1", "device.clipboard.read", dc::Resource::Clipboard{});
  agent.on_frame(request_frame("r2", "device.clipboard.write", dc::Resource::Text{"hello"}));
  return id;
}

// Each act on an agent in each condition of its folder: in force in the state file when it returns, or a typed
// error; never silently dropped.
TEST(DeviceAgentWithdrawal, ThePersonsActsHoldInEveryConditionOrFailTyped) {
  for (const Act& act : kActs) {
    SCOPED_TRACE(act.name);
    {  // live
      Shell shell;
      auto agent = shell.make();
      const std::string id = prepare(shell, *agent);
      act.run(*agent, id);
      EXPECT_TRUE(act.holds(on_file(shell), id)) << "live";
    }
    {  // taken over in this process: the act goes to the live agent; the first one goes offline
      Shell shell;
      auto first = shell.make();
      const std::string id = prepare(shell, *first);
      auto second = shell.make();
      act.run(*first, id);
      EXPECT_TRUE(act.holds(on_file(shell), id)) << "taken over";
      EXPECT_EQ(second->live_consents().size(), first->live_consents().size());
      EXPECT_FALSE(first->is_online());
    }
    {  // the state cannot be written: a typed error naming the state file; the clock writes it once it can
      Shell shell;
      auto agent = shell.make();
      const std::string id = prepare(shell, *agent);
      {
        testing_support::FailingCall full(testing_support::FileCall::Fsync, std::string(kStateFile) + ".tmp",
                                          ENOSPC);
        try {
          act.run(*agent, id);
          ADD_FAILURE() << "a write that failed reported as done";
        } catch (const KitError& e) {
          const auto* io = std::get_if<KitError::Io>(&e.value);
          ASSERT_NE(io, nullptr);
          EXPECT_NE(io->detail.find(kStateFile), std::string::npos) << io->detail;
        }
        EXPECT_FALSE(act.holds(on_file(shell), id));
      }
      agent->tick();
      EXPECT_TRUE(act.holds(on_file(shell), id)) << "the clock wrote it again";
    }
  }
}

// The second process of the test below: holds the folder with an agent until its input closes or says so.
TEST(DeviceAgentHolder, Runs) {
  const char* dir = std::getenv(kRoleVariable);
  if (dir == nullptr) GTEST_SKIP() << "the second process of the withdrawal tests";
  Shell shell("http://127.0.0.1:9", dir);
  auto agent = shell.make();
  std::printf("holding %zu\n", agent->live_consents().size());
  std::fflush(stdout);
  char line[8];
  (void)!::read(0, line, sizeof line);
}

// Another process's agent keeps the folder: the person's acts wait for it and fail as Timeout, live_consents shows
// the folder's; once the process is gone, the held agent takes the folder at its next act and the act lasts.
TEST(DeviceAgentWithdrawal, AnAgentHeldByAnotherProcessFailsTypedThenActs) {
  Shell shell;
  std::string id;
  {
    auto first = shell.make();
    id = prepare(shell, *first);
  }
  kestrin_test::ChildOptions options;
  options.env = {std::string(kRoleVariable) + "=" + shell.state.string()};
  kestrin_test::ChildProcess holder({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=DeviceAgentHolder.Runs"},
                                    options);
  ASSERT_EQ(holder.line_starting("holding"), "holding 1");
  auto held = shell.make();
  EXPECT_EQ(held->live_consents().size(), 1u) << "a held agent lists what the folder holds";
  try {
    held->revoke(id);
    ADD_FAILURE() << "a withdrawal on a held folder reported as done";
  } catch (const KitError& e) {
    EXPECT_TRUE(std::holds_alternative<KitError::Timeout>(e.value));
  }
  EXPECT_FALSE(on_file(shell).revoked.at(id));
  holder.write("go\n");
  holder.finish(30s);
  held->revoke(id);
  EXPECT_TRUE(on_file(shell).revoked.at(id));
  EXPECT_TRUE(held->live_consents().empty());
}

constexpr char kRefuserVariable[] = "KESTRIN_AGENT_REFUSER_DIR";

// The second process of the test below: an agent that refuses calls under no consent, one after another, until
// it is killed (bounded, should it not be).
TEST(DeviceAgentRefuser, Runs) {
  const char* dir = std::getenv(kRefuserVariable);
  if (dir == nullptr) GTEST_SKIP() << "the second process of the audit chain test";
  Shell shell("http://127.0.0.1:9", dir);
  auto agent = shell.make();
  std::printf("refusing\n");
  std::fflush(stdout);
  for (int i = 0; i < 20000; ++i)
    agent->on_frame(call_frame("k" + std::to_string(i), "none", "device.clipboard.read", dc::Resource::Clipboard{}));
}

// A process killed at random moments while it refuses calls: after a clean start the log is one chain, and the
// state's head and count are the log's.
TEST(DeviceAgentWithdrawal, KilledProcessesLeaveOneAuditChain) {
  Shell shell;
  std::srand(static_cast<unsigned>(now_ms()));
  for (int round = 0; round < 15; ++round) {
    kestrin_test::ChildOptions options;
    options.env = {std::string(kRefuserVariable) + "=" + shell.state.string()};
    kestrin_test::ChildProcess refuser(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=DeviceAgentRefuser.Runs"}, options);
    ASSERT_EQ(refuser.line_starting("refusing"), "refusing");
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + std::rand() % 60));
    refuser.send_signal(SIGKILL);
    refuser.finish(30s);
  }
  auto agent = shell.make();
  const auto state = agent->host().engine_state();
  const std::string log = testing_support::slurp(shell.state / kAuditFile);
  const auto verdict =
      json::parse(kestrin_test::run_peer({"python3", kestrin_test::peer_path("audit_chain.py"), "verify"}, log));
  EXPECT_EQ(json::dump(*verdict.find("starts")), "[0]");
  EXPECT_EQ(json::dump(*verdict.find("breaks")), "[]");
  EXPECT_EQ(json::dump(*verdict.find("bad_hash")), "[]");
  const std::size_t whole = static_cast<std::size_t>(verdict.find("rows")->as_u64().value_or(0)) -
                            verdict.find("torn")->if_array()->size();
  EXPECT_EQ(state.local.count, whole);
  EXPECT_EQ(json::Value(state.local.head), *verdict.find("head"));
}

}  // namespace
}  // namespace vesk::kit::device_agent::withdrawal
