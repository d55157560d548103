// The people screen: the principal registry's JSON read leniently into records (missing, extra or oddly typed
// members still give a screen), sorted, with names resolved in the audit lines; and every word, yes/no rule and
// registry-change draft the screen draws. Pure: no I/O, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/value.h"
#include "src/app/people.api.h"

namespace kestrin::app::people {

// ---- the lenient member readers (a lookup on a value that is not an object finds nothing)

// A string's text; null or missing: empty; any other value: its compact JSON text, members sorted.
std::string s(const vesk::kit::json::Value& object, std::string_view key);
// An array's string items in order (other items skipped); anything else: empty.
std::vector<std::string> list(const vesk::kit::json::Value& object, std::string_view key);
// An array's object items in order (other items skipped); anything else: empty.
std::vector<const vesk::kit::json::Value*> objs(const vesk::kit::json::Value& object, std::string_view key);
// A JSON integer that fits 64 bits signed; anything else: 0.
int64_t long_int(const vesk::kit::json::Value& object, std::string_view key);

// ---- reading

// The registry text read as JSON (an unreadable text as null), then parse_people.
People parse(std::string_view registry_json);
// The registry value into the screen's records, the people sorted: not removed first, then by lower-cased name.
People parse_people(const vesk::kit::json::Value& registry);

// ---- words and rules

// Developer for "employee" and any unknown role, Client, Successor, Family for "heir", Friend.
Preset preset_for_role(std::string_view role);
// "Developer", "Client", "Successor", "Family", "Friend (chat only)".
std::string_view preset_label(Preset preset);

std::string status_word(const Person& p);
bool is_suspended(const Person& p);
bool can_suspend(const Person& p);
bool can_resume(const Person& p);
std::string summary(const Person& p);
std::string area_label(std::string_view code);
std::string audit_words(std::string_view action);

// ---- drafts: registry changes as compact JSON objects, members in byte order

std::string remove_draft(const Person& p);
std::vector<std::string> suspend_drafts(const Person& p);
std::vector<std::string> resume_drafts(const Person& p);

}  // namespace kestrin::app::people
