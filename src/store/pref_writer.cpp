#include "src/store/pref_writer.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kit/files/folder.h"
#include "kit/process/lasting.h"
#include "kit/process/shell_leaving.h"
#include "kit/process/thread_end.h"
#include "kit/process/threads.h"
#include "src/store/cache.h"

namespace kestrin {
namespace {

constexpr const char* kThreadName = "kestrin-prefs";
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kRetryFirst{250};  // the pause before a failed write is tried again
constexpr std::chrono::milliseconds kRetryMax{4'000};

// A value handed over, with the cache of the store that handed it: that store's own seed decides whether it may
// be written (a key whose file it could not read stays as it is).
struct Handed {
  std::optional<std::string> value;
  std::shared_ptr<KestrinCache> cache;
};
using Values = std::map<std::string, Handed, std::less<>>;

}  // namespace

struct PrefWriter::Shared {
  // What one store on the folder handed over: per key the order of its newest value, and its highest order.
  struct Source {
    std::map<std::string, uint64_t, std::less<>> newest;
    uint64_t highest = 0;
  };

  std::mutex lock;  // "pref writer"
  std::condition_variable wake;     // something to write, or no store left
  std::condition_variable written;  // a batch reached the disk
  Values waiting;
  Values writing;  // the batch on its way to the disk
  Values failed;   // values whose write failed (the folder held by another process past its bound): tried again
  std::map<uint64_t, Source> sources;
  uint64_t sources_joined = 0;
  uint64_t accepted = 0;         // the values accepted so far
  uint64_t written_through = 0;  // every value accepted up to this count is written, or replaced by a newer one
  // The batches have one writer at a time, so the values of a key reach the disk in order: the thread, from its
  // start to its end, or a release or the process's exit writing them itself when no thread could be started.
  bool running = false;
  Clock::time_point last_left;  // when the last store on the folder left

  bool has_work() const { return !waiting.empty() || !failed.empty(); }

  // False when the write is to be tried again (the folder held by another process past its lock's bound, or past
  // the deadline when there is one).
  static bool write_one(const std::string& key, const Handed& handed, std::optional<Clock::time_point> deadline) {
    try {
      const auto folder = deadline ? handed.cache->files().opened(true) : nullptr;
      if (!folder) return handed.cache->write_pref(key, handed.value);
      // Taken here to the caller's deadline, the folder's lock is taken again at once by the write.
      const auto held = folder->lock_until(*deadline);
      return held.has_value() && handed.cache->write_pref(key, handed.value);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      return false;  // the folder's lock failed: tried again
    }
  }

  // Under the lock, by the one writer: writes what waits and what failed, outside the lock. A value that fails again
  // is kept for the next try unless a newer value of its key came meanwhile. False when one failed.
  bool write_batch(std::unique_lock<std::mutex>& guard, std::optional<Clock::time_point> deadline) {
    writing = std::exchange(failed, {});
    for (auto& [key, handed] : waiting) writing.insert_or_assign(key, std::move(handed));
    waiting.clear();
    const uint64_t through = accepted;
    guard.unlock();
    Values failures;
    for (const auto& [key, value] : writing) {
      if (!write_one(key, value, deadline)) failures.emplace(key, value);
    }
    guard.lock();
    writing.clear();
    for (auto& [key, handed] : failures) {
      if (!waiting.contains(key)) failed.emplace(key, std::move(handed));
    }
    if (!failed.empty()) return false;
    written_through = through;
    written.notify_all();
    return true;
  }

  // Under the lock, when no thread runs: the calling thread writes what waits, outside the lock, a failed write
  // tried again after the same pauses as the thread's, until it is all written or the deadline passes. What is left
  // waits for the next put, release or the process's exit.
  void write_here(std::unique_lock<std::mutex>& guard, Clock::time_point deadline) {
    if (running) return;
    running = true;
    auto pause = kRetryFirst;
    while (has_work() && Clock::now() < deadline) {
      if (write_batch(guard, deadline)) {
        pause = kRetryFirst;
        continue;
      }
      wake.wait_until(guard, std::min(Clock::now() + pause, deadline), [&] { return !waiting.empty(); });
      pause = std::min(pause * 2, kRetryMax);
    }
    running = false;
  }

  // Under the lock: waits until every value accepted by now is written, or the deadline passes.
  void await_written(std::unique_lock<std::mutex>& guard, Clock::time_point deadline) {
    const uint64_t target = accepted;
    written.wait_until(guard, deadline, [&] { return written_through >= target; });
  }

  // Under the lock, once no store is left and the last one's wait is over: failed values are given up.
  bool give_up_failed(Clock::time_point now) {
    if (failed.empty() || !sources.empty() || now < last_left + std::chrono::milliseconds(kDrainLimitMs)) {
      return false;
    }
    failed.clear();
    written_through = accepted;
    written.notify_all();
    return true;
  }

  // The thread's body: writes each batch outside the lock until no store is left and nothing waits. A value whose
  // write failed goes into the next batch after a pause (doubling up to kRetryMax) unless a newer value of its key
  // came meanwhile, while a store is on the folder and then for as long as the last one's release waits.
  void serve() {
    pthread_setname_np(pthread_self(), kThreadName);
    std::unique_lock guard(lock);
    auto pause = kRetryFirst;
    auto retry_at = Clock::now();
    for (;;) {
      const auto ready = [&] { return !waiting.empty() || (sources.empty() && failed.empty()); };
      if (failed.empty()) {
        wake.wait(guard, ready);
      } else {
        const auto give_up_at = last_left + std::chrono::milliseconds(kDrainLimitMs);
        wake.wait_until(guard, sources.empty() ? std::min(retry_at, give_up_at) : retry_at, ready);
      }
      const auto now = Clock::now();
      if (waiting.empty() && failed.empty()) break;
      if (give_up_failed(now) && waiting.empty()) break;
      if (waiting.empty() && now < retry_at) continue;
      if (write_batch(guard, std::nullopt)) {
        pause = kRetryFirst;
      } else {
        retry_at = Clock::now() + pause;
        pause = std::min(pause * 2, kRetryMax);
      }
    }
    running = false;
  }
};

namespace {

// The writers of the process by cache folder, and the wait for them as the process exits.
struct Writers {
  vesk::kit::PerFolder<PrefWriter::Shared> by_folder;
  std::mutex lock;
  std::vector<std::weak_ptr<PrefWriter::Shared>> live;  // every writer made, for the wait at exit
  // The exit's drain has begun: a value handed over from now on (a quit handler the shell registered before it
  // loaded the library runs after the drain) is written by the thread that hands it over.
  std::atomic<bool> drained{false};

  // Each writer gets what is left of one bound for all of them: the process's exit bound.
  void drain() noexcept {
    drained.store(true);
    std::vector<std::shared_ptr<PrefWriter::Shared>> live;
    try {
      const std::lock_guard guard(lock);
      for (const auto& writer : this->live)
        if (auto strong = writer.lock()) live.push_back(std::move(strong));
    } catch (...) {
      return;
    }
    const auto deadline = vesk::kit::exit_deadline();
    for (const auto& writer : live) {
      std::unique_lock guard(writer->lock);
      writer->write_here(guard, deadline);
      writer->await_written(guard, deadline);
    }
  }
};

// Made when the first writer is, after every static the writers' thread relies on, so destroyed before them: as
// the process exits (or the library unloads), the preferences handed over are written first.
struct DrainAtExit {
  Writers* writers;
  ~DrainAtExit() {
    vesk::kit::exit_begins();  // the exit's work begins here when this runs first
    writers->drain();
  }
};

Writers& writers();

// quick_exit runs no static destructor, only what at_quick_exit registered: the same bounded wait.
void drain_at_quick_exit() noexcept {
  vesk::kit::exit_begins();
  writers().drain();
}

// Kept past static destruction: a store may still be released by a shell's thread as the process ends.
Writers& writers() {
  static Writers* const kept = vesk::kit::make_lasting<Writers>();
  static DrainAtExit drain_at_exit{kept};
  [[maybe_unused]] static const bool drain_at_quick_exit_set = std::at_quick_exit(drain_at_quick_exit) == 0;
  return *kept;
}

// One writer per cache folder, found by the folder's identity: every spelling of the folder (a symlink, a bind
// mount, a relative path) joins the same writer, and so does a folder deleted and made again in the same place
// (each cache re-opens it there). A cache whose folder could not be opened gets one of its own.
std::shared_ptr<PrefWriter::Shared> writer_of_folder(const KestrinCache& cache) {
  auto& all = writers();
  const auto make = [] { return std::make_shared<PrefWriter::Shared>(); };
  const auto folder = cache.files().opened();
  const auto writer = folder ? all.by_folder.follow(*folder, "", make) : make();
  const std::lock_guard guard(all.lock);
  std::erase_if(all.live, [](const auto& weak) { return weak.expired(); });
  if (std::none_of(all.live.begin(), all.live.end(), [&](const auto& weak) { return weak.lock() == writer; }))
    all.live.push_back(writer);
  return writer;
}

// Under the writer's lock, when no thread runs: starts one, false when none can be started.
bool start_serving(const std::shared_ptr<PrefWriter::Shared>& writer) {
  try {
    vesk::kit::start_thread([writer] { writer->serve(); }).detach();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return false;
  }
  writer->running = true;
  return true;
}

uint64_t join(PrefWriter::Shared& writer) {
  const std::lock_guard guard(writer.lock);
  const uint64_t source = ++writer.sources_joined;
  writer.sources.emplace(source, PrefWriter::Shared::Source{});
  return source;
}

}  // namespace

PrefWriter::PrefWriter(std::shared_ptr<KestrinCache> cache)
    : cache_(std::move(cache)), shared_(writer_of_folder(*cache_)), source_(join(*shared_)) {}

void PrefWriter::put(std::optional<uint64_t> order, std::string key, std::optional<std::string> value) {
  // A key this store could not read is not its to write: the value another store queued stays the one to write.
  if (cache_->holds_back(key)) return;
  std::unique_lock guard(shared_->lock);
  auto& source = shared_->sources[source_];
  const uint64_t at = order.value_or(source.highest);
  auto [newest, added] = source.newest.try_emplace(key, at);
  if (!added) {
    if (at < newest->second) return;  // an older reduction's value: a newer one is queued or written already
    newest->second = at;
  }
  if (at > source.highest) source.highest = at;
  ++shared_->accepted;
  shared_->waiting.insert_or_assign(std::move(key), Handed{std::move(value), cache_});
  if (writers().drained.load()) {
    // The exit's drain is over, and the process may end as soon as this returns: written (by the thread, when one
    // is under way, else here) within what is left of the exit's bound.
    const auto deadline = vesk::kit::exit_deadline();
    shared_->wake.notify_one();
    shared_->write_here(guard, deadline);
    shared_->await_written(guard, deadline);
    return;
  }
  // Never written here: the caller may hold its store's state lock, and the folder's lock may be held for seconds.
  // With no thread to be had the value waits for the next put's try, a release or the process's exit.
  if (!shared_->running) start_serving(shared_);
  shared_->wake.notify_one();
}

std::optional<std::string> PrefWriter::read(std::string_view key) const {
  {
    const std::lock_guard guard(shared_->lock);
    if (auto queued = shared_->waiting.find(key); queued != shared_->waiting.end()) return queued->second.value;
    if (auto going = shared_->writing.find(key); going != shared_->writing.end()) return going->second.value;
    if (auto failed = shared_->failed.find(key); failed != shared_->failed.end()) return failed->second.value;
  }
  // Read through this store's own cache: a read that fails holds back this store's writes of the key, no other's.
  return cache_->read_pref(key);
}

PrefWriter::~PrefWriter() {
  std::unique_lock guard(shared_->lock);
  shared_->sources.erase(source_);
  if (shared_->sources.empty()) shared_->last_left = Clock::now();
  shared_->wake.notify_one();
  const auto deadline = Clock::now() + std::chrono::milliseconds(kDrainLimitMs);
  if (!shared_->running && shared_->has_work() && !start_serving(shared_)) shared_->write_here(guard, deadline);
  shared_->await_written(guard, deadline);
}

}  // namespace kestrin
