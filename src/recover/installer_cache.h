// The installers' download cache: both installers fetched from their feeds into one folder, each checked
// against the SHA-256 its feed names, a download never larger than its feed allows, older versions pruned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "src/recover/installer_offer.api.h"

namespace kestrin::recover::installer_offer {

// The most a download may bring: the bound of every transfer, also when its feed states a larger size.
inline constexpr std::int64_t kUnsizedLimit = 2'147'483'648;

using Lines = std::function<void(const std::string& line)>;

// What a test may lower.
struct CacheLimits {
  std::int64_t unsized = kUnsizedLimit;
};

// Blocking: the installers ready and verified in `cache`, the Mac one first. Never fails: an installer that
// cannot be made ready is left out.
std::vector<Artefact> prepare(const std::filesystem::path& cache, const std::string& base, const Lines& progress,
                              const CacheLimits& limits = {});

// The file's SHA-256 in lower-case hex, read in 64 KiB pieces; throws std::system_error when it cannot be read.
std::string sha256_file(const std::filesystem::path& path);
// The file's size, 0 when it cannot be read.
std::int64_t len(const std::filesystem::path& path);

}  // namespace kestrin::recover::installer_offer
