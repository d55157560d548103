// One folder, one owner: every object the library keeps per folder, held by two owners at once that name the
// folder differently (the same path, a symlink, a relative path with a chdir between the two, a bind mount) or
// that live in two processes. Nothing queued is lost, nothing is sent twice, no revoked consent is live again, the
// audit log is one chain of whole lines, and no reader sees a torn file.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kit/clock.h"
#include "kit/device-agent/device_agent.h"
#include "kit/device-agent/host.h"
#include "kit/files/kit_cache.h"
#include "kit/json/json.h"
#include "src/principal/principal_chat_view.h"
#include "src/principal/principal_voice_outbox.h"
#include "src/principal/principals.h"
#include "src/store/cache.h"
#include "src/store/store_object.h"
#include "tests/kit/device-agent/frames.h"
#include "tests/kit/device-agent/recorder.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/stream_fakes.h"
#include "tests/support/temp_folder.h"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace da = vesk::kit::device_agent;
namespace dc = vesk::kit::device_caps;
using testing_support::slurp;
using testing_support::TempFolder;

constexpr char kRoleVariable[] = "KESTRIN_FOLDER_OWNER";
constexpr char kDirVariable[] = "KESTRIN_FOLDER_OWNER_DIR";
constexpr char kBaseVariable[] = "KESTRIN_FOLDER_OWNER_BASE";

// Two owners of one folder: how each names it, and what happens between the first one's making and the second's.
struct Cell {
  fs::path real;    // the files folder
  fs::path first;   // how the first owner names it
  fs::path second;  // how the second owner names it
  std::function<void()> between = [] {};
  kestrin_test::ApiPeer* peer = nullptr;
};

class NoListener final : public PrincipalChatViewListener {
 public:
  void on_chat(PrincipalChatSnapshot) override {}
};

std::shared_ptr<chat_view::Core> chat(const fs::path& files, const std::string& session, const std::string& base) {
  chat_view::Opening opening{session,
                             files / chat_view::kOutboxFile,
                             std::make_shared<NoListener>(),
                             std::make_shared<const PrincipalApi>(base, std::make_shared<kestrin_test::FakeTokens>()),
                             chat_view::disk_outbox(),
                             [] { return vesk::kit::now_ms(); }};
  return std::make_shared<chat_view::Core>(std::move(opening));
}

std::vector<PendingSend> outbox_entries(const fs::path& files) {
  return vesk::kit::json::from_text<std::vector<PendingSend>>(slurp(files / chat_view::kOutboxFile));
}

std::size_t sends_of(kestrin_test::ApiPeer& peer, const std::string& text) {
  std::size_t n = 0;
  for (const auto& r : peer.requests())
    n += r.target == "/api/principal/chat/send" && r.body.find(text) != std::string::npos;
  return n;
}

// A waiting send left from before, in the outbox file.
void leave_waiting_send(const fs::path& files, const std::string& session, const std::string& text) {
  PendingSend left{"00000000-0000-4000-8000-000000000001", session, text, vesk::kit::now_ms(), std::nullopt,
                   std::string(chat_view::kWaitingWords), false};
  testing_support::put(files / chat_view::kOutboxFile, vesk::kit::json::to_text(std::vector<PendingSend>{left}));
}

// ---- the rows: one per object kept per folder

// The preference writer: every store on the folder joins one writer, is seeded with what it holds, and the value
// handed over last is the one on disk.
void preferences(const Cell& cell) {
  const auto tokens = std::make_shared<kestrin_test::FakeTokens>();
  std::optional<vesk::kit::ffi::Ref<KestrinStore>> a =
      KestrinStore::create("http://127.0.0.1:9", cell.first.string(), tokens);
  (*a)->dispatch(Action::Select{"claude1", false});
  cell.between();
  std::optional<vesk::kit::ffi::Ref<KestrinStore>> b =
      KestrinStore::create("http://127.0.0.1:9", cell.second.string(), tokens);
  EXPECT_EQ((*b)->snapshot().selected, "claude1");
  (*a)->dispatch(Action::Select{"claude2", false});
  (*b)->dispatch(Action::Select{"claude3", false});
  (*a)->dispatch(Action::Select{"claude4", false});
  a.reset();
  b.reset();
  EXPECT_EQ(slurp(cell.real / "cache" / "pref-selected.txt"), "claude4");
}

// "state.json": the last frame saved through either owner is the one a new start reads.
void state_file(const Cell& cell) {
  const auto frame_of = [](const std::string& name) {
    StateFrame frame;
    SessionEntry entry;
    entry.name = name;
    entry.created = "c";
    frame.sessions.push_back(entry);
    return frame;
  };
  KestrinCache a(cell.first.string());
  a.save_state(frame_of("first"));
  cell.between();
  KestrinCache b(cell.second.string());
  b.save_state(frame_of("second"));
  a.save_state(frame_of("third"));
  const auto loaded = KestrinCache(cell.real.string()).load_state();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->sessions.size(), 1u);
  EXPECT_EQ(loaded->sessions[0].name, "third");
}

// write_atomic's users (here the exported cache): two writers of one key and a reader at once; every read is one
// whole value, never a mix of two writes through one temporary file.
void cache_writes(const Cell& cell) {
  const auto a = std::make_shared<vesk::kit::KitCache>(cell.first.string());
  cell.between();
  const auto b = std::make_shared<vesk::kit::KitCache>(cell.second.string());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    const std::regex whole(R"([ab]-[0-9]+-x{2000})");
    while (!done) {
      const std::string text = slurp(cell.real / "cache" / "k");
      if (!text.empty() && !std::regex_match(text, whole)) ++torn;
    }
  });
  const auto write = [](const std::shared_ptr<vesk::kit::KitCache>& cache, char who, int count) {
    for (int i = 0; i < count; ++i) cache->write("k", std::string(1, who) + "-" + std::to_string(i) + "-" +
                                                           std::string(2000 - (i % 2), 'x') + (i % 2 ? "x" : ""));
  };
  std::thread first([&] { write(a, 'a', 80); });
  write(b, 'b', 80);
  first.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

// The chat outbox: a send through each view lands in the one file, and a waiting entry opened through both views
// goes to the server once.
void chat_outbox(const Cell& cell) {
  cell.peer->script("POST", "/api/principal/chat/send", {kestrin_test::ScriptedAnswer(200, "{}", {}, 200)});
  leave_waiting_send(cell.real, "s2", "left from before");
  auto x = chat(cell.first, "s", "http://127.0.0.1:1");
  auto p = chat(cell.first, "s2", cell.peer->base());
  cell.between();
  auto y = chat(cell.second, "s", "http://127.0.0.1:1");
  auto q = chat(cell.second, "s2", cell.peer->base());
  std::thread other([&] { q->pass(); });
  p->pass();
  other.join();
  EXPECT_EQ(sends_of(*cell.peer, "left from before"), 1u);

  x->send("sent through the first view");
  y->send("sent through the second view");
  ASSERT_TRUE(kestrin_test::eventually([&] { return x.use_count() == 1 && y.use_count() == 1; }, 5s));
  std::vector<std::string> texts;
  for (const auto& entry : outbox_entries(cell.real)) texts.push_back(entry.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"left from before", "sent through the first view",
                                             "sent through the second view"}));
}

// The voice outbox: recordings queued through both objects while both pass at once are each delivered once, and
// none is lost.
void voice_outbox(const Cell& cell) {
  auto& peer = *cell.peer;
  peer.script("POST", "/api/principal/voice/presign", 200,
              R"({"uploadUrl":")" + peer.base() + R"(/up/v","publicUrl":"https://pub/v","key":"k","rid":"r"})");
  peer.script("PUT", "/up/v", 200);
  peer.script("POST", "/api/principal/voice/inject", {kestrin_test::ScriptedAnswer(200, R"({"ok":true})", {}, 30)});
  const auto tokens = std::make_shared<kestrin_test::FakeTokens>();
  const auto x = PrincipalVoiceOutbox::create(peer.base(), cell.first.string(), tokens);
  cell.between();
  const auto y = PrincipalVoiceOutbox::create(peer.base(), cell.second.string(), tokens);
  std::vector<std::string> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(x->queue("c1", {1, 2, 3}, 10, vesk::kit::now_ms()).rid);
    queued.push_back(y->queue("c1", {4, 5, 6}, 10, vesk::kit::now_ms()).rid);
  }
  const auto drain = [](const vesk::kit::ffi::Ref<PrincipalVoiceOutbox>& box) {
    for (int i = 0; i < 20 && box->flush(vesk::kit::now_ms()).remaining > 0; ++i) std::this_thread::sleep_for(10ms);
  };
  std::thread other([&] { drain(y); });
  drain(x);
  other.join();
  drain(x);
  std::map<std::string, int> delivered;
  for (const auto& r : peer.requests()) {
    if (r.target != "/api/principal/voice/inject") continue;
    for (const auto& rid : queued)
      if (r.body.find(rid) != std::string::npos) ++delivered[rid];
  }
  for (const auto& rid : queued) EXPECT_EQ(delivered[rid], 1) << rid;
  EXPECT_TRUE(x->pending().empty());
}

// The device agent: a second agent on the folder takes the first's state over while a call of the first still
// runs; the first then writes nothing, so the consents the second revoked stay revoked and the log stays one chain.
void device_agent(const Cell& cell) {
  using namespace da::testing;
  auto recorder = std::make_shared<Recorder>();
  auto platform = std::make_shared<FakePlatform>(recorder);
  auto ui = std::make_shared<RecordingUi>(recorder);
  auto sink = std::make_shared<RecordingSink>(recorder);
  const auto agent_on = [&](const fs::path& dir) {
    vesk::kit::DeviceAgentConfig config{"http://127.0.0.1:9", std::string(dc::testing::kPersonKey),
                                        std::string(dc::testing::kOwnerKey), "Mac", cell.real.string(), {}, "D",
                                        dir.string(), "1.0", "linux"};
    return vesk::kit::DeviceAgent::create(vesk::kit::DeviceKey::from_hex(std::string(dc::testing::kDeviceSecret)),
                                          config, platform, ui);
  };
  std::optional<vesk::kit::ffi::Ref<vesk::kit::DeviceAgent>> first = agent_on(cell.first);
  (*first)->attach_sink(sink);
  (*first)->on_frame(request_frame("r0", "device.files.search", dc::Resource::Folder{cell.real.string(), ""}));
  (*first)->answer("r0", vesk::kit::DeviceChoice::Always);
  (*first)->on_frame(request_frame("r1", "device.clipboard.read", dc::Resource::Clipboard{}));
  (*first)->answer("r1", vesk::kit::DeviceChoice::AllowOnce);
  const auto consents = (*first)->live_consents();
  ASSERT_EQ(consents.size(), 2u);
  platform->block_clipboard = true;
  (*first)->on_frame(call_frame("k1", consents[0].consent_id, "device.clipboard.read", dc::Resource::Clipboard{}));
  ASSERT_FALSE(recorder->wait_for("clipboard_read").empty());
  first.reset();  // the running call keeps the first agent alive
  cell.between();

  auto second = agent_on(cell.second);
  ASSERT_FALSE(second->live_consents().empty()) << "the first agent's state, taken over";
  second->stop_everything();
  EXPECT_TRUE(second->live_consents().empty());
  second->attach_sink(sink);
  platform->release_clipboard();
  std::this_thread::sleep_for(200ms);  // the first agent's call ends: it may write nothing now
  second->on_frame(request_frame("r2", "device.clipboard.read", dc::Resource::Clipboard{}));

  const auto restarted = agent_on(cell.real);
  EXPECT_TRUE(restarted->live_consents().empty()) << "a revoked consent live again";
  const std::string log = slurp(cell.real / da::kAuditFile);
  const auto verdict = vesk::kit::json::parse(
      kestrin_test::run_peer({"python3", kestrin_test::peer_path("audit_chain.py"), "verify"}, log));
  EXPECT_EQ(vesk::kit::json::dump(*verdict.find("torn")), "[]") << log;
  EXPECT_EQ(vesk::kit::json::dump(*verdict.find("starts")), "[0]") << log;
  EXPECT_EQ(vesk::kit::json::dump(*verdict.find("breaks")), "[]") << log;
}

struct Row {
  const char* name;
  void (*run)(const Cell&);
};

const Row kRows[] = {{"preference writer", preferences}, {"state.json", state_file},
                     {"write_atomic users", cache_writes}, {"chat outbox", chat_outbox},
                     {"voice outbox", voice_outbox},      {"device agent", device_agent}};

// Every row in a fresh folder under `root`, the second owner naming it through `spell`.
void run_rows(const fs::path& root, kestrin_test::ApiPeer& peer,
              const std::function<Cell(const fs::path& real, const fs::path& scratch)>& spell) {
  int n = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    peer.reset();
    const fs::path scratch = root / ("row" + std::to_string(n++));
    fs::create_directories(scratch / "files");
    Cell cell = spell(scratch / "files", scratch);
    cell.peer = &peer;
    row.run(cell);
  }
}

// Every file below a folder.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) out.push_back(entry.path().string());
  return out;
}

class FolderOwner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new kestrin_test::ApiPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  static inline kestrin_test::ApiPeer* peer_ = nullptr;
  TempFolder root_;
};

TEST_F(FolderOwner, TheSamePath) {
  run_rows(root_.path(), *peer_, [](const fs::path& real, const fs::path&) { return Cell{real, real, real}; });
}

TEST_F(FolderOwner, ASymlink) {
  run_rows(root_.path(), *peer_, [](const fs::path& real, const fs::path& scratch) {
    fs::create_directory_symlink(real, scratch / "link");
    return Cell{real, real, scratch / "link"};
  });
}

// The first owner names the folder relative to the current folder, which then changes to one where the same name
// means another folder (left empty): the first owner keeps working on the folder it opened.
TEST_F(FolderOwner, ARelativePathThenAChdir) {
  const fs::path before = fs::current_path();
  std::vector<fs::path> decoys;
  run_rows(root_.path(), *peer_, [&](const fs::path& real, const fs::path& scratch) {
    fs::create_directories(scratch / "decoy" / "files");
    decoys.push_back(scratch / "decoy" / "files");
    fs::current_path(scratch);
    return Cell{real, "files", real, [scratch] { fs::current_path(scratch / "decoy"); }};
  });
  fs::current_path(before);
  for (const auto& decoy : decoys) EXPECT_EQ(files_below(decoy), std::vector<std::string>{}) << decoy;
}

// A bind mount of the folder, in a mount namespace of the test's own: the rows run in a copy of this program.
TEST_F(FolderOwner, ABindMount) {
  kestrin_test::ChildOptions probe_options;
  probe_options.capture_stderr = true;
  kestrin_test::ChildProcess probe({"unshare", "-m", "true"}, probe_options);
  const auto probed = probe.finish(10s);
  if (!probed.exited_with(0)) GTEST_SKIP() << "no private mount namespace here (unshare -m): " << probed.err;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  kestrin_test::ChildOptions options;
  options.env = {std::string(kRoleVariable) + "=bind", std::string(kDirVariable) + "=" + root_.path().string()};
  kestrin_test::ChildProcess child({"unshare", "-m", self.string(), "--gtest_filter=FolderOwnerChild.Runs"},
                                   options);
  const auto done = child.finish(120s);
  EXPECT_TRUE(done.exited_with(0)) << done.out;
  EXPECT_NE(done.out.find("owner: bind rows ran"), std::string::npos) << done.out;
}

// ---- a second process

// What the second process does, by its role; it says what it saw on lines that begin "owner: ".
void second_process(const std::string& role) {
  const fs::path dir = std::getenv(kDirVariable);
  if (role == "bind") {
    // Mounted here, in this process's own namespace: the folder and its second name.
    kestrin_test::ApiPeer peer;
    run_rows(dir, peer, [](const fs::path& real, const fs::path& scratch) {
      fs::create_directories(scratch / "bound");
      const std::string mount = "mount --bind '" + real.string() + "' '" + (scratch / "bound").string() + "'";
      EXPECT_EQ(std::system(mount.c_str()), 0) << mount;
      return Cell{real, real, scratch / "bound"};
    });
    std::printf("owner: bind rows ran\n");
  } else if (role == "voice-sweep") {
    // Passes two hours ahead of this device's clock, as long as the parent keeps the pipe open.
    const auto box = PrincipalVoiceOutbox::fixture(dir.string());
    std::printf("owner: sweeping\n");
    std::fflush(stdout);
    for (int i = 0; i < 2000; ++i) {
      box->flush(vesk::kit::now_ms() + 7'200'000);
      pollfd in{0, POLLIN, 0};
      if (::poll(&in, 1, 0) == 1) break;
    }
  } else if (role == "chat-pass") {
    auto view = chat(dir, "s2", std::getenv(kBaseVariable));
    std::printf("owner: passing\n");
    std::fflush(stdout);
    view->pass();
  } else if (role == "agent") {
    vesk::kit::DeviceAgentConfig config{"http://127.0.0.1:9", std::string(dc::testing::kPersonKey),
                                        std::string(dc::testing::kOwnerKey), "Mac", dir.string(), {}, "D",
                                        dir.string(), "1.0", "linux"};
    auto shared = std::make_shared<da::testing::Recorder>();
    auto agent = vesk::kit::DeviceAgent::create(
        vesk::kit::DeviceKey::from_hex(std::string(dc::testing::kDeviceSecret)), config,
        std::make_shared<da::testing::FakePlatform>(shared), std::make_shared<da::testing::RecordingUi>(shared));
    agent->attach_sink(std::make_shared<da::testing::RecordingSink>(shared));
    agent->on_frame(
        da::testing::request_frame("c1", "device.files.search", dc::Resource::Folder{dir.string(), ""}));
    std::string answered = "done";
    try {
      agent->answer("c1", vesk::kit::DeviceChoice::Always);
    } catch (const vesk::kit::KitError& e) {
      answered = std::holds_alternative<vesk::kit::KitError::Timeout>(e.value) ? "timeout" : "other error";
    }
    std::printf("owner: held %d consents %zu answer %s\n", agent->start() ? 0 : 1, agent->live_consents().size(),
                answered.c_str());
    std::fflush(stdout);
    char line[8];
    if (::read(0, line, sizeof line) < 0) return;  // the parent released its agent
    // Started now, or by its own clock once the folder freed.
    (void)agent->start();
    std::printf("owner: started consents %zu\n", agent->live_consents().size());
    agent->stop();
  } else if (role == "cache-writes") {
    vesk::kit::KitCache cache(dir.string());
    for (int i = 0; i < 120; ++i) cache.write("k", "c-" + std::to_string(i) + "-" + std::string(3000, 'x'));
    std::printf("owner: wrote\n");
  }
  std::fflush(stdout);
}

TEST(FolderOwnerChild, Runs) {
  const char* role = std::getenv(kRoleVariable);
  if (role == nullptr) GTEST_SKIP() << "the second process of the folder-owner tests";
  second_process(role);
}

kestrin_test::ChildProcess second(const std::string& role, const fs::path& dir, const std::string& base = "") {
  kestrin_test::ChildOptions options;
  options.env = {std::string(kRoleVariable) + "=" + role, std::string(kDirVariable) + "=" + dir.string(),
                 std::string(kBaseVariable) + "=" + base};
  return kestrin_test::ChildProcess({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=FolderOwnerChild.Runs"},
                                    options);
}


// Another process passes two hours ahead while this one queues: every recording keeps its payload.
TEST_F(FolderOwner, ASecondProcessSweepingNeverTakesAQueuedPayload) {
  const fs::path files = root_.path();
  auto child = second("voice-sweep", files);
  ASSERT_FALSE(child.line_starting("owner: sweeping").empty());
  const auto box = PrincipalVoiceOutbox::fixture(files.string());
  for (int i = 0; i < 40; ++i) box->queue("c1", std::vector<std::uint8_t>(4000, 7), 10, vesk::kit::now_ms());
  child.close_stdin();
  child.finish(30s);
  const auto kept = box->pending();
  EXPECT_EQ(kept.size(), 40u);
  for (const auto& record : kept) EXPECT_TRUE(fs::exists(files / "voice-outbox" / (record.rid + ".bin"))) << record.rid;
}

// Two processes pass over one waiting entry at once: the server hears it once.
TEST_F(FolderOwner, ASecondProcessPassingNeverSendsAnEntryTwice) {
  peer_->reset();
  peer_->script("POST", "/api/principal/chat/send", {kestrin_test::ScriptedAnswer(200, "{}", {}, 300)});
  leave_waiting_send(root_.path(), "s2", "left from before");
  auto mine = chat(root_.path(), "s2", peer_->base());
  auto child = second("chat-pass", root_.path(), peer_->base());
  ASSERT_FALSE(child.line_starting("owner: passing").empty());
  mine->pass();
  child.finish(30s);
  EXPECT_EQ(sends_of(*peer_, "left from before"), 1u);
  for (const auto& entry : outbox_entries(root_.path())) EXPECT_TRUE(entry.accepted_at.has_value());
}

// An agent of another process on a folder this process's agent holds waits: no start, no operation, nothing
// written, the person's acts fail as a time-out, until this agent is gone.
TEST_F(FolderOwner, AnAgentOfASecondProcessWaitsForTheFolder) {
  using namespace da::testing;
  auto recorder = std::make_shared<Recorder>();
  vesk::kit::DeviceAgentConfig config{"http://127.0.0.1:9", std::string(dc::testing::kPersonKey),
                                      std::string(dc::testing::kOwnerKey), "Mac", root_.path().string(), {}, "D",
                                      root_.path().string(), "1.0", "linux"};
  std::optional<vesk::kit::ffi::Ref<vesk::kit::DeviceAgent>> mine = vesk::kit::DeviceAgent::create(
      vesk::kit::DeviceKey::from_hex(std::string(dc::testing::kDeviceSecret)), config,
      std::make_shared<FakePlatform>(recorder), std::make_shared<RecordingUi>(recorder));
  (*mine)->attach_sink(std::make_shared<RecordingSink>(recorder));
  (*mine)->on_frame(request_frame("r1", "device.files.search", dc::Resource::Folder{root_.path().string(), ""}));
  (*mine)->answer("r1", vesk::kit::DeviceChoice::Always);
  const std::string log = slurp(root_.path() / da::kAuditFile);

  auto child = second("agent", root_.path());
  // The waiting agent lists what the folder holds, and the person's answer fails as a time-out.
  EXPECT_EQ(child.line_starting("owner: held"), "owner: held 1 consents 1 answer timeout");
  EXPECT_EQ(slurp(root_.path() / da::kAuditFile), log) << "the waiting agent wrote to the log";
  mine.reset();
  child.write("go\n");
  EXPECT_EQ(child.line_starting("owner: started"), "owner: started consents 1");
  child.finish(30s);
}

// Two processes write one cache key while this one reads it: every read is one whole value.
TEST_F(FolderOwner, ASecondProcessWritingNeverTearsAFile) {
  auto child = second("cache-writes", root_.path());
  vesk::kit::KitCache cache(root_.path().string());
  const std::regex whole(R"([cp]-[0-9]+-x{3000})");
  int torn = 0;
  for (int i = 0; i < 120; ++i) {
    cache.write("k", "p-" + std::to_string(i) + "-" + std::string(3000, 'x'));
    const auto text = cache.read("k");
    if (text && !std::regex_match(*text, whole)) ++torn;
  }
  EXPECT_EQ(child.line_starting("owner: wrote"), "owner: wrote");
  child.finish(30s);
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace kestrin
