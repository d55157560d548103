// JSON for the whole library: strict record reading, compact writing, and a
// general value whose objects are always written in ascending byte order.
//
// Reading a declared record (its reader is generated from its declaration):
//   auto frame = vesk::kit::json::from_text<kestrin::StateFrame>(text);
// A general value (a repeated name keeps its last value):
//   vesk::kit::json::Value v = vesk::kit::json::parse(text);
//   if (const auto* s = v.find("error"); s && s->if_string()) ...
//   auto rec = vesk::kit::json::from_value<T>(v);        // strict record read of a value
// Writing:
//   std::string text = vesk::kit::json::to_text(record); // the record's writer
//   vesk::kit::json::Writer w; w.begin_object(); w.key("a"); w.i64(1); w.end_object();
//   std::string s = vesk::kit::json::dump(value);          // sorted at every depth
//
// Every reading failure throws KitError::Json; its detail is the reader's
// message, which begins "duplicate field", "missing field", "trailing
// characters", "recursion limit exceeded", "invalid type", "invalid length"
// or "invalid value" for the record-level faults, or nlohmann's syntax
// message for malformed text; reading a text, each ends with " at line L,
// column C". Core code converts with KestrinError::from_kit.
//
// Text written: no white space outside strings; integers in decimal; strings
// escaped with the fewest standard escapes (see writer.h). nlohmann-json is
// only included by the parser's own translation unit.
#pragma once

#include "kit/json/reader.h"
#include "kit/json/value.h"
#include "kit/json/writer.h"

namespace vesk::kit::json {

// The compact text of a value through its json_write overload (records,
// values, and the primitive types below).
template <class T>
std::string to_text(const T& v) {
  Writer w;
  json_write(w, v);
  return w.take();
}

// The same through a zeroing writer, for a value that carries a secret: the caller zeroes the text it gets.
template <class T>
std::string to_secret_text(const T& v) {
  Writer w{Writer::Zeroing{}};
  json_write(w, v);
  return w.take();
}

}  // namespace vesk::kit::json
