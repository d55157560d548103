/*
 * Builds compact JSON text in one growing string. Each writing call first asks room for an upper
 * bound, then lets separate place a comma, then appends; need_comma_ carries the state between
 * calls, cleared by an opening bracket or a key and set by a finished value. In zeroing mode the
 * room step must cover all that follows, because a string that grew by itself would free its old
 * block unzeroed. The tree walk in value drives these same calls from an explicit stack.
 */
#include "kit/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "kit/json/value.h"
#include "kit/wiped.h"

namespace vesk::kit::json {

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The unsigned cast above keeps bytes from 0x80 up out of the control range, so UTF-8 passes
    // through unchanged.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For a, line feed, b this copies "a", moves the run past the line feed and writes \n; the
    // append after the loop adds "b".
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

Writer::~Writer() {
  if (zeroing_) wiped::zero(out_);
}

void Writer::room(std::size_t more) {
  if (!zeroing_ || out_.size() + more <= out_.capacity()) return;
  std::string grown;
  grown.reserve(std::max(out_.capacity() * 2, out_.size() + more));
  grown.append(out_);
  // Zeroed before the swap, so the block freed with grown no longer holds the text.
  wiped::zero(out_);
  out_.swap(grown);
}

void Writer::separate() {
  if (need_comma_) out_.push_back(',');
}

void Writer::begin_object() {
  room(2);
  separate();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::end_object() {
  room(1);
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::begin_array() {
  room(2);
  separate();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::end_array() {
  room(1);
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::key(std::string_view name) {
  room(name.size() * 6 + 4);
  separate();
  append_quoted(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}

void Writer::null() {
  room(5);
  separate();
  out_ += "null";
  need_comma_ = true;
}

void Writer::boolean(bool b) {
  room(6);
  separate();
  out_ += b ? "true" : "false";
  need_comma_ = true;
}

void Writer::i64(std::int64_t i) {
  room(25);
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::u64(std::uint64_t u) {
  room(25);
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::f64(double d) {
  room(45);
  // JSON has no NaN or infinity. This returns before separate, as null places its own comma and a
  // second would break the text.
  if (!std::isfinite(d)) return null();
  separate();
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  out_ += t;
  // Keeps a whole number a float when read back: 1.0 formats as "1" and is written "1.0", while
  // "1e+22" stays as it is.
  if (t.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  need_comma_ = true;
}

void Writer::integer_digits(std::string_view digits) {
  room(digits.size() + 1);
  separate();
  // Written unquoted and unchecked, so the caller must pass a valid JSON integer.
  out_ += digits;
  need_comma_ = true;
}

void Writer::string(std::string_view s) {
  room(s.size() * 6 + 3);
  separate();
  append_quoted(out_, s);
  need_comma_ = true;
}

namespace {

// Writes a value without recursion: constructed values may nest deeper than
// anything the reader accepts.
struct Frame {
  // Points into the tree being written, which must stay unchanged during the walk. Arrays advance
  // by next, objects by it.
  const Value* v;
  std::size_t next = 0;
  Object::const_iterator it{};
};

}  // namespace

void Writer::value(const Value& root) {
  std::vector<Frame> stack;
  // Writes a scalar whole; a container gets only its opening bracket and a frame, and the loop
  // below does the rest.
  auto open = [&](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: null(); return;
      case Value::Kind::Bool: boolean(*v.if_bool()); return;
      case Value::Kind::Int: i64(*v.as_i64()); return;
      case Value::Kind::Uint: u64(*v.as_u64()); return;
      case Value::Kind::Float: f64(*v.as_f64()); return;
      case Value::Kind::String: string(*v.if_string()); return;
      case Value::Kind::BigInt: integer_digits(v.if_big_integer()->digits); return;
      case Value::Kind::Array: begin_array(); stack.push_back({&v}); return;
      case Value::Kind::Object:
        begin_object();
        stack.push_back({&v, 0, v.if_object()->begin()});
        return;
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (const Array* a = f.v->if_array()) {
      if (f.next == a->size()) {
        end_array();
        stack.pop_back();
      } else {
        // The index moves on before open runs, since open may push a frame, reallocate the stack
        // and leave f dangling.
        open((*a)[f.next++]);
      }
      continue;
    }
    const Object* o = f.v->if_object();
    if (f.it == o->end()) {
      end_object();
      stack.pop_back();
    } else {
      // The iterator is copied and advanced first for the same reason: f is not touched after
      // open.
      auto it = f.it++;
      key(it->first);
      open(it->second);
    }
  }
}

}  // namespace vesk::kit::json
