/*
 * Gives each platform setting its built-in value through one lookup helper that has two forms,
 * chosen at build time. With VESK_TEST_SETTINGS defined the helper reads the named environment
 * variable; otherwise it ignores the name and returns the fallback, so the environment has no
 * influence.
 */
#include "main/platform/settings.h"

#include <cstdlib>

namespace vesk::rozidar_vm::settings {
namespace {

#ifdef VESK_TEST_SETTINGS
std::string from_environment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable set to the empty string counts as unset.
  return value != nullptr && *value != '\0' ? value : fallback;
}
#else
std::string from_environment(const char*, const char* fallback) { return fallback; }
#endif

}  // namespace

std::string diskutil_path() { return from_environment("VESK_TEST_DISKUTIL", "/usr/sbin/diskutil"); }
std::string prompt_path() { return from_environment("VESK_TEST_OSASCRIPT", "/usr/bin/osascript"); }
std::string device_folder() { return from_environment("VESK_TEST_DEVICE_FOLDER", "/dev/"); }

std::string machine_form() { return from_environment("VESK_TEST_MACHINE", "qemu"); }
std::string machine_config() { return from_environment("VESK_TEST_MACHINE_CONFIG", ""); }
std::string machine_record() { return from_environment("VESK_TEST_MACHINE_RECORD", ""); }
std::string qemu_path() { return from_environment("VESK_TEST_QEMU", "qemu-system-x86_64"); }

double clock_factor() {
  double factor = std::strtod(from_environment("VESK_TEST_CLOCK_FACTOR", "1").c_str(), nullptr);
  // Text that is no number gives 0 from strtod and so ends as 1; 0.5 and 2e6 do too, and NaN fails
  // both comparisons.
  return factor >= 1 && factor <= 1e6 ? factor : 1;
}

}  // namespace vesk::rozidar_vm::settings
