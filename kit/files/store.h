#pragma once
// The kit's versioned state container: a reducer changes the model, every change gets
// the next version, and listeners receive each version once, in order, from one
// draining thread at a time.

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::kit {
namespace store {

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
    std::lock_guard<std::mutex> lock_;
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
};

template <class Model>
struct Queue {
  std::deque<Item<Model>> items;
  bool draining = false;
};

}  // namespace store

template <class Model, class Action, class Effect>
class Store {
 public:
  using Reducer = std::function<std::vector<Effect>(Model&, Action)>;
  using ListenerFn = std::function<void(uint64_t version, const Model& model)>;

  Store(Reducer reducer, Model initial) : reducer_(std::move(reducer)), model_(std::move(initial)) {}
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
    {
      store::BreakableMutex::Guard state(state_lock_);
      out.effects = reducer_(model_, std::move(action));
      out.version = ++version_;
      auto copy = std::make_shared<const Model>(model_);
      store::BreakableMutex::Guard queue(queue_lock_);
      queue_.items.push_back({version_, std::move(copy), store::Everyone{}});
    }
    drain();
    return out;
  }

  uint64_t subscribe(ListenerFn fn) {
    const uint64_t id = next_id_.fetch_add(1);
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
      queue_.items.push_back({version_, std::move(copy), std::move(listener)});
    }
    drain();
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
      } catch (...) {
        // A broken queue lock fails every later call by itself.
      }
    }
    void disarm() { armed_ = false; }

   private:
    Store& owner_;
    bool armed_ = true;
  };

  void drain() {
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
  store::BreakableMutex state_lock_{"store state"};
  uint64_t version_ = 0;
  Model model_;

  store::BreakableMutex listeners_lock_{"store listeners"};
  std::vector<ListenerPtr> listeners_;

  store::BreakableMutex queue_lock_{"store queue"};
  store::Queue<Model> queue_;

  std::atomic<uint64_t> next_id_{1};
};

}  // namespace vesk::kit
