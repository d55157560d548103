// One attempt to open a file locked to the owner's YubiKey through the YubiKey plugin program: the built-in escrow
// copy of the paper key (`unlock`) or any such file (`open`). The attempt blocks its caller while the plugin waits
// for the person; the screen polls `state` and answers with `pin` or `cancel` from its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/age/age.api.h"
#include "kit/age/piv_p256.h"
#include "kit/age/secret.h"
#include "kit/ffi/object.h"
#include "src/recover/yubikey_unlock.api.h"

namespace kestrin::recover {

namespace yubikey_unlock {

// The escrow copy of the paper key and the serial of the YubiKey it is locked to.
struct Escrow {
  std::vector<std::uint8_t> file;
  std::uint32_t serial = 0;
};

// The copy set for tests when there is one, else the build's; none when the build carries none.
std::optional<Escrow> escrow();
// Replaces the build's escrow copy in this process. Only tests call it.
void set_escrow_for_tests(std::vector<std::uint8_t> file, std::uint32_t serial);
// Puts the build's escrow copy back. Only tests call it.
void clear_escrow_for_tests();
std::optional<std::vector<std::uint8_t>> embedded_escrow();

// The screen's words for a plugin error text; `serial` is the escrow key's, none when the build has no escrow.
std::string describe(std::string_view error, std::optional<std::uint32_t> serial);
std::string describe(std::string error);
// The number after the first "tries:" and any white space, when it reads as a signed 32-bit number.
std::optional<std::int32_t> tries_left(std::string_view error);

}  // namespace yubikey_unlock

class YubiKeySession final : public vesk::kit::ffi::Object {
 public:
  static vesk::kit::ffi::Ref<YubiKeySession> create();
  // A session whose plug-in question waits `poll_ms` before it is answered.
  static vesk::kit::ffi::Ref<YubiKeySession> with_poll(std::uint64_t poll_ms);
  explicit YubiKeySession(std::uint64_t poll_ms);

  std::string unlock(std::string plugin_path);
  std::vector<std::uint8_t> open(std::string plugin_path, std::vector<std::uint8_t> file);
  void pin(std::string value);
  YubiKeyState state();
  void cancel();
  // Whether `cancel` has been called: an unlock of another kind (the Rozidar runner's) ends on it too.
  bool cancelled() const;

  // The work of `unlock` and `open` on a given file, with the escrow key's serial naming the YubiKey.
  std::string unlock_with(const std::string& plugin_path, std::span<const std::uint8_t> file, std::uint32_t serial);
  std::vector<std::uint8_t> open_with(const std::string& plugin_path, std::span<const std::uint8_t> file,
                                      std::uint32_t serial);
  // Runs the plugin over the stanzas; the 16-byte file key.
  vesk::kit::age::SecretBytes file_key(const std::string& plugin_path,
                                       const std::vector<vesk::kit::AgeStanza>& stanzas,
                                       const vesk::kit::age::piv_p256::Tag& tag, std::uint32_t serial);

  // Runs in a PIN request between its look at the cancel flag and its emptying of the PIN slot. Only tests set it.
  void set_pin_request_hook_for_tests(std::function<void()> hook);
  // Sees every state the attempt sets, on the thread that sets it. Only tests set it.
  void set_state_observer_for_tests(std::function<void(const YubiKeyState&)> observer);

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace kestrin::recover
