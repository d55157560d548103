/*
 * Parses the script once, in the constructor, into fixed answers that every later call repeats.
 * Titles and evaluations are also logged when the script names a path.
 */
#include "mac-helper/platform/scripted_biometrics.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vesk::mac_helper::platform {

ScriptedBiometrics::ScriptedBiometrics(const std::string& script) {
  std::istringstream pairs(script);
  std::string pair;
  // Held until the loop ends, so that reply_domain and reply_code may come in either order.
  bool reply_local = true;
  while (std::getline(pairs, pair, ';')) {
    auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first "=", so a value such as a log path may contain more of them.
    std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
    // Text that is not a number gives 0 here, which is harmless: only error and reply_code use it.
    int code = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
    if (key == "can") can_.can = value == "yes";
    if (key == "type") type_ = value == "touchid" ? BiometryType::touch_id : BiometryType::none;
    if (key == "error") can_.error = AuthError{true, code};
    if (key == "reply") reply_.success = value == "success";
    if (key == "reply_domain") reply_local = value == "la";
    if (key == "reply_code") reply_.error = AuthError{true, code};
    if (key == "log") log_path_ = value;
  }
  if (reply_.error) reply_.error->local_authentication = reply_local;
}

void ScriptedBiometrics::set_fallback_title(const std::string& title) { log("fallback_title=" + title); }

EvaluateReply ScriptedBiometrics::evaluate(const std::string& reason) {
  log("evaluate reason=" + reason);
  return reply_;
}

void ScriptedBiometrics::log(const std::string& line) const {
  // Opened for appending and closed again for each line, so the line is written out before the
  // call returns.
  if (!log_path_.empty()) std::ofstream(log_path_, std::ios::app) << line << '\n';
}

}  // namespace vesk::mac_helper::platform
