// A small list answer never fills memory: every call and stream that reads a list from the server, fed 256 KiB of
// `{}` items (or of items that a general value would build in full), builds at most a small multiple of what it
// read (counted by this program's operator new on every thread), fails with Json past the bound, and a stream drops
// that frame and delivers the next one. 256 KiB is past the floor every reading may build, so the bound per byte
// shows; the larger sizes are the benchmarks'.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kit/link/link_client.h"
#include "src/model/reactions.h"
#include "src/notify/alarm_mirror.h"
#include "src/owner/owner_screens_object.h"
#include "src/principal/principal_shell.h"
#include "src/signing/sign_requests.h"
#include "src/streams/state_stream.h"
#include "src/streams/terminal_session.h"
#include "tests/guards/allocation_count.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer.h"
#include "tests/support/stream_fakes.h"
#include "tests/support/temp_folder.h"

namespace {

using kestrin::KestrinApi;
using kestrin::KestrinError;
using kestrin_test::ApiPeer;
using kestrin_test::SocketFrame;
using kestrin_test::SocketPlay;

// 262,144 bytes; at 40 bytes held per byte read, a reading of a body this size may hold about 10
// MiB at its peak.
constexpr std::size_t kInput = 256 * 1024;
// What one reading may hold at its peak, per byte read: the token list and the records the reading builds.
constexpr std::size_t kMostPerByte = 40;

// `head`, then `item` repeated with commas to about kInput bytes in all, then `tail`.
std::string flood(const std::string& head, const std::string& item, const std::string& tail) {
  // With the head `{"gates":[`, the item `{}` and the tail `]}`, this gives 87,377 items and
  // 262,142 bytes in all.
  std::string text = head;
  text.reserve(kInput + item.size() + tail.size());
  // Leaves room for the next item, its comma and the tail before adding anything, so what the loop
  // adds keeps the finished text below kInput.
  while (text.size() + item.size() + 1 + tail.size() < kInput) {
    // The text is longer than the head once an item is in, so the comma goes between items and not
    // before the first.
    if (text.size() > head.size()) text += ',';
    text += item;
  }
  return text + tail;
}

// Whether a call failed with Json or succeeded; anything else is named.
std::string outcome_of(const std::function<void()>& call) {
  // Two error types are caught because the rows call both the kestrin API and the kit's
  // LinkClient. Only the Json kind of either becomes `json`; another kind keeps its display text,
  // so a row can name the refusal it expects. Exceptions of further types pass through and fail
  // the test.
  try {
    call();
  } catch (const KestrinError& e) {
    return std::holds_alternative<KestrinError::Json>(e.value) ? "json" : "other: " + e.display();
  } catch (const vesk::kit::KitError& e) {
    return std::holds_alternative<vesk::kit::KitError::Json>(e.value) ? "json" : "other: " + e.display();
  }
  return "ok";
}

void expect_last_title(const kestrin::AgendaCard& card, const std::string& title) {
  // The fatal assertions leave this helper before `days[0]` or `back()` could be used on an empty
  // list.
  ASSERT_EQ(card.days.size(), 1u);
  ASSERT_FALSE(card.days[0].items.empty());
  EXPECT_EQ(card.days[0].items.back().title, title);
}

// One call and the body it is fed. A row may end in `refusal` or in `ok`, since some floods read
// without error; the memory bound applies either way.
struct CallRow {
  std::string name;
  std::string path;
  std::string body;
  std::function<void(const vesk::kit::ffi::Ref<KestrinApi>&)> call;
  // The call's own refusal of an answer that does not read, when it reads leniently; else Json.
  std::string refusal = "json";
};

class ListBounds : public ::testing::Test {
 protected:
  ApiPeer peer_;
  // Needs the address of `peer_`, so the peer must stay declared above it. Both are new for each
  // test, so scripts do not carry over.
  vesk::kit::ffi::Ref<KestrinApi> api_ = KestrinApi::create(peer_.base(), std::make_shared<kestrin_test::FakeTokens>());
};

TEST_F(ListBounds, EveryCallThatReadsAList) {
  // Makes a new OwnerScreens for the call at hand. The rows capture this lambda by reference,
  // which holds because they run before the test returns.
  const auto owner = [](const vesk::kit::ffi::Ref<KestrinApi>& api) { return kestrin::OwnerScreens::live(api); };
  // Where a list holds lists, a further row puts the flood inside a single gate, group or day, so
  // that the bound is checked for the inner list too and not just for the outer one.
  const std::vector<CallRow> rows = {
      {"OwnerScreens.gates", "/api/gates", flood(R"({"gates":[)", "{}", "]}"), [&](auto& api) { owner(api)->gates(); }},
      {"OwnerScreens.gates, the options of one gate", "/api/gates",
       flood(R"({"gates":[{"options":[)", "{}", "]}]}"), [&](auto& api) { owner(api)->gates(); }},
      {"OwnerScreens.queues, pools", "/api/queues", flood(R"({"pools":[)", "{}", "]}"),
       [&](auto& api) { owner(api)->queues(); }},
      {"OwnerScreens.queues, tasks", "/api/queues", flood(R"({"tasks":[)", "{}", "]}"),
       [&](auto& api) { owner(api)->queues(); }},
      {"OwnerScreens.office", "/api/office/asks", flood(R"({"groups":[)", "{}", "]}"),
       [&](auto& api) { owner(api)->office(); }},
      {"OwnerScreens.office, the asks of one group", "/api/office/asks",
       flood(R"({"groups":[{"asks":[)", "{}", "]}]}"), [&](auto& api) { owner(api)->office(); }},
      {"OwnerScreens.notifications", "/api/notifications", flood(R"({"notifications":[)", R"({"id":"n"})", "]}"),
       [&](auto& api) { owner(api)->notifications(); }},
      {"OwnerScreens.agenda", "/api/calendar/agenda", flood(R"({"days":[)", "{}", "]}"),
       [&](auto& api) { owner(api)->agenda("day", std::nullopt); }},
      {"OwnerScreens.agenda, the items of one day", "/api/calendar/agenda",
       flood(R"({"days":[{"items":[)", "{}", "]}]}"), [&](auto& api) { owner(api)->agenda("day", std::nullopt); }},
      // Occurrences that are no object are passed over unbuilt, and the good one after them is shown.
      {"OwnerScreens.agenda, one item [0,0,…] then a good one", "/api/calendar/agenda",
       flood(R"({"days":[{"items":[[)", "0", R"(],{"title":"good"}]}]})"),
       [&](auto& api) { expect_last_title(owner(api)->agenda("day", std::nullopt), "good"); }},
      {"OwnerScreens.agenda, items [[[[]]]] then a good one", "/api/calendar/agenda",
       flood(R"({"days":[{"items":[)", "[[[[]]]]", R"(,{"title":"good"}]}]})"),
       [&](auto& api) { expect_last_title(owner(api)->agenda("day", std::nullopt), "good"); }},
      // An occurrence that is an object is read as a general value: all it would build is charged first.
      {"OwnerScreens.agenda, an item padded with [[[[]]]]", "/api/calendar/agenda",
       flood(R"({"days":[{"items":[{"title":"x","pad":[)", "[[[[]]]]", R"(]},{"title":"good"}]}]})"),
       [&](auto& api) { owner(api)->agenda("day", std::nullopt); }},
      {"OwnerScreens.agenda, an item padded with [0,0,…]", "/api/calendar/agenda",
       flood(R"({"days":[{"items":[{"title":"x","pad":[)", "0", R"(]},{"title":"good"}]}]})"),
       [&](auto& api) { owner(api)->agenda("day", std::nullopt); }},
      {"KestrinApi.accountMgrState", "/api/account-mgr/state", flood(R"({"accounts":[)", "{}", "]}"),
       [](auto& api) { api->account_mgr_state(); }},
      {"KestrinApi.chatReactions", "/api/session-chat-reactions", flood(R"({"reactions":[)", "{}", "]}"),
       [](auto& api) { api->chat_reactions("s", std::nullopt); }},
      {"KestrinApi.calendarAlarms", "/api/calendar/alarms", flood(R"({"alarms":[)", "{}", "]}"),
       [](auto& api) { api->calendar_alarms(24); }},
      {"KestrinApi.calendarAlarms, [1,1,…]", "/api/calendar/alarms", flood(R"({"alarms":[)", "1", "]}"),
       [](auto& api) { EXPECT_TRUE(api->calendar_alarms(24).alarms.empty()); }},
      {"KestrinApi.signers", "/api/sign/signers", flood(R"({"signers":[)", "{}", "]}"),
       [](auto& api) { api->signers(); }},
      {"the session store's task poll", "/api/sessions/task", flood(R"({"task_sessions":[)", "{}", "]}"),
       [](auto& api) { api->template get_json<kestrin::SessionTasksResponse>("GET", "/api/sessions/task"); }},
      {"LinkClient.devices", "/api/v1/link/devices", flood(R"({"devices":[)", "{}", "]}"),
       [](auto& api) { vesk::kit::LinkClient::create(api->base_url())->devices("t", false); },
       "other: link refused (200): http_200"},
  };
  for (const CallRow& row : rows) {
    SCOPED_TRACE(row.name);
    peer_.script("GET", row.path, 200, row.body);
    // Marked after the bodies are built and scripted, so those bytes belong to the baseline. The
    // process-wide count is used so that memory taken on another thread is seen as well.
    kestrin_test::mark_held_bytes_everywhere();
    const std::string outcome = outcome_of([&] { row.call(api_); });
    // Read straight after the call, before the checks and the printing below allocate anything of
    // their own.
    const std::size_t most = kestrin_test::most_held_bytes_everywhere_since_mark();
    EXPECT_TRUE(outcome == row.refusal || outcome == "ok") << outcome;
    EXPECT_LE(most, kMostPerByte * row.body.size()) << most / row.body.size() << " bytes per byte read";
    // The outcome is cut to five characters to keep the column narrow: a refusal starting `other:
    // ` is printed as `other`.
    std::printf("%-45s %-4s %5.1f bytes held per byte read\n", row.name.c_str(), outcome.substr(0, 5).c_str(),
                static_cast<double>(most) / static_cast<double>(row.body.size()));
  }
}

// Frames heard by a stream's listener, waited for with a bound.
class Heard {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    heard_.push_back(std::move(what));
    changed_.notify_all();
  }
  // Searches everything heard so far, so an entry added before the wait began is found too.
  // Returns false if it has not come within 30 seconds.
  bool wait_for(const std::string& what) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(heard_.begin(), heard_.end(), what) != heard_.end();
    });
  }
  // Returns a copy made under the lock, so the caller can look through it while the listener may
  // still be adding.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> heard_;
};

// Logs a frame as its session count and the first session's name, such as `frame 1 good`; a frame
// without sessions is just `frame 0`.
class StateHeard final : public kestrin::StateListener {
 public:
  explicit StateHeard(Heard& heard) : heard_(heard) {}
  void on_frame(kestrin::StateFrame frame) override {
    heard_.add("frame " + std::to_string(frame.sessions.size()) +
               (frame.sessions.empty() ? std::string() : " " + frame.sessions[0].name));
  }
  void on_alive() override {}

 private:
  // A reference, not an owner: the Heard object must outlive the stream. The test declares it
  // before the stream, so it is destroyed after it.
  Heard& heard_;
};

// Logs a chat list by its length, and a close by its code, so that a closed connection would leave
// an entry among the lists. It too borrows the Heard object, which has to be declared before the
// shell.
class ChatsHeard final : public kestrin::PrincipalShellListener {
 public:
  explicit ChatsHeard(Heard& heard) : heard_(heard) {}
  void on_chats(std::vector<kestrin::PrincipalChatRow> chats) override {
    heard_.add("chats " + std::to_string(chats.size()));
  }
  void on_closed(std::int32_t code) override { heard_.add("closed " + std::to_string(code)); }

 private:
  Heard& heard_;
};

// Shared by the two tests whose streams read `state` frames with a `sessions` list. It is built
// before any test runs, so its own bytes lie below their marks.
const std::string kFloodFrame = flood(R"({"type":"state","sessions":[)", "{}", "]}");

TEST_F(ListBounds, TheStateStreamDropsTheFloodAndKeepsTheConnection) {
  peer_.script("POST", "/api/state-token", 200, R"({"token":"t"})");
  // Both frames belong to one play, the flood first, so the good frame arrives only if the
  // connection survives the flood.
  peer_.script_socket("/api/state/ws", {SocketPlay{0,
                                                   {SocketFrame::text(kFloodFrame),
                                                    SocketFrame::text(R"({"type":"state","ts":1,"sessions":[{"name":"good"}]})")}}});
  Heard heard;
  // Marked before the start, because the stream may begin reading the flood as soon as it runs.
  kestrin_test::mark_held_bytes_everywhere();
  auto stream = kestrin::StateStream::start(api_, std::make_shared<StateHeard>(heard));
  // The good frame is sent after the flood, so once it is heard the flood has been dealt with and
  // the peak covers it.
  EXPECT_TRUE(heard.wait_for("frame 1 good"));
  const std::size_t most = kestrin_test::most_held_bytes_everywhere_since_mark();
  stream->stop();
  // The whole log is compared: a flood delivered as a frame, even an empty one, would show up as a
  // further entry.
  EXPECT_EQ(heard.all(), std::vector<std::string>{"frame 1 good"});
  EXPECT_LE(most, kMostPerByte * kFloodFrame.size()) << most / kFloodFrame.size() << " bytes per byte read";
  std::printf("StateStream: %.1f bytes held per byte read\n", static_cast<double>(most) / kFloodFrame.size());
  std::size_t opens = 0;
  // Adds one for an `open` event and zero for any other. A stream that dropped the connection and
  // dialled again would count two.
  for (const auto& e : peer_.socket_events()) opens += e.event == "open";
  EXPECT_EQ(opens, 1u) << "the connection was kept";
}

TEST_F(ListBounds, ThePrincipalChatListDropsTheFloodAndKeepsTheConnection) {
  peer_.script_socket("/api/principal/state/ws",
                      {SocketPlay{0,
                                  {SocketFrame::text(kFloodFrame),
                                   SocketFrame::text(R"({"type":"state","sessions":[{"name":"good"}]})")}}});
  // Declared before the shell that is given its path, so the folder is still there while the shell
  // is destroyed.
  testing_support::TempFolder files;
  Heard heard;
  auto shell = kestrin::PrincipalShell::create(peer_.base(), files.path().string(),
                                               std::make_shared<kestrin_test::FakeTokens>());
  kestrin_test::mark_held_bytes_everywhere();
  shell->watch(std::make_shared<ChatsHeard>(heard));
  EXPECT_TRUE(heard.wait_for("chats 1"));
  const std::size_t most = kestrin_test::most_held_bytes_everywhere_since_mark();
  shell->stop_watching();
  const auto all = heard.all();
  ASSERT_FALSE(all.empty());
  // Looks at the first entry only, since a list made from the flood would have come before this
  // one. Entries after it, such as a close code, do not matter here.
  EXPECT_EQ(all.front(), "chats 1");
  EXPECT_LE(most, kMostPerByte * kFloodFrame.size()) << most / kFloodFrame.size() << " bytes per byte read";
  std::printf("PrincipalShell.watch: %.1f bytes held per byte read\n", static_cast<double>(most) / kFloodFrame.size());
  std::size_t opens = 0;
  for (const auto& e : peer_.socket_events()) opens += e.event == "open";
  EXPECT_EQ(opens, 1u) << "the connection was kept";
}

// A terminal frame padded with lists 60 deep is refused before any of them is built; the next frame is shown and
// the connection kept.
TEST_F(ListBounds, TheTerminalDropsADeeplyPaddedFrameAndShowsTheNext) {
  // 120 bytes that open 60 nested lists. The flood repeats them 2,166 times, so building the
  // padding in full would make about 130,000 lists.
  const std::string deep = std::string(60, '[') + std::string(60, ']');
  const std::string padded = flood(R"({"type":"init","data":"aGk=","pad":[)", deep, "]}");
  peer_.script("POST", "/api/terminal-token", 200, R"({"token":"t","snapshot":""})");
  peer_.script_socket("/api/terminal/ws",
                      {SocketPlay{0, {SocketFrame::text(padded), SocketFrame::text(R"({"type":"init","data":"aGVsbG8="})")}}});
  auto log = std::make_shared<kestrin_test::CallLog>();
  // Marked before the session is created, so what it sets up for itself counts towards the peak
  // along with the reading of the frames.
  kestrin_test::mark_held_bytes_everywhere();
  auto terminal = kestrin::TerminalSession::create(api_, "s");
  terminal->start(std::make_shared<kestrin_test::LoggingTerminalListener>(log));
  // The padded frame is sent first, so when the second one reaches the screen the padded one has
  // already been handled, and its absence from the log below means it was dropped.
  EXPECT_TRUE(log->wait_for("screen:hello", 1, std::chrono::seconds(30)));
  const std::size_t most = kestrin_test::most_held_bytes_everywhere_since_mark();
  terminal->stop();
  EXPECT_EQ(log->count("screen:hi"), 0u) << "the padded frame is not shown";
  EXPECT_LE(most, kMostPerByte * padded.size()) << most / padded.size() << " bytes per byte read";
  std::printf("TerminalSession: %.1f bytes held per byte read\n", static_cast<double>(most) / padded.size());
  std::size_t opens = 0;
  for (const auto& e : peer_.socket_events()) opens += e.event == "open";
  EXPECT_EQ(opens, 1u) << "the connection was kept";
}

}  // namespace
