#pragma once
// How a run's options become the guest machine's settings: the kernel command line, the processor count,
// the memory size and the two time limits. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::rozidar_vm {

// What the machine platform allows.
struct MachineLimits {
  std::int64_t min_cpus = 1;
  std::int64_t max_cpus = 1;
  std::uint64_t min_memory = 0;  // bytes
  std::uint64_t max_memory = 0;
};

// "console=hvc0 quiet loglevel=3 panic=-1 rdinit=/init vesk.mode=MODE vesk.time=SECONDS".
std::string kernel_command_line(std::string_view mode, std::int64_t unix_seconds);

// --cpus as a signed decimal integer (4 when absent or unreadable), kept inside the limits and the host's count.
std::int64_t processor_count(std::optional<std::string_view> cpus, const MachineLimits& limits, std::int64_t host);

// --mem-mib as an unsigned decimal integer of MiB (4096 when absent, 4 GiB when unreadable); the bytes
// saturate rather than wrap, and the size stays inside the limits.
std::uint64_t memory_size(std::optional<std::string_view> mem_mib, const MachineLimits& limits);

// A decimal number read with strtod in the C locale over the whole text; none when unreadable or not finite.
std::optional<double> read_seconds(std::string_view text);

// The silence limit in seconds: --silent-limit, or 1800.
double silence_limit(std::optional<std::string_view> text);

// The whole part of a finite number of seconds, for the program's lines ("2.9" gives 2); 0 when out of range.
std::int64_t whole_seconds(double seconds);

}  // namespace vesk::rozidar_vm
