// The frames the device agent tests hand an agent: a consent request under the owner's signed grant, a call, and
// the box's audit row that shows it has an act.
#pragma once

#include <string>

#include "kit/clock.h"
#include "kit/device-agent/signing.h"
#include "kit/device-caps/audit.h"
#include "kit/device-caps/carrier.h"
#include "kit/json/json.h"
#include "tests/kit/device-caps/helpers.h"

namespace vesk::kit::device_agent::testing {

inline std::string grant_json(std::int64_t now) {
  using namespace device_caps::testing;
  const auto owner = DeviceKey::from_hex(std::string(kOwnerSecret));
  return sign_with(*owner, 30078,
                   {{"purpose", "vesk-grant"}, {"d", "grant:g-1"}, {"p", std::string(kPersonKey)}, {"state", "active"},
                    {"exp", std::to_string(now + 100000)}, {"cap", "device.request"}, {"cap", "device.family:files"},
                    {"cap", "device.family:clipboard"}},
                   now - 100);
}

inline std::string request_frame(std::string id, std::string cap, device_caps::Resource res,
                                 std::string session = "claude7") {
  using namespace device_caps::testing;
  device_caps::Request r;
  r.request_id = std::move(id);
  r.principal_hex = std::string(kPersonKey);
  r.acting_device = std::string(kDeviceKey);
  r.acting_name = "Mac";
  r.session = std::move(session);
  r.session_label = "Tidy notes";
  r.session_class = device_caps::SessionClass::owner_interactive;
  r.task = "t";
  r.why_source = device_caps::WhySource::task_title;
  r.why = "find the notes";
  r.cap = std::move(cap);
  r.res = std::move(res);
  r.ceiling_event_json = grant_json(now_ms() / 1000);
  return device_caps::Frame{1, device_caps::frame::ConsentRequest{r}}.to_json();
}

inline std::string call_frame(std::string call_id, std::string consent_id, std::string cap, device_caps::Resource res,
                              std::string session = "claude7") {
  return device_caps::Frame{1, device_caps::frame::Call{std::move(call_id), std::move(consent_id), std::move(cap),
                                                        std::move(res), std::move(session), "t", false}}
      .to_json();
}

// The actor of the device's own rows of the person's acts.
inline std::string device_actor() { return "device:" + std::string(device_caps::testing::kDeviceKey).substr(0, 12); }

// The actor the device's own row of an act carries: the calling session ("claude7") for a call's result or
// refusal, the device for the person's decisions and withdrawals.
inline std::string actor_of(device_caps::AuditAction action) {
  using device_caps::AuditAction;
  return action == AuditAction::result || action == AuditAction::refused ? "claude7" : device_actor();
}

// The box's record of an act, as the device records the act itself (by `actor`, by default the device's own row's
// actor): the next row of the box's chain, with a hash that recomputes.
inline std::string box_row(device_caps::Chain& box_chain, device_caps::AuditAction action, std::string subject,
                           std::optional<std::string> actor = std::nullopt) {
  device_caps::Parties parties{std::string(device_caps::testing::kPersonKey), "claude7", "t",
                               std::string(device_caps::testing::kDeviceKey), std::nullopt};
  const device_caps::Row row = device_caps::audit::append(box_chain, now_ms() / 1000, actor.value_or(actor_of(action)),
                                                          action, subject, parties, json::Value::object());
  return device_caps::Frame{1, device_caps::frame::AuditRow{row}}.to_json();
}

}  // namespace vesk::kit::device_agent::testing
