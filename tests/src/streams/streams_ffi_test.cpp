// The streams as a shell drives them: the shells' checksums, each object started with callback tables, and
// releasing its last handle stops it. The chat stream's stop also ends a transfer that hangs.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/api_fakes.h"
#include "tests/support/api_peer.h"
#include "tests/support/ffi_support.h"
#include "tests/support/sse_peer.h"
#include "tests/support/stream_fakes.h"

namespace {

using namespace std::chrono_literals;
using kestrin_test::buffer_of;
using kestrin_test::encoded;
using kestrin_test::eventually;
using kestrin_test::fresh_status;

// The shell's side: what each listener handle heard, and how often it was freed.
struct Shell {
  // Guards both maps: the callbacks run on the streams' threads while the test's thread reads the
  // counts.
  std::mutex mutex;
  std::map<uint64_t, std::vector<std::string>> heard;
  std::map<uint64_t, int> frees;

  void hear(uint64_t handle, std::string what) {
    std::lock_guard lock{mutex};
    heard[handle].push_back(std::move(what));
  }
  // The lookup inserts an empty entry for a handle that has heard nothing, so it gives 0 there. It
  // also means that reading changes the map and needs the lock.
  std::size_t count(uint64_t handle, const std::string& what) {
    std::lock_guard lock{mutex};
    return static_cast<std::size_t>(std::count(heard[handle].begin(), heard[handle].end(), what));
  }
  int freed(uint64_t handle) {
    std::lock_guard lock{mutex};
    return frees[handle];
  }
  void free(uint64_t handle) {
    std::lock_guard lock{mutex};
    // A count instead of a flag, so a second free of the same handle would show up as 2. A missing
    // entry starts at 0.
    ++frees[handle];
  }
};
// Global because the callbacks are plain C function pointers and cannot capture anything. It is
// not cleared between tests, so each stream needs a handle number of its own (21, 22, 31 and 32
// below); a reused one would start with old counts.
Shell shell;

// The entries are matched by position: on_frame, on_alive, then free. Lambdas without captures
// convert to the C function pointers that the table holds. The table has static storage because
// its address is registered and used for as long as streams run.
const KestrinCallbackTable_kestrin_core_StateListener kStateTable{
    [](uint64_t h, KestrinBuffer frame, void*, KestrinCallStatus*) {
      // The callback owns the buffer it is handed. The content does not matter here, so it is
      // released unread, and leaving this out would leak one buffer per frame.
      vesk::kit::ffi::free_buffer(frame);
      shell.hear(h, "frame");
    },
    [](uint64_t h, void*, KestrinCallStatus*) { shell.hear(h, "alive"); },
    [](uint64_t h) { shell.free(h); },
};

// Positions: on_message, on_status, then free. The status arrives as a plain number and is logged
// with its value, while a message is logged only as having arrived.
const KestrinCallbackTable_kestrin_core_ChatListener kChatTable{
    [](uint64_t h, KestrinBuffer message, void*, KestrinCallStatus*) {
      vesk::kit::ffi::free_buffer(message);
      shell.hear(h, "message");
    },
    [](uint64_t h, uint16_t status, void*, KestrinCallStatus*) { shell.hear(h, "status:" + std::to_string(status)); },
    [](uint64_t h) { shell.free(h); },
};

// Positions: on_screen, on_connected, on_sealed_message, then free. The screen's text is kept in
// the log, so a test can tell which screen arrived.
const KestrinCallbackTable_kestrin_core_TerminalListener kTerminalTable{
    [](uint64_t h, KestrinBuffer screen, void*, KestrinCallStatus*) {
      shell.hear(h, "screen:" + kestrin_test::text_of(screen));
    },
    [](uint64_t h, int8_t connected, void*, KestrinCallStatus*) {
      // A bool crosses the C interface as an int8_t, with any value but 0 meaning connected.
      shell.hear(h, connected ? "connected:1" : "connected:0");
    },
    [](uint64_t h, KestrinBuffer kind, KestrinBuffer json, void*, KestrinCallStatus*) {
      // Two buffers arrive and both need releasing; only the kind goes into the log.
      vesk::kit::ffi::free_buffer(json);
      shell.hear(h, "sealed:" + kestrin_test::text_of(kind));
    },
    [](uint64_t h) { shell.free(h); },
};

class StreamExports : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables have to be registered before any stream starts, since the library reaches the
    // listeners through them. Registering the same ones again for each test changes nothing.
    kestrin_ffi_kestrin_core_fn_init_callback_statelistener(&kStateTable);
    kestrin_ffi_kestrin_core_fn_init_callback_chatlistener(&kChatTable);
    kestrin_ffi_kestrin_core_fn_init_callback_terminallistener(&kTerminalTable);
  }
  // A KestrinApi handle as a shell holds one.
  static void* api_handle(const std::string& base) {
    // to_handle turns the counted reference into a raw pointer, the form in which a shell holds
    // it. The tests make a new handle for each constructor call and do not free it themselves.
    return vesk::kit::ffi::to_handle(
        kestrin::KestrinApi::create(base, std::make_shared<kestrin_test::FakeTokens>()));
  }
};

// The expected values are literals and not taken from the library, so a changed export shows up
// here as a difference from what the shells hold.
TEST_F(StreamExports, ChecksumsAreTheShellsValues) {
  struct Case {
    const char* name;
    uint16_t (*fn)();
    uint16_t value;
  } cases[] = {
      {"StateStream.start", kestrin_ffi_kestrin_core_checksum_constructor_statestream_start, 0xf69b},
      {"StateStream.stop", kestrin_ffi_kestrin_core_checksum_method_statestream_stop, 0x91c5},
      {"StateStream.is_connected", kestrin_ffi_kestrin_core_checksum_method_statestream_is_connected, 0xc03b},
      {"StateListener.on_frame", kestrin_ffi_kestrin_core_checksum_method_statelistener_on_frame, 0x6e66},
      {"StateListener.on_alive", kestrin_ffi_kestrin_core_checksum_method_statelistener_on_alive, 0xd3a9},
      {"ChatStream.start", kestrin_ffi_kestrin_core_checksum_constructor_chatstream_start, 0xf88c},
      {"ChatStream.set_since", kestrin_ffi_kestrin_core_checksum_method_chatstream_set_since, 0x7288},
      {"ChatStream.since", kestrin_ffi_kestrin_core_checksum_method_chatstream_since, 0x8750},
      {"ChatStream.stop", kestrin_ffi_kestrin_core_checksum_method_chatstream_stop, 0x7574},
      {"ChatListener.on_message", kestrin_ffi_kestrin_core_checksum_method_chatlistener_on_message, 0x2e96},
      {"ChatListener.on_status", kestrin_ffi_kestrin_core_checksum_method_chatlistener_on_status, 0x2653},
      {"TerminalSession.create", kestrin_ffi_kestrin_core_checksum_constructor_terminalsession_create, 0xb8f8},
      {"TerminalSession.start", kestrin_ffi_kestrin_core_checksum_method_terminalsession_start, 0xc915},
      {"TerminalSession.stop", kestrin_ffi_kestrin_core_checksum_method_terminalsession_stop, 0xe16d},
      {"TerminalSession.is_connected", kestrin_ffi_kestrin_core_checksum_method_terminalsession_is_connected, 0x2818},
      {"TerminalSession.key", kestrin_ffi_kestrin_core_checksum_method_terminalsession_key, 0x16a5},
      {"TerminalSession.input", kestrin_ffi_kestrin_core_checksum_method_terminalsession_input, 0x1db4},
      {"TerminalSession.submit", kestrin_ffi_kestrin_core_checksum_method_terminalsession_submit, 0x131e},
      {"TerminalSession.resize", kestrin_ffi_kestrin_core_checksum_method_terminalsession_resize, 0xf2be},
      {"TerminalSession.stream", kestrin_ffi_kestrin_core_checksum_method_terminalsession_stream, 0xa871},
      {"TerminalSession.stream_vt", kestrin_ffi_kestrin_core_checksum_method_terminalsession_stream_vt, 0x92f3},
      {"TerminalSession.stream_stop", kestrin_ffi_kestrin_core_checksum_method_terminalsession_stream_stop, 0x0ebf},
      {"TerminalListener.on_screen", kestrin_ffi_kestrin_core_checksum_method_terminallistener_on_screen, 0x872e},
      {"TerminalListener.on_connected", kestrin_ffi_kestrin_core_checksum_method_terminallistener_on_connected, 0x16cd},
      {"TerminalListener.on_sealed_message", kestrin_ffi_kestrin_core_checksum_method_terminallistener_on_sealed_message,
       0xd788},
      {"PtyListener.on_bytes", kestrin_ffi_kestrin_core_checksum_method_ptylistener_on_bytes, 0x698f},
      {"PtyListener.on_refused", kestrin_ffi_kestrin_core_checksum_method_ptylistener_on_refused, 0x1a4a},
      {"VtListener.on_changed", kestrin_ffi_kestrin_core_checksum_method_vtlistener_on_changed, 0x6914},
      {"VtListener.on_refused", kestrin_ffi_kestrin_core_checksum_method_vtlistener_on_refused, 0x3939},
  };
  // EXPECT lets the loop go on after a mismatch, so one run names every export that differs.
  for (const auto& c : cases) EXPECT_EQ(c.fn(), c.value) << c.name;
}

TEST_F(StreamExports, StateAndTerminalStartWithTablesAndStopWhenReleased) {
  kestrin_test::ApiPeer peer;
  peer.script("POST", "/api/state-token", 200, R"({"token":"t"})");
  peer.script("POST", "/api/terminal-token", 200, R"({"token":"t","snapshot":"snap"})");
  // One heartbeat is enough to make the state stream report "alive" exactly once, which the wait
  // below counts on.
  peer.script_socket("/api/state/ws", {kestrin_test::SocketPlay{0, {kestrin_test::SocketFrame::text(R"({"type":"hb"})")}}});
  constexpr uint64_t kState = 21;
  constexpr uint64_t kTerminal = 22;

  auto status = fresh_status();
  void* state = kestrin_ffi_kestrin_core_fn_constructor_statestream_start(api_handle(peer.base()), kState, &status);
  ASSERT_EQ(status.code, 0);
  void* terminal = kestrin_ffi_kestrin_core_fn_constructor_terminalsession_create(api_handle(peer.base()),
                                                                                  buffer_of(std::string("s")), &status);
  ASSERT_EQ(status.code, 0);
  // The call gets a clone, so that `terminal` itself stays valid for the free at the end.
  kestrin_ffi_kestrin_core_fn_method_terminalsession_start(kestrin_ffi_kestrin_core_fn_clone_terminalsession(terminal, &status),
                                                           kTerminal, &status);
  ASSERT_EQ(status.code, 0);
  // Both streams connect on threads of their own, in no fixed order, so the test waits until each
  // has reported.
  ASSERT_TRUE(eventually([&] { return shell.count(kState, "alive") == 1 && shell.count(kTerminal, "connected:1") == 1; }));
  EXPECT_EQ(kestrin_ffi_kestrin_core_fn_method_statestream_is_connected(
                kestrin_ffi_kestrin_core_fn_clone_statestream(state, &status), &status),
            1);
  // This screen is the snapshot from the token answer and did not come over the socket. It is
  // checked without a further wait, so it has to be delivered by the time the terminal reports
  // that it is connected.
  EXPECT_EQ(shell.count(kTerminal, "screen:snap"), 1u);

  // No stop is called for either object: freeing the last handle has to close the connection.
  kestrin_ffi_kestrin_core_fn_free_statestream(state, &status);
  kestrin_ffi_kestrin_core_fn_free_terminalsession(terminal, &status);
  ASSERT_EQ(status.code, 0);
  ASSERT_TRUE(eventually([&] {
    int closes = 0;
    // The comparison adds 1 for each close, so the total reaches 2 when both sockets have ended.
    for (const auto& e : peer.socket_events()) closes += e.event == "close";
    return closes == 2;
  }, 5s));
  // The socket threads end and let go of the shell's listeners.
  EXPECT_TRUE(eventually([&] { return shell.freed(kState) == 1 && shell.freed(kTerminal) == 1; }, 5s));
}

// Looks for the chat thread by name in /proc, which exists on Linux only. It sees the whole
// process, so a chat stream left over from elsewhere would count as well.
bool chat_thread_running() {
  DIR* tasks = opendir("/proc/self/task");
  bool found = false;
  while (dirent* entry = readdir(tasks)) {
    // The listing also holds "." and "..": the first has no comm file, and the second gives the
    // process's own name, which does no harm. A thread that ends before its file is opened simply
    // yields no line.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // Linux cuts thread names to 15 characters; this one has 12 and can be compared whole.
    if (std::getline(comm, name) && name == "kestrin-chat") found = true;
  }
  closedir(tasks);
  return found;
}

TEST_F(StreamExports, ChatStopEndsAHangingTransferAndFreesTheListener) {
  kestrin_test::SsePeer peer;
  // In both cases no data arrives that could wake the transfer: once the answer's head came and
  // then silence, once not even the head. Stop has to break off either one by itself.
  struct Case {
    const char* name;
    kestrin_test::SseAnswer answer;
    uint64_t listener;
  } cases[] = {
      {"silent after its head", kestrin_test::SseAnswer{200, {}, 0, 0, true}, 31},
      {"never answers", kestrin_test::SseAnswer{200, {}, 0, 0, false, false}, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the first case's request and events, so the counts below belong to this case alone.
    peer.reset();
    peer.script({c.answer});
    auto status = fresh_status();
    // The two empty optionals are the generation and the cursor, in that order, and the 0 after
    // the listener is the margin.
    void* chat = kestrin_ffi_kestrin_core_fn_constructor_chatstream_start(
        api_handle(peer.base()), buffer_of(std::string("s")), encoded(std::optional<int64_t>{}),
        encoded(std::optional<int64_t>{}), c.listener, 0, &status);
    ASSERT_EQ(status.code, 0);
    ASSERT_TRUE(eventually([&] { return peer.requests().size() == 1; }));
    // The request has arrived by now; the pause lets the transfer settle into its silence, so stop
    // meets it hanging and not still connecting.
    std::this_thread::sleep_for(300ms);
    // Shows that the lookup by name does find the thread. Without it, the later check that the
    // thread is gone could pass with a wrong name.
    EXPECT_TRUE(chat_thread_running());
    const auto stopped_at = std::chrono::steady_clock::now();
    // Stop takes a clone, and the original is freed right after it, while the thread may still be
    // running, so the thread must not depend on the shell's handle.
    kestrin_ffi_kestrin_core_fn_method_chatstream_stop(kestrin_ffi_kestrin_core_fn_clone_chatstream(chat, &status),
                                                       &status);
    kestrin_ffi_kestrin_core_fn_free_chatstream(chat, &status);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 100ms);  // stop never waits for the thread
    // The peer's own record shows that the connection was really cut, not merely abandoned on this
    // side.
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : peer.events()) {
        if (e.event == "closed") return true;
      }
      return false;
    }, 2s));
    // Also keeps the cases apart: a thread still running from the first would satisfy the second
    // one's check that its thread is running.
    EXPECT_TRUE(eventually([] { return !chat_thread_running(); }, 2s));
    EXPECT_TRUE(eventually([&] { return shell.freed(c.listener) == 1; }, 2s));
    // Still one request: a transfer ended by stop is not tried again.
    EXPECT_EQ(peer.requests().size(), 1u);
  }
}

}  // namespace
