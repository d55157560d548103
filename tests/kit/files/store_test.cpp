#include "kit/files/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using vesk::kit::Store;

// Model: a list of numbers; action: a number to append; effect: the new length.
using Numbers = std::vector<int>;
using NumberStore = Store<Numbers, int, size_t>;

std::vector<size_t> append(Numbers& model, int n) {
  if (n < 0) throw std::runtime_error("negative");
  model.push_back(n);
  return {model.size()};
}

// What one listener saw, safe to fill from any thread.
struct Seen {
  std::mutex mutex;
  std::vector<uint64_t> versions;
  std::vector<Numbers> models;
  NumberStore::ListenerFn listener() {
    return [this](uint64_t v, const Numbers& m) {
      std::lock_guard lock(mutex);
      versions.push_back(v);
      models.push_back(m);
    };
  }
};

// Every rule of the store holds whichever thread delivers.
class EitherDelivery : public testing::TestWithParam<vesk::kit::store::Delivery> {};
INSTANTIATE_TEST_SUITE_P(Store, EitherDelivery,
                         testing::Values(vesk::kit::store::Delivery::DrainAll, vesk::kit::store::Delivery::OwnTurn),
                         [](const auto& info) {
                           return info.param == vesk::kit::store::Delivery::DrainAll ? "DrainAll" : "OwnTurn";
                         });

TEST_P(EitherDelivery, SubscriberGetsTheCurrentStateFirst) {
  NumberStore store(append, {7}, GetParam());
  Seen first, second;
  EXPECT_EQ(store.subscribe(first.listener()), 1u);
  EXPECT_EQ(first.versions, (std::vector<uint64_t>{0}));
  EXPECT_EQ(first.models, (std::vector<Numbers>{{7}}));

  EXPECT_EQ(store.dispatch(8), (std::vector<size_t>{2}));
  EXPECT_EQ(store.subscribe(second.listener()), 2u);
  EXPECT_EQ(second.versions, (std::vector<uint64_t>{1}));
  EXPECT_EQ(second.models, (std::vector<Numbers>{{7, 8}}));
  EXPECT_EQ(first.versions, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(store.snapshot(), (std::pair<uint64_t, Numbers>{1, {7, 8}}));
}

TEST_P(EitherDelivery, ConcurrentDispatchesReachEveryListenerOnceInOrder) {
  constexpr int kThreads = 3, kRounds = 200;
  NumberStore store(append, {}, GetParam());
  Seen a, b;
  store.subscribe(a.listener());
  store.subscribe(b.listener());
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        start.arrive_and_wait();
        store.dispatch(t);
      }
    });
  for (auto& th : threads) th.join();

  std::vector<uint64_t> expected;
  for (uint64_t v = 0; v <= kThreads * kRounds; ++v) expected.push_back(v);
  for (Seen* seen : {&a, &b}) {
    EXPECT_EQ(seen->versions, expected);
    for (size_t i = 0; i < seen->models.size(); ++i) ASSERT_EQ(seen->models[i].size(), i);
  }
}

TEST_P(EitherDelivery, DispatchFromAListenerIsDeliveredAfterTheCurrentCall) {
  NumberStore store(append, {}, GetParam());
  std::vector<std::string> log;
  store.subscribe([&](uint64_t v, const Numbers&) {
    log.push_back("seen " + std::to_string(v));
    if (v == 1) {
      auto effects = store.dispatch(2);
      log.push_back("nested returned " + std::to_string(effects.at(0)));
    }
  });
  store.dispatch(1);
  EXPECT_EQ(log, (std::vector<std::string>{"seen 0", "seen 1", "nested returned 2", "seen 2"}));
}

TEST_P(EitherDelivery, SubscriptionWhileABroadcastIsQueuedGetsThatVersionOnce) {
  NumberStore store(append, {}, GetParam());
  Seen late;
  std::vector<uint64_t> early;
  store.subscribe([&](uint64_t v, const Numbers&) {
    early.push_back(v);
    if (v == 4) {
      store.dispatch(5);  // queues the broadcast of version 5
      store.subscribe(late.listener());  // takes the state at version 5
    }
  });
  for (int i = 1; i <= 4; ++i) store.dispatch(i);
  EXPECT_EQ(late.versions, (std::vector<uint64_t>{5}));
  EXPECT_EQ(early, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  store.dispatch(6);
  EXPECT_EQ(late.versions, (std::vector<uint64_t>{5, 6}));
}

TEST_P(EitherDelivery, UnsubscribeBeforeTheFirstSnapshotStillDeliversIt) {
  NumberStore store(append, {}, GetParam());
  Seen inner;
  store.subscribe([&](uint64_t v, const Numbers&) {
    if (v == 1) {
      const auto id = store.subscribe(inner.listener());
      store.unsubscribe(id);
    }
  });
  store.dispatch(1);
  store.dispatch(2);
  EXPECT_EQ(inner.versions, (std::vector<uint64_t>{1}));

  store.unsubscribe(99);
  store.unsubscribe(2);
  store.unsubscribe(2);
  EXPECT_EQ(store.dispatch(3), (std::vector<size_t>{3}));
}

TEST_P(EitherDelivery, AFailingListenerLeavesTheStoreAbleToDeliver) {
  NumberStore store(append, {}, GetParam());
  Seen steady;
  bool fail_once = true;
  store.subscribe([&](uint64_t v, const Numbers&) {
    if (v == 1) store.dispatch(20);  // queued behind the failing call
  });
  store.subscribe([&](uint64_t v, const Numbers&) {
    if (v == 1 && std::exchange(fail_once, false)) throw std::runtime_error("listener broke");
  });
  store.subscribe(steady.listener());
  EXPECT_THROW(store.dispatch(10), std::runtime_error);
  EXPECT_EQ(steady.versions, (std::vector<uint64_t>{0}));  // the rest of version 1's listeners were skipped

  store.dispatch(30);
  EXPECT_EQ(steady.versions, (std::vector<uint64_t>{0, 2, 3}));
}

TEST_P(EitherDelivery, AFailingReducerBreaksTheStateLock) {
  NumberStore store(append, {}, GetParam());
  EXPECT_THROW(store.dispatch(-1), std::runtime_error);
  for (auto call : {+[](NumberStore& s) { s.dispatch(1); }, +[](NumberStore& s) { s.snapshot(); },
                    +[](NumberStore& s) { s.subscribe([](uint64_t, const Numbers&) {}); }}) {
    try {
      call(store);
      ADD_FAILURE() << "lock not broken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("store state", 0), 0u) << e.what();
    }
  }
}

// Each caller delivers at most the items queued before its own and returns only once its own is delivered. A caller
// held up for kTurnWait (a delivering thread the scheduler stalled) may leave its item behind; the thread delivering
// then carries it too, beyond its own backlog of one item per thread.
TEST(StoreOwnTurn, EveryCallReturnsAfterItsVersionAndDeliversOnlyWhatWasQueuedBeforeIt) {
  constexpr int kThreads = 8, kRounds = 300;
  NumberStore store(append, {}, vesk::kit::store::Delivery::OwnTurn);
  std::atomic<uint64_t> latest{0};
  thread_local int delivered_here = 0;
  Seen seen;
  store.subscribe([&](uint64_t v, const Numbers& m) {
    latest.store(v);
    ++delivered_here;
    seen.listener()(v, m);
  });
  std::atomic<int> returned_early{0}, most_delivered{0}, waited_out_calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        delivered_here = 0;
        const auto called = std::chrono::steady_clock::now();
        const auto reduced = store.dispatch_numbered(t);
        const bool waited_out = std::chrono::steady_clock::now() - called >= vesk::kit::store::kTurnWait;
        if (waited_out) ++waited_out_calls;
        if (latest.load() < reduced.version && !waited_out) ++returned_early;
        int most = most_delivered.load();
        while (delivered_here > most && !most_delivered.compare_exchange_weak(most, delivered_here)) {
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(returned_early.load(), 0);
  // Every item left behind is delivered once, by one thread, and only a call that waited out can leave one.
  EXPECT_LE(most_delivered.load(), kThreads + waited_out_calls.load());
  std::vector<uint64_t> expected;
  for (uint64_t v = 0; v <= kThreads * kRounds; ++v) expected.push_back(v);
  EXPECT_EQ(seen.versions, expected);
}

// A call may be reduced on the thread that serves it; its caller still gets its own effects and version, and the
// version delivered under that number holds its own action.
TEST(StoreOwnTurn, EveryCallerGetsTheReductionOfItsOwnAction) {
  constexpr int kThreads = 8, kRounds = 300;
  using Echo = Store<Numbers, int, int>;
  Echo store(
      [](Numbers& model, int n) {
        model.push_back(n);
        return std::vector<int>{n};
      },
      {}, vesk::kit::store::Delivery::OwnTurn);
  std::mutex lock;
  std::map<uint64_t, int> last_at;  // version -> the action it holds
  store.subscribe([&](uint64_t v, const Numbers& m) {
    std::lock_guard guard(lock);
    if (!m.empty()) last_at[v] = m.back();
  });
  std::atomic<int> mixed_up{0};
  std::vector<std::vector<std::pair<uint64_t, int>>> mine(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const int action = t * 1000 + r;
        const auto reduced = store.dispatch_numbered(action);
        if (reduced.effects != std::vector<int>{action}) ++mixed_up;
        mine[t].emplace_back(reduced.version, action);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mixed_up.load(), 0);
  ASSERT_EQ(last_at.size(), static_cast<size_t>(kThreads * kRounds));
  for (const auto& calls : mine)
    for (const auto& [version, action] : calls) ASSERT_EQ(last_at.at(version), action) << "version " << version;
}

// Subscriptions made while other threads dispatch wait their turn like dispatches: each new listener first gets
// the state of its subscription, then every later version once, in order.
TEST(StoreOwnTurn, SubscriptionsAmidDispatchesSeeEveryLaterVersionOnce) {
  constexpr int kThreads = 4, kRounds = 300, kListeners = 20;
  NumberStore store(append, {}, vesk::kit::store::Delivery::OwnTurn);
  // Per listener: the versions it got, each with its model's length (which equals the version).
  std::vector<std::vector<std::pair<uint64_t, size_t>>> seen(kListeners);
  std::atomic<bool> subscribing{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds || subscribing.load(); ++r) store.dispatch(t);
    });
  for (auto& got : seen) store.subscribe([&got](uint64_t v, const Numbers& m) { got.emplace_back(v, m.size()); });
  subscribing = false;
  for (auto& th : threads) th.join();
  const uint64_t last = store.snapshot().first;
  for (const auto& got : seen) {
    ASSERT_FALSE(got.empty());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].first, got.front().first + i);
      ASSERT_EQ(got[i].second, got[i].first);
    }
    EXPECT_EQ(got.back().first, last);
  }
}

// A reducer's failure reaches the caller whose action failed, whichever thread ran the reducer; every later call
// fails on the broken lock.
TEST(StoreOwnTurn, AReducerFailureReachesTheCallerWhoseActionFailed) {
  constexpr int kThreads = 8, kRounds = 200;
  NumberStore store(append, {}, vesk::kit::store::Delivery::OwnTurn);
  store.subscribe([](uint64_t, const Numbers&) {});
  std::atomic<int> negative_seen{0}, negative_elsewhere{0}, broken_seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const bool failing = t == 0 && r == kRounds / 2;
        try {
          store.dispatch(failing ? -1 : t);
        } catch (const std::runtime_error& e) {
          const std::string text = e.what();
          if (text == "negative") (failing ? negative_seen : negative_elsewhere)++;
          if (text.rfind("store state", 0) == 0) ++broken_seen;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(negative_seen.load(), 1);
  EXPECT_EQ(negative_elsewhere.load(), 0);
  EXPECT_GT(broken_seen.load(), 0);
}

// A listener that fails hands the delivery to the caller waiting next, who delivers its own item before it returns
// instead of leaving it queued. A caller the scheduler held up for kTurnWait may leave it, so some rounds are run.
TEST(StoreOwnTurn, AFailingListenerHandsTheDeliveryToTheCallerWaitingNext) {
  int served_in_time = 0;
  for (int round = 0; round < 20; ++round) {
    NumberStore store(append, {}, vesk::kit::store::Delivery::OwnTurn);
    store.subscribe([&](uint64_t v, const Numbers&) {
      if (v != 1) return;
      // Version 2's caller waits for its delivery once its reduction is visible.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (store.snapshot().first < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      throw std::runtime_error("listener broke");
    });
    Seen steady;
    store.subscribe(steady.listener());
    std::thread first([&] { EXPECT_THROW(store.dispatch(1), std::runtime_error); });
    while (store.snapshot().first < 1) std::this_thread::yield();
    const auto began = std::chrono::steady_clock::now();
    store.dispatch(2);
    if (std::chrono::steady_clock::now() - began < vesk::kit::store::kTurnWait) {
      ++served_in_time;
      std::lock_guard guard(steady.mutex);
      EXPECT_EQ(steady.versions, (std::vector<uint64_t>{0, 2}));
    }
    first.join();
  }
  EXPECT_GT(served_in_time, 0);
}

// A listener that waits for a dispatching thread: the caller waits out its bound, leaves its item to the
// delivering thread and returns; the item is then delivered in order, once.
TEST(StoreOwnTurn, ACallerLeavesItsItemToADeliveryHeldUpOnIt) {
  NumberStore store(append, {}, vesk::kit::store::Delivery::OwnTurn);
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, released = false;
  std::vector<std::pair<uint64_t, std::thread::id>> seen;
  store.subscribe([&](uint64_t v, const Numbers&) {
    std::unique_lock guard(lock);
    seen.emplace_back(v, std::this_thread::get_id());
    if (v != 1) return;
    entered = true;
    changed.notify_all();
    changed.wait_for(guard, std::chrono::seconds(5), [&] { return released; });
  });
  std::thread first([&] { store.dispatch(1); });
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(5), [&] { return entered; }));
  }
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(store.dispatch(2), (std::vector<size_t>{2}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  {
    std::lock_guard guard(lock);
    released = true;
    EXPECT_EQ(seen.size(), 2u);  // version 2 not yet delivered
  }
  changed.notify_all();
  const auto first_id = first.get_id();
  first.join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].first, 1u);
  EXPECT_EQ(seen[2].first, 2u);
  EXPECT_EQ(seen[2].second, first_id);
}

// A listener that blocks on a dispatching thread after that thread has seen a delivery: the caller stays in line
// while items go out, and leaves once none has for a while, so the listener gets it back.
TEST(StoreOwnTurn, ACallerLeavesWhenDeliveriesStopAfterItSawOne) {
  NumberStore store(append, {}, vesk::kit::store::Delivery::OwnTurn);
  const auto until = [](auto ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  std::atomic<bool> second_returned{false};
  std::mutex lock;
  std::vector<uint64_t> seen;
  store.subscribe([&](uint64_t v, const Numbers&) {
    {
      std::lock_guard guard(lock);
      seen.push_back(v);
    }
    if (v == 1) {
      // Queued from inside, so owed by this thread; returns once the second caller waits for version 3.
      store.dispatch(2);
      until([&] { return store.snapshot().first >= 3; });
    }
    if (v == 2) until([&] { return second_returned.load(); });  // blocks on the second caller
  });
  std::thread first([&] { store.dispatch(1); });
  until([&] { return store.snapshot().first >= 2; });
  const auto began = std::chrono::steady_clock::now();
  store.dispatch(3);
  const auto waited = std::chrono::steady_clock::now() - began;
  second_returned = true;
  first.join();
  EXPECT_LT(waited, std::chrono::seconds(2));  // well before the listener gives up on it
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1, 2, 3}));
}

}  // namespace
