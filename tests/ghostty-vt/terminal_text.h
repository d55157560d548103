// What the terminal tests write and read back: bytes in, the text of a frame's rows out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ghostty-vt/ghostty_vt.h"

namespace ghostty_vt::test {

inline void put(Terminal& t, std::string_view s) {
  t.write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// The text of row y of a frame, trailing blanks trimmed.
inline std::string row_text(const Frame& f, uint16_t y) {
  std::string out;
  for (const Cell& c : f.row(y)) {
    if (c.width != 0) out += c.text.empty() ? " " : c.text;
  }
  out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

}  // namespace ghostty_vt::test
