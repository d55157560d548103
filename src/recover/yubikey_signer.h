// Signing a server-held request with the P-256 key in a PIV slot of the owner's YubiKey, and the card session the
// signer and the opener share: the shell's port, one connection per use, the card error in the screen's words.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kit/ffi/object.h"
#include "src/error.h"
#include "src/signing/piv.h"
#include "src/signing/sign_requests.h"
#include "src/recover/yubikey_signer.api.h"

namespace kestrin::recover {

// Failure with the text.
YubiKeyCardError card_fail(std::string text);
// WrongPin keeps its tries; every other PivError is Failure with its display text.
YubiKeyCardError card_error(const PivError& error);
// Failure with the display text.
YubiKeyCardError card_error(const KestrinError& error);

// One card session: connects, runs `work` with a PivSession over the transport, ends the session and disconnects,
// whatever the outcome. A connect that fails is not followed by a disconnect. PivErrors become YubiKeyCardErrors;
// anything else the work throws goes on unchanged, after the disconnect.
template <class Work>
auto with_card(YubiKeyPort& port, Work&& work) {
  std::shared_ptr<PivTransport> transport;
  try {
    transport = port.connect();
  } catch (const PivError& e) {
    throw card_error(e);
  }
  const auto disconnect = [&] {
    transport.reset();
    port.disconnect();
  };
  using Result = std::invoke_result_t<Work&, const PivSession&>;
  std::optional<Result> result;
  try {
    const PivSession session(transport);
    result.emplace(work(session));
  } catch (const PivError& e) {
    disconnect();
    throw card_error(e);
  } catch (...) {
    disconnect();
    throw;
  }
  disconnect();
  return std::move(*result);
}

class YubiKeySigner final : public vesk::kit::ffi::Object {
 public:
  static vesk::kit::ffi::Ref<YubiKeySigner> create(std::shared_ptr<YubiKeyPort> port,
                                                   std::shared_ptr<SignerBackend> backend);
  YubiKeySigner(std::shared_ptr<YubiKeyPort> port, std::shared_ptr<SignerBackend> backend);

  // Blocking. The PIN goes to the card in the second session only; this copy is zeroed before the call returns.
  SignResult sign(SignRequest r, std::string pin, std::optional<std::shared_ptr<SignSteps>> steps);

 private:
  std::shared_ptr<YubiKeyPort> port_;
  std::shared_ptr<SignerBackend> backend_;
};

}  // namespace kestrin::recover
