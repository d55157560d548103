// A pane carries program output out one budget of work at a time under its lock, in the orders shells call
// it: a feed does a budget and leaves the rest, frames carry it on, a reset drops it, and what is left never
// grows past its cap, whatever a reader thread feeds while the UI thread frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/terminal/vt_pane.h"

namespace kestrin::vt_pane_budget {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

uint64_t work_of(VtPane& pane) {
  const auto w = pane.work();
  return w.bytes + w.cells;
}

// The screen of a pane fed the same output all at once.
std::string text_fed_whole(uint16_t cols, uint16_t rows, std::string_view output) {
  auto pane = VtPane::create(cols, rows);
  pane->feed_bytes(bytes(output), false);
  EXPECT_EQ(pane->pending(), 0u);
  return pane->text();
}

// Line feeds two at a time from the bottom row scroll the largest grid once a byte or so: a hundred of
// them are far more than a budget.
TEST(VtPaneBudget, AFeedDoesABudgetAndFramesCarryTheRestOn) {
  const std::string output = "\x1b[1000;1H" + repeated("\n\nx\r", 40) + "end\x1b[6n";
  auto pane = VtPane::create(1000, 1000);
  pane->record_input();
  const uint64_t before = work_of(*pane);
  pane->feed(bytes(output), false);
  EXPECT_LE(work_of(*pane) - before, 2 * vt_pane::kWorkPerCall);
  EXPECT_GT(pane->pending(), 0u);
  int frames = 0;
  for (; pane->pending() > 0 && frames < 10'000; ++frames) {
    const uint64_t at = work_of(*pane);
    pane->frame(false);
    EXPECT_LE(work_of(*pane) - at, 2 * vt_pane::kWorkPerCall) << "frame " << frames;
  }
  EXPECT_GT(frames, 5);
  EXPECT_EQ(pane->pending(), 0u);
  EXPECT_EQ(pane->text(), text_fed_whole(1000, 1000, output));
  // A frame sends nothing: the answer to the position request goes with the next feed.
  EXPECT_TRUE(pane->recorded().empty());
  pane->feed({}, false);
  const std::vector<uint8_t> answer = pane->recorded();
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "\x1b[1000;4R");
}

TEST(VtPaneBudget, AResetDropsWhatIsLeft) {
  auto pane = VtPane::create(1000, 1000);
  pane->feed(bytes("\x1b[1000;1H" + repeated("\n\nx", 200)), false);
  ASSERT_GT(pane->pending(), 0u);
  pane->feed(bytes("after"), true);
  EXPECT_EQ(pane->pending(), 0u);
  EXPECT_EQ(pane->text(), "after");
}

// A feed that would leave more than kMostPending carries on, a budget under the lock at a time, until it
// leaves no more: a shell that feeds faster than the pane works waits in feed, and nothing is dropped.
TEST(VtPaneBudget, WhatAFeedLeavesStaysUnderItsCap) {
  const std::string output = repeated("\x1b#8\n\n\x1b[2J\n\nline\r\n", 4'000);
  ASSERT_GT(output.size(), vt_pane::kMostPending);
  auto pane = VtPane::create(100, 100);
  pane->feed(bytes(output), false);
  EXPECT_LE(pane->pending(), vt_pane::kMostPending);
  EXPECT_GT(pane->pending(), 0u);
  for (int i = 0; i < 100'000 && pane->pending() > 0; ++i) pane->frame(false);
  EXPECT_EQ(pane->text(), text_fed_whole(100, 100, output));
}

// A reader thread feeds a program's output as it comes (hostile runs among plain lines), reconnecting
// once; the UI thread frames all along, then until nothing is left. What is left after each feed stays
// under the cap, and the screen is the one the output after the reconnect leaves.
TEST(VtPaneBudget, AReaderThreadAUiThreadAndAReconnect) {
  constexpr uint16_t kCols = 120, kRows = 40;
  std::vector<std::string> reads;
  for (int i = 0; i < 24; ++i) {
    std::string read = repeated("\n\nx", 500) + repeated("line " + std::to_string(i) + "\r\n", 300) +
                       repeated("\x1b[S\x1bM", 1000) + "\x1b[2;1Hread " + std::to_string(i);
    if (i % 5 == 4) read += repeated("a plain line of output\r\n", 4000);  // more than a feed may leave
    reads.push_back(std::move(read));
  }
  const std::size_t reconnect = 9;
  auto pane = VtPane::create(kCols, kRows);
  std::atomic<bool> done{false};
  std::size_t most_left = 0;
  std::thread reader([&] {
    for (std::size_t i = 0; i < reads.size(); ++i) {
      pane->feed(bytes(reads[i]), i == reconnect);
      most_left = std::max(most_left, pane->pending());
    }
    done = true;
  });
  int frames = 0;
  while (!done && frames < 1'000'000) {
    pane->frame(frames % 50 == 0);
    ++frames;
  }
  reader.join();
  for (int i = 0; i < 100'000 && pane->pending() > 0; ++i) pane->frame(false);
  EXPECT_LE(most_left, vt_pane::kMostPending);
  std::string after;
  for (std::size_t i = reconnect; i < reads.size(); ++i) after += reads[i];
  EXPECT_EQ(pane->text(), text_fed_whole(kCols, kRows, after));
}

}  // namespace
}  // namespace kestrin::vt_pane_budget
