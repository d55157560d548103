// The people screen: the lenient registry reader, the order, the status words and offers, summaries, labels and
// the registry-change drafts byte for byte.
#include <gtest/gtest.h>

#include "kit/json/json.h"
#include "src/app/people.h"

namespace {

using namespace kestrin;
using namespace kestrin::app::people;

// Follows a registry from JSON text to what is shown and sent. The parse function builds People,
// the status, summary and offer functions read one Person, and the draft functions turn a Person
// into request JSON. The parser tests start from JSON, while the rule tests mostly build a Person
// by hand with person() and then adjust its fields. The names() helper flattens the people in
// their given order and marks the removed ones, so that one comparison covers both order and
// filtering.
std::vector<std::string> names(const People& people) {
  std::vector<std::string> out;
  for (const Person& p : people.people) out.push_back(p.name() + (p.removed ? " (removed)" : ""));
  return out;
}

// Numbers the grants g1, g2 and so on in the order of the statuses, which the draft expectations
// rely on: {"live", "dormant"} makes g1 live and g2 dormant. A signed_line that is not empty makes
// the person count as having signed.
Person person(std::vector<std::string> statuses, std::string signed_line = "", bool removed = false) {
  Person p;
  p.pubkey = "pk";
  p.role = "employee";
  p.removed = removed;
  p.agreement_signed = std::move(signed_line);
  int n = 0;
  for (auto& status : statuses) p.grants.push_back({"g" + std::to_string(++n), "employee", {}, {}, std::move(status), 0});
  return p;
}

TEST(PeopleParse, UnreadableRegistriesAreEmpty) {
  // Valid JSON that is not an object is treated like broken JSON. The last text is an object
  // behind a UTF-8 byte order mark, and that mark alone makes it unreadable.
  for (const char* text : {"", "null", "[1,2]", "42", "{\"principals\":", "\xEF\xBB\xBF{}"}) {
    const People p = parse(text);
    EXPECT_TRUE(p.people.empty() && p.audit.empty() && !p.audit_intact && p.audit_entries == 0) << text;
  }
}

TEST(PeopleParse, TopLevelMembersAreLenient) {
  // Entries that are not objects are skipped. Only the boolean true marks a test person to leave
  // out, so S, with the string "true", stays.
  const People p = parse(R"({"principals":["x",5,{"label":"A"},{"label":"T","test":true},{"label":"S","test":"true"}],)"
                         R"("audit_chain_intact":true,"audit_entries":"42"})");
  EXPECT_EQ(names(p), (std::vector<std::string>{"A", "S"}));
  EXPECT_TRUE(p.audit_intact);
  EXPECT_EQ(p.audit_entries, 42);
  // Both numbers and numeric strings are read, but only as whole 32-bit values. 3000000000 is
  // above 2147483647 and gives 0 instead of wrapping, and 3.0 gives 0 because it is written as a
  // fraction. A string may carry one sign and no spaces.
  const std::pair<std::string, int32_t> entries[] = {
      {"42", 42}, {"\"42\"", 42}, {"42.5", 0}, {"\"\"", 0}, {"\"abc\"", 0}, {"3000000000", 0}, {"\"+7\"", 7},
      {"\"-7\"", -7}, {"\"+-7\"", 0}, {"\" 7\"", 0}, {"null", 0}, {"\"-2147483648\"", INT32_MIN}, {"3.0", 0},
  };
  for (const auto& [value, want] : entries) EXPECT_EQ(parse(R"({"audit_entries":)" + value + "}").audit_entries, want) << value;
  EXPECT_FALSE(parse(R"({"audit_chain_intact":"true"})").audit_intact);
}

TEST(PeopleParse, MemberReaders) {
  const auto v = vesk::kit::json::parse(
      R"({"str":"x","num":5,"neg":-5,"big":18446744073709551615,"frac":1.5,"t":true,"nul":null,)"
      R"("arr":["a",1,"b",{"k":"v"},["c"]],"obj":{"b":1,"a":[true]}})");
  // Any member can be read as text: numbers and booleans as written, null and absent as empty.
  // Objects and arrays come back as compact JSON with object keys sorted, so b, a turns into a, b.
  const std::pair<std::string, std::string> texts[] = {
      {"str", "x"}, {"num", "5"}, {"t", "true"}, {"nul", ""}, {"missing", ""}, {"obj", R"({"a":[true],"b":1})"},
      {"arr", R"(["a",1,"b",{"k":"v"},["c"]])"},
  };
  for (const auto& [key, want] : texts) EXPECT_EQ(s(v, key), want) << key;
  // Only the direct string elements are kept. The number, the object and the nested array with "c"
  // are dropped, not converted.
  EXPECT_EQ(list(v, "arr"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(list(v, "str").empty());
  ASSERT_EQ(objs(v, "arr").size(), 1u);
  EXPECT_EQ(s(*objs(v, "arr")[0], "k"), "v");
  EXPECT_EQ(long_int(v, "num"), 5);
  EXPECT_EQ(long_int(v, "neg"), -5);
  // 18446744073709551615 does not fit a signed 64-bit integer and gives 0, not a wrapped -1.
  for (const char* key : {"big", "frac", "str", "nul", "missing"}) EXPECT_EQ(long_int(v, key), 0) << key;
  EXPECT_EQ(s(vesk::kit::json::Value(), "x"), "");
}

TEST(PeopleParse, PersonAndGrantMembers) {
  // One registry mixes well-typed and mistyped members, to show that a bad member falls back by
  // itself without losing the person or the grant around it.
  const People p = parse(R"({"principals":[
    {"pubkey":"pk1","npub":"npub1","label":7,"role":"client","revoked":false,"hidden":true,"demo":"yes",
     "can_resume":"true","can_suspend":false,
     "grants":[{"grant_id":"g1","role":"client","compartments":["client/red-kite","family"],
                "compartment_labels":["only one"],"status":"live","expires_at":1700},
               "junk",
               {"grant_id":"g2","compartments":["a"],"compartment_labels":["Given"],"expires_at":1.5}]},
    {"label":null}]})");
  ASSERT_EQ(p.people.size(), 2u);
  const Person& a = p.people[0];
  EXPECT_EQ(a.label, "7");
  EXPECT_EQ(a.name(), "7");
  EXPECT_EQ(a.role, "client");
  EXPECT_TRUE(a.hidden);
  EXPECT_FALSE(a.demo);
  // The string "true" is no verdict, so the optional stays empty. The real false on the next
  // member is kept, because "no verdict" and "refused" lead to different offers.
  EXPECT_EQ(a.can_resume, std::nullopt);
  EXPECT_EQ(a.can_suspend, false);
  ASSERT_EQ(a.grants.size(), 2u);
  // One label for two compartments cannot be paired up, so both labels are made from the codes. In
  // the second grant the counts match and the given label is used.
  EXPECT_EQ(a.grants[0], (PersonGrant{"g1", "client", {"client/red-kite", "family"}, {"Red Kite", "Family"}, "live", 1700}));
  EXPECT_EQ(a.grants[1], (PersonGrant{"g2", "", {"a"}, {"Given"}, "", 0}));
  EXPECT_EQ(p.people[1].label, "");
  EXPECT_EQ(p.people[1].name(), "Unnamed");
}

TEST(PeopleParse, AgreementLine) {
  // Wraps the agreement in a registry of one person. The at(0) call throws if that person was
  // dropped, so a lost person cannot pass for an empty line.
  auto line = [](const std::string& agreement) {
    return parse(R"({"principals":[{"agreement":)" + agreement + "}]}").people.at(0).agreement_signed;
  };
  const std::pair<std::string, std::string> rows[] = {
      {R"({"current":{"typed_name":"Amy","signed_date":"2026-01-02","version":3}})", "Amy, 2026-01-02, version 3"},
      {R"({"current":{"typed_name":"Amy","version":"3"}})", "Amy, , version 3"},
      {R"({"current":{"signed_date":"2026-01-02"}})", ", 2026-01-02, version "},
      {R"({"current":{}})", ""},  // no name and no date: not signed
      {R"({"current":{"version":"3"}})", ""},
      {R"({"current":{"typed_name":" ","signed_date":"\u2003"}})", ""},
      {R"({"current":"signed"})", ""},
      {R"({"previous":{}})", ""},
      {R"("x")", ""},
  };
  for (const auto& [agreement, want] : rows) EXPECT_EQ(line(agreement), want) << agreement;
}

TEST(PeopleParse, EmptyAgreementIsNotASignature) {
  // A dormant grant is where the signature decides the outcome: without one the person is waiting,
  // with one they are suspended and can be resumed.
  const std::string grant = R"("grants":[{"grant_id":"g1","status":"dormant"}])";
  for (const char* current : {"{}", R"({"version":"3"})"}) {
    const Person p = parse(R"({"principals":[{"pubkey":"pk",)" + grant + R"(,"agreement":{"current":)" + current + "}}]}")
                         .people.at(0);
    EXPECT_EQ(status_word(p), "Waiting for their signature") << current;
    EXPECT_FALSE(is_suspended(p));
    EXPECT_TRUE(resume_drafts(p).empty());
  }
  const Person signed_person =
      parse(R"({"principals":[{"pubkey":"pk",)" + grant +
            R"(,"agreement":{"current":{"typed_name":"Amy","signed_date":"2026-01-02","version":3}}}]})")
          .people.at(0);
  EXPECT_EQ(signed_person.agreement_signed, "Amy, 2026-01-02, version 3");
  EXPECT_EQ(status_word(signed_person), "Suspended");
  EXPECT_EQ(resume_drafts(signed_person), std::vector<std::string>{R"({"action":"activate","grant_id":"g1"})"});
}

TEST(PeopleParse, OrderIsPresentThenRemovedThenByLowerCaseName) {
  const People p = parse(R"({"principals":[{"label":"Zed"},{"label":"Amy","revoked":true},{"label":"amy"},)"
                         R"({"label":"Bob"},{"label":""},{"label":" zz"},{"label":"Amy"}]})");
  // The space in " zz" is not trimmed and sorts before letters. The amy and Amy entries are equal
  // in lower case and keep their input order. The person without a label sorts as "Unnamed",
  // between Bob and Zed.
  EXPECT_EQ(names(p), (std::vector<std::string>{" zz", "amy", "Amy", "Bob", "Unnamed", "Zed", "Amy (removed)"}));
}

TEST(PeopleParse, AuditNamesTheSubject) {
  // A subject may be a grant id or a pubkey, and both lead to the person's name. The second
  // principal has neither, so that an entry without a subject could wrongly match it; such entries
  // must read "someone". The last entry's time is a string, which this reader does not convert, so
  // it becomes 0.
  const People p = parse(R"({"principals":[
      {"pubkey":"pk-a","label":"Amy","grants":[{"grant_id":"g-a"}]},
      {"label":"No key","grants":[{"status":"live"}]},
      {"pubkey":"pk-b","label":" ","grants":[{"grant_id":"g-b"}]}],
    "audit":[{"action":"vesk-grant","subject":"g-a","at":17},{"action":"view","subject":"pk-b"},
             {"action":"signin","subject":"unknown"},{"action":"x"},{"action":"y","subject":null},
             {"action":"z","subject":""},"junk",{"action":5,"subject":"pk-a","at":"9"}]})");
  std::vector<std::string> lines;
  for (const AuditLine& a : p.audit) lines.push_back(a.action + " " + a.who + " " + std::to_string(a.at));
  EXPECT_EQ(lines, (std::vector<std::string>{"vesk-grant Amy 17", "view Unnamed 0", "signin someone 0",
                                             "x someone 0", "y someone 0", "z someone 0", "5 Amy 0"}));
}

TEST(PeopleRules, StatusWordsAndOffers) {
  struct Row {
    Person p;
    std::string word;
    bool suspended, may_suspend, may_resume;
  };
  // These three people carry verdicts of their own. A verdict overrides what the grants suggest,
  // in either direction, but being removed overrides the verdicts.
  Person verdicts = person({"live"}, "signed");
  verdicts.can_suspend = false;
  Person resumable = person({"live", "dormant"}, "signed");
  resumable.can_resume = true;
  Person removed = person({"live", "dormant"}, "signed", true);
  removed.can_resume = true;
  removed.can_suspend = true;
  // A live grant outweighs the others. The word and the suspension are decided separately: with a
  // signature, dormant plus awaiting_agreement reads as waiting but still counts as suspended and
  // can be resumed. Statuses are matched by case, so "Live" is not live and ends up as "Ended".
  const Row rows[] = {
      {person({"live", "dormant"}, "signed"), "Active", false, true, false},
      {person({"dormant"}), "Waiting for their signature", false, false, false},
      {person({"dormant"}, "signed"), "Suspended", true, false, true},
      {person({"dormant", "awaiting_agreement"}, "signed"), "Waiting for their signature", true, false, true},
      {person({"not_yet_valid"}), "Starts later", false, false, false},
      {person({"ended"}), "Ended", false, false, false},
      {person({"Live"}), "Ended", false, false, false},
      {person({}), "No access", false, false, false},
      {removed, "Removed", false, false, false},
      {verdicts, "Active", false, false, false},
      {resumable, "Active", false, true, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(status_word(r.p), r.word) << r.word;
    EXPECT_EQ(is_suspended(r.p), r.suspended) << r.word;
    EXPECT_EQ(can_suspend(r.p), r.may_suspend) << r.word;
    EXPECT_EQ(can_resume(r.p), r.may_resume) << r.word;
  }
  EXPECT_TRUE(resume_drafts(removed).empty());
  // Only the dormant grant g2 gets a draft, since g1 is already live.
  EXPECT_EQ(resume_drafts(resumable), std::vector<std::string>{R"({"action":"activate","grant_id":"g2"})"});
}

TEST(PeopleRules, SummaryPresetAndLabels) {
  Person employee = person({"live", "live", "ended"});
  employee.grants[0].area_labels = {"Pallwick", "The core system"};
  employee.grants[1].area_labels = {"Pallwick"};
  employee.grants[2].area_labels = {"Old"};
  // Only live grants contribute, and a repeated label is kept once, at its first place. Pallwick
  // therefore appears once, and Old, from the ended grant, not at all.
  EXPECT_EQ(summary(employee), "Developer \u00B7 Pallwick, The core system");
  Person friend_removed = person({"live"}, "", true);
  friend_removed.role = "friend";
  friend_removed.grants[0].area_labels = {"X"};
  // Removal replaces the list of areas, even though the grant itself still says live.
  EXPECT_EQ(summary(friend_removed), "Friend (chat only) \u00B7 no longer has access");
  Person heir = person({"ended"});
  heir.role = "heir";
  EXPECT_EQ(summary(heir), "Family \u00B7 sees nothing");

  // Roles are matched exactly, and an unknown one falls back to Developer, as "Client" with a
  // capital does.
  const std::pair<std::string, Preset> presets[] = {{"employee", Preset::Developer}, {"client", Preset::Client},
                                                    {"successor", Preset::Successor}, {"heir", Preset::Family},
                                                    {"friend", Preset::Friend}, {"Client", Preset::Developer},
                                                    {"", Preset::Developer}};
  for (const auto& [role, want] : presets) EXPECT_EQ(preset_for_role(role), want) << role;

  // Some codes have fixed names. Otherwise the text after the first slash is used, dashes become
  // spaces and words get a capital: a/b/c gives "B/c" because a later slash starts no new word.
  // Doubled dashes leave two spaces. Capitalising follows Unicode, so one sharp s becomes SS. Its
  // literal is split because the e after \x9f would be read as another hex digit.
  const std::pair<std::string, std::string> areas[] = {
      {"client/ashgroveyard", "AshGrove Yard"}, {"system/core", "The core system"}, {"system/vesk", "VESK (music)"},
      {"test/sandbox", "Test area"},            {"client/pallwick", "Pallwick"},    {"client/red-kite", "Red Kite"},
      {"family", "Family"},                     {"a/b/c", "B/c"},                  {"x/a--b", "A  B"},
      {"x/a-", "A "},                           {"", ""},                          {"x/\xc3\x9f" "e", "SSe"},
      {"Client/Pallwick", "Pallwick"},          {"x/", ""},
  };
  for (const auto& [code, want] : areas) EXPECT_EQ(area_label(code), want) << code;

  EXPECT_EQ(audit_words("vesk-grant"), "access set");
  EXPECT_EQ(audit_words("display.demo_cleared"), "no longer marked as a demo person");
  // An action with no entry is shown as it is, and the lookup minds case.
  EXPECT_EQ(audit_words("VIEW"), "VIEW");
  EXPECT_EQ(audit_words("view"), "looked at their tasks");
}

TEST(PeopleRules, DraftsByteForByte) {
  Person p = person({"live", "dormant", "ended"});
  // The quote checks the escaping, and the different npub shows that the drafts send the pubkey
  // under the member named npub.
  p.pubkey = "pk\"1";
  p.npub = "npub1zzz";
  p.grants[0].areas = {"x", "y"};
  p.grants[1].areas = {"y", "z"};
  p.grants[2].areas = {"w"};
  EXPECT_EQ(remove_draft(p), R"({"action":"revoke","npub":"pk\"1"})");
  // One dormant grant replaces every live or dormant one. Areas x, y and y, z merge to x, y, z
  // with the shared y once, and the ended g3 adds neither its area w nor its id.
  EXPECT_EQ(suspend_drafts(p), std::vector<std::string>{
                                   R"({"action":"grant","compartments":["x","y","z"],"days":90,"dormant":true,)"
                                   R"("npub":"pk\"1","replaces":["g1","g2"],"role":"employee"})"});
  // With no live or dormant grant there is nothing to replace, so no draft is made.
  EXPECT_TRUE(suspend_drafts(person({"ended"})).empty());
  EXPECT_TRUE(suspend_drafts(person({})).empty());
  EXPECT_TRUE(resume_drafts(p).empty());  // active: nothing to resume without a server verdict
}

}  // namespace
