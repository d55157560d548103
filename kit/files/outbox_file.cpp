/*
 * Converts outbox entries to JSON text and back. Writing streams the entries through one writer;
 * reading parses the text into entries, whose objects json_read fills field by field. The key
 * names are spelled out on both sides and must stay the same.
 */
#include "kit/files/outbox_file.h"

#include <algorithm>

#include "kit/json/json.h"

namespace vesk::kit {

void json_read(json::Cursor& c, OutboxEntry& out) {
  // A key's position here is the number the switch below receives, so reordering the keys means
  // renumbering the cases.
  static constexpr std::string_view keys[] = {"id", "createdAt", "payload", "lastError", "dead"};
  static constexpr json::RecordShape shape{"OutboxEntry", keys, 0b00111};
  json::RecordReader record(c, shape);
  while (auto field = record.next()) {
    switch (*field) {
      case 0: json::json_read(c, out.id); break;
      case 1: json::json_read(c, out.created_at); break;
      case 2: json::json_read(c, out.payload); break;
      case 3: json::json_read(c, out.last_error); break;
      case 4: json::json_read(c, out.dead); break;
      default: break;
    }
  }
}

namespace outbox_file {
namespace {

// Counts nested containers by recursion: a scalar gives 0, an empty array 1, {"a":[1]} 2.
int depth(const json::Value& v) {
  int deepest = 0;
  if (const auto* array = v.if_array()) {
    for (const auto& e : *array) deepest = std::max(deepest, depth(e));
    return deepest + 1;
  }
  if (const auto* object = v.if_object()) {
    for (const auto& [k, e] : *object) deepest = std::max(deepest, depth(e));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

std::string write(const OutboxEntries& entries) {
  json::Writer w;
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("id");
    w.string(e.id);
    w.key("createdAt");
    w.i64(e.created_at);
    w.key("payload");
    w.value(e.payload);
    if (e.last_error) {
      w.key("lastError");
      w.string(*e.last_error);
    }
    w.key("dead");
    w.boolean(e.dead);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

OutboxEntries read(std::string_view text) { return json::from_text<OutboxEntries>(text); }

// A payload such as {"a":[1]} has depth 2 and counts as 4, which must stay below kMaxDepth.
bool fits_in_file(const json::Value& payload) {
  // The file's array and the entry's object sit around the payload.
  return depth(payload) + 2 < json::kMaxDepth;
}

}  // namespace outbox_file
}  // namespace vesk::kit
