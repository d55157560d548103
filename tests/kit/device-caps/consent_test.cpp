/*
 * Checks a consent's whole path: written as event tags, signed, read back, judged by the scope
 * rules and at last verified against what a device knows. Random consents cross between this code
 * and nostr-tools in both directions, so neither side's encoding is tested only against itself.
 * The other tests mostly start from one valid consent or its tags, change a detail per row and
 * compare the outcome text. Rows with two faults at once fix which check speaks first, so the
 * order of the checks is part of what is tested. Rows work on their own copies and do not depend
 * on one another.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "kit/crypto/hex.h"
#include "kit/device-caps/consent.h"
#include "kit/kit_error.h"
#include "kit/nostr/events.h"
#include "tests/kit/device-caps/helpers.h"

namespace vesk::kit::device_caps {
namespace {

using namespace testing;

// Kept as owned strings because the tests join them into expected JSON, cut them and place them in
// tag lists.
const std::string kPerson(kPersonKey);
const std::string kDevice(kDeviceKey);

// A consent every rule accepts: files.read of one file, for one task.
Consent valid_consent() {
  Consent c = file_consent();
  // The tags carry no event id, so it is set here by hand; JsonForm expects exactly this value in
  // the written text.
  c.event_id = "e";
  return c;
}

// Members 1 to 15: everything the tags carry.
std::string tag_members(const Consent& c) {
  // Blanks the three members that a reader takes from the signed event instead of its tags. A
  // freshly made consent has none of them and a read one has all three, so without this the two
  // texts could not be equal.
  Consent copy = c;
  copy.signer_hex.clear();
  copy.created_at = 0;
  copy.event_id.clear();
  return json::to_text(copy);
}

// Random consents within the reader's rules.
class ConsentMaker {
 public:
  // One seed gives one sequence of draws, so a failing consent comes up again on the next run. The
  // draws depend on their order: adding or moving one in make() changes the members and consents
  // that follow.
  explicit ConsentMaker(std::uint32_t seed) : rng_(seed) {}

  // Consent `i` of a run: its scope and resource kind cycle, so every pairing comes up.
  Consent make(std::size_t i) {
    Consent c;
    c.consent_id = id();
    c.principal_hex = key();
    c.device_hex = key();
    // About half the consents have no requesting device, which the tags spell as req "none" and
    // the reader must turn back into an empty optional.
    if (coin()) c.requesting_hex = key();
    c.ceiling = text();
    c.session = text();
    c.task = text();
    // Only offered functions are drawn, because the reader refuses a reserved one with
    // not_in_this_release before it looks at the tier.
    std::vector<const Function*> offered;
    for (const auto& f : function::table())
      if (f.offered) offered.push_back(&f);
    // The tier is copied from the same table entry: the reader refuses a tier that differs from
    // the function's own, as in "device.link.open is R0, not R1".
    const Function& f = *offered[pick(offered.size())];
    c.cap = std::string(f.name);
    c.tier = f.tier;
    // The resource kind is chosen without regard to the function. Reading accepts such a mismatch;
    // it is the scope rules that refuse it, so these consents are fit for from_event but not in
    // general for check_scope_rules.
    switch (i % 5) {
      case 0: c.res = Resource::Folder{text(), coin() ? "" : text()}; break;
      case 1: c.res = Resource::Url{text()}; break;
      case 2: c.res = Resource::Text{text()}; break;
      case 3: c.res = Resource::File{text()}; break;
      default: c.res = Resource::Clipboard{};
    }
    // The scope moves on only after all five resource kinds have had a turn. For i = 7 the kind is
    // 7 % 5 = 2, a text, and the scope value is (7 / 5) % 3 = 1. The fifteen pairings repeat from
    // i = 15.
    c.scope = static_cast<Scope>((i / 5) % 3);
    c.max_calls = static_cast<std::uint32_t>(rng_());
    c.max_bytes = (std::uint64_t{rng_()} << 32) | rng_();
    // The shift clears the top bit, so the value lies between 0 and the largest signed 64-bit
    // number. The reader refuses a negative exp, though to_tags would write one.
    c.expires_at = static_cast<std::int64_t>(((std::uint64_t{rng_()} << 32) | rng_()) >> 1);
    // Adds zero to three names. A text has at most 22 bytes, two fixed ones and five pieces of up
    // to four, so a name ends up at 23 at most, well below the reader's limit of 100. Inside this
    // loop i counts names and hides the consent's number.
    for (std::size_t i = pick(4); i > 0; --i) c.egress.push_back(text().substr(0, 90) + "e");
    return c;
  }

 private:
  // Gives an index from 0 to n - 1, both included. n must be at least 1: for 0 the unsigned
  // subtraction wraps round to the largest value, and the result would be no valid index.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 0; }
  // Sixty-four lowercase hex digits, the only form the reader takes for p, dev and a req that is
  // not "none". The key need not belong to any real key pair, since it is only carried in tags.
  std::string key() {
    std::string k;
    for (int i = 0; i < 64; ++i) k.push_back("0123456789abcdef"[pick(16)]);
    return k;
  }
  // One to 64 characters from a set without a dot, because the reader refuses an empty id and one
  // like "a.b".
  std::string id() {
    static constexpr std::string_view chars = "ABCXYZabcxyz0189-";
    std::string s;
    for (std::size_t n = 1 + pick(64); n > 0; --n) s.push_back(chars[pick(chars.size())]);
    return s;
  }
  // Non-blank texts holding what escaping and trimming get wrong.
  std::string text() {
    // The zero byte is built with a count, since a literal "\0" would be taken as an empty C
    // string and vanish. The multi-byte pieces are U+2028, which some JSON writers escape, an
    // emoji beyond the 16-bit range and an accented letter.
    static const std::string pieces[] = {"a", "\"", "\\", "\n", "\xE2\x80\xA8", std::string(1, '\0'),
                                         "\xF0\x9F\x98\x80", " ", "\xC3\xA9", "/", "\t", "x y"};
    std::string s;
    for (std::size_t n = pick(6); n > 0; --n) s += pieces[pick(std::size(pieces))];
    // The fixed "b" keeps the text from being blank, which the reader would refuse as missing. One
    // case in three puts a space in front and one puts a space at the end, so a reader that stored
    // the trimmed text would fail the comparison.
    const std::size_t at = pick(3);
    return at == 0 ? " b" + s : at == 1 ? s + "b " : "b" + s;
  }
  // Shared by every draw, so each call advances what the next one gets.
  std::mt19937 rng_;
};

TEST(DeviceCapsConsent, RandomConsentsSurviveTheirTagsBothWays) {
  ConsentMaker maker(20261214);
  std::vector<Consent> consents;
  // Forty-five is three rounds of the fifteen pairings of scope and resource kind, each round with
  // fresh random values in the other members.
  for (std::size_t i = 0; i < 45; ++i) consents.push_back(maker.make(i));
  const auto secret = crypto::from_hex(kDeviceSecret);

  // Ours signed, nostr-tools verifies; nostr-tools signed, ours reads.
  json::Value verify_batch = json::Value::array();
  std::vector<json::Value> sign_batch;
  std::vector<std::string> ours;
  for (const auto& c : consents) {
    const json::Value tags = tags_json(consent::to_tags(c));
    // The two signers use different times, 1700000000 here and 1700000001 for nostr-tools. The
    // later check compares created_at with the event that was read, so a time taken from elsewhere
    // shows up.
    ours.push_back(crypto::events::sign(secret, 1700000000, 30078, tags, ""));
    json::Value req = json::Value::object();
    req.set("op", "verify");
    req.set("event", json::parse(ours.back()));
    verify_batch.push(std::move(req));
    sign_batch.push_back(sign_request(kDeviceSecret, 1700000001, consent::to_tags(c)));
  }
  const auto verdicts = ask_nostr_tools(verify_batch);
  const auto theirs = signed_by_nostr_tools(sign_batch);
  // These stop the test at once, because the loop below indexes both answer lists by the consent's
  // position.
  ASSERT_EQ(verdicts.size(), consents.size());
  ASSERT_EQ(theirs.size(), consents.size());
  for (std::size_t i = 0; i < consents.size(); ++i) {
    const Consent& c = consents[i];
    // Random input is hard to guess from a failed line, so each failure also prints the consent it
    // came from.
    SCOPED_TRACE(json::to_text(c));
    // A missing "ok", one that is not a boolean and a false one all count as a failed
    // verification; the pointer tests come first so that none of them is dereferenced as null.
    const json::Value* ok = verdicts[i].find("ok");
    EXPECT_TRUE(ok && ok->if_bool() && *ok->if_bool());

    // Our event passes through our own verification and the other arrives already signed by
    // nostr-tools; from here on both must meet the same expectations.
    for (const auto& event : {verified(json::parse(ours[i])), theirs[i]}) {
      ASSERT_TRUE(event);
      const auto read = consent::from_event(*event);
      ASSERT_TRUE(read) << outcome(read);
      // The tag members are compared with the consent that was made, while signer, time and id are
      // compared with the event. Together they cover the whole consent. The JSON round trip at the
      // end then takes it with all members filled.
      EXPECT_EQ(tag_members(*read), tag_members(c));
      EXPECT_EQ(read->signer_hex, kDeviceKey);
      EXPECT_EQ(read->created_at, event->created_at);
      EXPECT_EQ(read->event_id, event->id);
      EXPECT_EQ(json::from_text<Consent>(json::to_text(*read)), *read);
    }
  }
}

// Compares the complete list, so a moved, added or missing tag fails even if the reader would
// still understand it. The egress tags come last, one for each name, which keeps the positions 4,
// 10 and 15 used below the same for any number of names.
TEST(DeviceCapsConsent, TagsInTheirFixedOrder) {
  Consent c = valid_consent();
  c.egress = {"mail", "web"};
  const Tags want{{"purpose", "vesk-device-consent"}, {"d", "consent:c-1"}, {"p", kPerson}, {"dev", kDevice},
                  {"req", "none"}, {"ceiling", "g-1"}, {"session", "claude7"}, {"task", "t-1"},
                  {"cap", "device.files.read"}, {"tier", "R1"}, {"act", "read"}, {"res", "file", "/data/a.txt"},
                  {"scope", "task"}, {"n", "3"}, {"bytes", "1000"}, {"exp", "2000"}, {"egress", "mail"},
                  {"egress", "web"}};
  EXPECT_EQ(consent::to_tags(c), want);
  // Writing does not judge. The tier stays R1 although this function is R0, and the negative
  // expiry is written as it stands; refusing both is left to the reader.
  c.cap = "device.link.open";
  c.expires_at = -5;
  c.requesting_hex = kDevice;
  const Tags tags = consent::to_tags(c);
  EXPECT_EQ(tags[4], (std::vector<std::string>{"req", kDevice}));
  // The act is not a member of the consent but is derived from the function when the tags are
  // written, so changing cap alone changes this tag.
  EXPECT_EQ(tags[10], (std::vector<std::string>{"act", "act"}));
  EXPECT_EQ(tags[15], (std::vector<std::string>{"exp", "-5"}));
  // The last part of a function's name does not decide its act: this one ends in "write" and is
  // tagged "read".
  c.cap = "device.files.write";
  EXPECT_EQ(consent::to_tags(c)[10], (std::vector<std::string>{"act", "read"}));
}

// Pins the text byte for byte, including the order of the members. An absent requesting device is
// written as null here, whereas the tags say "none".
TEST(DeviceCapsConsent, JsonForm) {
  const Consent c = valid_consent();
  const std::string text = json::to_text(c);
  EXPECT_EQ(text,
            R"({"consent_id":"c-1","principal_hex":")" + kPerson + R"(","device_hex":")" + kDevice +
                R"(","requesting_hex":null,"ceiling":"g-1","session":"claude7","task":"t-1","cap":"device.files.read","tier":"R1","res":{"kind":"file","path":"/data/a.txt"},"scope":"task","max_calls":3,"max_bytes":1000,"expires_at":2000,"egress":[],"signer_hex":")" +
                kDevice + R"(","created_at":1000,"event_id":"e"})");
  EXPECT_EQ(json::from_text<Consent>(text), c);
  // Leaving requesting_hex out means the same as null. The same leniency does not hold for egress,
  // where a missing list throws further down although an empty one is fine.
  json::Value without_req = json::parse(text);
  without_req.if_object()->erase("requesting_hex");
  EXPECT_EQ(json::from_value<Consent>(without_req), c);
  // Names of tiers and scopes must match exactly: an unknown tier throws, and so does "Once" with
  // a capital.
  json::Value bad_tier = json::parse(text);
  bad_tier.set("tier", "R9");
  EXPECT_THROW(json::from_value<Consent>(bad_tier), KitError);
  json::Value bad_scope = json::parse(text);
  bad_scope.set("scope", "Once");
  EXPECT_THROW(json::from_value<Consent>(bad_scope), KitError);
  json::Value no_egress = json::parse(text);
  no_egress.if_object()->erase("egress");
  EXPECT_THROW(json::from_value<Consent>(no_egress), KitError);

  EXPECT_EQ(json::to_text(Usage{2, 300}), R"({"calls":2,"bytes":300})");
  // Takes the largest 64-bit and 32-bit values, in another order and next to an unknown member,
  // which is ignored. A reader that went through a double would lose the byte count, since a
  // double is exact only up to 2^53.
  EXPECT_EQ(json::from_text<Usage>(R"({"bytes":18446744073709551615,"x":1,"calls":4294967295})"),
            (Usage{4294967295u, 18446744073709551615u}));
  EXPECT_THROW(json::from_text<Usage>(R"({"calls":1})"), KitError);
}

// Each row alters the tags of one valid consent and expects the full refusal text. Rows such as
// "reserved cap before tier" and "n above u32 before bytes" carry two faults, and the text shows
// which tag is judged first.
TEST(DeviceCapsConsent, EveryReadingRefusalInStepOrder) {
  const Tags base = consent::to_tags(valid_consent());
  std::string one_capital = kPerson;
  one_capital[0] = 'A';
  std::string upper_device = kDevice;
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // result differs from the key only if the key holds a letter from a to f, which the rows about
  // capitals rely on.
  for (char& c : upper_device) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Changes the function and its tier together but leaves act at "read". That is why the row "link
  // read" gets past the tier check and is refused for its act.
  auto link = [&](Tags t) { return with_tag(with_tag(t, "cap", "device.link.open"), "tier", "R0"); };
  struct Row {
    std::string name;
    Tags tags;
    std::string want;
  };
  // Numbers are read in two steps, which gives two messages. 4294967296 is a number but does not
  // fit 32 bits, so n is "too large"; 18446744073709551616 does not even fit 64 bits and is "not a
  // number". One leading plus is accepted, a minus or a space is not. Blank covers more than
  // ASCII: the ideographic space counts as missing, while a text with spaces only at its edges
  // passes.
  const std::vector<Row> rows = {
      {"valid", base, "pass"},
      {"no d", without_tag(base, "d"), "bad_consent: d must be consent:<id>"},
      {"empty id", with_tag(base, "d", "consent:"), "bad_consent: d must be consent:<id>"},
      {"dotted id", with_tag(base, "d", "consent:a.b"), "bad_consent: d must be consent:<id>"},
      {"grant d", with_tag(base, "d", "grant:c-1"), "bad_consent: d must be consent:<id>"},
      {"p one capital", with_tag(base, "p", one_capital), "bad_consent: p must be 64 lowercase hex"},
      {"p of 63", with_tag(base, "p", kPerson.substr(1)), "bad_consent: p must be 64 lowercase hex"},
      {"no p", without_tag(base, "p"), "bad_consent: p must be 64 lowercase hex"},
      {"dev capitals", with_tag(base, "dev", upper_device), "bad_consent: dev must be 64 lowercase hex"},
      {"req NONE", with_tag(base, "req", "NONE"), "bad_consent: req must be a device key or none"},
      {"req capitals", with_tag(base, "req", upper_device), "bad_consent: req must be a device key or none"},
      {"no req", without_tag(base, "req"), "pass"},
      {"no ceiling", without_tag(base, "ceiling"), "bad_consent: missing ceiling"},
      {"blank session", with_tag(base, "session", "   "), "bad_consent: missing session"},
      {"ideographic space session", with_tag(base, "session", "\xE3\x80\x80"), "bad_consent: missing session"},
      {"leading space session", with_tag(base, "session", " claude7"), "pass"},
      {"empty task", with_tag(base, "task", ""), "bad_consent: missing task"},
      {"no cap", without_tag(base, "cap"), "bad_consent: missing cap"},
      {"reserved cap before tier", with_tag(with_tag(base, "cap", "device.mail.read"), "tier", "x"),
       "not_in_this_release: device.mail.read is reserved, not offered yet"},
      {"unknown cap", with_tag(base, "cap", "device.nope"), "unknown_function: device.nope is not a device function"},
      {"no tier", without_tag(base, "tier"), "bad_consent: missing tier"},
      {"tier r1", with_tag(base, "tier", "r1"), "bad_consent: tier must be R0..R3"},
      {"link at R1", with_tag(link(base), "tier", "R1"), "bad_consent: device.link.open is R0, not R1"},
      {"link read", link(base), "bad_consent: device.link.open is act=act"},
      {"link no act", without_tag(link(base), "act"), "bad_consent: device.link.open is act=act"},
      {"read act", with_tag(base, "act", "act"), "bad_consent: device.files.read is act=read"},
      {"no res", without_tag(base, "res"), "bad_consent: missing res"},
      {"short res", with_tag(without_tag(base, "res"), "res", "file"), "bad_resource: res tag is malformed"},
      {"FILE res", with_tag(base, "res", "FILE"), "bad_resource: res tag is malformed"},
      {"no scope", without_tag(base, "scope"), "bad_consent: missing scope"},
      {"scope Once", with_tag(base, "scope", "Once"), "bad_consent: scope must be once, task or always"},
      {"n +5", with_tag(base, "n", "+5"), "pass"},
      {"n -5", with_tag(base, "n", "-5"), "bad_consent: n must be a number"},
      {"n with a space", with_tag(base, "n", " 5"), "bad_consent: n must be a number"},
      {"n empty", with_tag(base, "n", ""), "bad_consent: n must be a number"},
      {"n ++5", with_tag(base, "n", "++5"), "bad_consent: n must be a number"},
      {"n above u32 before bytes", with_tag(with_tag(base, "n", "4294967296"), "bytes", "x"),
       "bad_consent: n is too large"},
      {"n above u64", with_tag(base, "n", "18446744073709551616"), "bad_consent: n must be a number"},
      {"bytes x", with_tag(base, "bytes", "x"), "bad_consent: bytes must be a number"},
      {"bytes at u64", with_tag(base, "bytes", "18446744073709551615"), "pass"},
      {"exp negative", with_tag(base, "exp", "-1"), "bad_consent: exp must be a number"},
      {"exp above i64", with_tag(base, "exp", "9223372036854775808"), "bad_consent: exp is too large"},
      {"exp at i64", with_tag(base, "exp", "9223372036854775807"), "pass"},
      {"egress of 100 bytes", with_tag(base, "egress", std::string(100, 'e')), "pass"},
      {"egress of 101 bytes", with_tag(base, "egress", std::string(101, 'e')),
       "bad_consent: egress names must be short and non-empty"},
      {"egress of spaces", with_tag(base, "egress", "   "), "bad_consent: egress names must be short and non-empty"},
      {"egress with edge spaces", with_tag(base, "egress", " web "), "pass"},
  };
  for (const auto& row : rows) {
    const VerifiedEvent event{"id", std::string(kDeviceKey), 1000, 30078, row.tags};
    // The row's name is printed on failure, because all rows share this one line.
    EXPECT_EQ(outcome(consent::from_event(event)), row.want) << row.name;
  }

  // Dereferences the result without a test, so it may be given only tags that the reader accepts.
  // The signer is passed in capitals and with another kind than above, and neither stops the
  // reading.
  auto read = [&](const Tags& tags) { return *consent::from_event(VerifiedEvent{"id", upper_device, 5, 1, tags}); };
  EXPECT_EQ(read(with_tag(base, "n", "+5")).max_calls, 5u);
  EXPECT_EQ(read(with_tag(base, "req", "none")).requesting_hex, std::nullopt);
  // Trimming serves only to find blank texts; the stored session keeps its leading space. The
  // signer, in contrast, is stored in lowercase whatever the event held.
  EXPECT_EQ(read(with_tag(base, "session", " claude7")).session, " claude7");
  EXPECT_EQ(read(base).signer_hex, kDeviceKey);
}

TEST(DeviceCapsConsent, ScopeRules) {
  // Both limits must stay constexpr: lambdas in the table use them without capturing them, which
  // is allowed only for constants.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // With these limits a plain subtraction overflows. From kMin to kMax the span is 2^64 - 1, which
  // wraps to -1 and would be reported as "expires before it was signed"; the row expects the 24
  // hour message. From -1 to kMax it is 2^63, one more than a signed 64-bit number holds.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Row {
    std::string name;
    std::function<void(Consent&)> change;
    std::string want;
  };
  // Function, tier and resource are changed together so that they fit each other. Otherwise a row
  // about the duration could be refused for the wrong resource instead.
  auto search = [](Consent& c) {
    c.cap = "device.files.search";
    c.tier = Tier::R0;
    c.res = Resource::Folder{"/data", "report"};
  };
  // Sets the expiry relative to the signing time, so that a row states the length alone. With
  // created_at at 1000, span(600) gives 1600. It reads created_at when it is applied, so a row
  // that changes that time must do so first.
  auto span = [](std::int64_t s) { return [s](Consent& c) { c.expires_at = c.created_at + s; }; };
  // Limits are tested on both sides. Once allows 600 seconds and a single call, a task 86400
  // seconds, which is 24 hours, and always 7776000, which is 90 times 86400. The byte limit
  // 268435456 is 256 times 1024 times 1024. A file read names one file for a task and a folder for
  // always, so the same folder passes with one scope and is refused with the other.
  const std::vector<Row> rows = {
      {"valid", [](Consent&) {}, "pass"},
      {"reserved", [](Consent& c) { c.cap = "device.files.write"; },
       "not_in_this_release: device.files.write is reserved, not offered yet"},
      {"span 0 before n", [](Consent& c) { c.expires_at = c.created_at; c.max_calls = 0; },
       "bad_scope: expires before it was signed"},
      {"span -1", [](Consent& c) { c.expires_at = c.created_at - 1; }, "bad_scope: expires before it was signed"},
      {"n 0", [](Consent& c) { c.max_calls = 0; }, "bad_scope: n must be 1..1000"},
      {"n 1", [](Consent& c) { c.max_calls = 1; }, "pass"},
      {"n 1000", [](Consent& c) { c.max_calls = 1000; }, "pass"},
      {"n 1001", [](Consent& c) { c.max_calls = 1001; }, "bad_scope: n must be 1..1000"},
      {"bytes 0", [](Consent& c) { c.max_bytes = 0; }, "bad_scope: bytes must be 1..268435456"},
      {"bytes 268435456", [](Consent& c) { c.max_bytes = 268435456; }, "pass"},
      {"bytes 268435457", [](Consent& c) { c.max_bytes = 268435457; }, "bad_scope: bytes must be 1..268435456"},
      {"once 600", [&](Consent& c) { span(600)(c); c.scope = Scope::once; c.max_calls = 1; }, "pass"},
      {"once 601", [&](Consent& c) { span(601)(c); c.scope = Scope::once; c.max_calls = 1; },
       "bad_scope: once means one call within 10 minutes"},
      {"once two calls", [&](Consent& c) { span(600)(c); c.scope = Scope::once; c.max_calls = 2; },
       "bad_scope: once means one call within 10 minutes"},
      {"once across the whole range", [](Consent& c) { c.created_at = -1; c.expires_at = kMax; c.scope = Scope::once; c.max_calls = 1; },
       "bad_scope: once means one call within 10 minutes"},
      {"task 86400", span(86400), "pass"},
      {"task 86401", span(86401), "bad_scope: a task consent lasts 24 hours at most"},
      {"task from the bottom to the top", [](Consent& c) { c.created_at = kMin; c.expires_at = kMax; },
       "bad_scope: a task consent lasts 24 hours at most"},
      {"always search 7776000", [&](Consent& c) { search(c); span(7776000)(c); c.scope = Scope::always; }, "pass"},
      {"always search 7776001", [&](Consent& c) { search(c); span(7776001)(c); c.scope = Scope::always; },
       "bad_scope: always lasts 90 days at most, then one tap renews it"},
      {"always on a file", [](Consent& c) { c.scope = Scope::always; },
       "bad_scope: always is set on a folder the person named"},
      {"always link", [](Consent& c) { c.cap = "device.link.open"; c.tier = Tier::R0; c.res = Resource::Url{"https://a"}; c.scope = Scope::always; },
       "bad_scope: device.link.open can never be allowed always"},
      {"always clipboard read", [](Consent& c) { c.cap = "device.clipboard.read"; c.res = Resource::Clipboard{}; c.scope = Scope::always; },
       "bad_scope: device.clipboard.read can never be allowed always"},
      {"always read of a folder", [](Consent& c) { c.res = Resource::Folder{"/data", ""}; c.scope = Scope::always; }, "pass"},
      {"task read of a folder", [](Consent& c) { c.res = Resource::Folder{"/data", ""}; },
       "bad_scope: a file read names one file unless it is set to always"},
      {"file not canonical", [](Consent& c) { c.res = Resource::File{"/a/./b"}; },
       "bad_resource: res is not in canonical form"},
      {"file canonical", [](Consent& c) { c.res = Resource::File{"/a/b"}; }, "pass"},
      {"folder root not canonical", [&](Consent& c) { search(c); c.res = Resource::Folder{"/data/", "report"}; },
       "bad_resource: res is not in canonical form"},
      {"shape", [](Consent& c) { c.res = Resource::Url{"https://a"}; },
       "bad_resource: device.files.read does not take a url resource"},
      {"deny", [](Consent& c) { c.res = Resource::File{"/etc/passwd"}; }, "denied_system: /etc is a system folder"},
  };
  // The rules take the deny policy as an argument, so a consent with correct limits is still
  // refused for a path such as /etc/passwd.
  const DenyPolicy deny("/Users/ana");
  for (const auto& row : rows) {
    Consent c = valid_consent();
    row.change(c);
    EXPECT_EQ(outcome(consent::check_scope_rules(c, deny)), row.want) << row.name;
  }
}

// The device's knowledge as a table.
class TableView : public View {
 public:
  // Pairs of person and device, in that order. A device that is live for one person is not live
  // for another.
  std::set<std::pair<std::string, std::string>> live;
  // Keyed by grant id and person together, so asking for an existing grant under a different
  // person finds nothing.
  std::map<std::pair<std::string, std::string>, Ceiling> grants;

  bool device_live(std::string_view principal, std::string_view device) const override {
    return live.contains({std::string(principal), std::string(device)});
  }
  std::optional<Ceiling> ceiling(std::string_view grant, std::string_view principal) const override {
    const auto it = grants.find({std::string(grant), std::string(principal)});
    // An unknown grant gives an empty optional, which verification reports as no_ceiling; that is
    // a different refusal from a grant that is found but no longer live. The value is wrapped
    // explicitly because the two branches need a common type.
    return it == grants.end() ? std::nullopt : std::optional<Ceiling>(it->second);
  }
};

// Verification asks the view after the scope rules have passed: signer, live device, grant, its
// functions and its end. The view holds just what the valid consent needs, so taking away one
// piece brings out one refusal.
TEST(DeviceCapsConsent, VerificationStepByStep) {
  TableView view;
  view.live = {{kPerson, kDevice}};
  // The grant ends at 2000, exactly when the valid consent does, so lowering it by one second is
  // enough for "outlives its grant". Rows reach it through grants.begin(), which relies on its
  // being the only entry.
  view.grants = {{{"g-1", kPerson}, Ceiling{true, {"device.request"}, 2000}}};
  std::string upper_device = kDevice;
  for (char& c : upper_device) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string name;
    std::function<void(Consent&, TableView&)> change;
    std::string want;
  };
  // No home is known at this point, so a file in another person's home passes, although a policy
  // with a home refuses it. System folders need no home and are refused here too. The row "scope
  // rules first" also clears the live devices, yet must report the call count.
  const std::vector<Row> rows = {
      {"valid", [](Consent&, TableView&) {}, "pass"},
      {"the person's home was applied when composing",
       [](Consent& c, TableView&) { c.res = Resource::File{"/Users/bob/notes.txt"}; }, "pass"},
      {"built-in folders hold without a home",
       [](Consent& c, TableView&) { c.res = Resource::File{"/etc/hosts"}; }, "denied_system: /etc is a system folder"},
      {"scope rules first", [](Consent& c, TableView& v) { c.max_calls = 0; v.live.clear(); },
       "bad_scope: n must be 1..1000"},
      {"signer in capitals", [&](Consent& c, TableView&) { c.signer_hex = upper_device; }, "pass"},
      {"signed by another", [](Consent& c, TableView&) { c.signer_hex = kPerson; },
       "not_authorised: in this release only the acting device signs its consents"},
      {"device not live", [](Consent&, TableView& v) { v.live.clear(); },
       "device_not_live: the acting device is not a live device of this person"},
      {"no grant", [](Consent& c, TableView&) { c.ceiling = "g-2"; }, "no_ceiling: no grant g-2 for this person"},
      {"grant not live", [](Consent&, TableView& v) { v.grants.begin()->second.live = false; },
       "ceiling_not_live: grant g-1 is not live"},
      {"family left out", [](Consent& c, TableView&) {
         // Only the function changes; the file, the tier and the limits already suit it, as the
         // pass in the next row shows. The refusal therefore comes from the grant alone, whose
         // device.request covers the file read but not this family.
         c.cap = "device.recordings.fetch";
       }, "outside_ceiling: grant g-1 does not allow recordings"},
      {"family named", [](Consent& c, TableView& v) {
         c.cap = "device.recordings.fetch";
         // Added to the row's own copy of the view, beside device.request and not in its place.
         v.grants.begin()->second.capabilities.push_back("device.family:recordings");
       }, "pass"},
      {"ceiling ends with the consent", [](Consent& c, TableView&) { c.expires_at = 2000; }, "pass"},
      {"ceiling ends a second earlier", [](Consent&, TableView& v) { v.grants.begin()->second.expires_at = 1999; },
       "outside_ceiling: the consent outlives its grant"},
  };
  for (const auto& row : rows) {
    Consent c = valid_consent();
    // Rows clear devices and edit the grant, so each needs a fresh copy. Sharing one view would
    // leave later rows without a live device.
    TableView v = view;
    row.change(c, v);
    EXPECT_EQ(outcome(verify_consent(c, v)), row.want) << row.name;
  }
}

}  // namespace
}  // namespace vesk::kit::device_caps
