// Box recovery: the action table, the unsigned kind-27304 action event and the check of the signer's answer,
// the relay's box status and the card's view of it, and the phase sentences. Pure.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/value.h"
#include "src/error.h"
#include "src/rescue/box_recovery.api.h"

namespace kestrin::box_recovery {

inline constexpr std::uint32_t kActionKind = 27304;
inline constexpr std::int64_t kActionLifetimeSecs = 300;

// The table's row with exactly this id.
std::optional<BoxAction> action(std::string_view id);
// "Box recovery: {label} on {server}"; the id stands for the label when no row has it.
std::string content(std::string_view action_id, std::string_view server);
// [purpose, action, server, challenge, expiration] and ["override","healthy"] when asked.
vesk::kit::json::Value tags(std::string_view action_id, std::string_view server, std::string_view challenge,
                            std::string_view expiration, bool override_healthy);
// The compact unsigned event; its expiration is created_at + 300, summed exactly.
std::string unsigned_action(std::string_view pubkey, std::string_view action_id, std::string_view server,
                            std::string_view challenge, std::int64_t created_at, bool override_healthy);
std::string phase_words(const std::optional<std::string>& phase);

// A relay's box status as it came; every path reads as missing when the answer is not an object.
class BoxStatus {
 public:
  explicit BoxStatus(vesk::kit::json::Value value) : value_(std::move(value)) {}

  // The value at the path of member names; none for a missing member, a non-object on the way or a final null.
  const vesk::kit::json::Value* at(std::initializer_list<std::string_view> path) const;
  std::optional<std::int64_t> n(std::initializer_list<std::string_view> path) const;
  std::optional<std::string> s(std::initializer_list<std::string_view> path) const;
  std::optional<bool> b(std::initializer_list<std::string_view> path) const;
  std::optional<std::string> mode() const { return s({"mode"}); }
  std::optional<std::string> phase() const { return s({"phase"}); }
  std::optional<bool> healthy() const { return b({"box_looks_healthy"}); }
  std::optional<bool> ping_ok() const { return b({"ping", "ok"}); }
  std::optional<bool> robot_ok() const { return b({"robot", "ok"}); }
  std::optional<bool> canary_ok() const { return b({"canary", "ok"}); }
  const vesk::kit::json::Value& value() const { return value_; }

 private:
  vesk::kit::json::Value value_;
};

BoxStatusView view_of(const BoxStatus& status);

// The exported functions.
std::vector<BoxAction> box_actions();
bool box_action_disruptive(std::string id);
std::string box_phase_words(std::optional<std::string> phase);
std::string box_unsigned_action(std::string pubkey, std::string action_id, std::string server, std::string challenge,
                                std::int64_t created_at, bool override_healthy);
void box_check_signed(std::string signed_json, std::string unsigned_json);

}  // namespace kestrin::box_recovery

namespace kestrin::rescue {
// Room for exact sums and products of two i64 values.
__extension__ using Wide = __int128;
std::string wide_decimal(Wide value);
// The exact decimal text of a + b (no overflow for any two i64).
std::string exact_sum(std::int64_t a, std::int64_t b);
}  // namespace kestrin::rescue
