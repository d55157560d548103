// The escrow copy of the paper key built into the library, and the serial of the YubiKey it is locked to, when the
// build was given them (cmake/escrow.cmake).
#pragma once

#include <cstdint>
#include <span>

namespace kestrin::recover::escrow_builtin {

// Empty when the build carries no escrow copy.
std::span<const std::uint8_t> file();
std::uint32_t serial();

}  // namespace kestrin::recover::escrow_builtin
