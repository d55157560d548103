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

Receipt receipt_row(std::string_view action, std::string subject) {
  return Receipt{Receipt::By::row, std::string(action), std::move(subject)};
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
      if (!parts || parts->size() < 2 || (*parts)[0] != json::Value("d")) continue;
      const std::string* value = (*parts)[1].if_string();
      if (!value || !value->starts_with(prefix)) return std::nullopt;
      return value->substr(prefix.size());
    }
  } catch (const KitError&) {
  }
  return std::nullopt;
}

struct ReceiptsOf {
  std::vector<Receipt> out;

  void operator()(const dc::frame::ConsentReply& reply) {
    out.push_back(receipt_row(kDecisionAction, reply.request_id));
    out.push_back(receipt_row(kRefusedAction, reply.request_id));
    if (!reply.consent_event_json) return;
    if (auto consent = consent_named_in(*reply.consent_event_json, "consent:")) {
      out.push_back(receipt_row(kDecisionAction, *consent));
      out.push_back(Receipt{Receipt::By::call, {}, std::move(*consent)});
    }
  }
  void operator()(const dc::frame::Revoked& revoked) { out.push_back(receipt_row(kRevokeAction, revoked.consent_id)); }
  void operator()(const dc::frame::StopEverything& stop) {
    for (const auto& event : stop.revoke_events_json)
      if (auto consent = consent_named_in(event, "revoke:consent:"))
        out.push_back(receipt_row(kRevokeAction, std::move(*consent)));
  }
  void operator()(const dc::frame::CallResult& result) { out.push_back(receipt_row(kResultAction, result.call_id)); }
  void operator()(const dc::frame::CallRefused& refused) {
    out.push_back(receipt_row(kRefusedAction, refused.call_id));
  }
  void operator()(const auto&) {}
};

bool goes_stale(const dc::Frame& frame) {
  return std::holds_alternative<dc::frame::Pong>(frame.body) ||
         std::holds_alternative<dc::frame::ChainHead>(frame.body) ||
         std::holds_alternative<dc::frame::Health>(frame.body);
}

}  // namespace

std::vector<Receipt> receipts_for(const dc::Frame& frame) {
  ReceiptsOf receipts;
  std::visit(receipts, frame.body);
  return std::move(receipts.out);
}

Outgoing outgoing(const dc::Frame& frame) { return Outgoing{frame.to_json(), receipts_for(frame), goes_stale(frame)}; }

Outgoing outgoing(std::string text) {
  const auto frame = dc::Frame::from_json(text);
  if (!frame) return Outgoing{std::move(text), {}, false};
  return Outgoing{std::move(text), receipts_for(*frame), goes_stale(*frame)};
}

std::optional<Receipt> receipt_in(const dc::Frame& inbound) {
  if (const auto* call = std::get_if<dc::frame::Call>(&inbound.body))
    return Receipt{Receipt::By::call, {}, call->consent_id};
  const auto* audit = std::get_if<dc::frame::AuditRow>(&inbound.body);
  if (!audit) return std::nullopt;
  const dc::Row& r = audit->row;
  if (dc::audit::audit_hash(r.prev_hash, r.at, r.actor, r.action, r.subject, r.detail) != r.hash) return std::nullopt;
  return receipt_row(r.action, r.subject);
}

}  // namespace vesk::kit::device_agent
