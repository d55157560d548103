// Multi-pane selection: up to three sessions side by side, extended from a cursor
// along the visible list. Pure operations that return the next selection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/store/panes.api.h"

namespace kestrin {

// What a pane operation concluded; the reducer applies it.
struct PaneStep {
  struct Limit {  // a fourth pane was asked for
    bool operator==(const Limit&) const = default;
  };
  struct NoRoom {  // the panes would not fit the window
    bool operator==(const NoRoom&) const = default;
  };
  struct Set {
    PaneSelection selection;
    std::optional<std::string> select;  // the session to select
    bool operator==(const Set&) const = default;
  };
  std::variant<Limit, NoRoom, Set> value;
  bool operator==(const PaneStep&) const = default;

  // The panes unchanged, nothing to select: the reducer does nothing with it.
  static PaneStep keep(const PaneSelection& panes) { return PaneStep{Set{panes, std::nullopt}}; }
};

namespace panes {

inline constexpr size_t kMostPanes = 3;
inline constexpr double kTerminalPaneDp = 460;
inline constexpr double kChatPaneDp = 340;

bool has(const PaneSelection& panes, std::string_view session);

// "name:t,name:c" in slot order; the empty text for fewer than two slots.
std::string encode(const PaneSelection& panes);
// The first three readable items; fewer than two read as no panes. The cursor is the last slot.
PaneSelection decode(const std::optional<std::string>& text);

// The list column's width at this window width, in 32-bit float as the shells lay it out.
float list_column_dp(float window_dp);

// Only Claude sessions open as chat panes.
PaneSlot slot_for(const std::string& session, bool terminal);

// The selection an operation starts from: the panes, or the selected session alone.
PaneSelection base(const PaneSelection& panes, const std::optional<std::string>& selected, bool selected_terminal);

// The slots in the order of their sessions in `names`; unlisted sessions last, stably.
std::vector<PaneSlot> sorted(std::vector<PaneSlot> slots, const std::vector<std::string>& names);

PaneStep add(const PaneSelection& base, const PaneSlot& slot, const std::vector<std::string>& names, float width);

PaneStep extend(const PaneSelection& panes, const std::vector<std::string>& names,
                const std::optional<std::string>& selected, bool selected_terminal, int32_t delta, bool terminal,
                float width);

PaneStep toggle(const PaneSelection& panes, const std::vector<std::string>& names,
                const std::optional<std::string>& selected, bool selected_terminal, const std::string& session,
                bool terminal, float width);

// The slots whose session passes `keep`; fewer than two close the panes.
PaneSelection prune(const PaneSelection& panes, const std::function<bool(const std::string&)>& keep);

// The session's slot in the given mode; sessions that are not Claude sessions stay terminal panes.
PaneSelection with_mode(const PaneSelection& panes, const std::string& session, bool terminal);

}  // namespace panes
}  // namespace kestrin
