// The principal account's token while it lasts, on 1 and 8 threads, beside the bare std::mutex lock and unlock it
// is measured against; and one send of an open chat with 500 other chats' entries in the outbox file, beside
// app::write_atomic of the same bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "kit/json/json.h"
#include "src/api/utilities.h"
#include "src/clock.h"
#include "src/principal/principal_account.h"
#include "src/principal/principal_chat_view.h"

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

}  // namespace
