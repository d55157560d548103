/*
 * Signs a request in two card sessions with the backend calls between them. The first session
 * reads the serial and the key without a PIN; the backend then says whether that key is already
 * listed, and if not, a link certificate is fetched for it. The second session checks that it is
 * the same YubiKey, takes the PIN and signs. The signatures are verified here before anything is
 * enrolled or submitted.
 */
#include "src/recover/yubikey_signer.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "kit/crypto/hex.h"
#include "src/clock.h"
#include "src/recover/card_proof.h"

namespace kestrin::recover {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kSecurityNotSatisfied = 0x6982;
constexpr std::string_view kSignStep = "Signing on the YubiKey";
constexpr std::string_view kNoSignature = "The YubiKey returned no signature.";

// The screen's words.
constexpr std::string_view kNoSigningKey = "This YubiKey holds no signing key (P-256) yet, so it cannot sign.";
constexpr std::string_view kSignInFirst = "Sign in to Kestrin first, so the YubiKey can be linked to your key.";
constexpr std::string_view kOtherKey = "A different YubiKey was plugged in. Try again.";
constexpr std::string_view kNoCertificate = "Rudid returned no certificate.";
constexpr std::string_view kSignatureMismatch = "The YubiKey's signature does not match its key. Try again.";

// What the first session learned. The second session is held to this serial and slot, and the
// signatures are checked against this public key.
struct Reading {
  std::uint64_t serial = 0;
  SlotKey key;
};

struct CardSignatures {
  // Present only when the key is being linked in this call.
  std::optional<Bytes> proof;
  Bytes signature;
};

// The certificate Rudid made for the link event, and the event it was asked to sign.
struct Link {
  std::string event;
  std::string certificate;
  std::string identity;
};

// Zeroes the caller's PIN when the call ends, however it ends.
struct WipeText {
  std::string& text;
  ~WipeText() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool lists_key(const std::vector<SignerKey>& signers, const std::string& pubkey_hex) {
  // Only the listed keys are lowered here, so pubkey_hex must already be in lower case.
  return std::any_of(signers.begin(), signers.end(),
                     [&](const SignerKey& key) { return ascii_lower(key.pubkey) == pubkey_hex; });
}

// Runs a backend call; its KestrinError is the screen's Failure.
template <class Call>
auto backend_call(Call&& call) {
  try {
    return call();
  } catch (const KestrinError& e) {
    throw card_error(e);
  }
}

bool is_card_refusal(const PivError& error, std::uint16_t sw) {
  const auto* card = std::get_if<PivError::Card>(&error.value);
  // False for a PivError of another kind, such as a wrong PIN, as well as for another status word.
  return card != nullptr && card->sw == sw;
}

Bytes sign_digest(const PivSession& session, std::uint8_t slot, const vesk::kit::crypto::Digest& digest) {
  return session.general_authenticate(slot, piv::kSignTag, digest, kSignStep, kNoSignature);
}

}  // namespace

vesk::kit::ffi::Ref<YubiKeySigner> YubiKeySigner::create(std::shared_ptr<YubiKeyPort> port,
                                                         std::shared_ptr<SignerBackend> backend) {
  return vesk::kit::ffi::make_ref<YubiKeySigner>(std::move(port), std::move(backend));
}

YubiKeySigner::YubiKeySigner(std::shared_ptr<YubiKeyPort> port, std::shared_ptr<SignerBackend> backend)
    : port_(std::move(port)), backend_(std::move(backend)) {}

SignResult YubiKeySigner::sign(SignRequest r, std::string pin, std::optional<std::shared_ptr<SignSteps>> steps) {
  const WipeText wipe_pin{pin};
  const auto report = [&](SignStep step) {
    if (steps && *steps) (*steps)->step(step);
  };

  try {
    // A request that fails its check is refused before the card is connected.
    sign_requests::check(r);
  } catch (const KestrinError& e) {
    throw card_error(e);
  }
  report(SignStep::Reading);

  // No PIN is used here. The session ends before the backend is asked, so the card is not held
  // during those calls.
  const Reading reading = with_card(*port_, [](const PivSession& session) {
    session.select();
    Reading read;
    read.serial = session.serial();
    std::optional<SlotKey> key = session.preferred_slot();
    if (!key) throw card_fail(std::string(kNoSigningKey));
    read.key = std::move(*key);
    return read;
  });
  const std::string pubkey_hex = vesk::kit::crypto::to_hex(reading.key.public_key);

  const std::vector<SignerKey> signers = backend_call([&] { return backend_->signers(); });
  std::optional<Link> link;
  // An unlisted key has to be linked first. The certificate is obtained now, but it is enrolled
  // only after the card has signed and both signatures have been verified.
  if (!lists_key(signers, pubkey_hex)) {
    report(SignStep::Linking);
    std::optional<std::string> identity = backend_->identity_pubkey();
    if (!identity) throw card_fail(std::string(kSignInFirst));
    Link made;
    // The event binds the card's key and serial to the identity; the division turns milliseconds
    // into seconds, so 1500 becomes 1.
    made.event = sign_requests::certificate_event(reading.key, static_cast<std::int64_t>(reading.serial), *identity,
                                                  now_ms() / 1000);
    made.certificate = backend_call([&] { return backend_->rudid_sign(made.event); });
    made.identity = std::move(*identity);
    link = std::move(made);
  }
  report(SignStep::Touch);

  const std::uint8_t slot = reading.key.slot;
  // The statement hash is lowered first, so the same hash written as AB or ab gives the same
  // digest.
  const auto request_digest = sign_requests::digest(r.id, ascii_lower(r.statement_sha256));
  std::optional<vesk::kit::crypto::Digest> proof_digest;
  const CardSignatures signed_by_card = with_card(*port_, [&](const PivSession& session) {
    session.select();
    // The card was released between the sessions, so another one may be there now. This comes
    // before verify_pin, so a different YubiKey is not sent the PIN.
    if (session.serial() != reading.serial) throw card_fail(std::string(kOtherKey));
    session.verify_pin(pin);
    CardSignatures out;
    if (link) {
      // Only a certificate Rudid made for exactly this link event, under this app's identity, gets the card's proof.
      const std::optional<std::string> id = card_proof::certified_id(link->certificate, link->event, link->identity);
      if (!id) throw card_fail(std::string(kNoCertificate));
      // The proof signs a digest of the certificate's id, so it can be made only once the
      // certificate has been accepted.
      proof_digest = sign_requests::enrol_digest(*id);
      out.proof = sign_digest(session, slot, *proof_digest);
    }
    try {
      out.signature = sign_digest(session, slot, request_digest);
    } catch (const PivError& e) {
      // A card that wants the PIN right before every use of the slot has spent it on the proof: once more.
      if (!out.proof || !is_card_refusal(e, kSecurityNotSatisfied)) throw;
      session.verify_pin(pin);
      out.signature = sign_digest(session, slot, request_digest);
    }
    return out;
  });

  // With no proof there is nothing to check and this is true. proof_digest is set whenever a proof
  // is, so reading it is sound once the first test has passed.
  const bool proof_ok = !signed_by_card.proof ||
                        card_proof::p256_verifies(reading.key.public_key, *proof_digest, *signed_by_card.proof);
  if (!proof_ok || !card_proof::p256_verifies(reading.key.public_key, request_digest, signed_by_card.signature)) {
    throw card_fail(std::string(kSignatureMismatch));
  }

  report(SignStep::Sending);
  // Enrolling comes before submitting, because the signature is submitted under a key the backend
  // did not list. If enrolling fails, nothing is submitted.
  if (link) backend_call([&] { backend_->enrol(link->certificate, *signed_by_card.proof); });
  SignRequest submitted = backend_call([&] { return backend_->submit(r.id, pubkey_hex, signed_by_card.signature); });
  // The last value tells the caller whether this call also linked the YubiKey.
  return SignResult{std::move(submitted), reading.serial, link.has_value()};
}

}  // namespace kestrin::recover
