// The gate records as the server sends them: defaults for absent members, strict types, the whole list failing
// with one bad gate, and the reader's place in its message.
#include <gtest/gtest.h>

#include "src/owner/gates.h"

namespace {

using namespace kestrin;

// "ok", or the reader's message.
template <class T>
std::string outcome(std::string_view text) {
  // The parsed value is dropped, because callers compare success or failure text alone. An
  // exception of another type is not caught here and fails the running test.
  try {
    from_json<T>(text);
    return "ok";
  } catch (const KestrinError& e) {
    // get_if gives null when the error holds another alternative, so such a failure comes back
    // with its own prefix and cannot pass for the JSON message a row expects.
    const auto* json = std::get_if<KestrinError::Json>(&e.value);
    return json ? json->detail : "not a JSON error: " + e.display();
  }
}

// One case: the JSON text fed to the reader and the outcome wanted from it.
struct Row {
  std::string text;
  std::string expect;  // "ok", or what the message begins with
};

template <class T>
void check_rows(std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    const std::string got = outcome<T>(row.text);
    // Comparing by prefix lets a row leave out the " at line N, column M" ending, which
    // TheMessageNamesLineAndColumn pins down. An empty expect would match any outcome, so each row
    // needs a real text.
    EXPECT_TRUE(got.starts_with(row.expect)) << row.text << "\n  got:  " << got << "\n  want: " << row.expect;
  }
}

TEST(GateRecords, AbsentMembersTakeTheDefaultGate) {
  const Gate gate = from_json<Gate>("{}");
  EXPECT_EQ(gate, Gate{});
  EXPECT_EQ(gate.kind, "decision");
  EXPECT_EQ(gate.raised_ms, 0);
  // The optional members must be empty here, not merely hold empty strings: an optional holding ""
  // would still count as true.
  EXPECT_FALSE(gate.urgent || gate.contract || gate.session || gate.due_date || gate.due_ms);
  EXPECT_TRUE(gate.options.empty() && gate.images.empty() && gate.facts.empty());

  // An empty string that was sent is kept; the default "decision" fills in for an absent kind, not
  // for a blank one.
  EXPECT_EQ(from_json<Gate>(R"({"kind":""})").kind, "");
  EXPECT_TRUE(from_json<GateImage>("{}").can_approve);
  EXPECT_FALSE(from_json<GateImage>(R"({"can_approve":false})").can_approve);
  // For these four members null means the same as absence, so the result equals a default Gate.
  // Members with a plain type refuse null, as the rows for kind and options further down show.
  const Gate nulls = from_json<Gate>(R"({"contract":null,"session":null,"due_date":null,"due_ms":null})");
  EXPECT_EQ(nulls, Gate{});
  EXPECT_TRUE(from_json<GatesResponse>("{}").gates.empty());
}

TEST(GateRecords, ReadsAWholeStructuredGate) {
  const std::string text = R"({"gates":[{"id":"g1","system":"dunmere","system_label":"Dunmere","urgent":true,
    "raised_ms":1700000000000,"headline":"h","what_happened":"w","question":"q?",
    "options":[{"label":"Pay","reason":"r","recommended":true,"id":"o1","image_url":"u"},{"label":"Wait"}],
    "details":"d","kind":"decision","images":[{"id":"i1","url":"https://x/1.jpg","caption":"c","can_approve":false}],
    "contract":{"to":"a@b","subject":"s","body":"b","attachment_name":null,"content_hash":"h1"},
    "session":"gate-g1","facts":[{"label":"Amount","value":"12"}],"due_date":"2026-11-06",
    "due_label":"6 Nov 2026","due_ms":1794009599999,"future":{"nested":[1,{"x":[]}]}}]} )"
                           "\n";
  // The text ends in a space and a newline after the last brace, and its gate carries an unknown
  // member "future" with nested values. Both must pass without disturbing the known members.
  const auto gates = from_json<GatesResponse>(text).gates;
  // ASSERT stops the test here on a wrong count, so that gates[0] below cannot index an empty
  // vector.
  ASSERT_EQ(gates.size(), 1u);
  const Gate& g = gates[0];
  EXPECT_EQ(g.id, "g1");
  EXPECT_TRUE(g.urgent);
  // This value does not fit in 32 bits, so it also shows that the time is read at full 64-bit
  // width.
  EXPECT_EQ(g.raised_ms, 1'700'000'000'000);
  ASSERT_EQ(g.options.size(), 2u);
  EXPECT_EQ(g.options[0], (GateOption{"Pay", "r", true, "o1", "u"}));
  // The second option was sent with a label alone; its other members take their defaults.
  EXPECT_EQ(g.options[1], (GateOption{"Wait", "", false, "", ""}));
  EXPECT_EQ(g.images.at(0), (GateImage{"i1", "https://x/1.jpg", "c", false}));
  ASSERT_TRUE(g.contract);
  // Of the two empty optionals, one was sent as null and the other was absent from the message;
  // both read the same way.
  EXPECT_EQ(*g.contract, (GateContract{"a@b", "s", "b", std::nullopt, std::nullopt, "h1"}));
  EXPECT_EQ(g.session, "gate-g1");
  EXPECT_EQ(g.facts.at(0), (GateFact{"Amount", "12"}));
  EXPECT_EQ(g.due_date, "2026-11-06");
  EXPECT_EQ(g.due_label, "6 Nov 2026");
  // This is the last millisecond of 6 November 2026 in UTC, one less than 20764 whole days of
  // 86,400,000 ms.
  EXPECT_EQ(g.due_ms, 1'794'009'599'999);
}

TEST(GateRecords, RefusesWhatTheRulesRefuse) {
  // Types are judged by how a value is written: 1e3 is a whole number but still counts as floating
  // point. 9223372036854775808 is one more than the largest int64_t, so it is an invalid value
  // rather than an invalid type. Null is refused for plain members, yet passes inside unknown
  // ones, which are skipped at any depth shown here. After the closing brace, whitespace is
  // allowed and anything else is trailing text.
  check_rows<Gate>({
      {R"({"raised_ms":1.5})", "invalid type: floating point, expected i64"},
      {R"({"raised_ms":1e3})", "invalid type: floating point"},
      {R"({"raised_ms":"5"})", "invalid type: string, expected i64"},
      {R"({"raised_ms":9223372036854775808})", "invalid value"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"kind":null})", "invalid type: null, expected a string"},
      {R"({"urgent":"true"})", "invalid type: string, expected a boolean"},
      {R"({"options":null})", "invalid type: null, expected a sequence"},
      {R"({"options":[{"recommended":1}]})", "invalid type: integer, expected a boolean"},
      {R"({"images":[{"can_approve":null}]})", "invalid type: null, expected a boolean"},
      {R"({"contract":{"to":null}})", "invalid type: null"},
      {R"({"contract":{"attachment_url":null},"due_ms":null})", "ok"},
      {R"({"skip":{"a":[{"b":null}]},"skip2":[[]]})", "ok"},
      {R"({} x)", "trailing characters"},
      {"{} \n\t ", "ok"},
      {R"("gate")", "invalid type: string, expected struct Gate"},
      {"5", "invalid type: integer, expected struct Gate"},
      {"null", "invalid type: null, expected struct Gate"},
  });
  // The good first gate does not save the list when the second is bad. Two gates may both carry
  // "options", since a repeated name counts as a duplicate within one object, not across the list.
  check_rows<GatesResponse>({
      {"{}", "ok"},
      {R"({"gates":null})", "invalid type: null, expected a sequence"},
      {R"({"gates":[{"id":"good"},{"id":"bad","urgent":"yes"}]})", "invalid type: string"},
      {R"({"gates":[{"options":[{},{},{},{},{}]},{"options":[]}]})", "ok"},
      {"{\"gates\":[]} \n", "ok"},
      {R"({"gates":[]}])", "trailing characters"},
  });
  // note is optional and accepts null, while ok is a plain boolean and does not. An absent ok is
  // still fine.
  check_rows<GateAnswerResult>({
      {"{}", "ok"},
      {R"({"ok":true,"status":"COMPLETED","note":null})", "ok"},
      {R"({"ok":null})", "invalid type: null, expected a boolean"},
      {R"({"status":1})", "invalid type"},
      {R"({"note":"a","note":"b"})", "duplicate field `note`"},
  });
  check_rows<PhotoDecision>({{R"({"id":"p","decision":"approve"})", "ok"}, {R"({"decision":false})", "invalid type"}});
}

TEST(GateRecords, TheMessageNamesLineAndColumn) {
  const std::string text = "{\"gates\":[\n  {\"id\":\"g1\"},\n  {\"id\":\"g2\", \"id\":\"g3\"}\n]}";
  // Lines and columns count from 1, and the position is where the offending token starts. Here
  // column 15 of the third line is the opening quote of the second "id", after two spaces and the
  // 12 characters of {"id":"g2", and its following space.
  EXPECT_EQ(outcome<GatesResponse>(text), "duplicate field `id` at line 3, column 15");
  // The position is that of the value, not of its name: the quote before 5 stands in column 15,
  // the name begins in column 2.
  EXPECT_EQ(outcome<Gate>("{\n \"raised_ms\": \"5\"}"), "invalid type: string, expected i64 at line 2, column 15");
  EXPECT_EQ(outcome<GatesResponse>("{\"gates\":[]}\n  x"), "trailing characters at line 2, column 3");
}

TEST(GateRecords, GateAnswerResultReadsAsSent) {
  // An empty answer reads as not ok, so a missing member cannot be taken for success.
  EXPECT_EQ(from_json<GateAnswerResult>("{}"), (GateAnswerResult{false, "", std::nullopt}));
  EXPECT_EQ(from_json<GateAnswerResult>(R"({"ok":false,"status":"failed","note":"n","x":1})"),
            (GateAnswerResult{false, "failed", "n"}));
}

}  // namespace
