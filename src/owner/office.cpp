/*
 * Words the office list and closes asks in a held copy of it. office_ask_code derives the short
 * code that close_asks compares with, so a change to the code's form changes which asks a given
 * code closes.
 */
#include "src/owner/office.h"

#include <algorithm>

#include "kit/text/unicode.h"

namespace kestrin::office {

namespace unicode = vesk::kit::unicode;

std::string office_summary(const OfficeView& view) {
  std::size_t total = 0, places = 0;
  for (const OfficeGroup& group : view.groups) {
    total += group.asks.size();
    // Empty groups are not places, so two asks in one group beside an empty group read "2 things
    // in 1 place".
    if (!group.asks.empty()) ++places;
  }
  if (total == 0) return "Nothing needs you";
  if (total == 1) return "1 thing";
  if (places == 1) return std::to_string(total) + " things in 1 place";
  return std::to_string(total) + " things in " + std::to_string(places) + " places";
}

std::string office_ask_code(const OfficeAsk& ask) {
  if (ask.owning_task_id && ask.owning_task_id->size() >= 8) {
    return std::string(unicode::first_chars(*ask.owning_task_id, 8));
  }
  return std::string(unicode::first_chars(ask.id, 8));
}

bool office_ask_needs_done(const OfficeAsk& ask) {
  return unicode::trim_start(ask.report_back).starts_with("done ");
}

OfficeDoneResult close_asks(OfficeView& view, std::string_view code) {
  OfficeDoneResult result{true, {}};
  std::size_t left = 0;
  for (OfficeGroup& group : view.groups) {
    std::erase_if(group.asks, [&](const OfficeAsk& ask) {
      if (office_ask_code(ask) != code) return false;
      // The id is recorded before erase_if drops the ask. Asks that share a code all close
      // together.
      result.closed.push_back(ask.id);
      return true;
    });
    left += group.asks.size();
  }
  std::erase_if(view.groups, [](const OfficeGroup& group) { return group.asks.empty(); });
  view.open = static_cast<int32_t>(std::min<std::size_t>(left, INT32_MAX));
  return result;
}

}  // namespace kestrin::office
