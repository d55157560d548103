// The open chat and its send outbox against the scripted server, with a stepped clock: the outbox file's exact
// form, delivery outcomes by kind, the server's copy clearing a send, the give-up time, a file that cannot be read
// or parsed, and two views saving at once.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "kit/json/json.h"
#include "src/principal/principal_chat_view.h"
#include "src/principal/principals.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/failing_read.h"
#include "tests/support/stream_fakes.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using kestrin::ChatMessage;
using kestrin::KestrinError;
using kestrin::PendingSend;
using kestrin::PrincipalChatSnapshot;
using kestrin_test::ScriptedAnswer;
namespace chat_view = kestrin::chat_view;
namespace fs = std::filesystem;

constexpr std::int64_t kT0 = 1'700'000'000'000;
const kestrin::WaitForMore kNothingMore = [](std::chrono::milliseconds) { return false; };

class CountingListener final : public kestrin::PrincipalChatViewListener {
 public:
  void on_chat(PrincipalChatSnapshot snapshot) override {
    std::lock_guard lock{mutex};
    last = std::move(snapshot);
    ++count;
  }
  std::mutex mutex;
  PrincipalChatSnapshot last;
  int count = 0;
};

// The disk, with reads that fail on demand.
class FlakyOutbox final : public chat_view::OutboxFiles {
 public:
  Read read(const vesk::kit::Folder& folder, const std::string& name, std::string& text) override {
    if (fail_reads) return Read::Failed;
    return disk->read(folder, name, text);
  }
  void write(const vesk::kit::Folder& folder, const std::string& name, const std::string& text) override {
    disk->write(folder, name, text);
  }
  void set_aside(const vesk::kit::Folder& folder, const std::string& name, const std::string& to) noexcept override {
    disk->set_aside(folder, name, to);
  }
  std::shared_ptr<chat_view::OutboxFiles> disk = chat_view::disk_outbox();
  std::atomic<bool> fail_reads{false};
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<PendingSend> entries(const fs::path& path) {
  return vesk::kit::json::from_text<std::vector<PendingSend>>(slurp(path));
}

class ChatViewTest : public kestrin_test::ApiPeerSuite {
 protected:
  std::shared_ptr<chat_view::Core> view(const std::string& session, const std::string& base = "") {
    chat_view::Opening opening{session,
                               outbox_,
                               listener_,
                               std::make_shared<const kestrin::PrincipalApi>(
                                   base.empty() ? peer_->base() : base, std::make_shared<kestrin_test::FakeTokens>()),
                               files_,
                               [now = now_] { return now->load(); }};
    return std::make_shared<chat_view::Core>(std::move(opening));
  }
  std::size_t sends() {
    std::size_t n = 0;
    for (const auto& r : peer_->requests()) n += r.target == "/api/principal/chat/send";
    return n;
  }
  // Waits until the delivery thread a send started has made its pass (the view has no stream: one pass only).
  void settle(std::size_t requests) {
    ASSERT_TRUE(kestrin_test::eventually([&] { return sends() >= requests; }, 3s));
    std::this_thread::sleep_for(100ms);
  }

  testing_support::TempFolder dir_;
  fs::path outbox_ = dir_.path() / "principal-outbox.json";
  std::shared_ptr<FlakyOutbox> files_ = std::make_shared<FlakyOutbox>();
  std::shared_ptr<CountingListener> listener_ = std::make_shared<CountingListener>();
  // Shared with the views: a delivery thread may still read the clock after the test has ended.
  std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(kT0);
};

TEST_F(ChatViewTest, ASendWaitsOfflineIsTakenThenClearedByItsCopy) {
  auto offline = view("s", "http://127.0.0.1:1");
  offline->send("   ");
  EXPECT_EQ(listener_->count, 0);
  EXPECT_FALSE(fs::exists(outbox_));
  offline->send("  hi ");
  ASSERT_TRUE(
      kestrin_test::eventually([&] { return slurp(outbox_).find("Waiting for connection") != std::string::npos; }, 5s));
  const auto kept = entries(outbox_);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id.size(), 36u);
  EXPECT_EQ(slurp(outbox_), R"([{"id":")" + kept[0].id + R"(","session":"s","text":"hi","createdAt":)" +
                                std::to_string(kT0) +
                                R"(,"acceptedAt":null,"waiting":"Waiting for connection…","failed":false}])");

  // The same file, opened by a view that reaches the server once the first is closed.
  ASSERT_TRUE(kestrin_test::eventually([&] { return offline.use_count() == 1; }, 3s));
  offline.reset();
  peer_->script("POST", "/api/principal/chat/send", 200, "{}");
  auto online = view("s");
  EXPECT_EQ(online->snapshot().pending, chat_view::pending_of(*files_, outbox_, "s"));
  *now_ += 1000;
  EXPECT_TRUE(online->pass());  // taken: a further pass waits for its copy
  EXPECT_EQ(peer_->requests().back().body, R"({"session":"s","text":"hi"})");
  auto taken = entries(outbox_);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].accepted_at, kT0 + 1000);
  EXPECT_EQ(taken[0].waiting, std::nullopt);
  EXPECT_TRUE(online->snapshot().thinking);

  const int before = listener_->count;
  online->on_message(ChatMessage{"m1", "from_orik", " hi ", 1'700'000'001});
  EXPECT_EQ(slurp(outbox_), "[]");
  EXPECT_TRUE(online->snapshot().pending.empty());
  EXPECT_EQ(listener_->count, before) << "shown at the stream's next pause";
  online->on_pause(kNothingMore);
  EXPECT_EQ(listener_->count, before + 1);
  online->on_message(ChatMessage{"m1", "from_orik", " hi ", 1'700'000'001});  // a repeat: no snapshot
  online->on_pause(kNothingMore);
  EXPECT_EQ(listener_->count, before + 1);
  online->on_message(ChatMessage{"m2", "from_session", "hello", 1'700'000'002});
  EXPECT_FALSE(online->snapshot().thinking);
  EXPECT_EQ(online->resume_point(), 1'700'000'002);
}

TEST_F(ChatViewTest, RefusalsByKind) {
  struct Row {
    const char* name;
    ScriptedAnswer answer;
    const char* waiting;
    bool failed;
    std::optional<std::string> problem;
    bool access_ended;
    bool again;
  };
  const Row rows[] = {
      {"503", ScriptedAnswer{503, "down"}, "Waiting for connection…", false, std::nullopt, false, true},
      {"429", ScriptedAnswer{429, "slow"}, "Waiting for connection…", false, std::nullopt, false, true},
      {"422", ScriptedAnswer{422, R"({"error":"bad"})"}, "Not sent", true, "Something went wrong. We've been told.",
       false, false},
      {"consent", ScriptedAnswer{403, R"({"error":"ai_consent_required"})"}, "Not sent", true,
       "Your messages are not shared with an AI service. Agree to start chatting.", false, false},
      {"401", ScriptedAnswer{401, R"({"error":"expired"})"}, "Not sent", true, "Your access has ended.", true, false},
  };
  for (const Row& row : rows) {
    peer_->reset();
    peer_->script("POST", "/api/principal/chat/send", {row.answer});
    fs::remove(outbox_);
    auto v = view("s");
    v->with_sends([&](std::vector<PendingSend>& pending) {
      pending.push_back(PendingSend{"id-1", "s", "hello", kT0, std::nullopt, std::nullopt, false});
    });
    EXPECT_EQ(v->pass(), row.again) << row.name;
    const auto snap = v->snapshot();
    ASSERT_EQ(snap.pending.size(), 1u) << row.name;
    EXPECT_EQ(snap.pending[0].waiting, row.waiting) << row.name;
    EXPECT_EQ(snap.pending[0].failed, row.failed) << row.name;
    EXPECT_EQ(snap.problem, row.problem) << row.name;
    EXPECT_EQ(snap.access_ended, row.access_ended) << row.name;
    EXPECT_EQ(entries(outbox_), snap.pending) << row.name;
    if (row.failed) {
      v->pass();
      EXPECT_EQ(sends(), 1u) << row.name << ": a refused send is never tried again";
      v->discard("id-1");
      EXPECT_EQ(slurp(outbox_), "[]") << row.name;
    }
  }
}

TEST_F(ChatViewTest, ASendNeverTakenIsRefusedAfterTenMinutesAndKept) {
  peer_->script("POST", "/api/principal/chat/send", 503, "down");
  auto v = view("s");
  v->with_sends([&](std::vector<PendingSend>& pending) {
    pending.push_back(PendingSend{"old", "s", "a", kT0, std::nullopt, std::nullopt, false});
    pending.push_back(
        PendingSend{"far", "s", "b", std::numeric_limits<std::int64_t>::min(), std::nullopt, std::nullopt, false});
    pending.push_back(PendingSend{"taken", "s", "c", kT0, kT0, std::nullopt, false});
  });
  *now_ = kT0 + 30'000;
  v->pass();
  EXPECT_EQ(v->snapshot().pending.size(), 3u);  // taken 30,000 ms ago: still waiting for its copy
  *now_ = kT0 + 600'000;
  v->pass();
  auto snap = v->snapshot();
  ASSERT_EQ(snap.pending.size(), 2u);  // the taken one ran out
  EXPECT_EQ(snap.pending[0].waiting, "Waiting for connection…");
  EXPECT_EQ(sends(), 2u);  // "old" tried at 600,000 ms
  *now_ = kT0 + 600'001;
  v->pass();
  snap = v->snapshot();
  EXPECT_EQ(sends(), 2u);
  ASSERT_EQ(snap.pending.size(), 2u);
  for (const auto& entry : snap.pending) {
    EXPECT_EQ(entry.waiting, "Not sent") << entry.id;
    EXPECT_TRUE(entry.failed) << entry.id;
  }
  EXPECT_EQ(entries(outbox_), snap.pending);

  EXPECT_TRUE(chat_view::within(5, 10, 0));
  EXPECT_TRUE(chat_view::within(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 0));
  EXPECT_FALSE(
      chat_view::within(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 600'000));
}

// An entry only in memory (a pass's change whose save failed) is shown once the file holds it, never before.
TEST_F(ChatViewTest, AnOutboxThatCannotBeReadKeepsTheOtherChatsEntries) {
  const std::string others =
      R"([{"id":"x1","session":"other","text":"keep me","createdAt":5,"acceptedAt":null,"waiting":null,"failed":true}])";
  { std::ofstream(outbox_) << others; }
  auto v = view("s", "http://127.0.0.1:1");
  files_->fail_reads = true;
  v->with_sends([&](std::vector<PendingSend>& pending) {
    pending.push_back(PendingSend{"a", "s", "mine", kT0, std::nullopt, std::nullopt, false});
  });
  EXPECT_THROW(v->discard("nothing"), KestrinError);  // saves while the read fails: the file is left alone
  EXPECT_EQ(slurp(outbox_), others);
  EXPECT_TRUE(v->snapshot().pending.empty());
  files_->fail_reads = false;
  v->discard("nothing");
  const auto both = entries(outbox_);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].id, "x1");
  EXPECT_EQ(both[1].id, "a");
  ASSERT_EQ(v->snapshot().pending.size(), 1u);

  { std::ofstream(outbox_, std::ios::trunc) << "garbage["; }
  *now_ = kT0 + 7;
  v->discard("nothing");
  const fs::path aside = dir_.path() / ("principal-outbox.json.corrupt-" + std::to_string(kT0 + 7));
  ASSERT_TRUE(fs::exists(aside));
  EXPECT_EQ(slurp(aside), "garbage[");
  ASSERT_EQ(entries(outbox_).size(), 1u);
  EXPECT_TRUE(chat_view::pending_of(*files_, aside, "s").empty());
}

// On disk: a folder where the file belongs (the read fails with EISDIR), or a file whose read fails with EIO. A send
// cannot be kept there: it fails with Io and shows nothing, and the file is left alone.
TEST_F(ChatViewTest, AnOutboxThatFailsToReadOnDiskIsLeftAloneAndASendFailsWithIo) {
  using testing_support::FailingRead;
  for (const FailingRead kind : {FailingRead::Folder, FailingRead::Eio}) {
    SCOPED_TRACE(testing_support::name_of(kind));
    testing_support::make_failing_read(outbox_, kind);
    // A chat of its own per kind: a delivery thread of the last round may still hold its view.
    const std::string chat = testing_support::name_of(kind);
    {
      auto v = view(chat, "http://127.0.0.1:1");  // the opening read fails
      const int told = listener_->count;
      try {
        v->send("hello");
        ADD_FAILURE() << "a send the file cannot hold returned";
      } catch (const KestrinError& e) {
        EXPECT_TRUE(std::holds_alternative<KestrinError::Io>(e.value)) << e.display();
        EXPECT_NE(e.display().find("principal-outbox.json"), std::string::npos) << e.display();
      }
      EXPECT_TRUE(v->snapshot().pending.empty());
      EXPECT_EQ(listener_->count, told);
      // Neither set aside as unparsable nor written over.
      EXPECT_EQ(fs::is_directory(fs::symlink_status(outbox_)), kind == FailingRead::Folder);
      EXPECT_EQ(fs::is_symlink(outbox_), kind == FailingRead::Eio);
      for (const auto& entry : fs::directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
      }

      // The file reads again: its entries, this chat's earlier ones too, are kept and ours join them.
      fs::remove_all(outbox_);
      testing_support::put(outbox_, R"([{"id":"x1","session":"other","text":"theirs","createdAt":5,"failed":true},)"
                                    R"({"id":"old","session":")" +
                                        chat +
                                        R"(","text":"earlier","createdAt":6,"waiting":"Not sent","failed":true}])");
      v->send("hello");
      const auto kept = entries(outbox_);
      ASSERT_EQ(kept.size(), 3u);
      EXPECT_EQ(kept[0].id, "x1");
      EXPECT_EQ(kept[1].id, "old");
      EXPECT_EQ(kept[2].text, "hello");
      const auto pending = v->snapshot().pending;
      ASSERT_EQ(pending.size(), 2u);
      EXPECT_EQ(pending[0].id, "old");
      EXPECT_EQ(pending[1].text, "hello");
      // The send's delivery pass marks it and writes the file: over by the next round's setup, else its write would
      // replace the failing file that round makes.
      ASSERT_TRUE(kestrin_test::eventually(
          [&] {
            const auto now = v->snapshot().pending;
            return now.size() == 2 && now[1].waiting == std::string("Waiting for connection…");
          },
          5s));
      std::this_thread::sleep_for(100ms);
    }
    fs::remove_all(outbox_);
  }
}

TEST_F(ChatViewTest, OneChatInTwoViewsSendsEachMessageOnce) {
  // A slow server: both views' passes run while the first send is on its way.
  peer_->script("POST", "/api/principal/chat/send", {ScriptedAnswer{200, "{}", {}, 400}});
  testing_support::put(outbox_, R"([{"id":"w1","session":"s","text":"from before","createdAt":)" + std::to_string(kT0) +
                                    R"(,"waiting":"Waiting for connection…","failed":false}])");
  auto first = view("s");
  auto second = view("s");
  auto other = view("t");
  EXPECT_EQ(first->snapshot().pending.size(), 1u);
  EXPECT_EQ(second->snapshot().pending.size(), 1u);

  std::thread a([&] { first->pass(); });
  std::thread b([&] { second->pass(); });
  a.join();
  b.join();
  EXPECT_EQ(sends(), 1u);
  first->pass();
  second->pass();
  EXPECT_EQ(sends(), 1u) << "a taken entry is not sent again by either view";

  // A send in one view shows in the other, and neither view's save drops the other's entries.
  second->send("new one");
  other->send("another chat");
  settle(3);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sends(), 3u);
  const auto one = first->snapshot().pending;
  const auto two = second->snapshot().pending;
  EXPECT_EQ(one, two);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].id, "w1");
  EXPECT_EQ(one[1].text, "new one");
  const auto file = entries(outbox_);
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(std::count_if(file.begin(), file.end(), [](const PendingSend& p) { return p.session == "s"; }), 2);

  // The server's copy reaches both views: it clears one entry, once.
  second->with_sends([&](std::vector<PendingSend>& pending) { pending[1].text = "from before"; });
  const ChatMessage copy{"m1", "from_orik", "from before", 1'700'000'001};
  first->on_message(copy);
  second->on_message(copy);
  ASSERT_EQ(first->snapshot().pending.size(), 1u);
  EXPECT_EQ(first->snapshot().pending[0].text, "from before");
  EXPECT_EQ(second->snapshot().pending.size(), 1u);
}

TEST_F(ChatViewTest, TwoViewsSavingFromFourThreadsLoseNothing) {
  peer_->script("POST", "/api/principal/chat/send", 503, "down");
  auto first = view("one");
  auto second = view("two");
  constexpr int kEach = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) (t % 2 ? first : second)->send("m" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(kestrin_test::eventually([&] { return entries(outbox_).size() == 4 * kEach; }, 10s))
      << entries(outbox_).size();
  std::this_thread::sleep_for(300ms);  // the delivery passes still running save the same entries
  EXPECT_EQ(entries(outbox_).size(), 4u * kEach);
}

TEST_F(ChatViewTest, TheStreamSetsConnectedAndEndsAccessOnRefusal) {
  auto v = view("s");
  struct Row {
    std::int32_t status;
    bool connected;
    bool access_ended;
  };
  for (const Row& row : {Row{200, true, false}, Row{500, false, false}, Row{403, false, true}, Row{200, true, true}}) {
    v->on_status(row.status);
    const auto snap = v->snapshot();
    EXPECT_EQ(snap.connected, row.connected) << row.status;
    EXPECT_EQ(snap.access_ended, row.access_ended) << row.status;
  }
  EXPECT_EQ(v->snapshot().problem, "Your access has ended.");
}

}  // namespace
