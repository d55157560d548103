#include <string>

#include "kit/ffi/fault.h"
#include "src/signing/piv.h"

namespace kestrin {
namespace {

std::string wrong_pin_text(std::uint8_t tries_left) {
  if (tries_left == 0) return "The YubiKey PIN is locked.";
  const std::string n = std::to_string(tries_left);
  return "Wrong PIN: " + n + (tries_left == 1 ? " try" : " tries") + " left before the key locks.";
}

struct DisplayText {
  std::string operator()(const PivError::Card& e) const { return e.detail; }
  std::string operator()(const PivError::WrongPin& e) const { return wrong_pin_text(e.tries_left); }
  std::string operator()(const PivError::InvalidInput& e) const { return e.detail; }
  std::string operator()(const PivError::Transport& e) const { return e.detail; }
};

}  // namespace

std::string PivError::display() const { return std::visit(DisplayText{}, value); }

// A transport that fails with anything but a PivError ends the running exported operation as an unexpected
// failure carrying the callback's text.
PivError PivError::callback_failed(std::string reason) {
  throw vesk::kit::ffi::Fault("Callback interface failure: " + reason);
}

}  // namespace kestrin
