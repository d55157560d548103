// Before any install, both guards let everything through and cost no allocation.
#include <gtest/gtest.h>

#include "tests/guards/allocation_count.h"
#include "tests/guards/guard_fakes.h"

namespace {

TEST(NoGuardInstalled, ChecksPassAndAllocateNothing) {
  // An installed guard stays for the rest of the process, so in a shared run the state without one
  // may already be gone.
  if (kestrin_test::installed_here()) GTEST_SKIP() << "an earlier test of this run installed a guard";
  const std::size_t before = kestrin_test::allocations_on_this_thread();
  bool named = false;
  bool held_back = false;
  for (int i = 0; i < 100; ++i) {
    // A short string may allocate nothing, so the flag, not the count, shows whether the name was
    // built.
    kestrin::ui_thread::check([&] {
      named = true;
      return std::string("x");
    });
    kestrin::e2e::check("POST", "/api/sessions?x=1");
    held_back = held_back || kestrin::e2e::blocks_socket("keys");
  }
  EXPECT_EQ(kestrin_test::allocations_on_this_thread() - before, 0u);
  EXPECT_FALSE(held_back);
  EXPECT_FALSE(named);
}

}  // namespace
