#pragma once
// A flat key-to-text store: one file per key in the folder "cache" below the app's
// private folder, written atomically. The folder is opened once, when the cache is made
// (or at the first operation that finds it, when it could not be made then), and every
// step goes through it: a later chdir or another spelling of the path changes nothing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::kit {

class Folder;

// A key's text, or none; `failed` when its file is there but could not be read (as opposed to missing).
struct CacheEntry {
  std::optional<std::string> text;
  bool failed = false;
};

class LocalCache {
 public:
  // Creates the cache folder when it can; a failure shows up on later writes.
  explicit LocalCache(const std::filesystem::path& files_dir);

  // The key's file path; throws KitError::InvalidInput for a refused key.
  std::filesystem::path path(std::string_view key) const;
  // None for a missing, unreadable or non-UTF-8 file and a refused key.
  std::optional<std::string> read(std::string_view key) const { return read_entry(key).text; }
  CacheEntry read_entry(std::string_view key) const;
  void write(std::string_view key, std::string_view text) const;
  // False (and the file untouched) when the stored text is already equal, once the folder is on disk (a write
  // whose folder's flush was refused may have left the text there: the folder is flushed first, and its refusal
  // thrown as KitError::Io). The read and the write run under the folder's lock, so writers in other processes
  // take turns with it.
  bool write_if_changed(std::string_view key, std::string_view text) const;
  // Deletes the key's file and flushes the folder; a refused key does nothing, and a missing file nothing but the
  // folder's flush when an earlier one was refused. Throws KitError::Io naming the key's file when the removal or
  // the flush fails: the removal may not last.
  void remove(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::optional<int64_t> modified_ms(std::string_view key) const;

  const std::filesystem::path& folder() const { return folder_; }
  // The opened cache folder (opened now when it was not yet, and made when `make`); none when it cannot be.
  std::shared_ptr<Folder> opened(bool make = false) const;

 private:
  struct Opened {
    std::mutex mutex;
    std::shared_ptr<Folder> folder;
    std::filesystem::path first_path;  // absolute, as the folder was first opened
  };
  std::filesystem::path folder_;
  std::shared_ptr<Opened> opened_ = std::make_shared<Opened>();
};

namespace cache {

// Keeps ASCII letters, digits and "-"; every other character becomes one "_".
std::string safe(std::string_view text);
// prefix "-" safe(session) "~" safe(instance) "." ext
std::string instance_key(std::string_view prefix, std::string_view session, std::string_view instance,
                         std::string_view ext);
// The session and instance parts of a key built by instance_key, as they stand in it.
std::optional<std::pair<std::string, std::string>> parse_instance_key(std::string_view key, std::string_view prefix,
                                                                      std::string_view ext);

}  // namespace cache
}  // namespace vesk::kit
