/*
 * Pins the order session_rules::sort gives a list and the number name_number reads from a name.
 * Short literals become entries, and each sorted list is reduced to its names for comparison. The
 * cases show a chain of keys: the new session, then recency when asked for, then numbered names by
 * value, then creation text, then incoming order, with heal names at the back unless new.
 */
#include <gtest/gtest.h>

#include "src/model/session_prefs.h"
#include "src/model/session_rules.h"

namespace kestrin {
namespace {

std::vector<SessionEntry> entries(std::initializer_list<std::pair<const char*, const char*>> rows) {
  std::vector<SessionEntry> out;
  for (auto [name, created] : rows) out.push_back(SessionEntry{.name = name, .created = created});
  return out;
}

std::vector<std::string> names(const std::vector<SessionEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

// notes and pasn-a share created "1", so their relative order comes from their position here.
const auto kFrame = entries({{"heal-x", "5"}, {"claude10", "3"}, {"vesk", "2"}, {"notes", "1"}, {"claude2", "4"}, {"pasn-a", "1"}});

struct OrderRow {
  std::string sort_order;
  std::map<std::string, int64_t> last_sent;
  std::optional<std::string> new_session;
  std::vector<std::string> expect;
};

TEST(ListOrder, GroupsNumbersAndRecency) {
  // Sort orders match by exact case: "Recent" ignores the 300 for notes and sorts as numeric, as
  // does an empty string.
  const OrderRow rows[] = {
      {"numeric", {}, std::nullopt, {"claude2", "claude10", "notes", "pasn-a", "vesk", "heal-x"}},
      {"numeric", {}, "heal-x", {"heal-x", "claude2", "claude10", "notes", "pasn-a", "vesk"}},
      {"recent", {{"notes", 300}, {"claude2", 100}}, std::nullopt, {"notes", "claude2", "claude10", "pasn-a", "vesk", "heal-x"}},
      {"Recent", {{"notes", 300}}, std::nullopt, {"claude2", "claude10", "notes", "pasn-a", "vesk", "heal-x"}},
      {"", {}, std::nullopt, {"claude2", "claude10", "notes", "pasn-a", "vesk", "heal-x"}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(names(session_rules::sort(kFrame, row.sort_order, row.last_sent, row.new_session)), row.expect)
        << row.sort_order;
}

TEST(ListOrder, TiesFallToCreatedThenFrameOrder) {
  // The sign counts: -1 sorts before 1 although "b" is the later creation text.
  EXPECT_EQ(names(session_rules::sort(entries({{"claude1", "a"}, {"claude-1", "b"}}), "numeric", {}, {})),
            (std::vector<std::string>{"claude-1", "claude1"}));
  EXPECT_EQ(names(session_rules::sort(entries({{"claude007", "b"}, {"claude7", "a"}}), "numeric", {}, {})),
            (std::vector<std::string>{"claude7", "claude007"}));
  // Creation values compare as text, so "10" comes before "9".
  EXPECT_EQ(names(session_rules::sort(entries({{"x", "9"}, {"y", "10"}, {"z", "1"}}), "numeric", {}, {})),
            (std::vector<std::string>{"z", "y", "x"}));
  EXPECT_EQ(names(session_rules::sort(entries({{"p", "same"}, {"q", "same"}, {"o", "same"}}), "numeric", {}, {})),
            (std::vector<std::string>{"p", "q", "o"}));
  // heal-pasn-x has the earliest creation value yet lands last, so its group outranks creation.
  EXPECT_EQ(names(session_rules::sort(entries({{"vesk2", "1"}, {"heal-pasn-x", "0"}, {"claude1", "2"}}), "numeric", {}, {})),
            (std::vector<std::string>{"claude1", "vesk2", "heal-pasn-x"}));
}

TEST(ListOrder, NameNumbers) {
  // The prefix is optional and one sign is allowed, but digits must follow and the value must fit
  // int32_t; one past either test limit gives no number.
  const std::pair<const char*, std::optional<int32_t>> rows[] = {
      {"claude3", 3},     {"12", 12},          {"claude+5", 5},         {"claude-2", -2},
      {"claude", {}},     {"opencode4", {}},   {"claude 5", {}},        {"vesk2", {}},
      {"claude+", {}},    {"claude+-1", {}},   {"claude2147483647", 2147483647},
      {"claude-2147483648", INT32_MIN},        {"claude2147483648", {}}, {"claude99999999999999999999", {}},
  };
  for (auto [name, number] : rows) EXPECT_EQ(name_number(name), number) << name;
}

}  // namespace
}  // namespace kestrin
