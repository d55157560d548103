// A pane's emulator driven as a shell and a program drive it together: the input is a script of
// writes (some within a budget of work, the rest carried on by later calls), resizes (1 x 1 to 300 x 120; with whole writes up to 200 cells and 24 rows), viewport scrolls, selections, frames, keys, pointer events,
// pastes and resets, in any order. A script whose first byte has its top bit set runs on a 512 KiB stack
// and may also make whole writes of up to 1 MiB (segments repeated, see vt_whole_writes.h). Beyond "no crash": every frame keeps its cells, runs and cursor
// inside its grid, and shows the cursor whenever the live screen is in view.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "fuzz/vt_whole_writes.h"
#include "ghostty-vt/ghostty_vt.h"
#include "src/terminal/vt_engine.h"
#include "src/terminal/vt_runs.h"

namespace {

using kestrin::vt_pane::Engine;

// Reads the script; past its end every read gives 0.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    const auto out = kestrin_fuzz::bytes_of(data_ + at_, n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

constexpr std::array<std::string_view, 24> kCodes = {
    "KeyA", "KeyC", "KeyI", "KeyJ", "KeyM", "KeyZ", "Digit2", "Digit9", "BracketLeft", "Backslash", "Slash",
    "Space", "Enter", "Tab", "Backspace", "Escape", "ArrowUp", "ArrowLeft", "Home", "PageDown", "Delete",
    "Insert", "F1", "F12",
};
constexpr std::array<std::string_view, 8> kTexts = {"", "a", "A", "\t", "\r", "\xc3\xb6", "\xe4\xb8\xad", " "};

void check_frame(Engine& engine, bool full, bool live) {
  const auto frame = engine.frame(full);
  const std::size_t cols = frame.cols, rows = frame.rows;
  if (cols != engine.cols() || rows != engine.rows()) kestrin_fuzz::broken("frame size is not the grid's");
  if (frame.cells.size() != cols * rows) kestrin_fuzz::broken("frame cells do not fill the grid");
  for (const auto y : frame.changed_rows) {
    if (y >= rows) kestrin_fuzz::broken("a changed row outside the grid");
    const auto row = frame.row(y);
    for (std::size_t x = 0; x < cols; ++x) {
      if (x + row[x].width > cols) kestrin_fuzz::broken("a cell reaches past the grid's edge");
    }
    for (const auto& run : kestrin::vt_pane::runs_of(row, frame)) {
      if (std::size_t{run.x} + run.cells > cols) kestrin_fuzz::broken("a run reaches past the grid's edge");
    }
  }
  if (frame.cursor) {
    if (frame.cursor->x >= cols || frame.cursor->y >= rows) kestrin_fuzz::broken("the cursor outside the grid");
  } else if (live) {
    kestrin_fuzz::broken("the live screen shows no cursor");
  }
}

void run(const std::uint8_t* data, std::size_t size, bool whole_writes) {
  Script script(data, size);
  const auto cols = static_cast<std::uint16_t>(1 + script.byte() % 80);
  const auto rows = static_cast<std::uint16_t>(1 + script.byte() % (whole_writes ? std::clamp(200 / cols, 1, 24) : 30));
  auto engine = Engine::create(cols, rows);
  if (!engine) return;
  auto& terminal = engine->terminal();
  bool live = true;  // the viewport shows the live screen
  std::size_t whole_left = kestrin_fuzz::kLargestWrite;
  while (!script.done()) {
    switch (script.byte() % 10) {
      case 0:
        kestrin_fuzz::with_bytes_for_the_call(script.take(1 + script.byte()), [&](auto b) { terminal.write(b); });
        break;
      case 1: {
        const std::uint64_t budget = 1 + std::uint64_t{script.byte()} * script.byte();
        kestrin_fuzz::with_bytes_for_the_call(script.take(1 + script.byte()),
                                              [&](auto b) { return terminal.write(b, budget); });
        break;
      }
      case 2:
        if (whole_writes) {
          // 1 MiB in all, however many writes.
          const std::string write = kestrin_fuzz::expand(script.take(script.byte()), whole_left);
          whole_left -= write.size();
          terminal.write({reinterpret_cast<const std::uint8_t*>(write.data()), write.size()});
        } else {
          kestrin_fuzz::with_bytes_for_the_call(script.take(1 + script.byte()), [&](auto b) { terminal.write(b); });
        }
        break;
      case 3: {
        const auto cols = static_cast<std::uint16_t>(1 + script.u16() % (whole_writes ? 200 : 300));
        // With whole writes, at most 200 cells and 24 rows: each line libvterm scrolls moves the whole grid.
        const auto rows =
            static_cast<std::uint16_t>(1 + script.byte() % (whole_writes ? std::clamp(200 / cols, 1, 24) : 120));
        engine->resize(cols, rows, script.byte() % 20, script.byte() % 40);
        break;
      }
      case 4: {
        const auto lines = static_cast<std::int8_t>(script.byte());
        if (lines == 0) {
          terminal.scroll(std::nullopt);
          live = true;
        } else {
          terminal.scroll(lines);
          live = live && lines > 0;
        }
        break;
      }
      case 5:
        if (script.byte() % 4 == 0) {
          terminal.select(std::nullopt);
        } else {
          const ghostty_vt::Point a{static_cast<std::uint16_t>(script.byte()), script.byte()};
          const ghostty_vt::Point b{static_cast<std::uint16_t>(script.byte()), script.byte()};
          terminal.select(std::pair{a, b});
        }
        break;
      case 6:
        check_frame(*engine, script.byte() % 2 == 0, live);
        break;
      case 7: {
        const auto key = kestrin::vt_pane::engine::key_code(kCodes[script.byte() % kCodes.size()]);
        const auto action = static_cast<ghostty_vt::KeyAction>(script.byte() % 3);
        const std::uint16_t mods = script.byte() % 16;
        const auto text = kTexts[script.byte() % kTexts.size()];
        if (key) engine->encode_key(*key, action, mods, text, text.size() == 1 ? static_cast<char32_t>(text[0]) : 0);
        break;
      }
      case 8: {
        const auto action = static_cast<ghostty_vt::MouseAction>(script.byte() % 3);
        const std::uint8_t button = script.byte() % 7;
        const float x = static_cast<float>(script.u16()) - 100, y = static_cast<float>(script.u16()) - 100;
        engine->encode_mouse(action, button ? std::optional<std::uint8_t>(button) : std::nullopt, script.byte() % 8,
                             x, y, script.byte() % 2);
        break;
      }
      default:
        switch (script.byte() % 4) {
          case 0: terminal.reset(); break;
          case 1: {
            const auto text = script.take(script.byte() % 32);
            ghostty_vt::paste(terminal, kestrin_fuzz::text_of(text.data(), text.size()));
            break;
          }
          case 2: terminal.selection_text(); break;
          default:
            terminal.carry_on(1 + std::uint64_t{script.byte()} * script.byte());
            terminal.take_replies();
            terminal.title();
            break;
        }
        break;
    }
  }
  check_frame(*engine, false, live);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && (data[0] & 0x80) != 0) kestrin_fuzz::on_small_stack([&] { run(data, size, true); });
  else run(data, size, false);
  return 0;
}
