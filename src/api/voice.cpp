/*
 * Carries a voice recording from presign to use: a GET obtains the upload slot, a PUT stores the
 * payload, and a POST passes its public URL and key on for a launch or a dictation. The PUT must
 * succeed before either POST, since those send only the URL and not the bytes. The presign and the
 * POSTs use the shared request methods, while the PUT calls the kit directly and so converts its
 * errors and judges its status itself.
 */
#include "src/api/voice.h"

#include "kit/net/http.h"
#include "src/api/kestrin_api.h"
#include "src/api/upload_url.h"

namespace kestrin {
namespace {

namespace json = vesk::kit::json;

json::Value voice_body(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  json::Value body = json::Value::object();
  for (const auto& [name, value] : members) body.set(std::string(name), value);
  return body;
}

}  // namespace

std::string voice_launch_target() { return "launch"; }

VoicePresign KestrinApi::presign_dictation(std::string_view target, std::string_view rid) const {
  const Pairs query{{"scope", std::string(kVoiceScope)}, {"target", std::string(target)}, {"rid", std::string(rid)}};
  return from_json<VoicePresign>(request_with("GET", "/api/voice-presign", std::nullopt, query, {}));
}

void KestrinApi::put_to_r2(std::string_view upload_url, const std::vector<std::uint8_t>& payload) const {
  // Must stay ahead of the exchange, so that a refused URL throws before the payload leaves the
  // device.
  check_upload_url(upload_url);
  vesk::kit::http::Answer answer;
  try {
    answer = vesk::kit::http::exchange("PUT", upload_url, {{"content-type", "application/octet-stream"}},
                                       std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
  // A completed exchange can still carry a refusal, which does not arrive as a KitError. Status
  // 403 becomes an Api error reading "R2 PUT failed: 403".
  if (!answer.ok()) {
    throw KestrinError{KestrinError::Api{answer.status, "R2 PUT failed: " + std::to_string(answer.status)}};
  }
}

VoiceLaunchResult KestrinApi::voice_launch(std::string_view public_url, std::string_view key_b64,
                                           std::string_view rid) const {
  return get_json<VoiceLaunchResult>("POST", "/api/voice-launch",
                                     voice_body({{"publicUrl", public_url}, {"keyB64", key_b64}, {"rid", rid}}));
}

bool KestrinApi::inject_dictation(std::string_view target, std::string_view public_url, std::string_view key_b64,
                                  std::string_view rid) const {
  const json::Value body = voice_body(
      {{"scope", kVoiceScope}, {"target", target}, {"publicUrl", public_url}, {"keyB64", key_b64}, {"rid", rid}});
  // The server reports failure and the method reports success, hence the negation: true means that
  // inject_failed was not set.
  return !get_json<VoiceInjectResult>("POST", "/api/voice-inject", body).inject_failed;
}

}  // namespace kestrin
