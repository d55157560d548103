/*
 * Checks the pane functions as plain calls: each takes a selection, and where it matters a name
 * list and a width, and returns a value to compare, so the tests need no store and no peer. Short
 * helpers build the expected slots, selections and steps. Selections are compared directly, while
 * steps are first turned into text, so a mismatch shows the panes, the cursor and the session to
 * select. The tables call the functions while their rows are being filled, and the loops after
 * them only compare.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "src/store/panes.h"
#include "src/store/print.h"

namespace kestrin {
namespace {

PaneSlot term(std::string s) { return PaneSlot{std::move(s), true}; }
PaneSlot chat(std::string s) { return PaneSlot{std::move(s), false}; }
PaneSelection sel(std::vector<PaneSlot> slots, std::optional<std::string> cursor) {
  return PaneSelection{std::move(slots), std::move(cursor)};
}
PaneStep set(PaneSelection s, std::optional<std::string> select) {
  return PaneStep{PaneStep::Set{std::move(s), std::move(select)}};
}
// The two refusals are tested for first because std::get throws when the step holds another
// alternative than Set.
std::string text(const PaneStep& step) {
  if (std::holds_alternative<PaneStep::Limit>(step.value)) return "Limit";
  if (std::holds_alternative<PaneStep::NoRoom>(step.value)) return "NoRoom";
  std::ostringstream os;
  const auto& s = std::get<PaneStep::Set>(step.value);
  os << "Set ";
  store::print::put(os, s.selection);
  os << " select ";
  store::print::put(os, s.select);
  return os.str();
}

TEST(Panes, TextForm) {
  // The text carries names and modes but not the cursor. A single pane is written as empty text.
  EXPECT_EQ(panes::encode(sel({chat("claude1"), term("shell2")}, "shell2")), "claude1:c,shell2:t");
  EXPECT_EQ(panes::encode(sel({chat("claude1")}, "claude1")), "");
  struct Row {
    std::optional<std::string> text;
    PaneSelection expect;
  };
  // Decoding keeps at most three panes and puts the cursor on the last one kept. A blank name is
  // dropped, a mode other than "t" reads as chat, and spaces around a name stay part of it. Fewer
  // than two usable panes give the empty selection, as "a:t" shows.
  const Row rows[] = {
      {"a:t,b:c", sel({term("a"), chat("b")}, "b")},
      {"a:t", {}},
      {"a:t,b:c,c:t,d:c", sel({term("a"), chat("b"), term("c")}, "c")},
      {"a:t,:c,b:x", sel({term("a"), chat("b")}, "b")},
      {"a:b:t,c:t", {}},
      {std::nullopt, {}},
      {" \n ", {}},
      {" a:t, b :T", sel({term(" a"), chat(" b ")}, " b ")},
      {"a:t,\xe2\x80\x83:t,b:t", sel({term("a"), term("b")}, "b")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(panes::decode(row.text), row.expect) << row.text.value_or("(none)");
    // Rows that expect the empty selection skip the round trip. The others survive it because
    // their cursor is on the last pane, where decoding puts it.
    if (row.expect.slots.size() >= 2) {
      EXPECT_EQ(panes::decode(panes::encode(row.expect)), row.expect);
    }
  }
}

TEST(Panes, Operations) {
  const std::vector<std::string> names{"claude1", "claude2", "claude3", "claude4", "claude5"};
  const auto two_terms = sel({term("claude1"), term("claude2")}, "claude2");
  const auto three = sel({chat("claude1"), chat("claude2"), chat("claude3")}, "claude3");
  struct Row {
    const char* what;
    PaneStep got, expect;
  };
  // Widths are pinned from both sides: two chats fit at 1000 and not at 999, three terminals at
  // 1820 and not at 1819. A width of 5000 takes room out of the question, so the fourth pane there
  // is refused for the count alone. INT32_MIN is tried because it cannot be negated within 32
  // bits.
  const Row rows[] = {
      {"a third terminal pane has no room at 1440", panes::add(two_terms, term("claude3"), names, 1440), PaneStep{PaneStep::NoRoom{}}},
      {"three chat panes fit at 1440",
       panes::add(sel({chat("claude1"), chat("claude2")}, "claude2"), chat("claude3"), names, 1440),
       set(sel({chat("claude1"), chat("claude2"), chat("claude3")}, "claude3"), "claude3")},
      {"two chats fit at 1000", panes::add(sel({chat("claude1")}, "claude1"), chat("claude2"), names, 1000),
       set(sel({chat("claude1"), chat("claude2")}, "claude2"), "claude2")},
      {"two chats do not fit at 999", panes::add(sel({chat("claude1")}, "claude1"), chat("claude2"), names, 999),
       PaneStep{PaneStep::NoRoom{}}},
      {"three terminals fit at 1820", panes::add(two_terms, term("claude3"), names, 1820),
       set(sel({term("claude1"), term("claude2"), term("claude3")}, "claude3"), "claude3")},
      {"three terminals do not fit at 1819", panes::add(two_terms, term("claude3"), names, 1819), PaneStep{PaneStep::NoRoom{}}},
      {"a fourth pane is the limit", panes::add(three, chat("claude4"), names, 5000), PaneStep{PaneStep::Limit{}}},
      {"an unlisted session goes last", panes::add(sel({chat("claude2")}, "claude2"), chat("zz"), names, 5000),
       set(sel({chat("claude2"), chat("zz")}, "zz"), "zz")},
      {"added in list order", panes::add(sel({chat("claude3")}, "claude3"), chat("claude1"), names, 5000),
       set(sel({chat("claude1"), chat("claude3")}, "claude1"), "claude1")},
      {"extend with nothing selected", panes::extend({}, names, std::nullopt, false, 1, false, 1440), PaneStep::keep({})},
      {"extend back from the first", panes::extend({}, names, "claude1", false, -1, false, 1440), PaneStep::keep({})},
      {"extend by 0 keeps the panes", panes::extend(three, names, "claude3", false, 0, false, 1440), PaneStep::keep(three)},
      {"extend by INT32_MIN", panes::extend(three, names, "claude3", false, INT32_MIN, false, 1440), PaneStep::keep(three)},
      {"extend from an unlisted anchor", panes::extend({}, names, "zz", false, 1, false, 1440), PaneStep::keep({})},
      {"toggle the selected session alone", panes::toggle({}, names, "claude1", false, "claude1", false, 1440),
       PaneStep::keep({})},
      {"toggle the selected pane among three", panes::toggle(three, names, "claude2", false, "claude2", false, 1440),
       set(sel({chat("claude1"), chat("claude3")}, "claude1"), "claude1")},
      {"toggle another pane keeps the selection", panes::toggle(three, names, "claude3", false, "claude1", false, 1440),
       set(sel({chat("claude2"), chat("claude3")}, "claude3"), "claude3")},
      {"toggle adds a shell as a terminal", panes::toggle({}, names, "claude1", false, "sh1", false, 5000),
       set(sel({chat("claude1"), term("sh1")}, "sh1"), "sh1")},
  };
  for (const auto& row : rows) EXPECT_EQ(text(row.got), text(row.expect)) << row.what;

  // A shell's name gives a terminal even when the flag is false, while a Claude name gives a chat
  // unless the flag is true.
  EXPECT_EQ(panes::slot_for("sh1", false), term("sh1"));
  EXPECT_EQ(panes::slot_for("claude1", false), chat("claude1"));
  EXPECT_EQ(panes::slot_for("claude1", true), term("claude1"));
  // The predicate names the sessions to keep. One survivor is not a selection of panes, so the
  // result is empty. Below, losing the cursor's pane claude3 moves the cursor to claude2, and
  // losing claude1 leaves it on claude3.
  EXPECT_EQ(panes::prune(three, [](const std::string& s) { return s == "claude1"; }), PaneSelection{});
  EXPECT_EQ(panes::prune(three, [](const std::string& s) { return s != "claude3"; }),
            sel({chat("claude1"), chat("claude2")}, "claude2"));
  EXPECT_EQ(panes::prune(three, [](const std::string& s) { return s != "claude1"; }),
            sel({chat("claude2"), chat("claude3")}, "claude3"));
  const auto with_shell = sel({chat("claude1"), term("sh1")}, "sh1");
  // Asking for chat mode leaves a shell as a terminal. A Claude pane changes mode in its place,
  // and the cursor stays where it was.
  EXPECT_EQ(panes::with_mode(with_shell, "sh1", false), with_shell);
  EXPECT_EQ(panes::with_mode(with_shell, "claude1", true), sel({term("claude1"), term("sh1")}, "sh1"));
}

// Plain letters are not Claude names and open as terminal panes, of which only two fit
// at the default width; with a sixth, unlisted name the walk reaches the limit.
TEST(Panes, LettersOpenAsTerminals) {
  const std::vector<std::string> names{"A", "B", "C", "D", "E"};
  // B is the anchor and keeps the false passed along with it, so its slot is spelled out here,
  // while C, reached by the step, gets its mode from its name.
  const auto two = sel({PaneSlot{"B", false}, term("C")}, "C");
  EXPECT_EQ(text(panes::extend({}, names, "B", false, 1, false, 1440)), text(set(two, "C")));
  EXPECT_EQ(text(panes::extend(two, names, "C", false, 1, false, 1440)), "NoRoom");
  const auto three = sel({PaneSlot{"B", false}, term("C"), term("D")}, "D");
  // The step from D reaches E, which would be a fourth pane, and at 5000 the width cannot be what
  // refuses it.
  EXPECT_EQ(text(panes::extend(three, names, "D", false, 1, false, 5000)), "Limit");
}

}  // namespace
}  // namespace kestrin
