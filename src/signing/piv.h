// The PIV card session: the library's own client of the PIV applet on the owner's YubiKey, over the shell's
// APDU transport. Short APDUs only; split answers are gathered with GET RESPONSE. Every failure is a PivError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/signing/piv.api.h"
#include "src/signing/piv_tlv.h"

namespace kestrin {

namespace piv {

using Bytes = std::vector<std::uint8_t>;

// The slots asked for a key, in order: 0x9C, the retired 0x82-0x95, 0x9A, 0x9E, 0x9D.
std::vector<std::uint8_t> preferred_slots();

// PivError::Card of a status word and a text.
PivError card(std::uint16_t sw, std::string detail);

// One command's answer: its data, GET RESPONSE data appended, and the status word of the last exchange.
struct Answer {
  Bytes data;
  std::uint16_t sw = 0;
};

// What one command may gather: at most this many GET RESPONSE exchanges and this many data bytes.
inline constexpr int kMaxGetResponses = 64;
inline constexpr std::size_t kMaxAnswerBytes = 65'536;

inline constexpr std::uint8_t kSignTag = 0x81;  // GENERAL AUTHENTICATE challenge: sign a digest
inline constexpr std::uint8_t kEcdhTag = 0x85;  // GENERAL AUTHENTICATE exponentiation: ECDH

}  // namespace piv

// One connection of one card. Holds the transport and nothing else; every operation blocks until the card has
// answered and runs on its caller's thread.
class PivSession {
 public:
  explicit PivSession(std::shared_ptr<PivTransport> transport);

  void select() const;
  std::uint64_t serial() const;
  // 6 to 8 UTF-8 bytes; every copy of the PIN this session makes is zeroed right after the exchange.
  void verify_pin(std::string_view pin) const;
  // The slot's P-256 key, or none for an empty slot or one that holds no readable P-256 key.
  std::optional<SlotKey> slot_key(std::uint8_t slot) const;
  // The first slot of piv::preferred_slots() with a key; the first failing read ends the search.
  std::optional<SlotKey> preferred_slot() const;
  // GENERAL AUTHENTICATE with the slot's P-256 key; the value of the answer's response tag 0x82.
  piv::Bytes general_authenticate(std::uint8_t slot, std::uint8_t request_tag, std::span<const std::uint8_t> data,
                                  std::string_view step, std::string_view no_result) const;
  // The X coordinate of the slot's private key times a 65-byte uncompressed P-256 point.
  piv::Bytes ecdh(std::uint8_t slot, std::span<const std::uint8_t> point) const;

  // One command (Lc and data when there are data, Le 0x00 when `want_data`), split answers gathered.
  piv::Answer send(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                   std::span<const std::uint8_t> data, bool want_data) const;
  // The answer's data when its status is 0x9000; otherwise PivError::Card "{step} failed (YubiKey status XXXX).".
  static piv::Bytes ok(piv::Answer answer, std::string_view step);

 private:
  // One exchange; an answer shorter than two bytes is PivError::Card {0, "The YubiKey sent no status."}.
  piv::Bytes exchange(std::vector<std::uint8_t> apdu) const;

  std::shared_ptr<PivTransport> transport_;
};

}  // namespace kestrin
