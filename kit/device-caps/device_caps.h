// The device capability engine's shared vocabulary: the one refusal record
// every check returns, results that carry either a value or a refusal, the
// identifier rule, the hex writer, and a signed Nostr event whose id and
// signature the host has already verified, with its tag readers.
//
// Everything in kit/device-caps/ is pure: times are whole Unix seconds passed
// in, nothing reads a clock, a file or the network, nothing signs, and bad
// input never throws: each check returns its result or a Refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::kit::device_caps {

// The engine's only error: a snake_case code the other side and the audit
// log key on, and one plain sentence (possibly empty) for the person. Besides
// the engine's own codes, its host makes "signer" (a signing failure) and
// "busy" (a call refused at once while too much waits for the box).
struct Refusal {
  std::string code;
  std::string message;

  Refusal(std::string code_, std::string message_) : code(std::move(code_)), message(std::move(message_)) {}
  bool operator==(const Refusal&) const = default;
};

// A check that yields nothing on success: none when it passes.
using Check = std::optional<Refusal>;

// A check's value, or the refusal that stopped it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Refusal refusal) : v_(std::in_place_index<1>, std::move(refusal)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }
  const Refusal& refusal() const { return std::get<1>(v_); }
  // The refusal, or none on success.
  Check check() const { return ok() ? Check{} : Check{refusal()}; }

 private:
  std::variant<T, Refusal> v_;
};

// Identifier form: 1 to 64 bytes of A-Z, a-z, 0-9 and "-".
bool valid_id(std::string_view text);

// Lower-case hexadecimal, two digits a byte.
std::string hex(std::span<const std::uint8_t> bytes);

// A NIP-01 event whose id and signature the host has verified. It has no
// content: the engine reads signed events through their id, signer, time,
// kind and tags only.
struct VerifiedEvent {
  std::string id;
  std::string pubkey;
  std::int64_t created_at = 0;
  std::uint16_t kind = 0;
  std::vector<std::vector<std::string>> tags;

  // The first tag of at least two elements whose name equals `name` byte for
  // byte, or null.
  const std::vector<std::string>* tag(std::string_view name) const;
  // That tag's second element.
  std::optional<std::string> tag1(std::string_view name) const;
  // The second element of every such tag, in tag order.
  std::vector<std::string> tag_values(std::string_view name) const;
};

// The kind of the owner's grant and of the device's consents and revocations.
inline constexpr std::uint16_t kAppDataKind = 30078;

// Helpers the readers of signed events share.

// Exactly 64 characters of 0-9 and a-f.
bool is_key_hex(std::string_view text);
// Equal when ASCII letters are compared without regard to case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);
// One or more ASCII digits with an optional single leading "+" (and, for the
// signed form, "-"); none when the text is not such a number or does not fit.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

}  // namespace vesk::kit::device_caps
