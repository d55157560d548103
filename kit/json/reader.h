// Strict JSON reading. A text is first turned into a flat list of tokens by
// nlohmann-json's SAX parser (no recursion), which refuses malformed JSON, text
// after the value ("trailing characters") and nesting of 128 arrays or objects
// ("recursion limit exceeded"). Typed readers then walk the tokens:
//
//   json_read(Cursor&, T&) for bool, every integer width (integer tokens only,
//   range-checked), double, std::string, std::optional<T> (null is absent),
//   std::vector<T>, std::map<std::string, T> (a repeated name keeps its last
//   value), json::Value, and every declared record (generated; see
//   RecordReader).
//
// Every failure throws KitError::Json whose detail is the reader's message.
// Reading a text ends every message with the place where reading stopped,
// " at line L, column C" (lines from 1, columns in bytes from 1, as the
// syntax errors count them); reading a parsed Value has no text and no place.
// A message names the kind of fault (the field, the expected and the found
// type) and never quotes a value or an excerpt of the text read.
//
// What one reading builds in lists and maps is bounded by its input: each
// list or map is counted before it is read and charges its elements' size to
// the reading; past kBuildPerInputByte bytes per byte of input (and at least
// kBuildFloor) it fails "invalid length n, expected at most m elements", so a
// few bytes of `{}` never become a whole record each without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kit/wiped.h"

namespace vesk::kit::json {

class Value;

// BigInt: an integer token outside the i64 and u64 ranges, kept as its digits (with its minus sign) in
// Tokens::strings; typed readers take it for the floating-point number it is nearest to.
enum class TokenKind : std::uint8_t {
  Null, Bool, Int, Uint, Float, String, Key, BeginObject, EndObject, BeginArray, EndArray, BigInt
};

// A text holds up to one token per two bytes, so a token is kept small: each
// kind has one payload, read only for that kind.
struct Token {
  // Not explicit: {kind} and {kind, b} make a token.
  Token(TokenKind k = TokenKind::Null, bool value = false) : kind(k), b(value) {}
  TokenKind kind;
  bool b;  // Bool
  union {
    std::int64_t i = 0;  // Int
    std::uint64_t u;     // Uint
    double d;            // Float
    std::size_t off;     // String, Key and BigInt: bytes in Tokens::strings
    std::size_t end;     // Begin*: index just past the matching End*
  };
  std::size_t len = 0;  // String, Key and BigInt
};

struct Tokens {
  Tokens() = default;
  Tokens(Tokens&&) noexcept = default;
  Tokens& operator=(Tokens&&) = delete;
  // A text may carry a secret: the bytes written are zeroed as the tokens go, and a block the strings outgrow is
  // zeroed before it is freed. Pages reserved and never written stay untouched.
  ~Tokens() { wiped::zero(strings.data(), strings.size()); }
  // Appends to `strings`; where it is, as an offset.
  std::size_t add_text(std::string_view text);

  std::vector<Token> list;
  // Every string and key read, one after another.
  std::string strings;
  // The text the tokens were read from (empty for a Value); it must outlive
  // the reading, which finds a token's place in it only when reading fails.
  std::string_view source;
};

// Nesting at which reading stops with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

// The bytes of list and map elements one reading may build per byte of its input, and in any case.
inline constexpr std::size_t kBuildPerInputByte = 16;
inline constexpr std::size_t kBuildFloor = std::size_t{1} << 20;

// Tokenises one JSON text. Throws KitError::Json.
Tokens tokenize(std::string_view text);
// The tokens of a value (its own nesting limit applies too).
Tokens tokenize(const Value& v);

[[noreturn]] void fail(std::string detail);

// The double nearest to the integer `digits` (a BigInt token's text).
double nearest_double(std::string_view digits);

// " at line L, column C" of the byte at `offset` of `text`.
std::string place_of_offset(std::string_view text, std::size_t offset);
// The place of token `index` (index == list.size(): the end of the value) in
// the tokens' source; empty without a source.
std::string place_of_token(const Tokens& t, std::size_t index);

class Cursor {
 public:
  explicit Cursor(const Tokens& t);
  const Token& peek() const { return t_.list[pos_]; }
  TokenKind kind() const { return peek().kind; }
  void advance() { ++pos_; }
  bool at_end() const { return pos_ >= t_.list.size(); }
  std::string_view text(const Token& t) const { return {t_.strings.data() + t.off, t.len}; }
  // Skips one whole value (a container with everything inside it).
  void skip_value();
  // Throws "invalid type: <what is here>, expected <expected>".
  [[noreturn]] void wrong_type(std::string_view expected) const;
  // The index of the token the cursor is on.
  std::size_t position() const { return pos_; }
  // Throws the detail with the place of a token, or of the token the cursor is on.
  [[noreturn]] void fail_at(std::size_t token, std::string detail) const;
  [[noreturn]] void fail_here(std::string detail) const { fail_at(pos_, std::move(detail)); }
  // The elements of the array (or the members of the object) the cursor is on, charged at `each` bytes apiece
  // to what this reading may build; fails, before anything is built, when they do not fit.
  std::size_t take_elements(std::size_t each);
  // The same for a general value. Everything its tokens will build is charged at once, before any of it is built:
  // each element's slot, the heap of every array, object, member and long text, down to the innermost; the
  // containers within it then count their elements without charging again.
  struct ValueCosts {
    std::size_t slot;         // every value, scalar or container
    std::size_t array_heap;   // an array's heap besides its slots
    std::size_t object_heap;  // an object's heap besides its members
    std::size_t member_heap;  // a member's node and key, besides its value's slot
    std::size_t inline_text;  // texts up to this many bytes take no heap of their own
  };
  std::size_t take_values(const ValueCosts& costs);

 private:
  std::size_t charge(std::size_t each, std::size_t n, std::size_t extra);
  // The direct elements of the container the cursor is on, and what all of it builds.
  std::pair<std::size_t, std::size_t> value_cost(const ValueCosts& costs) const;
  const Tokens& t_;
  std::size_t pos_ = 0;
  std::size_t budget_ = 0;     // bytes of elements this reading may still build
  std::size_t prepaid_to_ = 0;  // tokens before this index belong to a general value already charged
};

// Reads one record's members from an object or from the array form (values in
// field order). Generated readers drive it:
//
//   RecordReader r(c, shape);
//   while (auto f = r.next()) switch (*f) { case 0: json_read(c, rec.a); break; ... }
//
// Unknown keys are skipped; a repeated key fails ("duplicate field `k`", at
// the repeated key) unless the shape says the last value wins; a missing
// required key fails ("missing field `k`", at the closing brace); an array of
// the wrong length fails ("invalid length n, expected struct Name with k
// elements", at the first element too many or the closing bracket). Fields
// left unread keep the value they had, which is the record's default.
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> keys;  // JSON keys in field order
  std::uint64_t required = 0;              // bit i: field i has no default
  bool last_value_wins = false;
};

class RecordReader {
 public:
  RecordReader(Cursor& c, const RecordShape& shape);
  // The index of the next field whose value the cursor is on, or nullopt when
  // the record is complete (the cursor is then past it).
  std::optional<std::size_t> next();

 private:
  std::optional<std::size_t> next_member();
  std::optional<std::size_t> next_element();
  [[noreturn]] void wrong_length(std::size_t n, std::size_t at) const;
  Cursor& c_;
  const RecordShape& shape_;
  bool array_form_ = false;
  std::size_t count_ = 0;  // array form: elements read so far
  std::size_t array_len_ = 0;
  std::uint64_t seen_ = 0;
  // Keys outside the record seen so far, for the duplicate check: a tree, so
  // that no choice of keys makes the check slower than logarithmic.
  std::set<std::string_view> unknown_seen_;
};

void json_read(Cursor& c, bool& out);
void json_read(Cursor& c, std::int8_t& out);
void json_read(Cursor& c, std::int16_t& out);
void json_read(Cursor& c, std::int32_t& out);
void json_read(Cursor& c, std::int64_t& out);
void json_read(Cursor& c, std::uint8_t& out);
void json_read(Cursor& c, std::uint16_t& out);
void json_read(Cursor& c, std::uint32_t& out);
void json_read(Cursor& c, std::uint64_t& out);
void json_read(Cursor& c, float& out);
void json_read(Cursor& c, double& out);
void json_read(Cursor& c, std::string& out);
void json_read(Cursor& c, Value& out);

template <class T> void json_read(Cursor& c, std::optional<T>& out);
template <class T> void json_read(Cursor& c, std::vector<T>& out);
template <class T, class C> void json_read(Cursor& c, std::map<std::string, T, C>& out);

template <class T>
void json_read(Cursor& c, std::optional<T>& out) {
  if (c.kind() == TokenKind::Null) {
    c.advance();
    out.reset();
    return;
  }
  out.emplace();
  json_read(c, *out);
}

template <class T>
void json_read(Cursor& c, std::vector<T>& out) {
  if (c.kind() != TokenKind::BeginArray) c.wrong_type("a sequence");
  const std::size_t n = c.take_elements(sizeof(T));
  c.advance();
  out.clear();
  out.reserve(n);
  while (c.kind() != TokenKind::EndArray) json_read(c, out.emplace_back());
  c.advance();
}

template <class T, class C>
void json_read(Cursor& c, std::map<std::string, T, C>& out) {
  if (c.kind() != TokenKind::BeginObject) c.wrong_type("a map");
  // A tree node: the member and its links.
  c.take_elements(sizeof(typename std::map<std::string, T, C>::value_type) + 4 * sizeof(void*));
  c.advance();
  out.clear();
  while (c.kind() != TokenKind::EndObject) {
    std::string k(c.text(c.peek()));
    c.advance();
    T v{};
    json_read(c, v);
    out.insert_or_assign(std::move(k), std::move(v));
  }
  c.advance();
}

// What a reading that failed had read already is zeroed before it goes: a record may hold a token or a key beside
// the fault. Texts are zeroed; records, optionals, sequences and maps through their members; the rest holds none.
template <class T>
void zero_read(T& value) noexcept;
inline void zero_read(std::string& text) noexcept { wiped::zero(text); }
template <class T>
void zero_read(std::optional<T>& value) noexcept {
  if (value) zero_read(*value);
}
template <class T>
void zero_read(std::vector<T>& values) noexcept {
  for (auto& v : values) zero_read(v);
}
template <class T, class C>
void zero_read(std::map<std::string, T, C>& values) noexcept {
  for (auto& [key, v] : values) zero_read(v);
}
template <class T>
void zero_read(T& value) noexcept {
  if constexpr (requires { T::fields(); }) {
    std::apply([&](const auto&... f) { (zero_read(value.*f.member), ...); }, T::fields());
  }
}

// Reads into `out`, zeroing what was read when the reading fails.
template <class T>
void read_or_zero(Cursor& c, T& out) {
  try {
    json_read(c, out);
  } catch (...) {
    zero_read(out);
    throw;
  }
}

// Reads a whole text as T.
template <class T>
T from_text(std::string_view text) {
  Tokens t = tokenize(text);
  Cursor c(t);
  T out{};
  read_or_zero(c, out);
  return out;
}

// Reads a general value as T (for values read first as plain JSON).
template <class T>
T from_value(const Value& v) {
  Tokens t = tokenize(v);
  Cursor c(t);
  T out{};
  read_or_zero(c, out);
  return out;
}

}  // namespace vesk::kit::json
