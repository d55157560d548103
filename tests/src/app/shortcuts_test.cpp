// The app's own links and the shortcut they ask for, and the exported shortcut interface.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/app/shortcuts.h"
#include "tests/support/ffi_support.h"

namespace kestrin::app {
namespace {

using namespace kestrin_test;

// Feeds link texts to three parsers and checks the optional Shortcut that each returns, then
// repeats a gate link through the exported C functions. Expected values come from gate() and
// sign(), with kNone for a text that is refused, and check_rows runs one parser over a table. The
// export test also registers a callback table, which has to happen before it asks for a listener
// handle.
const std::string kUuid = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
// The same id in capitals. Sign links return it in lower case, while gate links keep the capitals.
const std::string kUuidCaps = "0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B";

std::optional<Shortcut> gate(std::optional<std::string> id, bool talk) {
  return Shortcut{Shortcut::OpenGate{std::move(id), talk}};
}
std::optional<Shortcut> sign(std::string id) { return Shortcut{Shortcut::OpenSign{std::move(id)}}; }
const std::optional<Shortcut> kNone;

struct Row {
  std::string uri;
  std::optional<Shortcut> want;
};

// Uses EXPECT so that one bad row does not hide the rest. The brackets in the message make leading
// and trailing spaces visible.
void check_rows(std::optional<Shortcut> (*parse)(const std::string&), const std::vector<Row>& rows) {
  for (const auto& row : rows) EXPECT_EQ(parse(row.uri), row.want) << "uri: [" << row.uri << "]";
}

TEST(AppLinks, RecoveryLinks) {
  const auto cosign = std::optional<Shortcut>{Shortcut{Shortcut::OpenCosign{}}};
  // Outer whitespace, trailing slashes and a query are ignored, but a fragment or a different case
  // is refused. The last row shows that this parser also accepts sign links.
  check_rows(dr_link_parse, {
      {"zizizirirav://dr/cosign", cosign},
      {"zizizirirav://dr/cosign/", cosign},
      {"zizizirirav://dr/cosign//", cosign},
      {"zizizirirav://dr/cosign?from=push", cosign},
      {"  zizizirirav://dr/cosign?from=push \n", cosign},
      {"zizizirirav://dr/rescue", Shortcut{Shortcut::OpenRescue{}}},
      {"zizizirirav://dr/Cosign", kNone},
      {"zizizirirav://dr/cosign#x", kNone},
      {"ZIZIZIRIRAV://dr/cosign", kNone},
      {"", kNone},
      {"zizizirirav://sign/" + kUuidCaps, sign(kUuid)},
  });
}

TEST(AppLinks, SignLinks) {
  const std::string link = "zizizirirav://sign/" + kUuid;
  const std::string other = "zizizirirav://sign/11111111-2222-3333-4444-555555555555";
  // The text must begin with the link once trimmed. Repeating the same id is harmless, but two
  // different ids are ambiguous and give nothing.
  check_rows(sign_link_parse, {
      {link, sign(kUuid)},
      {" " + link + "\t", sign(kUuid)},
      {link + "?x=1", sign(kUuid)},
      {link + " and " + link, sign(kUuid)},
      {link + " and " + other, kNone},
      {"open " + link, kNone},
      {"zizizirirav://sign/abc", kNone},
      {"zizizirirav://dr/cosign", kNone},
  });
}

TEST(AppLinks, GateLinks) {
  const std::string base = "zizizirirav://gates/";
  const std::string eight = "aBcD1234";
  const std::string sixty_four(64, 'F');
  // An unusable id does not refuse the link: it still opens the gates, without an id and with talk
  // off. Hex ids of 8 and 64 digits pass, while 7 and 65 fail, as do g and the underscore. The
  // talk segment must be lower case, and anything after it is ignored. The id keeps its case.
  check_rows(gate_link_parse, {
      {"zizizirirav://gates", gate(std::nullopt, false)},
      {"zizizirirav://gates/", gate(std::nullopt, false)},
      {"zizizirirav:///gates", gate(std::nullopt, false)},
      {" zizizirirav://gates?x=1 ", gate(std::nullopt, false)},
      {base + kUuid, gate(kUuid, false)},
      {base + kUuid + "/talk", gate(kUuid, true)},
      {base + kUuid + "/talk/more?x=/y", gate(kUuid, true)},
      {base + kUuid + "/TALK", gate(kUuid, false)},
      {base + eight + "/talk", gate(eight, true)},
      {base + sixty_four, gate(sixty_four, false)},
      {base + "abcdef1/talk", gate(std::nullopt, false)},
      {base + std::string(65, 'a') + "/talk", gate(std::nullopt, false)},
      {base + "abcdefg1/talk", gate(std::nullopt, false)},
      {base + "abcd_ef1/talk", gate(std::nullopt, false)},
      {"zizizirirav://gate/x", kNone},
      {"zizizirirav://Gates", kNone},
      {"https://example.com/gates", kNone},
      {"gates/" + kUuid, kNone},
  });
}

TEST(AppLinks, TalkLinkRoundTrips) {
  EXPECT_EQ(gate_link_talk(""), "zizizirirav://gates//talk");
  // The builder only joins text and does not check the id; judging it is left to the parser.
  EXPECT_EQ(gate_link_talk("not an id"), "zizizirirav://gates/not an id/talk");
  EXPECT_EQ(gate_link_parse(gate_link_talk(kUuidCaps)), gate(kUuidCaps, true));
}

// Fails the test if called: a value that cannot be decoded has to be stopped before it reaches the
// shell.
void shell_on_shortcut(uint64_t, KestrinBuffer, void*, KestrinCallStatus*) { ADD_FAILURE() << "reached the shell"; }
void shell_on_help(uint64_t, int8_t, KestrinBuffer, void*, KestrinCallStatus*) {}
void shell_release(uint64_t) {}
// Lives at namespace scope, so the address handed over at registration stays valid after the test
// returns.
const KestrinCallbackTable_kestrin_core_ShortcutListener kListener{shell_on_shortcut, shell_on_help, shell_release};

TEST(ShortcutExports, GateLinkAndAnOutOfRangeShortcut) {
  auto st = fresh_status();
  const auto parsed = decoded<std::optional<Shortcut>>(
      kestrin_ffi_kestrin_core_fn_func_gate_link_parse(buffer_of("zizizirirav://gates/" + kUuid + "/talk"), &st));
  ASSERT_EQ(st.code, 0);
  EXPECT_EQ(parsed, gate(kUuid, true));

  // The status is shared between calls, so it is reset to keep the earlier result out of the next
  // check.
  st = fresh_status();
  kestrin_ffi_kestrin_core_fn_init_callback_shortcutlistener(&kListener);
  void* listener = kestrin_ffi_kestrin_core_fn_func_probe_handle_shortcut_listener(1, &st);
  ASSERT_EQ(st.code, 0);
  // The four bytes are a big-endian 23, a position that no Shortcut has.
  kestrin_ffi_kestrin_core_fn_method_shortcutlistener_on_shortcut(listener, buffer_of(std::vector<uint8_t>{0, 0, 0, 23}),
                                                                   &st);
  ASSERT_EQ(st.code, 2);
  // Only the end of the text is compared, which leaves room for a prefix before the decoder's own
  // message.
  EXPECT_TRUE(fault_text(st).ends_with("Invalid Shortcut enum value: 23")) << fault_text(st);
}

}  // namespace
}  // namespace kestrin::app
