/*
 * Classifies session entries by name and origin and works out which are listed, in what order, and
 * with what title, age and attach command. kind() feeds visible(), while order() makes its own
 * coarser groups through group_of(), from the name and the new session alone. sort() runs order()
 * over pointers to its input and copies the entries out at the end. No state is kept between
 * calls: preferences, send times and the current time come in as arguments.
 */
#include "src/model/session_rules.h"

#include <algorithm>

#include "kit/text/sh_quote.h"
#include "kit/text/unicode.h"
#include "src/model/session_prefs.h"
#include "src/model/state_frame.h"
#include "src/model/instant.h"

namespace kestrin::session_rules {

bool is_claude_n(std::string_view name) {
  if (!name.starts_with("claude") || name.size() == 6) return false;
  return std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_parked_origin(const std::optional<std::string>& origin) {
  return origin && (*origin == "parked-task" || *origin == "parked-task-resolved");
}

bool is_parked_resolved(const SessionEntry& entry) { return entry.origin == "parked-task-resolved"; }

// The first match wins, so the order of the tests is part of the rule. "heal-7" with origin
// "parked-task" is Heal, and "claude3" with origin "orik-inbox" is Inbox rather than Human.
SessionKind kind(const SessionEntry& entry) {
  const std::string& name = entry.name;
  if (name.starts_with("heal-")) return SessionKind::Heal;
  if (name.starts_with("pasn-") || name == "vesk") return SessionKind::Pasn;
  if (entry.origin == "orik-inbox") return SessionKind::Inbox;
  if (is_parked_origin(entry.origin)) return SessionKind::Parked;
  if (name.starts_with("intel-") || name.starts_with("chat-pw-")) return SessionKind::Intel;
  if (is_interactive_name(name)) return SessionKind::Human;
  return SessionKind::Other;
}

bool visible(const SessionEntry& entry, const SessionPrefs& prefs) {
  // These names stay hidden whatever the preferences say. The test has to come before the switch,
  // where such a name could fall under Other and be listed.
  if (entry.name == "account-mgr" || entry.name == "emergency" || entry.name.starts_with("canary-")) return false;
  switch (kind(entry)) {
    case SessionKind::Heal: return prefs.show_heal_sessions;
    case SessionKind::Pasn: return prefs.show_pasn_sessions;
    case SessionKind::Inbox: return prefs.show_inbox_sessions;
    case SessionKind::Parked: return prefs.show_parked_sessions;
    case SessionKind::Intel: return false;
    case SessionKind::Human:
    case SessionKind::Other: return true;
  }
  return true;
}

namespace {

// One entry's sort keys, read once instead of in every comparison.
struct Keyed {
  const SessionEntry* entry;
  int group;
  std::optional<int32_t> number;
  int64_t last_sent;
};

int group_of(const std::string& name, const std::optional<std::string>& new_session) {
  // Tested before the prefixes, so a new session leads the list even when it is named "heal-" or
  // "pasn-" something.
  if (new_session && name == *new_session) return 0;
  if (name.starts_with("heal-")) return 3;
  if (name.starts_with("pasn-") || name == "vesk") return 2;
  return 1;
}

}  // namespace

std::vector<const SessionEntry*> order(const std::vector<const SessionEntry*>& entries, const std::string& sort_order,
                                       const std::map<std::string, int64_t>& last_sent,
                                       const std::optional<std::string>& new_session) {
  // With "recent" and no send times at all, by_recency and numeric are both false, and group 1
  // falls through to the creation order like the other groups.
  const bool by_recency = sort_order == "recent" && !last_sent.empty();
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (const SessionEntry* e : entries) {
    const auto sent = last_sent.find(e->name);
    // An entry without a send time counts as 0, which puts it after those with a positive time in
    // recent order.
    keyed.push_back(Keyed{e, group_of(e->name, new_session), by_recency ? std::nullopt : name_number(e->name),
                          sent == last_sent.end() ? 0 : sent->second});
  }
  const bool numeric = sort_order != "recent";
  std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.group == 1) {
      if (by_recency && a.last_sent != b.last_sent) return a.last_sent > b.last_sent;
      if (numeric) {
        // Names with a number come before names without one. Once this test is passed, both sides
        // have a number or neither has, so checking a.number is enough to read both: "claude2"
        // goes before "claude10".
        if (a.number.has_value() != b.number.has_value()) return a.number.has_value();
        if (a.number && *a.number != *b.number) return *a.number < *b.number;
      }
    }
    // The creation times are compared as text, not as instants. Entries equal here too keep their
    // input order through the stable sort.
    return a.entry->created < b.entry->created;
  });
  std::vector<const SessionEntry*> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.entry);
  return out;
}

std::vector<SessionEntry> sort(const std::vector<SessionEntry>& entries, const std::string& sort_order,
                               const std::map<std::string, int64_t>& last_sent,
                               const std::optional<std::string>& new_session) {
  std::vector<const SessionEntry*> refs;
  refs.reserve(entries.size());
  for (const auto& e : entries) refs.push_back(&e);
  std::vector<SessionEntry> out;
  out.reserve(entries.size());
  for (const SessionEntry* e : order(refs, sort_order, last_sent, new_session)) out.push_back(*e);
  return out;
}

// A label cannot replace a task title: "heal-disk" is "healer:disk" with or without one. The name
// "vesk" lacks the "pasn-" prefix, so it can take a label although kind() calls it Pasn.
std::string title(const SessionEntry& entry, const std::optional<std::string>& label) {
  const std::string& name = entry.name;
  if (name.starts_with("heal-")) return "healer:" + name.substr(5);
  if (name.starts_with("pasn-")) return "pasn:" + name.substr(5);
  if (label && !vesk::kit::unicode::trim(*label).empty()) return *label;
  return name;
}

std::string time_ago(const std::string& created_iso, int64_t now_ms) {
  const auto instant = parse_instant_ms(created_iso);
  if (!instant) return "";
  // Both ends are any signed 64-bit values, so the difference is taken in 128 bits.
  __extension__ using Wide = __int128;
  const Wide d = Wide{now_ms} - Wide{*instant};
  // A creation time ahead of now_ms counts as zero seconds and reads "0s ago".
  const Wide s = d < 0 ? 0 : d / 1000;
  const auto text = [](Wide n, const char* unit) {
    std::string digits;
    // The loop body runs once before the test, so zero still gives the digit "0".
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
      n /= 10;
    } while (n > 0);
    return digits + unit;
  };
  // The unit is chosen from the milliseconds and the division rounds down: 119,999 ms is 119 s and
  // reads "1m ago", and 5,400,000 ms reads "1h ago".
  if (d < 60'000) return text(s, "s ago");
  if (d < 3'600'000) return text(s / 60, "m ago");
  if (d < 86'400'000) return text(s / 3600, "h ago");
  return text(s / 86400, "d ago");
}

std::string mosh_command(const SessionEntry& entry) {
  std::string out = "mosh ";
  out += kBoxHostAlias;
  out += entry.is_corrl ? " -- corrl session attach " : " -- tmux attach -t ";
  out += vesk::kit::sh_quote(entry.name);
  return out;
}

bool is_orphan_shell(const SessionEntry& entry) {
  if (entry.harness != "SH") return false;
  for (std::string_view prefix : {"heal-", "intel-", "refactor-claude-md-"}) {
    // The size test turns away a name that is only the prefix, such as "heal-" alone.
    if (entry.name.size() > prefix.size() && entry.name.starts_with(prefix)) return true;
  }
  return false;
}

bool can_kill_remotely_entry(const SessionEntry& entry) {
  return is_interactive_name(entry.name) || is_orphan_shell(entry);
}

}  // namespace kestrin::session_rules
