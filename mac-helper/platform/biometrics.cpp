/*
 * Chooses the biometric context: a scripted one when the settings hold a script, otherwise one
 * that refuses everything.
 */
#include "mac-helper/platform/biometrics.h"

#include "mac-helper/platform/scripted_biometrics.h"
#include "mac-helper/platform/settings.h"

namespace vesk::mac_helper::platform {
namespace {

constexpr int biometry_not_available = -6;

// Refuses with LocalAuthentication's -6 and type none, which reads as no hardware and, as a reply,
// as exit code 2.
class NoReader final : public BiometricContext {
 public:
  CanEvaluate can_evaluate() override { return {false, AuthError{true, biometry_not_available}}; }
  BiometryType biometry_type() override { return BiometryType::none; }
  void set_fallback_title(const std::string&) override {}
  EvaluateReply evaluate(const std::string&) override { return {false, AuthError{true, biometry_not_available}}; }
};

}  // namespace

std::unique_ptr<BiometricContext> make_biometric_context() {
  // An empty script still counts as one: the test is whether there is a string, not what it holds.
  if (auto script = settings::biometric_script()) return std::make_unique<ScriptedBiometrics>(*script);
  return std::make_unique<NoReader>();
}

}  // namespace vesk::mac_helper::platform
