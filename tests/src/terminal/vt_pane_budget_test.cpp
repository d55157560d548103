// A pane carries program output out one budget of work at a time under its lock, in the orders shells call
// it: a reader thread's feed lets the UI thread's frames in between budgets and returns with everything
// carried out and answered, and a reconnect's reset drops what is left.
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

// The screen of a pane fed the same output all at once.
std::string text_fed_whole(uint16_t cols, uint16_t rows, std::string_view output) {
  auto pane = VtPane::create(cols, rows);
  pane->feed_bytes(bytes(output), false);
  EXPECT_EQ(pane->pending(), 0u);
  return pane->text();
}

// Line feeds two at a time from the bottom row scroll the largest grid once a byte or so: two hundred pairs
// of them are about a hundred budgets. The UI thread reads and frames all along: it gets the lock between
// budgets and sees the output carried out so far (a frame draws its rows outside the lock, so most of its
// turns are reads), and the answer to the position request is with the sink when the feed returns.
TEST(VtPaneBudget, AFeedLetsFramesInBetweenBudgetsAndReturnsWithItsAnswersSent) {
  const std::string output = "\x1b[1000;1H" + repeated("\n\nx\r", 200) + "end\x1b[6n";
  auto pane = VtPane::create(1000, 1000);
  pane->record_input();
  std::atomic<bool> framing{false}, fed{false};
  std::vector<uint8_t> answer;
  std::thread reader([&] {
    for (int i = 0; i < 100'000 && !framing; ++i) std::this_thread::yield();
    pane->feed(bytes(output), false);
    answer = pane->recorded();
    fed = true;
  });
  int turns_part_way = 0;
  for (int i = 0; i < 10'000'000 && !fed; ++i) {
    framing = true;
    if (pane->pending() > 0) ++turns_part_way;
    if (i % 16 == 15) pane->frame(false);
  }
  reader.join();
  EXPECT_GE(turns_part_way, 4) << "the UI thread waited out the whole feed";
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "\x1b[1000;4R");
  EXPECT_EQ(pane->pending(), 0u);
  EXPECT_EQ(pane->text(), text_fed_whole(1000, 1000, output));
}

// A reconnect's reset on another thread drops what a feed has not carried out yet, and ends that feed.
TEST(VtPaneBudget, AResetDropsWhatIsLeft) {
  auto pane = VtPane::create(1000, 1000);
  std::thread reader([&] { pane->feed(bytes("\x1b[1000;1H" + repeated("\n\nx", 2'000)), false); });
  for (int i = 0; i < 10'000'000 && pane->pending() == 0; ++i) std::this_thread::yield();
  pane->feed(bytes("after"), true);
  reader.join();
  EXPECT_EQ(pane->pending(), 0u);
  EXPECT_EQ(pane->text(), "after");
}

// A reader thread feeds a program's output as it comes (hostile runs among plain lines), reconnecting
// once; the UI thread frames all along. No feed leaves anything behind, and the screen is the one the output
// after the reconnect leaves.
TEST(VtPaneBudget, AReaderThreadAUiThreadAndAReconnect) {
  constexpr uint16_t kCols = 120, kRows = 40;
  std::vector<std::string> reads;
  for (int i = 0; i < 24; ++i) {
    std::string read = repeated("\n\nx", 500) + repeated("line " + std::to_string(i) + "\r\n", 300) +
                       repeated("\x1b[S\x1bM", 1000) + "\x1b[2;1Hread " + std::to_string(i);
    if (i % 5 == 4) read += repeated("a plain line of output\r\n", 4000);  // many budgets
    reads.push_back(std::move(read));
  }
  const std::size_t reconnect = 9;
  auto pane = VtPane::create(kCols, kRows);
  std::atomic<bool> done{false};
  std::size_t most_left = 0;  // what a feed left when it returned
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
  EXPECT_EQ(most_left, 0u);
  std::string after;
  for (std::size_t i = reconnect; i < reads.size(); ++i) after += reads[i];
  EXPECT_EQ(pane->text(), text_fed_whole(kCols, kRows, after));
}

}  // namespace
}  // namespace kestrin::vt_pane_budget
