// The reconnecting socket as a shell drives it: its exports, checksums and the two callback tables.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/ffi_support.h"
#include "kit/net/backoff.h"
#include "tests/support/ws_peer.h"

namespace {

using namespace std::chrono_literals;
using kestrin_test::buffer_of;
using kestrin_test::encoded;
using kestrin_test::fresh_status;
using kestrin_test::text_of;

// The shell's side: objects are handles into this record of what each one was asked.
struct Shell {
  // Guards the three fields below it. std::mutex is not recursive, so a callback that calls
  // record() must not already hold it.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<uint64_t, std::vector<std::string>> calls;
  std::map<uint64_t, int> frees;
  std::string url;

  void record(uint64_t handle, std::string what) {
    std::lock_guard lock{mutex};
    calls[handle].push_back(std::move(what));
    changed.notify_all();
  }
  // Counts matches over the handle's whole history, so an entry recorded before the wait began
  // satisfies it at once. Gives false after 10 s. The lookup by handle inserts an empty list for
  // an unknown handle, which is one more reason to hold the lock.
  bool wait_for(uint64_t handle, const std::string& what, std::size_t count = 1) {
    std::unique_lock lock{mutex};
    return changed.wait_for(lock, 10s, [&] { return std::count(calls[handle].begin(), calls[handle].end(), what) >= static_cast<long>(count); });
  }
  int freed(uint64_t handle) {
    std::lock_guard lock{mutex};
    return frees[handle];
  }
};
// Global because the callback tables hold plain function pointers, which cannot capture. Nothing
// resets it between tests, so counts add up per handle and each test needs handles of its own.
Shell shell;

constexpr uint64_t kFixedUrl = 1;
constexpr uint64_t kFailingUrl = 2;
constexpr uint64_t kListener = 10;
constexpr uint64_t kOtherListener = 11;

// A callback reports failure through its status alone: a non-zero code together with the message.
void fail_with(KestrinCallStatus* status, const std::string& text) {
  status->code = 2;
  status->error_buffer = buffer_of(text);
}

// Entries are matched by position, with the handle's release last.
const KestrinCallbackTable_vesk_client_kit_ConnectUrl kUrlTable{
    [](uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
      // Recorded before the failure branch, so a refused request leaves an entry too. record() has
      // let go of the mutex by the time the lock below takes it.
      shell.record(handle, "connect_url");
      if (handle == kFailingUrl) return fail_with(status, "no token");
      std::lock_guard lock{shell.mutex};
      *result = buffer_of(shell.url);
    },
    [](uint64_t handle) {
      std::lock_guard lock{shell.mutex};
      ++shell.frees[handle];
    },
};

// Positional as well: open, frame, binary, alive, close, then the release.
const KestrinCallbackTable_vesk_client_kit_SocketListener kListenerTable{
    [](uint64_t handle, void*, KestrinCallStatus*) { shell.record(handle, "open"); },
    [](uint64_t handle, KestrinBuffer text, void*, KestrinCallStatus* status) {
      const std::string frame = text_of(text);
      shell.record(handle, "frame:" + frame);
      // The frame is recorded first, so "frame:fail" appears in the record even though the call
      // reports an error.
      if (frame == "fail") fail_with(status, "listener broke");
    },
    [](uint64_t handle, KestrinBuffer bytes, void*, KestrinCallStatus*) {
      // Bytes cross as a length-prefixed sequence.
      shell.record(handle, "binary:" + std::to_string(kestrin_test::decoded<std::vector<uint8_t>>(bytes).size()));
    },
    [](uint64_t handle, void*, KestrinCallStatus*) { shell.record(handle, "alive"); },
    [](uint64_t handle, int32_t code, void*, KestrinCallStatus*) { shell.record(handle, "close:" + std::to_string(code)); },
    [](uint64_t handle) {
      std::lock_guard lock{shell.mutex};
      ++shell.frees[handle];
    },
};

class SocketExports : public ::testing::Test {
 protected:
  // Registered before any socket is made. The tables have static storage, so the pointers handed
  // over stay valid after a test ends.
  void SetUp() override {
    kestrin_ffi_vesk_client_kit_fn_init_callback_connecturl(&kUrlTable);
    kestrin_ffi_vesk_client_kit_fn_init_callback_socketlistener(&kListenerTable);
  }

  // Short delays let a second connection or a second failure arrive well inside the 10 s that
  // wait_for allows.
  static vesk::kit::BackoffPolicy quick_policy() {
    auto policy = vesk::kit::BackoffPolicy_exponential();
    policy.fixed_ms = 50;
    policy.after_token_failure_ms = 50;
    return policy;
  }
  // The caller owns the returned pointer and gives it up through stop_and_free. The URL handle
  // goes to the socket, which releases it in the end.
  static void* make_socket(uint64_t url_handle) {
    auto status = fresh_status();
    void* socket = kestrin_ffi_vesk_client_kit_fn_constructor_reconnectingsocket_new(url_handle, encoded(quick_policy()),
                                                                                     &status);
    EXPECT_EQ(status.code, 0);
    return socket;
  }
  // Each method call uses up the reference it is given, so calls get a clone and the original
  // stays valid until the final free. A clone left over would keep the socket alive, and the
  // freed() checks would then see 0.
  static void* ref(void* socket) {
    auto status = fresh_status();
    return kestrin_ffi_vesk_client_kit_fn_clone_reconnectingsocket(socket, &status);
  }
  // Stops through a clone, then gives up the original. The tests read freed() straight afterwards
  // without waiting, so the releases must be done by the time this returns.
  static void stop_and_free(void* socket) {
    auto status = fresh_status();
    kestrin_ffi_vesk_client_kit_fn_method_reconnectingsocket_stop(ref(socket), &status);
    kestrin_ffi_vesk_client_kit_fn_free_reconnectingsocket(socket, &status);
    EXPECT_EQ(status.code, 0);
  }
};

TEST_F(SocketExports, ChecksumsAreTheShellsValues) {
  struct Case {
    uint16_t (*fn)();
    uint16_t value;
  } cases[] = {
      {kestrin_ffi_vesk_client_kit_checksum_constructor_reconnectingsocket_new, 46103},
      {kestrin_ffi_vesk_client_kit_checksum_method_reconnectingsocket_start, 40219},
      {kestrin_ffi_vesk_client_kit_checksum_method_reconnectingsocket_stop, 52032},
      {kestrin_ffi_vesk_client_kit_checksum_method_reconnectingsocket_send, 240},
      {kestrin_ffi_vesk_client_kit_checksum_method_reconnectingsocket_send_binary, 8428},
      {kestrin_ffi_vesk_client_kit_checksum_method_reconnectingsocket_resync, 28013},
      {kestrin_ffi_vesk_client_kit_checksum_method_reconnectingsocket_is_connected, 45044},
      {kestrin_ffi_vesk_client_kit_checksum_method_connecturl_connect_url, 5067},
      {kestrin_ffi_vesk_client_kit_checksum_method_socketlistener_on_open, 10548},
      {kestrin_ffi_vesk_client_kit_checksum_method_socketlistener_on_frame, 33755},
      {kestrin_ffi_vesk_client_kit_checksum_method_socketlistener_on_binary, 12836},
      {kestrin_ffi_vesk_client_kit_checksum_method_socketlistener_on_alive, 29658},
      {kestrin_ffi_vesk_client_kit_checksum_method_socketlistener_on_close, 9953},
  };
  // A failure prints the same expression for every row, so find the export by the expected value
  // it shows.
  for (const auto& c : cases) EXPECT_EQ(c.fn(), c.value);
}

TEST_F(SocketExports, EchoesThroughTheShellsCallbacksAndSurvivesAFailingListener) {
  kestrin_test::WsPeer peer;
  {
    // Set before start, since connect_url reads it. The block ends the lock early: freed() below
    // locks the same mutex on this thread and would deadlock.
    std::lock_guard lock{shell.mutex};
    shell.url = peer.url("/echo");
  }
  void* socket = make_socket(kFixedUrl);
  auto status = fresh_status();
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_fn_method_reconnectingsocket_start(ref(socket), kListener, &status), 1);
  // A second start is refused, and its listener released without a call.
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_fn_method_reconnectingsocket_start(ref(socket), kOtherListener, &status), 0);
  // Read without waiting: the refused listener is released before start returns.
  EXPECT_EQ(shell.freed(kOtherListener), 1);
  ASSERT_TRUE(shell.wait_for(kListener, "open"));

  EXPECT_EQ(kestrin_ffi_vesk_client_kit_fn_method_reconnectingsocket_send(ref(socket), buffer_of(std::string("hello")),
                                                                          &status),
            1);
  EXPECT_TRUE(shell.wait_for(kListener, "frame:hello"));
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_fn_method_reconnectingsocket_send_binary(
                ref(socket), encoded(std::vector<uint8_t>{1, 2}), &status),
            1);
  EXPECT_TRUE(shell.wait_for(kListener, "binary:2"));

  // A listener call that fails ends that connection with -1; the loop connects again.
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_fn_method_reconnectingsocket_send(ref(socket), buffer_of(std::string("fail")),
                                                                          &status),
            1);
  EXPECT_TRUE(shell.wait_for(kListener, "close:-1"));
  // The first "open" is still in the record, so only a count of 2 proves a new connection.
  EXPECT_TRUE(shell.wait_for(kListener, "open", 2));
  // The listener's failure went into the callback's own status, and the statuses of the calls made
  // here stay 0.
  EXPECT_EQ(status.code, 0);

  stop_and_free(socket);
  EXPECT_EQ(shell.freed(kListener), 1);
  EXPECT_EQ(shell.freed(kFixedUrl), 1);
}

// Needs no peer, as the attempt fails before there is an address. Waiting for two closes shows
// that the loop tries again after a failed URL.
TEST_F(SocketExports, AFailingConnectUrlGivesMinusTwo) {
  void* socket = make_socket(kFailingUrl);
  auto status = fresh_status();
  // Handle 110 keeps these counts apart from those of handle 10. Start still answers 1, because
  // the URL's failure reaches the listener and not the caller.
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_fn_method_reconnectingsocket_start(ref(socket), kListener + 100, &status), 1);
  EXPECT_TRUE(shell.wait_for(kListener + 100, "close:-2", 2));
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_fn_method_reconnectingsocket_is_connected(ref(socket), &status), 0);
  stop_and_free(socket);
  EXPECT_EQ(shell.freed(kListener + 100), 1);
}

}  // namespace
