// Keeps "repeat the last character" (CSI Ps b) away from libvterm when it would never return.
#pragma once

#include <string>

namespace ghostty_vt {

// libvterm 0.1.4 repeats the last glyph by stepping the cursor by that glyph's width; after a
// glyph of width 0 (a lone combining mark, or nothing printed yet) the step is 0 and the write
// never returns. The guard follows the escape-sequence syntax across writes, remembers whether the
// last printed character surely had a width, and otherwise turns the REP's final byte into `~`,
// a private final libvterm ignores: the sequence then does nothing, as xterm does with no glyph to
// repeat. A REP after a combining mark that libvterm did join to its base is dropped too; that is
// the rare price of never guessing.
class RepeatGuard {
 public:
  // Rewrites, in place, every unsafe REP final in the bytes about to be written.
  void pass(std::string& bytes);

 private:
  enum class Mode { Ground, Escape, Csi, String, StringEscape };
  void printed(char32_t cp);
  void ground(std::string& bytes, std::size_t& i);
  void escape(unsigned char c);
  void csi(char& byte);

  Mode mode_ = Mode::Ground;
  bool csi_start_ = false;       // the next byte is the first after "ESC ["
  bool csi_plain_ = true;        // no private leader and no intermediate byte so far
  bool last_has_width_ = false;  // nothing printed yet
};

}  // namespace ghostty_vt
