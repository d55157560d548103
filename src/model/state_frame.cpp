/*
 * Finds sessions in a state frame and derives the texts that tell frames, and successive sessions
 * of one name, apart.
 */
#include "src/model/state_frame.h"

#include "kit/json/json.h"

namespace kestrin {

const SessionEntry* entry(const StateFrame& frame, std::string_view name) {
  for (const SessionEntry& e : frame.sessions)
    if (e.name == name) return &e;
  return nullptr;
}

std::string cache_key(const StateFrame& frame) {
  // The time stamp is cleared on a copy, so the caller's frame keeps its own.
  StateFrame canonical = frame;
  canonical.ts = 0;
  vesk::kit::json::Writer w;
  json_write_sorted(w, canonical);
  return w.take();
}

std::string instance_id(const SessionEntry& entry) {
  // A generation outranks the other fields: generation 4 gives "g4" even for a Corrl session.
  if (entry.generation) return "g" + std::to_string(*entry.generation);
  if (entry.is_corrl || entry.created.empty()) return "n";
  return "c" + entry.created;
}

// Fills only the three fields that instance_id() reads, so both forms follow one rule.
std::string session_instance_id(std::optional<int64_t> generation, bool is_corrl, std::string created) {
  SessionEntry e;
  e.generation = generation;
  e.is_corrl = is_corrl;
  e.created = std::move(created);
  return instance_id(e);
}

bool is_interactive_name(std::string_view name) {
  std::string_view rest;
  if (name.starts_with("claude"))
    rest = name.substr(6);
  else if (name.starts_with("opencode"))
    rest = name.substr(8);
  else
    return false;
  if (rest.empty()) return false;
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace kestrin
