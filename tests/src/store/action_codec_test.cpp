// Actions and the store's records cross the interface in its byte encoding.
#include <gtest/gtest.h>

#include <set>

#include "src/store/actions.h"
#include "tests/support/ffi_support.h"

namespace kestrin {
namespace {

using Bytes = std::vector<uint8_t>;

// Checks the byte encoding of actions in both directions. every_action supplies one sample of each
// variant, and each sample is encoded and decoded by the test helpers and also sent through the
// exported echo function. int32_be, string_bytes and operator+ build byte strings by hand, so that
// the layout is pinned independently of the encoder and out-of-range input can be made. The
// samples stand in tag order from 1 to 50, which is the numbering the refusal rows use.
std::vector<Action> every_action() {
  const CallFailure failure{503, true, true, "d"};
  SessionPrefs prefs{true, true, false, false, false, false, "recent"};
  StateFrame frame;
  frame.ts = 9;
  frame.sessions.push_back(SessionEntry{.name = "claude1", .created = "c", .generation = 4});
  frame.focus = "claude1";
  return {
      Action::Select{"s", true},          Action::OpenChat{"s"},
      Action::ChatBack{},                 Action::OpenTerminal{"s"},
      Action::CloseOverlay{},             Action::OpenFullscreen{},
      Action::SetWindowWidth{1234.5f},    Action::SetWideLayout{true},
      Action::ExtendPanes{-7, true},      Action::TogglePane{"s", true},
      Action::FocusPane{"s"},             Action::CollapsePanes{},
      Action::SetPaneMode{"s", true},     Action::SetPane{Pane::Right},
      Action::Navigate{INT32_MIN},        Action::CycleChat{3},
      Action::MarkNew{"s"},               Action::SetPrefs{prefs},
      Action::Rename{"s", "l"},           Action::ForceIdle{"s"},
      Action::CloseTap{"s"},              Action::CloseReset{"s"},
      Action::Kill{"s", true, true},      Action::WakeAll{},
      Action::ClearError{},               Action::RetryNow{},
      Action::UserActivity{},             Action::Typing{},
      Action::SetTextFocus{true},         Action::SetDictating{true},
      Action::Launched{"s"},              Action::OpenGateSession{"g"},
      Action::DismissToast{UINT64_MAX},   Action::Frame{frame},
      Action::Alive{},                    Action::Tick{},
      Action::PrefsLoaded{prefs},         Action::HealTasks{{{"heal-a", HealTaskInfo{"t", "s"}}}},
      Action::StuckCheck{},               Action::CloseTimer{"s", 7, CloseStage::Force},
      Action::ForcedIdleEnd{"s"},         Action::NewSessionExpired{"s"},
      Action::PendingDeleteEnd{"s"},      Action::InjectFailed{"s", InjectPurpose::CloseReset, failure},
      Action::KillDone{"s"},              Action::KillFailed{"s", failure},
      Action::ActionFailed{"w", failure}, Action::GateSessionOpened{"s"},
      Action::GateSessionFailed{failure}, Action::WakeAllDone{true},
  };
}

// Most significant byte first. The cast to unsigned makes the shifts well defined for negative
// values: -1 becomes four bytes of FF.
Bytes int32_be(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
}

// Takes the left side by value and appends to that copy, so a chain of pieces reads in the order
// in which the bytes are laid out.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A string is its length in bytes as a 32-bit number and then the bytes, with no closing zero:
// "ab" gives 00 00 00 02 61 62.
Bytes string_bytes(const std::string& s) {
  return int32_be(static_cast<int32_t>(s.size())) + Bytes(s.begin(), s.end());
}

TEST(ActionCodec, EveryVariantRoundTrips) {
  const auto actions = every_action();
  std::set<size_t> variants;
  for (const auto& a : actions) variants.insert(a.value.index());
  // Fifty different variants among fifty samples means that none is missing or doubled. A new
  // Action variant needs a sample in every_action and a higher number in both checks.
  ASSERT_EQ(variants.size(), 50u);
  ASSERT_EQ(actions.size(), 50u);
  for (const auto& action : actions) {
    EXPECT_EQ(kestrin_test::decoded<Action>(kestrin_test::encoded(action)), action) << action;
    auto st = kestrin_test::fresh_status();
    // The same value now passes through the exported function, which has to decode its argument
    // and encode its result, so the library's side is tested along with the helpers.
    const auto echoed = kestrin_test::decoded<Action>(
        kestrin_ffi_kestrin_core_fn_func_probe_echo_action(kestrin_test::encoded(action), &st));
    EXPECT_EQ(st.code, 0) << action;
    EXPECT_EQ(echoed, action);
  }
  const Bytes select = kestrin_test::bytes_of(kestrin_test::encoded(Action{Action::Select{"ab", true}}));
  // The layout byte by byte: tag 1, a presence byte 1 for the optional name, the name itself and
  // one byte for the flag, 12 bytes in all.
  EXPECT_EQ(select, int32_be(1) + Bytes{1} + string_bytes("ab") + Bytes{1});
}

TEST(ActionCodec, RefusesWhatIsOutOfRange) {
  struct Row {
    Bytes bytes;
    std::string text;
  };
  // Tags and enum values count from 1, so 0 is refused just as 51 is. The row for tag 40 is well
  // formed up to its last number: a name, an eight-byte number, a presence byte and then the stage
  // 4, which does not exist. Tag 36 has no fields, so a single byte after it is left over and
  // refused.
  const Row rows[] = {
      {int32_be(51), "Failed to convert arg 'action': Invalid Action enum value: 51"},
      {int32_be(0), "Failed to convert arg 'action': Invalid Action enum value: 0"},
      {int32_be(-1), "Failed to convert arg 'action': Invalid Action enum value: -1"},
      {int32_be(14) + int32_be(3), "Failed to convert arg 'action': Invalid Pane enum value: 3"},
      {int32_be(40) + string_bytes("s") + Bytes(8, 0) + Bytes{1} + int32_be(4),
       "Failed to convert arg 'action': Invalid CloseStage enum value: 4"},
      {int32_be(44) + string_bytes("s") + int32_be(0),
       "Failed to convert arg 'action': Invalid InjectPurpose enum value: 0"},
      {int32_be(36) + Bytes{0}, "Failed to convert arg 'action': 1 byte left over in buffer after reading the value"},
  };
  for (const auto& row : rows) {
    auto st = kestrin_test::fresh_status();
    // The call fails, but its returned buffer is still handed back to free_buffer. The outcome is
    // read from the status alone.
    vesk::kit::ffi::free_buffer(
        kestrin_ffi_kestrin_core_fn_func_probe_echo_action(kestrin_test::buffer_of(row.bytes), &st));
    // Stops at a wrong code, because the next line takes the error text out of the status and that
    // only makes sense after this failure.
    ASSERT_EQ(st.code, 2) << row.text;
    EXPECT_EQ(kestrin_test::fault_text(st), row.text);
  }
}

}  // namespace
}  // namespace kestrin
