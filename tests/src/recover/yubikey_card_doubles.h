// The shell's side of the YubiKey signer and opener for tests: a card port over the software PIV card that opens one
// connection per connect, a recording backend whose Rudid signs with a test key, and a recording step sink.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/recover/yubikey_signer.h"
#include "tests/support/piv_card.h"

namespace yubikey_test {

class CardPort final : public kestrin::recover::YubiKeyPort {
 public:
  explicit CardPort(kestrin_test::PivCard& card) : card_(card) {}
  bool present() override { return true; }
  void watch(bool) override {}
  std::shared_ptr<kestrin::PivTransport> connect() override;
  void disconnect() override { ++disconnects; }

  int connects = 0;
  int disconnects = 0;
  // Runs before connection n (1 for the first); may change the card or fail.
  std::function<void(int n)> before_connect;
  // The transport of connection n, when set, in place of the card's.
  std::function<std::shared_ptr<kestrin::PivTransport>(int n, std::shared_ptr<kestrin::PivTransport>)> wrap;

 private:
  kestrin_test::PivCard& card_;
};

// What the fake Rudid makes of the link event.
enum class Rudid { Honest, NotJson, OtherP256Tag, OtherKey, Kind1, WrongId };

class Backend final : public kestrin::recover::SignerBackend {
 public:
  std::vector<kestrin::SignerKey> signers() override;
  std::string rudid_sign(std::string unsigned_event) override;
  void enrol(std::string certificate, std::vector<std::uint8_t> proof_der) override;
  kestrin::SignRequest submit(std::string id, std::string pubkey_hex, std::vector<std::uint8_t> der) override;
  std::optional<std::string> identity_pubkey() override;

  // The test identity's public key (hex).
  static std::string identity();

  std::vector<std::string> calls;
  std::vector<kestrin::SignerKey> listed;
  bool signed_in = true;
  Rudid rudid = Rudid::Honest;
  std::optional<kestrin::KestrinError> submit_fails;
  std::string unsigned_event;
  std::string certificate;
  std::vector<std::uint8_t> proof;
  std::string submitted_pubkey;
  std::vector<std::uint8_t> signature;
};

class Steps final : public kestrin::recover::SignSteps {
 public:
  void step(kestrin::recover::SignStep step) override;
  std::vector<std::string> seen;
};

// A sign request whose statement hash is right.
kestrin::SignRequest request(const std::string& statement = "Pay 5 to Mia for the kayak");

// ECDSA P-256 over a 32-byte digest, checked with OpenSSL directly.
bool verifies(const std::vector<std::uint8_t>& point, std::span<const std::uint8_t> digest,
              const std::vector<std::uint8_t>& der);

}  // namespace yubikey_test
