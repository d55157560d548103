#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>

// Keys of one std::hash, whatever its seed. std::hash of a text (64-bit MurmurHash2 over 8-byte blocks) mixes each
// block by a bijection M, then h = (h ^ M(block)) * mul. Flipping the top bit of M in two blocks in a row cancels:
// each pair of blocks has two forms, and n pairs give 2^n keys of 16·n bytes with one hash. (A block and its
// partner differ by one of two constants, so not both can be printable: the keys are bytes.)
namespace kestrin_test::hash_collisions {

inline constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;

inline std::uint64_t inverse_of(std::uint64_t odd) {
  std::uint64_t x = odd;  // Newton's iteration: each step doubles the bits that are right
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}

inline std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
inline std::uint64_t mix(std::uint64_t k) { return shift_mix(k * kMul) * kMul; }
inline std::uint64_t unmix(std::uint64_t m) {
  static const std::uint64_t inverse = inverse_of(kMul);
  return shift_mix(m * inverse) * inverse;
}

// The block's eight bytes, lowest first.
inline std::string bytes_of(std::uint64_t block) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(block >> (8 * i));
  return out;
}

// A random block and its partner: M's top bit flipped.
inline std::array<std::string, 2> block_pair(std::mt19937_64& draw) {
  const std::uint64_t block = draw();
  return {bytes_of(block), bytes_of(unmix(mix(block) ^ (std::uint64_t{1} << 63)))};
}

}  // namespace kestrin_test::hash_collisions
