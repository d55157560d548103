// The hash of every hashed container whose keys come from outside (a server, a peer, a file, a shell): SipHash
// under a key drawn once per process, so that no chosen set of keys lands in one bucket. std::hash (fixed seed,
// with multicollisions that do not depend on it) is for keys the library made itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kit/process/openssl_gate.h"

namespace vesk::kit {

// One keyed hash fed piece by piece.
class KeyedHasher {
 public:
  KeyedHasher();
  ~KeyedHasher();
  KeyedHasher(const KeyedHasher&) = delete;
  KeyedHasher& operator=(const KeyedHasher&) = delete;

  void bytes(const void* data, std::size_t size);
  void u64(std::uint64_t value) { bytes(&value, sizeof value); }
  // A length, then the bytes, so that two texts fed one after the other cannot be cut elsewhere alike.
  void text(std::string_view s) {
    u64(s.size());
    bytes(s.data(), s.size());
  }
  std::size_t finish();

 private:
  OpensslTurn openssl_turn_;  // taken before the context is made: the hash runs inside OpenSSL
  void* ctx_;
};

std::size_t keyed_hash(std::string_view text);
// The same hash with ASCII letters taken as lower-case: for keys compared without regard to ASCII case.
std::size_t keyed_hash_ascii_folded(std::string_view text);

// Transparent: a set of std::string finds a std::string_view without a copy.
struct KeyedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return keyed_hash(text); }
};

struct KeyedHashAsciiFolded {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return keyed_hash_ascii_folded(text); }
};

struct EqualAsciiFolded {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

template <class Key>
using KeyedSet = std::unordered_set<Key, KeyedHash, std::equal_to<>>;
template <class Key, class Value>
using KeyedMap = std::unordered_map<Key, Value, KeyedHash, std::equal_to<>>;

}  // namespace vesk::kit
