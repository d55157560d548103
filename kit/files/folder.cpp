#include "kit/files/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "kit/kit_error.h"
#include "kit/process/lasting.h"

namespace vesk::kit {
namespace {

namespace fs = std::filesystem;

// The folders open in the process, by identity.
struct Folders {
  std::mutex mutex;
  std::map<FolderId, std::weak_ptr<Folder>> open;
};

// Kept past static destruction: a detached worker may still be writing a file as the process ends.
Folders& folders() {
  static Folders* const kept = make_lasting<Folders>();
  return *kept;
}

int open_folder(const fs::path& path) {
  return ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The folders whose flush the disk refused since their last one that succeeded, by identity, for the whole process:
// the names changed in them before the refusal may still be lost, whichever Folder (or later open) changed them.
struct Refusals {
  std::mutex mutex;
  std::map<FolderId, std::uint64_t> owed;  // each with the number of its latest refusal
  std::uint64_t refused = 0;               // refusals so far
  std::atomic<bool> any{false};            // `owed` is not empty: the common case looks no further
};

Refusals& refusals() {
  static Refusals* const kept = make_lasting<Refusals>();
  return *kept;
}

std::optional<FolderId> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

// The parent of the opened folder `fd` flushed when a flush of it is owed: the folder's own name lives there, and
// nothing in the folder lasts while that name may not. 0, or the errno of the step that failed.
int settle_parent(int fd) {
  if (!refusals().any.load(std::memory_order_acquire)) return 0;
  const Fd parent(::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.ok()) return errno;
  const auto id = identity_of(parent.get());
  if (!id) return errno;
  return flush_owed(*id) ? flush_remembered(parent.get(), *id) : 0;
}

// Makes the folder and its missing ancestors, each one's parent flushed after it (so that a power cut keeps the
// folder a file is then written into); errno of the first step that fails, 0 when it is there. A folder another
// maker made first is flushed in its parent all the same: that maker may not have done so yet. A folder made here
// whose parent cannot be flushed is removed again: left standing, the next open would find it and report it there
// with its name never flushed.
int make_folder(const fs::path& path, unsigned mode) {
  if (path.empty()) return 0;
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno;
      if (const int error = make_folder(parent, 0777)) return error;
    }
  }
  const bool made = ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0;
  if (!made && errno != EEXIST) return errno;
  const int error = flush_folder_at(parent.empty() || parent == path ? fs::path(".") : parent);
  if (error != 0 && made) ::rmdir(path.c_str());
  return error;
}

int flock_waiting(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

int flush_remembered(int fd, FolderId id) {
  auto& all = refusals();
  std::uint64_t before = 0;
  {
    std::lock_guard guard(all.mutex);
    before = all.refused;
  }
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  std::lock_guard guard(all.mutex);
  if (error != 0) {
    all.owed[id] = ++all.refused;
    all.any.store(true, std::memory_order_release);
    return error;
  }
  // A refusal that came while this flush ran may have come after its names reached the disk: it stays owed.
  if (const auto found = all.owed.find(id); found != all.owed.end() && found->second <= before) {
    all.owed.erase(found);
    all.any.store(!all.owed.empty(), std::memory_order_release);
  }
  return 0;
}

int flush_folder_at(const fs::path& path) {
  const Fd folder(open_folder(path));
  if (!folder.ok()) return errno;
  const auto id = identity_of(folder.get());
  if (!id) return errno;
  return flush_remembered(folder.get(), *id);
}

bool flush_owed(FolderId id) {
  auto& all = refusals();
  if (!all.any.load(std::memory_order_acquire)) return false;
  std::lock_guard guard(all.mutex);
  return all.owed.contains(id);
}

std::string held_lock_detail(const std::filesystem::path& folder, bool by_thread) {
  return folder.string() +
         (by_thread ? ": another thread holds the folder's lock" : ": another process holds the folder's lock");
}

KitError io_error(const std::filesystem::path& shown, int error) {
  KitError failure{KitError::Io{shown.string() + ": " + std::strerror(error)}};
  failure.error_number = error;
  return failure;
}

KitError held_lock_error(const std::filesystem::path& folder, bool by_thread) {
  KitError failure{KitError::Io{held_lock_detail(folder, by_thread)}};
  failure.error_number = ETIMEDOUT;
  return failure;
}

int flock_until(int fd, Folder::Deadline deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int error = flock_waiting(fd, LOCK_EX | LOCK_NB);
    if (error != EWOULDBLOCK) return error;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
}

// ---- re-opening: where an object kept per folder finds the folder again once it was deleted and made again

fs::path place_of(const fs::path& path) {
  std::error_code ec;
  fs::path place = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : place;
}

fs::path absolute_now(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : path, ec);
  return ec ? path : absolute.lexically_normal();
}

// ---- (end of re-opening)

std::pair<fs::path, std::string> folder_and_name(const fs::path& path) {
  return {path.parent_path(), path.filename().string()};
}

std::shared_ptr<Folder> Folder::try_open(const fs::path& path, unsigned mode, int& error, bool make) {
  error = 0;
  Fd fd(open_folder(path));
  if (!fd.ok() && errno == ENOENT && make) {
    if ((error = make_folder(path, mode)) != 0) return nullptr;
    fd = Fd(open_folder(path));
  }
  if (!fd.ok()) {
    error = errno;
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = errno;
    return nullptr;
  }
  const FolderId id{st.st_dev, st.st_ino};
  // Found standing, its name may be one whose flush was refused (made by an earlier open or another maker).
  if ((error = settle_parent(fd.get())) != 0) return nullptr;
  auto& all = folders();
  std::lock_guard guard(all.mutex);
  std::erase_if(all.open, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = all.open[id];
  if (auto known = slot.lock()) return known;
  std::error_code ec;
  fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : path, ec);
  auto folder = std::make_shared<Folder>(fd.release(), id, ec ? path : absolute.lexically_normal());
  slot = folder;
  return folder;
}

std::shared_ptr<Folder> Folder::open(const fs::path& path, unsigned mode) {
  int error = 0;
  auto folder = try_open(path, mode, error);
  if (!folder) throw io_error(path.empty() ? fs::path(".") : path, error);
  return folder;
}

Folder::Folder(int fd, FolderId id, fs::path path) : fd_(fd), id_(id), path_(std::move(path)) {}

Folder::~Folder() = default;

void Folder::fail(int error) const { throw io_error(path_, error); }

int Folder::acquire(Deadline deadline, bool& by_thread) const {
  std::unique_lock guard(gate_);
  const auto me = std::this_thread::get_id();
  if (depth_ > 0 && holder_ == me) {
    ++depth_;
    return 0;
  }
  if (!free_.wait_until(guard, deadline, [&] { return depth_ == 0 && !taking_; })) {
    by_thread = depth_ > 0;  // else a thread of ours is still waiting for another process to let go
    return ETIMEDOUT;
  }
  // The flock belongs to the one open descriptor all threads share: only the taking thread touches it, and the
  // others wait on `free_`, each to its own deadline.
  taking_ = true;
  guard.unlock();
  const int error = flock_until(fd(), deadline);
  guard.lock();
  taking_ = false;
  if (error != 0) {
    by_thread = false;
    free_.notify_all();
    return error;
  }
  holder_ = me;
  depth_ = 1;
  return 0;
}

Folder::Lock::Lock(const Folder& folder) : Lock(folder, lock_deadline()) {}

Folder::Lock::Lock(const Folder& folder, Deadline deadline) : folder_(&folder) {
  bool by_thread = false;
  const int error = folder.acquire(deadline, by_thread);
  if (error == ETIMEDOUT) throw held_lock_error(folder.path_, by_thread);
  if (error != 0) folder.fail(error);
}

std::optional<Folder::Lock> Folder::lock_until(Deadline deadline) const {
  bool by_thread = false;
  const int error = acquire(deadline, by_thread);
  if (error == ETIMEDOUT) return std::nullopt;
  if (error != 0) fail(error);
  return std::optional<Lock>(std::in_place, *this, Lock::Taken{});
}

Folder::Lock::~Lock() {
  if (folder_ == nullptr) return;
  std::lock_guard guard(folder_->gate_);
  if (--folder_->depth_ > 0) return;
  ::flock(folder_->fd(), LOCK_UN);
  folder_->holder_ = {};
  folder_->free_.notify_all();
}

FileRead Folder::read(std::string_view name) const {
  const Fd fd = open_file(name, O_RDONLY);
  if (!fd.ok()) return FileRead{{}, errno};
  return read_to_end(fd.get());
}

Fd Folder::open_file(std::string_view name, int flags, unsigned mode) const {
  const std::string file(name);
  if (file.empty() || file.find('/') != std::string::npos) {
    errno = EINVAL;
    return Fd();
  }
  return Fd(::openat(fd(), file.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)));
}

int Folder::remove(std::string_view name) const {
  if (::unlinkat(fd(), std::string(name).c_str(), 0) != 0) {
    const int error = errno;
    // Missing is success to most callers: an earlier removal whose flush was refused must last before it counts.
    if (error != ENOENT) return error;
    const int unflushed = settle();
    return unflushed != 0 ? unflushed : ENOENT;
  }
  // The removal lasts only once the folder is on disk: until then a power cut may bring the file back.
  return sync();
}

int Folder::remove_each(const std::vector<std::string>& names) const {
  for (const std::string& name : names) {
    if (::unlinkat(fd(), name.c_str(), 0) != 0 && errno != ENOENT) return errno;
  }
  return sync();
}

int Folder::rename(std::string_view from, std::string_view to) const {
  if (::renameat(fd(), std::string(from).c_str(), fd(), std::string(to).c_str()) != 0) return errno;
  // The rename lasts only once the folder is on disk: until then a power cut may leave the old name, or none.
  return sync();
}

int Folder::touch(std::string_view name) const {
  Fd mark = open_file(name, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
  if (!mark.ok()) return errno;
  if (mark.close() != 0) return errno;
  // Empty, it holds nothing to flush but its name.
  return sync();
}

int Folder::stat(std::string_view name, struct stat& out) const {
  return ::fstatat(fd(), std::string(name).c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

std::vector<std::string> Folder::names() const {
  std::vector<std::string> out;
  // A descriptor of its own: the listing's position is not the shared descriptor's to move.
  const int listing = ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return out;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return out;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

int Folder::sync() const { return flush_remembered(fd(), id_); }

int Folder::settle() const { return flush_owed(id_) ? sync() : 0; }

bool Folder::gone() const {
  struct stat st {};
  return ::fstat(fd(), &st) == 0 && st.st_nlink == 0;
}

void Folder::write_atomic(std::string_view name, std::string_view bytes, std::optional<unsigned> mode,
                          const fs::path& shown) const {
  const auto fail_with = [&](int error) { throw io_error(shown, error); };
  if (name.empty() || name == "." || name == "..") fail_with(EISDIR);
  const Lock held(*this);
  const std::string temporary = std::string(name) + ".tmp";
  Fd file = open_file(temporary, O_WRONLY | O_CREAT | O_TRUNC, mode.value_or(0666));
  if (!file.ok()) fail_with(errno);
  // An exact mode holds whatever the process's mask, and for a temporary file left over from an earlier write.
  if (mode && ::fchmod(file.get(), static_cast<mode_t>(*mode)) != 0) fail_with(errno);
  if (!write_all(file.get(), bytes)) fail_with(errno);
  if (::fsync(file.get()) != 0) fail_with(errno);
  if (file.close() != 0) fail_with(errno);
  // The rename flushes the folder: a write that reports success lasts a power cut.
  if (const int error = rename(temporary, name)) fail_with(error);
}

Folder::FileLock Folder::take(std::string_view lock_name) const {
  auto taken = take_until(lock_name, lock_deadline());
  if (!taken) {
    KitError held{KitError::Io{(path_ / std::string(lock_name)).string() + ": another process holds it"}};
    held.error_number = ETIMEDOUT;
    throw held;
  }
  return std::move(*taken);
}

std::optional<Folder::FileLock> Folder::take_until(std::string_view lock_name, Deadline deadline) const {
  Fd lock = open_file(lock_name, O_RDWR | O_CREAT, 0600);
  if (!lock.ok()) fail(errno);
  const int error = flock_until(lock.get(), deadline);
  if (error == ETIMEDOUT) return std::nullopt;
  if (error != 0) fail(error);
  return FileLock(std::move(lock));
}

std::optional<Folder::FileLock> Folder::try_take(std::string_view lock_name) const {
  Fd lock = open_file(lock_name, O_RDWR | O_CREAT, 0600);
  if (!lock.ok()) fail(errno);
  if (const int error = flock_waiting(lock.get(), LOCK_EX | LOCK_NB)) {
    if (error == EWOULDBLOCK) return std::nullopt;
    fail(error);
  }
  return FileLock(std::move(lock));
}

}  // namespace vesk::kit
