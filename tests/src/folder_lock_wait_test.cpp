// Every user of a folder's lock, behind another process that holds it and is stopped (suspended, debugged, in an
// fsync of a failing disk): each call comes back within the lock's bound, with a typed error naming the folder
// where it has one; nothing is written and nothing is lost, and the same call succeeds once the holder is gone.
// The rows' calls run at once, so the whole table waits one bound.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kit/clock.h"
#include "kit/files/folder.h"
#include "kit/files/kit_cache.h"
#include "kit/files/outbox.h"
#include "kit/crypto/hex.h"
#include "kit/crypto/sha256.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "src/error.h"
#include "src/principal/principal_chat_view.h"
#include "src/principal/principal_shell.h"
#include "src/principal/principal_voice_outbox.h"
#include "src/rescue/e2e.h"
#include "src/rescue/rescue_channel.h"
#include "tests/support/api_fakes.h"
#include "tests/support/child_process.h"
#include "tests/support/rescue_support.h"
#include "tests/support/stream_fakes.h"
#include "tests/support/temp_folder.h"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The lock's bound, and what a loaded machine may add to it.
constexpr auto kBound = vesk::kit::Folder::kLockWait;
constexpr auto kSlack = 4s;

constexpr char kUnreachable[] = "http://127.0.0.1:1";

// The detail of a typed error, or none when the call returned.
using Outcome = std::optional<std::string>;

template <class Call>
Outcome outcome_of(Call call) {
  try {
    call();
    return std::nullopt;
  } catch (const vesk::kit::KitError& e) {
    if (const auto* io = std::get_if<vesk::kit::KitError::Io>(&e.value)) return io->detail;
    return "not Io: " + e.display();
  } catch (const KestrinError& e) {
    if (const auto* io = std::get_if<KestrinError::Io>(&e.value)) return io->detail;
    return "not Io: " + e.display();
  }
}

class NoChatListener final : public PrincipalChatViewListener {
 public:
  void on_chat(PrincipalChatSnapshot) override {}
};

std::vector<std::string> outbox_texts(const fs::path& files) {
  std::vector<std::string> texts;
  for (const auto& entry :
       vesk::kit::json::from_text<std::vector<PendingSend>>(testing_support::slurp(files / chat_view::kOutboxFile)))
    texts.push_back(entry.text);
  return texts;
}

// One user of a folder's lock: what the holder holds, the call made behind it, and what holds once it is gone.
struct Row {
  const char* name;
  // The folders (their own lock) and lock files the stopped holder holds, below the row's files folder.
  std::function<std::vector<fs::path>(const fs::path& files)> held;
  // Before the holder takes them: what the row keeps (a value written, an object made).
  std::function<void(const fs::path& files)> before;
  // The call behind the holder.
  std::function<Outcome(const fs::path& files)> stalled;
  // The folder the error names; empty: the call returns without an error.
  std::function<fs::path(const fs::path& files)> named;
  // Once the holder is gone: the same call succeeds, and nothing the row kept is lost.
  std::function<void(const fs::path& files)> after;
};

std::vector<Row> rows() {
  auto cache = std::make_shared<std::optional<vesk::kit::ffi::Ref<vesk::kit::KitCache>>>();
  auto outbox = std::make_shared<std::optional<vesk::kit::ffi::Ref<vesk::kit::Outbox>>>();
  auto voice = std::make_shared<std::optional<vesk::kit::ffi::Ref<PrincipalVoiceOutbox>>>();
  auto shell = std::make_shared<std::optional<vesk::kit::ffi::Ref<PrincipalShell>>>();
  auto view = std::make_shared<std::optional<vesk::kit::ffi::Ref<PrincipalChatView>>>();
  auto sending = std::make_shared<std::optional<vesk::kit::ffi::Ref<PrincipalChatView>>>();
  auto voice_discarding = std::make_shared<std::optional<vesk::kit::ffi::Ref<PrincipalVoiceOutbox>>>();
  auto discarded_rid = std::make_shared<std::string>();
  const auto tokens = std::make_shared<kestrin_test::FakeTokens>();
  return {
      {"the exported cache",
       [](const fs::path& files) { return std::vector<fs::path>{files / "cache"}; },
       [cache](const fs::path& files) {
         *cache = vesk::kit::KitCache::create(files.string());
         (**cache)->write("k", "kept");
       },
       [cache](const fs::path&) { return outcome_of([&] { (**cache)->write("k", "new"); }); },
       [](const fs::path& files) { return files / "cache"; },
       [cache](const fs::path&) {
         EXPECT_EQ((**cache)->read("k"), "kept");
         (**cache)->write("k", "new");
         EXPECT_EQ((**cache)->read("k"), "new");
       }},
      {"the durable outbox",
       [](const fs::path& files) { return std::vector<fs::path>{files}; },
       [outbox](const fs::path& files) {
         *outbox = vesk::kit::Outbox::create((files / "outbox.json").string());
         (**outbox)->enqueue(R"({"n":1})", "one");
       },
       [outbox](const fs::path&) { return outcome_of([&] { (**outbox)->enqueue(R"({"n":2})", "two"); }); },
       [](const fs::path& files) { return files; },
       [outbox](const fs::path&) {
         (**outbox)->enqueue(R"({"n":2})", "two");
         std::vector<std::string> ids;
         for (const auto& item : (**outbox)->load()) ids.push_back(item.id);
         EXPECT_EQ(ids, (std::vector<std::string>{"one", "two"}));
       }},
      {"the voice outbox: queue",
       [](const fs::path& files) { return std::vector<fs::path>{files / "voice-outbox"}; },
       [voice](const fs::path& files) {
         *voice = PrincipalVoiceOutbox::fixture(files.string());
         (**voice)->queue("c1", {1, 2, 3}, 10, vesk::kit::now_ms());
       },
       [voice](const fs::path&) {
         return outcome_of([&] { (**voice)->queue("c1", {4, 5, 6}, 10, vesk::kit::now_ms()); });
       },
       [](const fs::path& files) { return files / "voice-outbox"; },
       [voice](const fs::path&) {
         (**voice)->queue("c1", {4, 5, 6}, 10, vesk::kit::now_ms());
         EXPECT_EQ((**voice)->pending().size(), 2u);
       }},
      {"the voice outbox: pending lists what lies there",
       [](const fs::path& files) { return std::vector<fs::path>{files / "voice-outbox"}; },
       [](const fs::path& files) {
         const auto box = PrincipalVoiceOutbox::fixture(files.string());
         box->queue("c1", {1, 2, 3}, 10, vesk::kit::now_ms());
       },
       [](const fs::path& files) {
         const auto listed = PrincipalVoiceOutbox::fixture(files.string())->pending();
         EXPECT_EQ(listed.size(), 1u);
         return Outcome{};
       },
       [](const fs::path&) { return fs::path(); },
       [](const fs::path& files) { EXPECT_EQ(PrincipalVoiceOutbox::fixture(files.string())->pending().size(), 1u); }},
      {"the chat outbox: open_chat and send",
       [](const fs::path& files) {
         return std::vector<fs::path>{files, files / ("." + std::string(chat_view::kOutboxFile) + ".pass-lock")};
       },
       [shell, tokens](const fs::path& files) {
         *shell = PrincipalShell::create(kUnreachable, files.string(), tokens);
         auto first = (**shell)->open_chat("s", std::make_shared<NoChatListener>());
         first->send("kept from before");
         first->stop();
       },
       [shell, view](const fs::path&) {
         // Its unsent entries are read once the file can be, unless an open view of the chat holds them.
         *view = (**shell)->open_chat("s", std::make_shared<NoChatListener>());
         return Outcome{};
       },
       [](const fs::path&) { return fs::path(); },
       [view](const fs::path& files) {
         (**view)->send("sent once it let go");
         EXPECT_EQ(outbox_texts(files), (std::vector<std::string>{"kept from before", "sent once it let go"}));
         EXPECT_EQ((**view)->snapshot().pending.size(), 2u);
         (**view)->stop();
         view->reset();
       }},
      {"the chat outbox: send",
       [](const fs::path& files) { return std::vector<fs::path>{files}; },
       [shell = std::make_shared<std::optional<vesk::kit::ffi::Ref<PrincipalShell>>>(), sending,
        tokens](const fs::path& files) {
         *shell = PrincipalShell::create(kUnreachable, files.string(), tokens);
         *sending = (**shell)->open_chat("s", std::make_shared<NoChatListener>());
       },
       [sending](const fs::path&) {
         // Not kept, so neither shown nor sent: the person is told.
         Outcome outcome = outcome_of([&] { (**sending)->send("sent behind the holder"); });
         EXPECT_EQ((**sending)->snapshot().pending.size(), 0u);
         return outcome;
       },
       [](const fs::path& files) { return files; },
       [sending](const fs::path& files) {
         (**sending)->send("sent once it let go");
         EXPECT_EQ(outbox_texts(files), (std::vector<std::string>{"sent once it let go"}));
         (**sending)->stop();
         sending->reset();
       }},
      {"the voice outbox: discard",
       [](const fs::path& files) { return std::vector<fs::path>{files / "voice-outbox"}; },
       [discarding = voice_discarding, rid = discarded_rid](const fs::path& files) {
         *discarding = PrincipalVoiceOutbox::fixture(files.string());
         *rid = (**discarding)->queue("c1", {1, 2, 3}, 10, vesk::kit::now_ms()).rid;
       },
       [discarding = voice_discarding, rid = discarded_rid](const fs::path&) {
         return outcome_of([&] { (**discarding)->discard(*rid); });
       },
       [](const fs::path& files) { return files / "voice-outbox"; },
       [discarding = voice_discarding](const fs::path&) {
         EXPECT_EQ((**discarding)->pending().size(), 1u) << "a discard that failed leaves the recording";
         (**discarding)->discard((**discarding)->pending().at(0).rid);
         EXPECT_TRUE((**discarding)->pending().empty());
       }},
  };
}

TEST(FolderLockWait, EveryUserComesBackWithinTheBoundBehindAStoppedHolder) {
  testing_support::TempFolder root;
  auto table = rows();
  std::vector<fs::path> files(table.size());
  std::vector<std::string> argv = {"python3", kestrin_test::peer_path("lock_holder.py")};
  for (std::size_t i = 0; i < table.size(); ++i) {
    files[i] = root / ("row" + std::to_string(i));
    fs::create_directories(files[i]);
    table[i].before(files[i]);
    for (const auto& path : table[i].held(files[i])) argv.push_back(path.string());
  }
  kestrin_test::ChildProcess holder(argv);
  ASSERT_EQ(holder.read_line(30s).value_or("no line"), "held");

  // Every row's call at once, each on its own thread.
  std::vector<Outcome> outcomes(table.size());
  std::vector<Clock::duration> took(table.size());
  std::vector<std::thread> calls;
  for (std::size_t i = 0; i < table.size(); ++i) {
    calls.emplace_back([&, i] {
      const auto start = Clock::now();
      outcomes[i] = table[i].stalled(files[i]);
      took[i] = Clock::now() - start;
    });
  }
  for (auto& call : calls) call.join();
  holder.send_signal(SIGKILL);
  holder.finish(10s);

  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_LE(took[i], kBound + kSlack);
    const fs::path named = table[i].named(files[i]);
    if (named.empty()) {
      EXPECT_FALSE(outcomes[i]) << *outcomes[i];
    } else {
      ASSERT_TRUE(outcomes[i]) << "returned without an error behind the holder";
      EXPECT_EQ(*outcomes[i], named.string() + ": another process holds the folder's lock");
    }
    table[i].after(files[i]);
  }
}

// The kit's own waits: the folder's lock and a lock file, each to the caller's deadline, then free again.
TEST(FolderLockWait, ADeadlineGivesNoneAndTheLockIsTakenOnceFree) {
  testing_support::TempFolder root;
  const auto folder = vesk::kit::Folder::open(root.path());
  kestrin_test::ChildProcess holder(
      {"python3", kestrin_test::peer_path("lock_holder.py"), root.path().string(), (root / "turn.lock").string()});
  ASSERT_EQ(holder.read_line(30s).value_or("no line"), "held");
  const auto start = Clock::now();
  EXPECT_FALSE(folder->lock_until(Clock::now() + 200ms));
  EXPECT_FALSE(folder->take_until("turn.lock", Clock::now() + 200ms));
  EXPECT_FALSE(folder->try_take("turn.lock"));
  try {
    folder->take("turn.lock");
    ADD_FAILURE() << "took a lock file another process holds";
  } catch (const vesk::kit::KitError& e) {
    EXPECT_EQ(e.display(), "io: " + (root / "turn.lock").string() + ": another process holds it");
  }
  EXPECT_LE(Clock::now() - start, kBound + kSlack);
  holder.send_signal(SIGKILL);
  holder.finish(10s);
  EXPECT_TRUE(folder->lock_until(Clock::now() + 5s));
  EXPECT_TRUE(folder->take_until("turn.lock", Clock::now() + 5s));
}

// Threads of one process: one waiting for another process's flock keeps no other thread past its own deadline,
// and a thread of ours that holds the lock is named as such.
TEST(FolderLockWait, ThreadsOfOneProcessEachWaitToTheirOwnDeadline) {
  testing_support::TempFolder root;
  const auto folder = vesk::kit::Folder::open(root.path());
  std::optional<kestrin_test::ChildProcess> holder;
  holder.emplace(std::vector<std::string>{"python3", kestrin_test::peer_path("lock_holder.py"), root.path().string()});
  ASSERT_EQ(holder->read_line(30s).value_or("no line"), "held");
  std::thread long_wait([&] { EXPECT_FALSE(folder->lock_until(Clock::now() + 3s)); });
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  EXPECT_FALSE(folder->lock_until(Clock::now() + 300ms));
  EXPECT_LT(Clock::now() - start, 2500ms) << "waited for the other thread's wait";
  long_wait.join();
  holder->send_signal(SIGKILL);
  holder.reset();

  std::atomic<bool> held{false}, done{false};
  std::thread holding([&] {
    const auto lock = folder->lock();
    held = true;
    while (!done) std::this_thread::sleep_for(5ms);
  });
  while (!held) std::this_thread::yield();
  try {
    const vesk::kit::Folder::Lock mine(*folder);
    ADD_FAILURE() << "took the lock a thread of ours holds";
  } catch (const vesk::kit::KitError& e) {
    EXPECT_EQ(e.display(), "io: " + root.path().string() + ": another thread holds the folder's lock");
  }
  done = true;
  holding.join();
}

// One object whose calls wait for a lock of its own and then for the file's: calls of it on several threads behind
// the holder each come back within one bound of their own start, not behind the bound of the call before it.
struct SharedObjectRow {
  const char* name;
  // Made before the holder comes; gives the path the holder holds.
  std::function<fs::path(const fs::path& files)> make;
  // The i-th call behind the holder, and what it gives there: an error's detail, or what a call that returns gave.
  std::function<Outcome(int i)> call;
  std::function<std::string(const fs::path& files, int i)> behind_holder;
  // Once the holder is gone: the call succeeds and nothing kept is lost.
  std::function<void()> after;
};

std::vector<SharedObjectRow> shared_object_rows() {
  auto outbox = std::make_shared<std::optional<vesk::kit::DurableOutbox>>();
  const kestrin_test::AgentGrant grant;
  auto app = std::make_shared<vesk::kit::ffi::Ref<RescueChannel>>(
      RescueChannel::open(grant.secret, kestrin_test::AgentGrant::kEphHex, grant.grant_id_hex,
                         kestrin_test::channel_storage()));
  // The agent's end: it seals with the app's receive key.
  auto agent =
      std::make_shared<rescue_e2e::Channel>((*app)->channel()->receive_key(), (*app)->channel()->send_key());
  return {
      {"one outbox",
       [outbox](const fs::path& files) {
         outbox->emplace(files / "outbox.json");
         (*outbox)->enqueue(vesk::kit::json::Value(0), "kept");
         return files;
       },
       [outbox](int i) {
         return outcome_of([&] { (*outbox)->enqueue(vesk::kit::json::Value(i + 1), "behind " + std::to_string(i)); });
       },
       [](const fs::path& files, int) { return files.string() + ": another process holds the folder's lock"; },
       [outbox] {
         (*outbox)->enqueue(vesk::kit::json::Value(9), "once it let go");
         std::vector<std::string> ids;
         for (const auto& entry : (*outbox)->read()) ids.push_back(entry.id);
         EXPECT_EQ(ids, (std::vector<std::string>{"kept", "once it let go"}));
       }},
      {"one rescue channel: seals and opens",
       [app](const fs::path&) {
         EXPECT_EQ(vesk::kit::json::parse((*app)->channel()->seal("kept")).find("n")->as_u64(), 1u);
         return rescue_e2e::numbers_folder(kestrin_test::channel_storage()) /
                vesk::kit::crypto::to_hex(vesk::kit::crypto::sha256((*app)->channel()->send_key()));
       },
       [app, agent](int i) -> Outcome {
         if (i % 2 == 0) return outcome_of([&] { (*app)->channel()->seal("behind"); });
         const auto frame = vesk::kit::json::parse(agent->seal("to open"));
         return (*app)->channel()->open(frame) ? "opened" : "refused";
       },
       [](const fs::path&, int i) {
         return i % 2 == 0 ? "the sealed channel's numbers cannot be kept: another process holds the file" : "refused";
       },
       [app, agent] {
         EXPECT_EQ(vesk::kit::json::parse((*app)->channel()->seal("once it let go")).find("n")->as_u64(), 2u);
         EXPECT_TRUE((*app)->channel()->open(vesk::kit::json::parse(agent->seal("once it let go"))));
       }},
  };
}

TEST(FolderLockWait, CallsOfOneObjectEachWaitToTheirOwnDeadline) {
  for (const SharedObjectRow& row : shared_object_rows()) {
    SCOPED_TRACE(row.name);
    testing_support::TempFolder root;
    const fs::path held = row.make(root.path());
    kestrin_test::ChildProcess holder({"python3", kestrin_test::peer_path("lock_holder.py"), held.string()});
    ASSERT_EQ(holder.read_line(30s).value_or("no line"), "held");
    constexpr int kCalls = 3;
    std::vector<Outcome> outcomes(kCalls);
    std::vector<Clock::duration> took(kCalls);
    std::vector<std::thread> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] {
        const auto start = Clock::now();
        outcomes[i] = row.call(i);
        took[i] = Clock::now() - start;
      });
      std::this_thread::sleep_for(1s);
    }
    for (auto& call : calls) call.join();
    for (int i = 0; i < kCalls; ++i) {
      SCOPED_TRACE(i);
      EXPECT_LE(took[i], kBound + 1s);
      EXPECT_EQ(outcomes[i].value_or("returned"), row.behind_holder(root.path(), i));
    }
    holder.send_signal(SIGKILL);
    holder.finish(10s);
    row.after();
  }
}

// A chat's save waits behind the holder on its own thread only: the shell's reads of the chat, and the calls its
// delivery thread makes while it waits for the file in turn, never queue behind that wait.
TEST(FolderLockWait, AChatSaveWaitingBehindAHolderHoldsUpNoOtherCallOfTheChat) {
  testing_support::TempFolder root;
  const auto tokens = std::make_shared<kestrin_test::FakeTokens>();
  auto shell = PrincipalShell::create(kUnreachable, root.path().string(), tokens);
  auto view = shell->open_chat("s", std::make_shared<NoChatListener>());
  kestrin_test::ChildProcess holder({"python3", kestrin_test::peer_path("lock_holder.py"), root.path().string()});
  ASSERT_EQ(holder.read_line(30s).value_or("no line"), "held");

  const auto quick_snapshot = [&](const char* while_what) {
    const auto start = Clock::now();
    const auto snapshot = view->snapshot();
    EXPECT_LT(Clock::now() - start, 1s) << while_what;
    return snapshot;
  };
  Outcome sent;
  std::thread sending([&] { sent = outcome_of([&] { view->send("sent behind the holder"); }); });
  std::this_thread::sleep_for(500ms);
  // The send is shown once the file holds it: not while its save waits.
  EXPECT_EQ(quick_snapshot("while the send's save waits").pending.size(), 0u);
  sending.join();
  // Past the bound it failed, and nothing of it is kept, shown or sent.
  EXPECT_EQ(sent, root.path().string() + ": another process holds the folder's lock");
  EXPECT_EQ(quick_snapshot("once the send failed").pending.size(), 0u);
  const auto discard_start = Clock::now();
  Outcome discarded;
  std::thread discarding([&] { discarded = outcome_of([&] { view->discard("no such id"); }); });
  std::this_thread::sleep_for(300ms);
  quick_snapshot("while a discard's save waits");
  discarding.join();
  EXPECT_LE(Clock::now() - discard_start, kBound + kSlack);
  EXPECT_TRUE(discarded) << "a discard that could not look at the file returned";

  holder.send_signal(SIGKILL);
  holder.finish(10s);
  view->send("sent once it let go");
  EXPECT_EQ(outbox_texts(root.path()), (std::vector<std::string>{"sent once it let go"}));
  view->stop();
}

}  // namespace
}  // namespace kestrin
