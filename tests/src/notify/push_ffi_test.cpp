// The live push stream as a shell drives it through the C interface: started with a listener table, stopped with a
// clone of its handle and released. A stream that is silent after its head, or whose box never answers, is cut at
// once: the box sees the close, the thread ends and the library frees the shell's listener.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/api_fakes.h"
#include "tests/support/ffi_support.h"
#include "tests/support/sse_peer.h"
#include "tests/support/stream_fakes.h"

namespace {

using namespace std::chrono_literals;
using kestrin_test::eventually;
using kestrin_test::fresh_status;

// Gathers what the listener callbacks deliver, keyed by listener handle, so the two cases (41 and
// 42) cannot mix although this object lives for the whole run. One mutex guards both maps, because
// callbacks can arrive on the stream's thread while the test reads.
struct Shell {
  std::mutex mutex;
  std::map<uint64_t, std::vector<std::string>> heard;
  std::map<uint64_t, int> frees;

  void hear(uint64_t handle, std::string what) {
    std::lock_guard lock{mutex};
    heard[handle].push_back(std::move(what));
  }
  // Returns a copy made under the lock. A handle that heard nothing gets an empty list, which is
  // what the unanswered case compares with.
  std::vector<std::string> of(uint64_t handle) {
    std::lock_guard lock{mutex};
    return heard[handle];
  }
  int freed(uint64_t handle) {
    std::lock_guard lock{mutex};
    return frees[handle];
  }
  void free(uint64_t handle) {
    std::lock_guard lock{mutex};
    ++frees[handle];
  }
};
// Has to be global: the callback table holds captureless lambdas, which can reach only objects
// with static storage.
Shell shell;

const KestrinCallbackTable_kestrin_core_PushLiveListener kPushTable{
    [](uint64_t h, KestrinBuffer wake, void*, KestrinCallStatus*) {
      vesk::kit::ffi::free_buffer(wake);
      shell.hear(h, "wake");
    },
    [](uint64_t h, uint16_t status, void*, KestrinCallStatus*) { shell.hear(h, "status:" + std::to_string(status)); },
    [](uint64_t h) { shell.free(h); },
};

// Linux keeps 15 characters of a thread name, so the comparison is with the cut form. A thread
// that ends during the walk leaves the name empty and is not counted.
int push_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "kestrin-push-li";
  }
  return count;
}

void* api_handle(const std::string& base) {
  return vesk::kit::ffi::to_handle(kestrin::KestrinApi::create(base, std::make_shared<kestrin_test::FakeTokens>()));
}

TEST(PushExports, StopCutsAHangingTransferAndFreesTheListener) {
  kestrin_ffi_kestrin_core_fn_init_callback_pushlivelistener(&kPushTable);
  kestrin_test::SsePeer peer;
  struct Case {
    const char* name;
    kestrin_test::SseAnswer answer;
    uint64_t listener;
    std::vector<std::string> heard;
  } cases[] = {
      {"silent after its head", kestrin_test::SseAnswer{200, {}, 0, 0, true}, 41, {"status:200"}},
      {"never answers", kestrin_test::SseAnswer{200, {}, 0, 0, false, false}, 42, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    peer.script({c.answer});
    auto status = fresh_status();
    void* live = kestrin_ffi_kestrin_core_fn_constructor_pushlive_start(api_handle(peer.base()), c.listener, &status);
    ASSERT_EQ(status.code, 0);
    ASSERT_TRUE(eventually([&] { return peer.requests().size() == 1; }));
    // The request has arrived, but its head may still be on the way. Without this wait a stop
    // could come before "status:200" is heard, and the first case would fail.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(push_threads(), 1);
    // Taken from the peer's clock because the "closed" event's time is compared with it; the
    // steady clock below times only the calls.
    const double stopped_at = peer.now_ms();
    const auto stop_began = std::chrono::steady_clock::now();
    // Stop gets a clone, so the original handle is still there for the free call that follows.
    kestrin_ffi_kestrin_core_fn_method_pushlive_stop(kestrin_ffi_kestrin_core_fn_clone_pushlive(live, &status),
                                                     &status);
    kestrin_ffi_kestrin_core_fn_free_pushlive(live, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 100ms);  // stop never waits for the thread
    double closed_at = -1;
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : peer.events())
        if (e.event == "closed") closed_at = e.at_ms;
      return closed_at >= 0;
    }, 3s));
    EXPECT_LT(closed_at - stopped_at, 2000);
    EXPECT_TRUE(eventually([] { return push_threads() == 0; }, 2s));
    EXPECT_TRUE(eventually([&] { return shell.freed(c.listener) == 1; }, 2s));
    // Still one request: the stopped stream did not connect again.
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(shell.of(c.listener), c.heard);
  }
}

}  // namespace
