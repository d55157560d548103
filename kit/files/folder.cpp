#include "kit/files/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "kit/kit_error.h"
#include "kit/lasting.h"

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

// Makes the folder and its missing ancestors; errno of the first step that fails, 0 when it is there.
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
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return errno;
  return 0;
}

int flock_waiting(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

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
  if (!folder) throw KitError{KitError::Io{(path.empty() ? fs::path(".") : path).string() + ": " + std::strerror(error)}};
  return folder;
}

Folder::Folder(int fd, FolderId id, fs::path path) : fd_(fd), id_(id), path_(std::move(path)) {}

Folder::~Folder() = default;

void Folder::fail(int error) const { throw KitError{KitError::Io{path_.string() + ": " + std::strerror(error)}}; }

Folder::Lock::Lock(const Folder& folder) : folder_(folder) {
  std::unique_lock guard(folder.gate_);
  const auto me = std::this_thread::get_id();
  if (folder.depth_ > 0 && folder.holder_ == me) {
    ++folder.depth_;
    return;
  }
  folder.free_.wait(guard, [&] { return folder.depth_ == 0; });
  // The flock is taken while this thread holds the in-process side: no other thread of ours touches it meanwhile.
  if (const int error = flock_waiting(folder.fd(), LOCK_EX)) {
    folder.free_.notify_one();
    guard.unlock();
    folder.fail(error);
  }
  folder.holder_ = me;
  folder.depth_ = 1;
}

Folder::Lock::~Lock() {
  std::lock_guard guard(folder_.gate_);
  if (--folder_.depth_ > 0) return;
  ::flock(folder_.fd(), LOCK_UN);
  folder_.holder_ = {};
  folder_.free_.notify_one();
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
  return ::unlinkat(fd(), std::string(name).c_str(), 0) == 0 ? 0 : errno;
}

int Folder::rename(std::string_view from, std::string_view to) const {
  return ::renameat(fd(), std::string(from).c_str(), fd(), std::string(to).c_str()) == 0 ? 0 : errno;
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

int Folder::sync() const { return ::fsync(fd()) == 0 ? 0 : errno; }

bool Folder::gone() const {
  struct stat st {};
  return ::fstat(fd(), &st) == 0 && st.st_nlink == 0;
}

void Folder::write_atomic(std::string_view name, std::string_view bytes, std::optional<unsigned> mode,
                          const fs::path& shown) const {
  const auto fail_with = [&](int error) {
    throw KitError{KitError::Io{shown.string() + ": " + std::strerror(error)}};
  };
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
  if (const int error = rename(temporary, name)) fail_with(error);
  // The rename lasts only once the folder is on disk: until then a crash may leave the old file, or none.
  if (const int error = sync()) fail_with(error);
}

Folder::FileLock Folder::take(std::string_view lock_name) const {
  Fd lock = open_file(lock_name, O_RDWR | O_CREAT, 0600);
  if (!lock.ok()) fail(errno);
  if (const int error = flock_waiting(lock.get(), LOCK_EX)) fail(error);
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
