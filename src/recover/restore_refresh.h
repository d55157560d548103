// Bringing one architecture's held restore image up to date: the checks, the resumable
// ranged download into the partial file, the hash and the swap that never loses the held copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kit/net/http.h"
#include "src/recover/restore_image.h"
#include "src/recover/restore_refresh.api.h"

namespace kestrin::recover {

namespace restore_image {

using Progress = std::function<void(const RefreshProgress&)>;

inline constexpr int kMaxAttemptsWithoutProgress = 8;
inline constexpr std::int64_t kReportGapMs = 250;
inline constexpr std::int64_t kRateAfterMs = 500;
// The download's one buffer between the transfer and the partial file.
inline constexpr std::size_t kWriteBuffer = 65'536;

// The download client: connect 15 s, head 45 s, 300 s of silence in the body, at most 10
// redirects (also to plain HTTP), every status an answer. Made once per process.
const vesk::kit::http::Limits& download_agent();

// Whether a 206 answer's "Content-Range" value continues after `kept` bytes: "bytes {kept}-...".
bool content_range_continues(std::string_view value, std::int64_t kept);

// Downloads `url` into `partial`, resuming with "Range" and never keeping more than `size` bytes.
void download(const std::string& url, const std::filesystem::path& partial, std::int64_t size,
              const Progress& progress, const Wait& wait);

// How far past the device's clock a publication date may lie and still count.
inline constexpr std::int64_t kDateAheadMs = 86'400'000;

// Whether the pointer's published_at is an instant more than a day past `now_ms`.
bool dated_ahead(const RestorePointer& pointer, std::int64_t now_ms);

// Whether `offered` is an older image than `have`: of a lower version, compared field by field (split at '.') as
// numbers, the version being what the owner co-signs; between equal versions, published earlier, when both dates
// are instants and neither lies more than a day past `now_ms`.
bool older_than(const RestorePointer& offered, const RestorePointer& have, std::int64_t now_ms);

// The newest pointer a refresh of `arch` ever accepted after the whole chain (pointer, manifest and the owner's
// co-signature) passed, and never one dated more than a day ahead, kept beside the architecture's cache folder (the pointer
// file's exact bytes and signature, checked again on every read): none when there is none or it does not check.
// A replayed older feed is refused against it even after the held copy is gone.
std::optional<RestorePointer> newest_accepted(const std::filesystem::path& storage_dir, std::string_view verify_key,
                                              ImageArch arch);
std::filesystem::path newest_accepted_file(const std::filesystem::path& storage_dir, ImageArch arch);

// What a test may put in place of the real waits and between the swap's steps.
struct RefreshHooks {
  Wait small_wait = sleep_ms;    // between attempts at a small feed file
  Wait download_wait = sleep_ms; // before the next download attempt
  // Called with the module lock held, after `current` is set aside and before the new one moves in.
  std::function<void()> between_swap_steps;
};

RefreshOutcome refresh_arch(const std::filesystem::path& storage_dir, const std::optional<std::string>& pubkey,
                            const std::string& base, std::string_view verify_key, ImageArch arch,
                            const Progress& progress, const RefreshHooks& hooks = {});

}  // namespace restore_image
}  // namespace kestrin::recover
