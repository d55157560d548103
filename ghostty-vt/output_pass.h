// The wrapper's own pass over program output before libvterm reads it: it follows the
// escape-sequence syntax across writes and hands libvterm only whole sequences it can carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ghostty-vt/overdrawn.h"

namespace ghostty_vt {

// The scroll region and the side margins in force, in rows and columns from 0 (bottom and right one
// past the last; left and right are the whole width while left and right margins are off), and
// origin mode: what the wrapper needs to move the cursor as xterm does.
struct Margins {
  std::uint16_t top = 0;
  std::uint16_t bottom = 0;
  std::uint16_t left = 0;
  std::uint16_t right = 0;
  bool origin = false;
};

// What the wrapper does itself at a point of the bytes handed on: after the first `at` bytes.
struct Step {
  enum class Kind : std::uint8_t {
    KeepCursorInside,  // the main screen came back: the cursor may lie outside a grid that shrank since
    SideMarginsOff,    // CSI ? 69 l: libvterm's left and right margins go back to the whole width
    EditCharacters,    // ICH, DCH or ECH (b is the final byte) of a characters, which the terminal writes
    SaveCursor,        // DECSC, SCO save, CSI ? 1048 h and 1049 h's save: into this screen's own slot
    RestoreCursor,     // DECRC, SCO restore, CSI ? 1048 l and 1049 l's restore: from this screen's slot
    CursorUp,          // CUU by a rows, stopping at the top margin as xterm does; CPL when b is 1
    CursorDown,        // CUD by a rows, stopping at the bottom margin as xterm does; CNL when b is 1
    LineEdited,        // IL or DL ran: a cursor inside the region goes to the left margin
    SoftReset,         // DECSTR: this screen's saved cursor goes back to the top left corner and default pen,
                       // and libvterm's region and side margins to the whole grid (the cursor stays)
    Wipe,              // DECALN, ED 2 or RIS: `text`, its bytes; a, its kind (below); b, 0, or 1 + how many
                       // columns at most the text after it moves the cursor, when a later one supersedes it
                       // across that text: it is then left out unless the text could scroll lines away
    ModifyOtherKeys,   // CSI > 4 ; a m: the level a
    KittyPush,         // CSI > a u
    KittyPop,          // CSI < a u
    KittySet,          // CSI = a ; b u
    KittyQuery,        // CSI ? u
    ClearScrollback,   // CSI 3 J
    Colours,           // OSC 4, 10, 11, 12, 104, 110, 111 or 112: `text` is its body, b 1 when ST ended it
    Reply,             // `text` goes to the program as the terminal's answer
    Title,             // OSC 0 or 2: `text` is the title, cut to kMaxTitle bytes
    Repeat,            // REP: a copies of the character `text`, written piece by piece; b 1 (narrow) or 2 (wide)
                       // when the rows are full of it from a run of its copies
    LineFeeds,         // a line feeds in a row (b 1 when a carriage return came among them), scrolled at once
    Indexes,           // a IND in a row in newline mode, scrolled at once (the next one goes as it came)
    ReverseIndexes,    // a RI in a row, scrolled at once (the next one goes as it came)
    Scroll,            // SU, SD, IL or DL (b is the final byte) by a lines: those in a row joined
    Lines,             // a rows of text each ended by CR LF, as a listing writes them: `text` holds them from the
                       // line feed before the first on, up to the last line feed; b 1 when autowrap is on.
                       // Written at the bottom of the region, they scroll it up to its height less one line at
                       // once (see the terminal)
  };
  Step(std::size_t at_, Kind kind_, std::uint32_t a_ = 0, std::uint32_t b_ = 0, std::string text_ = {})
      : at(at_), kind(kind_), a(a_), b(b_), text(std::move(text_)) {}
  Step(std::size_t at_, Kind kind_, const Margins& margins_, std::uint32_t a_ = 0, std::uint32_t b_ = 0)
      : at(at_), kind(kind_), a(a_), b(b_), margins(margins_) {}

  std::size_t at;
  Kind kind;
  std::uint32_t a;
  std::uint32_t b;
  std::string text;
  Margins margins;  // as they stood at this point, for the cursor moves
};

// The longest title kept; a longer one is cut there, at a character's start.
inline constexpr std::size_t kMaxTitle = 4096;

// Whether the UTF-8 character beginning at `i` takes no cell of its own (a mark, a format character, the
// zero-width space): libvterm joins it to the character before, so no piece may begin with it.
bool zero_width_at(std::string_view s, std::size_t i);

// libvterm 0.1.4 keeps 16 parameters (sub-parameters included) and writes past its array on more.
inline constexpr std::size_t kMaxParameters = 16;

class OutputPass {
 public:
  // Appends to `out` what libvterm is to read of `in`, and to `steps` what the wrapper does between
  // its pieces. An unfinished escape or control sequence at the end of `in` waits for the next call,
  // so libvterm is always between sequences when a call returns. The grid's size bounds a repeat
  // and checks a scroll region. Gives true, leaving `out` and `steps` as they were, when libvterm is
  // to read all of `in` as it came (text and control sequences only, no string).
  // A write may be run in several slices: `begin_write` starts the write's REP budget.
  void begin_write(std::uint16_t cols, std::uint16_t rows);
  bool run(std::string_view in, std::uint16_t cols, std::uint16_t rows, std::string& out, std::vector<Step>& steps);
  // Forgets the unfinished sequence and the last printed character (a hard reset).
  void reset();
  // Forgets a string libvterm is reading (the terminal cancels it there): whether there was one.
  bool leave_string();
  // Whether libvterm is inside a string (OSC) once it has read all the pass handed on.
  bool in_libvterm_string() const;
  // Whether the last run handed libvterm the beginning of a string (OSC or DCS) it reads.
  bool handed_strings() const { return strings_; }
  // Bytes looked at to tell whether the rows are still full of a REP's character, so far.
  std::uint64_t checked() const { return checked_; }
  // The character a REP would repeat (UTF-8), or empty.
  const std::string& last_glyph() const { return last_glyph_; }
  // Whether the program turned left and right margins on (DECLRMM).
  bool left_right_margins() const { return left_right_margins_; }
  // The scroll region and side margins went back to the whole grid (the terminal resized).
  void reset_margins() { region_ = {}; }
  // The work the next run's slice may cost before the terminal could stop inside it: the run leaves out what
  // later bytes of the slice draw over (see `find_overdrawn`) only when that slice costs less.
  void set_room(std::uint64_t room) { room_ = room; }
  // Gives back the storage for what later bytes draw over, when a large grid grew it.
  void release_buffers();

 private:
  enum class Mode : std::uint8_t { Ground, Escape, Csi, OscCommand, String, StringEscape };
  // What becomes of a string's body: libvterm's (OSCs it reads), the wrapper's (colour OSCs, titles,
  // DCS), dropped (past the wrapper's cap, or nothing to anyone, such as an icon name: it still ends at
  // BEL, ST, ESC or CAN) or ignored (APC, PM, SOS, which xterm reads and ignores until ST).
  enum class Body : std::uint8_t { Libvterm, Wrapper, Dropped, Ignored };
  // DECALN, ED 2 and RIS: a later one supersedes an earlier one with nothing or only text between.
  enum class Wipe : std::uint8_t { Align, Erase, Reset };
  static constexpr std::uint32_t kDoubleLinesBefore = 4;  // a Wipe step's kind: double lines stood before it
  struct Csi {
    char leader = 0;
    std::uint8_t leaders = 0;
    std::array<std::uint32_t, kMaxParameters> values{};  // kMissing when absent; the first `count` are set
    std::array<char, kMaxParameters> separators{};       // the byte after each parameter, 0 for the last
    std::size_t count = 1;                               // parameters seen, at most kMaxParameters
    bool dropping = false;                               // past the parameters libvterm keeps
    bool in_parameters = true;                           // no intermediate byte yet
    std::string intermediates;
  };
  static constexpr std::uint32_t kMissing = 0xFFFFFFFF;

  void text(std::string_view run);
  static void append_text(std::string_view run, std::string& out);
  // How many copies of the last printed character a REP of `count` writes after `out` and `step_count` steps.
  std::size_t repeat_copies(std::uint32_t count, const std::string& out, std::size_t step_count);
  // Whether the run of copies of the last printed character goes on (only more of it went on since its
  // last REP); each byte handed on is looked at once.
  bool run_goes_on(const std::string& out, std::size_t step_count);
  // Runs of line feeds in the text handed on since `from` become LineFeeds steps, and rows of text each ended
  // by CR LF a Lines step.
  void line_feeds(std::string& out, std::size_t from, std::vector<Step>& steps) const;
  void feed_runs(std::string& out, std::size_t from, std::vector<Step>& steps) const;
  void line_rows(std::string& out, std::size_t from, std::vector<Step>& steps) const;
  // Whether the margins and modes let the terminal scroll rows of text at once (a Lines step).
  bool rows_allowed() const;
  // DECALN, ED 2 or RIS goes to `out` now (the bytes `seq`): an earlier one it supersedes goes.
  void wipe(Wipe kind, std::string_view seq, std::string& out, std::vector<Step>& steps);
  // IND in newline mode or RI (`c`): one that follows another with nothing between joins it in a step.
  void index(unsigned char c, std::string& out, std::vector<Step>& steps) const;
  // SU, SD, IL or DL of one parameter as a Scroll step, joined to the one just before: whether it was.
  bool scroll(unsigned char final_byte, std::string& out, std::vector<Step>& steps) const;
  // A control inside an escape or control sequence runs at once: before the sequence, to libvterm.
  void control_inside(unsigned char c, std::string& out, std::vector<Step>& steps) const;
  void begin_csi();
  std::size_t ground(std::string_view in, std::size_t i, std::string& out, std::vector<Step>& steps);
  // `line_feeds`, when given, is set when the text handed on holds a line feed.
  std::size_t as_they_came(std::string_view in, std::size_t i, bool* line_feeds = nullptr);
  static const unsigned char* unmended_csi(const unsigned char* esc, const unsigned char* end);
  std::size_t whole_csi(std::string_view in, std::size_t esc, std::string& out, std::vector<Step>& steps);
  void escape(unsigned char c, std::string& out, std::vector<Step>& steps);
  void csi(unsigned char c, std::string& out, std::vector<Step>& steps);
  void finish_csi(unsigned char final_byte, std::string& out, std::vector<Step>& steps);
  bool private_mode(unsigned char final_byte, std::string& out, std::vector<Step>& steps);
  void screen_mode(std::uint32_t mode, bool set, std::string& out, std::vector<Step>& steps);
  // DECSTBM and DECSLRM: a valid region is followed and handed on whole; an invalid one is ignored.
  void set_region(unsigned char final_byte, std::string& out);
  // CUU, CUD, CPL and CNL that a scroll region or left margin stops: whether the wrapper moves the cursor.
  bool vertical_move(unsigned char final_byte, std::size_t at, std::vector<Step>& steps) const;
  Margins margins() const;
  void emit_sgr(std::string& out) const;
  void osc_command(unsigned char c, std::string& out);
  void end_string(bool st, std::string& out, std::vector<Step>& steps);
  void emit_csi(unsigned char final_byte, std::string& out) const;
  // The wrapper's own sequences, which libvterm does not read: whether this one was.
  bool keyboard_sequence(unsigned char final_byte, std::size_t at, std::vector<Step>& steps) const;
  std::uint32_t value(std::size_t i, std::uint32_t otherwise) const;
  std::size_t string(std::string_view in, std::size_t i, std::string& out);
  // `in`, read as it came, with what later bytes of it draw over left out, into `out`: whether anything was.
  bool leave_out_overdrawn(std::string_view in, std::string& out);

  Mode mode_ = Mode::Ground;
  std::string esc_intermediates_;
  Csi csi_;
  std::string last_glyph_;  // UTF-8 of the last printed character with a width of its own
  std::uint16_t cols_ = 1;
  std::uint16_t rows_ = 1;
  std::size_t repeat_budget_ = 0;  // copies REP may still write in this call before it writes only lines' worth
  std::string run_glyph_;          // the character of this write's last REP, if its copies may go on
  std::size_t run_copies_ = 0;     // copies of it handed on in a row, REPs and text
  std::size_t run_steps_ = 0;      // the steps up to the last REP
  std::size_t run_checked_ = 0;    // the output up to here is known to be only more of the character
  bool filled_ = false;            // the last REP came after its run's copies filled the screen
  bool wide_ = false;              // the last REP's character takes two columns
  std::uint64_t checked_ = 0;
  Body body_ = Body::Libvterm;
  std::string osc_number_;  // the digits of an OSC command read so far
  std::string captured_;    // the body of a colour OSC, a title or a DCS
  bool dcs_ = false;        // the captured string is a DCS
  bool title_ = false;      // the captured string is a title (OSC 0 or 2)
  // The bytes of the control sequence being finished, when they can go to libvterm as they came.
  std::string_view raw_;
  // Modes the pass follows to read the sequences that depend on them.
  bool alternate_ = false;
  bool left_right_margins_ = false;
  bool origin_ = false;
  bool newline_mode_ = false;  // LNM: a line feed also returns the carriage
  bool double_lines_ = false;
  bool autowrap_ = true;  // DECAWM
  bool insert_ = false;   // IRM
  bool single_shift_ = false;  // SS2 or SS3 came and no character since: the next one takes it
  std::size_t positions_ = 0;  // cursor positions (CUP, HVP) the scan handed on as they came in this run
  std::uint64_t room_ = 0;
  OverdrawScratch overdraw_;
  std::vector<Overdrawn> overdrawn_;
  bool feedless_ = false;  // the bytes of this run hold no line feed, vertical tab or form feed
  bool strings_ = false;  // this run handed libvterm the beginning of a string  // a DECDHL or DECDWL came since the last ED 2 or RIS
  // The region as libvterm keeps it: rows and columns from 0, bottom and right one past the last
  // or 0 for the grid's edge. Turning left and right margin mode off ends the side margins.
  Margins region_;
};

}  // namespace ghostty_vt
