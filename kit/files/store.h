#pragma once
// The kit's versioned state container: a reducer changes the model, every change gets
// the next version, and listeners receive each version once, in order, from one
// draining thread at a time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::kit {
namespace store {

// Who delivers what a dispatch or a subscription queued.
inline constexpr std::chrono::milliseconds kTurnWait{20};
inline constexpr std::chrono::microseconds kServiceLookout{500};

enum class Delivery {
  // The thread that finds no one delivering goes on until the queue is empty; a call whose item another thread
  // delivers returns at once.
  DrainAll,
  // Every call returns once its own item is delivered, and calls are served one at a time in the order they came:
  // the caller that finds no one serving reduces and delivers, one call after the other, the calls waiting before
  // its own, then its own, and hands the serving on to the next caller waiting; every other caller sleeps until
  // its own call is served. So no caller serves more than the calls made before its own, no caller waits behind
  // one that came later, and the state lock is never handed to a sleeping thread: the serving thread runs the
  // reducer for the callers it serves, and each of them returns their effects. A caller is woken as its call goes
  // into service and looks out for its end for up to kServiceLookout, so that its wake-up overlaps the reduction
  // and the delivery instead of following them. A call made from inside a listener is reduced at once and its
  // item delivered after the item in hand. A caller that has waited kTurnWait for a serving thread held up in a
  // listener reduces its own call if it is still waiting, leaves the item to that thread and returns, so a
  // listener that waits for a dispatching thread delays it but never deadlocks it.
  OwnTurn,
};

// A mutex that counts itself broken when a failure leaves the code holding it.
class BreakableMutex {
 public:
  explicit BreakableMutex(const char* name) : name_(name) {}

  class Guard {
   public:
    explicit Guard(BreakableMutex& owner) : owner_(owner), lock_(owner.mutex_) {
      if (owner_.broken_) throw std::runtime_error(std::string(owner_.name_) + " lock is broken");
      exceptions_ = std::uncaught_exceptions();
    }
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.broken_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    BreakableMutex& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_ = 0;
  };

 private:
  const char* name_;
  std::mutex mutex_;
  bool broken_ = false;
};

template <class Model>
struct Listener {
  std::function<void(uint64_t, const Model&)> call;
  uint64_t id = 0;
  uint64_t since_version = 0;
};

struct Everyone {};

template <class Model>
struct Item {
  uint64_t version = 0;
  std::shared_ptr<const Model> model;
  // Everyone, or the one listener (carried in the item) that just subscribed.
  std::variant<Everyone, std::shared_ptr<const Listener<Model>>> target;
  uint64_t seq = 0;  // its place in the queue, counted from 1
};

template <class Model>
struct Queue {
  std::deque<Item<Model>> items;
  bool draining = false;
  std::thread::id drainer;  // the draining thread
  uint64_t queued = 0;      // the seq of the last item queued
};

// What a caller sleeps on while it waits for its turn, one per call (no thread-local state: the library may be
// unloaded before a thread ends); shared, so that a wake outlives the wait it ends. A wake that finds no one
// waiting is kept for the next wait, which then looks again at what it waits for.
class Waiter {
 public:
  void wake() {
    {
      std::lock_guard guard(mutex_);
      woken_ = true;
    }
    condition_.notify_one();
  }
  // False when the deadline passed first.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(mutex_);
    const bool woken = condition_.wait_until(guard, deadline, [&] { return woken_; });
    woken_ = false;
    return woken;
  }
  void wait() {
    std::unique_lock guard(mutex_);
    condition_.wait(guard, [&] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool woken_ = false;
};

// One dispatch or subscription waiting to be served (Delivery::OwnTurn). It lives on its caller's stack; the
// serving thread reaches it under the queue lock, or while its caller waits for its reduction, and never after
// setting `done`.
template <class Model, class Action, class Effect>
struct Call {
  std::optional<Action> action;                       // a dispatch
  std::function<void(uint64_t, const Model&)> listen;  // or a subscription: its listener
  uint64_t listener_id = 0;
  uint64_t version = 0;
  std::vector<Effect> effects;
  std::exception_ptr failure;
  uint64_t seq = 0;                // its item's place in the queue once reduced
  std::atomic<bool> done = false;  // delivered, failed, or left to the serving thread; its caller may return
  bool awaits_reduction = false;   // its wait ran out while the serving thread reduces it
  std::atomic<bool> in_service = false;  // the serving thread took it: its caller is woken to look out for the end
  std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
};

}  // namespace store

template <class Model, class Action, class Effect>
class Store {
 public:
  using Reducer = std::function<std::vector<Effect>(Model&, Action)>;
  using ListenerFn = std::function<void(uint64_t version, const Model& model)>;

  Store(Reducer reducer, Model initial, store::Delivery delivery = store::Delivery::DrainAll)
      : reducer_(std::move(reducer)), delivery_(delivery), model_(std::move(initial)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::vector<Effect> dispatch(Action action) { return dispatch_numbered(std::move(action)).effects; }

  // The reducer's effects with the version its change made: the versions give the order of the reductions,
  // which the order in which dispatching threads return need not follow.
  struct Reduced {
    uint64_t version = 0;
    std::vector<Effect> effects;
  };
  Reduced dispatch_numbered(Action action) {
    Call call;
    call.action.emplace(std::move(action));
    run(call);
    return {call.version, std::move(call.effects)};
  }

  uint64_t subscribe(ListenerFn fn) {
    const uint64_t id = next_id_.fetch_add(1);
    Call call;
    call.listen = std::move(fn);
    call.listener_id = id;
    run(call);
    return id;
  }

  void unsubscribe(uint64_t id) {
    store::BreakableMutex::Guard listeners(listeners_lock_);
    std::erase_if(listeners_, [id](const auto& l) { return l->id == id; });
  }

  std::pair<uint64_t, Model> snapshot() {
    store::BreakableMutex::Guard state(state_lock_);
    return {version_, model_};
  }

 private:
  using ListenerPtr = std::shared_ptr<const store::Listener<Model>>;
  using Call = store::Call<Model, Action, Effect>;
  // What a caller waiting for its turn does next.
  enum class Then { Return, Serve, ReduceHere, Wait, AwaitReduction };

  // Clears the draining flag when a listener's failure leaves the drain loop; with callers waiting their turn,
  // wakes them so that one of them serves what is left.
  class DrainingFlag {
   public:
    DrainingFlag(Store& owner, Call* mine = nullptr) : owner_(owner), mine_(mine) {}
    ~DrainingFlag() {
      if (!armed_) return;
      std::vector<std::shared_ptr<store::Waiter>> waiters;
      try {
        store::BreakableMutex::Guard queue(owner_.queue_lock_);
        owner_.queue_.draining = false;
        owner_.queue_.drainer = {};
        if (mine_) {  // its caller leaves with the failure; an item of its own stays queued for the next server
          std::erase(owner_.waiting_, mine_);
          std::erase(owner_.pending_, mine_);
        }
        for (Call* call : owner_.pending_) waiters.push_back(call->waiter);
        for (Call* call : owner_.waiting_) waiters.push_back(call->waiter);
      } catch (...) {
        // A broken queue lock fails every later call by itself.
      }
      for (const auto& waiter : waiters) waiter->wake();
    }
    void disarm() { armed_ = false; }

   private:
    Store& owner_;
    Call* const mine_;
    bool armed_ = true;
  };

  // Under the state lock: the call's reduction, or the subscription with the current version, and its item. A
  // failure leaves the call failed, with the state lock broken when it came from the reducer. The item of a call
  // whose caller waits for it is recorded as awaited under the queue lock that queues it: from then on its caller
  // may return, and the call is not touched again.
  void reduce(Call& call, bool awaited = false) {
    std::shared_ptr<store::Waiter> wake;
    try {
      store::BreakableMutex::Guard state(state_lock_);
      store::Item<Model> item;
      if (call.action) {
        call.effects = reducer_(model_, std::move(*call.action));
        call.version = ++version_;
        item.target = store::Everyone{};
      } else {
        auto listener = std::make_shared<const store::Listener<Model>>(
            store::Listener<Model>{std::move(call.listen), call.listener_id, version_});
        {
          store::BreakableMutex::Guard listeners(listeners_lock_);
          listeners_.push_back(listener);
        }
        call.version = version_;
        item.target = std::move(listener);
      }
      item.version = version_;
      item.model = std::make_shared<const Model>(model_);
      store::BreakableMutex::Guard queue(queue_lock_);
      item.seq = ++queue_.queued;
      call.seq = item.seq;
      queue_.items.push_back(std::move(item));
      if (awaited) {
        waiting_.push_back(&call);
        if (call.awaits_reduction) wake = call.waiter;
      }
    } catch (...) {
      call.failure = std::current_exception();
    }
    if (call.failure && awaited) {  // once the failure is the caller's alone: this thread is done with it
      store::BreakableMutex::Guard queue(queue_lock_);
      wake = call.waiter;
      call.done = true;
    }
    if (wake) wake->wake();
  }

  bool draining_here_locked() const { return queue_.draining && queue_.drainer == std::this_thread::get_id(); }

  void run(Call& call) {
    if (delivery_ == store::Delivery::OwnTurn) return take_turn(call);
    reduce(call);
    rethrow_failure(call);
    drain_all();
  }

  // Delivery::OwnTurn: waits for the call to be served, serving it (and those before it) when no one else does.
  void take_turn(Call& call) {
    const auto deadline = std::chrono::steady_clock::now() + store::kTurnWait;
    Then then = Then::Return;
    {
      store::BreakableMutex::Guard queue(queue_lock_);
      if (draining_here_locked()) {
        call.done = true;  // from inside a listener: reduced at once, delivered after the item in hand
        then = Then::ReduceHere;
      } else {
        pending_.push_back(&call);
        then = next_step_locked(call, false);
      }
    }
    while (then == Then::Wait || then == Then::AwaitReduction) {
      const bool woken = then == Then::Wait ? call.waiter->wait_until(deadline) : (call.waiter->wait(), true);
      if (call.in_service.load()) look_out_for_service_end(call);
      if (call.done.load()) return rethrow_failure(call);  // served: its serving thread is done with it
      store::BreakableMutex::Guard queue(queue_lock_);
      then = then == Then::Wait ? next_step_locked(call, !woken) : reduced_locked(call);
    }
    if (then == Then::ReduceHere) {
      reduce(call);
      if (call.done) return rethrow_failure(call);
      // The wait ran out: the item is left to the serving thread, or served here when that thread has gone.
      store::BreakableMutex::Guard queue(queue_lock_);
      call.done = true;
      if (call.failure || queue_.draining) return rethrow_failure(call);
      become_server_locked(call);
      then = Then::Serve;
    }
    if (then == Then::Serve) serve(call);
    rethrow_failure(call);
  }

  // Under the queue lock, for a call that came in: served, to serve, or to wait. A wait that ran out while a
  // thread serves takes the call back to reduce it here, or, when the serving thread reduces it already, waits
  // for that reduction and leaves the item to that thread.
  Then next_step_locked(Call& call, bool ran_out) {
    if (call.done) return Then::Return;
    if (!queue_.draining) {
      become_server_locked(call);
      return Then::Serve;
    }
    if (!ran_out) return Then::Wait;
    if (std::find(pending_.begin(), pending_.end(), &call) != pending_.end()) {
      std::erase(pending_, &call);
      return Then::ReduceHere;
    }
    call.awaits_reduction = true;
    return reduced_locked(call);
  }

  Then reduced_locked(Call& call) {
    if (!call.done && call.seq == 0) return Then::AwaitReduction;
    std::erase(waiting_, &call);
    call.done = true;
    return Then::Return;
  }

  // A call in service ends within a reduction and a delivery: its caller, woken as service began, looks out for
  // the end for a while instead of sleeping, so that its wake-up overlaps that work.
  static void look_out_for_service_end(const Call& call) {
    const auto until = std::chrono::steady_clock::now() + store::kServiceLookout;
    while (!call.done.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }

  void become_server_locked(Call& call) {
    queue_.draining = true;
    queue_.drainer = std::this_thread::get_id();
    std::erase(waiting_, &call);  // serving, it delivers its own item
  }

  void rethrow_failure(const Call& call) {
    if (call.failure) std::rethrow_exception(call.failure);
  }

  // The serving thread: reduces the waiting calls one at a time, in the order they came, each followed by the
  // delivery of what is queued, until its own call is delivered and the queue is empty; then hands on.
  void serve(Call& mine) {
    DrainingFlag flag(*this, &mine);
    std::shared_ptr<store::Waiter> next_server;  // the caller that serves next, woken on leaving
    std::shared_ptr<store::Waiter> early;        // the caller whose call goes into service
    for (;;) {
      Call* next = nullptr;
      store::Item<Model> item;
      {
        store::BreakableMutex::Guard queue(queue_lock_);
        if (queue_.items.empty() && (mine.done || pending_.empty())) {
          mine.done = true;
          queue_.draining = false;
          queue_.drainer = {};
          flag.disarm();
          if (!pending_.empty()) next_server = pending_.front()->waiter;
          break;
        }
        if (queue_.items.empty()) {
          next = pending_.front();
          pending_.pop_front();
          if (next != &mine) {
            next->in_service = true;
            early = next->waiter;
          }
        } else {
          item = std::move(queue_.items.front());
          queue_.items.pop_front();
        }
      }
      if (early) std::exchange(early, nullptr)->wake();
      if (next) {
        reduce(*next, next != &mine);
        if (next == &mine && mine.failure) mine.done = true;
        continue;
      }
      try {
        deliver(item);
      } catch (...) {
        delivered(mine, item.seq);  // as far as it went: the failure passes to this thread's caller
        throw;
      }
      delivered(mine, item.seq);
    }
    if (next_server) next_server->wake();
  }

  // Tells the caller whose item this was that its call is served.
  void delivered(Call& mine, uint64_t seq) {
    std::shared_ptr<store::Waiter> waiter;
    {
      store::BreakableMutex::Guard queue(queue_lock_);
      if (seq == mine.seq) {
        mine.done = true;
        return;
      }
      const auto owner = std::find_if(waiting_.begin(), waiting_.end(), [&](Call* c) { return c->seq == seq; });
      if (owner == waiting_.end()) return;
      waiter = (*owner)->waiter;
      (*owner)->done = true;
      waiting_.erase(owner);
    }
    waiter->wake();
  }

  void drain_all() {
    {
      store::BreakableMutex::Guard queue(queue_lock_);
      if (queue_.draining) return;
      queue_.draining = true;
    }
    DrainingFlag flag(*this);
    for (;;) {
      store::Item<Model> item;
      {
        store::BreakableMutex::Guard queue(queue_lock_);
        if (queue_.items.empty()) {
          queue_.draining = false;
          flag.disarm();
          return;
        }
        item = std::move(queue_.items.front());
        queue_.items.pop_front();
      }
      deliver(item);
    }
  }

  void deliver(const store::Item<Model>& item) {
    if (auto* one = std::get_if<ListenerPtr>(&item.target)) {
      (*one)->call(item.version, *item.model);
      return;
    }
    std::vector<ListenerPtr> targets;
    {
      store::BreakableMutex::Guard listeners(listeners_lock_);
      for (const auto& l : listeners_)
        if (l->since_version < item.version) targets.push_back(l);
    }
    for (const auto& l : targets) l->call(item.version, *item.model);
  }

  Reducer reducer_;
  const store::Delivery delivery_;
  store::BreakableMutex state_lock_{"store state"};
  uint64_t version_ = 0;
  Model model_;

  store::BreakableMutex listeners_lock_{"store listeners"};
  std::vector<ListenerPtr> listeners_;

  store::BreakableMutex queue_lock_{"store queue"};
  store::Queue<Model> queue_;
  std::deque<Call*> pending_;   // OwnTurn: calls waiting to be reduced, in the order they came
  std::vector<Call*> waiting_;  // OwnTurn: reduced calls whose callers wait for their items' delivery

  std::atomic<uint64_t> next_id_{1};
};

}  // namespace vesk::kit
