// The restore image's server endpoints: the owner's co-signature and the device register.
#include "kit/json/value.h"
#include "src/api/kestrin_api.h"

namespace kestrin {

namespace json = vesk::kit::json;

std::optional<std::string> KestrinApi::cosign_pending() const {
  const json::Value answer = get_json_value("GET", "/api/dr/restore-image/cosign");
  const json::Value* pending = answer.find("pending");
  // A missing "pending" and one that is not an object, such as null, both mean that nothing waits
  // for a signature.
  if (!pending || !pending->is_object()) return std::nullopt;
  return json::dump(*pending);
}

std::string KestrinApi::cosign_submit(std::string_view signed_event) const {
  json::Value body = json::Value::object();
  // The signed event travels as one JSON string, not as a nested object, so its text reaches the
  // server as the caller gave it.
  body.set("event", std::string(signed_event));
  return std::string(request_with("POST", "/api/dr/restore-image/cosign", body, {}, {}));
}

void KestrinApi::report_restore_image(std::string_view device_id, std::string_view device_name,
                                      std::string_view platform, const std::optional<std::string>& sha256,
                                      const std::optional<std::string>& version) const {
  json::Value body = json::Value::object();
  body.set("device_id", std::string(device_id));
  body.set("device_name", std::string(device_name));
  // An unknown hash or version is sent as "", so both keys are present in every report and the
  // server cannot tell unknown from empty.
  body.set("image_sha256", sha256.value_or(""));
  body.set("image_version", version.value_or(""));
  body.set("platform", std::string(platform));
  request_with("POST", "/api/dr/device-image", body, {}, {});
}

}  // namespace kestrin
