#pragma once
// A biometric authority in the shape of a LocalAuthentication context: whether it can evaluate the
// biometric owner-authentication policy, its biometry type, the fallback button and the evaluation.

#include <memory>
#include <optional>
#include <string>

namespace vesk::mac_helper::platform {

enum class BiometryType { none, touch_id };

// A failure's error: LocalAuthentication's own (codes such as -6 not available, -7 not enrolled,
// -8 locked out) or an error of another kind.
struct AuthError {
  bool local_authentication = true;
  int code = 0;
};

struct CanEvaluate {
  bool can = false;
  std::optional<AuthError> error;  // why it cannot
};

struct EvaluateReply {
  bool success = false;
  std::optional<AuthError> error;  // a failure may come without one
};

class BiometricContext {
 public:
  virtual ~BiometricContext() = default;
  virtual CanEvaluate can_evaluate() = 0;
  virtual BiometryType biometry_type() = 0;
  virtual void set_fallback_title(const std::string& title) = 0;
  // Shows the prompt with `reason` and blocks until the reply.
  virtual EvaluateReply evaluate(const std::string& reason) = 0;
};

// A new context of this system. This system has no biometric reader: it cannot evaluate (error -6).
std::unique_ptr<BiometricContext> make_biometric_context();

}  // namespace vesk::mac_helper::platform
