/*
 * Drives a card's PIV applet over a PivTransport to read its serial, check the PIN, find a P-256
 * key and run ECDH with it. The methods build commands for send, which gathers an answer split
 * over several replies, and ok turns a status other than 9000 into a PivError. The session holds
 * only the transport; the selected applet and the PIN state live on the card. So select comes
 * before the other commands, and verify_pin before ecdh when the slot's key asks for the PIN.
 * Buffers that carry the PIN or a secret are wiped along the way.
 */
#include "src/signing/piv.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "kit/crypto/wipe.h"

namespace kestrin {
namespace {

using piv::Bytes;

constexpr std::uint8_t kCla = 0x00;
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsSerial = 0xF8;
constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsMetadata = 0xF7;
constexpr std::uint8_t kInsGeneralAuthenticate = 0x87;
constexpr std::uint8_t kInsGetResponse = 0xC0;
constexpr std::uint8_t kAlgorithmP256 = 0x11;
constexpr std::uint8_t kPinReference = 0x80;

constexpr std::array<std::uint8_t, 5> kPivApplet{0xA0, 0x00, 0x00, 0x03, 0x08};
constexpr std::size_t kPinBuffer = 8;
constexpr std::size_t kPointSize = 65;
constexpr std::size_t kSecretSize = 32;

constexpr std::uint16_t kOk = 0x9000;
constexpr std::uint16_t kSecurityNotSatisfied = 0x6982;
constexpr std::uint16_t kPinBlocked = 0x6983;
constexpr std::uint16_t kFileNotFound = 0x6A82;
constexpr std::uint16_t kReferenceNotFound = 0x6A88;

// Four digits and the terminator fill the array exactly.
std::string hex4(std::uint16_t sw) {
  char text[5];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(sw));
  return text;
}

std::string hex2(std::uint8_t byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(byte));
  return text;
}

// Zeroes bytes that held the PIN when the scope ends, however it ends.
class Wipe {
 public:
  // Holds a view, so the storage must be declared first and outlive this object.
  explicit Wipe(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
  ~Wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  std::span<std::uint8_t> bytes_;
};

// The card's answers may hold an ECDH secret: every copy of them is wiped before it is freed.
void wipe(piv::tlv::Map& fields) noexcept {
  // Clears the values; the tags stay as they are.
  for (auto& [tag, value] : fields) vesk::kit::crypto::wipe(value);
}

// Appends without leaving the bytes gathered so far behind in a block the vector moves out of.
void append(Bytes& to, std::span<const std::uint8_t> from) {
  // Grows by hand because a plain insert would free the old block with its bytes still in it.
  // Doubling keeps repeated appends cheap: 250 bytes in a capacity of 256, plus 256 more, reserves
  // max(506, 512) = 512.
  if (to.capacity() - to.size() < from.size()) {
    Bytes bigger;
    bigger.reserve(std::max(to.size() + from.size(), 2 * to.capacity()));
    bigger.assign(to.begin(), to.end());
    vesk::kit::crypto::wipe(to);
    to.swap(bigger);
  }
  to.insert(to.end(), from.begin(), from.end());
}

// 65 bytes are the 04 prefix and two 32-byte coordinates. This checks the form, not whether the
// point lies on the curve.
bool is_uncompressed_point(std::span<const std::uint8_t> point) {
  return point.size() == kPointSize && point[0] == 0x04;
}

// The slot's key when the metadata names a P-256 key with an uncompressed point; none otherwise.
std::optional<SlotKey> key_of(std::uint8_t slot, const Bytes& metadata) {
  // The data is nested: field 04 of the metadata is itself a TLV list, and its field 86 holds the
  // point.
  const piv::tlv::Map fields = piv::tlv::parse(metadata);
  const auto algorithm = fields.find(0x01);
  if (algorithm == fields.end() || algorithm->second.empty() || algorithm->second[0] != kAlgorithmP256) {
    return std::nullopt;
  }
  const auto public_key = fields.find(0x04);
  if (public_key == fields.end()) return std::nullopt;
  const piv::tlv::Map key_fields = piv::tlv::parse(public_key->second);
  const auto point = key_fields.find(0x86);
  if (point == key_fields.end() || !is_uncompressed_point(point->second)) return std::nullopt;
  return SlotKey{slot, point->second};
}

}  // namespace

namespace piv {

// The order is the preference, since preferred_slot takes the first match: 9C, the twenty slots 82
// to 95, then 9A, 9E and 9D, 24 in all.
std::vector<std::uint8_t> preferred_slots() {
  std::vector<std::uint8_t> slots{0x9C};
  for (std::uint8_t retired = 0x82; retired <= 0x95; ++retired) slots.push_back(retired);
  slots.insert(slots.end(), {0x9A, 0x9E, 0x9D});
  return slots;
}

// A status of 0 marks a failure found on this side, such as a missing status or result, rather
// than one the card reported.
PivError card(std::uint16_t sw, std::string detail) { return PivError{PivError::Card{sw, std::move(detail)}}; }

}  // namespace piv

PivSession::PivSession(std::shared_ptr<PivTransport> transport) : transport_(std::move(transport)) {}

Bytes PivSession::exchange(std::vector<std::uint8_t> apdu) const {
  // The command is moved into the transport's argument: the session keeps no copy of it.
  Bytes answer = transport_->transmit(std::move(apdu));
  // send reads the last two bytes of each reply without a check of its own and relies on this one.
  if (answer.size() < 2) throw piv::card(0, "The YubiKey sent no status.");
  return answer;
}

piv::Answer PivSession::send(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                             std::span<const std::uint8_t> data, bool want_data) const {
  // The length has to fit in the single byte pushed below.
  if (data.size() > 255) throw PivError{PivError::InvalidInput{"short APDUs only"}};
  std::vector<std::uint8_t> apdu{cla, ins, p1, p2};
  // Without data the length byte is left out too, rather than sent as zero.
  if (!data.empty()) {
    apdu.push_back(static_cast<std::uint8_t>(data.size()));
    apdu.insert(apdu.end(), data.begin(), data.end());
  }
  // As the expected length, 00 asks for up to 256 bytes.
  if (want_data) apdu.push_back(0x00);

  piv::Answer answer;
  Bytes reply = exchange(std::move(apdu));
  const vesk::kit::crypto::WipeAtExit wipe_copies(reply, answer.data);  // answer.data is moved out when returned
  // Status 61xx means more data is waiting, and xx is passed on as the length to fetch. A reply of
  // 256 bytes with 6140, then one of 64 bytes with 9000, gives 320 bytes and status 9000.
  for (int get_responses = 0;; ++get_responses) {
    const std::uint8_t sw1 = reply[reply.size() - 2];
    const std::uint8_t sw2 = reply[reply.size() - 1];
    // Tested before the append, so the gathered data never passes the limit; status bytes do not
    // count.
    if (answer.data.size() + (reply.size() - 2) > piv::kMaxAnswerBytes) {
      throw piv::card(0, "The YubiKey sent an answer that is too long.");
    }
    append(answer.data, std::span<const std::uint8_t>(reply).first(reply.size() - 2));
    if (sw1 != 0x61) {
      answer.sw = static_cast<std::uint16_t>(sw1 << 8 | sw2);
      piv::Answer out;
      out.sw = answer.sw;
      // The swap leaves the guard an empty vector. Returning `answer` itself could let the guard
      // wipe the very bytes being handed to the caller.
      out.data.swap(answer.data);
      return out;
    }
    // The counter equals the follow-ups already sent, so exactly kMaxGetResponses are allowed.
    if (get_responses == piv::kMaxGetResponses) throw piv::card(0, "The YubiKey sent an answer that is too long.");
    // The assignment below may free the old block, so it is wiped first; sw2 was copied out
    // earlier.
    vesk::kit::crypto::wipe(reply);
    reply = exchange({kCla, kInsGetResponse, 0x00, 0x00, sw2});
  }
}

Bytes PivSession::ok(piv::Answer answer, std::string_view step) {
  // The explicit move is needed: a member of a local is otherwise copied on return, leaving a
  // second copy of the data.
  if (answer.sw == kOk) return std::move(answer.data);
  throw piv::card(answer.sw, std::string(step) + " failed (YubiKey status " + hex4(answer.sw) + ").");
}

void PivSession::select() const {
  ok(send(kCla, kInsSelect, 0x04, 0x00, kPivApplet, true), "Opening the YubiKey's PIV applet");
}

std::uint64_t PivSession::serial() const {
  const Bytes data = ok(send(kCla, kInsSerial, 0x00, 0x00, {}, true), "Reading the YubiKey serial");
  std::uint64_t serial = 0;
  // Most significant byte first: 00 BC 61 4E gives 12345678. An answer without data gives 0.
  for (const std::uint8_t byte : data) serial = serial << 8 | byte;  // a YubiKey answers 4 bytes
  return serial;
}

void PivSession::verify_pin(std::string_view pin) const {
  // Refused before anything is sent, so a PIN of the wrong length costs no try on the card. The
  // size is in bytes.
  if (pin.size() < 6 || pin.size() > kPinBuffer) {
    throw PivError{PivError::InvalidInput{"The YubiKey PIN is 6 to 8 characters."}};
  }
  std::uint16_t sw = 0;
  {
    std::array<std::uint8_t, kPinBuffer> buffer;
    const Wipe wipe(buffer);  // right after the exchange, whatever its outcome
    // Short PINs are padded with FF: "123456" goes out as 31 32 33 34 35 36 FF FF.
    buffer.fill(0xFF);
    for (std::size_t i = 0; i < pin.size(); ++i) buffer[i] = static_cast<std::uint8_t>(pin[i]);
    sw = send(kCla, kInsVerify, 0x00, kPinReference, buffer, false).sw;
  }
  if (sw == kOk) return;
  // The low four bits are the tries left: 63C2 gives WrongPin{2}. A blocked PIN is reported as
  // zero tries.
  if ((sw & 0xFFF0) == 0x63C0) throw PivError{PivError::WrongPin{static_cast<std::uint8_t>(sw & 0x0F)}};
  if (sw == kPinBlocked) throw PivError{PivError::WrongPin{0}};
  throw piv::card(sw, "The YubiKey refused the PIN (status " + hex4(sw) + ").");
}

std::optional<SlotKey> PivSession::slot_key(std::uint8_t slot) const {
  piv::Answer answer = send(kCla, kInsMetadata, 0x00, slot, {}, true);
  // Both statuses mean the slot has no key, which is no error. Any other failure throws, which
  // also ends the search in preferred_slot.
  if (answer.sw == kFileNotFound || answer.sw == kReferenceNotFound) return std::nullopt;
  const Bytes metadata = ok(std::move(answer), "Reading slot " + hex2(slot));
  return key_of(slot, metadata);
}

std::optional<SlotKey> PivSession::preferred_slot() const {
  for (const std::uint8_t slot : piv::preferred_slots()) {
    if (auto key = slot_key(slot)) return key;
  }
  return std::nullopt;
}

Bytes PivSession::general_authenticate(std::uint8_t slot, std::uint8_t request_tag,
                                       std::span<const std::uint8_t> data, std::string_view step,
                                       std::string_view no_result) const {
  // The empty field 82 asks the card for the result, and the answer brings it back in 82 inside
  // 7C. A 65-byte point makes 2 + 67 bytes inside and 71 in all, well under the 255 that send
  // accepts.
  Bytes inner = piv::tlv::encode(0x82, {});
  const Bytes request = piv::tlv::encode(request_tag, data);
  inner.insert(inner.end(), request.begin(), request.end());
  const Bytes command = piv::tlv::encode(0x7C, inner);
  piv::Answer answer = send(kCla, kInsGeneralAuthenticate, kAlgorithmP256, slot, command, true);
  if (answer.sw == kSecurityNotSatisfied) {
    throw piv::card(kSecurityNotSatisfied, "The YubiKey wants its PIN (or was not touched in time). Try again.");
  }
  Bytes data_out = ok(std::move(answer), step);
  piv::tlv::Map outer;
  piv::tlv::Map fields;
  // Declared after the three objects it refers to, so it runs before they are destroyed, on the
  // throws below too. The maps are still empty here and are filled later.
  struct WipeAll {
    Bytes& data;
    piv::tlv::Map& outer;
    piv::tlv::Map& fields;
    ~WipeAll() {
      vesk::kit::crypto::wipe(data);
      wipe(outer);
      wipe(fields);
    }
  } wipe_all{data_out, outer, fields};
  outer = piv::tlv::parse(data_out);
  const auto dynamic = outer.find(0x7C);
  if (dynamic == outer.end()) throw piv::card(0, std::string(no_result));
  fields = piv::tlv::parse(dynamic->second);
  const auto result = fields.find(0x82);
  if (result == fields.end()) throw piv::card(0, std::string(no_result));
  Bytes out;
  // Takes the result out of the map without a copy; what is left there is wiped by the guard.
  out.swap(result->second);
  return out;
}

Bytes PivSession::ecdh(std::uint8_t slot, std::span<const std::uint8_t> point) const {
  if (!is_uncompressed_point(point)) {
    throw PivError{PivError::InvalidInput{"PIV ECDH takes an uncompressed P-256 point"}};
  }
  constexpr std::string_view kNoSecret = "The YubiKey returned no secret.";
  Bytes secret = general_authenticate(slot, piv::kEcdhTag, point, "Opening on the YubiKey", kNoSecret);
  // A P-256 shared secret is one 32-byte coordinate. Any other length is wiped before the throw,
  // since it may still hold secret bytes.
  if (secret.size() != kSecretSize) {
    vesk::kit::crypto::wipe(secret);
    throw piv::card(0, std::string(kNoSecret));
  }
  return secret;
}

}  // namespace kestrin
