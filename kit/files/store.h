#pragma once
// The kit's versioned state container: a reducer changes the model, every change gets
// the next version, and listeners receive each version once, in order, from one
// draining thread at a time.

#include <algorithm>
#include <array>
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

#include "kit/process/listener_gate.h"
#include "kit/process/thread_end.h"

namespace vesk::kit {
namespace store {

// Who delivers what a dispatch or a subscription queued.
inline constexpr std::chrono::milliseconds kTurnWait{20};
inline constexpr std::chrono::milliseconds kStallWait{200};
inline constexpr std::chrono::microseconds kLookout{500};
inline constexpr std::size_t kRecentItems = 8;

enum class Delivery {
  // The thread that finds no one delivering goes on until the queue is empty; a call whose item another thread
  // delivers returns at once.
  DrainAll,
  // Every call returns once its own item is delivered, and calls go through two lines in the order they came: each
  // caller reduces its own call when the calls before it are reduced, then delivers its item when the items before it
  // are delivered. The two run side by side: while one caller delivers, the next reduces. The thread delivering owes
  // only the backlog it found: the items before its own, its own, and then those whose callers are gone (made from
  // inside a listener, or left behind) that were queued before its own was delivered; it then hands the delivery on to
  // the caller whose item comes next, or, past that backlog, to the first caller waiting. Only the caller next in each
  // line looks out for its turn, for up to kLookout, from the moment the stage before it begins, so that hand-overs do
  // not wait for a wake-up; the others sleep, and so does the one next to reduce while two items or more are still to
  // be delivered, its wake-up hidden behind them. A call made from inside a listener is reduced at once and its item
  // delivered after the item in hand. A caller whose wait sees no item delivered for kTurnWait (a listener held up on
  // it) leaves its item to the thread delivering and returns, so a listener that waits for a dispatching thread delays
  // it but never deadlocks it; once it has seen deliveries it stays in line, unless none comes for its backstop:
  // three times the recent delivery time per item (the middle of the last kRecentItems), at least kTurnWait and at
  // most kStallWait, so that a listener that waits for a thread which also dispatches holds that thread about as
  // long as a few deliveries take, not kStallWait.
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
  ShellCallback<void(uint64_t, const Model&)> call;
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
  uint64_t delivered = 0;   // how many items have been delivered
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

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool woken_ = false;
};

// One dispatch or subscription going through its turns (Delivery::OwnTurn). It lives on its caller's stack;
// other threads reach it under the queue lock, and never after it is done.
template <class Model, class Action, class Effect>
struct Call {
  std::optional<Action> action;                        // a dispatch
  ShellCallback<void(uint64_t, const Model&)> listen;  // or a subscription: its listener
  uint64_t listener_id = 0;
  uint64_t version = 0;
  std::vector<Effect> effects;
  std::exception_ptr failure;
  uint64_t seq = 0;             // its item's place in the queue once reduced
  uint64_t delivered_seen = 0;  // the queue's delivered count at the start of its current wait for delivery
  const std::thread::id thread = std::this_thread::get_id();
  std::atomic<bool> reduce_turn = false;   // the calls before it are reduced
  std::atomic<bool> deliver_turn = false;  // handed the delivery
  std::atomic<bool> done = false;          // delivered, failed, or left behind: its caller may return
  std::atomic<bool> look_out = false;      // its turn is near: wait for it awake
  bool alerted = false;                    // told to look out for its delivery turn (under the queue lock)
  std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
};

}  // namespace store

template <class Model, class Action, class Effect>
class Store {
 public:
  using Reducer = std::function<std::vector<Effect>(Model&, Action)>;
  using ListenerFn = ShellCallback<void(uint64_t version, const Model& model)>;

  // Takes a reduction's effects with the version it made, under the state lock, before its snapshot is queued for
  // any listener: what a listener is shown as accepted is already handed on. It may take effects out.
  using Accept = std::function<void(uint64_t version, std::vector<Effect>& effects)>;

  Store(Reducer reducer, Model initial, store::Delivery delivery = store::Delivery::DrainAll, Accept accept = {})
      : reducer_(std::move(reducer)), accept_(std::move(accept)), delivery_(delivery), model_(std::move(initial)) {}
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

  // The listener is taken out under the listeners lock and let go after it: when this was its last reference (no
  // delivery holds it), what it carries is released here, with no lock of the store held.
  void unsubscribe(uint64_t id) {
    ListenerPtr removed;
    {
      store::BreakableMutex::Guard listeners(listeners_lock_);
      const auto found = std::find_if(listeners_.begin(), listeners_.end(), [id](const auto& l) { return l->id == id; });
      if (found == listeners_.end()) return;
      removed = std::move(*found);
      listeners_.erase(found);
    }
  }

  std::pair<uint64_t, Model> snapshot() {
    store::BreakableMutex::Guard state(state_lock_);
    return {version_, model_};
  }

  // How long a waiting caller gives a delivery that has gone quiet (Delivery::OwnTurn): the same bound serves a
  // holder of the store that waits for a listener's call to end.
  std::chrono::steady_clock::duration backstop() {
    store::BreakableMutex::Guard queue(queue_lock_);
    return backstop_locked();
  }

 private:
  using ListenerPtr = std::shared_ptr<const store::Listener<Model>>;
  using Call = store::Call<Model, Action, Effect>;
  using Clock = std::chrono::steady_clock;
  // The waiters of the two callers next in the reducing line, woken once the queue lock is released.
  using NextInLine = std::array<std::shared_ptr<store::Waiter>, 2>;

  // Clears the draining flag when a listener's failure leaves the drain loop; with callers waiting their turn,
  // hands the delivery to the first of them, who delivers what is left before its own item.
  class DrainingFlag {
   public:
    explicit DrainingFlag(Store& owner) : owner_(owner) {}
    ~DrainingFlag() {
      if (!armed_) return;
      std::shared_ptr<store::Waiter> next;
      try {
        store::BreakableMutex::Guard queue(owner_.queue_lock_);
        owner_.queue_.draining = false;
        owner_.queue_.drainer = {};
        if (!owner_.waiting_.empty()) next = owner_.hand_delivery_locked(*owner_.waiting_.front());
      } catch (...) {
        // A broken queue lock fails every later call by itself.
      }
      if (next) next->wake();
    }
    void disarm() { armed_ = false; }

   private:
    Store& owner_;
    bool armed_ = true;
  };

  // Under the state lock: the call's reduction, or the subscription with the current version, and its item. A
  // failure leaves the call failed, with the state lock broken when it came from the reducer. `in_line`: the call
  // came through the reducing line, which it leaves under the queue lock that queues its item, taking the
  // delivery or waiting for it.
  void reduce(Call& call, bool in_line = false) {
    NextInLine wake;
    try {
      store::BreakableMutex::Guard state(state_lock_);
      store::Item<Model> item;
      if (call.action) {
        call.effects = reducer_(model_, std::move(*call.action));
        call.version = ++version_;
        if (accept_) accept_(call.version, call.effects);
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
      item.model = copy_of_model_locked();
      store::BreakableMutex::Guard queue(queue_lock_);
      item.seq = ++queue_.queued;
      call.seq = item.seq;
      queue_.items.push_back(std::move(item));
      if (in_line) {
        leave_reducing_line_locked(wake);
        call.delivered_seen = queue_.delivered;
        // A caller whose item follows the one in hand looks out for the hand-over; the others sleep.
        call.alerted = queue_.draining && waiting_.empty() && queue_.items.size() == 1;
        call.look_out = call.alerted;
        if (queue_.draining) {
          waiting_.push_back(&call);
        } else {
          take_delivery_locked(call);
        }
      }
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      call.failure = std::current_exception();
    }
    if (call.failure && in_line) {
      try {
        store::BreakableMutex::Guard queue(queue_lock_);
        if (!pending_.empty() && pending_.front() == &call) leave_reducing_line_locked(wake);
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // A broken queue lock fails every later call by itself.
      }
      call.done = true;
    }
    for (const auto& waiter : wake)
      if (waiter) waiter->wake();
  }

  bool draining_here_locked() const { return queue_.draining && queue_.drainer == std::this_thread::get_id(); }

  void run(Call& call) {
    if (delivery_ == store::Delivery::OwnTurn) return take_turn(call);
    reduce(call);
    rethrow_failure(call);
    drain_all();
  }

  // Delivery::OwnTurn: reduces the call once the calls before it are reduced, then waits for its item to be
  // delivered, delivering it (and those before it) when the delivery comes to it.
  void take_turn(Call& call) {
    {
      store::BreakableMutex::Guard queue(queue_lock_);
      if (draining_here_locked()) {
        call.done = true;  // from inside a listener: reduced at once, delivered after the item in hand
      } else {
        pending_.push_back(&call);
        call.reduce_turn = pending_.size() == 1;
        call.look_out = pending_.size() == 2 && reduction_awaited_locked();
      }
    }
    if (call.done) {
      reduce(call);
      return rethrow_failure(call);
    }
    await(call, std::nullopt, [&] { return call.reduce_turn.load(); });
    reduce(call, true);
    if (call.done) return rethrow_failure(call);
    await_delivery_turn(call);
    if (!call.done) deliver_in_turn(call);
    rethrow_failure(call);
  }

  // Waits until the call's item is delivered or the delivery comes to it. While items are delivered it stays in
  // line; it leaves its item to the thread delivering (the call is then done) when its first kTurnWait sees no
  // delivery at all, the sign of a listener that waits for this very thread, or, once it has seen deliveries,
  // when its backstop passes without one, so that a listener that blocks on it after a delivery ended does not
  // hold it for good.
  void await_delivery_turn(Call& call) {
    const auto served = [&] { return call.done.load() || call.deliver_turn.load(); };
    auto wait = std::chrono::duration_cast<Clock::duration>(store::kTurnWait);
    while (!await(call, Clock::now() + wait, served)) {
      store::BreakableMutex::Guard queue(queue_lock_);
      if (call.deliver_turn || call.done) return;
      if (queue_.delivered == call.delivered_seen) {
        std::erase(waiting_, &call);
        call.done = true;
        ++left_;
        return;
      }
      call.delivered_seen = queue_.delivered;
      wait = backstop_locked();
    }
  }

  // Under the queue lock: how long a caller that has seen deliveries waits for the next one before it leaves its
  // item; three times the middle of the recent delivery times per item, within kTurnWait and kStallWait. An item
  // during whose delivery a caller left is not counted: its listener may have waited for that caller, and counting
  // it would lengthen the next wait of the same kind.
  Clock::duration backstop_locked() const {
    if (recent_count_ == 0) return store::kStallWait;
    std::array<Clock::duration, store::kRecentItems> times{};
    const std::size_t n = std::min(recent_count_, store::kRecentItems);
    std::copy_n(recent_.begin(), n, times.begin());
    std::nth_element(times.begin(), times.begin() + n / 2, times.begin() + n);
    return std::clamp<Clock::duration>(3 * times[n / 2], store::kTurnWait, store::kStallWait);
  }

  // Waits until `ready` holds: awake and yielding while the call looks out, asleep otherwise. False when the
  // deadline passed first.
  template <class Ready>
  static bool await(Call& call, std::optional<Clock::time_point> deadline, Ready ready) {
    while (!ready()) {
      if (call.look_out.exchange(false)) {
        const auto until = Clock::now() + store::kLookout;
        while (!ready() && Clock::now() < until) std::this_thread::yield();
        continue;
      }
      const bool woken = call.waiter->wait_until(deadline.value_or(Clock::time_point::max()));
      if (!woken && !ready()) return false;
    }
    return true;
  }

  // Under the queue lock, by the caller at the head of the reducing line: the next caller reduces, and the one
  // after it looks out for its turn when its reduction is awaited.
  void leave_reducing_line_locked(NextInLine& wake) {
    pending_.pop_front();
    if (pending_.empty()) return;
    pending_[0]->reduce_turn = true;
    wake[0] = pending_[0]->waiter;
    if (pending_.size() >= 2 && reduction_awaited_locked()) {
      pending_[1]->look_out = true;
      wake[1] = pending_[1]->waiter;
    }
  }

  // Under the queue lock: whether the next reduction would find the delivery idle soon. With two items or more
  // still to go out, a caller's wake-up for its reduction is hidden behind their delivery, so it sleeps.
  bool reduction_awaited_locked() const { return queue_.items.size() < 2; }

  void take_delivery_locked(Call& call) {
    queue_.draining = true;
    queue_.drainer = call.thread;
    call.deliver_turn = true;
  }

  std::shared_ptr<store::Waiter> hand_delivery_locked(Call& next) {
    std::erase(waiting_, &next);
    take_delivery_locked(next);
    return next.waiter;
  }

  void rethrow_failure(const Call& call) {
    if (call.failure) std::rethrow_exception(call.failure);
  }

  // The delivering thread: delivers the queued items in order up to its own, then the backlog it owes, and hands
  // the delivery on. The caller who will be handed it next is told to look out as the item before its turn goes
  // out.
  void deliver_in_turn(Call& mine) {
    DrainingFlag flag(*this);
    std::shared_ptr<store::Waiter> next;
    uint64_t owed = 0;  // once its own item is delivered: the last item queued by then
    uint64_t left_before = 0;
    for (;;) {
      store::Item<Model> item;
      std::shared_ptr<store::Waiter> look_out;
      {
        store::BreakableMutex::Guard queue(queue_lock_);
        if (queue_.items.empty()) {
          queue_.draining = false;
          queue_.drainer = {};
          flag.disarm();
          break;
        }
        if (mine.done) {
          if (Call* successor = successor_locked(owed)) {
            next = hand_delivery_locked(*successor);
            flag.disarm();
            break;
          }
        }
        item = std::move(queue_.items.front());
        queue_.items.pop_front();
        look_out = alert_successor_locked(mine, item.seq, owed);
        left_before = left_;
      }
      if (look_out) look_out->wake();
      const auto began = Clock::now();
      try {
        deliver(item);
      } catch (...) {
        delivered(mine, item.seq, owed, {});  // as far as it went: the failure passes to this thread's caller
        throw;
      }
      delivered(mine, item.seq, owed, Took{Clock::now() - began, left_before});
    }
    if (next) next->wake();
  }

  // Under the queue lock, once the delivering thread's own item is delivered: the caller to hand the delivery to
  // before the front item, if any. It is the front item's caller when that one waits; past the backlog owed, the
  // first caller waiting, who delivers the rest before its own.
  Call* successor_locked(uint64_t owed) {
    const auto owner = waiting_for_locked(queue_.items.front().seq);
    if (owner != waiting_.end()) return *owner;
    if (queue_.items.front().seq > owed && !waiting_.empty()) return waiting_.front();
    return nullptr;
  }

  // Under the queue lock, as the item `seq` goes out: the caller who would be handed the delivery once it is
  // delivered starts looking out for it; its waiter, to wake, the first time only.
  std::shared_ptr<store::Waiter> alert_successor_locked(const Call& mine, uint64_t seq, uint64_t owed) {
    const bool mine_done_after = mine.done || seq == mine.seq;
    if (!mine_done_after || queue_.items.empty()) return nullptr;
    Call* successor = successor_locked(mine.done ? owed : queue_.queued);
    if (!successor || successor->alerted) return nullptr;
    successor->alerted = true;
    successor->look_out = true;
    return successor->waiter;
  }

  // The waiting caller whose item this is, if any.
  typename std::vector<Call*>::iterator waiting_for_locked(uint64_t seq) {
    return std::find_if(waiting_.begin(), waiting_.end(), [&](Call* c) { return c->seq == seq; });
  }

  // Counts the item delivered and tells the caller whose item it was that its call is served; the delivering
  // thread's own item fixes the backlog it owes.
  // How long an item took to deliver, and how many callers had left their items when it went out.
  struct Took {
    Clock::duration time{};
    uint64_t left_before = 0;
  };

  void delivered(Call& mine, uint64_t seq, uint64_t& owed, std::optional<Took> took) {
    std::shared_ptr<store::Waiter> waiter;
    {
      store::BreakableMutex::Guard queue(queue_lock_);
      ++queue_.delivered;
      if (took && took->left_before == left_) recent_[recent_count_++ % store::kRecentItems] = took->time;
      if (seq == mine.seq) {
        mine.done = true;
        owed = queue_.queued;
        return;
      }
      const auto owner = waiting_for_locked(seq);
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

  // Under the state lock. A copy of the model, written over one whose delivery ended when there is one, so that
  // its storage is reused instead of allocated, and freed, again for every version.
  std::shared_ptr<const Model> copy_of_model_locked() {
    std::shared_ptr<Model> copy;
    {
      std::lock_guard guard(spares_lock_);
      if (!spares_.empty()) {
        copy = std::move(spares_.back());
        spares_.pop_back();
      }
    }
    if (!copy) return std::make_shared<Model>(model_);
    *copy = model_;
    return copy;
  }

  // Delivered: the item's copy of the model is kept for a later copy when no one else holds it.
  void recycle(store::Item<Model>& item) {
    if (item.model.use_count() != 1) return;
    std::lock_guard guard(spares_lock_);
    if (spares_.size() < kSpares) spares_.push_back(std::const_pointer_cast<Model>(std::move(item.model)));
  }

  void deliver(store::Item<Model>& item) {
    deliver_to_listeners(item);
    recycle(item);
  }

  void deliver_to_listeners(const store::Item<Model>& item) {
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
  const Accept accept_;
  const store::Delivery delivery_;
  store::BreakableMutex state_lock_{"store state"};
  uint64_t version_ = 0;
  Model model_;

  store::BreakableMutex listeners_lock_{"store listeners"};
  std::vector<ListenerPtr> listeners_;

  store::BreakableMutex queue_lock_{"store queue"};
  store::Queue<Model> queue_;
  std::deque<Call*> pending_;   // OwnTurn: calls waiting to be reduced, in the order they came
  std::vector<Call*> waiting_;  // OwnTurn: reduced calls whose callers wait for their items' delivery, in order
  // OwnTurn: how long the last items took to deliver, in a ring, and how many were measured in all.
  std::array<Clock::duration, store::kRecentItems> recent_{};
  std::size_t recent_count_ = 0;
  uint64_t left_ = 0;  // OwnTurn: how many callers have left their items to the thread delivering

  std::atomic<uint64_t> next_id_{1};

  // Copies of the model whose delivery ended, made by this store as changeable models.
  static constexpr size_t kSpares = 2;
  std::mutex spares_lock_;
  std::vector<std::shared_ptr<Model>> spares_;
};

}  // namespace vesk::kit
