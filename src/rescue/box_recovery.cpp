/*
 * Builds the event a person signs to act on the box, and reads the relay's status into words and a
 * flat view for the screen. The action table supplies the ids and labels: an id is looked up there
 * before an event is built, and its label goes into the event's content. An event also needs the
 * server and a challenge, both of which view_of takes out of a status. The finished text goes out
 * unsigned, and box_check_signed later holds the signer's answer against it. Nothing here keeps
 * state between calls except the table, which is filled on first use and not changed after.
 */
#include "src/rescue/box_recovery.h"

#include <array>
#include <string>

#include "kit/json/json.h"
#include "kit/process/lasting.h"
#include "src/error.h"
#include "src/rescue/lenient_readers.h"
#include "src/rescue/signed_events.h"

namespace kestrin {

namespace rescue {

// Digits are taken from the right and put in front. The remainder of a negative number is zero or
// negative in C++, so each digit is negated by itself; negating the whole sum would overflow for
// the smallest Wide. For -305 the digits come as 5, 0, 3 and give "-305".
std::string wide_decimal(Wide sum) {
  const bool negative = sum < 0;
  std::string digits;
  // The body runs once before the test, so that zero gives "0" and not an empty text.
  do {
    const int digit = static_cast<int>(sum % 10);
    digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -digit : digit)));
    sum /= 10;
  } while (sum != 0);
  return negative ? "-" + digits : digits;
}

// Both values are widened before the addition. The largest i64 plus 300 gives
// "9223372036854776107", where a 64-bit sum would overflow.
std::string exact_sum(std::int64_t a, std::int64_t b) { return wide_decimal(Wide{a} + Wide{b}); }

}  // namespace rescue

namespace box_recovery {
namespace {

using vesk::kit::json::Value;

// The order of the rows is the order in which box_actions hands them out.
const std::vector<BoxAction>& table() {
  static const std::vector<BoxAction>& rows = *vesk::kit::make_lasting<std::vector<BoxAction>>(std::vector<BoxAction>{
      {"hw", "HARD RESET", "Presses the reset button: the box restarts at once. Unsaved work on it is lost."},
      {"power", "POWER BUTTON", "A short press: turns a box that is off back on (a running one shuts down cleanly)."},
      {"power_long", "HOLD POWER",
       "Holds the power button: cuts power to a box that will not respond. Press POWER BUTTON after to turn it on."},
      {"wol", "WAKE", "Sends Wake-on-LAN to a box that is off."},
      {"rescue_vkvm", "RESCUE + SCREEN",
       "Boots the box into Hetzner's rescue system with a virtual screen (vKVM in Robot) and resets it."},
      {"rescue_linux", "RESCUE + SSH",
       "Boots the box into Hetzner's rescue Linux (ssh with the box admin key) and resets it."},
      {"rescue_cancel", "CANCEL RESCUE", "Turns rescue boot off again so the next restart boots the box normally."},
  });
  return rows;
}

// Matched by text against an action's id, so an id changed in the table must be changed here too,
// or the action stops counting as disruptive. "wol" and "rescue_cancel" are not in the list.
constexpr std::array<std::string_view, 5> kDisruptive{"power", "power_long", "hw", "rescue_linux", "rescue_vkvm"};

struct PhaseWords {
  std::string_view phase, words;
};
// Keyed by the phase text exactly as the relay sends it. The "unknown" that view_of fills in has
// no row, so phase_words answers it with "Unknown."
constexpr std::array<PhaseWords, 6> kPhaseWords{{
    {"down", "Gone: no answer from outside, no heartbeat, no ping. The relay presses the power button once."},
    {"healthy", "Answering normally."},
    {"suspect", "Not answering from outside. The box gets a few minutes to fix itself (tunnel, Kestrin)."},
    {"degraded",
     "Not answering from outside, but the box itself is alive. A reset would not help; nothing is pressed."},
    {"needs_orik", "Still down. Your tap: the suggested action is highlighted."},
    {"auto_pressed", "The relay pressed the power button. Waiting for the box to come back."},
}};

}  // namespace

std::optional<BoxAction> action(std::string_view id) {
  for (const BoxAction& row : table()) {
    if (row.id == id) return row;
  }
  return std::nullopt;
}

// Falls back to the id for an unknown action instead of failing. unsigned_action refuses such an
// id first, so its events always carry a label.
std::string content(std::string_view action_id, std::string_view server) {
  const std::optional<BoxAction> row = action(action_id);
  return "Box recovery: " + (row ? row->label : std::string(action_id)) + " on " + std::string(server);
}

Value tags(std::string_view action_id, std::string_view server, std::string_view challenge,
           std::string_view expiration, bool override_healthy) {
  std::vector<std::pair<std::string, std::string>> pairs{{"purpose", "vesk-box-recovery/1"},
                                                         {"action", std::string(action_id)},
                                                         {"server", std::string(server)},
                                                         {"challenge", std::string(challenge)},
                                                         {"expiration", std::string(expiration)}};
  // Without an override the pair is left out altogether, not sent with another value.
  if (override_healthy) pairs.emplace_back("override", "healthy");
  return rescue::tag_array(pairs);
}

// Refuses bad input before it builds anything: first an id that is not in the table, then a server
// or challenge that is not printable. The pubkey is put in without a check here. With created_at
// 1000 the expiration tag reads "1300", as text, while created_at itself stays a number.
std::string unsigned_action(std::string_view pubkey, std::string_view action_id, std::string_view server,
                            std::string_view challenge, std::int64_t created_at, bool override_healthy) {
  if (!action(action_id)) throw KestrinError{KestrinError::InvalidInput{"unknown action " + std::string(action_id)}};
  if (!rescue::printable(server) || !rescue::printable(challenge)) {
    throw KestrinError{KestrinError::InvalidInput{"server and challenge must be printable ASCII"}};
  }
  Value event = Value::object();
  event.set("content", content(action_id, server));
  event.set("created_at", created_at);
  event.set("kind", kActionKind);
  event.set("pubkey", pubkey);
  event.set("tags", tags(action_id, server, challenge, rescue::exact_sum(created_at, kActionLifetimeSecs),
                         override_healthy));
  return vesk::kit::json::dump(event);  // members in byte order of their keys: content ... tags
}

std::string phase_words(const std::optional<std::string>& phase) {
  if (phase) {
    for (const PhaseWords& row : kPhaseWords) {
      if (row.phase == *phase) return std::string(row.words);
    }
  }
  return "Unknown.";
}

// Walks one member name at a time from the root. A null on the way is not an object and ends the
// walk; a null at the end is turned into nullptr, so callers need not tell it from a missing
// member. The pointer leads into value_ and is good only while this BoxStatus lives.
const Value* BoxStatus::at(std::initializer_list<std::string_view> path) const {
  const Value* current = &value_;
  for (const std::string_view name : path) {
    if (current->if_object() == nullptr) return nullptr;
    current = current->find(name);
    if (current == nullptr) return nullptr;
  }
  return current->is_null() ? nullptr : current;
}

std::optional<std::int64_t> BoxStatus::n(std::initializer_list<std::string_view> path) const {
  return json_i64(at(path));
}
std::optional<std::string> BoxStatus::s(std::initializer_list<std::string_view> path) const {
  return json_text(at(path));
}
std::optional<bool> BoxStatus::b(std::initializer_list<std::string_view> path) const { return json_bool(at(path)); }

BoxStatusView view_of(const BoxStatus& status) {
  BoxStatusView view;
  view.server = status.s({"server_ip"}).value_or("");
  view.phase = status.phase().value_or("unknown");
  view.mode = status.mode().value_or("?");
  view.challenge = status.s({"challenge"}).value_or("");
  view.healthy = status.healthy().value_or(false);
  view.recommended = status.s({"recommended_action"});
  view.canary_ok = status.canary_ok();
  view.canary_down_since = status.n({"canary", "down_since"});
  view.ping_ok = status.ping_ok();
  view.ping_detail = status.s({"ping", "detail"}).value_or("");
  view.heartbeat_age = status.n({"heartbeat", "age_secs"});
  view.robot_ok = status.robot_ok();
  view.robot_power = status.s({"robot", "operating_status"});
  view.auto_blocked = status.s({"auto", "blocked"});
  view.last_probe_at = status.n({"last_probe_at"});
  return view;
}

std::vector<BoxAction> box_actions() { return table(); }

// An id that is not in the table gives false as well, so the answer does not prove that the action
// exists.
bool box_action_disruptive(std::string id) {
  for (const std::string_view disruptive : kDisruptive) {
    if (disruptive == id) return true;
  }
  return false;
}

std::string box_phase_words(std::optional<std::string> phase) { return phase_words(phase); }

std::string box_unsigned_action(std::string pubkey, std::string action_id, std::string server, std::string challenge,
                                std::int64_t created_at, bool override_healthy) {
  return unsigned_action(pubkey, action_id, server, challenge, created_at, override_healthy);
}

// There is no return value, so a refused answer can reach the caller only as an exception; the
// event must not be sent after one. The unsigned text has to be the very one that was given to the
// signer.
void box_check_signed(std::string signed_json, std::string unsigned_json) {
  rescue::check_signed_event(signed_json, unsigned_json, kActionKind, "request", " Not sent.");
}

}  // namespace box_recovery
}  // namespace kestrin
