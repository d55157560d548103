// Output that later output of the same slice draws over whole, as a full-screen program's frames arrive
// several to a write: libvterm need not draw the earlier ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ghostty_vt {

// Bytes [begin, end) of a slice that libvterm reads as `instead`: the span's SGRs from its last reset on and its
// last cursor show or hide, all it leaves that the bytes after it do not set again.
struct Overdrawn {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string instead;
};

// What `find_overdrawn` keeps between calls, so a slice allocates nothing once it has run.
class OverdrawScratch {
 public:
  enum class Kind : std::uint8_t { Text, Erase, Place, Pen, PenReset, Visibility, Return };
  struct Token {
    std::uint32_t begin;
    std::uint32_t end;
    Kind kind;
    std::uint16_t row = 0;   // Text and Erase: the cells drawn, row `row`, columns [from, to)
    std::uint16_t from = 0;
    std::uint16_t to = 0;
    std::uint32_t limit = 0;  // Text and Erase: a span holding this token may end only before a token below it
  };
  std::vector<Token> tokens;
  std::vector<std::uint32_t> last_writer;  // per cell of the rows in use: 1 + the last token drawing it, 0 none
  std::vector<std::uint32_t> row_round;    // per row: the round its cells were last cleared in
  std::vector<bool> text_after;            // per token: a Text token stands at it or after it
  std::uint32_t round = 0;
};

// The spans of `bytes` (ascending, apart) whose every cell later bytes in the same run of the grammar below
// draw again, each ending just before a cursor position (CUP or HVP). Only for bytes libvterm reads as they
// are, between sequences at both ends, on a grid with insert mode, origin mode, side margins and double-width
// lines off and no single shift waiting. The grammar: printable ASCII, CR, CUP and HVP of two parameters at
// most, EL, SGR and DECTCEM (`CSI ? 25 h/l`); text never reaches past the last column, and nothing but a
// cursor position follows text that ends there. Any other byte ends a run: what comes after it is looked at
// afresh. With the span read as `instead`, the screen, cursor, pen, cursor visibility, the rows drawn and
// the last character drawn (what a mark joins) are those of the bytes as they came, at the end of the run
// and so ever after. Gives the most work (bytes and cells damaged, as the terminal counts them) libvterm may do
// reading `bytes`, as they came or with the spans left out: a budget larger than that cannot stop inside them,
// where the screen would show what no prefix of the bytes leaves.
std::uint64_t find_overdrawn(std::string_view bytes, std::uint16_t cols, std::uint16_t rows, OverdrawScratch& scratch,
                             std::vector<Overdrawn>& spans);

}  // namespace ghostty_vt
