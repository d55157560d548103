#pragma once
// A biometric authority that answers from a script, for the test copy: "key=value" pairs separated by ";":
//   can=yes|no, type=touchid|none, error=CODE (why it cannot), reply=success|failure,
//   reply_domain=la|other, reply_code=CODE (a failure without it has no error), log=PATH
// The log gets "fallback_title=TITLE" and "evaluate reason=REASON", one line each, as they happen.

#include <string>

#include "mac-helper/platform/biometrics.h"

namespace vesk::mac_helper::platform {

class ScriptedBiometrics final : public BiometricContext {
 public:
  explicit ScriptedBiometrics(const std::string& script);

  CanEvaluate can_evaluate() override { return can_; }
  BiometryType biometry_type() override { return type_; }
  void set_fallback_title(const std::string& title) override;
  EvaluateReply evaluate(const std::string& reason) override;

 private:
  void log(const std::string& line) const;

  CanEvaluate can_;
  BiometryType type_ = BiometryType::none;
  EvaluateReply reply_;
  std::string log_path_;
};

}  // namespace vesk::mac_helper::platform
