#pragma once
// The kit's versioned state container: a reducer changes the model, every change gets
// the next version, and listeners receive each version once, in order, from one
// draining thread at a time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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

enum class Delivery {
  // The thread that finds no one delivering goes on until the queue is empty; a call whose item another thread
  // delivers returns at once.
  DrainAll,
  // Every call returns once its own item is delivered: the thread that finds no one delivering delivers up to its
  // own item and the items queued from inside its listener calls, then hands the queue to the thread waiting for
  // the next item. A call made from inside a listener queues its item and returns at once. So no caller delivers
  // more than the items queued before its own, and the draining never passes to a thread that is not waiting.
  // A caller that has waited kTurnWait for a draining thread held up in a listener leaves its item to that thread
  // and returns, so a listener that waits for a dispatching thread delays it but never deadlocks it.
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

    // Waits on the condition, with this lock released meanwhile, until `ready` holds or the time is up; false
    // when the time ran out first.
    template <class Ready>
    bool wait_for(std::condition_variable& condition, std::chrono::milliseconds limit, Ready ready) {
      return condition.wait_for(lock_, limit, ready);
    }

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
  uint64_t seq = 0;     // its place in the queue, counted from 1
  bool waited = false;  // its caller waits for it (Delivery::OwnTurn)
};

template <class Model>
struct Queue {
  std::deque<Item<Model>> items;
  bool draining = false;
  std::thread::id drainer;  // the draining thread
  uint64_t queued = 0;      // the seq of the last item queued
  uint64_t delivered = 0;   // the seq of the last item taken out and delivered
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
    Reduced out;
    uint64_t seq = 0;
    {
      store::BreakableMutex::Guard state(state_lock_);
      out.effects = reducer_(model_, std::move(action));
      out.version = ++version_;
      auto copy = std::make_shared<const Model>(model_);
      store::BreakableMutex::Guard queue(queue_lock_);
      seq = enqueue_locked({version_, std::move(copy), store::Everyone{}});
    }
    drain(seq);
    return out;
  }

  uint64_t subscribe(ListenerFn fn) {
    const uint64_t id = next_id_.fetch_add(1);
    uint64_t seq = 0;
    {
      store::BreakableMutex::Guard state(state_lock_);
      auto listener = std::make_shared<const store::Listener<Model>>(
          store::Listener<Model>{std::move(fn), id, version_});
      {
        store::BreakableMutex::Guard listeners(listeners_lock_);
        listeners_.push_back(listener);
      }
      auto copy = std::make_shared<const Model>(model_);
      store::BreakableMutex::Guard queue(queue_lock_);
      seq = enqueue_locked({version_, std::move(copy), std::move(listener)});
    }
    drain(seq);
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

  // Clears the draining flag when a listener's failure leaves the drain loop.
  class DrainingFlag {
   public:
    explicit DrainingFlag(Store& owner) : owner_(owner) {}
    ~DrainingFlag() {
      if (!armed_) return;
      try {
        store::BreakableMutex::Guard queue(owner_.queue_lock_);
        owner_.queue_.draining = false;
        owner_.queue_.drainer = {};
      } catch (...) {
        // A broken queue lock fails every later call by itself.
      }
      owner_.turn_.notify_all();  // a waiting caller takes the draining over
    }
    void disarm() { armed_ = false; }

   private:
    Store& owner_;
    bool armed_ = true;
  };

  // Queues the item under the queue lock; returns its seq.
  uint64_t enqueue_locked(store::Item<Model> item) {
    item.seq = ++queue_.queued;
    item.waited = delivery_ == store::Delivery::OwnTurn &&
                  !(queue_.draining && queue_.drainer == std::this_thread::get_id());
    queue_.items.push_back(std::move(item));
    return queue_.queued;
  }

  void drain(uint64_t mine) {
    if (delivery_ == store::Delivery::OwnTurn)
      drain_turn(mine);
    else
      drain_all();
  }

  void drain_turn(uint64_t mine) {
    {
      store::BreakableMutex::Guard queue(queue_lock_);
      if (queue_.draining && queue_.drainer == std::this_thread::get_id()) return;  // from inside a listener
      const bool turn =
          queue.wait_for(turn_, store::kTurnWait, [&] { return queue_.delivered >= mine || !queue_.draining; });
      if (queue_.delivered >= mine) return;
      if (!turn) {
        for (auto& item : queue_.items)
          if (item.seq == mine) item.waited = false;  // the draining thread delivers it
        return;
      }
      queue_.draining = true;
      queue_.drainer = std::this_thread::get_id();
    }
    DrainingFlag flag(*this);
    for (;;) {
      store::Item<Model> item;
      {
        store::BreakableMutex::Guard queue(queue_lock_);
        const bool handed_on = !queue_.items.empty() && queue_.items.front().seq > mine && queue_.items.front().waited;
        if (queue_.items.empty() || handed_on) {
          queue_.draining = false;
          queue_.drainer = {};
          flag.disarm();
          if (handed_on) turn_.notify_all();
          return;
        }
        item = std::move(queue_.items.front());
        queue_.items.pop_front();
      }
      deliver(item);
      {
        store::BreakableMutex::Guard queue(queue_lock_);
        queue_.delivered = item.seq;
      }
      if (item.waited && item.seq != mine) turn_.notify_all();
    }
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
  std::condition_variable turn_;  // with the queue lock: an item delivered, or the draining handed on

  std::atomic<uint64_t> next_id_{1};
};

}  // namespace vesk::kit
