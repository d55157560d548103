#include "src/store/pref_writer.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "kit/threads.h"
#include "src/store/cache.h"

namespace kestrin {
namespace {
constexpr const char* kThreadName = "kestrin-prefs";
}  // namespace

struct PrefWriter::Shared {
  explicit Shared(std::shared_ptr<KestrinCache> cache) : cache(std::move(cache)) {}

  const std::shared_ptr<KestrinCache> cache;
  std::mutex lock;  // "pref writer"
  std::condition_variable wake;
  std::condition_variable idle;
  std::map<std::string, std::optional<std::string>> waiting;
  std::map<std::string, uint64_t> newest;  // per key, the order of the newest value accepted
  uint64_t highest = 0;
  bool closing = false;
  bool running = false;  // the thread has been started and has not ended

  void write_one(const std::string& key, const std::optional<std::string>& value) {
    try {
      cache->write_pref(key, value);
    } catch (...) {
      // A failed preference write is dropped.
    }
  }

  // The thread's body: writes each batch outside the lock until closing finds nothing waiting.
  void serve() {
    pthread_setname_np(pthread_self(), kThreadName);
    std::unique_lock guard(lock);
    for (;;) {
      wake.wait(guard, [&] { return closing || !waiting.empty(); });
      if (waiting.empty()) break;
      auto batch = std::exchange(waiting, {});
      guard.unlock();
      for (const auto& [key, value] : batch) write_one(key, value);
      guard.lock();
    }
    running = false;
    idle.notify_all();
  }
};

PrefWriter::PrefWriter(std::shared_ptr<KestrinCache> cache) : shared_(std::make_shared<Shared>(std::move(cache))) {}

void PrefWriter::put(std::optional<uint64_t> order, std::string key, std::optional<std::string> value) {
  std::unique_lock guard(shared_->lock);
  const uint64_t at = order.value_or(shared_->highest);
  auto [newest, added] = shared_->newest.try_emplace(key, at);
  if (!added) {
    if (at < newest->second) return;  // an older reduction's value: a newer one is queued or written already
    newest->second = at;
  }
  if (at > shared_->highest) shared_->highest = at;
  if (!shared_->running) {
    try {
      vesk::kit::start_thread([shared = shared_] { shared->serve(); }).detach();
      shared_->running = true;
    } catch (...) {
      // No thread to hand it to: written here, under the lock so that the order still holds.
      shared_->write_one(key, value);
      return;
    }
  }
  shared_->waiting.insert_or_assign(std::move(key), std::move(value));
  shared_->wake.notify_one();
}

PrefWriter::~PrefWriter() {
  std::unique_lock guard(shared_->lock);
  shared_->closing = true;
  shared_->wake.notify_one();
  shared_->idle.wait_for(guard, std::chrono::milliseconds(kDrainLimitMs), [&] { return !shared_->running; });
}

}  // namespace kestrin
