/*
 * Combines a lock file, which keeps other processes out, with a process-wide table, which tells
 * the holding thread from the others. Taking a lock looks in the table first and touches the file
 * only for a folder with no entry; the last release erases the entry and the file lock with it.
 */
#include "src/recover/refresh_lock.h"

#include <map>
#include <mutex>
#include <thread>

#include "kit/kit_error.h"
#include "kit/process/lasting.h"

namespace kestrin::recover::restore_image {
namespace {

// The refresh locks this process holds, by folder: the holding thread, how deep its holds nest, the lock file.
struct Held {
  std::thread::id thread;
  int depth = 0;
  std::shared_ptr<vesk::kit::Folder> folder;
  std::optional<vesk::kit::Folder::FileLock> file;
};

struct Holds {
  std::mutex mutex;
  std::map<vesk::kit::FolderId, Held> by_folder;
};

Holds& holds() {
  static Holds* const kept = vesk::kit::make_lasting<Holds>();
  return *kept;
}

}  // namespace

std::optional<RefreshLock> RefreshLock::take(const std::filesystem::path& cache, bool make) {
  int error = 0;
  auto folder = vesk::kit::Folder::try_open(cache, 0777, error, make);
  // An engaged value without an id is a hold of nothing; a bare nullopt is kept for a busy lock.
  if (!folder) return RefreshLock(std::nullopt);
  auto& all = holds();
  std::lock_guard guard(all.mutex);
  const auto me = std::this_thread::get_id();
  auto found = all.by_folder.find(folder->id());
  if (found != all.by_folder.end()) {
    // Nesting is per thread: a second take by the holder raises depth from 1 to 2, and two
    // releases are then needed.
    if (found->second.thread != me) return std::nullopt;
    ++found->second.depth;
    return RefreshLock(folder->id());
  }
  std::optional<vesk::kit::Folder::FileLock> file;
  try {
    file = folder->try_take(kRefreshLockFile);
  } catch (const vesk::kit::KitError&) {
    return RefreshLock(std::nullopt);  // no lock file here (a read-only folder): nothing to hold
  }
  if (!file) return std::nullopt;
  all.by_folder.emplace(folder->id(), Held{me, 1, folder, std::move(file)});
  return RefreshLock(folder->id());
}

std::optional<RefreshLock> RefreshLock::try_take(const std::filesystem::path& cache) { return take(cache, true); }

std::optional<RefreshLock> RefreshLock::try_take_existing(const std::filesystem::path& cache) {
  return take(cache, false);
}

RefreshLock::~RefreshLock() {
  // A moved-from value and a hold of nothing have no id and release nothing.
  if (!id_) return;
  auto& all = holds();
  std::lock_guard guard(all.mutex);
  const auto found = all.by_folder.find(*id_);
  if (found != all.by_folder.end() && --found->second.depth == 0) all.by_folder.erase(found);
}

}  // namespace kestrin::recover::restore_image
