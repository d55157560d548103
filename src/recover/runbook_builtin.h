// The runbook material built into the library: the self-test identity and file, and
// the snapshot with its signature when the build was given them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kestrin::recover::runbook::builtin {

std::string_view self_test_identity();
std::span<const std::uint8_t> self_test_file();

// Empty when the build carries no snapshot.
std::span<const std::uint8_t> snapshot_file();
std::string_view snapshot_sig();

}  // namespace kestrin::recover::runbook::builtin
