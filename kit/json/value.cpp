/*
 * Holds the JSON value's storage rules and its conversions to and from the token list. json_read
 * walks a cursor over tokens and builds a tree recursively; tokenize goes the other way, letting
 * emit lay a tree out as a list of the same form. Text output is left to Writer. Copies are deep,
 * and copy assignment ends in move assignment, which like the destructor calls zero_text before
 * the old content goes. emit and text_bytes apply the same depth test and must change together.
 */
#include "kit/json/value.h"

#include <cmath>
#include <limits>

#include "kit/json/reader.h"
#include "kit/json/writer.h"
#include "kit/wiped.h"

namespace vesk::kit::json {

Value::Value(Array a) : v_(std::make_unique<Array>(std::move(a))) {}
Value::Value(Object o) : v_(std::make_unique<Object>(std::move(o))) {}
Value::~Value() { zero_text(); }

Value& Value::operator=(Value&& other) noexcept {
  // Without this test a self-move would zero the very text it is meant to keep.
  if (this != &other) {
    zero_text();
    v_ = std::move(other.v_);
  }
  return *this;
}

// Covers only text held directly. Arrays and objects need no case: freeing one runs the destructor
// of each nested Value, which comes back here.
void Value::zero_text() noexcept {
  if (auto* s = std::get_if<std::string>(&v_)) wiped::zero(*s);
  else if (auto* n = std::get_if<BigInteger>(&v_)) wiped::zero(n->digits);
}

Value::Value(const Value& other) {
  if (const Array* a = other.if_array())
    v_ = std::make_unique<Array>(*a);
  else if (const Object* o = other.if_object())
    v_ = std::make_unique<Object>(*o);
  else
    std::visit(
        [this](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          // A unique_ptr cannot be copied, so this assignment must be discarded at compile time
          // for both container types. A moved-from container has a null pointer, misses the two
          // branches above and copies as Null.
          if constexpr (!std::is_same_v<X, std::unique_ptr<Array>> && !std::is_same_v<X, std::unique_ptr<Object>>)
            v_ = x;
        },
        other.v_);
}

Value& Value::operator=(const Value& other) {
  // The copy is complete before the old content goes, so a value can be assigned one of its own
  // members, and a copy that throws leaves the target unchanged.
  if (this != &other) *this = Value(other);
  return *this;
}

const Array* Value::if_array() const {
  auto p = std::get_if<std::unique_ptr<Array>>(&v_);
  return p ? p->get() : nullptr;
}
const Object* Value::if_object() const {
  auto p = std::get_if<std::unique_ptr<Object>>(&v_);
  return p ? p->get() : nullptr;
}
Array* Value::if_array() {
  auto p = std::get_if<std::unique_ptr<Array>>(&v_);
  return p ? p->get() : nullptr;
}
Object* Value::if_object() {
  auto p = std::get_if<std::unique_ptr<Object>>(&v_);
  return p ? p->get() : nullptr;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (auto i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto u = std::get_if<std::uint64_t>(&v_); u && std::in_range<std::int64_t>(*u))
    return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (auto u = std::get_if<std::uint64_t>(&v_)) return *u;
  // A held -1 gives nullopt instead of wrapping to 18446744073709551615.
  if (auto i = std::get_if<std::int64_t>(&v_); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (auto d = std::get_if<double>(&v_)) return *d;
  // Beyond 2^53 this can round: 9007199254740993 becomes 9007199254740992.
  if (auto i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (auto n = std::get_if<BigInteger>(&v_)) return nearest_double(n->digits);
  return std::nullopt;
}

const Value* Value::find(std::string_view name) const {
  const Object* o = if_object();
  if (!o) return nullptr;
  auto it = o->find(name);
  return it == o->end() ? nullptr : &it->second;
}

Value& Value::set(std::string name, Value v) {
  if (!is_object()) *this = object();
  // A known name yields its old slot, whose text the move assignment below zeroes; a new name
  // starts as Null. The reference returned stays good when other names are added, since map nodes
  // do not move.
  Value& slot = (*if_object())[std::move(name)];
  slot = std::move(v);
  return slot;
}

Value& Value::push(Value v) {
  if (!is_array()) *this = array();
  // Unlike the reference from set, this one lasts only until a later push makes the vector
  // reallocate.
  return if_array()->emplace_back(std::move(v));
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_integer() && b.is_integer()) {
    auto ai = a.as_i64(), bi = b.as_i64();
    if (ai && bi) return *ai == *bi;
    // Reached when at least one side is above the i64 range. For -1 against 9223372036854775808
    // the first has no u64 form and the second has one, so they differ.
    return a.as_u64() == b.as_u64() && a.as_u64().has_value();
  }
  // Kinds are not converted past this point: Int 1 and Float 1.0 are unequal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return *a.if_bool() == *b.if_bool();
    // NaN differs from itself, so a tree holding one is unequal even to its own copy.
    case Value::Kind::Float: return *a.as_f64() == *b.as_f64();
    case Value::Kind::String: return *a.if_string() == *b.if_string();
    case Value::Kind::Array: return *a.if_array() == *b.if_array();
    case Value::Kind::Object: return *a.if_object() == *b.if_object();
    case Value::Kind::BigInt: return *a.if_big_integer() == *b.if_big_integer();
    default: return false;
  }
}

namespace {
// What a general value builds, charged before it is built: each value's slot, and the heap of the containers,
// members and texts among them, with the allocator's header on each block.
constexpr std::size_t kHeader = 16;
const Cursor::ValueCosts kValueCosts{
    sizeof(Value),
    sizeof(Array) + kHeader,
    sizeof(Object) + kHeader,
    sizeof(Object::value_type) - sizeof(Value) + 4 * sizeof(void*) + kHeader,  // the node: links, colour, key
    std::string().capacity(),
};
}  // namespace

// Starts on the first token of a value and leaves the cursor just past its last, which the loops
// below rely on. For [1,2] the opening token is skipped, two nested calls take one token each, and
// the loop stops on EndArray.
void json_read(Cursor& c, Value& out) {
  const Token& t = c.peek();
  switch (t.kind) {
    case TokenKind::Null: out = Value(); break;
    case TokenKind::Bool: out = Value(t.b); break;
    case TokenKind::Int: out = Value(static_cast<long long>(t.i)); break;
    case TokenKind::Uint: out = Value(static_cast<unsigned long long>(t.u)); break;
    case TokenKind::Float: out = Value(t.d); break;
    case TokenKind::BigInt: out = Value(BigInteger{std::string(c.text(t))}); break;
    case TokenKind::String: out = Value(c.text(t)); break;
    case TokenKind::BeginArray: {
      Array a;
      // The charge is taken with the cursor still on the opening token, before any element is
      // built.
      a.reserve(c.take_values(kValueCosts));
      c.advance();
      while (c.kind() != TokenKind::EndArray) json_read(c, a.emplace_back());
      out = Value(std::move(a));
      break;
    }
    case TokenKind::BeginObject: {
      // Called for the charge alone: a map has no room to reserve, so the count is dropped.
      c.take_values(kValueCosts);
      c.advance();
      Object o;
      while (c.kind() != TokenKind::EndObject) {
        std::string k(c.text(c.peek()));
        c.advance();
        json_read(c, o[std::move(k)]);  // a repeated name keeps its last value
      }
      out = Value(std::move(o));
      break;
    }
    default: c.wrong_type("a value");
  }
  // Steps over the scalar's only token or, for a container, its closing one.
  c.advance();
}

Value parse(std::string_view text) { return from_text<Value>(text); }

std::string dump(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

std::string dump_secret(const Value& v) {
  Writer w{Writer::Zeroing{}};
  w.value(v);
  return w.take();
}

namespace {

// Appends the tokens of v in document order. Texts are recorded as an offset and a length, not a
// pointer, because the shared string buffer may move as it grows.
void emit(Tokens& out, const Value& v, int depth) {
  auto push_text = [&out](TokenKind k, std::string_view s) {
    Token t{k};
    t.off = out.add_text(s);
    t.len = s.size();
    out.list.push_back(t);
  };
  Token t{};
  switch (v.kind()) {
    case Value::Kind::Null: out.list.push_back({TokenKind::Null}); return;
    case Value::Kind::Bool: out.list.push_back({TokenKind::Bool, *v.if_bool()}); return;
    case Value::Kind::Int:
      t.kind = TokenKind::Int;
      t.i = *v.as_i64();
      out.list.push_back(t);
      return;
    case Value::Kind::Uint:
      t.kind = TokenKind::Uint;
      t.u = *v.as_u64();
      out.list.push_back(t);
      return;
    case Value::Kind::Float:
      t.kind = TokenKind::Float;
      t.d = *v.as_f64();
      out.list.push_back(t);
      return;
    case Value::Kind::String: push_text(TokenKind::String, *v.if_string()); return;
    case Value::Kind::BigInt: push_text(TokenKind::BigInt, v.if_big_integer()->digits); return;
    default: break;
  }
  // The root has depth 0 and scalars have already returned, so only containers count. If kMaxDepth
  // were 4, three nested arrays would pass and a fourth would fail, the same limit the text
  // parser's collector applies.
  if (depth + 1 >= kMaxDepth) fail("recursion limit exceeded");
  const std::size_t open = out.list.size();
  if (const Array* a = v.if_array()) {
    out.list.push_back({TokenKind::BeginArray});
    for (const Value& e : *a) emit(out, e, depth + 1);
    out.list.push_back({TokenKind::EndArray});
  } else {
    out.list.push_back({TokenKind::BeginObject});
    for (const auto& [k, e] : *v.if_object()) {
      push_text(TokenKind::Key, k);
      emit(out, e, depth + 1);
    }
    out.list.push_back({TokenKind::EndObject});
  }
  // The end is the index just past the closing token: [1] opened at index 0 fills 0 to 2 and gets
  // 3. The opening token is found again by index, since the pushes may have moved the list.
  out.list[open].end = out.list.size();
}

// The bytes of every string, key and big integer of a value, so that the tokens' text is sized once. Past the
// nesting limit it stops counting: emit refuses such a value.
std::size_t text_bytes(const Value& v, int depth) {
  if (const std::string* s = v.if_string()) return s->size();
  if (const BigInteger* n = v.if_big_integer()) return n->digits.size();
  if (depth + 1 >= kMaxDepth) return 0;
  std::size_t total = 0;
  if (const Array* a = v.if_array()) {
    for (const Value& e : *a) total += text_bytes(e, depth + 1);
  } else if (const Object* o = v.if_object()) {
    for (const auto& [k, e] : *o) total += k.size() + text_bytes(e, depth + 1);
  }
  return total;
}

}  // namespace

Tokens tokenize(const Value& v) {
  Tokens out;
  // With the exact size reserved, add_text need not move the buffer while emit runs.
  out.strings.reserve(text_bytes(v, 0));
  emit(out, v, 0);
  return out;
}

}  // namespace vesk::kit::json
