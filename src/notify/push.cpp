/*
 * Reads the two forms in which a push arrives: a small wake that names a message, and the stored
 * message's data. Wake text goes through parse_push_wake, which uses the json_read here and turns
 * failures into none; fetched data goes through from_data, which fills gaps with defaults and
 * needs only a title. The remaining functions check or convert single strings.
 */
#include "src/notify/push.h"

#include <algorithm>
#include <charconv>

#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/text/unicode.h"

namespace kestrin {

namespace json = vesk::kit::json;

void json_read(json::Cursor& c, PushWake& out) {
  // The order matters: a key's position is both its case in the switch and its bit in seen.
  static constexpr std::string_view kKeys[] = {"type", "m", "urgent", "alert"};
  // Other keys may repeat; the four of the wake may not, which `seen` checks.
  static constexpr json::RecordShape kShape{"PushWake", kKeys, 0, true};
  json::RecordReader fields(c, kShape);
  unsigned seen = 0;
  while (const auto field = fields.next()) {
    // A second "m" finds bit 1 << 1 = 2 already set and fails the whole wake.
    const unsigned bit = 1u << *field;
    if (seen & bit) c.fail_here("duplicate field `" + std::string(kKeys[*field]) + "`");
    seen |= bit;
    switch (*field) {
      case 0: json::json_read(c, out.kind); break;
      case 1: json::json_read(c, out.message_id); break;
      case 2: json::json_read(c, out.urgent); break;
      case 3: json::json_read(c, out.alert); break;
      default: c.skip_value(); break;
    }
  }
}

namespace push {

std::optional<PushWake> parse_push_wake(std::string_view text) {
  try {
    auto wake = json::from_text<PushWake>(vesk::kit::unicode::trim(text));
    // A wake without a message id gives nothing to fetch, so it counts as unreadable.
    if (wake.message_id.empty()) return std::nullopt;
    return wake;
  } catch (const vesk::kit::KitError&) {
    return std::nullopt;
  }
}

// An empty string counts as missing, so the value_or defaults in from_data cover both cases.
std::optional<std::string> text(const json::Value& data, std::string_view key) {
  if (!data.is_object()) return std::nullopt;
  const json::Value* member = data.find(key);
  const std::string* s = member ? member->if_string() : nullptr;
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

namespace {

// The member `key` is exactly the JSON string `word`.
bool member_is(const json::Value& data, std::string_view key, std::string_view word) {
  const json::Value* member = data.is_object() ? data.find(key) : nullptr;
  const std::string* s = member ? member->if_string() : nullptr;
  return s != nullptr && *s == word;
}

}  // namespace

std::optional<PushMessage> from_data(std::string_view message_id, const json::Value& data) {
  auto title = text(data, "title");
  if (!title) return std::nullopt;
  PushMessage m;
  m.kind = text(data, "type").value_or("question");
  m.title = std::move(*title);
  m.body = text(data, "body").value_or("");
  m.session = text(data, "session");
  // A gate takes its id from its own member; either kind falls back to the message id, and the id
  // stays unset when that is empty too.
  m.id = text(data, m.kind == "gate" ? "gate" : "id");
  if (!m.id && !message_id.empty()) m.id = std::string(message_id);
  // The two flags default in opposite directions: only the string "0" clears urgent and only "1"
  // sets alert. A missing member or a JSON number therefore gives urgent without alert.
  m.urgent = !member_is(data, "urgent", "0");
  m.alert = member_is(data, "alert", "1");
  m.calendar_item = text(data, "cal");
  if (m.kind == "alarm-ack") {
    m.alarm_key = text(data, "key");
    m.alarm_action = text(data, "action");
    // A time that is not a whole signed 64-bit decimal leaves the field unset, and the message is
    // still returned.
    if (const auto until = text(data, "until_ms")) m.alarm_until_ms = decimal_i64(*until);
  }
  return m;
}

std::optional<std::int64_t> decimal_i64(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  // At most one sign is removed, so "+-5" fails the digit test and a lone "-" leaves nothing to
  // read. The plus must go because from_chars does not accept it.
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::nullopt;
  // The sign goes back in front so that the most negative value reads too.
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const char* end = signed_digits.data() + signed_digits.size();
  const auto [stop, error] = std::from_chars(signed_digits.data(), end, value);
  // Overflow is reported through error: 9223372036854775808 gives none, while the same digits with
  // a minus read.
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

// fetch_push_message appends the id to a URL path unencoded, so characters such as "/", "?" and
// "%" must stay refused.
bool message_id_ok(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') || ch == '-';
  });
}

}  // namespace push
}  // namespace kestrin
