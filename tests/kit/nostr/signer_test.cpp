/*
 * Builds device keys from hex text or at random, signs events with them, and fixes both the
 * results and the exact error texts. Refusals sit in tables of input and expected text run through
 * kit_error_text, which gives "no error" when the call succeeds. Rows with two problems at once
 * settle which check comes first, so the order of the checks is part of what is tested. Signed
 * events come back as JSON text, which is parsed to look at single fields and given whole to
 * verify_event.
 */
#include <gtest/gtest.h>

#include "tests/support/error_detail.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/nostr/nostr.h"
#include "kit/nostr/signer.h"

namespace vesk::kit {
namespace {

// The public key below belongs to this secret, so the two have to be replaced together.
constexpr std::string_view secret_hex = "b7e200be023d6c97e7e8f602a621915d455948d5b475ab4191cd9ebb7bc7374a";
constexpr std::string_view pubkey_hex = "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659";

TEST(DeviceKey, FromHexReportsTheFirstProblem) {
  // An odd length is reported before a bad digit: 63 times "x" fails on its length, 64 times "x"
  // on its digits. The byte count comes after decoding, so 62 digits give 31 bytes and 66 give 33,
  // both refused. White space around the key is dropped before any of this.
  const std::pair<std::string, std::string_view> cases[] = {
      {" \n" + std::string(secret_hex) + " \t", "no error"},
      {std::string(62, '1'), "invalid input: device key must be 32 bytes"},
      {std::string(66, '1'), "invalid input: device key must be 32 bytes"},
      {std::string(64, '0'), "crypto: bad secret key"},
      {std::string(63, '1'), "invalid input: odd hex length"},
      {std::string(63, 'x'), "invalid input: odd hex length"},
      {std::string(64, 'x'), "invalid input: bad hex"},
      {"", "invalid input: device key must be 32 bytes"},
  };
  // The init-capture turns the structured binding into an ordinary reference, since before C++20 a
  // lambda could not capture one by name.
  for (const auto& [text, detail] : cases) EXPECT_EQ(kestrin_test::kit_error_text([&, &text = text] { DeviceKey::from_hex(text); }), detail) << text;
}

TEST(DeviceKey, KeepsItsSecretInLowerCaseAndShowsItsNpub) {
  std::string upper(secret_hex);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto key = DeviceKey::from_hex(upper);
  EXPECT_EQ(key->secret_hex(), secret_hex);
  EXPECT_EQ(key->signer()->pubkey(), pubkey_hex);
  auto a = DeviceKey::generate();
  auto b = DeviceKey::generate();
  EXPECT_NE(a->secret_hex(), b->secret_hex());
  for (const auto& k : {a, b}) {
    EXPECT_TRUE(k->npub().starts_with("npub1"));
    // An npub has 63 characters: "npub", the separator "1", 52 characters for the 256-bit key at 5
    // bits each (51.2 rounded up), and 6 of checksum.
    EXPECT_EQ(k->npub().size(), 63u);
  }
}

TEST(DeviceKey, SignsWithItsOwnKeyAndDefaults) {
  // The caller keeps no hold on the key, so the signer has to stay usable without it.
  auto signer = DeviceKey::from_hex(std::string(secret_hex))->signer();
  // The given pubkey and id are both wrong. The signer has to put its own in their place for the
  // checks below to pass.
  std::string signed_event = signer->sign_event(R"({"created_at":5,"kind":1,"pubkey":"someone else","id":"x"})");
  json::Value v = json::parse(signed_event);
  EXPECT_EQ(*v.find("pubkey")->if_string(), pubkey_hex);
  EXPECT_EQ(json::dump(*v.find("tags")), "[]");
  EXPECT_EQ(*v.find("content")->if_string(), "");
  EXPECT_TRUE(nostr::verify_event(signed_event));
  // Tags that are given come back unchanged, down to the empty string inside a tag and the tag
  // with no items.
  json::Value kept = json::parse(signer->sign_event(R"({"created_at":5,"kind":1,"tags":[["e","x",""],[]],"content":"hi"})"));
  EXPECT_EQ(json::dump(*kept.find("tags")), R"([["e","x",""],[]])");
  EXPECT_EQ(*kept.find("content")->if_string(), "hi");
}

// What no verifier accepts is refused before anything is signed.
TEST(DeviceKey, RefusesMalformedTagsAndContent) {
  auto key = DeviceKey::generate();
  // A missing field takes its default, but one present as null is refused. The checks run in the
  // order created_at, kind, tags, content: with both tags and content set to 7 the tags are
  // blamed, and without a created_at the bad tags are not reached.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"created_at":1,"kind":1,"tags":{"b":1}})", "invalid input: unsigned event has bad tags"},
      {R"({"created_at":1,"kind":1,"tags":null})", "invalid input: unsigned event has bad tags"},
      {R"({"created_at":1,"kind":1,"tags":"e"})", "invalid input: unsigned event has bad tags"},
      {R"({"created_at":1,"kind":1,"tags":["e","x"]})", "invalid input: unsigned event has bad tags"},
      {R"({"created_at":1,"kind":1,"tags":[["e",1]]})", "invalid input: unsigned event has bad tags"},
      {R"({"created_at":1,"kind":1,"tags":[["e",["x"]]]})", "invalid input: unsigned event has bad tags"},
      {R"({"created_at":1,"kind":1,"tags":[["e"],null]})", "invalid input: unsigned event has bad tags"},
      {R"({"created_at":1,"kind":1,"content":7})", "invalid input: unsigned event has bad content"},
      {R"({"created_at":1,"kind":1,"content":null})", "invalid input: unsigned event has bad content"},
      {R"({"created_at":1,"kind":1,"content":["a"]})", "invalid input: unsigned event has bad content"},
      {R"({"created_at":1,"kind":1,"tags":7,"content":7})", "invalid input: unsigned event has bad tags"},
      {R"({"kind":1,"tags":7})", "invalid input: unsigned event has no created_at"},
      {R"({"created_at":1,"tags":7})", "invalid input: unsigned event has no kind"},
      {R"({"created_at":1,"kind":1,"tags":[],"content":""})", "no error"},
      {R"({"created_at":1,"kind":1,"tags":[[]]})", "no error"},
  };
  for (auto [text, detail] : cases) EXPECT_EQ(kestrin_test::kit_error_text([&, &text = text] { key->sign_event(text); }), detail) << text;
}

TEST(DeviceKey, RefusesUnsignedEventsWithoutTimeOrKind) {
  auto key = DeviceKey::generate();
  // The large numbers lie one past their ranges: 9223372036854775808 is 2^63, too big for a signed
  // 64-bit time, and 4294967296 is 2^32, too big for a 32-bit kind. An array at the top has no
  // error of its own and counts as an object without created_at.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"kind":1})", "invalid input: unsigned event has no created_at"},
      {R"({})", "invalid input: unsigned event has no created_at"},
      {R"({"created_at":1.5,"kind":1})", "invalid input: unsigned event has no created_at"},
      {R"({"created_at":9223372036854775808,"kind":1})", "invalid input: unsigned event has no created_at"},
      {R"({"created_at":1,"kind":"1"})", "invalid input: unsigned event has no kind"},
      {R"({"created_at":1,"kind":-1})", "invalid input: unsigned event has no kind"},
      {R"({"created_at":1,"kind":4294967296})", "invalid input: unsigned event has no kind"},
      {R"([1,2])", "invalid input: unsigned event has no created_at"},
  };
  for (auto [text, detail] : cases) EXPECT_EQ(kestrin_test::kit_error_text([&, &text = text] { key->sign_event(text); }), detail) << text;
  // Only the prefix is compared, since the rest is the parser's own wording.
  EXPECT_TRUE(kestrin_test::kit_error_text([&] { key->sign_event("{"); }).starts_with("json: "));
  // The largest kind that fits, 2^32 - 1, is still signed.
  EXPECT_EQ(kestrin_test::kit_error_text([&] { key->sign_event(R"({"created_at":1,"kind":4294967295})"); }), "no error");
}

}  // namespace
}  // namespace vesk::kit
