// The read-only guard: what passes without asking, what is refused and how, socket frames, replacement, and the
// calls a guard may make from inside `blocked`.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/guards/guard_fakes.h"

namespace {

using kestrin::KestrinError;
using kestrin_test::FakeGuard;
using kestrin_test::install_guard;
using namespace std::chrono_literals;

// Turns the result of a check into one comparable string: `passed`, `api 403 ...` for a refusal,
// or `error ...` for any other KestrinError. Exceptions of other types are not caught and fail the
// test.
std::string check_outcome(std::string_view method, std::string_view path) {
  try {
    kestrin::e2e::check(method, path);
    return "passed";
  } catch (const KestrinError& e) {
    if (const auto* api = std::get_if<KestrinError::Api>(&e.value)) {
      return "api " + std::to_string(api->status) + " " + api->detail;
    }
    return "error " + e.display();
  }
}

TEST(E2eGuard, RequestsAgainstTheAllowedPaths) {
  auto guard = std::make_shared<FakeGuard>();
  // The path is listed twice on purpose of the case: a duplicate entry must neither be rejected
  // nor change the matching.
  install_guard(guard, {"/api/state-token", "/api/state-token"});
  const std::string refused = R"(api 403 {"error":"e2e read-only"})";
  struct Row {
    const char* method;
    const char* path;
    std::string outcome;
    bool asks;        // whether `enabled` is asked
    const char* told; // what `blocked` receives, or ""
  };
  // Allowed paths match exactly and by case once the query is cut off: `/api/state-token?x=1`
  // passes, while `/api/state-token/x` and `/API/STATE-TOKEN` are refused. A row that passes by
  // method or path leaves the switch unasked.
  const Row rows[] = {
      {"GET", "/api/sessions", "passed", false, ""},
      {"HEAD", "/api/sessions", "passed", false, ""},
      {"get", "/api/sessions?x=1", "passed", false, ""},
      {"POST", "/api/state-token", "passed", false, ""},
      {"POST", "/api/state-token?x=1", "passed", false, ""},
      {"POST", "/api/state-token/x", refused, true, "POST /api/state-token/x"},
      {"post", "/api/sessions/send?debug=1", refused, true, "POST /api/sessions/send"},
      {"post", "/api/sessions?debug=1", refused, true, "POST /api/sessions"},
      {"Delete", "/API/STATE-TOKEN", refused, true, "DELETE /API/STATE-TOKEN"},
      {"PATCH", "/api/session-labels", refused, true, "PATCH /api/session-labels"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    // One guard serves all the rows and its counters keep growing, so each row compares against
    // the values from just before its own check.
    const int asked_before = guard->asked;
    const auto told_before = guard->log.seen().size();
    EXPECT_EQ(check_outcome(row.method, row.path), row.outcome);
    EXPECT_EQ(guard->asked - asked_before, row.asks ? 1 : 0);
    const auto told = guard->log.seen();
    if (*row.told) {
      ASSERT_EQ(told.size(), told_before + 1);
      EXPECT_EQ(told.back(), row.told);
    } else {
      EXPECT_EQ(told.size(), told_before);
    }
  }
}

TEST(E2eGuard, SwitchIsAskedAfreshOnEveryWrite) {
  auto guard = std::make_shared<FakeGuard>();
  guard->on = false;
  install_guard(guard, {});
  EXPECT_EQ(check_outcome("POST", "/api/session-focus"), "passed");
  guard->on = true;
  EXPECT_EQ(check_outcome("POST", "/api/session-focus"), R"(api 403 {"error":"e2e read-only"})");
  guard->on = false;
  EXPECT_EQ(check_outcome("POST", "/api/session-focus"), "passed");
  // Three writes, three questions: no answer is kept from one write to the next, so turning the
  // switch takes effect at once.
  EXPECT_EQ(guard->asked, 3);
}

TEST(E2eGuard, SocketFramesAreHeldBackWhileEnabled) {
  auto guard = std::make_shared<FakeGuard>();
  install_guard(guard, {"keys"});  // allowed paths do not apply to frames
  EXPECT_TRUE(kestrin::e2e::blocks_socket("keys"));
  EXPECT_TRUE(kestrin::e2e::blocks_socket("frame"));
  // A frame that is held back is reported as `socket` and its kind. The one let through below adds
  // nothing, so the log stays at two entries.
  EXPECT_EQ(guard->log.seen(), (std::vector<std::string>{"socket keys", "socket frame"}));
  guard->on = false;
  EXPECT_FALSE(kestrin::e2e::blocks_socket("keys"));
  EXPECT_EQ(guard->log.seen().size(), 2u);
}

// When `enabled` throws, a write fails with the switch's own message instead of a 403, and a frame
// is held back. Reads and listed paths still pass because they do not ask the switch, and
// `blocked` is told nothing.
TEST(E2eGuard, FailingSwitchFailsWritesAndHoldsFramesBack) {
  auto guard = std::make_shared<FakeGuard>();
  guard->fails = true;
  install_guard(guard, {"/ok"});
  EXPECT_EQ(check_outcome("POST", "/api/x"), "error switch unreadable");
  EXPECT_EQ(check_outcome("GET", "/api/x"), "passed");
  EXPECT_EQ(check_outcome("POST", "/ok"), "passed");
  EXPECT_TRUE(kestrin::e2e::blocks_socket("keys"));
  EXPECT_TRUE(guard->log.seen().empty());
}

TEST(E2eGuard, FailingBlockedLeavesTheRefusal) {
  auto guard = std::make_shared<FakeGuard>();
  guard->blocked_fails = true;
  install_guard(guard, {});
  // The exception from `blocked` does not replace the 403 or let the write through; the same holds
  // for the frame below.
  EXPECT_EQ(check_outcome("PUT", "/api/x"), R"(api 403 {"error":"e2e read-only"})");
  EXPECT_TRUE(kestrin::e2e::blocks_socket("input"));
}

TEST(E2eGuard, SecondInstallReleasesTheFirstWithItsList) {
  auto first = std::make_shared<FakeGuard>();
  std::weak_ptr<FakeGuard> first_alive = first;
  // Moving the pointer in leaves the test with a weak one, so `expired` below shows that the
  // second install dropped the last owner.
  install_guard(std::move(first), {"/a"});
  auto second = std::make_shared<FakeGuard>();
  install_guard(second, {"/b"});
  EXPECT_TRUE(first_alive.expired());
  EXPECT_EQ(check_outcome("POST", "/a"), R"(api 403 {"error":"e2e read-only"})");
  EXPECT_EQ(check_outcome("POST", "/b"), "passed");
}

// Installing from inside `blocked` would deadlock if the check held the install lock during that
// call. A recursive lock would rescue the first case but not the second, where another thread
// installs and is joined.
TEST(E2eGuard, BlockedMayInstallOrJoinAnInstallingThread) {
  for (bool on_own_thread : {false, true}) {
    SCOPED_TRACE(on_own_thread ? "joins an installing thread" : "installs itself");
    struct Reinstalling final : kestrin::E2eGuard {
      bool on_own_thread = false;
      bool enabled() override { return true; }
      void blocked(std::string) override {
        auto off = std::make_shared<FakeGuard>();
        off->on = false;
        if (on_own_thread) {
          std::thread([off] { install_guard(off, {}); }).join();
        } else {
          install_guard(off, {});
        }
      }
    };
    auto guard = std::make_shared<Reinstalling>();
    guard->on_own_thread = on_own_thread;
    install_guard(std::move(guard), {});
    auto done = std::async(std::launch::async, [] { return check_outcome("POST", "/api/x"); });
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready) << "the check deadlocked";
    EXPECT_EQ(done.get(), R"(api 403 {"error":"e2e read-only"})");
    // The guard installed from inside `blocked` is switched off, so this write passes, while the
    // one before was still refused by the guard it had started with.
    EXPECT_EQ(check_outcome("POST", "/api/x"), "passed");
  }
}

}  // namespace
