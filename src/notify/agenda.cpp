#include "src/notify/agenda.h"

#include "kit/json/json.h"
#include "kit/kit_error.h"

namespace kestrin::agenda {

namespace json = vesk::kit::json;

bool view_ok(std::string_view view) {
  return view == "today" || view == "week" || view == "month" || view == "upcoming";
}

bool date_ok(std::string_view date) {
  if (date.size() != 10) return false;
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return true;
}

void lenient_items(json::Cursor& c, std::vector<AgendaItem>& out) {
  if (c.kind() != json::TokenKind::BeginArray) c.wrong_type("a sequence");
  out.reserve(c.take_elements(sizeof(AgendaItem)));
  c.advance();
  out.clear();
  while (c.kind() != json::TokenKind::EndArray) {
    if (c.kind() != json::TokenKind::BeginObject && c.kind() != json::TokenKind::BeginArray) {
      c.skip_value();  // no occurrence (an object or the array form), and nothing of it is built
      continue;
    }
    json::Value element;
    json::json_read(c, element);
    try {
      out.push_back(json::from_value<AgendaItem>(element));
    } catch (const vesk::kit::KitError&) {
      // An occurrence that does not read is left out, without a trace.
    }
  }
  c.advance();
}

AgendaCard refused_card(std::string text) {
  AgendaCard card;
  card.error = std::move(text);
  return card;
}

OccurrenceResult refused_change(std::string text) {
  OccurrenceResult result;
  result.error = std::move(text);
  return result;
}

}  // namespace kestrin::agenda
