// One terminal emulator pane a shell draws: program output is fed in, frames
// come out, and the shell's keys, pointer, pastes and resizes are encoded and
// handed to the attached sink (a live stream, the developer terminal, or a
// recorder).
//
// Two locks, never held together: the state lock around the engine and the
// `full` mark, the sink lock around the sink. The sink is called with no lock
// held, so it may call back into the pane. A feed carries its output out one
// budget of work (kWorkPerCall) at a time under the state lock, letting it go
// between budgets: no call holds it for more, whatever the output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/ffi/object.h"
#include "src/terminal/vt_engine.h"
#include "src/terminal/vt_pane.api.h"

namespace kestrin {

namespace vt_pane {
// The work (cells changed plus bytes read) a feed carries out under the state lock before it lets the lock
// go: four full grids of the largest pane, and a 16 KiB read of a listing on a 200 x 50 one. One turn goes
// past it by one piece of text, step or piece of REP copies at most: at most twice as much.
inline constexpr std::uint64_t kWorkPerCall = 4u << 20;

// A mutex whose long holder lets the callers already waiting in between its turns. A plain std::mutex goes
// back to the thread that just let it go, so a frame on the UI thread could wait out a whole hostile feed.
class TurnMutex {
 public:
  void lock() {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    mu_.lock();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  void unlock() { mu_.unlock(); }
  // Called without the lock, between two turns: yields until the callers waiting now have taken it. Bounded
  // in time (a waiter the system does not run for that long is passed by), so it never hangs the holder.
  void let_waiting_in() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(50);
    while (waiting_.load(std::memory_order_relaxed) > 0 && Clock::now() < until) std::this_thread::yield();
  }

 private:
  std::mutex mu_;
  std::atomic<int> waiting_{0};
};
}  // namespace vt_pane

// Where a pane's bytes for the program go.
class VtSink {
 public:
  virtual ~VtSink() = default;
  // Sends the bytes to the program; true when they were taken.
  virtual bool input(std::span<const std::uint8_t> bytes) = 0;
  // Tells the program's PTY the new size.
  virtual void resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // What a recording sink kept; others keep nothing.
  virtual std::vector<std::uint8_t> recorded() { return {}; }
};

// A sink that keeps everything it is given (fixtures and UI tests).
class Recorder final : public VtSink {
 public:
  bool input(std::span<const std::uint8_t> bytes) override;
  void resize(std::uint16_t, std::uint16_t) override {}
  std::vector<std::uint8_t> recorded() override;

 private:
  std::mutex mu_;
  std::vector<std::uint8_t> bytes_;
};

class VtPane : public vesk::kit::ffi::Object {
 public:
  // Fails with the fault "libghostty-vt terminal" when the emulator cannot be made.
  static vesk::kit::ffi::Ref<VtPane> create(std::uint16_t cols, std::uint16_t rows);

  void feed(std::vector<std::uint8_t> data, bool reset);
  VtFrame frame(bool full);
  std::string text();
  bool key(std::string code, VtKeyAction action, std::uint16_t mods, std::string text);
  bool tmux_key(std::string name);
  bool type_text(std::string text, bool enter);
  bool paste(std::string text);
  bool mouse(VtMouseAction action, std::optional<std::uint8_t> button, std::uint16_t mods, float x, float y,
             bool held);
  bool mouse_tracking();
  void resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t cell_w, std::uint32_t cell_h);
  void scroll(std::optional<std::int32_t> lines);
  void select(std::uint16_t x0, std::uint16_t y0, std::uint16_t x1, std::uint16_t y1);
  std::string selection_text();
  void clear_selection();
  void record_input();
  std::vector<std::uint8_t> recorded();
  std::uint16_t cols();
  std::uint16_t rows();

  // Inside the library: the live stream and the developer terminal.
  void attach(std::shared_ptr<VtSink> sink);
  // Resets first when asked, then carries all the output out, a budget under the lock at a time, and
  // sends the emulator's replies after each: the live streams' threads call it before telling the shell.
  void feed_bytes(std::span<const std::uint8_t> data, bool reset);
  // Hands the bytes to the sink; false for no bytes or no sink.
  bool send(std::span<const std::uint8_t> bytes);
  // A key's bytes: encoded when the key table knows the code, else the text itself.
  std::string encode_key(std::string_view code, VtKeyAction action, std::uint16_t mods, std::string_view text);
  // Back to the live screen.
  void live();
  // For tests and measurements: the emulator's work so far, and the output bytes it has yet to carry out.
  ghostty_vt::Terminal::Work work();
  std::size_t pending();

 private:
  explicit VtPane(std::unique_ptr<vt_pane::Engine> engine) : engine_(std::move(engine)) {}
  bool send(std::string_view bytes);
  // Resets first when asked, writes, and carries the output out, a budget under the lock at a time (replies
  // sent after each), until nothing is left: a reset on another thread drops what is left and ends it.
  void write_out(std::span<const std::uint8_t> data, bool reset);

  vt_pane::TurnMutex state_mu_;
  std::unique_ptr<vt_pane::Engine> engine_;
  bool full_ = true;

  std::mutex sink_mu_;
  std::shared_ptr<VtSink> sink_;
};

}  // namespace kestrin
