// The restore image cache's refresh lock: one refresh of one architecture's cache folder at a time, across every
// process that shares the folder (an app and its extension), from the first check to the swap.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "kit/files/folder.h"

namespace kestrin::recover::restore_image {

// The lock file in the cache folder; its flock is the lock.
inline constexpr char kRefreshLockFile[] = ".refresh.lock";

// Held while the value lives. The thread that holds it may take it again (the holds nest); another thread of this
// process, or another process, finds it busy.
class RefreshLock {
 public:
  // The lock of the cache folder (made when missing); none while another holder has it. A folder that cannot be
  // made or opened gives a hold of nothing: the refresh then fails at its own first file step.
  static std::optional<RefreshLock> try_take(const std::filesystem::path& cache);
  // The same, never making the folder: a hold of nothing when it is missing.
  static std::optional<RefreshLock> try_take_existing(const std::filesystem::path& cache);

  RefreshLock(RefreshLock&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}
  RefreshLock& operator=(RefreshLock&&) = delete;
  RefreshLock(const RefreshLock&) = delete;
  ~RefreshLock();

 private:
  explicit RefreshLock(std::optional<vesk::kit::FolderId> id) : id_(id) {}
  static std::optional<RefreshLock> take(const std::filesystem::path& cache, bool make);

  std::optional<vesk::kit::FolderId> id_;
};

// Thrown by a refresh that finds the cache folder's refresh lock busy: another refresh runs.
struct RefreshBusy {};

}  // namespace kestrin::recover::restore_image
