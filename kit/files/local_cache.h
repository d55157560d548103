#pragma once
// A flat key-to-text store: one file per key in the folder "cache" below the app's
// private folder, written atomically.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::kit {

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
  // False (and the file untouched) when the stored text is already equal.
  bool write_if_changed(std::string_view key, std::string_view text) const;
  void remove(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::optional<int64_t> modified_ms(std::string_view key) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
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
