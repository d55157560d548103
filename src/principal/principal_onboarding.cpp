/*
 * Decides what the welcome shows and carries its progress to and from the server. The free
 * functions work only on the records handed to them, while each PrincipalApi method makes one
 * request through api_ and keeps nothing, so a changed state is seen only by asking again.
 */
#include "src/principal/principal_onboarding.h"

#include "kit/json/json.h"
#include "src/json_text.h"
#include "src/principal/principals.h"

namespace kestrin {
namespace principal_onboarding {

bool pending(const Onboarding& onboarding) {
  // Every other state counts as over, an unknown one included, so a further unfinished state has
  // to be added here.
  return onboarding.state == new_state || onboarding.state == "in_progress";
}

OnboardingScript script_parse(std::string_view json) { return from_json<OnboardingScript>(json); }

std::vector<std::string> step_lines(const OnboardingStep& step, bool phone) {
  if (phone && step.say_phone) return *step.say_phone;
  return step.say;
}

}  // namespace principal_onboarding

// ---- the welcome and request routes of the principal client

Onboarding PrincipalApi::onboarding() const { return api_->get_json<Onboarding>("GET", "/api/principal/onboarding"); }

void PrincipalApi::onboarding_progress(std::string_view state, std::int32_t step) const {
  vesk::kit::json::Value body = vesk::kit::json::Value::object();
  body.set("state", state);
  body.set("step", step);
  api_->request_with("POST", "/api/principal/onboarding", body, {}, {});
}

void PrincipalApi::ask_for(std::string_view request, std::string_view source) const {
  vesk::kit::json::Value body = vesk::kit::json::Value::object();
  body.set("request", request);
  body.set("source", source);
  api_->request_with("POST", "/api/principal/requests", body, {}, {});
}

}  // namespace kestrin
