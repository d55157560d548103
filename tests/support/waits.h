#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kestrin_test {

// How long a test waits for something that must happen (a frame, a call, a state). Such a wait ends as soon as it
// happens, so only a failing test pays for it; on two cores under the sanitizers beside other tests the machine may
// take many seconds to get there, which is no fault. A bound the library promises is measured apart, as the
// promise plus the machine's own delay (`paused`).
inline constexpr std::chrono::seconds kPatience{60};

// Waits until `done` holds, looking every millisecond; whether it held within `limit`.
template <class Done>
bool holds_within(std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// A pause the code under test makes, measured in milliseconds from the event it follows (by a peer or a log).
// It is never cut short (150 ms for the clocks and the exchange around it); a loaded machine only ever makes it
// later, so it may run up to a second over: still well short of a pause twice as long, or of a long one in
// place of a short one.
inline testing::AssertionResult paused(double measured_ms, double pause_ms) {
  if (measured_ms >= pause_ms - 150 && measured_ms <= pause_ms + 1000) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "paused " << measured_ms << " ms where " << pause_ms << " ms was due";
}

}  // namespace kestrin_test
