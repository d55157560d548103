/*
 * Checks how events are serialised, hashed, signed and verified, both against fixed strings and
 * against independent implementations run as child processes. The peers take a JSON batch on
 * stdin, and their answers are matched to the local results by position, so requests and
 * expectations have to be pushed in the same order. The later tests alter a verified event one
 * member at a time and check the errors of the exported functions, which take JSON text and hex.
 */
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/error_detail.h"
#include "kit/nostr/events.h"
#include "kit/crypto/hex.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/nostr/nostr.h"
#include "kit/crypto/schnorr.h"
#include "kit/crypto/sha256.h"

namespace vesk::kit::crypto::events {
namespace {

using kestrin_test::peer_path;
using kestrin_test::run_peer;

// This secret and the public key below belong together: the signing tests verify against the pair,
// and the export test derives one from the other.
constexpr std::string_view secret_hex = "b7e200be023d6c97e7e8f602a621915d455948d5b475ab4191cd9ebb7bc7374a";
constexpr std::string_view pubkey_hex = "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659";

std::vector<std::uint8_t> secret() { return from_hex(secret_hex); }

// Contents whose escaping the id depends on.
const std::string tricky_contents[] = {
    "",
    "plain",
    "line\nfeed",
    std::string("one\x01two", 7),
    "a/b</script>",
    "del\x7f",
    "emoji \xF0\x9F\x98\x80 and \xC3\xA9",
    "quote \" backslash \\ tab \t cr \r ff \f bs \b",
    std::string("nul\0byte", 8),
    "\xE2\x80\xA8 line separator",
};

// The raw string leaves the escapes to the JSON parser, so the tags hold a real newline, control
// character, DEL and emoji. The empty last tag covers a tag without members.
json::Value string_tags() {
  return json::parse(R"([["e","x\ny"],["p","a/b","\u0001"],["t","\u007f\ud83d\ude00"],[]])");
}

// Builds the event without id and sig; the peer computes those itself when it hashes or signs.
json::Value event_json(std::string_view pubkey, std::int64_t created_at, std::uint32_t kind, const json::Value& tags,
                       std::string_view content) {
  json::Value e = json::Value::object();
  e.set("pubkey", json::Value(pubkey));
  e.set("created_at", json::Value(static_cast<long long>(created_at)));
  e.set("kind", json::Value(static_cast<unsigned long long>(kind)));
  e.set("tags", tags);
  e.set("content", json::Value(content));
  return e;
}

// Asks nostr-tools; one answer per request.
std::vector<json::Value> ask_nostr_tools(const json::Value& requests) {
  // The whole batch goes to a single node process, which saves starting one per event.
  std::string out = run_peer({"node", peer_path("nostr-peer.mjs")}, json::dump(requests));
  json::Value answers = json::parse(out);
  // Returns a copy of the array, since `answers` ends with this function.
  return *answers.if_array();
}

TEST(NostrEvent, SerialisationEscapesExactly) {
  auto empty = json::Value::array();
  // The expected text is a raw string: the newline in the content must come out as a backslash and
  // an n.
  EXPECT_EQ(serialise("pk", 1, 1, empty, "a\nb"), R"([0,"pk",1,1,[],"a\nb"])");
  EXPECT_EQ(serialise("pk", 1, 1, empty, std::string("\x01", 1)), R"([0,"pk",1,1,[],"\u0001"])");
  // A slash and DEL stay as they are. The numbers cover a negative time and 4294967295, the
  // largest 32-bit kind.
  EXPECT_EQ(serialise("pk", -5, 4294967295u, empty, "/\x7f"), "[0,\"pk\",-5,4294967295,[],\"/\x7f\"]");
  EXPECT_EQ(serialise("PK", 0, 0, json::parse(R"([["b",{"z":1,"a":[true,null]}]])"), "\x1f\b"),
            R"([0,"PK",0,0,[["b",{"a":[true,null],"z":1}]],"\u001f\b"])");
}

TEST(NostrEvent, IdsMatchNostrTools) {
  json::Value requests = json::Value::array();
  std::vector<std::string> ours;
  for (const auto& content : tricky_contents) {
    // Ten contents with two tag sets make 20 requests, and `ours` gets its id in the same pass, so
    // index i means the same event on both sides.
    for (const auto& tags : {json::Value::array(), string_tags()}) {
      json::Value req = json::Value::object();
      req.set("op", "hash");
      req.set("event", event_json(pubkey_hex, 1700000000, 1, tags, content));
      requests.push(std::move(req));
      ours.push_back(id(pubkey_hex, 1700000000, 1, tags, content));
    }
  }
  auto answers = ask_nostr_tools(requests);
  // The loop below indexes both lists with i, so a peer that answered too few requests has to end
  // the test here.
  ASSERT_EQ(answers.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const json::Value* theirs = answers[i].find("id");
    ASSERT_TRUE(theirs && theirs->if_string()) << json::dump(answers[i]);
    EXPECT_EQ(*theirs->if_string(), ours[i]) << json::dump(*requests.if_array()->at(i).find("event"));
  }
}

TEST(NostrEvent, TagsHoldingObjectsHashLikeSortedCompactJson) {
  // nostr-tools refuses such tags; Python's json module writes the same serialisation.
  const std::string script = R"(
import hashlib, json, sys
for e in json.load(sys.stdin):
    text = json.dumps([0] + e, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    print(hashlib.sha256(text.encode("utf-8")).hexdigest())
)";
  // The texts cover nested objects, tags that are themselves an object, keys outside ASCII and
  // plain scalars. In the third, sorting puts "e" first, then "é", then the emoji.
  const char* tag_texts[] = {
      R"([["x",{"b":1,"a":{"d":"\n","c":[1,2]}}]])",
      R"({"z":"\u0001","a":"/"})",
      R"([[{"\u00e9":1,"e":2,"\ud83d\ude00":3}]])",
      R"([[-12,0,true,false,null]])",
  };
  json::Value input = json::Value::array();
  std::vector<std::string> ours;
  for (const char* text : tag_texts) {
    json::Value tags = json::parse(text);
    // A row holds the serialisation without its leading 0, which the script prepends: [pubkey, 7,
    // 30078, tags, content] becomes [0, pubkey, 7, 30078, tags, content].
    json::Value row = json::Value::array();
    row.push(json::Value(pubkey_hex));
    row.push(json::Value(7));
    row.push(json::Value(30078));
    row.push(tags);
    row.push(json::Value("c\x7f\n"));
    input.push(std::move(row));
    ours.push_back(id(pubkey_hex, 7, 30078, tags, "c\x7f\n"));
  }
  std::string out = run_peer({"python3", "-c", script}, json::dump(input));
  std::string expected;
  // Python's print ends each digest with a newline, so the expected text has one after every id,
  // the last included.
  for (const auto& o : ours) expected += o + "\n";
  EXPECT_EQ(out, expected);
}

TEST(NostrEvent, OurSignaturesVerifyInNostrToolsAndTheirsInOurs) {
  json::Value requests = json::Value::array();
  std::vector<std::string> signed_events;
  for (const auto& content : tricky_contents) {
    signed_events.push_back(sign(secret(), 1700000000, 1, string_tags(), content));
    json::Value req = json::Value::object();
    req.set("op", "verify");
    req.set("event", json::parse(signed_events.back()));
    requests.push(std::move(req));
    // The template has an empty pubkey, so the key that verifies below has to come from the peer,
    // derived from the secret.
    json::Value template_event = event_json("", 1700000001, 7, string_tags(), content);
    json::Value sign_req = json::Value::object();
    sign_req.set("op", "sign");
    sign_req.set("secret", json::Value(secret_hex));
    sign_req.set("event", template_event);
    requests.push(std::move(sign_req));
  }
  auto answers = ask_nostr_tools(requests);
  ASSERT_EQ(answers.size(), requests.if_array()->size());
  // Each content pushed a verify request and then a sign request, so answers come in pairs:
  // answers 6 and 7 belong to signed_events[3].
  for (std::size_t i = 0; i < answers.size(); i += 2) {
    EXPECT_EQ(json::dump(answers[i]), R"({"ok":true})") << signed_events[i / 2];
    const json::Value* theirs = answers[i + 1].find("event");
    ASSERT_TRUE(theirs) << json::dump(answers[i + 1]);
    // Checks the peer's event as a parsed value and again as text through the exported function.
    EXPECT_TRUE(verify_value(*theirs)) << json::dump(*theirs);
    EXPECT_TRUE(nostr::verify_event(json::dump(*theirs)));
  }
}

TEST(NostrEvent, SignedJsonHasTheMembersInOrderAndVerifies) {
  std::string text = sign(secret(), 1, 1, json::Value::array(), "hi");
  json::Value v = json::parse(text);
  // Fixes the whole text up to the signature. The signature itself cannot be written down here,
  // because it differs from one signing to the next.
  std::string expected_prefix = R"({"id":")" + id(pubkey_hex, 1, 1, json::Value::array(), "hi") +
                                R"(","pubkey":")" + std::string(pubkey_hex) +
                                R"(","created_at":1,"kind":1,"tags":[],"content":"hi","sig":")";
  EXPECT_TRUE(text.starts_with(expected_prefix)) << text;
  EXPECT_TRUE(verify_value(v));
  std::string again = sign(secret(), 1, 1, json::Value::array(), "hi");
  // The id and the other members follow from the same inputs, so the difference lies in the
  // signature: signing uses fresh randomness.
  EXPECT_NE(again, text);
  EXPECT_TRUE(nostr::verify_event(again));
}

TEST(NostrEvent, VerificationFailsOnAnyChange) {
  json::Value good = json::parse(sign(secret(), 5, 1, string_tags(), "x"));
  // Without this check the refusals below would prove nothing, as an event that never verified
  // would pass them too.
  ASSERT_TRUE(verify_value(good));
  // Works on a copy, so each case differs from the verified event in one member and the cases do
  // not build on each other.
  auto changed = [&](std::string_view member, json::Value value) {
    json::Value v = good;
    v.set(std::string(member), std::move(value));
    return v;
  };
  const std::string id_text = *good.find("id")->if_string();
  const std::string sig_text = *good.find("sig")->if_string();
  // Upper case denotes the same 32 bytes, so this case shows that the id is compared as lower-case
  // text.
  std::string upper_id = id_text;
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other_sig = sig_text;
  // Replaces the first digit by another valid hex digit: the length and the alphabet stay right,
  // and the signature check has to refuse it.
  other_sig[0] = other_sig[0] == '0' ? '1' : '0';
  const std::pair<const char*, json::Value> cases[] = {
      {"upper-case id", changed("id", json::Value(upper_id))},
      {"127-digit sig", changed("sig", json::Value(sig_text.substr(1)))},
      {"other sig", changed("sig", json::Value(other_sig))},
      {"non-hex sig", changed("sig", json::Value(std::string(128, 'z')))},
      {"content", changed("content", json::Value("y"))},
      {"kind", changed("kind", json::Value(2))},
      {"created_at", changed("created_at", json::Value(6))},
      {"tags", changed("tags", json::Value::array())},
      {"kind 2^32", changed("kind", json::Value(4294967296ull))},
      {"created_at 1.5", changed("created_at", json::Value(1.5))},
      {"tags object", changed("tags", json::Value::object())},
      {"pubkey number", changed("pubkey", json::Value(1))},
      {"not an object", json::Value::array()},
  };
  for (const auto& [name, value] : cases) {
    EXPECT_FALSE(verify_value(value)) << name;
    // The same value as text must give the same answer, so a change in dumping or parsing cannot
    // let a case through.
    EXPECT_FALSE(nostr::verify_event(json::dump(value))) << name;
  }
  // Verification would fail on the changed hash anyway; asking the parser directly shows that
  // these values are refused there. 4294967296 is one more than a 32-bit kind can hold, and 1.5 is
  // no whole second.
  EXPECT_FALSE(Parsed::from_value(changed("kind", json::Value(4294967296ull))).has_value());
  EXPECT_FALSE(Parsed::from_value(changed("created_at", json::Value(1.5))).has_value());
  EXPECT_FALSE(Parsed::from_value(changed("tags", json::Value::object())).has_value());
  // An unknown member does not stop an event from being parsed.
  EXPECT_TRUE(Parsed::from_value(changed("extra", json::Value(1))).has_value());
}

TEST(NostrEvent, ExportsReportTheirErrors) {
  EXPECT_FALSE(nostr::verify_event("not json"));
  // 200 nested arrays must end in a plain false, not in an exception or an exhausted stack.
  EXPECT_FALSE(nostr::verify_event(std::string(200, '[') + std::string(200, ']')));
  // Only the prefix is compared; the rest is the JSON parser's own wording.
  EXPECT_TRUE(kestrin_test::kit_error_text([] { nostr::sign_event(std::string(secret_hex), 1, 1, "[", ""); }).starts_with("json: "));
  // 62 digits decode to 31 bytes, so this passes the hex step and is refused as a key.
  EXPECT_EQ(kestrin_test::kit_error_text([] { nostr::sign_event(std::string(62, '1'), 1, 1, "[]", ""); }), "crypto: bad secret key");
  // "xyz" has an odd length as well as bad digits, and the length is reported first.
  EXPECT_EQ(kestrin_test::kit_error_text([] { nostr::sign_event("xyz", 1, 1, "[]", ""); }), "invalid input: odd hex length");
  // Tags must be an array of arrays of strings. The cases break this at the top level, at a tag,
  // at a tag's member, and at a second tag after a good one.
  for (const std::string tags : {"{}", "null", "[\"e\"]", "[[\"e\",1]]", "[[\"e\"],{}]"}) {
    EXPECT_EQ(kestrin_test::kit_error_text([&] { nostr::sign_event(std::string(secret_hex), 1, 1, tags, ""); }),
              "invalid input: unsigned event has bad tags")
        << tags;
  }
  // Secret and tags are both wrong: the secret's error wins, so the order of the checks is part of
  // what callers see.
  EXPECT_EQ(kestrin_test::kit_error_text([] { nostr::sign_event("xyz", 1, 1, "{}", ""); }), "invalid input: odd hex length");
  EXPECT_EQ(kestrin_test::kit_error_text([] { nostr::public_key_hex(std::string(64, '0')); }), "crypto: bad secret key");
  EXPECT_EQ(nostr::public_key_hex(std::string(secret_hex)), pubkey_hex);
  // An empty tag list is valid and has to come out as [], not be dropped.
  json::Value signed_event = json::parse(nostr::sign_event(std::string(secret_hex), 1, 1, "[]", ""));
  EXPECT_EQ(json::dump(*signed_event.find("tags")), "[]");
  std::string random = nostr::random_secret_hex();
  EXPECT_EQ(random.size(), 64u);
  EXPECT_EQ(nostr::public_key_hex(random).size(), 64u);
}

}  // namespace
}  // namespace vesk::kit::crypto::events
