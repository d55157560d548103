// The principal account's token while it lasts, on 1 and 8 threads, beside the bare std::mutex lock and unlock it
// is measured against; one send of an open chat with 500 other chats' entries in the outbox file, beside
// app::write_atomic of the same bytes; and opening a chat whose history holds 1,000, 4,000 and 16,000 messages
// through the exported calls, as a shell does, until its listener holds them all: the time per message (goal: at
// 16,000 within 2x that at 1,000) and what the listener was handed, beside the same history through the exported
// message watch, which hands each message over once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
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

// What the shell's listener was handed: snapshots (or messages), their bytes, and the messages it holds.
struct Handed {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t calls = 0;
  std::size_t bytes = 0;
  std::size_t messages = 0;
};
Handed handed;

void tell(std::size_t bytes, std::size_t messages) {
  {
    std::lock_guard lock{handed.mutex};
    ++handed.calls;
    handed.bytes += bytes;
    handed.messages = messages;
  }
  handed.changed.notify_all();
}

// The shell's PrincipalChatViewListener: it reads the count of messages and frees the buffer at once.
void on_chat(uint64_t, KestrinBuffer snapshot, void*, KestrinCallStatus*) {
  vesk::kit::ffi::Reader reader({snapshot.data, snapshot.length});
  reader.take(reader.get_length());  // the session
  tell(snapshot.length, reader.get_length());
  vesk::kit::ffi::free_buffer(snapshot);
}
// The shell's PrincipalMessagesWatcher: it counts the messages and frees each at once.
void on_message(uint64_t, KestrinBuffer message, void*, KestrinCallStatus*) {
  std::size_t seen;
  {
    std::lock_guard lock{handed.mutex};
    seen = handed.messages + 1;
  }
  tell(message.length, seen);
  vesk::kit::ffi::free_buffer(message);
}
void on_status(uint64_t, int32_t, void*, KestrinCallStatus*) {}
void no_free(uint64_t) {}
void empty_token(uint64_t, KestrinBuffer* result, KestrinCallStatus*) {
  *result = vesk::kit::ffi::buffer_from_text("");
}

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

void register_tables() {
  static const KestrinCallbackTable_vesk_client_kit_TokenSource tokens = {empty_token, no_free};
  static const KestrinCallbackTable_kestrin_core_PrincipalChatViewListener listener = {on_chat, no_free};
  static const KestrinCallbackTable_kestrin_core_PrincipalMessagesWatcher watcher = {on_message, on_status, no_free};
  kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&tokens);
  kestrin_ffi_kestrin_core_fn_init_callback_principalchatviewlistener(&listener);
  kestrin_ffi_kestrin_core_fn_init_callback_principalmessageswatcher(&watcher);
}

// Per iteration: from `open` until the shell holds every message of a history served in 64 KiB pieces, then
// `close`; the counters are per opening.
void open_until_all_shown(benchmark::State& state, const std::function<void*(const std::string& base)>& open,
                          const std::function<void(void*)>& close) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  kestrin_test::SsePeer peer;
  kestrin_test::SseAnswer answer{200, history(static_cast<int>(messages)), 0, 0, true};
  answer.chunk_bytes = 64 * 1024;
  peer.script({answer});
  register_tables();
  std::size_t calls = 0;
  std::size_t bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock{handed.mutex};
      handed.calls = handed.bytes = handed.messages = 0;
    }
    const auto start = std::chrono::steady_clock::now();
    void* opened = open(peer.base());
    {
      std::unique_lock lock{handed.mutex};
      if (!handed.changed.wait_for(lock, std::chrono::seconds(60), [&] { return handed.messages == messages; })) {
        state.SkipWithError("the shell never held every message");
      }
      calls += handed.calls;
      bytes += handed.bytes;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    seconds += took;
    state.SetIterationTime(took);
    close(opened);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["calls"] = static_cast<double>(calls) / iterations;
  state.counters["handed_MiB"] = static_cast<double>(bytes) / iterations / (1 << 20);
  state.counters["us_per_message"] = seconds * 1e6 / iterations / static_cast<double>(messages);
}

// The open chat: PrincipalShell.open_chat, its listener handed snapshots.
void BM_OpenLongChatThroughTheExportedView(benchmark::State& state) {
  const fs::path dir = bench_dir();
  void* shell = nullptr;
  KestrinCallStatus status{0, {0, 0, nullptr}};
  open_until_all_shown(
      state,
      [&](const std::string& base) {
        if (!shell) {
          shell = kestrin_ffi_kestrin_core_fn_constructor_principalshell_new(
              vesk::kit::ffi::buffer_from_text(base), vesk::kit::ffi::buffer_from_text(dir.string()), 1, &status);
        }
        return kestrin_ffi_kestrin_core_fn_method_principalshell_open_chat(
            kestrin_ffi_kestrin_core_fn_clone_principalshell(shell, &status), vesk::kit::ffi::buffer_from_text("s"), 2,
            &status);
      },
      [&](void* view) { kestrin_ffi_kestrin_core_fn_free_principalchatview(view, &status); });
  kestrin_ffi_kestrin_core_fn_free_principalshell(shell, &status);
  fs::remove_all(dir);
}
BENCHMARK(BM_OpenLongChatThroughTheExportedView)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The bare baseline: the same stream through PrincipalClient.chat_messages, its watcher handed each message.
void BM_WatchLongChatThroughTheExportedWatch(benchmark::State& state) {
  void* client = nullptr;
  KestrinCallStatus status{0, {0, 0, nullptr}};
  open_until_all_shown(
      state,
      [&](const std::string& base) {
        if (!client) {
          client = kestrin_ffi_kestrin_core_fn_constructor_principalclient_new(vesk::kit::ffi::buffer_from_text(base),
                                                                               1, &status);
        }
        return kestrin_ffi_kestrin_core_fn_method_principalclient_chat_messages(
            kestrin_ffi_kestrin_core_fn_clone_principalclient(client, &status), vesk::kit::ffi::buffer_from_text("s"),
            vesk::kit::ffi::encode(std::optional<std::int64_t>{}), 3, &status);
      },
      [&](void* watch) { kestrin_ffi_kestrin_core_fn_free_principalwatch(watch, &status); });
  kestrin_ffi_kestrin_core_fn_free_principalclient(client, &status);
}
BENCHMARK(BM_WatchLongChatThroughTheExportedWatch)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
