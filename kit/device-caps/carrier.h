// Carrier frames: the one unit of conversation between the box and the device
// agent on the device socket. A frame is one compact JSON object whose "v"
// and "type" come first and whose body members stand beside them. Reading
// refuses every malformed frame with "bad_frame" and never returns part of
// one; a type name it does not know reads as Unknown.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/device-caps/audit.h"
#include "kit/device-caps/carrier.api.h"
#include "kit/device-caps/consent.h"
#include "kit/device-caps/device_caps.h"
#include "kit/device-caps/label.h"
#include "kit/device-caps/prompt.api.h"
#include "kit/device-caps/resource.h"

namespace vesk::kit::device_caps {

namespace frame {

struct Challenge {
  std::string nonce;
  bool operator==(const Challenge&) const = default;
};
struct Hello {
  std::string auth_event_json;
  std::string agent_version;
  std::string platform;
  std::vector<Permission> health;
  bool operator==(const Hello&) const = default;
};
struct ConsentRequest {
  Request request;
  bool operator==(const ConsentRequest&) const = default;
};
struct ConsentReply {
  std::string request_id;
  std::optional<std::string> consent_event_json;
  std::optional<AgentOutcome> outcome;
  bool operator==(const ConsentReply&) const = default;
};
struct Call {
  std::string call_id;
  std::string consent_id;
  std::string cap;
  Resource res;
  std::string session;
  std::string task;
  bool view_as = false;
  bool operator==(const Call&) const = default;
};
struct CallResult {
  std::string call_id;
  Label label;
  std::uint64_t size = 0;
  std::optional<std::string> inline_result;  // "inline"
  std::optional<std::string> handle_upload;
  Usage usage;
  bool operator==(const CallResult&) const = default;
};
struct CallRefused {
  std::string call_id;
  std::string code;
  bool operator==(const CallRefused&) const = default;
};
struct Health {
  std::vector<Permission> health;
  bool operator==(const Health&) const = default;
};
struct ChainHead {
  std::string head;
  std::uint64_t count = 0;
  bool operator==(const ChainHead&) const = default;
};
struct Revoked {
  std::string consent_id;
  std::optional<std::string> revoke_event_json;
  bool operator==(const Revoked&) const = default;
};
struct AuditRow {
  Row row;
  bool operator==(const AuditRow&) const = default;
};
struct Policy {
  std::vector<std::string> legal_roots;
  std::vector<PathRule> path_rules;
  bool operator==(const Policy&) const = default;
};
struct StopEverything {
  std::vector<std::string> revoke_events_json;
  bool operator==(const StopEverything&) const = default;
};
struct Ping {
  std::int64_t at = 0;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  std::int64_t at = 0;
  bool operator==(const Pong&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};

}  // namespace frame

// The sixteen frame types, in their fixed order.
using FrameBody = std::variant<frame::Challenge, frame::Hello, frame::ConsentRequest, frame::ConsentReply,
                               frame::Call, frame::CallResult, frame::CallRefused, frame::Health, frame::ChainHead,
                               frame::Revoked, frame::AuditRow, frame::Policy, frame::StopEverything, frame::Ping,
                               frame::Pong, frame::Unknown>;

struct Frame {
  std::uint32_t v = 1;
  FrameBody body;

  // The compact text: "v", "type", then the body's members in order, an
  // absent optional one as null.
  std::string to_json() const;
  // The frame a text holds, or a "bad_frame" refusal that says what is wrong.
  static Result<Frame> from_json(std::string_view text);

  bool operator==(const Frame&) const = default;
};

// "challenge", "hello", … "unknown".
std::string_view type_name(const FrameBody& body);

// Prints the frame's text.
std::ostream& operator<<(std::ostream& out, const Frame& frame);

}  // namespace vesk::kit::device_caps
