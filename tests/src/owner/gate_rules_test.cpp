// The gate screen's rules: grouping and badges, the card's lines, photo answers and toasts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "src/owner/owner_screens.h"

namespace {

using namespace kestrin;
using namespace kestrin::owner_screens;

// A fixed current time in milliseconds keeps each row independent of the real clock.
constexpr int64_t kNow = 1'700'000'000'000;
// 24 x 60 x 60 x 1000 milliseconds.
constexpr int64_t kDay = 86'400'000;
// The two ends of the 64-bit range drive the rows where a plain subtraction of times would
// overflow.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// Builds a gate with just the members that grouping and ordering look at; the rest keep their
// defaults. A raised time of 0 stands for a gate without a time.
Gate gate(std::string system, std::string label, bool urgent = false, int64_t raised = 0, std::string id = "") {
  Gate g;
  g.id = std::move(id);
  g.system = std::move(system);
  g.system_label = std::move(label);
  g.urgent = urgent;
  g.raised_ms = raised;
  return g;
}

std::vector<std::string> labels(const std::vector<GateGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.label);
  return out;
}

TEST(GateRules, GroupsInTableOrderThenByLowerCase) {
  // Plain alphabetical order would put Dunmere first and VESK third, so VESK in front shows that
  // the table decides before the alphabet does.
  EXPECT_EQ(labels(gates_grouped({gate("", "Ondrel"), gate("", "Zephyr"), gate("", "VESK"), gate("", "Dunmere")})),
            (std::vector<std::string>{"VESK", "Dunmere", "Ondrel", "Zephyr"}));
  // Alpha and alpha remain two groups: letter case is ignored for sorting, not for deciding which
  // gates belong together.
  EXPECT_EQ(labels(gates_grouped({gate("", "beta"), gate("", "Alpha"), gate("", "alpha")})),
            (std::vector<std::string>{"Alpha", "alpha", "beta"}));
  // A blank label falls back to the system; an empty one sorts first among labels outside the table.
  EXPECT_EQ(labels(gates_grouped({gate("zeta", " \t"), gate("", ""), gate("", "Ketterby"), gate("", " ")})),
            (std::vector<std::string>{"Ketterby", "", "zeta"}));
  EXPECT_TRUE(gates_grouped({}).empty());
}

TEST(GateRules, GroupOrderIsUrgentThenOldestAndOtherwiseStable) {
  // The urgent gate leads although it is the newest. Among the others the raised time decides, so
  // 0 counts as the oldest and comes before the week-old gate. b1 and b2 have equal times and must
  // keep the order they arrived in, which needs a stable sort.
  const auto groups = gates_grouped({gate("", "VESK", false, kNow - 7 * kDay, "week-old"),
                                     gate("", "VESK", true, kNow, "urgent-today"),
                                     gate("", "VESK", false, kNow - kDay, "b1"),
                                     gate("", "VESK", false, kNow - kDay, "b2"),
                                     gate("", "VESK", false, 0, "no-time")});
  ASSERT_EQ(groups.size(), 1u);
  std::vector<std::string> ids;
  for (const auto& g : groups[0].gates) ids.push_back(g.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"urgent-today", "no-time", "week-old", "b1", "b2"}));
}

TEST(GateRules, Badges) {
  // Known labels match by exact case: VESK has its own badge, while vesk takes the general path to
  // VE. That path takes the first two letters or numbers, skipping others, and upper-cases them,
  // so "3d print" gives 3D and not 3P. Upper-casing may lengthen the result, as SSX shows, and "?"
  // stands in when nothing usable is found. Literals such as "\xc2\xb2" "b" are split because a
  // hex escape would otherwise swallow the following b.
  const std::pair<std::string, GateBadge> rows[] = {
      {"Ketterby", {"Ke", "red400"}},
      {"VESK", {"VK", "teal"}},
      {"Ashgrove Yard", {"AY", "rudid300"}},
      {"vesk", {"VE", "display"}},
      {"acme corp", {"AC", "display"}},
      {"3d print", {"3D", "display"}},
      {"---", {"?", "display"}},
      {"", {"?", "display"}},
      {"\xc2\xb2" "b", {"\xc2\xb2" "B", "display"}},  // ² is a number (No)
      {"\xc3\x9f" "x", {"SSX", "display"}},           // ß upper-cases to SS
      {"-\xe2\x85\xa0-x", {"\xe2\x85\xa0X", "display"}},  // Ⅰ (Nl)
  };
  for (const auto& [label, want] : rows) EXPECT_EQ(gate_badge(label), want) << label;
}

TEST(GateRules, LabelQuestionKindsAndTalkButton) {
  EXPECT_EQ(gate_label(gate("sys", "  ")), "sys");
  // Blankness is tested on the trimmed label, but a label that passes is returned with its spaces
  // intact.
  EXPECT_EQ(gate_label(gate("sys", " Lab ")), " Lab ");
  Gate g;
  EXPECT_EQ(gate_question(g), "What would you like to do?");
  g.kind = "action";
  // These bytes are U+2003, the em space. The question counts as blank, so blankness covers
  // Unicode whitespace and not just ASCII.
  g.question = "\xe2\x80\x83";
  EXPECT_EQ(gate_question(g), "Nothing to decide. Add a note if it helps.");
  EXPECT_TRUE(gate_is_action(g));
  g.question = " Pay? ";
  EXPECT_EQ(gate_question(g), " Pay? ");
  // Kinds are compared by exact case, so the capital R makes this an unknown kind.
  g.kind = "Relaying";
  EXPECT_FALSE(gate_is_relaying(g));
  g.kind = "relaying";
  EXPECT_TRUE(gate_is_relaying(g));
  g.kind = "photo_review";
  EXPECT_TRUE(gate_is_photo_review(g) && !gate_is_action(g));

  EXPECT_EQ(gate_talk_label(g, true), "OPENING A SESSION\u2026");
  EXPECT_EQ(gate_talk_label(g, false), "NOT SURE? TALK IT THROUGH");
  // A session of spaces counts as no session, so the button offers to start one rather than
  // continue.
  g.session = "  ";
  EXPECT_EQ(gate_talk_label(g, false), "NOT SURE? TALK IT THROUGH");
  // The sharp s becomes SS in upper case, one character turning into two. The literal is split so
  // that the e is not read as part of the hex escape.
  g.session = "gate-stra\xc3\x9f" "e";
  EXPECT_EQ(gate_talk_label(g, false), "CONTINUE IN GATE-STRASSE");
}

TEST(GateRules, WaitingTime) {
  // Ages are cut down, not rounded: 3,599,999 ms is 59 whole minutes. Hours run on to 47 and days
  // start at 48 hours, so 172,800,000 ms reads 2d. A raised time of zero or less gives no text,
  // and one in the future reads as waiting now.
  const std::tuple<int64_t, int64_t, std::string> rows[] = {
      {0, kNow, ""},
      {-5, kNow, ""},
      {kNow - 59'999, kNow, "waiting now"},
      {kNow + 10, kNow, "waiting now"},
      {kNow - 60'000, kNow, "waiting 1m"},
      {kNow - 3'599'999, kNow, "waiting 59m"},
      {kNow - 3'600'000, kNow, "waiting 1h"},
      {kNow - 172'799'999, kNow, "waiting 47h"},
      {kNow - 172'800'000, kNow, "waiting 2d"},
      {1, kI64Min, "waiting now"},           // 64-bit wrap-around would read "waiting 106751991167d"
      {1, kI64Max, "waiting 106751991167d"},
  };
  for (const auto& [raised, now, want] : rows) EXPECT_EQ(gate_waited(raised, now), want) << raised << " " << now;
}

TEST(GateRules, DueChipAndDueSoon) {
  auto due = [](std::optional<int64_t> due_ms, std::string label = "6 Nov 2026",
                std::optional<std::string> date = std::nullopt) {
    Gate g;
    g.due_ms = due_ms;
    g.due_label = std::move(label);
    g.due_date = std::move(date);
    return g;
  };
  const std::string dot = " \u00B7 ";
  // Days are the difference divided by kDay and rounded down, also below zero. One millisecond
  // late gives -1 and reads OVERDUE 1 DAY, exactly one day late is still -1, and one millisecond
  // more gives -2. Up to kDay - 1 ahead is day 0, DUE TODAY. A blank label falls back to due_date,
  // or to nothing when that is absent, and the text is upper-cased but not trimmed.
  const std::pair<Gate, std::optional<std::string>> rows[] = {
      {due(std::nullopt), std::nullopt},
      {due(kNow), "DUE TODAY" + dot + "6 NOV 2026"},
      {due(kNow + kDay - 1), "DUE TODAY" + dot + "6 NOV 2026"},
      {due(kNow - 1), "OVERDUE 1 DAY" + dot + "WAS DUE 6 NOV 2026"},
      {due(kNow - kDay), "OVERDUE 1 DAY" + dot + "WAS DUE 6 NOV 2026"},
      {due(kNow - kDay - 1), "OVERDUE 2 DAYS" + dot + "WAS DUE 6 NOV 2026"},
      {due(kNow + kDay), "DUE 6 NOV 2026" + dot + "1 DAY"},
      {due(kNow + 2 * kDay), "DUE 6 NOV 2026" + dot + "2 DAYS"},
      {due(kNow + 23 * kDay + 5 * 3'600'000), "DUE 6 NOV 2026" + dot + "23 DAYS"},
      {due(kNow + 5, " ", "2026-11-06"), "DUE TODAY" + dot + "2026-11-06"},
      {due(kNow + 5, " ", std::nullopt), "DUE TODAY" + dot},
      {due(kNow + 5, " x ", "d"), "DUE TODAY" + dot + " X "},
      // Exact differences: the wrapped 64-bit answer would be "DUE … · 106751971491 DAYS".
      {due(kI64Min, ""), "OVERDUE 106752010844 DAYS" + dot + "WAS DUE "},
  };
  // -1 marks a gate without a due time in the failure text, because an empty optional must not be
  // dereferenced.
  for (const auto& [g, want] : rows) EXPECT_EQ(gate_due(g, kNow), want) << (g.due_ms ? *g.due_ms : -1);

  // Due soon means fewer than seven whole days left, with no lower limit: a gate a year overdue
  // still counts. Seven days less an hour rounds down to 6 and counts, exactly seven does not.
  const std::pair<Gate, bool> soon[] = {
      {due(kNow - 365 * kDay), true},
      {due(kNow + 7 * kDay - 3'600'000), true},
      {due(kNow + 7 * kDay), false},
      {due(std::nullopt), false},
      {due(kI64Min), true},  // wrapped: false
  };
  for (const auto& [g, want] : soon) EXPECT_EQ(gate_due_soon(g, kNow), want) << *g.due_ms;
  // The true distance is 2^64 - 1 milliseconds ahead. Wrapped to 64 bits it would be -1, which
  // would look overdue and give true.
  EXPECT_FALSE(gate_due_soon(due(kI64Max), kI64Min));
}

TEST(GateRules, OptionsPhotosAndToasts) {
  Gate g;
  // Two options share the label Pay, the later two are both recommended, and the last has a blank
  // id, so each lookup below has to choose.
  g.options = {{"Pay", "", false, "o1", ""}, {"Pay", "", true, "o2", ""}, {"Wait", "", true, "  ", ""}};
  EXPECT_EQ(gate_option_id(g, std::nullopt), std::nullopt);
  // With a repeated label the first match wins, even though the second Pay is the recommended one.
  EXPECT_EQ(gate_option_id(g, "Pay"), "o1");
  // The option is found, but its blank id is treated as no id.
  EXPECT_EQ(gate_option_id(g, "Wait"), std::nullopt);
  EXPECT_EQ(gate_option_id(g, "pay"), std::nullopt);
  // The first recommended option decides, here the second Pay, and its label is what comes back.
  EXPECT_EQ(gate_recommended(g), "Pay");
  EXPECT_EQ(gate_recommended(Gate{}), std::nullopt);

  const std::vector<GateImage> images = {{"a", "", "", false}, {"b", "", "", true}, {"c", "", "", true}};
  // There is one decision for each image, in image order. "a" was picked but has can_approve
  // false, so it is declined; "c" was not picked; "zz" matches no image and leaves no trace.
  EXPECT_EQ(photo_review_decisions(images, {"a", "b", "zz"}),
            (std::vector<PhotoDecision>{{"a", "decline"}, {"b", "approve"}, {"c", "decline"}}));
  // The counts follow the decisions, not the picks: two ids were picked, but one of them may not
  // be approved.
  EXPECT_EQ(photo_review_summary(images, {"a", "b"}), "1 approved \u00B7 2 kept blocked");
  EXPECT_EQ(photo_review_summary({}, {"a"}), "0 approved \u00B7 0 kept blocked");

  const GateAnswerResult relaying{true, "relaying", std::nullopt};
  // Dismissing takes precedence over the status, so the same relaying result gives a different
  // text on the next call.
  EXPECT_EQ(gate_answered_toast("Dunmere", true, relaying), "Dismissed in Dunmere");
  EXPECT_EQ(gate_answered_toast("Dunmere", false, relaying),
            "Recorded. Dunmere hasn't confirmed yet; you'll get a push when it's sent");
  // COMPLETED is matched by exact case and regardless of ok, which is false here; the lower-case
  // form below gets the general text.
  EXPECT_EQ(gate_answered_toast("D", false, {false, "COMPLETED", "n"}), "Done in D");
  EXPECT_EQ(gate_answered_toast("D", false, {true, "completed", std::nullopt}), "Answer sent to D");
  EXPECT_EQ(gate_answered_toast("D", false, {true, "recorded", std::nullopt}), "Answer sent to D");
  // Failure is read from the status alone, by exact case. The ok flag is set against it in both
  // rows to show that it has no say.
  EXPECT_TRUE(gate_answer_failed({true, "failed", std::nullopt}));
  EXPECT_FALSE(gate_answer_failed({false, "FAILED", std::nullopt}));
  // Noon at an offset of +01:00 is 11:00 UTC, and the result is that instant in milliseconds.
  EXPECT_EQ(instant_ms("2026-03-01T12:00:00+01:00"), 1'772'362'800'000);
  // A space in place of the T makes the text unreadable, and the answer is an empty optional
  // rather than an exception.
  EXPECT_EQ(instant_ms("2026-03-01 12:00:00Z"), std::nullopt);
}

}  // namespace
