// The restore image feed: its architectures and places, the checks of its signed files,
// the held copy with its re-check, and the screens' words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/value.h"
#include "src/recover/recover_error.h"
#include "src/recover/restore_image.api.h"

namespace kestrin::recover {

std::optional<RestorePointer> restore_image_held(std::string storage_dir, std::optional<std::string> pubkey,
                                                 ImageArch arch);
std::optional<CachedImage> restore_image_verify_cached(std::string storage_dir, std::optional<std::string> pubkey,
                                                       ImageArch arch,
                                                       std::optional<std::shared_ptr<RestoreBytes>> on_bytes);
RestorePointer restore_image_verified_published(std::optional<std::string> pubkey, ImageArch arch);
bool restore_image_has_partial(std::string storage_dir, ImageArch arch);
ImageArch restore_image_arch_of(std::string base);
std::string restore_image_short_hash(std::string sha);
std::string restore_image_label(RestorePointer p);

namespace restore_image {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// Sleeps the calling thread; tests pass one that records.
using Wait = std::function<void(std::int64_t ms)>;

inline constexpr int kSmallAttempts = 3;
inline constexpr std::int64_t kSmallRetryMs = 1'500;
inline constexpr std::size_t kHashBuffer = 65'536;
inline constexpr std::int64_t kMaxImageBytes = 2'147'483'648;

// The feed base of `arch` on the current instance; ends in "/".
std::string base(ImageArch arch);
// "current.json", or "fallback.json" for the full-size image.
std::string_view pointer_file(ImageArch arch);
// The manifest's "arch" word.
std::string_view arch_word(ImageArch arch);
// The architecture's cache folder under the storage folder.
std::filesystem::path cache_dir(const std::filesystem::path& storage_dir, ImageArch arch);

// 1 to 201 bytes: an ASCII letter or digit, then letters, digits, '.', '_' or '-'.
bool safe_name(std::string_view name);
// Bytes as a JSON object; none for any other JSON or bad JSON.
std::optional<vesk::kit::json::Value> obj(ByteView bytes);
// An object member as text; none unless it is a JSON string.
std::optional<std::string> st(const vesk::kit::json::Value& object, std::string_view key);
// A file's size; 0 when it cannot be read.
std::int64_t len_of(const std::filesystem::path& path);

void sleep_ms(std::int64_t ms);
// A small feed file: three attempts, 404 at once, waits of 1, 2 and 3 times `unit_ms`.
Bytes fetch_small(const std::string& base, const std::string& name, const Wait& wait = sleep_ms);

RestorePointer verify_pointer(ByteView pointer, ByteView signature, std::string_view verify_key);
RestorePointer verify_manifest(const RestorePointer& pointer, ByteView manifest, ByteView signature,
                               std::string_view verify_key, ImageArch arch);
void verify_cosign(ByteView event, ByteView manifest, const std::optional<std::string>& pubkey);

// SHA-256 of an open file read to its end, read ahead on a thread of its own and hashed in pieces of at most
// 65,536 bytes; Untrusted once more than `limit` bytes came, Failure on a read error. `on_total` gets the bytes
// so far after every piece, in order, on the caller's thread.
std::string sha256_stream(int fd, std::int64_t limit, const std::function<void(std::int64_t)>& on_total);

// Puts `previous` back as `current` when only `previous` is a folder. Call under `cache_lock`.
void heal(const std::filesystem::path& cache);

// The one lock of the module: a read holds it while it heals, reads the small files and
// looks at the image; an install across setting `current` aside and moving the new one in.
std::mutex& cache_lock();

// The held copy in `current`, checked: none when nothing (whole) is held. The image must be
// a regular file of exactly the signed size. Call under `cache_lock`.
std::optional<RestorePointer> read_held(const std::filesystem::path& current, const std::optional<std::string>& pubkey,
                                        std::string_view verify_key, ImageArch arch);
// Heals and reads the architecture's held copy; none when nothing is held and on every error.
std::optional<RestorePointer> held(const std::filesystem::path& storage_dir, const std::optional<std::string>& pubkey,
                                   std::string_view verify_key, ImageArch arch);
std::optional<CachedImage> verify_cached(const std::filesystem::path& storage_dir,
                                         const std::optional<std::string>& pubkey, std::string_view verify_key,
                                         ImageArch arch, RestoreBytes* on_bytes);
RestorePointer verified_published_arch(const std::optional<std::string>& pubkey, const std::string& base,
                                       std::string_view verify_key, ImageArch arch, const Wait& wait = sleep_ms);

std::string short_hash(std::string_view text);
std::string label(const RestorePointer& pointer);
ImageArch arch_of(std::string_view base);
bool has_partial(const std::filesystem::path& storage_dir, ImageArch arch);

// The built-in default instance's arm64 feed base.
std::string builtin_arm64_base();

}  // namespace restore_image
}  // namespace kestrin::recover
