// The card error in the screen's words and its conversions.
#include <string>

#include "kit/ffi/fault.h"
#include "src/recover/yubikey_signer.h"

namespace kestrin::recover {

YubiKeyCardError card_fail(std::string text) { return YubiKeyCardError{YubiKeyCardError::Failure{std::move(text)}}; }

YubiKeyCardError card_error(const PivError& error) {
  if (const auto* wrong = std::get_if<PivError::WrongPin>(&error.value)) {
    return YubiKeyCardError{YubiKeyCardError::WrongPin{wrong->tries_left}};
  }
  return card_fail(error.display());
}

YubiKeyCardError card_error(const KestrinError& error) { return card_fail(error.display()); }

// A wrong PIN reads as the card session's own words for it.
std::string YubiKeyCardError::display() const {
  if (const auto* failure = std::get_if<Failure>(&value)) return failure->detail;
  return PivError{PivError::WrongPin{std::get<WrongPin>(value).tries_left}}.display();
}

YubiKeyCardError YubiKeyCardError::callback_failed(std::string reason) {
  throw vesk::kit::ffi::Fault("Callback interface failure: " + reason);
}

}  // namespace kestrin::recover
