// The frames the device agent tests hand an agent: a consent request under the owner's signed grant, and a call.
#pragma once

#include <string>

#include "kit/clock.h"
#include "kit/device-agent/signing.h"
#include "kit/device-caps/carrier.h"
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

inline std::string request_frame(std::string id, std::string cap, device_caps::Resource res) {
  using namespace device_caps::testing;
  device_caps::Request r;
  r.request_id = std::move(id);
  r.principal_hex = std::string(kPersonKey);
  r.acting_device = std::string(kDeviceKey);
  r.acting_name = "Mac";
  r.session = "claude7";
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

inline std::string call_frame(std::string call_id, std::string consent_id, std::string cap, device_caps::Resource res) {
  return device_caps::Frame{1, device_caps::frame::Call{std::move(call_id), std::move(consent_id), std::move(cap),
                                                        std::move(res), "claude7", "t", false}}
      .to_json();
}

}  // namespace vesk::kit::device_agent::testing
