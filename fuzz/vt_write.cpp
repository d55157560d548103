// Program output into the emulator, as the PTY stream delivers it: any bytes, cut anywhere, at
// a grid size the first byte picks; then the frame, replies, title and selection read back.
#include "fuzz/fuzz_input.h"
#include "ghostty-vt/ghostty_vt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto cols = static_cast<std::uint16_t>(1 + data[0] % 100);
  const auto rows = static_cast<std::uint16_t>(1 + data[1] % 40);
  auto [terminal, error] = ghostty_vt::Terminal::create(cols, rows, 200);
  if (!terminal) return 0;
  const auto bytes = kestrin_fuzz::bytes_of(data + 2, size - 2);
  // Cut where the input says: the first byte of each piece is its length.
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t piece = std::min<std::size_t>(1 + bytes[at], bytes.size() - at);
    terminal->write(bytes.subspan(at, piece));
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
  return 0;
}
