// Opening an age file locked to a key in one of the YubiKey's PIV slots: the card does the ECDH, the kit's age
// reader the rest, in one card session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/ffi/object.h"
#include "src/recover/yubikey_opener.api.h"
#include "src/recover/yubikey_signer.h"

namespace kestrin::recover {

class YubiKeyOpener final : public vesk::kit::ffi::Object {
 public:
  static vesk::kit::ffi::Ref<YubiKeyOpener> create(std::shared_ptr<YubiKeyPort> port);
  explicit YubiKeyOpener(std::shared_ptr<YubiKeyPort> port);

  // Blocking. This copy of the PIN and the file key are zeroed before the call returns.
  Opened open(std::vector<std::uint8_t> file, std::string pin, std::optional<std::shared_ptr<SignSteps>> steps);

 private:
  std::shared_ptr<YubiKeyPort> port_;
};

}  // namespace kestrin::recover
