// Office asks: the records, the summary line, the ask code, the report-back rule and closing asks in a held list.
#include <gtest/gtest.h>

#include "src/owner/office.h"

namespace {

using namespace kestrin;
using namespace kestrin::office;

// Sets the members the rules below read: the two ids that an ask code can come from, and the
// phrase that tells whether a report is needed. Without owning, the optional stays empty, which
// differs from holding an empty string.
OfficeAsk ask(std::string id, std::optional<std::string> owning = std::nullopt, std::string report_back = "") {
  OfficeAsk a;
  a.id = std::move(id);
  a.owning_task_id = std::move(owning);
  a.report_back = std::move(report_back);
  return a;
}

OfficeGroup group(std::string location, std::vector<OfficeAsk> asks) { return {std::move(location), "", std::move(asks)}; }

TEST(OfficeRecords, ReadLenientlyAboutAbsenceStrictlyAboutTypes) {
  const OfficeView empty = from_json<OfficeView>("{}");
  // Comparing with a default OfficeView covers each member at once, so an empty answer is a usable
  // view and not an error.
  EXPECT_EQ(empty, OfficeView{});
  EXPECT_EQ(office_summary(empty), "Nothing needs you");

  const auto view = from_json<OfficeView>(
      R"({"generated_at":"2026-03-01T12:00:00Z","open":2,"groups":[{"location":"mac","label":"At the Mac","asks":[)"
      R"({"id":"a1","owning_task_id":null,"steps":["1","2","3","4"],"location":"nowhere","extra":{"x":[]}}]}],)"
      R"("removed":[{"id":"r","status_reason":"expired"}]})");
  EXPECT_EQ(view.generated_at, "2026-03-01T12:00:00Z");
  // The count is taken as sent, though the view holds a single ask in its groups. The reader does
  // not reconcile the two.
  EXPECT_EQ(view.open, 2);
  ASSERT_EQ(view.groups.size(), 1u);
  EXPECT_EQ(view.groups[0].asks.at(0).steps.size(), 4u);
  EXPECT_EQ(view.groups[0].asks.at(0).owning_task_id, std::nullopt);
  EXPECT_EQ(view.removed.at(0).status_reason, "expired");
  EXPECT_EQ(from_json<OfficeDoneResult>(R"({"ok":true,"closed":["a","b"]})"), (OfficeDoneResult{true, {"a", "b"}}));

  // The strict rules hold at depth too: a null id or a number among the steps refuses the whole
  // view, not just that ask.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"groups":[{"asks":[{"id":null}]}]})", "invalid type: null, expected a string"},
      {R"({"open":"7"})", "invalid type: string, expected i32"},
      {R"({"groups":[{"asks":[{"steps":[1]}]}]})", "invalid type: integer, expected a string"},
      {R"({"open":1,"open":2})", "duplicate field `open`"},
      {R"({} {})", "trailing characters at line 1, column 4"},
  };
  for (const auto& [text, want] : refused) {
    try {
      from_json<OfficeView>(text);
      // Reached when nothing was thrown, which would otherwise let the row pass unnoticed.
      ADD_FAILURE() << text << " read";
    } catch (const KestrinError& e) {
      const auto* json = std::get_if<KestrinError::Json>(&e.value);
      // ASSERT is needed before json is dereferenced below; it ends the whole test, so later rows
      // do not run.
      ASSERT_NE(json, nullptr) << e.display();
      EXPECT_TRUE(json->detail.starts_with(want)) << text << "\n  got: " << json->detail;
    }
  }
}

TEST(OfficeRules, SummaryLine) {
  OfficeView v;
  // open is set to 7 with no groups on purpose: the summary counts the asks it holds and ignores
  // this number.
  v.open = 7;
  EXPECT_EQ(office_summary(v), "Nothing needs you");
  v.groups = {group("mac", {})};
  EXPECT_EQ(office_summary(v), "Nothing needs you");
  v.groups = {group("mac", {ask("a")})};
  EXPECT_EQ(office_summary(v), "1 thing");
  v.groups = {group("mac", {ask("a"), ask("b")})};
  EXPECT_EQ(office_summary(v), "2 things in 1 place");
  // The third group is empty, so it adds no place: 2 + 1 asks in two places.
  v.groups = {group("mac", {ask("a"), ask("b")}), group("phone_yubikey", {ask("c")}), group("anywhere", {})};
  EXPECT_EQ(office_summary(v), "3 things in 2 places");
}

TEST(OfficeRules, CodeAndReportBack) {
  // The owning task id supplies the code when it has at least 8 bytes, otherwise the ask's own id
  // does, so "abc" is passed over for "01234567". The cut is then made at 8 characters, not bytes:
  // the last accented row keeps one two-byte letter and seven digits, 9 bytes in all. Shorter ids
  // are returned whole.
  const std::pair<OfficeAsk, std::string> codes[] = {
      {ask("zz", "abcdefghij"), "abcdefgh"},
      {ask("0123456789", "abc"), "01234567"},
      {ask("abc"), "abc"},
      {ask("x", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},  // 8 bytes, 4 characters
      {ask("\xc3\xa9" "1234567890"), "\xc3\xa9" "1234567"},
      {ask(""), ""},
  };
  for (const auto& [a, want] : codes) EXPECT_EQ(office_ask_code(a), want) << a.id;

  // After any leading whitespace, Unicode included, the phrase must start with lower-case "done"
  // and a space. "done " is enough by itself, while "done" without the space is not.
  const std::pair<std::string, bool> phrases[] = {
      {"  done abcdefgh", true}, {"\xe2\x80\x83" "done x", true}, {"done ", true}, {"done", false},
      {"DONE abc", false},       {"Done abc", false},             {"", false},
  };
  for (const auto& [phrase, want] : phrases) EXPECT_EQ(office_ask_needs_done(ask("a", {}, phrase)), want) << phrase;
}

TEST(OfficeRules, ClosingACodeInAHeldList) {
  OfficeView v;
  v.open = 9;
  v.removed = {ask("gone")};
  // Three asks share the code abcdefgh: a1 and a2 through their owning task ids, the third through
  // the first 8 characters of its own id. b1 does not match.
  v.groups = {group("mac", {ask("a1", "abcdefgh-1"), ask("a2", "abcdefgh-2")}),
              group("phone_yubikey", {ask("b1"), ask("abcdefghXYZ")}),
              group("anywhere", {})};
  const OfficeDoneResult r = close_asks(v, "abcdefgh");
  // The closed ids are the asks' own ids, in list order across groups, not the code they share.
  EXPECT_EQ(r, (OfficeDoneResult{true, {"a1", "a2", "abcdefghXYZ"}}));
  // mac lost both its asks and anywhere had none to begin with; both groups are gone, leaving the
  // one that still holds b1.
  ASSERT_EQ(v.groups.size(), 1u);
  EXPECT_EQ(v.groups[0].location, "phone_yubikey");
  EXPECT_EQ(v.groups[0].asks.size(), 1u);
  // The count is made anew from the asks left. Subtracting the three closed ones from 9 would give
  // 6.
  EXPECT_EQ(v.open, 1);
  EXPECT_EQ(v.removed.size(), 1u);

  // A code that matches nothing is still answered with ok, just with an empty closed list, and the
  // view stays as it was.
  const OfficeDoneResult none = close_asks(v, "nothing");
  EXPECT_EQ(none, (OfficeDoneResult{true, {}}));
  EXPECT_EQ(v.open, 1);
}

}  // namespace
