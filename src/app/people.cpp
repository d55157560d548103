/*
 * Turns the registry's JSON into a sorted list of people and an audit trail, then derives from
 * each person the words to show and the JSON drafts that change their access. parse hands its
 * value to parse_people, which builds each Person through the tolerant readers, sorts the list and
 * then resolves audit subjects to names. A missing field does not fail the reading but becomes
 * empty, false, zero or unset. The status, summary and draft functions depend only on their
 * arguments; drafts are returned as text and not sent here.
 */
#include "src/app/people.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "kit/keyed_hash.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/text/unicode.h"

namespace kestrin {

namespace {

// The one definition of an open grant, shared by open_grants and summary. Any other word, the
// empty one included, counts as closed, so a new status grants nothing here until it is added.
bool is_open_status(std::string_view status) {
  return status == "live" || status == "dormant" || status == "not_yet_valid" || status == "awaiting_agreement";
}

}  // namespace

// A label of blanks alone counts as missing, but a usable label is returned untrimmed. Sorting and
// the audit trail use this name too, so people without a label sort under "unnamed".
std::string Person::name() const {
  return vesk::kit::unicode::trim(label).empty() ? std::string("Unnamed") : label;
}

std::vector<PersonGrant> Person::open_grants() const {
  std::vector<PersonGrant> out;
  for (const PersonGrant& g : grants)
    if (is_open_status(g.status)) out.push_back(g);
  return out;
}

}  // namespace kestrin

namespace kestrin::app::people {

namespace json = vesk::kit::json;
namespace unicode = vesk::kit::unicode;
using json::Value;

namespace {

const Value* member(const Value& object, std::string_view key) { return object.find(key); }

// Only a JSON true counts: a missing key, a null and the string "true" all read as false.
bool flag(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v && v->if_bool() && *v->if_bool();
}

// Keeps "not stated" apart from false, because can_suspend and can_resume apply their own rule
// only when the registry gives no answer.
std::optional<bool> optional_flag(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v && v->if_bool()) return *v->if_bool();
  return std::nullopt;
}

// A signed 32-bit decimal: an optional sign, then digits only; 0 for anything else.
int32_t decimal_i32(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus, so the plus is removed by hand. The check
  // below then refuses "+-5", which would otherwise read as -5.
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text[0] == '-')) return 0;
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "12x" parses as 12 but stops before the end, and "3000000000" reaches
  // the end but is out of range. Each gives 0.
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// An empty result means unsigned, and status_word and is_suspended rely on that. A typed name
// "Ann" with no date and version 2 still counts as signed and gives "Ann, , version 2".
std::string agreement_line(const Value& entry) {
  const Value* agreement = member(entry, "agreement");
  const Value* current = agreement ? agreement->find("current") : nullptr;
  if (!current || !current->is_object()) return {};
  const std::string typed_name = s(*current, "typed_name"), signed_date = s(*current, "signed_date");
  // Neither a name nor a date is no signature, whatever else the object holds.
  if (unicode::trim(typed_name).empty() && unicode::trim(signed_date).empty()) return {};
  return typed_name + ", " + signed_date + ", version " + s(*current, "version");
}

PersonGrant read_grant(const Value& entry) {
  PersonGrant g;
  g.id = s(entry, "grant_id");
  g.role = s(entry, "role");
  g.areas = list(entry, "compartments");
  g.area_labels = list(entry, "compartment_labels");
  // Labels pair with areas by position, and list drops items that are not strings, so unequal
  // lengths mean the pairing is lost. All labels are then rebuilt from the codes instead of
  // keeping some of them.
  if (g.area_labels.size() != g.areas.size()) {
    g.area_labels.clear();
    for (const std::string& code : g.areas) g.area_labels.push_back(area_label(code));
  }
  g.status = s(entry, "status");
  g.expires_at = long_int(entry, "expires_at");
  return g;
}

Person read_person(const Value& entry) {
  Person p;
  p.pubkey = s(entry, "pubkey");
  p.npub = s(entry, "npub");
  p.label = s(entry, "label");
  p.role = s(entry, "role");
  p.removed = flag(entry, "revoked");
  for (const Value* grant : objs(entry, "grants")) p.grants.push_back(read_grant(*grant));
  p.agreement_signed = agreement_line(entry);
  p.can_resume = optional_flag(entry, "can_resume");
  p.can_suspend = optional_flag(entry, "can_suspend");
  p.hidden = flag(entry, "hidden");
  p.demo = flag(entry, "demo");
  return p;
}

// Sorts small keys and then moves each person once, so a name is lowered once and not at every
// comparison. The index leads back to the person, which is why people must not change until the
// moves are done.
void sort_people(std::vector<Person>& people) {
  struct Key {
    bool removed;
    std::string lower;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(people.size());
  for (std::size_t i = 0; i < people.size(); ++i)
    keys.push_back({people[i].removed, unicode::to_lower(people[i].name()), i});
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    // Removed people go last whatever their name: "bob", a removed "Ann" and "Al" become "Al",
    // "bob", "Ann". Equal names keep their registry order, since the sort is stable.
    if (a.removed != b.removed) return !a.removed;
    return a.lower < b.lower;
  });
  std::vector<Person> out;
  out.reserve(people.size());
  for (const Key& k : keys) out.push_back(std::move(people[k.index]));
  people = std::move(out);
}

// Key (a pubkey or a grant id) to display name; empty keys are never entered, so an entry without a subject
// names nobody.
vesk::kit::KeyedMap<std::string, std::string> name_table(const std::vector<Person>& people) {
  // Audit subjects may be either kind of key, so one table holds both. Grant ids are entered in a
  // second pass and would win over an equal pubkey; among people sharing a key, the later one in
  // the list wins.
  vesk::kit::KeyedMap<std::string, std::string> names;
  for (const Person& p : people)
    if (!p.pubkey.empty()) names.insert_or_assign(p.pubkey, p.name());
  for (const Person& p : people) {
    for (const PersonGrant& g : p.grants)
      if (!g.id.empty()) names.insert_or_assign(g.id, p.name());
  }
  return names;
}

// Whether a grant has this status; asked only for the four open words, so only open grants can match.
bool has_open(const Person& p, std::string_view status) {
  return std::any_of(p.grants.begin(), p.grants.end(), [&](const PersonGrant& g) { return g.status == status; });
}

}  // namespace

// ---- readers

std::string s(const Value& object, std::string_view key) {
  // A missing key and null give "", a string comes back without quotes, and anything else becomes
  // its JSON text. So the number 3 and the string "3" both read as "3", which lets audit_entries
  // arrive in either form.
  const Value* v = member(object, key);
  if (!v || v->is_null()) return {};
  if (const std::string* text = v->if_string()) return *text;
  return json::dump(*v);
}

// Anything but an array gives an empty list. Items that are not strings are skipped, so positions
// can shift against the source array.
std::vector<std::string> list(const Value& object, std::string_view key) {
  std::vector<std::string> out;
  const Value* v = member(object, key);
  if (const json::Array* items = v ? v->if_array() : nullptr) {
    for (const Value& item : *items)
      if (const std::string* text = item.if_string()) out.push_back(*text);
  }
  return out;
}

// The pointers lead into the given value, which must stay alive and unchanged while they are used.
std::vector<const Value*> objs(const Value& object, std::string_view key) {
  std::vector<const Value*> out;
  const Value* v = member(object, key);
  if (const json::Array* items = v ? v->if_array() : nullptr) {
    for (const Value& item : *items)
      if (item.is_object()) out.push_back(&item);
  }
  return out;
}

int64_t long_int(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  // A fraction, a numeric string and an integer that does not fit 64 signed bits all give 0, so
  // callers cannot tell these from a real zero.
  return v && v->is_integer() ? v->as_i64().value_or(0) : 0;
}

// ---- reading

People parse(std::string_view registry_json) {
  Value registry;
  try {
    registry = json::parse(registry_json);
  } catch (const vesk::kit::KitError&) {
    // an unreadable registry is an empty one
  }
  return parse_people(registry);
}

People parse_people(const Value& registry) {
  People out;
  for (const Value* entry : objs(registry, "principals")) {
    // Skipped before the name table is built, so audit entries about a test person read "someone".
    if (flag(*entry, "test")) continue;
    out.people.push_back(read_person(*entry));
  }
  sort_people(out.people);
  out.audit_intact = flag(registry, "audit_chain_intact");
  out.audit_entries = decimal_i32(s(registry, "audit_entries"));
  const auto names = name_table(out.people);
  for (const Value* entry : objs(registry, "audit")) {
    const auto who = names.find(s(*entry, "subject"));
    // Removed people are still in the table, so their past entries keep their name; only a subject
    // without a match becomes "someone". The action stays a raw code, which audit_words can turn
    // into words.
    out.audit.push_back({s(*entry, "action"), who == names.end() ? "someone" : who->second, long_int(*entry, "at")});
  }
  return out;
}

// ---- words and rules

Preset preset_for_role(std::string_view role) {
  // An unknown or empty role falls through to Developer, so a new role needs its own line here to
  // get another label.
  if (role == "client") return Preset::Client;
  if (role == "successor") return Preset::Successor;
  if (role == "heir") return Preset::Family;
  if (role == "friend") return Preset::Friend;
  return Preset::Developer;
}

std::string_view preset_label(Preset preset) {
  switch (preset) {
    case Preset::Client: return "Client";
    case Preset::Successor: return "Successor";
    case Preset::Family: return "Family";
    case Preset::Friend: return "Friend (chat only)";
    // Developer leaves the switch for the final return, which also answers for a value outside the
    // enum.
    case Preset::Developer: break;
  }
  return "Developer";
}

// The order of the tests is the rule, since one person may hold grants in several states: one live
// and one dormant grant give "Active".
std::string status_word(const Person& p) {
  if (p.removed) return "Removed";
  if (has_open(p, "live")) return "Active";
  if (has_open(p, "awaiting_agreement")) return "Waiting for their signature";
  // A dormant grant means two things: without a signed agreement access has not begun, and with
  // one it was paused.
  if (has_open(p, "dormant")) return p.agreement_signed.empty() ? "Waiting for their signature" : "Suspended";
  if (has_open(p, "not_yet_valid")) return "Starts later";
  // Reached when no open grant is left: a person who never had a grant differs from one whose
  // grants are all closed.
  return p.grants.empty() ? "No access" : "Ended";
}

bool is_suspended(const Person& p) {
  // One live grant is enough to make this false, in line with status_word, where "Active" is
  // tested before "Suspended".
  return !p.removed && !p.agreement_signed.empty() && has_open(p, "dormant") && !has_open(p, "live");
}

bool can_suspend(const Person& p) {
  if (p.removed) return false;
  // The registry's own answer wins, even when it is false and a live grant exists; the local rule
  // only fills in for a missing answer.
  return p.can_suspend ? *p.can_suspend : has_open(p, "live");
}

bool can_resume(const Person& p) {
  if (p.removed) return false;
  return p.can_resume ? *p.can_resume : is_suspended(p);
}

std::string summary(const Person& p) {
  std::string what;
  if (p.removed) {
    what = "no longer has access";
  } else {
    // Holds views into the labels of p, which outlives the set. Areas shared by several open
    // grants appear once, in order of first sight: "A", "B" and then "B", "C" give "A, B, C".
    vesk::kit::KeyedSet<std::string_view> seen;
    for (const PersonGrant& g : p.grants) {
      if (!is_open_status(g.status)) continue;
      for (const std::string& label : g.area_labels) {
        if (!seen.insert(label).second) continue;
        if (!what.empty()) what += ", ";
        what += label;
      }
    }
    // Covers both a person without open grants and one whose open grants list no areas.
    if (what.empty()) what = "sees nothing";
  }
  return std::string(preset_label(preset_for_role(p.role))) + " \u00B7 " + what;
}

std::string area_label(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kFixed{{
      {"system/core", "The core system"},
      {"system/vesk", "VESK (music)"},
      {"test/sandbox", "Test area"},
      {"client/pallwick", "Pallwick"},
      {"client/ashgroveyard", "AshGrove Yard"},
  }};
  // Fixed names win over the derived form, which could not produce "The core system" from its
  // code.
  for (const auto& [fixed, label] : kFixed)
    if (fixed == code) return std::string(label);
  std::string_view rest = code;
  // Only the text up to the first slash is dropped: "client/blue-door" becomes "Blue Door", and a
  // code without a slash is used whole.
  if (const auto slash = code.find('/'); slash != std::string_view::npos) rest = code.substr(slash + 1);
  std::string out;
  for (std::size_t start = 0;;) {
    // The minimum turns "not found" into the end of the text, which both closes the last piece and
    // stops the loop. After a trailing hyphen start equals the size, which substr allows, and the
    // empty piece adds only its space.
    const std::size_t dash = std::min(rest.find('-', start), rest.size());
    const std::string_view piece = rest.substr(start, dash - start);
    if (start > 0) out += ' ';
    if (!piece.empty()) {
      // Takes the first character by its length in bytes, so a letter of several bytes is raised
      // whole and not split. The rest of the piece keeps its case.
      const unicode::Char first = unicode::decode(piece, 0);
      out += unicode::to_upper(piece.substr(0, first.len));
      out += piece.substr(first.len);
    }
    if (dash == rest.size()) break;
    start = dash + 1;
  }
  return out;
}

std::string audit_words(std::string_view action) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kWords{{
      {"view", "looked at their tasks"},
      {"view.refused", "had nothing to see"},
      {"signin", "signed in"},
      {"signin.refused", "sign-in refused"},
      {"vesk-principal", "added or updated"},
      {"vesk-grant", "access set"},
      {"vesk-grant-activate", "switched on"},
      {"vesk-grant-revoke", "access ended"},
      {"display.hidden", "hidden from the list"},
      {"display.unhidden", "shown in the list again"},
      {"display.demo_marked", "marked as a demo person"},
      {"display.demo_cleared", "no longer marked as a demo person"},
  }};
  // Codes match in full, so "view" does not catch "view.refused". An unknown action is returned as
  // its raw code and stays visible in the trail.
  for (const auto& [code, words] : kWords)
    if (code == action) return std::string(words);
  return std::string(action);
}

// ---- drafts

std::string remove_draft(const Person& p) {
  Value draft = Value::object();
  draft.set("action", "revoke");
  draft.set("npub", p.pubkey);
  return json::dump(draft);
}

// Returns no draft or exactly one: a single dormant grant that replaces all open ones. Grants g1
// with areas a, b and g2 with b, c give compartments a, b, c and replaces g1, g2. Without an open
// grant there is nothing to suspend.
std::vector<std::string> suspend_drafts(const Person& p) {
  const std::vector<PersonGrant> open = p.open_grants();
  if (open.empty()) return {};
  Value compartments = Value::array(), replaces = Value::array();
  // The views point into the local copy of the open grants, which must live as long as this set.
  vesk::kit::KeyedSet<std::string_view> seen;
  for (const PersonGrant& g : open) {
    for (const std::string& area : g.areas)
      if (seen.insert(area).second) compartments.push(area);
    replaces.push(g.id);
  }
  Value draft = Value::object();
  draft.set("action", "grant");
  draft.set("compartments", std::move(compartments));
  // The term is fixed and does not carry over the expires_at of the grants being replaced.
  draft.set("days", 90);
  draft.set("dormant", true);
  draft.set("npub", p.pubkey);
  draft.set("replaces", std::move(replaces));
  draft.set("role", p.role);
  return {json::dump(draft)};
}

std::vector<std::string> resume_drafts(const Person& p) {
  if (!can_resume(p)) return {};
  std::vector<std::string> out;
  for (const PersonGrant& g : p.grants) {
    // Each dormant grant gets its own activate draft. When the registry allows resuming but no
    // grant is dormant, the list is empty, so callers must not count on a first entry.
    if (g.status != "dormant") continue;
    Value draft = Value::object();
    draft.set("action", "activate");
    draft.set("grant_id", g.id);
    out.push_back(json::dump(draft));
  }
  return out;
}

}  // namespace kestrin::app::people
