/*
 * Turns a biometric context's answers into a hardware and availability pair, that pair into an
 * output line, and an authentication's reply into an exit code.
 */
#include "mac-helper/biometric_check.h"

namespace vesk::mac_helper {
namespace {

constexpr int biometry_not_available = -6;
constexpr int biometry_not_enrolled = -7;
constexpr int biometry_locked_out = -8;

}  // namespace

Biometrics has_biometric_hardware(platform::BiometricContext& context) {
  platform::CanEvaluate can = context.can_evaluate();
  if (can.can) return {true, true};
  // Not enrolled and locked out both imply a reader, so they count as hardware even when the
  // biometry type is none.
  bool enrolment_error = can.error && (can.error->code == biometry_not_enrolled || can.error->code == biometry_locked_out);
  return {context.biometry_type() != platform::BiometryType::none || enrolment_error, false};
}

std::string can_auth_line(Biometrics biometrics) {
  return std::string("hardware=") + (biometrics.hardware ? "touchid" : "none") +
         " available=" + (biometrics.available ? "yes" : "no");
}

int auth_exit_code(const platform::EvaluateReply& reply) {
  if (reply.success) return 0;
  // The codes count only as LocalAuthentication's own: -6 from another kind of error gives 1.
  if (reply.error && reply.error->local_authentication &&
      (reply.error->code == biometry_not_available || reply.error->code == biometry_not_enrolled ||
       reply.error->code == biometry_locked_out)) {
    return 2;
  }
  return 1;
}

}  // namespace vesk::mac_helper
