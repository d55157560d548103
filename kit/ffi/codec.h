// Serialisation of values inside byte buffers: big-endian, no padding, declared order.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "kit/ffi/buffer.h"
#include "kit/ffi/fault.h"

namespace vesk::kit::ffi {

// Checks that `bytes` are valid UTF-8; throws DecodeError with the position of the first bad sequence.
void require_utf8(std::string_view bytes);

// Grows a buffer from the library's allocator, so the result is handed over without a copy.
class Writer {
 public:
  Writer() = default;
  Writer(Writer&& other) noexcept : buffer_(other.take()) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();  // a value left unwritten by a failure may hold a secret: zeroed

  void put(const void* bytes, size_t size);
  void put_u8(uint8_t value) { put(&value, 1); }
  template <std::integral I>
  void put_int(I value) {
    auto unsigned_value = static_cast<std::make_unsigned_t<I>>(value);
    if constexpr (sizeof(I) > 1 && std::endian::native == std::endian::little) {
      unsigned_value = byteswap(unsigned_value);
    }
    put(&unsigned_value, sizeof unsigned_value);
  }
  // Counts and lengths are signed 32-bit on the wire.
  void put_length(size_t length);
  // The bytes written so far.
  size_t length() const { return buffer_.length; }
  // Writes `length` over the one put_length wrote at byte `at`: for a sequence counted once it is written.
  void put_length_at(size_t at, size_t length);
  KestrinBuffer take() noexcept;

 private:
  template <class U>
  static U byteswap(U value) {
    U out = 0;
    for (size_t i = 0; i < sizeof(U); ++i) out = static_cast<U>((out << 8) | ((value >> (8 * i)) & 0xFF));
    return out;
  }
  static int32_t wire_length(size_t length);
  void grow(size_t at_least);
  KestrinBuffer buffer_ = kEmptyBuffer;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  std::span<const uint8_t> take(size_t size);
  uint8_t get_u8() { return take(1)[0]; }
  template <std::integral I>
  I get_int() {
    auto bytes = take(sizeof(I));
    std::make_unsigned_t<I> value = 0;
    for (uint8_t b : bytes) value = static_cast<std::make_unsigned_t<I>>((value << 8) | b);
    return static_cast<I>(value);
  }
  // A signed 32-bit count; negative values are refused.
  size_t get_length();
  size_t remaining() const { return bytes_.size(); }
  // For the top level: nothing may follow the value.
  void expect_end() const;

 private:
  std::span<const uint8_t> bytes_;
};

// Codec<T>::write(Writer&, const T&) and Codec<T>::read(Reader&) for every type that crosses.
template <class T, class = void>
struct Codec;

template <class T>
concept Encodable = requires(Writer& w, Reader& r, const T& v) {
  Codec<T>::write(w, v);
  { Codec<T>::read(r) } -> std::same_as<T>;
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct Codec<T> {
  static void write(Writer& w, T v) { w.put_int(v); }
  static T read(Reader& r) { return r.get_int<T>(); }
};

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.put_u8(v ? 1 : 0); }
  static bool read(Reader& r);
};

template <>
struct Codec<float> {
  static void write(Writer& w, float v) { w.put_int(std::bit_cast<uint32_t>(v)); }
  static float read(Reader& r) { return std::bit_cast<float>(r.get_int<uint32_t>()); }
};

template <>
struct Codec<double> {
  static void write(Writer& w, double v) { w.put_int(std::bit_cast<uint64_t>(v)); }
  static double read(Reader& r) { return std::bit_cast<double>(r.get_int<uint64_t>()); }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v);
  static std::string read(Reader& r);
};

template <>
struct Codec<std::vector<uint8_t>> {
  static void write(Writer& w, const std::vector<uint8_t>& v);
  static std::vector<uint8_t> read(Reader& r);
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    w.put_u8(v ? 1 : 0);
    if (v) Codec<T>::write(w, *v);
  }
  static std::optional<T> read(Reader& r) {
    switch (r.get_u8()) {
      case 0: return std::nullopt;
      case 1: return Codec<T>::read(r);
      default: throw DecodeError("unexpected tag byte for Option");
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.put_length(v.size());
    for (const auto& item : v) Codec<T>::write(w, item);
  }
  static std::vector<T> read(Reader& r) {
    const size_t count = r.get_length();
    std::vector<T> out;
    // Every element takes at least one byte, so the remaining bytes bound a sane reservation.
    out.reserve(std::min(count, r.remaining()));
    for (size_t i = 0; i < count; ++i) out.push_back(Codec<T>::read(r));
    return out;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.put_length(v.size());
    for (const auto& [key, value] : v) {
      Codec<std::string>::write(w, key);
      Codec<T>::write(w, value);
    }
  }
  static std::map<std::string, T> read(Reader& r) {
    const size_t count = r.get_length();
    std::map<std::string, T> out;
    for (size_t i = 0; i < count; ++i) {
      auto key = Codec<std::string>::read(r);
      out.insert_or_assign(std::move(key), Codec<T>::read(r));  // a repeated key keeps the later value
    }
    return out;
  }
};

// Records: a struct that lists its fields in declared order with `static constexpr auto fields()`.
template <class Owner, class Member>
struct Field {
  const char* name;
  Member Owner::*member;
  using Type = Member;
};

template <class T>
concept Record = requires { T::fields(); };

template <Record T>
struct Codec<T> {
  static void write(Writer& w, const T& v) {
    std::apply([&](const auto&... f) { (Codec<typename std::decay_t<decltype(f)>::Type>::write(w, v.*f.member), ...); },
               T::fields());
  }
  static T read(Reader& r) {
    T v{};
    std::apply([&](const auto&... f) { ((v.*f.member = Codec<typename std::decay_t<decltype(f)>::Type>::read(r)), ...); },
               T::fields());
    return v;
  }
};

[[noreturn]] void throw_bad_variant(const char* type_name, int32_t number);

// Enumerations with fields: `value` is a std::variant of records, in declared order; `kName` is the interface name.
template <class T>
concept VariantEnum = requires(const T& t) {
  T::kName;
  t.value.index();
};

template <VariantEnum T>
struct Codec<T> {
  using Value = decltype(std::declval<T>().value);
  static void write(Writer& w, const T& v) {
    w.put_int(static_cast<int32_t>(v.value.index() + 1));
    std::visit([&](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::write(w, alt); }, v.value);
  }
  static T read(Reader& r) {
    const int32_t number = r.get_int<int32_t>();
    return read_alternative(r, number, std::make_index_sequence<std::variant_size_v<Value>>{});
  }

 private:
  template <size_t... I>
  static T read_alternative(Reader& r, int32_t number, std::index_sequence<I...>) {
    if (number < 1 || number > static_cast<int32_t>(sizeof...(I))) throw_bad_variant(T::kName, number);
    std::optional<T> out;
    (void)((number == static_cast<int32_t>(I) + 1
                ? (out.emplace(Codec<std::variant_alternative_t<I, Value>>::read(r)), true)
                : false) ||
           ...);
    return std::move(*out);
  }
};

// Field-less enumerations: an enum class with an EnumInfo specialisation naming it and counting its variants.
template <class E>
struct EnumInfo;

template <class E>
  requires std::is_enum_v<E> && requires { EnumInfo<E>::kName; }
struct Codec<E> {
  static void write(Writer& w, E v) { w.put_int(static_cast<int32_t>(static_cast<int32_t>(v) + 1)); }
  static E read(Reader& r) {
    const int32_t number = r.get_int<int32_t>();
    if (number < 1 || number > EnumInfo<E>::kCount) throw_bad_variant(EnumInfo<E>::kName, number);
    return static_cast<E>(number - 1);
  }
};

// The number the alternative `Alt` of an enumeration with fields is written with.
template <VariantEnum T, class Alt, size_t I = 0>
constexpr int32_t variant_number() {
  using Value = decltype(std::declval<T>().value);
  static_assert(I < std::variant_size_v<Value>, "not an alternative of the enumeration");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Value>, Alt>) {
    return static_cast<int32_t>(I + 1);
  } else {
    return variant_number<T, Alt, I + 1>();
  }
}

// A value of type T written already: an export whose result would be much larger as records than as bytes writes
// it while making it, and returns this in place of the value (TopLevel<T>::lower takes either).
template <class T>
class Encoded {
 public:
  explicit Encoded(Writer&& written) noexcept : written_(std::move(written)) {}
  KestrinBuffer take() noexcept { return written_.take(); }

 private:
  Writer written_;
};

// Whole-buffer helpers.
template <class T>
KestrinBuffer encode(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  return w.take();
}

template <class T>
T decode(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  T value = Codec<T>::read(r);
  r.expect_end();
  return value;
}

}  // namespace vesk::kit::ffi
