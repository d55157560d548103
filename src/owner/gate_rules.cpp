// The gate screen's rules: grouping and badges, the card's lines, the photo answers and the toast.
#include <algorithm>
#include <array>
#include <numeric>

#include "kit/keyed_hash.h"
#include "kit/text/unicode.h"
#include "src/owner/owner_screens.h"

namespace kestrin::owner_screens {

namespace unicode = vesk::kit::unicode;
using queues::SpanMs;

namespace {

// All spans are in milliseconds. kTwoDays is where gate_waited changes from hours to days, so a
// wait of 47 hours still reads in hours.
constexpr int64_t kMinute = 60'000, kHour = 3'600'000, kDay = 86'400'000, kTwoDays = 172'800'000;
constexpr int64_t kWeek = 604'800'000;
constexpr std::string_view kDot = " \u00B7 ";

struct SystemRow {
  std::string_view label, monogram, colour_key;
};
// VESK first, then the owner's client systems; every other label orders as 7.
constexpr std::array<SystemRow, 7> kSystems{{
    {"VESK", "VK", "teal"},
    {"Dunmere", "D", "blue500"},
    {"Pallwick", "P", "rudid400"},
    {"Tessaro", "T", "violet400"},
    {"Ondrel", "O", "green400"},
    {"Ketterby", "Ke", "red400"},
    {"Ashgrove Yard", "AY", "rudid300"},
}};

// The match is exact, byte for byte, so "vesk" is not "VESK". A label outside the table gets
// kSystems.size(), which sorts it after all the known ones and which gate_badge reads as "no row".
std::size_t system_order(std::string_view label) {
  for (std::size_t i = 0; i < kSystems.size(); ++i)
    if (kSystems[i].label == label) return i;
  return kSystems.size();
}

bool is_blank(std::string_view s) { return unicode::trim(s).empty(); }

// Takes the digits from the right and flips the sign of each remainder rather than of n, so the
// lowest value a signed type holds does not overflow. For -25 the remainders are -5 and -2, which
// give "25" and then "-25".
std::string decimal(SpanMs n) {
  if (n == 0) return "0";
  const bool negative = n < 0;
  std::string out;
  for (; n != 0; n /= 10) out.insert(out.begin(), static_cast<char>('0' + (negative ? -(n % 10) : n % 10)));
  return negative ? "-" + out : out;
}

}  // namespace

// The result is also the key gates_grouped groups by, so gates with a blank system_label fall
// together under their raw system value.
std::string gate_label(const Gate& gate) { return is_blank(gate.system_label) ? gate.system : gate.system_label; }

// Builds the groups in order of first appearance, sorts the gates inside each, then puts the
// groups themselves in order. Both sorts are stable, so ties keep the order of the input.
std::vector<GateGroup> gates_grouped(const std::vector<Gate>& gates) {
  std::vector<GateGroup> groups;
  vesk::kit::KeyedMap<std::string, std::size_t> by_label;
  for (const Gate& gate : gates) {
    std::string label = gate_label(gate);
    // groups.size() is the index the new group will have, because the push comes after. The map
    // takes its own copy of the label, which must happen before the label is moved into the group.
    auto [at, added] = by_label.try_emplace(label, groups.size());
    if (added) groups.push_back(GateGroup{std::move(label), {}});
    groups[at->second].gates.push_back(gate);
  }
  for (GateGroup& group : groups) {
    std::stable_sort(group.gates.begin(), group.gates.end(), [](const Gate& a, const Gate& b) {
      // Urgent gates come first, and within each half the one raised earliest leads.
      if (a.urgent != b.urgent) return a.urgent;
      return a.raised_ms < b.raised_ms;
    });
  }
  struct Key {
    std::size_t order;
    std::string lower;
  };
  // The keys are worked out once per group and stay at the group's original position. Only the
  // indices are sorted, so a key never loses its group.
  std::vector<Key> keys;
  keys.reserve(groups.size());
  for (const GateGroup& group : groups) keys.push_back({system_order(group.label), unicode::to_lower(group.label)});
  std::vector<std::size_t> index(groups.size());
  std::iota(index.begin(), index.end(), 0);
  std::stable_sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) {
    // Table rows keep the table's order. Labels outside it all tie at 7 and go by lower-cased
    // text: "alpha" comes before "Zed", though "Z" is the smaller byte.
    if (keys[a].order != keys[b].order) return keys[a].order < keys[b].order;
    return keys[a].lower < keys[b].lower;  // byte order, a prefix first
  });
  std::vector<GateGroup> out;
  out.reserve(groups.size());
  // Each index occurs once, so no group is moved from twice.
  for (std::size_t i : index) out.push_back(std::move(groups[i]));
  return out;
}

// A label outside the table gets its first two letters or digits, not the initials of its words:
// "north quay" gives "NO" and "7-b" gives "7B".
GateBadge gate_badge(std::string_view label) {
  const std::size_t order = system_order(label);
  if (order < kSystems.size()) return {std::string(kSystems[order].monogram), std::string(kSystems[order].colour_key)};
  std::string picked;
  int taken = 0;
  for (std::size_t at = 0; at < label.size() && taken < 2;) {
    const unicode::Char c = unicode::decode(label, at);
    if (unicode::is_alphabetic(c.cp) || unicode::is_numeric(c.cp)) {
      picked.append(label.substr(at, c.len));
      ++taken;
    }
    // The step is the character's length in bytes, taken whether or not it was picked, so
    // punctuation is passed over and a multi-byte character is never split.
    at += c.len;
  }
  return {taken == 0 ? std::string("?") : unicode::to_upper(picked), "display"};
}

std::string gate_question(const Gate& gate) {
  if (!is_blank(gate.question)) return gate.question;
  return gate.kind == "action" ? "Nothing to decide. Add a note if it helps." : "What would you like to do?";
}

// A raised time of zero or less counts as not known and gives an empty string. A raised time ahead
// of now gives a negative span and reads "waiting now". Division drops the rest: 90 minutes is
// "1h", 47 hours "47h", 48 hours "2d".
std::string gate_waited(int64_t raised_ms, int64_t now_ms) {
  if (raised_ms <= 0) return {};
  const SpanMs d = SpanMs{now_ms} - raised_ms;
  if (d < kMinute) return "waiting now";
  if (d < kHour) return "waiting " + decimal(d / kMinute) + "m";
  if (d < kTwoDays) return "waiting " + decimal(d / kHour) + "h";
  return "waiting " + decimal(d / kDay) + "d";
}

std::optional<std::string> gate_due(const Gate& gate, int64_t now_ms) {
  if (!gate.due_ms) return std::nullopt;
  // The label wins over the date. With neither, the words are empty and the line keeps its fixed
  // part only.
  const std::string words = unicode::to_upper(!is_blank(gate.due_label) ? gate.due_label
                                              : gate.due_date          ? *gate.due_date
                                                                       : std::string());
  const SpanMs d = SpanMs{*gate.due_ms} - now_ms;
  if (d < 0) {
    // Rounds the lateness up to whole days: 1 ms late is 1 day, exactly 24 hours is still 1, and 1
    // ms more is 2. That is why the plural test below compares d with one day.
    const SpanMs days = (kDay - 1 - d) / kDay;
    return "OVERDUE " + decimal(days) + " DAY" + (d < -kDay ? "S" : "") + std::string(kDot) + "WAS DUE " + words;
  }
  // "Today" means less than 24 hours ahead, not the same calendar date.
  if (d < kDay) return "DUE TODAY" + std::string(kDot) + words;
  // Time ahead rounds down, unlike lateness: 47 hours gives "1 DAY".
  const SpanMs days = d / kDay;
  return "DUE " + words + std::string(kDot) + decimal(days) + " DAY" + (days == 1 ? "" : "S");
}

// An overdue gate counts as soon too, since its span is negative. Exactly seven days ahead does
// not.
bool gate_due_soon(const Gate& gate, int64_t now_ms) {
  return gate.due_ms && SpanMs{*gate.due_ms} - now_ms < kWeek;
}

std::string gate_talk_label(const Gate& gate, bool opening) {
  if (opening) return "OPENING A SESSION\u2026";
  if (gate.session && !is_blank(*gate.session)) return "CONTINUE IN " + unicode::to_upper(*gate.session);
  return "NOT SURE? TALK IT THROUGH";
}

bool gate_is_action(const Gate& gate) { return gate.kind == "action"; }
bool gate_is_relaying(const Gate& gate) { return gate.kind == "relaying"; }
bool gate_is_photo_review(const Gate& gate) { return gate.kind == "photo_review"; }

// The pick arrives as the option's label, and the first option with that label decides. No match
// or a blank id gives none, and GateAnswer::body then leaves out option_id.
std::optional<std::string> gate_option_id(const Gate& gate, const std::optional<std::string>& picked) {
  if (!picked) return std::nullopt;
  const auto option = std::find_if(gate.options.begin(), gate.options.end(),
                                   [&](const GateOption& o) { return o.label == *picked; });
  if (option == gate.options.end() || is_blank(option->id)) return std::nullopt;
  return option->id;
}

std::optional<std::string> gate_recommended(const Gate& gate) {
  for (const GateOption& option : gate.options)
    if (option.recommended) return option.label;
  return std::nullopt;
}

namespace {

// can_approve overrides the owner's choice: an image without it is declined even when its id is in
// the approved set.
bool approves(const GateImage& image, const vesk::kit::KeyedSet<std::string_view>& approved) {
  return image.can_approve && approved.contains(image.id);
}

}  // namespace

std::vector<PhotoDecision> photo_review_decisions(const std::vector<GateImage>& images,
                                                  const std::vector<std::string>& approved) {
  // The set holds views into `approved`, so it must not outlive that vector. Ids that match no
  // image have no effect.
  const vesk::kit::KeyedSet<std::string_view> ids(approved.begin(), approved.end());
  std::vector<PhotoDecision> out;
  out.reserve(images.size());
  for (const GateImage& image : images) out.push_back({image.id, approves(image, ids) ? "approve" : "decline"});
  return out;
}

std::string photo_review_summary(const std::vector<GateImage>& images, const std::vector<std::string>& approved) {
  const vesk::kit::KeyedSet<std::string_view> ids(approved.begin(), approved.end());
  // Counts with the same test photo_review_decisions uses, so the summary agrees with what is
  // sent. With three images and one approved it reads 1 approved and 2 kept blocked.
  const auto restored = std::count_if(images.begin(), images.end(), [&](const GateImage& i) { return approves(i, ids); });
  const auto blocked = static_cast<std::ptrdiff_t>(images.size()) - restored;
  return std::to_string(restored) + " approved" + std::string(kDot) + std::to_string(blocked) + " kept blocked";
}

bool gate_answer_failed(const GateAnswerResult& result) { return result.status == "failed"; }

std::string gate_answered_toast(std::string_view label, bool dismiss, const GateAnswerResult& result) {
  const std::string name(label);
  // A dismissal is worded before the status is looked at, so it reads the same whatever the server
  // reported.
  if (dismiss) return "Dismissed in " + name;
  if (result.status == "relaying") return "Recorded. " + name + " hasn't confirmed yet; you'll get a push when it's sent";
  if (result.status == "COMPLETED") return "Done in " + name;
  return "Answer sent to " + name;
}

std::optional<int64_t> instant_ms(std::string_view iso) { return parse_instant_ms(iso); }

}  // namespace kestrin::owner_screens
