// One folder shared by two processes, deleted and made again under living objects, named by a relative path before
// a chdir, or failing its flush: every object kept per folder keeps what was acknowledged, brings back nothing that
// was removed, leaves nothing half and keeps one writer per folder. (Two owners of one folder by other spellings,
// and the other objects' second-process cases, are in folder_owner_test.cpp; the restore image cache's in
// restore_refresh_test.cpp.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/age/ed25519.h"
#include "kit/clock.h"
#include "kit/files/outbox.h"
#include "kit/json/json.h"
#include "src/principal/dev_machine.h"
#include "src/principal/principal_ssh.h"
#include "src/principal/principal_chat_view.h"
#include "src/principal/principal_shell.h"
#include "src/principal/principal_voice_outbox.h"
#include "src/principal/principals.h"
#include "src/store/cache.h"
#include "src/store/store_object.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/file_faults.h"
#include "tests/support/stream_fakes.h"
#include "tests/support/temp_folder.h"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::slurp;
using testing_support::TempFolder;

constexpr char kDirVariable[] = "KESTRIN_SHARED_FOLDER_DIR";
constexpr char kBaseVariable[] = "KESTRIN_SHARED_FOLDER_BASE";
constexpr char kOffline[] = "http://127.0.0.1:1";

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

std::multiset<std::string> texts_of(const std::vector<PendingSend>& entries, const std::string& session) {
  std::multiset<std::string> out;
  for (const auto& entry : entries)
    if (entry.session == session) out.insert(entry.text);
  return out;
}

std::multiset<std::string> file_texts(const fs::path& files, const std::string& session) {
  const std::string text = slurp(files / chat_view::kOutboxFile);
  if (text.empty()) return {};
  return texts_of(vesk::kit::json::from_text<std::vector<PendingSend>>(text), session);
}

// A save that merges and changes nothing: the view's list as it stands against the file now.
std::multiset<std::string> synced(const std::shared_ptr<chat_view::Core>& view, const std::string& session) {
  view->discard("no such entry");
  return texts_of(view->snapshot().pending, session);
}

std::string joined(const std::multiset<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : "|") + t;
  return out;
}

std::size_t sends_of(kestrin_test::ApiPeer& peer, const std::string& text) {
  std::size_t n = 0;
  for (const auto& r : peer.requests())
    n += r.target == "/api/principal/chat/send" && r.body.find("\"" + text + "\"") != std::string::npos;
  return n;
}

// Whether the folder's public line is the one of its private key.
bool key_pair_whole(const fs::path& folder) {
  const auto seed = principal_ssh::openssh_private_seed(slurp(folder / "id_ed25519"));
  if (!seed) return false;
  const std::string line = slurp(folder / "id_ed25519.pub");
  return line.starts_with(
      principal_ssh::openssh_public_line(vesk::kit::age::ed25519_public_key(*seed), "vesk-kestrin laptop"));
}

// ---- the second process: chat views on the folder, driven line by line

// "send <session> <text>", "sync <session>" (answers "pending: <texts>"), "pass <session>", "machine"; each answers a
// line.
void serve_chat_commands() {
  const fs::path dir = std::getenv(kDirVariable);
  const std::string base = std::getenv(kBaseVariable);
  std::map<std::string, std::shared_ptr<chat_view::Core>> views;
  const auto view = [&](const std::string& session) {
    auto& slot = views[session];
    if (!slot) slot = chat(dir, session, base);
    return slot;
  };
  std::string line;
  for (int lines = 0; lines < 10'000 && std::getline(std::cin, line); ++lines) {
    std::istringstream words(line);
    std::string command, session;
    words >> command >> session;
    std::string text;
    std::getline(words >> std::ws, text);
    if (command == "send") {
      view(session)->send(text);
      std::printf("done\n");
    } else if (command == "sync") {
      std::printf("pending: %s\n", joined(synced(view(session), session)).c_str());
    } else if (command == "machine") {
      // The developer machine in the folder's "machine" folder, synced once by a new object.
      try {
        (void)DevMachine::create(base, std::make_shared<kestrin_test::FakeTokens>(), (dir / "machine").string(),
                                 "laptop")
            ->sync("r");
      } catch (const std::exception&) {
        // the parent sees what the folder and the server hold
      }
      std::printf("done\n");
    } else if (command == "pass") {
      view(session)->pass();
      std::printf("done\n");
    } else {
      break;
    }
    std::fflush(stdout);
  }
}

TEST(SharedFolderChild, Runs) {
  if (std::getenv(kDirVariable) == nullptr) GTEST_SKIP() << "the second process of the shared-folder tests";
  serve_chat_commands();
}

class SecondProcess {
 public:
  SecondProcess(const fs::path& dir, const std::string& base)
      : child_({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SharedFolderChild.Runs"},
               options(dir, base)) {}
  // Sends a command and gives its answer line.
  std::string ask(const std::string& command) {
    say(command);
    return answer();
  }
  // A command whose answer is read later, so that both processes work at once.
  void say(const std::string& command) { child_.write(command + "\n"); }
  std::string answer() {
    for (int lines = 0; lines < 100; ++lines) {
      const auto line = child_.read_line(30s);
      if (!line) break;
      if (*line == "done" || line->starts_with("pending: ")) return *line;
    }
    return "no answer";
  }
  void done() { child_.finish(30s); }

 private:
  static kestrin_test::ChildOptions options(const fs::path& dir, const std::string& base) {
    kestrin_test::ChildOptions o;
    o.env = {std::string(kDirVariable) + "=" + dir.string(), std::string(kBaseVariable) + "=" + base};
    return o;
  }
  kestrin_test::ChildProcess child_;
};

class SharedFolder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new kestrin_test::ApiPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { peer_->reset(); }
  static inline kestrin_test::ApiPeer* peer_ = nullptr;
  TempFolder root_;
};

// ---- two processes on one chat

// Offline, the two processes send in turn into one chat, their delivery passes running meanwhile: every send of
// both stays in the file and in both processes' lists.
TEST_F(SharedFolder, TwoProcessesSendingInTurnOfflineKeepEverySend) {
  const fs::path files = root_.path();
  SecondProcess other(files, kOffline);
  constexpr int kRounds = 20;
  std::vector<std::shared_ptr<chat_view::Core>> mine;
  for (int round = 0; round < kRounds; ++round) {
    const std::string session = "s" + std::to_string(round);
    mine.push_back(chat(files, session, kOffline));
    std::multiset<std::string> sent;
    for (int i = 0; i < 5; ++i) {
      const std::string theirs = "b" + std::to_string(round) + "-" + std::to_string(i);
      ASSERT_EQ(other.ask("send " + session + " " + theirs), "done");
      const std::string ours = "a" + std::to_string(round) + "-" + std::to_string(i);
      mine.back()->send(ours);
      sent.insert(theirs);
      sent.insert(ours);
    }
    EXPECT_EQ(file_texts(files, session), sent) << session;
    EXPECT_EQ(synced(mine.back(), session), sent) << session;
    EXPECT_EQ(other.ask("sync " + session), "pending: " + joined(sent)) << session;
  }
  other.done();
}

// A send discarded in one process stays discarded: the other process, which holds it too, never writes it back,
// whatever it saves next.
TEST_F(SharedFolder, ASendDiscardedInOneProcessNeverComesBackFromTheOther) {
  const fs::path files = root_.path();
  SecondProcess other(files, kOffline);
  for (int round = 0; round < 20; ++round) {
    const std::string session = "d" + std::to_string(round);
    const auto view = chat(files, session, kOffline);
    view->send("discard me");
    ASSERT_EQ(other.ask("sync " + session), "pending: discard me") << session;
    view->discard(view->snapshot().pending.at(0).id);
    ASSERT_EQ(other.ask("send " + session + " typed in B"), "done");
    EXPECT_EQ(file_texts(files, session), std::multiset<std::string>{"typed in B"}) << session;
    EXPECT_EQ(other.ask("sync " + session), "pending: typed in B") << session;
    EXPECT_EQ(synced(view, session), std::multiset<std::string>{"typed in B"}) << session;
  }
  other.done();
}

// Online: while one process's pass sends, the other sends into the same chat. The server hears each send once,
// and neither process drops the other's entry.
TEST_F(SharedFolder, TwoProcessesSendingOnlineEachReachTheServerOnce) {
  const fs::path files = root_.path();
  peer_->script("POST", "/api/principal/chat/send", {kestrin_test::ScriptedAnswer(200, "{}", {}, 120)});
  SecondProcess other(files, peer_->base());
  std::vector<std::string> texts;
  std::vector<std::shared_ptr<chat_view::Core>> views;
  for (int round = 0; round < 20; ++round) {
    const std::string session = "o" + std::to_string(round);
    views.push_back(chat(files, session, peer_->base()));
    views.back()->send("from A " + std::to_string(round));
    ASSERT_EQ(other.ask("send " + session + " typed in B " + std::to_string(round)), "done");
    texts.push_back("from A " + std::to_string(round));
    texts.push_back("typed in B " + std::to_string(round));
  }
  EXPECT_TRUE(kestrin_test::eventually(
      [&] {
        return std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return sends_of(*peer_, t) > 0; });
      },
      30s));
  for (const auto& text : texts) EXPECT_EQ(sends_of(*peer_, text), 1u) << text;
  other.done();
}

// Two processes without a key sync the developer machine of one folder at once, 20 rounds: one key pair is made,
// whole, and both register that one key.
TEST_F(SharedFolder, TwoProcessesSyncingOneDeveloperMachineMakeOneWholeKeyPair) {
  const fs::path machine = root_.path() / "machine";
  peer_->script("POST", "/api/principal/ssh/key", 200, R"({"session_id":"ab-12","status":"pending"})");
  SecondProcess other(root_.path(), peer_->base());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(machine);
    const std::size_t before = peer_->requests().size();
    other.say("machine");
    EXPECT_TRUE(std::holds_alternative<DevMachineState::Pending>(
        DevMachine::create(peer_->base(), std::make_shared<kestrin_test::FakeTokens>(), machine.string(), "laptop")
            ->sync("r")
            .value));
    ASSERT_EQ(other.answer(), "done");
    EXPECT_TRUE(key_pair_whole(machine));
    const auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), before + 2);
    const std::string line = slurp(machine / "id_ed25519.pub");
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].body.find(line.substr(0, line.size() - 1)), std::string::npos) << requests[i].body;
    }
  }
  other.done();
}

// One chat's send held by the server does not hold up another chat's: the second chat's message reaches the server
// within a quarter of the hold (both times on the server's clock).
TEST_F(SharedFolder, AHeldSendOfOneChatNeverHoldsUpAnother) {
  constexpr int kHoldMs = 4000;
  peer_->script("POST", "/api/principal/chat/send",
                {kestrin_test::ScriptedAnswer(200, "{}", {}, kHoldMs), kestrin_test::ScriptedAnswer(200, "{}")});
  const auto s = chat(root_.path(), "s", peer_->base());
  const auto t = chat(root_.path(), "t", peer_->base());
  s->send("slow in s");
  ASSERT_TRUE(kestrin_test::eventually([&] { return sends_of(*peer_, "slow in s") == 1; }, 10s));
  t->send("quick in t");
  ASSERT_TRUE(kestrin_test::eventually([&] { return sends_of(*peer_, "quick in t") == 1; }, 2 * kHoldMs * 1ms));
  double slow_at = 0, quick_at = 0;
  for (const auto& r : peer_->requests()) {
    if (r.body.find("slow in s") != std::string::npos) slow_at = r.at_ms;
    if (r.body.find("quick in t") != std::string::npos) quick_at = r.at_ms;
  }
  EXPECT_LT((quick_at - slow_at) / kHoldMs, 0.25);
}

// ---- the table: each object per folder under each change of its folder

enum class Change { Remade, RelativeThenChdir, FlushFails };

const char* name_of(Change change) {
  switch (change) {
    case Change::Remade:
      return "folder deleted and made again";
    case Change::RelativeThenChdir:
      return "relative path then chdir";
    case Change::FlushFails:
      return "folder flush failure";
  }
  return "";
}

// The files folder and what the change does to it; the object under test names the folder `named`.
struct Cell {
  fs::path real;   // the files folder
  fs::path named;  // how the object names it
  fs::path decoy;  // for a chdir: where `named` leads afterwards (left empty)
  Change change;
  std::function<void()> apply;  // the change, between the object's first and second use
  kestrin_test::ApiPeer* peer = nullptr;
};

int threads_named(const std::string& prefix) {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    n += name.starts_with(prefix);
  }
  return n;
}

std::vector<std::string> names_below(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(fs::relative(it->path(), folder).string());
  return out;
}

// The preferences: one writer thread for the folder across the change, and the value handed over last is on disk.
void preferences(const Cell& cell) {
  const auto tokens = std::make_shared<kestrin_test::FakeTokens>();
  // The writer of an earlier cell ends once its stores are gone.
  ASSERT_TRUE(kestrin_test::eventually([] { return threads_named("kestrin-prefs") == 0; }, 10s));
  std::optional<vesk::kit::ffi::Ref<KestrinStore>> a = KestrinStore::create(kOffline, cell.named.string(), tokens);
  (*a)->dispatch(Action::Select{"claude1", false});
  {
    std::optional<testing_support::FailingCall> failing;
    if (cell.change == Change::FlushFails) failing.emplace(testing_support::FileCall::Fsync, "/cache", EIO);
    (*a)->dispatch(Action::Select{"claude2", false});
    if (cell.change != Change::FlushFails) cell.apply();
  }
  std::optional<vesk::kit::ffi::Ref<KestrinStore>> b = KestrinStore::create(kOffline, cell.real.string(), tokens);
  (*b)->dispatch(Action::Select{"claude3", false});
  EXPECT_LE(threads_named("kestrin-prefs"), 1) << "one writer for the folder";
  a.reset();
  b.reset();
  EXPECT_EQ(slurp(cell.real / "cache" / "pref-selected.txt"), "claude3");
}

// "state.json": a save after the change is the frame a new start reads, whole.
void state_file(const Cell& cell) {
  const auto frame_of = [](const std::string& name) {
    StateFrame frame;
    SessionEntry entry;
    entry.name = name;
    entry.created = "c";
    frame.sessions.push_back(entry);
    return frame;
  };
  KestrinCache a(cell.named.string());
  a.save_state(frame_of("first"));
  {
    std::optional<testing_support::FailingCall> failing;
    if (cell.change == Change::FlushFails) failing.emplace(testing_support::FileCall::Fsync, "/cache", EIO);
    a.save_state(frame_of("second"));
    if (cell.change != Change::FlushFails) cell.apply();
  }
  if (cell.change == Change::FlushFails) {
    EXPECT_TRUE(KestrinCache(cell.real.string()).load_state()) << "a whole frame";
  }
  a.save_state(frame_of("third"));
  const auto loaded = KestrinCache(cell.real.string()).load_state();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->sessions.size(), 1u);
  EXPECT_EQ(loaded->sessions[0].name, "third");
}

// The chat outbox, through the principal shell: every send before and after the change is kept in the folder the
// shell was made with, and a view opened later on the same shell lists them; a send whose flush fails is refused.
void chat_outbox(const Cell& cell) {
  const auto shell = PrincipalShell::create(kOffline, cell.named.string(), std::make_shared<kestrin_test::FakeTokens>());
  auto view = shell->open_chat("s", std::make_shared<NoListener>());
  view->send("before");
  {
    std::optional<testing_support::FailingCall> failing;
    if (cell.change == Change::FlushFails) {
      failing.emplace(testing_support::FileCall::Fsync, "/" + cell.real.filename().string(), EIO);
      EXPECT_THROW(view->send("during"), KestrinError);
    } else {
      cell.apply();
      view->send("during");
    }
  }
  view->send("after");
  const std::multiset<std::string> all = cell.change == Change::FlushFails
                                             ? std::multiset<std::string>{"before", "after"}
                                             : std::multiset<std::string>{"before", "during", "after"};
  EXPECT_EQ(file_texts(cell.real, "s"), all);
  auto again = shell->open_chat("s", std::make_shared<NoListener>());
  EXPECT_EQ(texts_of(again->snapshot().pending, "s"), all);
  again->send("last");
  EXPECT_EQ(file_texts(cell.real, "s").count("last"), 1u);
}

// The voice outbox: a queue after the change is kept, and a queue that fails leaves nothing.
void voice_outbox(const Cell& cell) {
  const auto box = PrincipalVoiceOutbox::fixture(cell.named.string());
  box->queue("c1", {1, 2, 3}, 10, vesk::kit::now_ms());
  if (cell.change == Change::FlushFails) {
    // The record's rename reached the folder before its flush failed.
    testing_support::FailingCall failing(testing_support::FileCall::Fsync, "/voice-outbox", EIO, 1);
    EXPECT_THROW(box->queue("c1", {4, 5, 6}, 10, vesk::kit::now_ms()), KestrinError);
  } else {
    if (cell.change == Change::Remade) fs::remove_all(cell.real / "voice-outbox");
    cell.apply();
    if (cell.change == Change::Remade) fs::create_directories(cell.real / "voice-outbox");
    box->queue("c1", {4, 5, 6}, 10, vesk::kit::now_ms());
  }
  const std::size_t kept = cell.change == Change::RelativeThenChdir ? 2 : 1;
  const auto pending = box->pending();
  EXPECT_EQ(pending.size(), kept);
  EXPECT_EQ(names_below(cell.real / "voice-outbox").size(), 2 * kept) << "a record and a payload each";
  for (const auto& record : pending) EXPECT_TRUE(fs::exists(box->payload_path(record.rid))) << record.rid;
}

// The kit's durable outbox: entries enqueued before and after the change are in the file it was made with.
void durable_outbox(const Cell& cell) {
  const auto outbox = vesk::kit::Outbox::create((cell.named / "outbox.json").string());
  outbox->enqueue(R"({"n":1})", "one");
  std::optional<testing_support::FailingCall> failing;
  if (cell.change == Change::FlushFails) {
    failing.emplace(testing_support::FileCall::Fsync, "/" + cell.real.filename().string(), EIO);
    EXPECT_ANY_THROW(outbox->enqueue(R"({"n":2})", "two"));
    failing.reset();
  } else {
    cell.apply();
    outbox->enqueue(R"({"n":2})", "two");
  }
  outbox->enqueue(R"({"n":3})", "three");
  std::set<std::string> ids;
  for (const auto& item : outbox->load()) ids.insert(item.id);
  // The folder's deletion took "one" with it; a flush that failed after the rename reported "two" and kept it.
  const std::set<std::string> want = cell.change == Change::Remade ? std::set<std::string>{"two", "three"}
                                                                   : std::set<std::string>{"one", "two", "three"};
  EXPECT_EQ(ids, want);
  EXPECT_TRUE(fs::exists(cell.real / "outbox.json"));
}

// The developer machine: its key and record are written into the folder it was made with, also after the change;
// a key pair whose write failed at the folder's flush is not left half, and the next sync makes a whole one.
void developer_machine(const Cell& cell) {
  cell.peer->script("POST", "/api/principal/ssh/key", 200, R"({"session_id":"ab-12","status":"pending"})");
  const auto machine = DevMachine::create(cell.peer->base(), std::make_shared<kestrin_test::FakeTokens>(),
                                          cell.named.string(), "laptop");
  if (cell.change == Change::FlushFails) {
    const std::size_t requests = cell.peer->requests().size();
    {
      // The first flush (the private key's) passes; the second, after the public line's rename, fails.
      testing_support::FailingCall failing(testing_support::FileCall::Fsync, "/" + cell.real.filename().string(),
                                           EIO, 1);
      EXPECT_THROW(machine->sync("r"), KestrinError);
    }
    EXPECT_EQ(names_below(cell.real), std::vector<std::string>{}) << "no half key pair";
    EXPECT_EQ(cell.peer->requests().size(), requests) << "nothing sent";
    EXPECT_TRUE(std::holds_alternative<DevMachineState::Pending>(machine->sync("r").value));
    EXPECT_TRUE(key_pair_whole(cell.real));
    EXPECT_TRUE(fs::exists(cell.real / "machine.json"));
    return;
  }
  EXPECT_TRUE(std::holds_alternative<DevMachineState::Pending>(machine->sync("r").value));
  cell.apply();
  EXPECT_EQ(machine->folder(), cell.real.string());
  EXPECT_TRUE(std::holds_alternative<DevMachineState::Pending>(machine->sync("r").value));
  EXPECT_TRUE(key_pair_whole(cell.real));
  EXPECT_TRUE(fs::exists(cell.real / "machine.json"));
}

struct Row {
  const char* name;
  void (*run)(const Cell&);
};

const Row kRows[] = {{"preferences", preferences},
                     {"state.json", state_file},
                     {"chat outbox", chat_outbox},
                     {"voice outbox", voice_outbox},
                     {"durable outbox", durable_outbox},
                     {"developer machine files", developer_machine}};

TEST_F(SharedFolder, EveryObjectKeptPerFolderHoldsUnderEveryChangeOfItsFolder) {
  const fs::path before = fs::current_path();
  int n = 0;
  for (const Change change : {Change::Remade, Change::RelativeThenChdir, Change::FlushFails}) {
    for (const Row& row : kRows) {
      SCOPED_TRACE(std::string(row.name) + ", " + name_of(change));
      const fs::path scratch = root_.path() / ("cell" + std::to_string(n++));
      fs::create_directories(scratch / "files");
      Cell cell{scratch / "files", scratch / "files", scratch / "decoy" / "files", change, [] {}, peer_};
      if (change == Change::Remade) {
        cell.apply = [real = cell.real] {
          // A living object may write into the folder while it goes: tried again, a bounded number of times.
          std::error_code ec;
          for (int tries = 0; tries < 50 && (fs::remove_all(real, ec), ec); ++tries) std::this_thread::sleep_for(10ms);
          fs::create_directories(real);
        };
      } else if (change == Change::RelativeThenChdir) {
        fs::create_directories(cell.decoy);
        fs::current_path(scratch);
        cell.named = "files";
        cell.apply = [scratch] { fs::current_path(scratch / "decoy"); };
      }
      row.run(cell);
      fs::current_path(before);
      if (change == Change::RelativeThenChdir) {
        EXPECT_EQ(names_below(cell.decoy), std::vector<std::string>{});
      }
    }
  }
}

}  // namespace
}  // namespace kestrin
