/*
 * Opens the escrow copy of the recovery key, or a file of the caller's, by running a YubiKey
 * plugin and answering its questions. One thread blocks in unlock or open, while others may call
 * state, pin and cancel; they meet in the shared Inner. The header is parsed first, then the
 * plugin yields the file key, and the body is decrypted here. The state goes from Working, through
 * whatever the plugin asks for, to Opened or Failed. A cancel is permanent for the session.
 */
#include "src/recover/yubikey_unlock.h"

#include <openssl/crypto.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "kit/age/header.h"
#include "kit/age/stream.h"
#include "kit/age/x25519.h"
#include "kit/ffi/fault.h"
#include "kit/kit_error.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"
#include "src/recover/kit_detail.h"
#include "src/recover/yubikey_plugin.h"

namespace kestrin::recover {

namespace age = vesk::kit::age;
using vesk::kit::AgeStanza;
using vesk::kit::KitError;
using Bytes = std::vector<std::uint8_t>;

namespace {

// How long confirm waits before it tells the plugin to try again, unless with_poll sets another
// time.
constexpr std::uint64_t kPollMs = 1'500;
constexpr std::uint8_t kEscrowSlot = 1;
// The longest single sleep inside that wait, and so about how late a cancel can be noticed there.
constexpr auto kCancelLook = std::chrono::milliseconds(10);
// How long a plugin that finished its exchange may take to exit before it is killed.
constexpr auto kPluginEnds = std::chrono::seconds(5);

constexpr std::string_view kCancelled = "Cancelled.";
constexpr std::string_view kNoEscrow = "This build has no escrow copy of the key configured.";

void wipe(std::string& text) {
  // Zeroed before clear, which only sets the length to 0 and leaves the characters in memory.
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// What the PIN slot holds.
struct PinSlot {
  // CancelMark stays once set: pin will not overwrite it and request_secret does not drop it, so a
  // later question ends at once.
  enum class Kind { Empty, Pin, CancelMark };
  Kind kind = Kind::Empty;
  std::string pin;

  // Empties the slot, zeroing a PIN it held.
  void drop() {
    wipe(pin);
    kind = Kind::Empty;
  }
};

// The words of an attempt that opens the escrow copy, or any file.
struct Words {
  std::string_view unreadable;
  std::string_view not_locked;
  std::string_view would_not_open;
};

constexpr Words kEscrowWords{"This build's YubiKey copy of the key is damaged.",
                             "This build's copy of the key is not locked to a YubiKey.",
                             "The YubiKey's copy of the key would not open: "};
constexpr Words kFileWords{"This is not a readable age file.",
                           "This file is not locked to a YubiKey, so the YubiKey cannot open it.",
                           "The YubiKey answered but the file would not open: "};

}  // namespace

// The state every handle of one session shares. Each field has its own lock; no two are held at once, except that
// `cancel` calls the kill action (which takes the child's lock) while holding `kill_lock`.
struct YubiKeySession::Inner {
  explicit Inner(std::uint64_t poll) : poll_ms(poll) {}
  ~Inner() { pin_slot.drop(); }

  // Called after state_lock is released, so an observer may itself read the state without a
  // deadlock.
  void set(YubiKeyState next) {
    {
      const std::lock_guard<std::mutex> guard(state_lock);
      state = next;
    }
    if (state_observer) state_observer(next);
  }
  YubiKeyState get() {
    const std::lock_guard<std::mutex> guard(state_lock);
    return state;
  }
  // Records the failure and returns it for the caller to throw, so someone polling the state and
  // the caller of the attempt get the same text and tries.
  YubiKeyError fail(std::string text, std::optional<std::int32_t> tries = std::nullopt) {
    set(YubiKeyState{YubiKeyState::Failed{text, tries}});
    return YubiKeyError{YubiKeyError::Failure{std::move(text), tries}};
  }
  void set_asking(bool value) {
    const std::lock_guard<std::mutex> guard(asking_lock);
    asking = value;
  }
  bool is_asking() {
    const std::lock_guard<std::mutex> guard(asking_lock);
    return asking;
  }
  void set_kill(std::function<void()> action) {
    const std::lock_guard<std::mutex> guard(kill_lock);
    kill = std::move(action);
  }
  void set_plugin_error(std::string text) {
    const std::lock_guard<std::mutex> guard(error_lock);
    plugin_error = std::move(text);
  }
  std::optional<std::string> take_plugin_error() {
    const std::lock_guard<std::mutex> guard(error_lock);
    // Taking the text also empties it, so a later attempt in this session does not report it
    // again.
    return std::exchange(plugin_error, std::nullopt);
  }
  bool is_cancelled() const { return cancelled.load(std::memory_order_seq_cst); }

  std::mutex state_lock;
  YubiKeyState state{YubiKeyState::Idle{}};

  std::mutex pin_lock;
  // Goes with pin_lock. Both pin and cancel notify it after they have filled the slot.
  std::condition_variable pin_ready;
  PinSlot pin_slot;

  std::mutex asking_lock;
  // True only while request_secret waits for an answer; pin throws away what arrives at other
  // times.
  bool asking = false;

  std::mutex kill_lock;
  // Empty while no plugin is running. The attempt's thread sets and clears it, and cancel calls
  // it.
  std::function<void()> kill;

  std::mutex error_lock;
  std::optional<std::string> plugin_error;

  const std::uint64_t poll_ms;
  // Nothing sets this back to false, so a later attempt on a cancelled session fails too.
  std::atomic<bool> cancelled{false};

  // Both are read without a lock, so they have to be set before an attempt starts.
  std::function<void()> pin_request_hook;
  std::function<void(const YubiKeyState&)> state_observer;
};

namespace {

using Inner = YubiKeySession::Inner;

// The session's answers to what the plugin asks; called on the attempt's thread.
class Ui final : public vesk::kit::AgePluginUi {
 public:
  explicit Ui(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  void message(std::string text) override {
    if (inner_->is_cancelled()) return;
    // The plugin sends free text, so the word is looked for in any letter case: "Please INSERT the
    // key" gives PlugIn, and a text without the word gives Working.
    if (vesk::kit::unicode::to_lower(text).find("insert") != std::string::npos) {
      inner_->set(YubiKeyState{YubiKeyState::PlugIn{false}});
    } else {
      inner_->set(YubiKeyState{YubiKeyState::Working{}});
    }
  }

  // Answers yes by waiting rather than by asking the user: the screen shows PlugIn for poll_ms,
  // then the plugin is told to go on. A cancel during the wait answers no.
  std::optional<bool> confirm(std::string text, std::string, std::optional<std::string>) override {
    if (inner_->is_cancelled()) return false;
    // A search that may match only at position 0 is a prefix test: "Could not open it" sets the
    // flag, while "It Could not open" does not.
    inner_->set(YubiKeyState{YubiKeyState::PlugIn{text.rfind("Could not", 0) == 0}});
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(inner_->poll_ms);
    for (;;) {
      if (inner_->is_cancelled()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      // Sleeps in short steps to look for a cancel. With 4 ms left the minimum picks 4 rather than
      // 10, so the wait does not run past its end.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kCancelLook, until - now));
    }
    if (inner_->is_cancelled()) return false;
    inner_->set(YubiKeyState{YubiKeyState::Working{}});
    return true;
  }

  // Blocks the attempt's thread until pin or cancel fills the slot. No value is returned after a
  // cancel, even if a PIN was in the slot.
  std::optional<std::string> request_secret(std::string prompt) override {
    if (inner_->is_cancelled()) return std::nullopt;
    if (inner_->pin_request_hook) inner_->pin_request_hook();
    std::optional<std::string> note = note_of(prompt);
    {
      // A PIN typed before the question is not used.
      const std::lock_guard<std::mutex> guard(inner_->pin_lock);
      // Only a PIN is dropped. A CancelMark has to stay, or the cancel would be wiped away here.
      if (inner_->pin_slot.kind == PinSlot::Kind::Pin) inner_->pin_slot.drop();
    }
    // Set before EnterPin is shown, so a PIN sent in reply to that state is not turned away. It
    // also follows the drop above, which would otherwise throw away a PIN given in time.
    inner_->set_asking(true);
    inner_->set(YubiKeyState{YubiKeyState::EnterPin{std::move(note)}});

    std::optional<std::string> given;
    {
      std::unique_lock<std::mutex> lock(inner_->pin_lock);
      // The condition is tested before sleeping and after each wake, so a PIN or a cancel that
      // came before this line is not missed, and a wake without cause goes back to waiting.
      inner_->pin_ready.wait(lock, [&] { return inner_->pin_slot.kind != PinSlot::Kind::Empty || inner_->is_cancelled(); });
      if (inner_->pin_slot.kind == PinSlot::Kind::Pin && !inner_->is_cancelled()) {
        // Copied rather than moved, so that the drop below zeroes the slot's own characters.
        given.emplace(inner_->pin_slot.pin);
      }
      if (inner_->pin_slot.kind == PinSlot::Kind::Pin) inner_->pin_slot.drop();
    }
    inner_->set_asking(false);
    if (given) inner_->set(YubiKeyState{YubiKeyState::Touch{}});
    return given;  // the kit zeroes its copy once written to the plugin
  }

  std::optional<std::string> request_public(std::string) override { return std::nullopt; }

  // Only the text is kept, and a later error replaces an earlier one. file_key reads it once the
  // exchange is over.
  void error(std::string, std::string text) override { inner_->set_plugin_error(std::move(text)); }

 private:
  // The plugin's reason the last PIN was refused: the text before "Enter PIN", trimmed; none when empty or absent.
  static std::optional<std::string> note_of(std::string_view prompt) {
    // "Wrong PIN. Enter PIN for the key" gives "Wrong PIN."; a prompt that begins with "Enter PIN"
    // has nothing before it and gives no note.
    const std::size_t at = prompt.find("Enter PIN");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view before = vesk::kit::unicode::trim(prompt.substr(0, at));
    if (before.empty()) return std::nullopt;
    return std::string(before);
  }

  std::shared_ptr<Inner> inner_;
};

// Empties the session's kill action when the plugin's life ends, however it ends.
struct ClearKill {
  Inner& inner;
  ~ClearKill() { inner.set_kill(nullptr); }
};

}  // namespace

vesk::kit::ffi::Ref<YubiKeySession> YubiKeySession::create() { return with_poll(kPollMs); }

vesk::kit::ffi::Ref<YubiKeySession> YubiKeySession::with_poll(std::uint64_t poll_ms) {
  return vesk::kit::ffi::make_ref<YubiKeySession>(poll_ms);
}

YubiKeySession::YubiKeySession(std::uint64_t poll_ms) : inner_(std::make_shared<Inner>(poll_ms)) {}

void YubiKeySession::set_pin_request_hook_for_tests(std::function<void()> hook) {
  inner_->pin_request_hook = std::move(hook);
}

void YubiKeySession::set_state_observer_for_tests(std::function<void(const YubiKeyState&)> observer) {
  inner_->state_observer = std::move(observer);
}

std::string YubiKeySession::unlock(std::string plugin_path) {
  // The file and the serial both come from the escrow, so the caller supplies just the plugin's
  // path.
  const std::optional<yubikey_unlock::Escrow> copy = yubikey_unlock::escrow();
  if (!copy) {
    inner_->set(YubiKeyState{YubiKeyState::Working{}});
    throw inner_->fail(std::string(kNoEscrow));
  }
  return unlock_with(plugin_path, copy->file, copy->serial);
}

Bytes YubiKeySession::open(std::string plugin_path, Bytes file) {
  // Only the escrow's serial is used here, to tell the plugin which YubiKey to use. Without an
  // escrow there is no serial, so no file can be opened this way.
  const std::optional<yubikey_unlock::Escrow> copy = yubikey_unlock::escrow();
  if (!copy) {
    inner_->set(YubiKeyState{YubiKeyState::Working{}});
    throw inner_->fail(std::string(kNoEscrow));
  }
  return open_with(plugin_path, file, copy->serial);
}

void YubiKeySession::pin(std::string value) {
  // Nobody is waiting for a PIN, so it is zeroed instead of being kept for a later question.
  if (!inner_->is_asking()) {
    wipe(value);
    return;
  }
  {
    const std::lock_guard<std::mutex> guard(inner_->pin_lock);
    if (inner_->pin_slot.kind == PinSlot::Kind::CancelMark) {
      wipe(value);  // a cancel is final
      return;
    }
    // A second PIN given before the first was taken replaces it, and the first is zeroed.
    inner_->pin_slot.drop();
    inner_->pin_slot.kind = PinSlot::Kind::Pin;
    inner_->pin_slot.pin = value;
    wipe(value);
  }
  inner_->pin_ready.notify_all();
}

YubiKeyState YubiKeySession::state() { return inner_->get(); }

bool YubiKeySession::cancelled() const { return inner_->is_cancelled(); }

void YubiKeySession::cancel() {
  // The flag is set before the kill action is looked up, while file_key stores the action before
  // it reads the flag. Whichever comes first, one of the two sides sees the other and the plugin
  // is killed; with either order reversed a cancel could slip between them.
  inner_->cancelled.store(true, std::memory_order_seq_cst);
  {
    const std::lock_guard<std::mutex> guard(inner_->pin_lock);
    inner_->pin_slot.drop();
    // Marked under pin_lock, so a request_secret about to sleep either sees the mark or is already
    // waiting for the notify.
    inner_->pin_slot.kind = PinSlot::Kind::CancelMark;
  }
  inner_->pin_ready.notify_all();
  // Held during the call, so the attempt cannot clear the action while it runs.
  const std::lock_guard<std::mutex> guard(inner_->kill_lock);
  if (inner_->kill) inner_->kill();
}

namespace {

// The stanzas and the YubiKey tag of a file, or the attempt's failure in its words.
struct Locked {
  std::vector<AgeStanza> stanzas;
  age::piv_p256::Tag tag;
};

// Runs before the plugin is started, so an unreadable file, or one not locked to a YubiKey, fails
// without starting it.
Locked read_locked(Inner& inner, std::span<const std::uint8_t> file, const Words& words) {
  Locked locked;
  try {
    locked.stanzas = age::stanzas(file);
  } catch (const KitError&) {
    throw inner.fail(std::string(words.unreadable));
  }
  const std::optional<age::piv_p256::Tag> tag = age::yubikey_tag(locked.stanzas);
  if (!tag) throw inner.fail(std::string(words.not_locked));
  locked.tag = *tag;
  return locked;
}

// The file opened with the key; the key is zeroed whatever the outcome.
Bytes decrypt(Inner& inner, std::span<const std::uint8_t> file, age::SecretBytes& key, const Words& words) {
  try {
    Bytes plaintext = age::decrypt_with(file, [&](const std::vector<AgeStanza>&) {
      // The reader gets a copy, and the caller's key is wiped below. The reference parameter is
      // what lets the wipe reach it.
      return std::optional<age::SecretBytes>(key);
    });
    key.wipe();
    return plaintext;
  } catch (const KitError& e) {
    key.wipe();
    throw inner.fail(std::string(words.would_not_open) + runbook::kit_detail(e));
  }
}

}  // namespace

std::string YubiKeySession::unlock_with(const std::string& plugin_path, std::span<const std::uint8_t> file,
                                        std::uint32_t serial) {
  inner_->set(YubiKeyState{YubiKeyState::Working{}});
  const Locked locked = read_locked(*inner_, file, kEscrowWords);
  // Blocks for as long as the plugin and the user take. It throws on a cancel, so the steps below
  // have a key.
  age::SecretBytes key = file_key(plugin_path, locked.stanzas, locked.tag, serial);
  Bytes plaintext = decrypt(*inner_, file, key, kEscrowWords);

  // Lossy, so bytes that are not valid UTF-8 do not stop the search for the identity line.
  std::string text = vesk::kit::utf8::lossy({reinterpret_cast<const char*>(plaintext.data()), plaintext.size()});
  std::optional<std::string> identity = age::find_identity(text);
  // Both copies of the decrypted text are zeroed before the result is looked at, so this also
  // happens when no identity was found.
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  if (!identity) throw inner_->fail("The YubiKey's copy holds no recovery key.");
  inner_->set(YubiKeyState{YubiKeyState::Opened{}});
  return std::move(*identity);
}

Bytes YubiKeySession::open_with(const std::string& plugin_path, std::span<const std::uint8_t> file,
                                std::uint32_t serial) {
  inner_->set(YubiKeyState{YubiKeyState::Working{}});
  const Locked locked = read_locked(*inner_, file, kFileWords);
  age::SecretBytes key = file_key(plugin_path, locked.stanzas, locked.tag, serial);
  Bytes plaintext = decrypt(*inner_, file, key, kFileWords);
  inner_->set(YubiKeyState{YubiKeyState::Opened{}});
  // The plaintext goes to the caller as it is; unlike in unlock_with, no part of it is zeroed
  // here.
  return plaintext;
}

// Runs one plugin from start to end and returns the file key it unwrapped. Every failure that is
// handled here goes through fail, so the state shows it too. The outcome is judged only after the
// child has ended and the kill action has been cleared.
age::SecretBytes YubiKeySession::file_key(const std::string& plugin_path, const std::vector<AgeStanza>& stanzas,
                                          const age::piv_p256::Tag& tag, std::uint32_t serial) {
  // Declared outside the block that holds clear_kill, so the kill action is cleared before the
  // process object is destroyed. If an exception leaves the function, its destructor ends the
  // child.
  std::optional<PluginProcess> plugin;
  try {
    plugin.emplace(PluginProcess::spawn(plugin_path));
  } catch (const std::system_error& e) {
    throw inner_->fail("Could not start the YubiKey helper: " + e.code().message());
  }
  std::optional<age::PluginResult> result;
  std::optional<KitError> broke_off;
  {
    const ClearKill clear_kill{*inner_};
    {
      const std::function<void()> kill = plugin->kill_action();
      inner_->set_kill(kill);
      // A cancel that came before the action was stored found nothing to call, so the plugin is
      // killed here instead.
      if (inner_->is_cancelled()) kill();
    }

    std::string identity;
    try {
      identity = age::yubikey_identity(serial, kEscrowSlot, tag);
    } catch (const KitError& e) {
      throw inner_->fail(e.display());
    }

    Ui ui(inner_);
    try {
      result = age::plugin_unwrap(plugin->output(), plugin->input(), identity, stanzas, ui);
    } catch (const KitError& e) {
      // Kept rather than thrown, so that the child is ended first and a cancel can be told from a
      // real break.
      broke_off = e;
    }
    // The answer is not used: a file key that has arrived counts even if the plugin then had to be
    // killed.
    plugin->finish(broke_off ? std::chrono::milliseconds(0) : kPluginEnds);  // a broken exchange wants nothing more
  }

  // Comes first because a cancel kills the plugin and so can break the exchange itself; the user
  // should read "Cancelled." and not that the helper stopped. A key that arrived before the cancel
  // is not returned either.
  if (inner_->is_cancelled()) throw inner_->fail(std::string(kCancelled));
  if (broke_off) throw inner_->fail("The YubiKey helper stopped: " + runbook::kit_detail(*broke_off));
  if (result->file_key) return std::move(*result->file_key);
  std::optional<std::string> error = inner_->take_plugin_error();
  // The text the plugin sent through Ui::error is preferred; otherwise the last error in the
  // result is used.
  if (!error && !result->errors.empty()) error = result->errors.back();
  if (!error) throw inner_->fail("The YubiKey did not open the file.");
  // Both are worked out from the same text, so the tries shown belong to the error described.
  throw inner_->fail(yubikey_unlock::describe(*error), yubikey_unlock::tries_left(*error));
}

}  // namespace kestrin::recover

namespace kestrin::recover {

std::string YubiKeyError::display() const { return std::get<Failure>(value).detail; }

// A shell's unlock that fails outside its declared error: worded as the core's and the recovery error's are.
YubiKeyError YubiKeyError::callback_failed(std::string reason) {
  return YubiKeyError{Failure{"callback failed: " + std::move(reason), std::nullopt}};
}

}  // namespace kestrin::recover
