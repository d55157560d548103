/*
 * Decides what proves that a sent frame reached the box, and matches incoming frames against that
 * proof. A frame's body is visited to build a list of parts, each a set of alternative receipts,
 * and the outgoing functions store the list beside the text with a rule for how long to keep it.
 * In the other direction receipt_in reduces an incoming frame to at most one receipt, and
 * Outgoing::take erases the parts that receipt shows.
 */
#include "kit/device-agent/receipts.h"

#include <algorithm>

#include "kit/device-caps/audit.h"
#include "kit/json/json.h"

namespace vesk::kit::device_agent {
namespace {

namespace dc = device_caps;

constexpr std::string_view kDecisionAction = "device.decision";
constexpr std::string_view kRefusedAction = "device.refused";
constexpr std::string_view kRevokeAction = "device.revoke";
constexpr std::string_view kResultAction = "device.result";

Receipt receipt_row(std::string_view action, std::string subject, const std::optional<std::string>& actor) {
  return Receipt{Receipt::By::row, std::string(action), std::move(subject), actor};
}

// The second element of the first tag named "d" of a signed event's text, when it begins with `prefix`: the
// consent a consent event or a revocation names. The device made the event; a text that does not read names none.
std::optional<std::string> consent_named_in(const std::string& event_json, std::string_view prefix) {
  try {
    const json::Value event = json::parse(event_json);
    const json::Value* tags = event.find("tags");
    const json::Array* list = tags ? tags->if_array() : nullptr;
    if (!list) return std::nullopt;
    for (const json::Value& tag : *list) {
      const json::Array* parts = tag.if_array();
      // A malformed tag or one with another name is passed over, but the first well-formed "d" tag
      // settles the answer: if its value lacks the prefix, later tags are not tried.
      if (!parts || parts->size() < 2 || (*parts)[0] != json::Value("d")) continue;
      const std::string* value = (*parts)[1].if_string();
      if (!value || !value->starts_with(prefix)) return std::nullopt;
      // With the prefix "consent:", the value "consent:c1" gives "c1", while "revoke:consent:c1"
      // gives nothing because it starts differently.
      return value->substr(prefix.size());
    }
  } catch (const KitError&) {
  }
  return std::nullopt;
}

// Visitor over a frame's body. Each entry pushed to `out` is a part that must be shown, and the
// receipts inside one entry are alternatives. It holds `actor` by reference, so it must not
// outlive the caller's value.
struct ReceiptsOf {
  const std::optional<std::string>& actor;
  std::vector<std::vector<Receipt>> out;

  void operator()(const dc::frame::ConsentReply& reply) {
    std::vector<Receipt> any{receipt_row(kDecisionAction, reply.request_id, actor),
                             receipt_row(kRefusedAction, reply.request_id, actor)};
    if (reply.consent_event_json) {
      if (auto consent = consent_named_in(*reply.consent_event_json, "consent:")) {
        any.push_back(receipt_row(kDecisionAction, *consent, actor));
        // The consent id is moved only here, after the line above has copied it. A call carries no
        // action or actor to compare, so both stay empty.
        any.push_back(Receipt{Receipt::By::call, {}, std::move(*consent), std::nullopt});
      }
    }
    out.push_back(std::move(any));
  }
  void operator()(const dc::frame::Revoked& revoked) {
    out.push_back({receipt_row(kRevokeAction, revoked.consent_id, actor)});
  }
  void operator()(const dc::frame::StopEverything& stop) {
    // One part per event, so three withdrawals need three rows. An event that names no consent
    // adds no part, and a stop with no parts at all is done once written.
    for (const auto& event : stop.revoke_events_json)
      if (auto consent = consent_named_in(event, "revoke:consent:"))
        out.push_back({receipt_row(kRevokeAction, std::move(*consent), actor)});
  }
  void operator()(const dc::frame::CallResult& result) {
    out.push_back({receipt_row(kResultAction, result.call_id, actor)});
  }
  void operator()(const dc::frame::CallRefused& refused) {
    out.push_back({receipt_row(kRefusedAction, refused.call_id, actor)});
  }
  // Catches the bodies without an overload of their own; they leave `out` empty, which makes the
  // frame unkept.
  void operator()(const auto&) {}
};

bool goes_stale(const dc::Frame& frame) {
  return std::holds_alternative<dc::frame::Pong>(frame.body) ||
         std::holds_alternative<dc::frame::ChainHead>(frame.body) ||
         std::holds_alternative<dc::frame::Health>(frame.body);
}

bool is_answer(const dc::Frame& frame) {
  return std::holds_alternative<dc::frame::CallResult>(frame.body) ||
         std::holds_alternative<dc::frame::CallRefused>(frame.body);
}

}  // namespace

// The comparison is one-sided: this receipt is the expected one and `inbound` the one that came.
// An expected row without an actor accepts any, but an expected actor is not met by an inbound row
// that has none.
bool Receipt::shown_by(const Receipt& inbound) const {
  return by == inbound.by && action == inbound.action && subject == inbound.subject &&
         (by == By::call || !actor || actor == inbound.actor);
}

bool Outgoing::take(const Receipt& inbound) {
  const auto before = parts.size();
  // One inbound receipt can clear several parts, as when two events of a stop name the same
  // consent.
  std::erase_if(parts, [&](const std::vector<Receipt>& part) {
    return std::ranges::any_of(part, [&](const Receipt& r) { return r.shown_by(inbound); });
  });
  return parts.size() != before;
}

std::vector<std::vector<Receipt>> receipts_for(const dc::Frame& frame, const std::optional<std::string>& actor) {
  ReceiptsOf receipts{actor, {}};
  std::visit(receipts, frame.body);
  // The explicit move is needed because `out` is a member of a local, which a plain return would
  // copy.
  return std::move(receipts.out);
}

Outgoing outgoing(const dc::Frame& frame, const Origin& origin) {
  Outgoing out;
  out.text = frame.to_json();
  out.parts = receipts_for(frame, origin.actor);
  out.stale_later = goes_stale(frame);
  // Without parts nothing could ever show arrival, so `keep` stays at written. A call's result or
  // refusal counts as an answer even when the person made it.
  if (!out.parts.empty()) out.keep = origin.by_person && !is_answer(frame) ? Keep::person : Keep::answer;
  if (out.kept()) out.actor = origin.actor;
  return out;
}

Outgoing outgoing(std::string text, const std::string& device_actor) {
  const auto frame = dc::Frame::from_json(text);
  Outgoing out;
  out.text = std::move(text);
  if (!frame) return out;
  out.stale_later = goes_stale(*frame);
  // No actor is known for a stored answer, so its receipts are built to match a row by any actor.
  if (is_answer(*frame)) {
    out.parts = receipts_for(*frame, std::nullopt);
    if (!out.parts.empty()) out.keep = Keep::answer;
    return out;
  }
  out.parts = receipts_for(*frame, device_actor);
  // The device writes a reply's "device.refused" row only for a reply it gave on its own, as the asking session.
  for (auto& part : out.parts)
    for (auto& receipt : part)
      if (receipt.action == kRefusedAction) receipt.actor.reset();
  // The text does not say who gave a reply, so whatever has parts and is no answer is kept as the
  // person's act.
  if (!out.parts.empty()) out.keep = Keep::person;
  return out;
}

std::optional<Receipt> receipt_in(const dc::Frame& inbound) {
  if (const auto* call = std::get_if<dc::frame::Call>(&inbound.body))
    return Receipt{Receipt::By::call, {}, call->consent_id, std::nullopt};
  const auto* audit = std::get_if<dc::frame::AuditRow>(&inbound.body);
  if (!audit) return std::nullopt;
  const dc::Row& r = audit->row;
  // A row whose fields do not hash to its own `hash` yields no receipt, so a damaged row cannot
  // release a kept frame.
  if (dc::audit::audit_hash(r.prev_hash, r.at, r.actor, r.action, r.subject, r.detail) != r.hash) return std::nullopt;
  return receipt_row(r.action, r.subject, r.actor);
}

}  // namespace vesk::kit::device_agent
