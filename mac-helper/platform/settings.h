#pragma once
// The test copy (built with VESK_TEST_SETTINGS) may take a scripted biometric authority from
// VESK_TEST_BIOMETRICS; the shipped helper never does.

#include <optional>
#include <string>

namespace vesk::mac_helper::settings {

std::optional<std::string> biometric_script();

}  // namespace vesk::mac_helper::settings
