/*
 * Stores texts as files named by their keys in one cache folder, and builds and parses keys made
 * of a session and an instance part. A key is checked before it reaches a file step, and the steps
 * go through the Folder that `opened` hands out. Reads take a missing folder as holding no
 * entries; writes make it, and throw when they cannot. Copies of a cache share the opened folder
 * and the mutex that guards it.
 */
#include "kit/files/local_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "kit/kit_error.h"
#include "kit/text/quoted.h"
#include "kit/files/folder.h"
#include "kit/text/utf8.h"

namespace vesk::kit {
namespace fs = std::filesystem;

namespace {

// A key serves as one file name, so separators are refused, and so is a leading dot, which covers
// "." and "..". A NUL would end the name early in a C string. The empty test comes first because
// `front` needs a character.
bool is_refused_key(std::string_view key) {
  return key.empty() || key.front() == '.' || key.find_first_of("/\\") != std::string_view::npos ||
         key.find('\0') != std::string_view::npos;
}

}  // namespace

LocalCache::LocalCache(const fs::path& files_dir) : folder_(files_dir / "cache") { opened(true); }

std::shared_ptr<Folder> LocalCache::opened(bool make) const {
  std::lock_guard guard(opened_->mutex);
  // A cache folder deleted (and perhaps made again) is looked up anew, by the path it was first opened by.
  if (opened_->folder && opened_->folder->gone()) opened_->folder.reset();
  if (!opened_->folder) {
    int error = 0;
    // `folder_` may be relative; once an opening has succeeded, the absolute `first_path` takes
    // its place, so a reopening after a chdir leads to the same folder. The errno is dropped here,
    // and the caller sees none.
    opened_->folder = Folder::try_open(opened_->first_path.empty() ? folder_ : opened_->first_path, 0777, error, make);
    if (opened_->folder && opened_->first_path.empty()) opened_->first_path = opened_->folder->path();
  }
  return opened_->folder;
}

fs::path LocalCache::path(std::string_view key) const {
  if (is_refused_key(key)) throw KitError{KitError::InvalidInput{"bad cache key " + quoted(key)}};
  return folder_ / fs::path(std::string(key));
}

CacheEntry LocalCache::read_entry(std::string_view key) const {
  if (is_refused_key(key)) return {};
  const auto folder = opened();
  if (!folder) return {};
  auto file = folder->read(key);
  // Only ENOENT counts as missing; another error, such as EACCES, sets `failed`. Bytes that are
  // not UTF-8 give none without `failed`.
  if (!file.ok()) return {std::nullopt, file.error != ENOENT};
  if (!utf8::is_valid(file.bytes)) return {};
  return {std::move(file.bytes)};
}

namespace {

// The opened folder for a write; KitError::Io naming the target when it cannot be opened or made.
std::shared_ptr<Folder> for_writing(const LocalCache& cache, const fs::path& target) {
  auto folder = cache.opened(true);
  if (!folder) {
    int error = 0;
    // `opened` does not pass on its errno, so the opening is tried again to learn it. When that
    // leaves `error` at 0, EIO stands in, so that the write still ends in an error.
    Folder::try_open(cache.folder(), 0777, error);
    throw io_error(target, error ? error : EIO);
  }
  return folder;
}

}  // namespace

void LocalCache::write(std::string_view key, std::string_view text) const {
  const fs::path target = path(key);
  for_writing(*this, target)->write_atomic(key, text, std::nullopt, target);
}

bool LocalCache::write_if_changed(std::string_view key, std::string_view text) const {
  const fs::path target = path(key);
  const auto folder = for_writing(*this, target);
  // Held across the comparison and the write, so that no other holder changes the text in between.
  // `write_atomic` takes the same lock again, which nests on this thread.
  const Folder::Lock held = folder->lock();
  if (auto stored = read(key); stored && *stored == text) {
    // Found there, perhaps by a write whose folder's flush was refused: it counts once the folder is on disk.
    if (const int error = folder->settle()) throw io_error(target, error);
    return false;
  }
  folder->write_atomic(key, text, std::nullopt, target);
  return true;
}

void LocalCache::remove(std::string_view key) const {
  if (is_refused_key(key)) return;
  const auto folder = opened();
  if (!folder) return;  // no folder: no such file
  if (const int error = folder->remove(key); error != 0 && error != ENOENT) throw io_error(path(key), error);
}

std::vector<std::string> LocalCache::keys() const {
  std::vector<std::string> keys;
  const auto folder = opened();
  if (!folder) return keys;
  for (std::string& name : folder->names()) {
    // A `.tmp` name is what `write_atomic` writes through, and a crash can leave one behind.
    if (!utf8::is_valid(name) || name.ends_with(".tmp")) continue;
    keys.push_back(std::move(name));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::optional<int64_t> LocalCache::modified_ms(std::string_view key) const {
  if (is_refused_key(key)) return std::nullopt;
  const auto folder = opened();
  if (!folder) return std::nullopt;
  struct stat info {};
  if (::fstatat(folder->fd(), std::string(key).c_str(), &info, 0) != 0) return std::nullopt;
  const auto& when = info.st_mtim;
  if (when.tv_sec < 0) return std::nullopt;
  // Fractions of a millisecond are cut off: 12 s and 345,678,901 ns give 12,000 + 345 = 12,345.
  return static_cast<int64_t>(when.tv_sec) * 1000 + when.tv_nsec / 1'000'000;
}

namespace cache {

// Different texts can give the same result: "a b" and "a.b" both become "a_b".
std::string safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char byte : text) {
    const bool continuation = (byte & 0xC0) == 0x80;
    if (continuation) continue;  // the lead byte already stood for the whole character
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-';
    out.push_back(kept ? static_cast<char>(byte) : '_');
  }
  return out;
}

// `safe` turns "~" into "_", so neither part can hold the separator; `prefix` and `ext` go in as
// given. "draft", "s 1", "x" and "json" give "draft-s_1~x.json".
std::string instance_key(std::string_view prefix, std::string_view session, std::string_view instance,
                         std::string_view ext) {
  std::string key(prefix);
  key += '-';
  key += safe(session);
  key += '~';
  key += safe(instance);
  key += '.';
  key += ext;
  return key;
}

std::optional<std::pair<std::string, std::string>> parse_instance_key(std::string_view key, std::string_view prefix,
                                                                      std::string_view ext) {
  // The size test keeps `key[prefix.size()]` in range, and the "-" test stops "draft" from
  // matching "drafts-a~b.json".
  if (!key.starts_with(prefix) || key.size() <= prefix.size() || key[prefix.size()] != '-') return std::nullopt;
  std::string_view rest = key.substr(prefix.size() + 1);
  if (rest.size() < ext.size() + 1 || !rest.ends_with(ext) || rest[rest.size() - ext.size() - 1] != '.')
    return std::nullopt;
  std::string_view middle = rest.substr(0, rest.size() - ext.size() - 1);
  // For "s_1~x.json" and ext "json", `middle` is the first 10 - 4 - 1 = 5 characters, "s_1~x", and
  // the tilde at 3 splits it into "s_1" and "x". An empty session is refused, an empty instance is
  // not.
  const auto tilde = middle.rfind('~');
  if (tilde == std::string_view::npos || tilde == 0) return std::nullopt;
  return std::pair{std::string(middle.substr(0, tilde)), std::string(middle.substr(tilde + 1))};
}

}  // namespace cache
}  // namespace vesk::kit
