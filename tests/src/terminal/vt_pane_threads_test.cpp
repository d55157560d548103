// One pane used from several threads at once (run under ThreadSanitizer with KESTRIN_TSAN).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "src/terminal/vt_pane.h"

namespace kestrin {
namespace {

// A sink whose input draws a frame and reads the text of the pane it serves,
// and feeds it a status request now and then, as a stream's sink might.
class BusySink : public VtSink {
 public:
  explicit BusySink(VtPane* pane) : pane_(pane) {}
  bool input(std::span<const uint8_t> bytes) override {
    taken += bytes.size();
    pane_->frame(false);
    pane_->text();
    if (bytes.size() == 1 && bytes[0] == 'q') {
      const std::string ask = "\x1b[5n";
      pane_->feed(std::vector<uint8_t>(ask.begin(), ask.end()), false);
    }
    return true;
  }
  void resize(uint16_t, uint16_t) override { pane_->frame(true); }
  std::atomic<size_t> taken{0};

 private:
  VtPane* pane_;
};

TEST(VtPaneThreads, FeedingFramingKeyingAndResizingTogether) {
  auto pane = VtPane::create(80, 24);
  auto sink = std::make_shared<BusySink>(pane.get());
  pane->attach(sink);
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    const std::string line = "\x1b[32mline\x1b[0m of output \xe4\xb8\xad\r\n\x1b[6n";
    for (int i = 0; i < kRounds; ++i) pane->feed(std::vector<uint8_t>(line.begin(), line.end()), i % 15 == 0);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) pane->frame(i % 7 == 0);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      pane->key("KeyQ", VtKeyAction::Press, 0, "q");
      pane->tmux_key("Up");
      pane->paste("p");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 2; ++i) {
      pane->resize(static_cast<uint16_t>(40 + i % 50), static_cast<uint16_t>(10 + i % 20), 8, 16);
      pane->scroll(-3);
      pane->select(0, 0, 5, 1);
      pane->selection_text();
      pane->mouse_tracking();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_GT(sink->taken.load(), 0u);
  EXPECT_GE(pane->cols(), 40);
}

}  // namespace
}  // namespace kestrin
