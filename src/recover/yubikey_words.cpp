// The YubiKey plugin's error texts in the screen's words. Pure.
#include <charconv>
#include <limits>

#include "kit/text/unicode.h"
#include "src/recover/yubikey_unlock.h"

namespace kestrin::recover::yubikey_unlock {
namespace {

namespace unicode = vesk::kit::unicode;

constexpr std::size_t kShownChars = 160;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Called only with a count of 1 or more, since describe answers a count of 0 with the locked text
// first. Only 1 takes the singular: "1 try", "2 tries".
std::string wrong_pin(std::int32_t tries) {
  return "Wrong PIN. " + std::to_string(tries) + (tries == 1 ? " try" : " tries") +
         " left before the YubiKey locks: check it before trying again.";
}

std::string not_this_key(std::optional<std::uint32_t> serial) {
  if (!serial) return "This is not the YubiKey this guide is locked to.";
  return "This is not the YubiKey this guide is locked to (serial " + std::to_string(*serial) + ").";
}

}  // namespace

// Reads just the run of digits after the marker, so "tries: 3, wrong PIN" gives 3. A sign or any
// other non-digit in that place gives none, so a result is never negative.
std::optional<std::int32_t> tries_left(std::string_view error) {
  constexpr std::string_view kMarker = "tries:";
  const std::size_t at = error.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = error.substr(at + kMarker.size());
  rest = unicode::trim_start(rest);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, fault] = std::from_chars(rest.data(), rest.data() + digits, value);
  // A run of digits above 2147483647 makes from_chars report out of range. That gives none, and
  // describe goes on as if no count had been named.
  if (fault != std::errc() || end != rest.data() + digits) return std::nullopt;
  return value;
}

// The order of the tests decides when a text fits several: a lock wins over a count, and a count
// wins over the phrases below it. A text with "tries: 2" and "Failed to decrypt" therefore gets
// the wrong PIN answer.
std::string describe(std::string_view error, std::optional<std::uint32_t> serial) {
  const std::optional<std::int32_t> tries = tries_left(error);
  // "PinLocked" is matched in this exact case, "blocked" in any case.
  if ((tries && *tries < 1) || contains(error, "PinLocked") || contains(unicode::to_lower(error), "blocked")) {
    return "The YubiKey's PIN is locked after too many wrong tries. Use the paper recovery sheet below instead.";
  }
  if (tries) return wrong_pin(*tries);
  if (contains(error, "Timed out")) return "The YubiKey was not plugged in in time. Plug it in, then try again.";
  if (contains(error, "Could not find") || contains(error, "Could not open")) {
    return "Could not reach the YubiKey. Unplug it, plug it back in, then try again.";
  }
  if (contains(error, "did not match")) return not_this_key(serial);
  if (contains(error, "PIN is required")) return "Cancelled: no PIN was given.";
  if (contains(error, "Failed to decrypt")) {
    return "The YubiKey refused to open the file. If it was flashing, try again and touch it.";
  }
  // An unmatched text is shown as the plugin gave it, cut to its first kShownChars characters.
  return "The YubiKey could not open the file: " + std::string(unicode::first_chars(error, kShownChars));
}

std::string describe(std::string error) {
  const std::optional<Escrow> copy = escrow();
  return describe(error, copy ? std::optional<std::uint32_t>(copy->serial) : std::nullopt);
}

}  // namespace kestrin::recover::yubikey_unlock
