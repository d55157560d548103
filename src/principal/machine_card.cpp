/*
 * Turns a developer machine state into what its card shows and when to ask about it again. The
 * fixed words come from one table, from which the state's line is picked by visiting the variant.
 * The shell command for a computer without the app is built separately, from the media host and
 * the quoted address. Nothing is kept between calls, so the caller passes in the state, the clock
 * reading and the display flags each time.
 */
#include "src/principal/machine_card.h"

#include "kit/text/media_host.h"
#include "kit/text/sh_quote.h"
#include "kit/text/unicode.h"

namespace kestrin {
namespace {

// Milliseconds, like the three below. This wait is shorter than kMinimum, which bounds only the
// Ready calculation.
constexpr std::int64_t kSoon = 20'000;
constexpr std::int64_t kMinimum = 60'000;
constexpr std::int64_t kMaximum = 1'800'000;
constexpr std::int64_t kRenewAheadMs = 7'200'000;

std::string login_program() { return "https://" + std::string(vesk::kit::media_host) + "/apps/vesk-login/vesk-login"; }

// The address as one shell word; with a blank or an apostrophe the login program asks for it instead.
std::string login_tail(std::string_view email) {
  const std::string_view address = vesk::kit::unicode::trim(email);
  // Trimming comes first, so blanks around an address do no harm; only one inside it drops the
  // argument.
  if (address.empty() || address.find_first_of(" '") != std::string_view::npos) return {};
  return " " + vesk::kit::sh_quote(address);
}

}  // namespace

MachineCopy machine_copy() {
  // The strings are matched to fields by position, so two swapped entries still compile and show
  // the wrong words.
  return MachineCopy{
      "YOUR MACHINE",
      "Checking your machine…",
      "Your machine is still being set up. The command to open it appears here when it is ready.",
      "To open your machine from this device, sign in here with your email.",
      "This device needs approving before it can open your machine. Orik has been asked; this card updates by itself.",
      "Approve this device from VESK Kestrin on one of your other devices (or Orik can). This card updates by itself.",
      "Orik did not approve this device. Ask him if that is a mistake.",
      "This device was signed out. Sign in again to open your machine.",
      "No connection. The command appears when you are back online.",
      "Paste into a terminal on this computer. You have root inside; it can be reset if you break it.",
      "Your machine is ready. Open it from a computer: VESK Kestrin there shows the command, or use vesk-login in any terminal.",
      "Your machine is ready. Open the terminal here, or from a computer: VESK Kestrin there shows the command, or use vesk-login in any terminal.",
      "COPIED · TAP TO CLEAR",
      "MOSH",
      "SSH",
      "COPIED",
      "VESK-LOGIN",
      "On a computer without the app: copy this into its terminal.",
      "wants to open your machine. Only approve it if it is yours.",
      "APPROVE",
      "NOT MINE",
      "Approved.",
      "Signed out. It cannot open your machine.",
      "That did not work. Try again in a moment.",
      "OPEN TERMINAL",
      "Opening your machine…",
      "Your machine. You have root inside; it can be reset if you break it.",
      "The terminal closed.",
      "OPEN AGAIN",
      "BACK",
      "Works until ",
      ", then renews by itself while the app is open.",
  };
}

std::optional<std::string> machine_line(const DevMachineState& state, bool terminal_here, bool terminal_in_app) {
  const MachineCopy copy = machine_copy();
  using S = DevMachineState;
  // The return type is spelled out because std::visit needs the same one for every alternative,
  // while one branch gives nullopt and the others a string.
  return std::visit(
      [&](const auto& s) -> std::optional<std::string> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, S::Unknown>) return copy.checking;
        if constexpr (std::is_same_v<T, S::NeedsEmailSignIn>) return copy.email_only;
        if constexpr (std::is_same_v<T, S::NotDeveloper>) return std::nullopt;
        if constexpr (std::is_same_v<T, S::NoMachine>) return copy.setting_up;
        // Any value other than "owner" gets the wording about the person's other devices.
        if constexpr (std::is_same_v<T, S::Pending>) return s.approve_from == "owner" ? copy.wait_orik : copy.wait_other;
        if constexpr (std::is_same_v<T, S::Refused>) return copy.refused;
        if constexpr (std::is_same_v<T, S::Ready>) {
          if (terminal_here) return copy.ready_here;
          // terminal_in_app counts only when terminal_here is false.
          return terminal_in_app ? copy.ready_phone_terminal : copy.ready_phone;
        }
        if constexpr (std::is_same_v<T, S::Ended>) return copy.ended;
        if constexpr (std::is_same_v<T, S::Offline>) return copy.offline;
      },
      state.value);
}

std::string vesk_login_line(const std::string& email) {
  // With -f curl fails on an HTTP error, and && then keeps sh from running.
  return "curl -fsSLo ~/vesk-login " + login_program() + " && sh ~/vesk-login mosh" + login_tail(email);
}

std::int64_t machine_next_sync_ms(const DevMachineState& state, std::int64_t now_secs, bool others_waiting) {
  // Checked first, so a waiting device shortens the wait even when this one is Ready.
  if (others_waiting) return kSoon;
  if (const auto* ready = std::get_if<DevMachineState::Ready>(&state.value)) {
    // Exact: a certificate end and a clock from the shell may lie anywhere in the i64 range, so the seconds left
    // are compared with the two bounds before any product is formed.
    std::int64_t left = 0;
    if (__builtin_sub_overflow(ready->valid_before, now_secs, &left)) {
      // The difference overflows only when the two times are hugely far apart, so their order
      // alone picks the bound.
      return ready->valid_before > now_secs ? kMaximum : kMinimum;
    }
    // The bounds are 9000 and 7260 seconds left. Between them the product is small: 8000 seconds
    // left gives 8,000,000 - 7,200,000 = 800,000 ms.
    if (left >= (kMaximum + kRenewAheadMs) / 1000) return kMaximum;
    if (left <= (kMinimum + kRenewAheadMs) / 1000) return kMinimum;
    return left * 1000 - kRenewAheadMs;
  }
  const bool soon = std::holds_alternative<DevMachineState::Unknown>(state.value) ||
                    std::holds_alternative<DevMachineState::Pending>(state.value) ||
                    std::holds_alternative<DevMachineState::Offline>(state.value);
  // NoMachine, Refused and Ended are among the states that wait the full thirty minutes.
  return soon ? kSoon : kMaximum;
}

}  // namespace kestrin
