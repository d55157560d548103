/*
 * Opens an age file whose file key a YubiKey can unwrap. The header is parsed and checked for a
 * piv-p256 stanza before any card is touched; then a single card session finds the slot, checks
 * the PIN, does the ECDH and decrypts the body. Failures from the age code and from the card both
 * end as a YubiKeyCardError, and a card's own reason takes precedence over the age reader's.
 */
#include "src/recover/yubikey_opener.h"

#include <openssl/crypto.h>

#include "kit/age/header.h"
#include "kit/age/piv_p256.h"
#include "kit/age/stream.h"
#include "kit/kit_error.h"
#include "src/recover/kit_detail.h"

namespace kestrin::recover {
namespace {

namespace age = vesk::kit::age;
using vesk::kit::AgeStanza;
using vesk::kit::KitError;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kNotAge = "This is not a readable age file.";
constexpr std::string_view kNotLocked = "This file is not locked to a YubiKey, so the YubiKey cannot open it.";
constexpr std::string_view kNoStanzaForKey = "This YubiKey does not hold the key this file is locked to.";
constexpr std::string_view kWouldNotOpen = "The YubiKey answered but the file would not open: ";

// Holds a reference, so it must be declared after the string it zeroes and in the same or an inner
// scope.
struct WipeText {
  std::string& text;
  ~WipeText() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::string not_this_key(std::uint64_t serial) {
  return "This YubiKey (" + std::to_string(serial) + ") does not hold the key this file is locked to.";
}

bool has_piv_stanza(const std::vector<AgeStanza>& stanzas) {
  for (const AgeStanza& stanza : stanzas)
    if (stanza.tag == "piv-p256") return true;
  return false;
}

// The card's ECDH on the chosen slot, keeping the card's last PivError for the judgement after the unwrap.
class CardEcdh {
 public:
  CardEcdh(const PivSession& session, std::uint8_t slot) : session_(session), slot_(slot) {}

  Bytes operator()(std::span<const std::uint8_t> point) {
    try {
      return session_.ecdh(slot_, point);
    } catch (const PivError& e) {
      // The age code is given a KitError, which carries just the text. Keeping the PivError itself
      // lets open pass it to card_error, where a WrongPin keeps its count of tries.
      last_error_ = e;
      throw KitError{KitError::Age{e.display()}};
    }
  }
  const std::optional<PivError>& last_error() const { return last_error_; }

 private:
  // A reference: this object must not outlive the card session that open runs it in.
  const PivSession& session_;
  std::uint8_t slot_;
  std::optional<PivError> last_error_;
};

// The first slot, in the preferred order, whose key the file is locked to.
std::optional<SlotKey> slot_for(const PivSession& session, const std::vector<AgeStanza>& stanzas) {
  for (const std::uint8_t slot : piv::preferred_slots()) {
    std::optional<SlotKey> key = session.slot_key(slot);
    // An empty slot, or one whose key matches no stanza, is passed over and the next slot is
    // tried.
    if (key && age::piv_p256::is_for(stanzas, key->public_key)) return key;
  }
  return std::nullopt;
}

}  // namespace

vesk::kit::ffi::Ref<YubiKeyOpener> YubiKeyOpener::create(std::shared_ptr<YubiKeyPort> port) {
  return vesk::kit::ffi::make_ref<YubiKeyOpener>(std::move(port));
}

YubiKeyOpener::YubiKeyOpener(std::shared_ptr<YubiKeyPort> port) : port_(std::move(port)) {}

Opened YubiKeyOpener::open(Bytes file, std::string pin, std::optional<std::shared_ptr<SignSteps>> steps) {
  const WipeText wipe_pin{pin};
  const auto report = [&](SignStep step) {
    // An absent optional and a null pointer both mean that nobody wants the steps.
    if (steps && *steps) (*steps)->step(step);
  };

  std::vector<AgeStanza> stanzas;
  try {
    stanzas = age::stanzas(file);
  } catch (const KitError&) {
    throw card_fail(std::string(kNotAge));
  }
  // Refused before with_card connects, so no YubiKey is needed to learn this.
  if (!has_piv_stanza(stanzas)) throw card_fail(std::string(kNotLocked));
  report(SignStep::Reading);

  return with_card(*port_, [&](const PivSession& session) {
    session.select();
    const std::uint64_t serial = session.serial();
    const std::optional<SlotKey> key = slot_for(session, stanzas);
    // Checked before verify_pin, so a YubiKey that cannot open the file is never sent the PIN.
    if (!key) throw card_fail(not_this_key(serial));
    session.verify_pin(pin);
    report(SignStep::Touch);

    CardEcdh ecdh(session, key->slot);
    std::optional<age::SecretBytes> file_key;
    try {
      file_key = age::piv_p256::unwrap(stanzas, key->public_key, [&](std::span<const std::uint8_t> point) {
        return ecdh(point);
      });
    } catch (const KitError& e) {
      // A card error explains the failed unwrap better than the KitError that was made from it.
      if (ecdh.last_error()) throw card_error(*ecdh.last_error());
      throw card_fail(runbook::kit_detail(e));
    }
    // Covers an unwrap that returns normally although the card failed: without this the user would
    // read that the key does not match.
    if (ecdh.last_error()) throw card_error(*ecdh.last_error());
    if (!file_key) throw card_fail(std::string(kNoStanzaForKey));

    Opened opened;
    opened.serial = serial;
    try {
      // The callback hands over a copy of the file key; the one held here is wiped on both paths
      // below.
      opened.plaintext = age::decrypt_with(file, [&](const std::vector<AgeStanza>&) { return file_key; });
    } catch (const KitError& e) {
      file_key->wipe();
      throw card_fail(std::string(kWouldNotOpen) + runbook::kit_detail(e));
    }
    file_key->wipe();
    return opened;
  });
}

}  // namespace kestrin::recover
