/*
 * Works out the next multi-pane selection from the current one and hands it back as a value;
 * nothing here keeps state between calls. Both extend and toggle start from base, which turns a
 * lone selected session into a one-slot selection, then either pass a new slot to add or drop one
 * through without. The outcome is a PaneStep: a new selection, a refusal for count or width, or
 * the panes unchanged. Saved text goes through encode and decode, which both treat fewer than two
 * slots as no panes.
 */
#include "src/store/panes.h"

#include <algorithm>

#include "kit/text/unicode.h"
#include "src/model/session_rules.h"

namespace kestrin::panes {

namespace {

// The parts are views into `text`, which must outlive them. Empty text gives one empty part, not
// none.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end so the last part is pushed too: "a:" gives "a" and "".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == at) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

double width_of(const std::vector<PaneSlot>& slots) {
  double sum = 0;
  for (const auto& slot : slots) sum += slot.terminal ? kTerminalPaneDp : kChatPaneDp;
  return sum;
}

std::optional<size_t> position(const std::vector<std::string>& names, std::string_view session) {
  auto it = std::find(names.begin(), names.end(), session);
  if (it == names.end()) return std::nullopt;
  return static_cast<size_t>(it - names.begin());
}

std::vector<PaneSlot> without(const std::vector<PaneSlot>& slots, std::string_view session) {
  std::vector<PaneSlot> out;
  for (const auto& slot : slots) {
    if (slot.session != session) out.push_back(slot);
  }
  return out;
}

}  // namespace

bool has(const PaneSelection& panes, std::string_view session) {
  return std::any_of(panes.slots.begin(), panes.slots.end(), [&](const PaneSlot& s) { return s.session == session; });
}

std::string encode(const PaneSelection& panes) {
  if (panes.slots.size() < 2) return "";
  std::string out;
  for (const auto& slot : panes.slots) {
    if (!out.empty()) out += ',';
    out += slot.session;
    out += slot.terminal ? ":t" : ":c";
  }
  return out;
}

PaneSelection decode(const std::optional<std::string>& text) {
  if (!text || vesk::kit::unicode::trim(*text).empty()) return {};
  PaneSelection out;
  for (std::string_view item : split(*text, ',')) {
    const auto parts = split(item, ':');
    // An unreadable item is skipped without counting towards the limit: "a:t,b,c:c" gives a as a
    // terminal pane and c as a chat pane.
    if (parts.size() != 2 || vesk::kit::unicode::trim(parts[0]).empty()) continue;
    // Any mode other than "t" reads as chat.
    out.slots.push_back(PaneSlot{std::string(parts[0]), parts[1] == "t"});
    if (out.slots.size() == kMostPanes) break;
  }
  if (out.slots.size() < 2) return {};
  // The text carries no cursor, so one has to be chosen here.
  out.cursor = out.slots.back().session;
  return out;
}

// A window of 1000 gives 260, raised to 320; 1500 gives 390; 2000 gives 520, cut to 440.
float list_column_dp(float window_dp) { return std::clamp(window_dp * 0.26f, 320.0f, 440.0f); }

PaneSlot slot_for(const std::string& session, bool terminal) {
  return PaneSlot{session, terminal || !session_rules::is_claude_n(session)};
}

PaneSelection base(const PaneSelection& panes, const std::optional<std::string>& selected, bool selected_terminal) {
  if (!panes.slots.empty() || !selected) return panes;
  return PaneSelection{{PaneSlot{*selected, selected_terminal}}, *selected};
}

std::vector<PaneSlot> sorted(std::vector<PaneSlot> slots, const std::vector<std::string>& names) {
  std::stable_sort(slots.begin(), slots.end(), [&](const PaneSlot& a, const PaneSlot& b) {
    // An unlisted session ranks as names.size(), one past the last real index, so all of them tie
    // and the stable sort keeps their order.
    return position(names, a.session).value_or(names.size()) < position(names, b.session).value_or(names.size());
  });
  return slots;
}

// Does not look for a duplicate: callers check has() first. The count is tested before the width,
// so a fourth pane reports Limit even in a narrow window.
PaneStep add(const PaneSelection& base, const PaneSlot& slot, const std::vector<std::string>& names, float width) {
  std::vector<PaneSlot> slots = base.slots;
  slots.push_back(slot);
  slots = sorted(std::move(slots), names);
  if (slots.size() > kMostPanes) return PaneStep{PaneStep::Limit{}};
  // At a width of 1200 the list takes 320 and leaves 880: a terminal and a chat pane (800) fit,
  // two terminal panes (920) do not.
  const double room = static_cast<double>(width) - static_cast<double>(list_column_dp(width));
  if (width_of(slots) > room) return PaneStep{PaneStep::NoRoom{}};
  return PaneStep{PaneStep::Set{PaneSelection{std::move(slots), slot.session}, slot.session}};
}

PaneStep extend(const PaneSelection& panes, const std::vector<std::string>& names,
                const std::optional<std::string>& selected, bool selected_terminal, int32_t delta, bool terminal,
                float width) {
  // A step of nothing would land on the anchor's own pane and close it.
  if (delta == 0) return PaneStep::keep(panes);
  const PaneSelection from = base(panes, selected, selected_terminal);
  const std::optional<std::string> anchor = from.cursor ? from.cursor : selected;
  if (!anchor) return PaneStep::keep(panes);
  const auto at = position(names, *anchor);
  if (!at) return PaneStep::keep(panes);
  // Signed 64-bit, so a step above the first row turns negative and is caught below instead of
  // wrapping.
  const int64_t target = static_cast<int64_t>(*at) + delta;
  if (target < 0 || target >= static_cast<int64_t>(names.size())) return PaneStep::keep(panes);
  const std::string& session = names[static_cast<size_t>(target)];
  if (!has(from, session)) return add(from, slot_for(session, terminal), names, width);
  // The step landed on a session that already has a pane, so the selection shrinks: with a and b
  // open and the cursor on b, a delta of -1 closes b and moves the cursor to a.
  std::vector<PaneSlot> rest = without(from.slots, *anchor);
  if (rest.empty()) return PaneStep::keep(panes);
  return PaneStep{PaneStep::Set{PaneSelection{std::move(rest), session}, session}};
}

PaneStep toggle(const PaneSelection& panes, const std::vector<std::string>& names,
                const std::optional<std::string>& selected, bool selected_terminal, const std::string& session,
                bool terminal, float width) {
  const PaneSelection from = base(panes, selected, selected_terminal);
  if (!has(from, session)) return add(from, slot_for(session, terminal), names, width);
  std::vector<PaneSlot> rest = without(from.slots, session);
  // Toggling off the only pane changes nothing.
  if (rest.empty()) return PaneStep::keep(panes);
  PaneSelection next{std::move(rest), std::nullopt};
  // The selected session stays the cursor while its pane remains, else the first slot takes over:
  // with a, b, c open and b selected, closing c keeps b, closing b gives a.
  const bool keep_selected = selected && *selected != session && has(next, *selected);
  next.cursor = keep_selected ? *selected : next.slots.front().session;
  // Copied first, because `next` is moved from before the second member is initialised.
  const std::string cursor = *next.cursor;
  return PaneStep{PaneStep::Set{std::move(next), cursor}};
}

PaneSelection prune(const PaneSelection& panes, const std::function<bool(const std::string&)>& keep) {
  std::vector<PaneSlot> kept;
  for (const auto& slot : panes.slots) {
    if (keep(slot.session)) kept.push_back(slot);
  }
  // Only a selection that lost a slot is subject to the minimum of two; a single slot that passes
  // `keep` comes back as it was.
  if (kept.size() == panes.slots.size()) return panes;
  if (kept.size() < 2) return {};
  PaneSelection out{std::move(kept), panes.cursor};
  // The cursor may have belonged to a dropped slot, and it must name one that is still there.
  if (!out.cursor || !has(out, *out.cursor)) out.cursor = out.slots.back().session;
  return out;
}

PaneSelection with_mode(const PaneSelection& panes, const std::string& session, bool terminal) {
  PaneSelection out = panes;
  if (!session_rules::is_claude_n(session)) return out;
  for (auto& slot : out.slots) {
    if (slot.session == session) slot.terminal = terminal;
  }
  return out;
}

}  // namespace kestrin::panes
