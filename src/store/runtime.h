// The live side of the session store: the engine that stamps, reduces and hands effects on, the executor
// interface, the live executor with its worker threads, timer heap, periodic loops and state-stream listener.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

#include "kit/ffi/object.h"
#include "kit/files/store.h"
#include "src/api/kestrin_api.h"
#include "src/error.h"
#include "src/store/effect.h"
#include "src/store/model.h"
#include "src/store/pref_writer.h"
#include "src/streams/state_stream.h"

namespace kestrin {
class KestrinCache;
}

namespace kestrin::runtime {

using store::Effect;
using store::Model;
using store::Stamped;
using KitStore = vesk::kit::Store<Model, Stamped, Effect>;

class Engine;

// The runtime's wall clock, ms since the Unix epoch: `now_ms` unless a test hands in its own.
using Clock = std::function<int64_t()>;

// Carries out the reducer's effects.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void run(const std::shared_ptr<Engine>& engine, Effect effect) = 0;
  // A reduction's effects as it is made, under the store's state lock, before any listener is shown its snapshot:
  // what must be with the process's exit drain by then is handed on here and taken out of the effects.
  virtual void accept(std::vector<Effect>& effects, uint64_t version) {
    (void)effects;
    (void)version;
  }
  // False when it was already started: then nothing more happens.
  virtual bool start(const std::shared_ptr<Engine>& engine) = 0;
  virtual void stop() = 0;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static std::shared_ptr<Engine> create(Model model, std::shared_ptr<Executor> executor, Clock clock = {});

  // The executor's start, then the start effects (preference load, stuck check) without a reduction; a start
  // while started does nothing.
  void start();
  void dispatch(Action action);
  void dispatch_at(int64_t now_ms, Action action);
  // The clock that stamps `dispatch` and measures the timer heap's due times.
  int64_t now() const { return clock_(); }

  KitStore& store() { return store_; }
  Executor& executor() { return *executor_; }

  Engine(Model model, std::shared_ptr<Executor> executor, Clock clock);

 private:
  KitStore store_;
  const std::shared_ptr<Executor> executor_;
  const Clock clock_;
};

// Dispatches when the engine still exists; false when it is gone.
bool dispatch_weak(const std::weak_ptr<Engine>& engine, Action action);

// A failed server call as the reducer sees it.
CallFailure failure(const KestrinError& error);

// One delayed action; the smallest (due, then seq) fires first.
struct TimerEntryOrd {
  int64_t due_ms = 0;
  uint64_t seq = 0;
  Action action;
  bool operator>(const TimerEntryOrd& other) const {
    return due_ms != other.due_ms ? due_ms > other.due_ms : seq > other.seq;
  }
};

struct Timers {
  std::mutex lock;  // "timers"
  std::condition_variable wake;
  std::priority_queue<TimerEntryOrd, std::vector<TimerEntryOrd>, std::greater<>> heap;
};

// The timer thread's body: fires due entries, due by the engine's clock, until the stop flag is set or the engine
// is gone.
void timer_thread(std::shared_ptr<Timers> timers, std::shared_ptr<std::atomic<bool>> stop,
                  std::weak_ptr<Engine> engine);

// Runs `step` at once and then every `interval_ms` until the stop flag is set, the step reports the engine gone
// (false) or, between steps, the engine is released. Waits in slices of at most 250 ms.
void loop_thread(const std::atomic<bool>& stop, int64_t interval_ms, const std::function<bool()>& step,
                 const std::weak_ptr<Engine>& engine);

// Hears the state stream for the engine: state frames become Frame, every message Alive.
class StateToStore final : public StateListener {
 public:
  explicit StateToStore(std::weak_ptr<Engine> engine) : engine_(std::move(engine)) {}
  void on_frame(StateFrame frame) override;
  void on_alive() override;

 private:
  const std::weak_ptr<Engine> engine_;
};

// Starts a detached thread; false when the system refuses one.
bool spawn(std::function<void()> body) noexcept;

class LiveExecutor final : public Executor, public std::enable_shared_from_this<LiveExecutor> {
 public:
  // A server call on a worker: `attempt` makes it and maps a success, `on_failure` maps its failure.
  struct Work {
    std::function<std::optional<Action>(const KestrinApi&)> attempt;
    std::function<std::optional<Action>(const KestrinError&)> on_failure;
  };

  static std::shared_ptr<LiveExecutor> create(vesk::kit::ffi::Ref<KestrinApi> api,
                                              std::shared_ptr<KestrinCache> cache);
  LiveExecutor(vesk::kit::ffi::Ref<KestrinApi> api, std::shared_ptr<KestrinCache> cache);

  void run(const std::shared_ptr<Engine>& engine, Effect effect) override;
  // A preference write goes to the writer in the order of its reduction, before the reduction's snapshot reaches
  // any listener, so that an exit made on seeing it (from the listener itself) still writes it.
  void accept(std::vector<Effect>& effects, uint64_t version) override;
  bool start(const std::shared_ptr<Engine>& engine) override;
  void stop() override;

  // The worker pattern: one new thread per call, its outcome dispatched when the engine still exists.
  void call(const std::shared_ptr<Engine>& engine, Work work);

  const char* report_client() const { return "kestrin"; }
  const PrefWriter& pref_writer() const { return prefs_writer_; }
  const std::shared_ptr<Timers>& timers() const { return timers_; }

 private:
  // One request of a kind in flight; a newer one waiting replaces the older (latest wins).
  struct Latest {
    std::mutex lock;
    bool in_flight = false;
    std::optional<Work> waiting;
  };

  void schedule(int64_t now, Action action, int64_t after_ms);
  void call_latest(const std::shared_ptr<Engine>& engine, const std::shared_ptr<Latest>& slot, Work work);
  void save_state(StateFrame frame);

  const vesk::kit::ffi::Ref<KestrinApi> api_;
  const std::shared_ptr<KestrinCache> cache_;
  PrefWriter prefs_writer_;
  const std::shared_ptr<Timers> timers_ = std::make_shared<Timers>();
  std::atomic<uint64_t> next_seq_{0};
  const std::shared_ptr<Latest> focus_ = std::make_shared<Latest>();
  const std::shared_ptr<Latest> prefs_ = std::make_shared<Latest>();

  std::mutex state_socket_lock_;  // "state stream"
  std::shared_ptr<std::atomic<bool>> stop_flag_;  // this start's flag; none before the first start
  std::optional<vesk::kit::ffi::Ref<StateStream>> state_socket_;
};

}  // namespace kestrin::runtime
