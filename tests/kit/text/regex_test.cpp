#include "kit/text/regex.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace regex = vesk::kit::regex;
using regex::Outcome;

struct Case {
  const char* pattern;
  std::string subject;
  Outcome expected;
};

TEST(Regex, LineAndCharacterSemantics) {
  const std::vector<Case> cases = {
      {"^a$", "a", Outcome::Match},
      {"^a$", "a\n", Outcome::NoMatch},  // "$" only at the very end
      {"^.$", "\n", Outcome::NoMatch},
      {"^.$", "\r", Outcome::Match},  // only the line feed ends a line
      {"(?s)^.$", "\n", Outcome::Match},
      {"^\\s$", "\xC2\x85", Outcome::Match},          // U+0085
      {"^\\s$", "\xC2\xA0", Outcome::Match},          // U+00A0
      {"^\\s$", "\xE3\x80\x80", Outcome::Match},      // U+3000
      {"^\\s$", "\xE2\x80\xA8", Outcome::Match},      // U+2028
      {"^\\s$", "\xE1\xA0\x8E", Outcome::NoMatch},    // U+180E is no longer white space
      {"^\\s+$", " \xE1\xA0\x8E", Outcome::NoMatch},
      {"^\\S$", "\xE1\xA0\x8E", Outcome::Match},
      {"^[^\\s<]$", "\xE1\xA0\x8E", Outcome::Match},
      {"^[\\s]$", "\xE1\xA0\x8E", Outcome::NoMatch},
      {"^\\s$", "\xE2\x80\x8B", Outcome::NoMatch},    // U+200B
      {"^\\d$", "\xD9\xA3", Outcome::Match},          // U+0663
      {"^[0-9]$", "\xD9\xA3", Outcome::NoMatch},
      {"(?i)^vesk$", "VeSK", Outcome::Match},
      {"(?<![a-z])x", "ax", Outcome::NoMatch},
      {"^(\\w)\\1$", "zz", Outcome::Match},
      {"^.$", "\xF0\x9F\x98\x80", Outcome::Match},    // one character, four bytes
      {"a", "\xFF" "a", Outcome::Failed},             // not UTF-8
  };
  for (const auto& c : cases) {
    const auto p = regex::Pattern::compile(c.pattern, "test regex");
    EXPECT_EQ(p.test(c.subject), c.expected) << c.pattern << " on " << c.subject;
  }
}

TEST(Regex, GroupsThatDidNotTakePart) {
  const auto p = regex::Pattern::compile("(a)|(b)", "test regex");
  const auto m = p.caps("xb");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->took_part(1));
  EXPECT_EQ(m->group(1), "");
  EXPECT_TRUE(m->took_part(2));
  EXPECT_EQ(m->group(2), "b");
  EXPECT_EQ(m->start(), 1u);
  EXPECT_EQ(m->end(), 2u);
  EXPECT_FALSE(m->took_part(9));
}

TEST(Regex, AnAttemptBeyondTheEngineLimitsCountsAsNoMatch) {
  const auto p = regex::Pattern::compile("^(a|aa)+$", "test regex");
  const std::string subject = std::string(60, 'a') + "!";
  EXPECT_EQ(p.test(subject), Outcome::Failed);
  EXPECT_FALSE(p.is(subject));
  EXPECT_FALSE(p.caps(subject));
}

TEST(Regex, ScanEndsAtAFailedAttempt) {
  const auto p = regex::Pattern::compile("b|(a|aa)+c", "test regex");
  const std::string subject = "b b " + std::string(60, 'a') + " b";
  const auto found = p.all(subject);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].start(), 2u);
}

TEST(Regex, ScanStepsOverEmptyMatchesByWholeCharacters) {
  const auto p = regex::Pattern::compile("x*", "test regex");
  std::vector<std::size_t> starts;
  for (const auto& m : p.all("a\xC3\xA9x")) starts.push_back(m.start());
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 1, 3, 4}));
  EXPECT_EQ(p.all("").size(), 1u);
}

// A walk finds what the whole scan finds, one match at a time, and stays at the end once there.
TEST(Regex, AWalkGivesTheScansMatchesOneAtATime) {
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  const struct {
    const char* pattern;
    std::string subject;
    Spans want;
  } rows[] = {
      {"x*", "a\xC3\xA9x", {{0, 0}, {1, 1}, {3, 4}, {4, 4}}},
      {"x*", "", {{0, 0}}},
      {"\\s|x+", "x x \xE1\xA0\x8E x", {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {7, 8}, {8, 9}}},  // U+180E is no white space
      {"b", "b b\xFF", {}},  // not UTF-8: the first search fails
  };
  for (const auto& row : rows) {
    const auto p = regex::Pattern::compile(row.pattern, "test regex");
    regex::Walk walk(p, row.subject);
    Spans walked, scanned, reused;
    while (const auto m = walk.next()) walked.emplace_back(m->start(), m->end());
    EXPECT_FALSE(walk.next());
    for (const auto& m : p.all(row.subject)) scanned.emplace_back(m.start(), m.end());
    regex::Walk again(p, row.subject);
    regex::Match one;
    while (again.next(one)) reused.emplace_back(one.start(), one.end());
    EXPECT_EQ(walked, row.want) << row.subject;
    EXPECT_EQ(scanned, row.want) << row.subject;
    EXPECT_EQ(reused, row.want) << row.subject;
  }
}

// Patterns whose every try is short and has few choices are searched without the step count; they find exactly
// what the counted search finds. "(*NO_JIT)" in front keeps a pattern on the counted search.
TEST(Regex, ShortPatternsFindWhatTheCountedSearchFinds) {
  const char* link = R"(zizizirirav://agenda/(today|week|month|upcoming)(?:/(\d{4}-\d{2}-\d{2}))?)";
  const struct {
    const char* pattern;
    std::string subject;
  } rows[] = {
      {link, "see zizizirirav://agenda/week and zizizirirav://agenda/weekly zizizirirav://agenda/week/2026-10-19"},
      {link, "zizizirirav://agenda/month/2026-1-19 zizizirirav://agenda/today/\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA6-10-19"},
      {link, "ZIZIZIRIRAV://agenda/week zizizirirav://agenda/Week zizizirirav://agenda/upcoming/2026-10-1"},
      {link, std::string(40, 'z') + "zizizirirav://agenda/today"},
      {"a\\sb|c[\\s]?d", "a b a\xE1\xA0\x8E" "b c\xE1\xA0\x8E" "d cd c d"},  // U+180E is no white space
      {"(?<=[a-c])x(?!y)|^q.?", "qq ax bxy cx\nx"},
      {"(?i)v[e\u00e9]sk\\b|\\x{2192}\\p{Lu}{1,3}", "VESK v\u00e9sky \u2192ABCD \u2192a"},
      {"x{0}|y", "xy"},
  };
  for (const auto& row : rows) {
    const auto quick = regex::Pattern::compile(row.pattern, "test regex");
    const auto counted = regex::Pattern::compile(std::string("(*NO_JIT)") + row.pattern, "test regex");
    const auto quick_found = quick.all(row.subject);
    const auto counted_found = counted.all(row.subject);
    ASSERT_EQ(quick_found.size(), counted_found.size()) << row.pattern << " on " << row.subject;
    EXPECT_FALSE(quick_found.empty()) << row.pattern;
    for (std::size_t i = 0; i < quick_found.size(); ++i) {
      for (std::size_t g = 0; g < 4; ++g) {
        EXPECT_EQ(quick_found[i].took_part(g), counted_found[i].took_part(g)) << row.pattern << " #" << i << "/" << g;
        EXPECT_EQ(quick_found[i].span(g).start, counted_found[i].span(g).start) << row.pattern << " #" << i << "/" << g;
        EXPECT_EQ(quick_found[i].span(g).end, counted_found[i].span(g).end) << row.pattern << " #" << i << "/" << g;
      }
    }
  }
}

// Searches as on a platform that allows no machine code, for as long as it lives.
struct Interpreted {
  Interpreted() { regex::set_machine_code_for_tests(false); }
  ~Interpreted() { regex::set_machine_code_for_tests(true); }
  Interpreted(const Interpreted&) = delete;
  Interpreted& operator=(const Interpreted&) = delete;
};

// What a pattern finds in a subject, written out: the outcome of one search, then every match of a walk with its
// first three groups ("-" for a group that did not take part).
std::string found(const regex::Pattern& p, std::string_view subject) {
  std::string out = std::to_string(static_cast<int>(p.test(subject))) + ":";
  regex::Walk walk(p, subject);
  while (const auto m = walk.next()) {
    for (std::size_t g = 0; g < 4; ++g) {
      out += m->took_part(g) ? std::to_string(m->span(g).start) + "-" + std::to_string(m->span(g).end) : "-";
      out += g == 3 ? ";" : ",";
    }
  }
  return out;
}

// The same, over many subjects built from pieces that each pattern reacts to (a seeded draw, so every run sees the
// same subjects), for patterns of the shapes the library's fixed patterns take: as machine code, in the
// interpreter, and counted in the interpreter, the three find the same.
TEST(Regex, EveryEngineFindsTheSameOnManySubjects) {
  const char* patterns[] = {
      R"(zizizirirav://agenda/(today|week|month|upcoming)(?:/(\d{4}-\d{2}-\d{2}))?)",
      R"((?<![A-Za-z0-9_./@:~\\-])([pP][aA][lL][lL][ ]?[wW][iI][cC][kK])(?![A-Za-z0-9_@/\\-]|\.[A-Za-z0-9_]))",
      R"((?<![A-Za-z0-9_./@:~\\-])([vV][eE][sS][kK])(?:[ \t]+([kK][eE][sS][tT][rR][iI][nN]))?(?![A-Za-z0-9_@/\\-]|\.[A-Za-z0-9_]))",
      "[pP][lL][aA][nN] [mM][oO][dD][eE] [oO][nN][^\uFDD0]*",
      "(?<![A-Za-z0-9_])(?:Error|ERROR|Failed)(?![A-Za-z0-9_])|(?<=[A-Za-z0-9_])(?:\u2717|\u274c)(?=[A-Za-z0-9_])",
      R"(a\sb|c[\s]?d|(?:^|\b)q.?$)",
      "(?i)v[e\u00e9]sk\\b|\\x{2192}(\\p{Lu}{1,3})",
  };
  const char* pieces[] = {"zizizirirav://agenda/", "today", "week", "upcoming", "/", "2026", "-", "10", "\xD9\xA3",
                          "pall", "wick", "PaLL", " ", ".", "_", "Error", "\u2717", "a", "b", "c", "d", "q",
                          "\xE1\xA0\x8E", "v", "\u00e9", "SK", "\u2192", "AB", "\n", "vesk", "VeSK", "\t", "kestrin",
                          "plan mode on", "PLAN MODE ON", "\uFDD0", "\xFF"};
  std::mt19937 draw(51);
  for (const char* pattern : patterns) {
    const auto p = regex::Pattern::compile(pattern, "test regex");
    const auto counted = regex::Pattern::compile(std::string("(*NO_JIT)") + pattern, "test regex");
    for (int n = 0; n < 400; ++n) {
      std::string subject;
      const int count = static_cast<int>(draw() % 12) + 1;
      for (int i = 0; i < count; ++i) {
        const std::size_t piece = draw() % std::size(pieces);
        if (piece + 1 == std::size(pieces) && draw() % 8) continue;  // not UTF-8, now and then
        subject += pieces[piece];
      }
      const std::string machine = found(p, subject);
      Interpreted interpreted;
      ASSERT_EQ(found(p, subject), machine) << pattern << " on " << subject;
      ASSERT_EQ(found(counted, subject), machine) << pattern << " on " << subject;
    }
  }
}

// The interpreter finds what the machine code finds where its walk tries only the places that hold a first letter
// (whose other case may be no ASCII letter: the Kelvin sign, the long s), and where trying each place on its own
// would differ from one search (a verb that ends the whole search, a pattern anchored at the search's offset).
TEST(Regex, TheInterpreterFindsWhatTheMachineCodeFinds) {
  const struct {
    const char* pattern;
    const char* subject;
  } rows[] = {
      {"(*COMMIT)[vV]x", "va vx"},
      {"[vV](*COMMIT)x", "va vx"},
      {"[vV](*SKIP)a(*FAIL)|vx", "vavx"},
      {"\\G[vV]", "vv xv"},
      {"[vV]esk", "VESK vesk Vesk"},
      {"(?i)kx", "a \u212Ax kx Kx"},
      {"(?i)sx", "a \u017Fx sx Sx"},
  };
  for (const auto& row : rows) {
    const auto p = regex::Pattern::compile(row.pattern, "test regex");
    const std::string machine = found(p, row.subject);
    Interpreted interpreted;
    EXPECT_EQ(found(p, row.subject), machine) << row.pattern;
  }
}

// A counted search deeper than the 32 KiB the machine code takes on the thread's stack is finished in the
// interpreter, whose limits decide it: both engines answer alike, a match within them and a failed attempt beyond.
TEST(Regex, ADeepCountedSearchFinishesBeyondTheThreadsStack) {
  const auto p = regex::Pattern::compile("^(?:ab|a)*$", "test regex");
  for (const auto& [pairs, want] : {std::pair{20'000, Outcome::Match}, std::pair{200'000, Outcome::Failed}}) {
    std::string subject;
    for (int i = 0; i < pairs; ++i) subject += "ab";
    EXPECT_EQ(p.test(subject), want) << pairs;
    Interpreted interpreted;
    EXPECT_EQ(p.test(subject), want) << pairs;
  }
}

// A pattern of bounded length whose choices multiply (two ways in each of 22 groups: four million tries at each
// place) is still held to the step count, and so ends as a failed attempt instead of running for seconds.
TEST(Regex, ManyChoicesStayCounted) {
  std::string pattern;
  for (int i = 0; i < 22; ++i) pattern += "(a|a)";
  const auto p = regex::Pattern::compile(pattern + "b", "test regex");
  EXPECT_EQ(p.test(std::string(200, 'a') + "cb"), Outcome::Failed);
}

// An item that repeats over many characters at once is one pass through the pattern but not one step of work:
// the characters it moves over count too, so these end as failed attempts, as machine code and in the interpreter,
// instead of trying a thousand characters at each of a hundred thousand places.
TEST(Regex, RepeatsCountTheCharactersTheyPass) {
  const struct {
    const char* pattern;
    std::string subject;
  } rows[] = {
      {"\\w{999}!", std::string(100'000, 'a') + "!"},  // too long a try to be searched without the count
      {"\\w+!", std::string(20'000, 'a') + " !"},
  };
  for (const bool machine_code : {true, false}) {
    regex::set_machine_code_for_tests(machine_code);
    for (const auto& row : rows) {
      EXPECT_EQ(regex::Pattern::compile(row.pattern, "test regex").test(row.subject), Outcome::Failed) << row.pattern;
    }
  }
  regex::set_machine_code_for_tests(true);
}

// A subject that is not UTF-8 fails a search from any offset, before the engine reads any of it (the machine code
// would read past its own check: "\\b" inside a look-behind looks one character further back than the look-behind's
// own length).
TEST(Regex, TextThatIsNotUtf8FailsFromEveryOffset) {
  const struct {
    const char* pattern;
    std::string subject;
    std::size_t from;
  } rows[] = {
      {"(?<=\\b\\s)", "\xFF ", 1},
      {"(?<=\\b\\s)", std::string(1000, '\x80') + " x", 1000},
      {"(?<=\\b\\s)x", "a\xE2\x80 x", 3},
      {"b", "\xFF" "ab", 1},
      {"b", "ab\xFF", 1},
      {"b", "\xFF" "ab", 0},
      // UTF-8, but the search starts inside a character.
      {"\\b", "\xC3\xA9", 1},
      {"\\B", "\xC3\xA9", 1},
      {"\\b", "x\xC3\xA9", 2},
  };
  for (const bool machine_code : {true, false}) {
    regex::set_machine_code_for_tests(machine_code);
    for (const auto& row : rows) {
      const auto p = regex::Pattern::compile(row.pattern, "test regex");
      regex::Match m;
      EXPECT_EQ(p.find(row.subject, row.from, m), Outcome::Failed) << row.pattern << " from " << row.from;
    }
  }
  regex::set_machine_code_for_tests(true);
}

// One search through `Pattern::find` gives the same outcome and match, as machine code and in the interpreter, from
// every offset a row names: starts inside a character, counted repeats, engine limits, and letters that every
// match must hold in one case or the other.
TEST(Regex, BothEnginesAnswerAlikeFromEveryOffset) {
  const auto runs = [](int count, std::string_view run, std::string_view sep) {
    std::string out;
    for (int i = 0; i < count; ++i) out.append(run).append(sep);
    return out;
  };
  const std::string xy = runs(2000, "xY", " ");
  const struct {
    const char* pattern;
    std::string subject;
    std::vector<std::size_t> from;
  } rows[] = {
      {"\\b", "\xC3\xA9", {0, 1, 2}},
      {"\\B", "\xC3\xA9", {0, 1, 2}},
      {"\\b", "x\xC3\xA9", {0, 1, 2, 3}},
      {"(?<=\\b\\s)\\w", std::string("a \xF0\x9F\x98\x80") + "b", {1, 2, 3, 4, 5, 6}},
      {"\\w{999}!", runs(40, std::string(998, 'a'), " ") + "!", {0, 500}},
      {"\\w{3,5}!", runs(200, "aaaa", " ") + "aaa!", {0, 3, 1000}},
      {"[a-z]{2}\\d{1,3}?x", runs(300, "ab12", "x "), {0, 7}},
      {"\\w{9999}!", runs(4, std::string(9998, 'a'), " ") + "!", {0}},
      {"^(?:ab|a)*$", runs(200'000, "ab", ""), {0}},
      {"[xz][yY]", xy, {0, 1, 2, 3, xy.size() - 1, xy.size()}},
      {"[xz][yY]", runs(500, "x", " ") + "zy", {0, 4}},
      {"[xz][yY]", runs(500, "xz", " "), {0}},
      {"<[yY]>", runs(500, "<Y>", "") + "<y>", {0, 5}},
      {"(?m)^q.*[yY]", runs(300, "qqq", "\n") + "q Y\nq", {0, 2}},
      {".*[yY]", runs(300, "abc", "\n") + "abY\n", {0, 1}},
      {"\\d+[Yy]\\b|\\s[yY]", runs(300, "12Y", " ") + "\xC3\xA9 y", {0, 3}},
      // The recorded case near the offset, then only the other one: the look is made again at every place.
      {"[xz][yY]", "y" + runs(500, "x Y", " "), {0, 1, 2}},
      {"[xz][yY]", "y" + runs(500, "x Y", " ") + "xy", {0, 7}},
      {"(*NO_JIT)[xz][yY]", "y" + runs(500, "x Y", " ") + "zY", {0, 9}},
  };
  for (const auto& row : rows) {
    const auto p = regex::Pattern::compile(row.pattern, "test regex");
    for (const std::size_t from : row.from) {
      regex::Match machine, interpreted;
      const Outcome by_machine = p.find(row.subject, from, machine);
      regex::set_machine_code_for_tests(false);
      const Outcome by_interpreter = p.find(row.subject, from, interpreted);
      regex::set_machine_code_for_tests(true);
      EXPECT_EQ(by_machine, by_interpreter) << row.pattern << " from " << from;
      if (by_machine == Outcome::Match && by_interpreter == Outcome::Match) {
        EXPECT_EQ(machine.start(), interpreted.start()) << row.pattern << " from " << from;
        EXPECT_EQ(machine.end(), interpreted.end()) << row.pattern << " from " << from;
      }
    }
  }
}

// The steps a search is charged, per byte of the subject, on either engine: a counted repeat that reads far and
// fails inside its run is charged its count, so the walk ends as a failed attempt within the step budget (32
// steps per byte) instead of reading a thousand characters at each place for one or two steps; a repeat that
// reads what its count allows is charged at least the bytes it read.
TEST(Regex, CountedRepeatsAreChargedWhatTheyRead) {
  const auto runs = [](int count, std::string_view run, std::string_view sep) {
    std::string out;
    for (int i = 0; i < count; ++i) out.append(run).append(sep);
    return out;
  };
  const struct {
    const char* pattern;
    std::string subject;
    Outcome want;
    double least_per_byte;  // steps charged per byte of the subject, at least
  } rows[] = {
      {"\\w{999}!", runs(64, std::string(998, 'a'), " ") + "!", Outcome::Failed, 31},
      {"\\w{9999}!", runs(8, std::string(9998, 'a'), " ") + "!", Outcome::Failed, 31},
      {"[a-z]{500,900}[0-9]", runs(64, std::string(499, 'b'), "-"), Outcome::Failed, 31},
      {"\\w{1000}[.]", runs(64, std::string(1000, 'c'), "."), Outcome::Match, 1},
  };
  for (const bool machine_code : {true, false}) {
    regex::set_machine_code_for_tests(machine_code);
    for (const auto& row : rows) {
      const auto p = regex::Pattern::compile(row.pattern, "test regex");
      regex::Match m;
      EXPECT_EQ(p.find(row.subject, 0, m), row.want) << row.pattern << " " << machine_code;
      const std::uint64_t before = regex::steps_spent_for_tests();
      {
        regex::Walk walk(p, row.subject);  // its steps are counted as it ends
        while (walk.next()) {
        }
      }
      const double per_byte = static_cast<double>(regex::steps_spent_for_tests() - before) / row.subject.size();
      EXPECT_GE(per_byte, row.least_per_byte) << row.pattern << " " << machine_code;
      EXPECT_LE(per_byte, 32 + 4096.0 / row.subject.size() + 10'000.0 / row.subject.size())
          << row.pattern << " " << machine_code;
    }
  }
  regex::set_machine_code_for_tests(true);
}

// A grapheme cluster has no bound on its length, so a run of them counted by a number could read the rest of the
// subject at every place without a step: such a pattern does not compile. Clusters one at a time, or repeated
// without a count, are counted as they go, and find what they find.
TEST(Regex, ClustersAreNotRepeatedByACount) {
  for (const char* refused : {"\\X{2}[!?]", "\\X{2,}!", "\\X{1,3}?!", "a|(?:b\\X{4})"}) {
    EXPECT_THROW(regex::Pattern::compile(refused, "test regex"), std::runtime_error) << refused;
  }
  for (const char* pattern : {"\\X\\X[!?]", "\\X+[!?]", "\\X[!?]"}) {
    const auto p = regex::Pattern::compile(pattern, "test regex");
    const auto m = p.caps("a\xCC\x81\xCC\x81" "b!");
    ASSERT_TRUE(m.has_value()) << pattern;
    EXPECT_EQ(m->end(), 7u) << pattern;
  }
}

TEST(Regex, CompileFailureNamesItsContext) {
  try {
    regex::Pattern::compile("(", "markdown regex");
    FAIL() << "compiled";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("markdown regex", 0), 0u) << e.what();
  }
}

const regex::Fixed kShared{"test regex", "^s+$"};

TEST(Regex, FixedPatternIsCompiledOnceForAllThreads) {
  std::vector<const regex::Pattern*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &kShared.get(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_TRUE(kShared->is("sss"));
}

TEST(Regex, EscapeQuotesEveryPatternCharacter) {
  const std::string text = "a.b*c(d)[e]{f}|g^h$i?j+k\\l-m";
  const auto p = regex::Pattern::compile("^" + regex::escape(text) + "$", "test regex");
  EXPECT_TRUE(p.is(text));
  EXPECT_FALSE(p.is("aXb*c(d)[e]{f}|g^h$i?j+k\\l-m"));
  EXPECT_EQ(regex::escape("media.vesk.app"), "media\\.vesk\\.app");
}

}  // namespace
