// vesk-mac-helper: tells whether Touch ID can be used, shows its prompt, and reports sleep, wake and
// lock changes. It reports only through its output lines and exit codes.

#include <cstdio>
#include <string>

#include "mac-helper/biometric_check.h"
#include "mac-helper/platform/biometrics.h"
#include "mac-helper/watch.h"

using namespace vesk::mac_helper;

namespace {

constexpr const char* default_reason = "unlock VESK Kestrin";

int can_auth() {
  auto context = platform::make_biometric_context();
  std::printf("%s\n", can_auth_line(has_biometric_hardware(*context)).c_str());
  return 0;
}

int auth(int argc, char** argv) {
  const std::string reason = argc > 2 ? argv[2] : default_reason;
  auto context = platform::make_biometric_context();
  context->set_fallback_title("");
  if (!has_biometric_hardware(*context).available) return 2;
  return auth_exit_code(context->evaluate(reason));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string verb = argc > 1 ? argv[1] : "";
  int code = 64;
  if (verb == "can-auth") {
    code = can_auth();
  } else if (verb == "auth") {
    code = auth(argc, argv);
  } else if (verb == "watch") {
    watch();
  } else {
    std::fputs("usage: vesk-mac-helper can-auth | auth <reason> | watch\n", stderr);
  }
  std::fflush(stdout);
  return code;
}
