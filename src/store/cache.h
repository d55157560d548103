// The session store's on-device cache in <files_dir>/cache: the last state frame, the three local preferences,
// and the tidying of the shells' per-session files on every changed save.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kit/files/local_cache.h"
#include "src/model/state_frame.h"

namespace kestrin {

class KestrinCache {
 public:
  // Opens (creating when it can) <files_dir>/cache and removes per-session files without an instance id.
  explicit KestrinCache(const std::string& files_dir);

  std::optional<StateFrame> load_state() const;

  // The number of the next save, drawn in the order the saves were asked for.
  uint64_t next_save_number() { return ++saves_drawn_; }
  // Saves the frame unless it equals the last saved one or a newer-numbered save already ran; then prunes.
  // Key check, write and prune run under one lock, so "state.json" always follows the newest frame.
  void save_state(const StateFrame& frame, uint64_t number);
  void save_state(const StateFrame& frame) { save_state(frame, next_save_number()); }

  // A preference whose file was there but could not be read is never written over by this cache: the model
  // began without it, and the stored value stays for a later start.
  // False when the write failed and is to be tried again: the cache folder held by another process past its lock's
  // bound, a full disk, a flush the disk refused. Only a lasting refusal (EROFS, EACCES, EPERM) is dropped (true).
  bool write_pref(std::string_view key, const std::optional<std::string>& value) const;
  // Whether this cache holds the preference back: its file was there and could not be read.
  bool holds_back(std::string_view key) const;
  std::optional<std::string> read_pref(std::string_view key) const;

  // Removes per-session files of replaced instances, and of unlisted sessions older than one day.
  void prune(const StateFrame& frame, int64_t now_ms) const;

  const vesk::kit::LocalCache& files() const { return cache_; }

 private:
  vesk::kit::LocalCache cache_;
  std::mutex save_lock_;  // "cache state key"
  std::optional<std::string> last_key_;
  uint64_t last_number_ = 0;
  std::atomic<uint64_t> saves_drawn_{0};
  mutable std::mutex unread_lock_;
  mutable std::set<std::string, std::less<>> unread_prefs_;
};

// The preference's file name: "pref-" safe(key) ".txt".
std::string pref_file(std::string_view key);

}  // namespace kestrin
