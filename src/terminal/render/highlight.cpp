/*
 * Splits a line into styled spans in two stages that share a working text. highlight() runs the
 * passes in turn, and apply() rewrites the text around a pattern's matches, inserting marks whose
 * numbers go to a parallel list and point at the opened layers. flatten() then walks text and
 * numbers together and emits a span where the combined style changes. The n-th mark must belong to
 * the n-th number, so both are rewritten together.
 */
#include "src/terminal/render/highlight.h"

#include <algorithm>

#include "src/terminal/render/patterns.h"

namespace kestrin::terminal_render {
namespace {

// U+FDD0, a noncharacter: the layer mark.
constexpr std::string_view kMark = "\xEF\xB7\x90";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::size_t kShortestMatch = 3;

bool mark_at(std::string_view text, std::size_t at) { return text.substr(at, kMark.size()) == kMark; }

// A mark in the input would be taken for a layer mark and put the number list out of step, so it
// becomes U+FFFD, also three bytes long.
std::string without_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = text.find(kMark, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(kReplacement);
    at = hit + kMark.size();
  }
  out.append(text.substr(at));
  return out;
}

Layer layer(uint32_t color, bool bold = false) { return Layer{color, std::nullopt, bold, false, false, false}; }

}  // namespace

Highlighter::Highlighter(const TerminalPalette& p) {
  using namespace patterns;
  Layer hint = layer(p.plan_hint);
  hint.italic = true;
  Layer code{p.code, p.code_bg, false, false, true, false};
  Layer bold{p.bold, std::nullopt, true, false, false, true};
  // Order matters, as a pass sees the text left by those before it. Where a later match encloses a
  // region marked earlier, the earlier marks lie inside its layer, and flatten() gives the inner
  // colour the last word. Entry i of the groups pairs with entry i of the layers.
  passes_ = {
      {&R_MENU, "\u276F", true, {1, 2}, {layer(p.plan_sel, true), layer(p.plan_sel_text, true)}},
      {&R_HINT, "(", false, {0}, {hint}},
      {&R_YN, "(", false, {0}, {layer(p.plan_yn)}},
      {&R_ERR1, "", false, {0}, {layer(p.error, true)}},
      {&R_ERR2, "", false, {0}, {layer(p.error, true)}},
      {&R_OK1, "", false, {0}, {layer(p.success, true)}},
      {&R_OK2, "", false, {0}, {layer(p.success, true)}},
      {&R_WARN, "", false, {0}, {layer(p.warn, true)}},
      {&R_NOTE, "", false, {0}, {layer(p.warn, true)}},
      {&R_PATH, "/", false, {0}, {layer(p.path)}},
      {&R_CODE, "`", false, {1}, {code}},
      {&R_BOLD, "**", false, {1}, {bold}},
      {&R_PLAN, "", false, {0}, {layer(p.violet, true)}},
      {&R_SYM, "", false, {0}, {layer(p.violet)}},
  };
}

std::vector<Span> Highlighter::highlight(std::string_view text) {
  if (text.empty()) return {};
  // No pattern matches fewer bytes than this (a three-byte symbol, a code span of one letter), nor holds a mark:
  // a shorter line is one plain span, without a search.
  if (text.size() < kShortestMatch) return {Span{std::string(text), SpanStyleSpec{}}};
  text_ = without_marks(text);
  mark_bytes_read_ += text.size();
  marks_.clear();
  opened_.clear();
  for (const Pass& pass : passes_) {
    bool run = true;
    if (pass.pattern == &patterns::R_PATH) {
      run = text_.find('/') != std::string::npos || text_.find('~') != std::string::npos;
    } else if (pass.at_start) {
      // A mark put at the front by an earlier pass would defeat this test; the one pass that uses
      // it runs first.
      run = std::string_view(text_).starts_with(pass.condition);
    } else if (!pass.condition.empty()) {
      run = text_.find(pass.condition) != std::string::npos;
    }
    if (run) apply(pass.pattern->get(), pass.groups, pass.layers);
  }
  if (marks_.empty()) return {Span{text_, SpanStyleSpec{}}};
  return flatten();
}

// Of a match's own text, the groups' part survives. If a match covers "`b`" and its group the "b",
// the backticks go and "b" stays between two marks.
void Highlighter::apply(const vesk::kit::regex::Pattern& pattern, const std::vector<std::size_t>& groups,
                        const std::vector<Layer>& layers) {
  const std::vector<vesk::kit::regex::Match> found = pattern.all(text_);
  if (found.empty()) return;
  const std::string_view t = text_;
  std::string out;
  out.reserve(t.size() + found.size() * 2 * groups.size() * kMark.size());
  std::vector<int> marks;
  marks.reserve(marks_.size() + found.size() * 2 * groups.size());
  std::size_t next_mark = 0;
  // The first mark not copied yet: the ranges are copied in order, so each search starts where the last
  // mark was taken and the whole pass reads the text once.
  std::size_t hit = find_mark(t, 0);

  // Copies [from, to) of the working text; marks always, the rest when `with_text`.
  const auto copy = [&](std::size_t from, std::size_t to, bool with_text) {
    std::size_t at = from;
    while (at < to) {
      if (hit < at) hit = find_mark(t, at);
      const std::size_t stop = hit == std::string_view::npos || hit >= to ? to : hit;
      // Dropped text still passes on its marks, or earlier layers would lose their ends and the
      // numbers would shift.
      if (with_text) out.append(t.substr(at, stop - at));
      if (stop == to) break;
      out.append(kMark);
      marks.push_back(marks_.at(next_mark++));
      at = stop + kMark.size();
      hit = find_mark(t, at);
    }
  };

  std::size_t pos = 0;
  for (const auto& m : found) {
    copy(pos, m.start(), true);
    std::size_t cursor = m.start();
    for (std::size_t i = 0; i < groups.size(); ++i) {
      vesk::kit::regex::Span g = m.took_part(groups[i]) ? m.span(groups[i]) : vesk::kit::regex::Span{m.start(), m.start()};
      // Groups that overlap or come out of order are cut to start at the cursor, so no text is
      // copied twice.
      if (g.start < cursor) g.start = cursor;
      if (g.end < g.start) g.end = g.start;
      copy(cursor, g.start, false);
      opened_.push_back(layers[i]);
      // Numbered from 1 so that the sign can tell opening from closing: the third layer gives 3
      // and -3.
      const int n = static_cast<int>(opened_.size());
      out.append(kMark);
      marks.push_back(n);
      copy(g.start, g.end, true);
      out.append(kMark);
      marks.push_back(-n);
      cursor = g.end;
    }
    copy(cursor, m.end(), false);
    pos = m.end();
  }
  copy(pos, t.size(), true);
  // t views text_, so this waits until the last copy is done.
  text_ = std::move(out);
  marks_ = std::move(marks);
}

std::size_t Highlighter::find_mark(std::string_view text, std::size_t at) const {
  const std::size_t hit = text.find(kMark, at);
  // A found mark's own bytes count too: from 4 with a hit at 10 this adds 13 - 4 = 9. The min
  // keeps the subtraction from wrapping when the start lies past the end.
  mark_bytes_read_ += (hit == std::string_view::npos ? text.size() : hit + kMark.size()) - std::min(at, text.size());
  return hit;
}

std::vector<Span> Highlighter::flatten() const {
  std::vector<Span> out;
  std::vector<int> active;
  SpanStyleSpec current;
  std::string buffer;
  std::size_t next_mark = 0;

  const auto style_of_active = [&] {
    SpanStyleSpec s;
    for (const int n : active) {
      const Layer& l = opened_[static_cast<std::size_t>(n - 1)];
      s.bold = s.bold || l.bold;
      s.italic = s.italic || l.italic;
      s.code = s.code || l.code;
      // Flags add up, while a later layer's colour or background replaces the one before; a layer
      // without one leaves it in place.
      if (l.color) s.color = l.color;
      if (l.background) s.background = l.background;
    }
    return s;
  };

  const std::string_view t = text_;
  SpanStyleSpec style;  // the style of the active list, recomputed at each mark
  for (std::size_t at = 0; at < t.size();) {
    if (mark_at(t, at)) {
      const int entry = marks_.at(next_mark++);
      if (entry > 0) {
        active.push_back(entry);
      } else {
        const auto it = std::find(active.begin(), active.end(), -entry);
        if (it != active.end()) {
          const auto index = static_cast<std::size_t>(it - active.begin());
          // Closing a layer also ends those opened after it, save the persisting ones. With 1, 2
          // and 3 active and only 2 persisting, closing 1 leaves 2; the later -3 then finds no
          // entry and changes nothing.
          std::vector<int> kept(active.begin(), active.begin() + static_cast<std::ptrdiff_t>(index));
          for (std::size_t k = index + 1; k < active.size(); ++k)
            if (opened_[static_cast<std::size_t>(active[k] - 1)].persists) kept.push_back(active[k]);
          active = std::move(kept);
        }
      }
      style = style_of_active();
      at += kMark.size();
      continue;
    }
    std::size_t end = find_mark(t, at);
    if (end == std::string_view::npos) end = t.size();
    // Compared at text, not at marks, so marks around nothing or without a change of style do not
    // split a span.
    if (!(style == current)) {
      if (!buffer.empty()) out.push_back(Span{std::move(buffer), current});
      buffer.clear();
      current = style;
    }
    buffer.append(t.substr(at, end - at));
    at = end;
  }
  if (!buffer.empty()) out.push_back(Span{std::move(buffer), current});
  return out;
}

}  // namespace kestrin::terminal_render
