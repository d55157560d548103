// The PIV applet's BER-TLV, as far as the card session reads and writes it: one-byte tags, lengths of one byte
// or 0x81/0x82 and one or two more.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace kestrin::piv::tlv {

using Bytes = std::vector<std::uint8_t>;
using Map = std::map<std::uint8_t, Bytes>;

// Reads elements from the start while at least two bytes remain; stops without an error at a length or value
// that runs past the end. A repeated tag keeps its last value.
Map parse(std::span<const std::uint8_t> bytes);

// One element: the tag, the length (short form up to 127, then 0x81 or 0x82 forms), the value.
Bytes encode(std::uint8_t tag, std::span<const std::uint8_t> value);

}  // namespace kestrin::piv::tlv
