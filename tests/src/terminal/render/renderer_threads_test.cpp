// Concurrent callers of one TerminalRenderer (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "src/terminal/render/renderer.h"

namespace {

using kestrin::TerminalRenderer;

std::string screen(int seconds) {
  return "\u25CF I'll read the file.\n\u25CF Read(src/main.rs)\n  \u23BF  Read 20 lines\n\u25CF Done.\n"
         "\u273B Working\u2026 (" + std::to_string(seconds) + "s)\n";
}

TEST(TerminalRenderer, ConcurrentFramesOnOneRenderer) {
  auto r = TerminalRenderer::create(std::nullopt);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The threads start at different seconds, 0, 1, 2 and 3, and cycle through seven screens,
        // so they keep replacing each other's spinner block.
        const auto f = r->render_frame(screen((t * 50 + i) % 7));
        // Ids depend on how the threads interleave, so only their number is checked.
        EXPECT_EQ(f.ids.size(), 4u);
        if (i % 10 == 0) r->reset_frames();
      }
    });
  }
  // The threads use r by reference and must end before it does.
  for (auto& t : threads) t.join();
}

}  // namespace
