#include "kit/files/store.h"

#include <gtest/gtest.h>

#include <barrier>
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

TEST(Store, SubscriberGetsTheCurrentStateFirst) {
  NumberStore store(append, {7});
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

TEST(Store, ConcurrentDispatchesReachEveryListenerOnceInOrder) {
  constexpr int kThreads = 3, kRounds = 200;
  NumberStore store(append, {});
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

TEST(Store, DispatchFromAListenerIsDeliveredAfterTheCurrentCall) {
  NumberStore store(append, {});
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

TEST(Store, SubscriptionWhileABroadcastIsQueuedGetsThatVersionOnce) {
  NumberStore store(append, {});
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

TEST(Store, UnsubscribeBeforeTheFirstSnapshotStillDeliversIt) {
  NumberStore store(append, {});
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

TEST(Store, AFailingListenerLeavesTheStoreAbleToDeliver) {
  NumberStore store(append, {});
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

TEST(Store, AFailingReducerBreaksTheStateLock) {
  NumberStore store(append, {});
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

}  // namespace
