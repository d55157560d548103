/*
 * Carries bytes both ways between a program and its emulator. Output enters through feed or
 * feed_bytes, is worked off in turns by write_out, and the emulator's replies go to the sink;
 * frame() then turns the changed rows into runs to draw. Keys, text, pastes and pointer events are
 * encoded under the state lock, which is released before send() hands the bytes to the sink. The
 * full_ mark is shared by these paths: calls that change the view set it, and the next
 * frame(false) uses it up.
 */
#include "src/terminal/vt_pane.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "kit/ffi/fault.h"
#include "src/terminal/vt_runs.h"
#include "src/ui_thread.h"

namespace kestrin {

namespace vt_pane {

// The UI-thread guard in front of the five calls that send on the caller's
// thread ("vt key", "vt type", "vt paste", "vt mouse", "vt resize"): true when
// the call must not run on this thread. These calls answer false rather than
// fail, so the guard's refusal (or a probe that fails) becomes that answer.
bool refused_on_ui_thread(std::string_view label) {
  // Only KestrinError turns into a refusal; any other exception passes through to the caller.
  try {
    ui_thread::check([label] { return std::string(label); });
    return false;
  } catch (const KestrinError&) {
    return true;
  }
}

namespace {

using ghostty_vt::KeyAction;

KeyAction to_library(VtKeyAction a) {
  switch (a) {
    case VtKeyAction::Press: return KeyAction::Press;
    case VtKeyAction::Repeat: return KeyAction::Repeat;
    // Release shares the return below with any value outside the listed ones.
    case VtKeyAction::Release: break;
  }
  return KeyAction::Release;
}

ghostty_vt::MouseAction to_library(VtMouseAction a) {
  switch (a) {
    case VtMouseAction::Press: return ghostty_vt::MouseAction::Press;
    case VtMouseAction::Release: return ghostty_vt::MouseAction::Release;
    case VtMouseAction::Motion: break;
  }
  return ghostty_vt::MouseAction::Motion;
}

// The one code point of `text`, with A to Z lowered; 0 unless the text is exactly one character.
char32_t unshifted_of(std::string_view text) {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  // The lead byte gives the sequence length; a stray continuation byte gives 0 and is turned away
  // on the next line.
  const std::size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                                          : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || text.size() != len) return 0;
  // The shifted mask strips the length bits of the lead byte. For the bytes C3 A9, len is 2, the
  // mask is 0x1F, and 3 << 6 | 0x29 gives 0xE9.
  char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  // Only ASCII capitals change, so "A" (0x41) gives 0x61, while a shifted symbol such as "!" is
  // passed on as itself.
  if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
  return cp;
}

// A tmux key name with the arguments encode_key needs for it: the key code, the text the key
// types, and the modifiers.
struct TmuxKey {
  std::string_view name;
  std::string_view code;
  std::string_view text;
  std::uint16_t mods;
};

// Some keys have two names, such as PPage and PageUp. BTab is the Tab key with shift and carries
// no text.
constexpr TmuxKey kTmuxKeys[] = {
    {"Up", "ArrowUp", "", 0},       {"Down", "ArrowDown", "", 0},     {"Left", "ArrowLeft", "", 0},
    {"Right", "ArrowRight", "", 0}, {"Home", "Home", "", 0},          {"End", "End", "", 0},
    {"PPage", "PageUp", "", 0},     {"PageUp", "PageUp", "", 0},      {"NPage", "PageDown", "", 0},
    {"PageDown", "PageDown", "", 0}, {"DC", "Delete", "", 0},         {"Tab", "Tab", "\t", 0},
    {"BTab", "Tab", "", ghostty_vt::mods::kShift}, {"Enter", "Enter", "\r", 0}, {"Space", "Space", " ", 0},
    {"Escape", "Escape", "\x1b", 0}, {"BSpace", "Backspace", "\x7f", 0},
};

// Only a view: the string must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string trimmed_right(std::string s) {
  // For a string of nothing but whitespace the search gives npos, and npos + 1 wraps to 0, so
  // everything is erased. For "ab  " it gives 1 and the erase starts at 2.
  s.erase(s.find_last_not_of(" \t\n\r\f\v") + 1);
  return s;
}

}  // namespace

}  // namespace vt_pane

using vt_pane::refused_on_ui_thread;

bool Recorder::input(std::span<const std::uint8_t> bytes) {
  // Input can arrive from a feeding thread while another thread reads the recording, so both take
  // the lock, and recorded() returns a copy.
  std::lock_guard lock(mu_);
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return true;
}

std::vector<std::uint8_t> Recorder::recorded() {
  std::lock_guard lock(mu_);
  return bytes_;
}

vesk::kit::ffi::Ref<VtPane> VtPane::create(std::uint16_t cols, std::uint16_t rows) {
  auto engine = vt_pane::Engine::create(cols, rows);
  if (!engine) throw vesk::kit::ffi::Fault("libghostty-vt terminal");
  return vesk::kit::ffi::Ref<VtPane>::adopt(new VtPane(std::move(engine)));
}

void VtPane::attach(std::shared_ptr<VtSink> sink) {
  std::shared_ptr<VtSink> old;
  {
    std::lock_guard lock(sink_mu_);
    // The swap keeps the old sink alive past the lock, so a destructor that calls back into the
    // pane cannot deadlock on sink_mu_. A null sink detaches.
    old = std::exchange(sink_, std::move(sink));
  }
  // `old` is released here, outside the lock.
}

bool VtPane::send(std::span<const std::uint8_t> bytes) {
  // Encoders and take_replies often yield nothing, and the sink is not called for that.
  if (bytes.empty()) return false;
  std::shared_ptr<VtSink> sink;
  {
    std::lock_guard lock(sink_mu_);
    // The copied pointer keeps the sink alive through the call below even if attach() replaces it
    // meanwhile.
    sink = sink_;
  }
  return sink && sink->input(bytes);
}

bool VtPane::send(std::string_view bytes) { return send(vt_pane::as_bytes(bytes)); }

void VtPane::write_out(std::span<const std::uint8_t> data, bool reset) {
  // The first turn hands over the data and later turns carry on with what is left, each taking the
  // lock afresh.
  for (bool first = true;; first = false) {
    std::string replies;
    bool more = false;
    {
      std::lock_guard lock(state_mu_);
      ghostty_vt::Terminal& t = engine_->terminal();
      // The reset belongs to the first turn only; repeated later it would wipe the output just
      // written. It changes the whole screen, so the next frame must be full.
      if (first && reset) {
        t.reset();
        full_ = true;
      }
      more = first ? t.write(data, vt_pane::kWorkPerCall) : t.carry_on(vt_pane::kWorkPerCall);
      // Replies are collected under the lock, as they live in the terminal, but sent after it is
      // released, since the sink may call back into the pane.
      replies = t.take_replies();
    }
    // Between budgets the lock is free, so the shell's frames and keys on other threads go first.
    send(replies);
    if (!more) return;
    // Must run with the lock released: the waiters it yields to are waiting for that same lock.
    state_mu_.let_waiting_in();
  }
}

void VtPane::feed_bytes(std::span<const std::uint8_t> data, bool reset) { write_out(data, reset); }

// Owns the bytes until write_out returns, while feed_bytes relies on its caller to keep them.
void VtPane::feed(std::vector<std::uint8_t> data, bool reset) { write_out(data, reset); }

VtFrame VtPane::frame(bool full) {
  std::optional<std::string> title;
  vt_pane::grid::Frame f;
  {
    std::lock_guard lock(state_mu_);
    bool use_full = full;
    // The mark is used up only by a caller that did not ask for a full frame. After frame(true) it
    // stays as it was, so a pending mark still makes the next frame(false) full.
    if (!full) use_full = std::exchange(full_, false);
    title = engine_->terminal().title();
    f = engine_->frame(use_full);
    full = use_full;
  }
  // From here on only the copied-out grid is used, so building the runs does not hold up a feed.
  VtFrame out;
  out.cols = f.cols;
  out.rows = f.rows;
  out.background = f.background;
  out.foreground = f.foreground;
  out.cursor_color = f.cursor_color.value_or(ghostty_vt::kCursorColour);
  // A hidden cursor, or one outside the grid, is left out of the frame altogether.
  if (f.cursor && f.cursor->visible && f.cursor->x < f.cols && f.cursor->y < f.rows) {
    out.cursor = VtCursor{f.cursor->x, f.cursor->y, f.cursor->style, f.cursor->blinking};
  }
  // A partial frame whose changed rows number as many as the grid's rows also counts as full: 24
  // changed rows out of 24.
  out.full = full || f.changed_rows.size() == f.rows;
  out.lines.reserve(f.changed_rows.size());
  for (std::uint16_t y : f.changed_rows) {
    // Frame::row does no bounds check, so a row past the grid would read beyond the cells.
    if (y >= f.rows) continue;
    out.lines.push_back(VtLine{y, vt_pane::runs_of(f.row(y), f)});
  }
  out.title = std::move(title);
  return out;
}

std::string VtPane::text() {
  vt_pane::grid::Frame f;
  {
    std::lock_guard lock(state_mu_);
    // This read uses the same engine call that reports changed rows to frame(), so the next
    // frame(false) is made full and does not depend on what was reported here.
    full_ = true;
    f = engine_->frame(true);
  }
  std::string out;
  for (std::uint16_t y = 0; y < f.rows; ++y) {
    std::string line;
    for (const auto& cell : f.row(y)) {
      // A zero-width cell adds no text, not even a space, whereas an empty cell of any other width
      // adds one.
      if (cell.width == 0) continue;
      line += cell.text.empty() ? std::string(" ") : cell.text;
    }
    if (y > 0) out += '\n';
    out += vt_pane::trimmed_right(std::move(line));
  }
  // The rows are trimmed one by one, and then the whole, which drops the blank rows at the bottom
  // but keeps those above text: rows "a ", "", "b", "" give "a\n\nb".
  return vt_pane::trimmed_right(std::move(out));
}

void VtPane::live() {
  std::lock_guard lock(state_mu_);
  engine_->terminal().scroll(std::nullopt);
}

std::string VtPane::encode_key(std::string_view code, VtKeyAction action, std::uint16_t mods,
                               std::string_view text) {
  const auto key = vt_pane::engine::key_code(code);
  // A key coming up types nothing; only a program using the kitty keyboard protocol hears of it.
  if (!key) return action == VtKeyAction::Release ? std::string() : std::string(text);
  // Takes the state lock itself, and the lock is not recursive, so callers must not hold it.
  std::lock_guard lock(state_mu_);
  return engine_->encode_key(*key, vt_pane::to_library(action), mods, text, vt_pane::unshifted_of(text));
}

bool VtPane::key(std::string code, VtKeyAction action, std::uint16_t mods, std::string text) {
  if (refused_on_ui_thread("vt key")) return false;
  const std::string bytes = encode_key(code, action, mods, text);
  // A release that encodes to nothing stops here, before live(), so letting go of a key does not
  // move a scrolled-back view.
  if (bytes.empty()) return false;
  live();
  return send(bytes);
}

bool VtPane::tmux_key(std::string name) {
  if (refused_on_ui_thread("vt key")) return false;
  // A name that is neither in the table nor a control combination is sent as its own characters.
  std::string bytes = name;
  for (const auto& k : vt_pane::kTmuxKeys) {
    if (k.name == name) bytes = encode_key(k.code, VtKeyAction::Press, k.mods, k.text);
  }
  // "C-c" and "C-C" both become code KeyC with text "c" and the control modifier. The casts matter
  // because isalpha and its relatives are undefined for negative char values.
  if (name.size() == 3 && name.starts_with("C-") && std::isalpha(static_cast<unsigned char>(name[2]))) {
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(name[2])));
    const std::string code = std::string("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    bytes = encode_key(code, VtKeyAction::Press, ghostty_vt::mods::kCtrl, std::string(1, letter));
  }
  live();
  return send(bytes);
}

bool VtPane::type_text(std::string text, bool enter) {
  if (refused_on_ui_thread("vt type")) return false;
  // Enter is encoded by the terminal's current state and joined to the text, so the sink gets both
  // in one call.
  if (enter) text += encode_key("Enter", VtKeyAction::Press, 0, "\r");
  live();
  return send(text);
}

bool VtPane::paste(std::string text) {
  if (refused_on_ui_thread("vt paste")) return false;
  std::string bytes;
  {
    std::lock_guard lock(state_mu_);
    bytes = ghostty_vt::paste(engine_->terminal(), text);
  }
  live();
  return send(bytes);
}

bool VtPane::mouse(VtMouseAction action, std::optional<std::uint8_t> button, std::uint16_t mods, float x, float y,
                   bool held) {
  if (refused_on_ui_thread("vt mouse")) return false;
  std::string bytes;
  {
    std::lock_guard lock(state_mu_);
    // Checked under the same lock as the encoding, so tracking cannot be switched off between the
    // two. Unlike the key calls, a pointer event does not return the view to the live screen.
    if (!engine_->mouse_tracking()) return false;
    bytes = engine_->encode_mouse(vt_pane::to_library(action), button, mods, x, y, held);
  }
  return send(bytes);
}

bool VtPane::mouse_tracking() {
  std::lock_guard lock(state_mu_);
  return engine_->mouse_tracking();
}

void VtPane::resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t cell_w, std::uint32_t cell_h) {
  // Both sides are raised to 2 here, though create() accepts a single row.
  cols = std::max<std::uint16_t>(cols, 2);
  rows = std::max<std::uint16_t>(rows, 2);
  {
    std::lock_guard lock(state_mu_);
    engine_->resize(cols, rows, std::max<std::uint32_t>(cell_w, 1), std::max<std::uint32_t>(cell_h, 1));
    // The engine may have capped the size, and the sink must hear the size in use: a request for
    // 1200 x 1 reaches it as 1000 x 2.
    cols = engine_->cols();
    rows = engine_->rows();
    full_ = true;
  }
  // The guard comes after the engine's resize, so on the UI thread the grid still changes and only
  // the message to the sink is skipped.
  if (refused_on_ui_thread("vt resize")) return;
  std::shared_ptr<VtSink> sink;
  {
    std::lock_guard lock(sink_mu_);
    sink = sink_;
  }
  if (sink) sink->resize(cols, rows);
}

void VtPane::scroll(std::optional<std::int32_t> lines) {
  std::lock_guard lock(state_mu_);
  engine_->terminal().scroll(lines);
  full_ = true;
}

void VtPane::select(std::uint16_t x0, std::uint16_t y0, std::uint16_t x1, std::uint16_t y1) {
  // Puts the ends in reading order, by row and then by column within one row: a drag from (5, 3)
  // to (2, 1) selects from (2, 1) to (5, 3).
  const bool swap = y0 == y1 ? x1 < x0 : y1 < y0;
  if (swap) {
    std::swap(x0, x1);
    std::swap(y0, y1);
  }
  std::lock_guard lock(state_mu_);
  engine_->terminal().select(std::make_pair(ghostty_vt::Point{x0, y0}, ghostty_vt::Point{x1, y1}));
  full_ = true;
}

std::string VtPane::selection_text() {
  std::lock_guard lock(state_mu_);
  full_ = true;
  return engine_->terminal().selection_text();
}

void VtPane::clear_selection() {
  std::lock_guard lock(state_mu_);
  engine_->terminal().select(std::nullopt);
  full_ = true;
}

// Replaces whatever sink was attached, and calling it again starts an empty recording.
void VtPane::record_input() { attach(std::make_shared<Recorder>()); }

std::vector<std::uint8_t> VtPane::recorded() {
  std::shared_ptr<VtSink> sink;
  {
    std::lock_guard lock(sink_mu_);
    sink = sink_;
  }
  return sink ? sink->recorded() : std::vector<std::uint8_t>{};
}

ghostty_vt::Terminal::Work VtPane::work() {
  std::lock_guard lock(state_mu_);
  return engine_->terminal().work();
}

// Can be above zero while a feed on another thread is between turns.
std::size_t VtPane::pending() {
  std::lock_guard lock(state_mu_);
  return engine_->terminal().pending();
}

std::uint16_t VtPane::cols() {
  std::lock_guard lock(state_mu_);
  return engine_->cols();
}

std::uint16_t VtPane::rows() {
  std::lock_guard lock(state_mu_);
  return engine_->rows();
}

}  // namespace kestrin
