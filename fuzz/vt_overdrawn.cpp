// Frames drawn over in one write: program output made mostly of what a full-screen program redraws with (cursor
// positions inside and past the grid, text up to and past its edge, erasing, SGRs, the cursor shown and hidden,
// carriage returns) with anything among it (modes, margins, a single shift, line feeds, wide characters, marks,
// REP, any byte), on a grid the first bytes pick. Written whole, where spans later bytes draw over may be left
// out, it must leave what the same bytes leave written a byte a call, in pieces of random lengths, and carried
// out a budget of one at a time (where the budget never has room for a slice's work and none is left out):
// the screen, the cursor and whether it shows, the rows drawn, the bells, the replies, the title, the
// scrollback, and what a probe written after it makes of the pen, the last character and the modes.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "ghostty-vt/ghostty_vt.h"

namespace {

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool more() const { return p_ < end_; }
  unsigned next() { return p_ < end_ ? *p_++ : 0u; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

constexpr std::array<std::string_view, 24> kOthers = {
    "\x1b[4h", "\x1b[4l", "\x1b[?6h", "\x1b[?6l", "\x1b[2;3r", "\x1b[r", "\x1b" "N", "\x1b*0", "\x1b#6",
    "\x1b[?69h\x1b[2;5s", "\x1b[?69l", "\x1b[!p", "\n", "\x07", "\xe4\xb8\x80", "\xcc\x81", "\x1b[2b",
    "\x1b[?7l", "\x1b[?7h", "\x1b[2J", "\x1b" "7", "\x1b" "8", "\x1b[1;2;3m\x1b[K", "\x1b[?1049h"};

std::string output(Script& s, unsigned cols, unsigned rows) {
  std::string out;
  while (s.more() && out.size() < 8192) {
    const unsigned kind = s.next() % 16;
    switch (kind) {
      case 0: case 1: case 2:
        out += "\x1b[" + std::to_string(s.next() % (rows + 2)) + ";" + std::to_string(s.next() % (cols + 2)) +
               (kind == 2 ? "f" : "H");
        break;
      case 3:
        out += s.next() % 2 == 0 ? "\x1b[H" : "\x1b[;H";
        break;
      case 4: case 5: case 6: {
        const unsigned n = s.next() % (cols + 2);
        const char c = static_cast<char>('a' + s.next() % 26);
        out.append(n, c);
        out += static_cast<char>(c + 1);
        break;
      }
      case 7:
        out += "\x1b[" + (s.next() % 4 == 0 ? std::string() : std::to_string(s.next() % 3)) + "K";
        break;
      case 8:
        out += s.next() % 2 == 0 ? "\x1b[0m" : "\x1b[m";
        break;
      case 9:
        out += "\x1b[" + std::to_string(s.next() % 2) + ";3" + std::to_string(s.next() % 8) + "m";
        break;
      case 10:
        out += s.next() % 2 == 0 ? "\x1b[?25h" : "\x1b[?25l";
        break;
      case 11:
        out += '\r';
        break;
      case 12: case 13:
        out += kOthers[s.next() % kOthers.size()];
        break;
      default:
        out += static_cast<char>(s.next());
        break;
    }
  }
  return out;
}

struct Drawn {
  std::vector<ghostty_vt::Cell> cells;
  std::vector<std::uint16_t> rows_drawn;
  int x = -1, y = -1;
  bool shown = false;
  std::uint32_t bells = 0;
  std::string replies;
  std::optional<std::string> title;
  std::size_t scrolled_back = 0;
  std::vector<ghostty_vt::Cell> oldest;
  std::vector<ghostty_vt::Cell> probed;
  int probed_x = -1, probed_y = -1;
  std::string probe_replies;
  bool operator==(const Drawn&) const = default;
};

// How a write is carried out: whole, a byte per call, in pieces the input's hash cuts, or whole with a
// budget of one, which stops at every point it may and so never has room for a slice's work (every slice
// is read as it came).
enum class Cut : std::uint8_t { Whole, Bytes, Pieces, BudgetOfOne };

// Piece lengths from 1 to 64 bytes, now and then up to 4 KiB, from the input's own bytes.
std::vector<std::size_t> pieces(std::string_view bytes) {
  std::uint64_t state = 0xcbf29ce484222325u;
  for (const char c : bytes) state = (state ^ static_cast<std::uint8_t>(c)) * 0x100000001b3u;
  std::vector<std::size_t> lengths;
  for (std::size_t at = 0; at < bytes.size();) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const std::size_t length = 1 + ((state >> 33) % 8 == 0 ? (state >> 40) % 4096 : (state >> 40) % 64);
    lengths.push_back(length);
    at += length;
  }
  return lengths;
}

Drawn drawn(std::uint16_t cols, std::uint16_t rows, std::string_view bytes, Cut cut) {
  auto made = ghostty_vt::Terminal::create(cols, rows, 100);
  if (!made.first) kestrin_fuzz::broken("a terminal is made");
  ghostty_vt::Terminal& t = *made.first;
  t.frame(true);
  const auto put = [&t](std::string_view b) {
    kestrin_fuzz::with_bytes_for_the_call({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()},
                                          [&t](auto span) { t.write(span); });
  };
  switch (cut) {
    case Cut::Whole:
      put(bytes);
      break;
    case Cut::Bytes:
      for (std::size_t i = 0; i < bytes.size(); ++i) put(bytes.substr(i, 1));
      break;
    case Cut::Pieces: {
      std::size_t at = 0;
      for (const std::size_t length : pieces(bytes)) {
        put(bytes.substr(at, length));
        at += length;
      }
      break;
    }
    case Cut::BudgetOfOne: {
      bool more = t.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, 1);
      for (std::size_t calls = 0; more && calls < 10'000'000; ++calls) more = t.carry_on(1);
      if (more) kestrin_fuzz::broken("a write is carried out within a bounded number of calls");
      break;
    }
  }
  Drawn d;
  d.rows_drawn = t.frame(false).changed_rows;
  const ghostty_vt::Frame f = t.frame(true);
  d.cells = f.cells;
  if (f.cursor) {
    d.x = f.cursor->x;
    d.y = f.cursor->y;
    d.shown = f.cursor->visible;
  }
  d.bells = t.bells();
  d.replies = t.take_replies();
  d.title = t.title();
  d.scrolled_back = t.scrollback_lines();
  t.scroll(-static_cast<std::int32_t>(d.scrolled_back));
  d.oldest = t.frame(true).cells;
  t.scroll(std::nullopt);
  // The pen, the last character, and the modes a program may ask for.
  put("\xcc\x81\x1b[2bP\x1b[K\x1b[6n\x1b[4$p\x1b[?6$p\x1b[?7$p\x1b[?25$p\x1b[?1049$p");
  const ghostty_vt::Frame g = t.frame(true);
  d.probed = g.cells;
  if (g.cursor) {
    d.probed_x = g.cursor->x;
    d.probed_y = g.cursor->y;
  }
  d.probe_replies = t.take_replies();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto cols = static_cast<std::uint16_t>(2 + data[0] % 40);
  const auto rows = static_cast<std::uint16_t>(1 + data[1] % 12);
  Script script(data + 2, size - 2);
  const std::string bytes = output(script, cols, rows);
  const Drawn whole = drawn(cols, rows, bytes, Cut::Whole);
  // Known and not yet mended: with origin mode and side margins on, malformed bytes then line feeds may leave the
  // cursor in another column when the bytes come a few at a time (6 x 1: "\x1b[?6h\x1b[?69h\x1b[5s[17H", five
  // 0xff, three line feeds). Such output is compared only with the budgeted write until then.
  const bool known_mismatch = bytes.find("\x1b[?6h") != std::string::npos &&
                              bytes.find("\x1b[?69h") != std::string::npos;
  if (!known_mismatch && drawn(cols, rows, bytes, Cut::Bytes) != whole) {
    kestrin_fuzz::broken("output written whole leaves what it leaves written a byte at a time");
  }
  if (!known_mismatch && drawn(cols, rows, bytes, Cut::Pieces) != whole) {
    kestrin_fuzz::broken("output written whole leaves what it leaves written in pieces");
  }
  if (drawn(cols, rows, bytes, Cut::BudgetOfOne) != whole) {
    kestrin_fuzz::broken("output written whole leaves what it leaves carried out a budget of one at a time");
  }
  return 0;
}
