/*
 * Pins down the rules that turn settings given as text into machine values: the kernel command
 * line, processor count, memory size and time limits. The processor and memory tables pair each
 * text with its result: absent or unreadable text takes a default, and readable numbers are
 * clamped to the limits.
 */
#include "main/machine_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace vesk::rozidar_vm;

constexpr std::uint64_t MiB = 1'048'576;
// The order is least and most processors, then least and most memory in bytes.
const MachineLimits limits{1, 64, 128 * MiB, 16384 * MiB};

TEST(RozidarMachineRules, TheCommandLineCarriesModeAndTime) {
  EXPECT_EQ(kernel_command_line("check", 1'797'000'000),
            "console=hvc0 quiet loglevel=3 panic=-1 rdinit=/init vesk.mode=check vesk.time=1797000000");
}

TEST(RozidarMachineRules, ProcessorsStayInsideLimitsAndTheHost) {
  struct Row {
    std::optional<std::string_view> cpus;
    std::int64_t expected;
  };
  // On a host of 8, "64" is cut to 8 by the host and not by the limit of 64. The number 2^63 is
  // one past the signed 64-bit range and so unreadable, giving the default 4, while -2^63 still
  // fits and is raised to 1.
  const Row rows[] = {{std::nullopt, 4}, {"64", 8}, {"8", 8}, {"2", 2}, {"0", 1}, {"-3", 1}, {"many", 4},
                      {"+6", 6}, {"+-6", 4}, {"", 4}, {" 2", 4}, {"9223372036854775808", 4},
                      {"-9223372036854775808", 1}};
  for (const auto& row : rows) {
    EXPECT_EQ(processor_count(row.cpus, limits, 8), row.expected) << (row.cpus ? *row.cpus : "absent");
  }
  EXPECT_EQ(processor_count("64", {1, 4, 0, 0}, 8), 4);  // the platform's maximum below the host's count
}

TEST(RozidarMachineRules, MemorySaturatesInsteadOfWrapping) {
  struct Row {
    std::optional<std::string_view> mib;
    std::uint64_t expected;
  };
  // Unlike the processor count, a minus sign makes this text unreadable, so "-1" takes the
  // default, while a readable "0" is raised to the minimum.
  const Row rows[] = {
      {std::nullopt, 4096 * MiB},
      {"1", 128 * MiB},
      {"2048", 2048 * MiB},
      {"-1", 4096 * MiB},                     // unreadable: 4 GiB
      {"lots", 4096 * MiB},
      {"17592186044416", 16384 * MiB},        // 2^44 MiB is 2^64 bytes: the most, not 0
      {"18446744073709551615", 16384 * MiB},  // the largest number
      {"18446744073709551616", 4096 * MiB},   // beyond the type: unreadable
      {"0", 128 * MiB},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(memory_size(row.mib, limits), row.expected) << (row.mib ? *row.mib : "absent");
  }
}

TEST(RozidarMachineRules, SecondsAreReadOverTheWholeTextAndFiniteOnly) {
  struct Row {
    std::string_view text;
    std::optional<double> expected;
  };
  // A leading space is accepted but trailing text is not, and 1e999 overflows a double, so it is
  // refused like "inf".
  const Row rows[] = {{"5", 5},       {"2.9", 2.9}, {"-1.5", -1.5}, {"1e3", 1000}, {" 7", 7},       {"x", std::nullopt},
                      {"5s", std::nullopt}, {"", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
                      {"1e999", std::nullopt}, {"2,5", std::nullopt}};
  for (const auto& row : rows) EXPECT_EQ(read_seconds(row.text), row.expected) << row.text;
  EXPECT_EQ(silence_limit(std::nullopt), 1800);
  EXPECT_EQ(silence_limit("soon"), 1800);
  EXPECT_EQ(silence_limit("60"), 60);
}

TEST(RozidarMachineRules, WholeSecondsDropTheFraction) {
  EXPECT_EQ(whole_seconds(2.9), 2);
  EXPECT_EQ(whole_seconds(-1.5), -1);
  // No standard integer type can hold 1e300, and C++ leaves such a conversion undefined, so 0 is
  // expected instead.
  EXPECT_EQ(whole_seconds(1e300), 0);
  EXPECT_EQ(whole_seconds(std::numeric_limits<double>::quiet_NaN()), 0);
}

}  // namespace
