// The rescue family's shared rules: the printable-text rule, the tags builder, the signer's-answer check on
// events signed by nostr-tools, the 32-byte readers and the lenient member readers.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "src/rescue/e2e.h"
#include "src/rescue/lenient_readers.h"
#include "src/rescue/signed_events.h"
#include "tests/support/child_process.h"
#include "tests/support/rescue_support.h"

namespace {

namespace json = vesk::kit::json;
using kestrin_test::failure_text;

// Space and tilde are the two ends of the printable range, and 0x1f and 0x7f lie just outside it.
// The two bytes of an accented letter are refused as well, and so is empty text. The text with a
// NUL is built with its length, since a plain literal would end at the NUL.
TEST(RescuePrintable, OnlyPrintableAsciiWithoutQuoteOrBackslash) {
  const struct {
    std::string text;
    bool printable;
  } cases[] = {
      {"", false},         {" ", true},         {"abc-XYZ_09~!", true}, {"a\"b", false}, {"a\\b", false},
      {"a\tb", false},     {"caf\xc3\xa9", false}, {"\x7f", false},      {"\x1f", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    // The text is shown as JSON on failure, so that control characters can be seen in the message.
    EXPECT_EQ(kestrin::rescue::printable(c.text), c.printable) << json::dump(json::Value(c.text));
    EXPECT_EQ(kestrin::rescue::rescue_printable(c.text), c.printable);
  }
}

// Pairs are neither sorted nor merged: the two z tags stay apart, with a between them. The order
// matters because a Nostr event's id is a hash over the tags as they stand.
TEST(RescueTags, PairsInTheOrderGiven) {
  EXPECT_EQ(json::dump(kestrin::rescue::tag_array({{"z", "1"}, {"a", "2"}, {"z", "3"}})),
            R"([["z","1"],["a","2"],["z","3"]])");
  EXPECT_EQ(json::dump(kestrin::rescue::tag_array({})), "[]");
}

// Events signed by nostr-tools in one run of the peer; each answer's unsigned form is the signed one without id
// and sig.
class SignerAnswers : public ::testing::Test {
 protected:
  static constexpr const char* kSecret = "0101010101010101010101010101010101010101010101010101010101010101";
  static constexpr const char* kOtherSecret = "0303030303030303030303030303030303030303030303030303030303030303";

  // The template has no pubkey, id or sig; those are in the events that come back from the peer.
  // Tests change the time, the tags or the kind and keep the same content.
  static json::Value template_of(std::int64_t created_at, json::Value tags, std::int64_t kind = 27302) {
    json::Value event = json::Value::object();
    event.set("kind", kind);
    event.set("created_at", created_at);
    event.set("tags", std::move(tags));
    event.set("content", "Open a rescue terminal on fp-1");
    return event;
  }
  // Signs all templates in one run of the Node peer, since each run starts a process. The answers
  // are in the order of the templates, and the test picks them by index.
  static std::vector<json::Value> sign_all(const std::vector<std::pair<std::string, json::Value>>& templates) {
    json::Value batch = json::Value::array();
    for (const auto& [secret, event] : templates) {
      json::Value op = json::Value::object();
      op.set("op", "sign");
      op.set("secret", secret);
      op.set("event", event);
      batch.push(std::move(op));
    }
    // The parsed output needs a name of its own: the loop below walks a list that lives inside it.
    const json::Value out =
        json::parse(kestrin_test::run_peer({"node", kestrin_test::peer_path("nostr-peer.mjs")}, json::dump(batch)));
    std::vector<json::Value> events;
    for (const auto& answer : *out.if_array()) events.push_back(*answer.find("event"));
    return events;
  }
  // Copies the five members that a signer must leave alone, which drops id and sig. Each of them
  // must be present, as the result of find is used without a check.
  static std::string unsigned_of(const json::Value& signed_event) {
    json::Value copy = json::Value::object();
    for (const char* name : {"pubkey", "created_at", "kind", "tags", "content"}) copy.set(name, *signed_event.find(name));
    return json::dump(copy);
  }
};

TEST_F(SignerAnswers, TheSignersAnswerMustBeTheEventUnchangedAndVerify) {
  const json::Value tags = kestrin::rescue::tag_array({{"purpose", "vesk-rescue-grant/1"}, {"code", "055893"}});
  const json::Value swapped = kestrin::rescue::tag_array({{"code", "055893"}, {"purpose", "vesk-rescue-grant/1"}});
  // In order: the good event, the same with its tags swapped, one a second later, one from another
  // key with swapped tags, and one of another kind. Each is properly signed, so only the
  // comparison with the unsigned form can name the changed member.
  const auto events = sign_all({{kSecret, template_of(1700000000, tags)},
                                {kSecret, template_of(1700000000, swapped)},
                                {kSecret, template_of(1700000001, tags)},
                                {kOtherSecret, template_of(1700000000, swapped)},
                                {kSecret, template_of(1700000000, tags, 27303)}});
  const json::Value& good = events[0];
  const std::string unsigned_json = unsigned_of(good);
  // An event's id covers only pubkey, created_at, kind, tags and content, so an added member
  // leaves both id and signature valid.
  json::Value extra = good;
  extra.set("relay", "wss://x");
  json::Value upper_id = good;
  std::string id = *good.find("id")->if_string();
  // The upper-case id stands for the same bytes, yet it is refused: the id has to match as
  // lower-case text. The cast is needed because toupper is undefined for negative char values.
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper_id.set("id", id);
  json::Value bad_sig = good;
  std::string sig = *good.find("sig")->if_string();
  // Swaps one hex digit for another, so the signature keeps its length and stays readable as hex
  // but no longer verifies.
  sig[10] = sig[10] == '0' ? '1' : '0';
  bad_sig.set("sig", sig);
  json::Value no_tags_both = json::parse(unsigned_json);

  // When several members differ, the message names one: the event from the other key differs in
  // pubkey and tags, and pubkey is reported. The comparison comes before verification, which is
  // why a changed but properly signed event gets the "changed" message.
  const struct {
    const char* name;
    std::string signed_json;
    std::string unsigned_json;
    std::string expected;  // "ok" or the failure
  } cases[] = {
      {"unchanged", json::dump(good), unsigned_json, "ok"},
      {"extra members", json::dump(extra), unsigned_json, "ok"},
      {"not JSON", "{nope", unsigned_json, "Other: The signer returned something that is not an event."},
      {"an array", "[1]", unsigned_json, "Other: The signer returned something that is not an event."},
      {"unsigned not JSON", json::dump(good), "{", "Json: json: "},
      {"tags reordered", json::dump(events[1]), unsigned_json, "Other: The signer changed the grant (tags). Not sent."},
      {"created_at changed", json::dump(events[2]), unsigned_json,
       "Other: The signer changed the grant (created_at). Not sent."},
      {"pubkey and tags", json::dump(events[3]), unsigned_json,
       "Other: The signer changed the grant (pubkey). Not sent."},
      {"kind changed", json::dump(events[4]), unsigned_json, "Other: The signer changed the grant (kind). Not sent."},
      {"upper-case id", json::dump(upper_id), unsigned_json, "Other: The signed grant does not verify. Not sent."},
      {"bad signature", json::dump(bad_sig), unsigned_json, "Other: The signed grant does not verify. Not sent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outcome = failure_text([&] {
      // On success the signer's event comes back as it was given, with any extra members still in
      // it.
      const json::Value out = kestrin::rescue::check_signed_event(c.signed_json, c.unsigned_json, 27302, "grant",
                                                                   " Not sent.");
      EXPECT_EQ(out, json::parse(c.signed_json));
    });
    if (outcome == "no error") outcome = "ok";
    // Only the start is compared, since the rest of the message is the parser's own wording.
    if (c.expected == "Json: json: ") {
      EXPECT_TRUE(outcome.starts_with(c.expected)) << outcome;
    } else {
      EXPECT_EQ(outcome, c.expected);
    }
  }
  // A kind the id was not computed for does not verify, whatever the event's own "kind" says.
  EXPECT_EQ(failure_text([&] {
              kestrin::rescue::check_signed_event(json::dump(good), unsigned_json, 27304, "request", " Not sent.");
            }),
            "Other: The signed request does not verify. Not sent.");
  // The stick certificate's words end at the full stop.
  EXPECT_EQ(failure_text([&] {
              // This event has kind 27302 and would not verify as 27303. The message is still
              // about the tags, because the members are compared first.
              kestrin::rescue::check_signed_event(json::dump(events[1]), unsigned_json, 27303, "stick certificate", "");
            }),
            "Other: The signer changed the stick certificate (tags).");
}

// Both readers put the caller's label into the message, so the same check can speak of a seed, a
// secret or a grant id. For key32, one byte too few and one too many are both refused.
TEST(RescueKeys, Key32AndHex32NameTheirCallersValue) {
  const std::vector<std::uint8_t> thirty_one(31), thirty_two(32, 7), thirty_three(33);
  EXPECT_EQ(failure_text([&] { kestrin::rescue::key32(thirty_one, "the channel secret"); }),
            "InvalidInput: invalid input: the channel secret must be 32 bytes");
  EXPECT_EQ(failure_text([&] { kestrin::rescue::key32(thirty_three, "the stick seed"); }),
            "InvalidInput: invalid input: the stick seed must be 32 bytes");
  EXPECT_EQ(kestrin::rescue::key32(thirty_two, "x")[31], 7);

  const std::string lower = "8139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto expected = kestrin::rescue_e2e::hex32(lower, "eph");
  // Upper case and outer white space do not change the result: the same 32 bytes come out as from
  // the plain lower-case text.
  EXPECT_EQ(kestrin::rescue_e2e::hex32(" \n" + upper + "\t \xe2\x80\x83", "eph"), expected);  // EM SPACE trimmed too
  // In order: 63 digits, 65 digits, 64 characters with a g among them, nothing, a 0x prefix, and a
  // space in the middle. The last two are also 64 characters long, so a check of the length alone
  // would let them through.
  for (const std::string& bad : {lower.substr(1), lower + "0", lower.substr(2) + "g0", std::string(), "0x" + lower.substr(2),
                                 lower.substr(0, 32) + " " + lower.substr(32, 31)}) {
    EXPECT_EQ(failure_text([&] { kestrin::rescue_e2e::hex32(bad, "grant id"); }),
              "InvalidInput: invalid input: grant id is not 32 bytes of hex")
        << bad;
  }
  // Two fresh secrets must differ; for 32 random bytes an equal pair by chance is out of the
  // question.
  const auto a = kestrin::rescue_e2e::new_secret();
  const auto b = kestrin::rescue_e2e::new_secret();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

// The three readers look at the same member, and each answers for itself. What does not fit gives
// none and not an exception.
TEST(LenientReaders, OneMemberReadAsNumberBoolOrText) {
  using kestrin::box_recovery::json_bool;
  using kestrin::box_recovery::json_i64;
  using kestrin::box_recovery::json_text;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* json;  // nullptr: the member is absent
    // Whole numbers are read from a JSON number or from text, with a plus or minus sign allowed. A
    // fraction is refused even when it is zero, as in 5.0, and so are inner or outer extras such
    // as " 7" and "1_000". One past either end of the range gives none; it does not wrap or stop
    // at the limit.
    std::optional<std::int64_t> i64;
    // Only true and false count, as JSON values or as exactly that lower-case text. The numbers 1
    // and 0 are not taken as booleans.
    std::optional<bool> boolean;
    // Numbers and booleans come back as their JSON text, so 1e3 reads as 1000.0, and a number too
    // large for 64 bits keeps its digits. Null, lists and objects have no text, while an empty
    // string is text.
    std::optional<std::string> text;
  } cases[] = {
      {nullptr, {}, {}, {}},
      {"7", 7, {}, "7"},
      {"-7", -7, {}, "-7"},
      {"9223372036854775807", kMax, {}, "9223372036854775807"},
      {"9223372036854775808", {}, {}, "9223372036854775808"},
      {"-9223372036854775808", kMin, {}, "-9223372036854775808"},
      {"5.0", {}, {}, "5.0"},
      {"7.5", {}, {}, "7.5"},
      {"1e3", {}, {}, "1000.0"},
      {"100.0", {}, {}, "100.0"},
      {"1.5", {}, {}, "1.5"},
      {R"("+7")", 7, {}, "+7"},
      {R"("-9223372036854775808")", kMin, {}, "-9223372036854775808"},
      {R"("9223372036854775807")", kMax, {}, "9223372036854775807"},
      {R"("9223372036854775808")", {}, {}, "9223372036854775808"},
      {R"("-9223372036854775809")", {}, {}, "-9223372036854775809"},
      {R"(" 7")", {}, {}, " 7"},
      {R"("7.0")", {}, {}, "7.0"},
      {R"("1_000")", {}, {}, "1_000"},
      {R"("+")", {}, {}, "+"},
      {R"("-")", {}, {}, "-"},
      {R"("")", {}, {}, ""},
      {R"("true")", {}, true, "true"},
      {R"("false")", {}, false, "false"},
      {R"("True")", {}, {}, "True"},
      {"true", {}, true, "true"},
      {"false", {}, false, "false"},
      {"1", 1, {}, "1"},
      {"0", 0, {}, "0"},
      {"null", {}, {}, {}},
      {"[1]", {}, {}, {}},
      {R"({"a":1})", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json == nullptr ? "absent" : c.json);
    // The parsed value lives here because the three readers get a pointer into it. It stays empty
    // for the absent member, which is passed as a null pointer, unlike the row whose value is JSON
    // null.
    std::optional<json::Value> value;
    if (c.json != nullptr) value = json::parse(c.json);
    const json::Value* member = value ? &*value : nullptr;
    EXPECT_EQ(json_i64(member), c.i64);
    EXPECT_EQ(json_bool(member), c.boolean);
    EXPECT_EQ(json_text(member), c.text);
  }
}

}  // namespace
