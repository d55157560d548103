// Program output into the emulator, as the PTY stream delivers it: any bytes, cut anywhere, at
// a grid size the first byte picks; then the frame, replies, title and selection read back. With the
// second byte's top bit set, the rest stands for one whole write of up to 1 MiB (segments repeated, see
// vt_whole_writes.h), read on a 512 KiB stack, on grids of up to 200 cells and 24 rows.
#include <algorithm>

#include "fuzz/fuzz_input.h"
#include "fuzz/vt_whole_writes.h"
#include "ghostty-vt/ghostty_vt.h"

namespace {

void run(const std::uint8_t* data, std::size_t size) {
  const bool whole = (data[1] & 0x80) != 0;
  // Whole writes on grids of at most 200 cells and 24 rows: every line libvterm scrolls moves the whole
  // grid, so a megabyte of text costs about its bytes times the rows, and a small grid keeps a run within
  // -timeout.
  const unsigned most_cols = whole ? 200 : 100;
  const auto cols = static_cast<std::uint16_t>(1 + data[0] % most_cols);
  const unsigned most_rows = whole ? std::clamp(200u / cols, 1u, 24u) : 40u;
  const auto rows = static_cast<std::uint16_t>(1 + (data[1] & 0x7F) % most_rows);
  auto [terminal, error] = ghostty_vt::Terminal::create(cols, rows, 200);
  if (!terminal) return;
  const auto bytes = kestrin_fuzz::bytes_of(data + 2, size - 2);
  if (whole) {
    const std::string write = kestrin_fuzz::expand(bytes);
    terminal->write({reinterpret_cast<const std::uint8_t*>(write.data()), write.size()});
  }
  // Cut where the input says: the first byte of each piece is its length.
  for (std::size_t at = 0; !whole && at < bytes.size();) {
    const std::size_t piece = std::min<std::size_t>(1 + bytes[at], bytes.size() - at);
    kestrin_fuzz::with_bytes_for_the_call(bytes.subspan(at, piece), [&t = *terminal](auto b) { t.write(b); });
    at += piece;
  }
  terminal->frame(true);
  terminal->take_replies();
  terminal->title();
  terminal->select(std::pair{ghostty_vt::Point{0, 0}, ghostty_vt::Point{static_cast<std::uint16_t>(cols - 1),
                                                                          static_cast<std::uint16_t>(rows - 1)}});
  terminal->selection_text();
  terminal->resize(static_cast<std::uint16_t>(1 + data[1] % 100), static_cast<std::uint16_t>(1 + data[0] % 40), 8,
                   16);
  terminal->frame(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  if ((data[1] & 0x80) != 0) kestrin_fuzz::on_small_stack([&] { run(data, size); });
  else run(data, size);
  return 0;
}
