/*
 * Reads the biometric script from the environment in builds with VESK_TEST_SETTINGS; other builds
 * get none.
 */
#include "mac-helper/platform/settings.h"

#include <cstdlib>

namespace vesk::mac_helper::settings {

std::optional<std::string> biometric_script() {
#ifdef VESK_TEST_SETTINGS
  if (const char* script = std::getenv("VESK_TEST_BIOMETRICS"); script != nullptr) return std::string(script);
#endif
  return std::nullopt;
}

}  // namespace vesk::mac_helper::settings
