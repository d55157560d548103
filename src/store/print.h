// Readable text of the store's values, for test failures and logs of a reduction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kit/ffi/codec.h"
#include "kit/text/quoted.h"
#include "src/store/actions.h"

namespace kestrin::store::print {

template <class T>
void put(std::ostream& os, const T& value);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};
// Sets share the list form, so their items print in the set's sorted order.
template <class T>
struct IsList<std::set<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
// Matches only maps with the default comparator and allocator; a map with std::less<> is not
// recognised as one.
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};

template <class T>
concept HasFields = requires { T::fields(); };
// The type needs both a `value` with an index and a variant_name overload, which is found through
// the argument's namespace.
template <class T>
concept HasVariant = requires(const T& t) { t.value.index(); variant_name(t); };

// Picks the form at compile time and recurses into items and fields. The order of the branches
// matters: bool is also arithmetic and would print as 1 or 0 if tested later, and a type with both
// a variant and fields prints as a variant.
template <class T>
void put(std::ostream& os, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    os << (value ? "true" : "false");
  } else if constexpr (std::is_enum_v<T>) {
    os << name_of(value);
  } else if constexpr (std::is_arithmetic_v<T>) {
    // The plus promotes small integers to int, so a uint8_t of 65 prints as 65, not as the letter
    // A.
    os << +value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    os << vesk::kit::quoted(value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      put(os, *value);
    } else {
      os << "none";
    }
  } else if constexpr (IsList<T>::value) {
    os << '[';
    const char* gap = "";
    for (const auto& item : value) {
      os << gap;
      put(os, item);
      gap = ", ";
    }
    os << ']';
  } else if constexpr (IsMap<T>::value) {
    os << '{';
    const char* gap = "";
    for (const auto& [key, item] : value) {
      os << gap;
      put(os, key);
      os << ": ";
      put(os, item);
      gap = ", ";
    }
    os << '}';
  } else if constexpr (HasVariant<T>) {
    os << variant_name(value);
    std::visit([&](const auto& alt) { put(os, alt); }, value.value);
  } else if constexpr (HasFields<T>) {
    os << '{';
    const char* gap = "";
    // The comma fold runs left to right, so fields print in the order fields() lists them, as in
    // {a=1, b=none}; `gap` is empty only before the first.
    std::apply([&](const auto&... f) { ((os << gap << f.name << '=', put(os, value.*f.member), gap = ", "), ...); },
               T::fields());
    os << '}';
  } else {
    // The condition depends on T, so it fails only when a type actually reaches this branch.
    static_assert(sizeof(T) == 0, "no text for this type");
  }
}

}  // namespace kestrin::store::print
