/*
 * Keeps a device's plan of alarms in order and decides when and how each one rings. Alarms enter
 * through lenient readers that drop what does not read; plan() then filters, merges and sorts
 * them, cancelled() lists the keys that a new plan no longer holds, and answered() takes an
 * answered alarm out. save() and load() carry the plan as JSON text, and the ring log travels as
 * text too, through ring_log_record() and ring_log_has(). The caller holds plan, log and clock and
 * passes them in.
 */
#include "src/notify/alarm_mirror.h"

#include <algorithm>

#include "kit/keyed_hash.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/text/unicode.h"

namespace kestrin::alarm_mirror {

namespace json = vesk::kit::json;

namespace {

// Outside times may sit at either end of the 64-bit range: differences are taken in 128 bits, where they are exact.
__extension__ typedef __int128 Wide;

Wide minus(std::int64_t a, std::int64_t b) { return Wide{a} - Wide{b}; }

bool blank(std::string_view text) { return vesk::kit::unicode::trim(text).empty(); }

// The key breaks ties, so alarms due at the same millisecond have the same order however the
// listing arranged them.
bool soonest_first(const DeviceAlarm& a, const DeviceAlarm& b) {
  if (a.remind_ms != b.remind_ms) return a.remind_ms < b.remind_ms;
  return a.key < b.key;  // std::string compares bytes as unsigned, a prefix first
}

void sort_plan(std::vector<DeviceAlarm>& alarms) { std::stable_sort(alarms.begin(), alarms.end(), soonest_first); }

// Only an object or the array form can be an alarm: anything else is dropped before the strict reading, whose
// refusal is an exception, so a plan of numbers or strings costs no more than a plan of alarms.
std::optional<DeviceAlarm> alarm_of(const json::Value& value) {
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  try {
    return json::from_value<DeviceAlarm>(value);
  } catch (const vesk::kit::KitError&) {
    return std::nullopt;
  }
}

}  // namespace

// ---- readings

void lenient_alarms(json::Cursor& c, std::vector<DeviceAlarm>& out) {
  if (c.kind() != json::TokenKind::BeginArray) c.wrong_type("a sequence");
  out.reserve(c.take_elements(sizeof(DeviceAlarm)));
  c.advance();
  out.clear();
  while (c.kind() != json::TokenKind::EndArray) {
    if (c.kind() != json::TokenKind::BeginObject && c.kind() != json::TokenKind::BeginArray) {
      c.skip_value();  // no alarm (an object or the array form), and nothing of it is built
      continue;
    }
    // The element is read whole before it is tried as an alarm. The cursor is then already past it
    // when alarm_of() refuses it, and the loop can go on with the next one.
    json::Value element;
    json::json_read(c, element);
    if (auto alarm = alarm_of(element)) out.push_back(std::move(*alarm));
  }
  c.advance();
}

void lenient_alarm(json::Cursor& c, std::optional<DeviceAlarm>& out) {
  json::Value value;
  json::json_read(c, value);
  // A null and a value that is no readable alarm both leave `out` empty; the caller cannot tell
  // them apart.
  out = value.is_null() ? std::nullopt : alarm_of(value);
}

std::vector<Rung> log_of(std::string_view text) {
  if (text.empty()) return {};
  try {
    // The log is read as one value, so a text that fails to read gives an empty log rather than a
    // part of it.
    return json::from_text<std::vector<Rung>>(text);
  } catch (const vesk::kit::KitError&) {
    return {};
  }
}

std::string log_text(const std::vector<Rung>& log) {
  try {
    return json::to_text(log);
  } catch (const std::exception&) {
    // The fallback is itself a valid empty log, which log_of() reads back.
    return "[]";
  }
}

// ---- constants and wording

std::int32_t hours_ahead() { return HOURS_AHEAD; }
std::int64_t ack_poll_ms() { return ACK_POLL_MS; }
std::int32_t snooze_mins() { return SNOOZE_MINS; }

std::string snooze_label(std::int32_t mins) { return "Snooze " + std::to_string(mins) + " min"; }

std::vector<std::string> tones() { return {"lift", "dawn", "bells", "bowl"}; }

std::string tone(const std::optional<std::string>& picked) {
  if (picked) {
    // The pick must match a known tone byte for byte; anything else, or no pick, gives the default
    // ALARM_TONE.
    for (const auto& known : tones())
      if (*picked == known) return known;
  }
  return std::string(ALARM_TONE);
}

std::string device_class(std::string_view platform) {
  // Only ASCII letters are lowered, which is enough for the three names compared: "iPadOS" is a
  // phone, and an unknown or empty platform is a computer.
  std::string lower(platform);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return lower == "ios" || lower == "ipados" || lower == "android" ? "phone" : "computer";
}

// ---- refresh and plan

bool refresh_due(std::int64_t last_ok_ms, std::int64_t last_try_ms, std::int64_t now_ms) {
  // A recent success alone settles the matter. After that the last try, failed or not, holds off
  // the next one until RETRY_EVERY_MS has passed in full. A time below 1 stands for none yet, so
  // with both at 0 a refresh is due at once.
  if (last_ok_ms >= 1 && minus(now_ms, last_ok_ms) < REFRESH_EVERY_MS) return false;
  return last_try_ms < 1 || minus(now_ms, last_try_ms) > RETRY_EVERY_MS - 1;
}

std::vector<DeviceAlarm> plan(const std::vector<DeviceAlarm>& alarms, std::int64_t now_ms) {
  // Alarms up to GRACE_MS late stay in the plan so they can still ring. The lower bound of 1 drops
  // times of zero or less even when now_ms is small.
  const Wide floor = std::max(minus(now_ms, GRACE_MS), Wide{1});
  std::vector<DeviceAlarm> kept;
  // Where each key stands in `kept`; the views point into `alarms`, which outlives the map. A listing may be
  // long, so the repeated-key test is a look-up rather than a scan.
  vesk::kit::KeyedMap<std::string_view, std::size_t> slot_of;
  for (const auto& alarm : alarms) {
    if (blank(alarm.key) || blank(alarm.title) || Wide{alarm.remind_ms} < floor) continue;
    // A repeated key overwrites the earlier alarm in its slot: keys a, b, a leave two alarms, with
    // the second version of a in slot 0.
    const auto [slot, added] = slot_of.try_emplace(alarm.key, kept.size());
    if (added)
      kept.push_back(alarm);
    else
      kept[slot->second] = alarm;
  }
  // Sorting comes before the cut, so the alarms given up beyond MAX_ALARMS are the latest ones.
  sort_plan(kept);
  if (kept.size() > MAX_ALARMS) kept.resize(MAX_ALARMS);
  return kept;
}

// Only keys are compared. An alarm that kept its key but changed its time is therefore not listed
// here.
std::vector<std::string> cancelled(const std::vector<DeviceAlarm>& old_plan, const std::vector<DeviceAlarm>& new_plan) {
  std::vector<std::string> keys;
  for (const auto& alarm : old_plan) {
    const bool kept = std::any_of(new_plan.begin(), new_plan.end(),
                                  [&](const DeviceAlarm& n) { return n.key == alarm.key; });
    if (!kept) keys.push_back(alarm.key);
  }
  return keys;
}

std::vector<DeviceAlarm> answered(const std::vector<DeviceAlarm>& plan, std::string_view key,
                                  const std::optional<DeviceAlarm>& rering) {
  std::vector<DeviceAlarm> out;
  for (const auto& alarm : plan)
    if (alarm.key != key) out.push_back(alarm);
  // A ring-again alarm goes in only if it is a snooze of the very key just answered. Its new time
  // may fall anywhere in the plan, hence the second sort.
  if (rering && rering->key == key && rering->snoozed) {
    out.push_back(*rering);
    sort_plan(out);
  }
  return out;
}

std::string save(const std::vector<DeviceAlarm>& alarms) {
  try {
    return json::to_text(alarms);
  } catch (const std::exception&) {
    return "[]";
  }
}

// Unlike a fresh plan, the stored one is neither filtered by time nor sorted, so it can hold
// alarms already past. Unreadable elements are dropped singly; a text that is no JSON array gives
// an empty plan.
std::vector<DeviceAlarm> load(std::string_view text) {
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const vesk::kit::KitError&) {
    return {};
  }
  std::vector<DeviceAlarm> alarms;
  if (const auto* elements = value.if_array()) {
    for (const auto& element : *elements)
      if (auto alarm = alarm_of(element)) alarms.push_back(std::move(*alarm));
  }
  return alarms;
}

// ---- ringing

bool rings_now(const DeviceAlarm& alarm, std::int64_t now_ms) {
  // Both ends count: an alarm rings from remind_ms up to and including GRACE_MS later, the same
  // limit that plan() keeps it by.
  return alarm.remind_ms <= now_ms && Wide{alarm.remind_ms} >= minus(now_ms, GRACE_MS);
}

std::string ring_style(const DeviceAlarm& alarm) { return alarm.kind == "alarm" ? "ring" : "chime"; }

// The volume climbs in a straight line and then holds: half of VOLUME_RAMP_MS gives the midpoint
// of VOLUME_START and VOLUME_END. Negative elapsed time counts as zero.
float ring_volume(std::int64_t elapsed_ms) {
  const float elapsed = static_cast<float>(std::max<std::int64_t>(elapsed_ms, 0));
  const float share = std::min(elapsed / static_cast<float>(VOLUME_RAMP_MS), 1.0f);
  return VOLUME_START + (VOLUME_END - VOLUME_START) * share;
}

bool ring_gives_up(std::int64_t elapsed_ms) { return elapsed_ms > GIVE_UP_MS - 1; }

std::optional<std::string> late_line(const DeviceAlarm& alarm, std::int64_t now_ms, std::string_view at_label) {
  // A delay of exactly LATE_AFTER_MS is not yet late.
  if (minus(now_ms, alarm.remind_ms) <= LATE_AFTER_MS) return std::nullopt;
  return "Delivered late: this device was off at " + std::string(at_label) + ".";
}

bool uses_ring_log(const DeviceAlarm& alarm) { return !alarm.snoozed; }

// ---- ring log

bool ring_log_has(std::string_view log_json, std::string_view item_id, std::int64_t at_ms) {
  if (item_id.empty()) return false;
  const auto log = log_of(log_json);
  return std::any_of(log.begin(), log.end(), [&](const Rung& r) {
    const Wide apart = minus(r.at_ms, at_ms);
    // The times may differ by SAME_RING_MS either way, so a slightly shifted time is still the
    // same ring, while a later occurrence of the item is a new one.
    return r.item_id == item_id && apart <= SAME_RING_MS && apart >= -SAME_RING_MS;
  });
}

std::string ring_log_record(std::string_view log_json, std::string_view item_id, std::int64_t at_ms,
                            std::int64_t now_ms) {
  auto log = log_of(log_json);
  // An empty id adds nothing, but the pruning below still runs and the trimmed log is returned.
  if (!item_id.empty()) log.push_back(Rung{std::string(item_id), at_ms});
  const Wide oldest = minus(now_ms, LOG_MAX_AGE_MS);
  std::erase_if(log, [&](const Rung& r) { return Wide{r.at_ms} < oldest; });
  // New rungs are appended, so the front holds the earliest recorded and is cut first: two entries
  // over LOG_MAX lose the first two. Age is pruned before this, so expired rungs do not use up the
  // limit.
  if (log.size() > LOG_MAX) log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(LOG_MAX));
  return log_text(log);
}

}  // namespace kestrin::alarm_mirror
