// An open chat over its real streams, as the shell meets it: a long history shown in few snapshots, one delivery
// thread however many sends wait, the server's orders of copy, reply and answer, and the resume point after a
// reconnect.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <system_error>
#include <thread>

#include "kit/json/json.h"
#include "kit/net/http.h"
#include "kit/process/threads.h"
#include "src/principal/principal_shell.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/child_process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/sse_peer.h"
#include "tests/support/stream_fakes.h"
#include "tests/support/temp_folder.h"

namespace principal_chat_live {

using namespace std::chrono_literals;
using kestrin::ChatMessage;
using kestrin::PrincipalChatSnapshot;
using kestrin::PrincipalShell;
namespace http = vesk::kit::http;
namespace json = vesk::kit::json;

constexpr std::int64_t kT0 = 1'700'000'000'000;

class Snapshots final : public kestrin::PrincipalChatViewListener {
 public:
  void on_chat(PrincipalChatSnapshot snapshot) override {
    std::lock_guard lock{mutex_};
    last_ = std::move(snapshot);
    ++count_;
  }
  PrincipalChatSnapshot last() {
    std::lock_guard lock{mutex_};
    return last_;
  }
  int count() {
    std::lock_guard lock{mutex_};
    return count_;
  }

 private:
  std::mutex mutex_;
  PrincipalChatSnapshot last_;
  int count_ = 0;
};

std::string data_line(const ChatMessage& m) {
  json::Value value = json::Value::object();
  value.set("id", m.id);
  value.set("direction", m.direction);
  value.set("text", m.text);
  value.set("created_at", m.created_at);
  return "data: " + json::dump(value);
}

vesk::kit::ffi::Ref<PrincipalShell> live_shell(const std::string& base, const std::string& dir,
                                               std::function<std::int64_t()> now_ms = nullptr) {
  kestrin::principal_shell::Seams seams;
  seams.now_ms = now_ms ? std::move(now_ms) : [] { return kT0; };
  return PrincipalShell::live(base, dir, std::make_shared<kestrin_test::FakeTokens>(), std::move(seams));
}

// ---- a long history

TEST(PrincipalChatLive, EightThousandMessagesShowInAFewHundredSnapshots) {
  constexpr int kMessages = 8000;
  std::vector<std::string> lines;
  for (int i = 0; i < kMessages; ++i) {
    // Out of order within each second's neighbourhood, as a server's history may be.
    const std::int64_t at = 1'700'000'000 + (static_cast<std::int64_t>(i) * 7919) % kMessages;
    lines.push_back(data_line(ChatMessage{"m" + std::to_string(i), i % 2 ? "from_orik" : "from_session",
                                          "message number " + std::to_string(i), at}));
  }
  kestrin_test::SsePeer peer;
  peer.script({kestrin_test::SseAnswer{200, lines, 0, 0, true}});
  testing_support::TempFolder dir;
  auto listener = std::make_shared<Snapshots>();
  auto view = live_shell(peer.base(), dir.path().string())->open_chat("s", listener);
  ASSERT_TRUE(kestrin_test::eventually([&] { return listener->last().messages.size() == kMessages; }, 20s))
      << listener->last().messages.size();
  view->stop();
  EXPECT_LE(listener->count(), 300);
  const auto shown = listener->last().messages;
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end(), [](const ChatMessage& a, const ChatMessage& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  }));
}

// ---- the delivery thread

class DeliveryThreadTest : public kestrin_test::ApiPeerSuite {
 protected:
  std::size_t sends() {
    std::size_t n = 0;
    for (const auto& r : peer_->requests()) n += r.path() == "/api/principal/chat/send";
    return n;
  }
  testing_support::TempFolder dir_;
  std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(kT0);
};

// 80 sends the server takes while the message stream answers 503, so that no copy ever clears them: the chat's
// stream and one delivery thread, never more, and the delivery thread gone one pass after the last entry ran out.
TEST_F(DeliveryThreadTest, EightySendsShareOneThreadThatEndsWhenNothingWaits) {
  peer_->script("GET", "/api/principal/chat/stream", 503, "down");
  peer_->script("POST", "/api/principal/chat/send", 200, "{}");
  const std::size_t before = vesk::kit::running_threads();
  std::atomic<std::size_t> most{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const std::size_t now = vesk::kit::running_threads();
      if (now > before) most = std::max<std::size_t>(most, now - before);
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Join {  // a failed assertion returns early: it reports, the sampler ends
    std::atomic<bool>& sampling;
    std::thread& sampler;
    ~Join() {
      sampling = false;
      if (sampler.joinable()) sampler.join();
    }
  } join{sampling, sampler};
  auto listener = std::make_shared<Snapshots>();
  auto view =
      live_shell(peer_->base(), dir_.path().string(), [now = now_] { return now->load(); })->open_chat("s", listener);
  for (int i = 0; i < 80; ++i) {
    view->send("message " + std::to_string(i));
    std::this_thread::sleep_for(20ms);
  }
  // Every send and every answer is flushed to the disk, which a busy machine may take its time over.
  ASSERT_TRUE(kestrin_test::eventually([&] { return sends() == 80; }, 30s)) << sends();
  ASSERT_TRUE(kestrin_test::eventually(
      [&] {
        const auto pending = view->snapshot().pending;
        return pending.size() == 80 &&
               std::all_of(pending.begin(), pending.end(), [](const auto& p) { return p.accepted_at.has_value(); });
      },
      30s));
  EXPECT_EQ(vesk::kit::running_threads() - before, 2u) << "the stream and the delivery thread";

  *now_ += kestrin::chat_view::kConfirmGraceMs + 1;  // every taken entry has waited for its copy long enough
  ASSERT_TRUE(kestrin_test::eventually([&] { return vesk::kit::running_threads() - before == 1; },
                                       kestrin::chat_view::kPassPause + 1s));
  EXPECT_TRUE(view->snapshot().pending.empty());
  view->stop();
  EXPECT_TRUE(kestrin_test::eventually([&] { return vesk::kit::running_threads() == before; }, 3s));
  sampling = false;
  sampler.join();
  EXPECT_LE(most.load(), 2u);
  EXPECT_EQ(sends(), 80u);
}

#if !KESTRIN_TEST_SANITIZED  // the sanitizers' shadow mappings need room the lowered limit does not leave
std::size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// The system refuses the thread's stack: the send is kept, and the next send's flush starts the thread that
// delivers both.
TEST_F(DeliveryThreadTest, ASendWhoseThreadCannotStartWaitsForTheNextFlush) {
  peer_->script("POST", "/api/principal/chat/send", 200, "{}");
  auto core = std::make_shared<kestrin::chat_view::Core>(kestrin::chat_view::Opening{
      "s", dir_.path() / "principal-outbox.json", std::make_shared<Snapshots>(),
      std::make_shared<const kestrin::PrincipalApi>(peer_->base(), std::make_shared<kestrin_test::FakeTokens>()),
      nullptr, [now = now_] { return now->load(); }});
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = mapped_bytes() + (2u << 20);  // room for the send's own allocations, not for a thread's stack
  // Stacks that earlier threads left to the C library serve new threads without a mapping: threads that wait take
  // them all, until one cannot start.
  std::atomic<bool> release{false};
  std::vector<std::thread> holders;
  holders.reserve(16);
  bool refused = false;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  for (int i = 0; i < 16 && !refused; ++i) {
    try {
      holders.emplace_back([&] {
        while (!release) std::this_thread::sleep_for(1ms);
      });
    } catch (const std::system_error&) {
      refused = true;
    }
  }
  if (refused) {
    EXPECT_NO_THROW(core->send("first"));
  }
  setrlimit(RLIMIT_AS, &saved);
  release = true;
  for (auto& holder : holders) holder.join();
  if (!refused) GTEST_SKIP() << "threads still start under the limit";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sends(), 0u);
  ASSERT_EQ(core->snapshot().pending.size(), 1u);

  core->send("second");
  ASSERT_TRUE(kestrin_test::eventually([&] { return sends() == 2; }, 5s));
  // The server hears the second send before the thread has read its answer: the answers are awaited too.
  EXPECT_TRUE(kestrin_test::eventually(
      [&] {
        const auto pending = core->snapshot().pending;
        return pending.size() == 2 && pending[0].accepted_at && pending[1].accepted_at;
      },
      5s));
  EXPECT_EQ(sends(), 2u);
}
#endif

// ---- the server's orders and the resume point

// tests/peers/principal_chat_server.py on 127.0.0.1.
class ChatServer {
 public:
  ChatServer() {
    child_ = std::make_unique<kestrin_test::ChildProcess>(
        std::vector<std::string>{"python3", kestrin_test::peer_path("principal_chat_server.py")});
    const auto line = child_->read_line(20s);
    if (!line || line->find("\"port\":") == std::string::npos) throw std::runtime_error("chat server did not start");
    port_ = std::stoi(line->substr(line->find("\"port\":") + 7));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void control(const std::string& method, const std::string& path, const std::string& body = "{}") {
    if (!http::exchange(method, base() + path, {}, body).ok()) throw std::runtime_error("chat server " + path);
  }
  std::vector<std::string> stream_targets() {
    std::vector<std::string> out;
    const auto log = json::parse(http::exchange("GET", base() + "/_peer/log", {}, std::nullopt).body);
    for (const json::Value& entry : *log.if_array()) {
      const std::string target = *entry.find("target")->if_string();
      if (target.rfind("/api/principal/chat/stream", 0) == 0) out.push_back(target);
    }
    return out;
  }

 private:
  std::unique_ptr<kestrin_test::ChildProcess> child_;
  int port_ = 0;
};

std::size_t count_id(const std::vector<ChatMessage>& messages, const std::string& id) {
  return std::count_if(messages.begin(), messages.end(), [&](const ChatMessage& m) { return m.id == id; });
}

TEST(PrincipalChatServerOrders, EachMessageShowsOnceAndThinkingEndsWithTheReply) {
  ChatServer server;
  for (const char* order : {"answer", "copy", "reply"}) {
    SCOPED_TRACE(order);
    server.control("POST", "/_peer/reset");
    server.control("PUT", "/_peer/order", std::string(R"({"order":")") + order + R"(","clock":1700000100})");
    testing_support::TempFolder dir;
    auto listener = std::make_shared<Snapshots>();
    auto view = PrincipalShell::create(server.base(), dir.path().string(), std::make_shared<kestrin_test::FakeTokens>())
                    ->open_chat("s", listener);
    ASSERT_TRUE(kestrin_test::eventually([&] { return listener->last().connected; }, 5s));
    view->send("hello");
    // Settled well inside the 30 s the server has to show a taken send.
    ASSERT_TRUE(kestrin_test::eventually(
        [&] {
          const auto last = listener->last();
          return last.messages.size() == 2 && last.pending.empty() && !last.thinking;
        },
        5s))
        << "messages " << listener->last().messages.size() << ", pending " << listener->last().pending.size()
        << ", thinking " << listener->last().thinking;
    const auto shown = listener->last().messages;
    EXPECT_EQ(count_id(shown, "c1"), 1u);
    EXPECT_EQ(count_id(shown, "r1"), 1u);
    std::this_thread::sleep_for(500ms);  // nothing turns back
    EXPECT_FALSE(view->snapshot().thinking);
    EXPECT_TRUE(view->snapshot().pending.empty());
    view->stop();
  }
}

// A reply in the same second as the last message seen before the stream was cut reaches the open view, from a
// server that takes since as exclusive.
TEST(PrincipalChatServerOrders, ASameSecondReplyAfterAReconnectIsShown) {
  ChatServer server;
  server.control("POST", "/_peer/add",
                 R"({"id":"a","direction":"from_session","text":"first","created_at":1700000200})");
  testing_support::TempFolder dir;
  auto listener = std::make_shared<Snapshots>();
  auto view = live_shell(server.base(), dir.path().string())->open_chat("s", listener);
  ASSERT_TRUE(kestrin_test::eventually([&] { return listener->last().messages.size() == 1; }, 5s));
  server.control("POST", "/_peer/cut");
  server.control("POST", "/_peer/add",
                 R"({"id":"b","direction":"from_session","text":"second","created_at":1700000200})");
  ASSERT_TRUE(kestrin_test::eventually([&] { return listener->last().messages.size() == 2; }, 6s));
  view->stop();
  const auto shown = listener->last().messages;
  EXPECT_EQ(count_id(shown, "a"), 1u);
  EXPECT_EQ(count_id(shown, "b"), 1u);
  const auto targets = server.stream_targets();
  ASSERT_GE(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/api/principal/chat/stream?session=s");
  EXPECT_EQ(targets[1], "/api/principal/chat/stream?session=s&since=1700000195");
}

}  // namespace principal_chat_live
