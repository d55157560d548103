#pragma once
// Whether Touch ID can be used, and what an authentication's reply means as an exit code. Pure over a
// biometric context.

#include <string>

#include "mac-helper/platform/biometrics.h"

namespace vesk::mac_helper {

struct Biometrics {
  bool hardware = false;
  bool available = false;
};

Biometrics has_biometric_hardware(platform::BiometricContext& context);

// "hardware=touchid available=yes" and the like.
std::string can_auth_line(Biometrics biometrics);

// 0 recognised; 2 biometrics cannot be used (LocalAuthentication's -6, -7, -8); 1 any other failure.
int auth_exit_code(const platform::EvaluateReply& reply);

}  // namespace vesk::mac_helper
