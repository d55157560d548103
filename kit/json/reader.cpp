/*
 * Walks a flat token list to fill typed values, and limits how much one reading may build. A
 * Cursor holds the position and a budget set once from the input's size, which container readers
 * draw on before they build. RecordReader moves the same Cursor: next() leaves it on a field's
 * value, the caller reads exactly that value and calls next() again, until nullopt. Failures go
 * through fail_at, which adds a token's place, so code that steps on before it may fail saves the
 * index first.
 */
#include "kit/json/reader.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <utility>

namespace vesk::kit::json {

namespace {

// The kind of value a token starts, never the value itself: a message may reach a screen or a log, and the text
// read may hold a secret.
std::string describe(const Token& t) {
  switch (t.kind) {
    case TokenKind::Null: return "null";
    case TokenKind::Bool: return "boolean";
    case TokenKind::Int:
    case TokenKind::Uint: return "integer";
    case TokenKind::Float:
    case TokenKind::BigInt: return "floating point";
    case TokenKind::String: return "string";
    case TokenKind::BeginObject: return "map";
    case TokenKind::BeginArray: return "sequence";
    default: return "end of value";
  }
}

// in_range compares true values, so -1 read as u8 fails instead of wrapping to 255, and 300 fails
// too. The cursor advances only after the check, which keeps the message on the offending token.
template <class I>
void read_int(Cursor& c, I& out, std::string_view type) {
  const Token& t = c.peek();
  bool fits = false;
  if (t.kind == TokenKind::Int) {
    fits = std::in_range<I>(t.i);
    if (fits) out = static_cast<I>(t.i);
  } else if (t.kind == TokenKind::Uint) {
    fits = std::in_range<I>(t.u);
    if (fits) out = static_cast<I>(t.u);
  } else {
    c.wrong_type(type);
  }
  if (!fits) c.fail_here("invalid value: integer out of range, expected " + std::string(type));
  c.advance();
}

}  // namespace

double nearest_double(std::string_view digits) {
  double out = 0;
  // The parser has refused an integer too large for a double, so the digits convert.
  std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return out;
}

namespace {

// Small inputs get the floor: 100 bytes would earn 1,600, so 1,048,576 is used, and the factor
// takes over past 65,536 bytes. The division comes first because a wrapped product could give a
// huge input a tiny budget.
std::size_t build_budget(const Tokens& t) {
  // A value read again from its tokens has no text: its tokens and strings stand for it.
  const std::size_t input = t.source.empty() ? 2 * t.list.size() + t.strings.size() : t.source.size();
  if (input > std::numeric_limits<std::size_t>::max() / kBuildPerInputByte) return std::numeric_limits<std::size_t>::max();
  return std::max(kBuildFloor, input * kBuildPerInputByte);
}

}  // namespace

Cursor::Cursor(const Tokens& t) : t_(t), budget_(build_budget(t)) {}

namespace {

// The direct elements (or members) of the container opening at `open`.
std::size_t elements_of(const std::vector<Token>& list, std::size_t open) {
  const bool members = list[open].kind == TokenKind::BeginObject;
  std::size_t n = 0;
  // `end` is one past the closing token, so the loop stops on that token. For [1,[2,3]] the outer
  // end is 7: index 1 counts one, index 2 counts two and jumps to 6, where 6 + 1 < 7 fails, giving
  // 2.
  for (std::size_t at = open + 1; at + 1 < list[open].end; ++n) {
    if (members) ++at;  // the key
    const Token& t = list[at];
    at = t.kind == TokenKind::BeginObject || t.kind == TokenKind::BeginArray ? t.end : at + 1;
  }
  return n;
}

}  // namespace

std::size_t Cursor::take_elements(std::size_t each) { return charge(each, elements_of(t_.list, pos_), 0); }

std::size_t Cursor::take_values(const ValueCosts& costs) {
  if (pos_ < prepaid_to_) return elements_of(t_.list, pos_);
  const auto [n, cost] = value_cost(costs);
  const std::size_t counted = charge(0, n, cost);
  prepaid_to_ = peek().end;
  return counted;
}

std::pair<std::size_t, std::size_t> Cursor::value_cost(const ValueCosts& costs) const {
  // The limit is inclusive: with inline_text at 15, a text of 15 bytes costs nothing and one of 16
  // costs 33.
  const auto text_heap = [&](const Token& t) { return t.len <= costs.inline_text ? 0 : t.len + 1 + 16; };
  const std::size_t end = peek().end;
  std::size_t cost = 0;
  // One pass over every token within: a token starts at most one value, so the sum stays within a constant
  // times the tokens, and the containers inside are never walked again.
  for (std::size_t at = pos_ + 1; at + 1 < end; ++at) {
    const Token& t = t_.list[at];
    switch (t.kind) {
      case TokenKind::EndArray:
      case TokenKind::EndObject: break;
      // No slot is added here: the member's value is the next token and adds its own, so {"a":1}
      // costs one member_heap and one slot when the key is short.
      case TokenKind::Key: cost += costs.member_heap + text_heap(t); break;
      case TokenKind::BeginArray: cost += costs.slot + costs.array_heap; break;
      case TokenKind::BeginObject: cost += costs.slot + costs.object_heap; break;
      case TokenKind::String:
      case TokenKind::BigInt: cost += costs.slot + text_heap(t); break;
      default: cost += costs.slot;
    }
  }
  return {elements_of(t_.list, pos_), cost};
}

std::size_t Cursor::charge(std::size_t each, std::size_t n, std::size_t extra) {
  const bool members = peek().kind == TokenKind::BeginObject;
  // Dividing avoids an overflowing product. With 1,000 bytes left and 300 apiece, 3 fit and a
  // fourth fails. When `each` is 0 the count cannot fail and `extra` alone decides.
  const std::size_t fits = each == 0 ? n : budget_ / each;
  // The order matters: once n <= fits, n * each is at most the budget, so the subtraction cannot
  // wrap.
  if (n > fits || extra > budget_ - n * each) {
    fail_here("invalid length " + std::to_string(n) + ", expected " +
              (n > fits ? "at most " + std::to_string(fits) : std::string("fewer")) +
              (members ? " members" : " elements") + " for an input of this size");
  }
  budget_ -= n * each + extra;
  return n;
}

void Cursor::skip_value() {
  const Token& t = peek();
  if (t.kind == TokenKind::BeginObject || t.kind == TokenKind::BeginArray)
    pos_ = t.end;
  else
    ++pos_;
}

void Cursor::wrong_type(std::string_view expected) const {
  fail_here("invalid type: " + describe(peek()) + ", expected " + std::string(expected));
}

void Cursor::fail_at(std::size_t token, std::string detail) const { fail(detail + place_of_token(t_, token)); }

void json_read(Cursor& c, bool& out) {
  if (c.kind() != TokenKind::Bool) c.wrong_type("a boolean");
  out = c.peek().b;
  c.advance();
}

void json_read(Cursor& c, std::int8_t& out) { read_int(c, out, "i8"); }
void json_read(Cursor& c, std::int16_t& out) { read_int(c, out, "i16"); }
void json_read(Cursor& c, std::int32_t& out) { read_int(c, out, "i32"); }
void json_read(Cursor& c, std::int64_t& out) { read_int(c, out, "i64"); }
void json_read(Cursor& c, std::uint8_t& out) { read_int(c, out, "u8"); }
void json_read(Cursor& c, std::uint16_t& out) { read_int(c, out, "u16"); }
void json_read(Cursor& c, std::uint32_t& out) { read_int(c, out, "u32"); }
void json_read(Cursor& c, std::uint64_t& out) { read_int(c, out, "u64"); }

void json_read(Cursor& c, double& out) {
  const Token& t = c.peek();
  switch (t.kind) {
    case TokenKind::Float: out = t.d; break;
    case TokenKind::BigInt: out = nearest_double(c.text(t)); break;
    case TokenKind::Int: out = static_cast<double>(t.i); break;
    case TokenKind::Uint: out = static_cast<double>(t.u); break;
    default: c.wrong_type("f64");
  }
  c.advance();
}

void json_read(Cursor& c, float& out) {
  const std::size_t at = c.position();
  double d = 0;
  json_read(c, d);
  // Converting a double beyond the float range is undefined: such a number does not read as f32.
  if (d > std::numeric_limits<float>::max() || d < std::numeric_limits<float>::lowest())
    c.fail_at(at, "invalid value: number out of range, expected f32");
  out = static_cast<float>(d);
}

void json_read(Cursor& c, std::string& out) {
  if (c.kind() != TokenKind::String) c.wrong_type("a string");
  out.assign(c.text(c.peek()));
  c.advance();
}

RecordReader::RecordReader(Cursor& c, const RecordShape& shape) : c_(c), shape_(shape) {
  if (c_.kind() == TokenKind::BeginArray) {
    array_form_ = true;
    c_.advance();
    // Count the elements so that a wrong length can say how long it was.
    Cursor probe = c_;
    // The probe is a copy, so counting leaves c_ on the first element. Nested containers are
    // skipped whole and count as one.
    while (probe.kind() != TokenKind::EndArray) {
      probe.skip_value();
      ++array_len_;
    }
  } else if (c_.kind() == TokenKind::BeginObject) {
    c_.advance();
  } else {
    c_.wrong_type("struct " + std::string(shape_.name));
  }
}

std::optional<std::size_t> RecordReader::next() { return array_form_ ? next_element() : next_member(); }

std::optional<std::size_t> RecordReader::next_member() {
  while (c_.kind() != TokenKind::EndObject) {
    const std::size_t key_at = c_.position();
    const std::string_view key = c_.text(c_.peek());
    c_.advance();
    std::size_t i = 0;
    while (i < shape_.keys.size() && shape_.keys[i] != key) ++i;
    if (i < shape_.keys.size()) {
      // The field's index is its bit, which limits a record to 64 keys: a shift by 64 is
      // undefined.
      const std::uint64_t bit = std::uint64_t{1} << i;
      if ((seen_ & bit) && !shape_.last_value_wins) c_.fail_at(key_at, "duplicate field `" + std::string(key) + "`");
      seen_ |= bit;
      // When the last value wins, a repeated key returns the same index again and the caller reads
      // over the earlier value.
      return i;
    }
    if (!shape_.last_value_wins) {
      if (!unknown_seen_.insert(key).second) c_.fail_at(key_at, "duplicate field `" + std::string(key) + "`");
    }
    c_.skip_value();
  }
  const std::size_t close_at = c_.position();
  c_.advance();
  // With required 0b101 and only field 0 seen, missing is 0b100 and the message names keys[2]. If
  // several are missing, the lowest index is reported.
  const std::uint64_t missing = shape_.required & ~seen_;
  if (missing) {
    std::size_t i = 0;
    while (!(missing & (std::uint64_t{1} << i))) ++i;
    c_.fail_at(close_at, "missing field `" + std::string(shape_.keys[i]) + "`");
  }
  return std::nullopt;
}

std::optional<std::size_t> RecordReader::next_element() {
  if (c_.kind() == TokenKind::EndArray) {
    const std::size_t close_at = c_.position();
    c_.advance();
    // Missing trailing values count as missing keys.
    const std::uint64_t later = count_ >= 64 ? 0 : ~((std::uint64_t{1} << count_) - 1);
    if (shape_.required & later) wrong_length(array_len_, close_at);
    return std::nullopt;
  }
  // Refuses the surplus element before the caller gets an index past the keys, and reports the
  // full length counted up front.
  if (count_ >= shape_.keys.size()) wrong_length(array_len_, c_.position());
  return count_++;
}

void RecordReader::wrong_length(std::size_t n, std::size_t at) const {
  const std::size_t k = shape_.keys.size();
  c_.fail_at(at, "invalid length " + std::to_string(n) + ", expected struct " + std::string(shape_.name) + " with " +
       std::to_string(k) + (k == 1 ? " element" : " elements"));
}

}  // namespace vesk::kit::json
