/*
 * Checks the rules that classify, filter, order, title and date sessions, and the command line
 * that attaches to one. Most tests walk a table of entries and compare one pure result per row, so
 * a new rule case is usually a new row. The last test instead runs the built command text through
 * a real shell, because only the shell can show how a hostile-looking name is split and expanded.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kit/text/sh_quote.h"
#include "src/model/session_rules.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace kestrin {
namespace {

using namespace session_rules;

// The defaults give a "CL" session without an origin, so a row spells out harness or origin only
// when the rule under test depends on it.
SessionEntry named(std::string name, std::string harness = "CL", std::optional<std::string> origin = std::nullopt) {
  return SessionEntry{.name = std::move(name), .harness = std::move(harness), .origin = std::move(origin)};
}

TEST(ListRules, ClaudeNamesAndKinds) {
  for (const char* yes : {"claude1", "claude042"}) EXPECT_TRUE(is_claude_n(yes)) << yes;
  // The whole name must be the lower-case prefix plus at least one digit. A sign, a trailing
  // letter or the non-ASCII bytes in the last name all fail, which is stricter than name_number,
  // where a sign is accepted.
  for (const char* no : {"claude", "claude-1", "claude1x", "xclaude1", "Claude3", "claude3a", "claude\xd9\xa1"})
    EXPECT_FALSE(is_claude_n(no)) << no;

  struct Row {
    SessionEntry entry;
    SessionKind expect;
  };
  // Precedence shows where name and origin disagree: heal-x stays Heal despite its inbox origin,
  // while chat-pw-1 turns from Intel into Parked once it has a parked origin. vesk matches only as
  // a whole name, so vesk2 is Other.
  const Row rows[] = {
      {named("vesk"), SessionKind::Pasn},
      {named("vesk2"), SessionKind::Other},
      {named("pasn-a"), SessionKind::Pasn},
      {named("heal-x", "CL", "orik-inbox"), SessionKind::Heal},
      {named("notes", "CL", "orik-inbox"), SessionKind::Inbox},
      {named("chat-pw-1", "CL", "parked-task"), SessionKind::Parked},
      {named("x", "CL", "parked-task-resolved"), SessionKind::Parked},
      {named("intel-a"), SessionKind::Intel},
      {named("chat-pw-1"), SessionKind::Intel},
      {named("opencode7"), SessionKind::Human},
      {named("claude3"), SessionKind::Human},
      {named("claude"), SessionKind::Other},
  };
  for (const auto& row : rows) EXPECT_EQ(kind(row.entry), row.expect) << row.entry.name;
}

TEST(ListRules, VisibleUnderThePreferences) {
  SessionPrefs none{false, false, false, false, false, false, "numeric"};
  SessionPrefs all{true, true, true, true, true, true, "numeric"};
  struct Row {
    SessionEntry entry;
    bool with_none, with_all;
  };
  // Three groups: rows true in both columns ignore the switches, rows false in both stay hidden
  // even with every switch on, and the last four follow the switches.
  const Row rows[] = {
      {named("claude1"), true, true},
      {named("notes"), true, true},
      {named("intel-a"), false, false},
      {named("account-mgr"), false, false},
      {named("emergency"), false, false},
      {named("canary-x"), false, false},
      {named("heal-a"), false, true},
      {named("pasn-a"), false, true},
      {named("n", "CL", "orik-inbox"), false, true},
      {named("n", "CL", "parked-task"), false, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(visible(row.entry, none), row.with_none) << row.entry.name;
    EXPECT_EQ(visible(row.entry, all), row.with_all) << row.entry.name;
  }
}

TEST(ListRules, SortPutsNumberedNamesFirst) {
  // A bare "7" counts as numbered and falls between claude2 and claude10, while opencode1 has no
  // sort number and goes last, even though kind() calls such names Human.
  std::vector<SessionEntry> list{named("claude2"), named("claude10"), named("opencode1"), named("7")};
  std::vector<std::string> got;
  for (const auto& e : sort(list, "numeric", {}, std::nullopt)) got.push_back(e.name);
  EXPECT_EQ(got, (std::vector<std::string>{"claude2", "7", "claude10", "opencode1"}));
  EXPECT_EQ(sort(list, "numeric", {}, "claude10").front().name, "claude10");
}

TEST(ListRules, Titles) {
  struct Row {
    std::string name;
    std::optional<std::string> label;
    std::string expect;
  };
  // A heal- or pasn- name builds its own title, and for heal-db1 the label is ignored. Otherwise
  // the label wins unless it is missing or only whitespace, multi-byte whitespace included; a
  // label that is kept is not trimmed.
  const Row rows[] = {
      {"heal-db1", "anything", "healer:db1"}, {"pasn-x", std::nullopt, "pasn:x"},
      {"claude3", "  ", "claude3"},           {"claude3", " my words ", " my words "},
      {"claude3", "\xe2\x80\x83", "claude3"}, {"claude3", std::nullopt, "claude3"},
  };
  for (const auto& row : rows) EXPECT_EQ(title(named(row.name), row.label), row.expect) << row.name;
}

TEST(ListRules, TimeAgo) {
  const int64_t now = 1'772'366'400'000;  // 2026-03-01T12:00:00Z
  const std::string at = "2026-03-01T12:00:00Z";
  struct Row {
    std::string created;
    int64_t now;
    std::string expect;
  };
  // Each unit rounds down, so 59'999 ms is still 59s, and a creation time in the future clamps to
  // 0s. The two extreme rows have differences that do not fit int64_t: INT64_MAX ms is about
  // 106751991167 days, and year 0 adds 719528 days before 1970, giving 106752710695.
  const Row rows[] = {
      {at, now + 59'999, "59s ago"},
      {at, now + 60'000, "1m ago"},
      {at, now + 3'599'999, "59m ago"},
      {at, now + 3'600'000, "1h ago"},
      {at, now + 86'399'999, "23h ago"},
      {at, now + 86'400'000, "1d ago"},
      {at, now - 5'000, "0s ago"},
      {"yesterday", now, ""},
      {"0000-01-01T00:00:00Z", INT64_MAX, "106752710695d ago"},
      {"9999-12-31T23:59:59Z", INT64_MIN, "0s ago"},
  };
  for (const auto& row : rows) EXPECT_EQ(time_ago(row.created, row.now), row.expect) << row.created << " " << row.now;
}

TEST(ListRules, OrphanShellsAndRemoteKills) {
  struct Row {
    SessionEntry entry;
    bool orphan, remote;
  };
  // An orphan shell needs both the "SH" harness and a known prefix with something after it, hence
  // the bare "heal-" row. Remote kill also covers numbered claude and opencode sessions, which are
  // not orphans.
  const Row rows[] = {
      {named("heal-", "SH"), false, false},         {named("heal-x", "CL"), false, false},
      {named("heal-x", "SH"), true, true},          {named("intel-y", "SH"), true, true},
      {named("refactor-claude-md-z", "SH"), true, true}, {named("claude4", "CL"), false, true},
      {named("opencode2", "OC"), false, true},      {named("notes", "SH"), false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_orphan_shell(row.entry), row.orphan) << row.entry.name;
    EXPECT_EQ(can_kill_remotely_entry(row.entry), row.remote) << row.entry.name;
  }
  EXPECT_FALSE(is_parked_origin(std::nullopt));
  EXPECT_TRUE(is_parked_origin("parked-task"));
  EXPECT_FALSE(is_parked_resolved(named("a", "CL", "parked-task")));
  EXPECT_TRUE(is_parked_resolved(named("a", "CL", "parked-task-resolved")));
}

TEST(ListRules, MoshLines) {
  SessionEntry corrl = named("claude3");
  corrl.is_corrl = true;
  EXPECT_EQ(mosh_command(corrl), "mosh box -- corrl session attach claude3");
  EXPECT_EQ(mosh_command(named("claude3")), "mosh box -- tmux attach -t claude3");
  // The C++ escapes hide the shell text 'it'\''s': close the quote, add an escaped quote, reopen.
  // A plain name such as claude3 stays unquoted.
  EXPECT_EQ(mosh_command(named("it's")), "mosh box -- tmux attach -t 'it'\\''s'");
}

// The owner pastes the line into a shell: whatever the server names a session,
// the shell sees it as one word and runs nothing of it.
TEST(ListRules, MoshLineNamesSurviveTheShell) {
  testing_support::TempFolder folder;
  const std::string names[] = {"x;touch F", "$(touch F)", "`touch F`", "it's", "*", "a\nb", ""};
  for (const auto& name : names) {
    const std::string line = mosh_command(named(name));
    ASSERT_TRUE(line.starts_with("mosh "));
    // Dropping the five characters of "mosh " leaves the arguments, which printf echoes with a NUL
    // after each, so a newline or an empty name can still be told apart. The cd comes first so
    // that a touch F that did run would leave its file in the temporary folder.
    const std::string script =
        "cd " + vesk::kit::sh_quote(folder.path().string()) + " && printf '%s\\0' " + line.substr(5);
    kestrin_test::ChildProcess sh({"/bin/sh", "-c", script});
    const std::string out = sh.read_all(std::chrono::seconds(5));
    std::vector<std::string> args;
    for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1)
      args.push_back(out.substr(start, end - start));
    // The six are box, --, tmux, attach, -t and the name. The empty name must still arrive as a
    // sixth, empty argument, and a split name would raise the count.
    ASSERT_EQ(args.size(), 6u) << name;
    EXPECT_EQ(args.back(), name);
    EXPECT_FALSE(std::filesystem::exists(folder / "F")) << name;
  }
}

}  // namespace
}  // namespace kestrin
