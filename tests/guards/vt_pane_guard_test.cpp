// A pane's sending calls on the UI thread: refused with their labels, answered false, and nothing reaches the
// program; a resize still resizes the screen but does not tell the program.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "src/terminal/vt_pane.h"
#include "tests/guards/guard_fakes.h"

namespace {

using kestrin::VtKeyAction;
using kestrin::VtMouseAction;
using kestrin_test::FakeProbe;

// Counts bytes rather than calls in inputs, so a count of 0 proves that not a single byte was
// handed over. The counters are atomic so that a call on another thread could be counted without a
// data race.
class CountingSink final : public kestrin::VtSink {
 public:
  bool input(std::span<const std::uint8_t> bytes) override {
    inputs += static_cast<int>(bytes.size());
    return true;
  }
  void resize(std::uint16_t, std::uint16_t) override { ++resizes; }
  std::atomic<int> inputs{0};
  std::atomic<int> resizes{0};
};

TEST(VtPaneGuard, SendingCallsOnTheUiThreadAnswerFalseAndNameThemselves) {
  auto probe = std::make_shared<FakeProbe>();
  kestrin_test::install_probe(probe);
  auto pane = kestrin::VtPane::create(80, 24);
  auto sink = std::make_shared<CountingSink>();
  pane->attach(sink);

  EXPECT_FALSE(pane->key("KeyA", VtKeyAction::Press, 0, "a"));
  EXPECT_FALSE(pane->tmux_key("C-c"));
  EXPECT_FALSE(pane->type_text("ls", true));
  EXPECT_FALSE(pane->paste("text"));
  // These bytes are ESC [ ? 1006 h and ESC [ ? 1000 h, the xterm modes for SGR mouse reports and
  // button tracking. Without them a false answer from mouse() could simply mean that no program
  // had asked for mouse events.
  pane->feed_bytes(std::vector<std::uint8_t>{0x1b, '[', '?', '1', '0', '0', '6', 'h', 0x1b, '[', '?', '1', '0', '0',
                                             '0', 'h'},
                   false);
  EXPECT_FALSE(pane->mouse(VtMouseAction::Press, 1, 0, 1.0f, 1.0f, false));
  pane->resize(100, 30, 7, 15);

  EXPECT_EQ(pane->cols(), 100);
  EXPECT_EQ(pane->rows(), 30);
  EXPECT_EQ(sink->inputs.load(), 0);
  EXPECT_EQ(sink->resizes.load(), 0);
  // The labels come in call order. key and tmux_key share "vt key", which is why it stands twice,
  // and feed_bytes adds no entry.
  EXPECT_EQ(probe->log.seen(),
            (std::vector<std::string>{"vt key", "vt key", "vt type", "vt paste", "vt mouse", "vt resize"}));
}

}  // namespace
