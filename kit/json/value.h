// A general JSON value. Objects keep their members in a std::map, so they are
// always written in ascending byte order of their names, at every depth, and a
// name read twice keeps its last value. Integers stay exact: i64 and u64 are
// kept apart from doubles, and an integer beyond both ranges keeps its digits
// as read and is written back with them. A value zeroes its texts before it lets
// them go (answers carry tokens and keys): on release and when overwritten.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::kit::json {

class Value;
// An integer outside the i64 and u64 ranges: its decimal digits, with a
// leading "-" when negative, as they were read.
struct BigInteger {
  std::string digits;
  bool operator==(const BigInteger&) const = default;
};
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object, BigInt };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(long i) : v_(std::int64_t{i}) {}
  Value(long long i) : v_(std::int64_t{i}) {}
  Value(unsigned u) : v_(std::uint64_t{u}) {}
  Value(unsigned long u) : v_(std::uint64_t{u}) {}
  Value(unsigned long long u) : v_(std::uint64_t{u}) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(BigInteger n) : v_(std::move(n)) {}
  Value(Array a);
  Value(Object o);

  Value(const Value& other);
  ~Value();
  Value& operator=(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&& other) noexcept;

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  // An integer token (i64 or u64), never a float.
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::Uint; }
  bool is_number() const { return is_integer() || kind() == Kind::Float || kind() == Kind::BigInt; }

  // Typed access; nullptr when the value holds another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const BigInteger* if_big_integer() const { return std::get_if<BigInteger>(&v_); }
  const Array* if_array() const;
  const Object* if_object() const;
  Array* if_array();
  Object* if_object();
  // The integer when it fits the type (a u64 above the i64 range gives nullopt).
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  // Any number as a double (a big integer as the nearest one).
  std::optional<double> as_f64() const;

  // Object member by name, or nullptr (also when this is not an object).
  const Value* find(std::string_view name) const;
  // Sets an object member (a value that is not an object becomes an empty object first).
  Value& set(std::string name, Value v);
  // Appends to an array (a value that is not an array becomes an empty array first).
  Value& push(Value v);

  // Deep equality; an i64 and a u64 of the same number are equal.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Containers sit behind owning pointers so that the variant holds only
  // complete types; copies are deep.
  using Repr = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                            std::unique_ptr<Array>, std::unique_ptr<Object>, BigInteger>;
  void zero_text() noexcept;
  Repr v_;
};

// Reads one JSON text into a value (last value wins for a repeated name).
// Throws KitError::Json with the reader's message.
Value parse(std::string_view text);

// Compact text of a value: objects sorted by name at every depth.
std::string dump(const Value& v);
// The same through a zeroing writer, for a value that carries a secret: the caller zeroes the text it gets.
std::string dump_secret(const Value& v);

}  // namespace vesk::kit::json
