// The UI-thread guard: refusal on the probe's thread only, the probe's failures, replacement, and the calls a
// probe may make from inside `blocked`.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/guards/guard_fakes.h"

namespace {

using kestrin::KestrinError;
using kestrin_test::FakeProbe;
using kestrin_test::install_probe;
using namespace std::chrono_literals;

// The detail of the KestrinError::Other a check throws, "passed" when it passes, or the other error's text.
std::string check_outcome(const std::string& what, int* made = nullptr) {
  try {
    kestrin::ui_thread::check([&] {
      if (made) ++*made;
      return what;
    });
    return "passed";
  } catch (const KestrinError& e) {
    if (const auto* other = std::get_if<KestrinError::Other>(&e.value)) return other->detail;
    return "other error: " + e.display();
  }
}

TEST(UiThreadGuard, ProbeAnsweringTrueRefusesAndReportsWhat) {
  auto probe = std::make_shared<FakeProbe>();
  install_probe(probe);
  int made = 0;
  EXPECT_EQ(check_outcome("terminal key", &made), "blocking core call on the UI thread: terminal key");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(probe->log.seen(), std::vector<std::string>{"terminal key"});
}

TEST(UiThreadGuard, ProbeAnsweringFalsePassesWithoutNamingTheCall) {
  auto probe = std::make_shared<FakeProbe>([] { return false; });
  install_probe(probe);
  int made = 0;
  EXPECT_EQ(check_outcome("x", &made), "passed");
  EXPECT_EQ(made, 0);
  EXPECT_EQ(probe->asked, 1);
  EXPECT_TRUE(probe->log.seen().empty());
}

TEST(UiThreadGuard, OnlyTheProbesThreadIsRefused) {
  const auto ui = std::this_thread::get_id();
  install_probe(std::make_shared<FakeProbe>([ui] { return std::this_thread::get_id() == ui; }));
  std::string elsewhere;
  std::thread([&] { elsewhere = check_outcome("GET /api/sessions"); }).join();
  EXPECT_EQ(elsewhere, "passed");
  EXPECT_EQ(check_outcome("GET /api/sessions"), "blocking core call on the UI thread: GET /api/sessions");
}

TEST(UiThreadGuard, FailingProbeFailsTheCheckWithItsText) {
  install_probe(std::make_shared<FakeProbe>([]() -> bool { throw std::runtime_error("probe broke"); }));
  int made = 0;
  EXPECT_EQ(check_outcome("x", &made), "probe broke");
  EXPECT_EQ(made, 0);
}

TEST(UiThreadGuard, FailingBlockedLeavesTheRefusal) {
  auto probe = std::make_shared<FakeProbe>();
  probe->on_blocked = [](const std::string&) { throw std::runtime_error("report failed"); };
  install_probe(probe);
  EXPECT_EQ(check_outcome("vt paste"), "blocking core call on the UI thread: vt paste");
}

TEST(UiThreadGuard, SecondInstallReleasesTheFirstAndLaterChecksAskOnlyIt) {
  auto first = std::make_shared<FakeProbe>();
  std::weak_ptr<FakeProbe> first_alive = first;
  install_probe(std::move(first));
  auto second = std::make_shared<FakeProbe>([] { return false; });
  install_probe(second);
  EXPECT_TRUE(first_alive.expired());
  EXPECT_EQ(check_outcome("x"), "passed");
  EXPECT_EQ(second->asked, 1);
}

// The probe is not called under the guard's lock, so a `blocked` may install, or wait for a thread that installs.
TEST(UiThreadGuard, BlockedMayInstallOrJoinAnInstallingThread) {
  for (bool on_own_thread : {false, true}) {
    SCOPED_TRACE(on_own_thread ? "joins an installing thread" : "installs itself");
    auto probe = std::make_shared<FakeProbe>();
    probe->on_blocked = [on_own_thread](const std::string&) {
      auto next = std::make_shared<FakeProbe>([] { return false; });
      if (on_own_thread) {
        std::thread([next] { install_probe(next); }).join();
      } else {
        install_probe(next);
      }
    };
    install_probe(probe);
    probe.reset();  // the installed slot holds the only reference until the install inside `blocked` replaces it
    auto done = std::async(std::launch::async, [] { return check_outcome("x"); });
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready) << "the check deadlocked";
    EXPECT_EQ(done.get(), "blocking core call on the UI thread: x");
    EXPECT_EQ(check_outcome("x"), "passed");
  }
}

}  // namespace
