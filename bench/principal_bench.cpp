// The principal account's token while it lasts, on 1 and 8 threads, beside the bare std::mutex lock and unlock it
// is measured against; one send of an open chat with 500 other chats' entries in the outbox file, beside
// app::write_atomic of the same bytes; and opening a chat whose history holds 1,000, 4,000 and 16,000 messages
// through the exported calls, as a shell does, until its listener holds them all: the time per message (goal: at
// 16,000 within 2x that at 1,000) and what the listener was handed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "kestrin_testing.h"
#include "kit/ffi/codec.h"
#include "kit/json/json.h"
#include "src/api/utilities.h"
#include "src/clock.h"
#include "src/principal/principal_account.h"
#include "src/principal/principal_chat_view.h"
// Its definitions are built into this program by push_bench.cpp.
#include "tests/support/sse_peer.h"

namespace {

namespace fs = std::filesystem;

std::mutex bare_lock;

void BM_BareMutexLockUnlock(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard lock{bare_lock};
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareMutexLockUnlock)->Threads(1)->Threads(8);

class MemoryStore final : public kestrin::SecretStore {
 public:
  std::optional<std::string> get(std::string key) override {
    const auto found = values.find(key);
    return found == values.end() ? std::nullopt : std::optional(found->second);
  }
  void set(std::string key, std::string value) override { values[key] = std::move(value); }
  void remove(std::string key) override { values.erase(key); }
  std::map<std::string, std::string> values;
};

std::shared_ptr<vesk::kit::TokenSource> lasting_token() {
  static const auto token = [] {
    auto store = std::make_shared<MemoryStore>();
    store->values["email_session"] =
        R"({"email":"a@x.io","pubkey":"p","refreshToken":"R","refreshExpiresAt":9000000000,"role":"principal"})";
    store->values["principal_token"] = R"({"token":"T","pubkey":"p","issued_at":1,"expires_at":9000000000})";
    return kestrin::EmailAccount::create("http://127.0.0.1:1", store, kestrin::DeviceInfo{"d", "n", "p"})
        ->token_source();
  }();
  return token;
}

void BM_AccountTokenWhileItLasts(benchmark::State& state) {
  const auto token = lasting_token();
  for (auto _ : state) benchmark::DoNotOptimize(token->token());
}
BENCHMARK(BM_AccountTokenWhileItLasts)->Threads(1)->Threads(8);

class NoListener final : public kestrin::PrincipalChatViewListener {
 public:
  void on_chat(kestrin::PrincipalChatSnapshot) override {}
};

std::vector<kestrin::PendingSend> others() {
  std::vector<kestrin::PendingSend> out;
  for (int i = 0; i < 500; ++i) {
    out.push_back(kestrin::PendingSend{"00000000-0000-4000-8000-" + std::to_string(100000000000 + i),
                                       "other-" + std::to_string(i % 7), "a message of ordinary length, unsent",
                                       1'700'000'000'000 + i, std::nullopt, "Waiting for connection…", false});
  }
  return out;
}

fs::path bench_dir() {
  const fs::path dir = fs::temp_directory_path() / ("kestrin-principal-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

void BM_WriteAtomicOutboxBytes(benchmark::State& state) {
  const fs::path path = bench_dir() / "bare.json";
  const std::string bytes = vesk::kit::json::to_text(others());
  for (auto _ : state) kestrin::app::write_atomic(path, bytes);
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_WriteAtomicOutboxBytes);

// One send (the file read, merged and written) and its discard, with 500 other chats' entries in the file.
void BM_ChatViewSendWithAFullOutbox(benchmark::State& state) {
  const fs::path outbox = bench_dir() / "principal-outbox.json";
  kestrin::app::write_atomic(outbox, vesk::kit::json::to_text(others()));
  kestrin::chat_view::Core view(kestrin::chat_view::Opening{"mine", outbox, std::make_shared<NoListener>(), nullptr,
                                                            nullptr, [] { return kestrin::now_ms(); }});
  for (auto _ : state) {
    view.send("hello");
    state.PauseTiming();
    view.with_sends([](std::vector<kestrin::PendingSend>& sends) { sends.clear(); });
    state.ResumeTiming();
  }
  fs::remove_all(outbox.parent_path());
}
BENCHMARK(BM_ChatViewSendWithAFullOutbox);

// What the shell's listener was handed: snapshots, their bytes, and the messages of the last one.
struct Handed {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t snapshots = 0;
  std::size_t bytes = 0;
  std::size_t messages = 0;
};
Handed handed;

// The shell's PrincipalChatViewListener: it reads the count of messages and frees the buffer at once.
void on_chat(uint64_t, KestrinBuffer snapshot, void*, KestrinCallStatus*) {
  vesk::kit::ffi::Reader reader({snapshot.data, snapshot.length});
  reader.take(reader.get_length());  // the session
  const std::size_t messages = reader.get_length();
  {
    std::lock_guard lock{handed.mutex};
    ++handed.snapshots;
    handed.bytes += snapshot.length;
    handed.messages = messages;
  }
  handed.changed.notify_all();
  vesk::kit::ffi::free_buffer(snapshot);
}
void no_free(uint64_t) {}
void empty_token(uint64_t, KestrinBuffer* result, KestrinCallStatus*) { *result = vesk::kit::ffi::buffer_from_text(""); }

std::vector<std::string> history(int messages) {
  std::vector<std::string> lines;
  for (int i = 0; i < messages; ++i) {
    lines.push_back(R"(data: {"id":"m)" + std::to_string(i) + R"(","direction":")" +
                    (i % 2 ? "from_orik" : "from_session") +
                    R"(","text":"a message of ordinary length, as a chat holds many of them","created_at":)" +
                    std::to_string(1'700'000'000 + i / 4) + "}");
  }
  return lines;
}

// One open per iteration: from open_chat until the listener holds every message; the shell object is made once.
void BM_OpenLongChatThroughTheExportedView(benchmark::State& state) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  kestrin_test::SsePeer peer;
  kestrin_test::SseAnswer answer{200, history(static_cast<int>(messages)), 0, 0, true};
  answer.chunk_bytes = 64 * 1024;
  peer.script({answer});
  static const KestrinCallbackTable_vesk_client_kit_TokenSource tokens = {empty_token, no_free};
  static const KestrinCallbackTable_kestrin_core_PrincipalChatViewListener listener = {on_chat, no_free};
  kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&tokens);
  kestrin_ffi_kestrin_core_fn_init_callback_principalchatviewlistener(&listener);
  const fs::path dir = bench_dir();
  KestrinCallStatus status{0, {0, 0, nullptr}};
  void* shell = kestrin_ffi_kestrin_core_fn_constructor_principalshell_new(
      vesk::kit::ffi::buffer_from_text(peer.base()), vesk::kit::ffi::buffer_from_text(dir.string()), 1, &status);
  std::size_t snapshots = 0;
  std::size_t bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock{handed.mutex};
      handed.snapshots = handed.bytes = handed.messages = 0;
    }
    const auto start = std::chrono::steady_clock::now();
    void* view = kestrin_ffi_kestrin_core_fn_method_principalshell_open_chat(
        kestrin_ffi_kestrin_core_fn_clone_principalshell(shell, &status), vesk::kit::ffi::buffer_from_text("s"), 2,
        &status);
    {
      std::unique_lock lock{handed.mutex};
      if (!handed.changed.wait_for(lock, std::chrono::seconds(60), [&] { return handed.messages == messages; })) {
        state.SkipWithError("the listener never held every message");
      }
      snapshots += handed.snapshots;
      bytes += handed.bytes;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    seconds += took;
    state.SetIterationTime(took);
    kestrin_ffi_kestrin_core_fn_free_principalchatview(view, &status);
  }
  kestrin_ffi_kestrin_core_fn_free_principalshell(shell, &status);
  fs::remove_all(dir);
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["snapshots"] = static_cast<double>(snapshots) / iterations;
  state.counters["listener_MiB"] = static_cast<double>(bytes) / iterations / (1 << 20);
  state.counters["us_per_message"] = seconds * 1e6 / iterations / static_cast<double>(messages);
}
BENCHMARK(BM_OpenLongChatThroughTheExportedView)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
