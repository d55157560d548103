// Signed consents: the person's permission for one device function on one
// resource, for a scope (one call, one task, or always), with a budget of
// calls and result bytes, until a fixed time, inside one owner grant. The
// acting device signs it as a kind 30078 event whose tags carry every term.
// Here: its tag form (written and read), the limits every consent keeps, its
// verification against what the device knows, and the checks and charging
// of each call made under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/device-caps/ceiling.h"
#include "kit/device-caps/consent.api.h"
#include "kit/device-caps/deny.h"
#include "kit/device-caps/device_caps.h"
#include "kit/device-caps/function.h"
#include "kit/device-caps/resource.h"

namespace vesk::kit::device_caps {

using Tags = std::vector<std::vector<std::string>>;

inline constexpr std::uint32_t kMaxConsentCalls = 1000;
inline constexpr std::uint64_t kMaxConsentBytes = 268435456;  // 256 MiB
inline constexpr std::int64_t kOnceSpan = 600;                // 10 minutes
inline constexpr std::int64_t kTaskSpan = 86400;              // 24 hours
inline constexpr std::int64_t kAlwaysSpan = 7776000;          // 90 days
inline constexpr std::int64_t kClockSkew = 60;                // a consent may be signed this far ahead

// What verify_consent asks of the device's own knowledge.
class View {
 public:
  virtual ~View() = default;
  // Whether `device_hex` is a live device of the person `principal_hex`.
  virtual bool device_live(std::string_view principal_hex, std::string_view device_hex) const = 0;
  // The ceiling of the grant `grant_id` for that person, when the device knows it.
  virtual std::optional<Ceiling> ceiling(std::string_view grant_id, std::string_view principal_hex) const = 0;
};

namespace consent {

// Reads a verified consent event's tags; "bad_consent" unless a lower check's
// refusal passes up. Neither the kind, the content, the purpose nor the limits
// are looked at here.
Result<Consent> from_event(const VerifiedEvent& event);
// The event's tags, in their fixed order. Never fails.
Tags to_tags(const Consent& consent);
// The limits of spans, budgets, scopes and resources ("bad_scope" mostly).
Check check_scope_rules(const Consent& consent, const DenyPolicy& deny);

}  // namespace consent

// Holds a consent against the device's live devices and grants.
Check verify_consent(const Consent& consent, const View& view);

namespace session_class {

// "claude" and digits: owner_interactive; names beginning "chat-pw-",
// "support-" or "pall-": client_facing; any other: autonomous.
SessionClass from_session_name(std::string_view name);
// Whether a session of that class may call the function under a consent of that scope.
bool may_use(SessionClass cls, const Function& function, Scope scope);

}  // namespace session_class

// The facts of one call attempt, as the caller assembled them.
struct CallCheck {
  std::optional<std::string> real_path;  // a file call's path as the device resolved it
  std::string principal_hex;             // the person this device belongs to
  std::string session;
  std::string task;
  std::string cap;
  std::int64_t now = 0;
  Resource res;
  DenyPolicy deny;
  SessionClass session_class = SessionClass::autonomous;
  bool view_as = false;
};

// A call the consent allows: for a file call, the canonical real path the
// call must run on instead of the one asked for.
struct CallAllowed {
  std::optional<std::string> path;
  bool operator==(const CallAllowed&) const = default;
};

Result<CallAllowed> check_call(const Consent& consent, const CallCheck& call, const Usage& usage, bool revoked);

// Books one call of `size` result bytes; refused with "too_large", the usage
// unchanged, when the total would pass the consent's byte budget.
Check charge(const Consent& consent, Usage& usage, std::uint64_t size);

}  // namespace vesk::kit::device_caps
