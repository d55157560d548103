/*
 * Gives the shells one LocalCache as an ffi object: each operation on keys goes straight to that
 * cache, so its key checks, locking and errors apply here unchanged.
 */
#pragma once
// The local cache as the shells hold it.

#include <optional>
#include <string>
#include <vector>

#include "kit/ffi/object.h"
#include "kit/kit_error.h"
#include "kit/files/local_cache.h"

namespace vesk::kit {

class KitCache : public ffi::Object {
 public:
  static ffi::Ref<KitCache> create(std::string files_dir) { return ffi::make_ref<KitCache>(files_dir); }
  explicit KitCache(const std::string& files_dir) : cache_(files_dir) {}

  // A missing file and an unreadable one both come back as none; LocalCache::read_entry tells them
  // apart.
  std::optional<std::string> read(std::string key) { return cache_.read(key); }
  void write(std::string key, std::string text) { cache_.write(key, text); }
  bool write_if_changed(std::string key, std::string text) { return cache_.write_if_changed(key, text); }
  void remove(std::string key) { cache_.remove(key); }
  std::vector<std::string> keys() { return cache_.keys(); }

 private:
  LocalCache cache_;
};

}  // namespace vesk::kit
