#pragma once
// One folder, one owner. A folder is opened once per process and kept open: its identity is the device and inode
// of that descriptor, and every file step goes through it (openat, renameat, unlinkat, fsync of the folder), so a
// later chdir, a rename or a second spelling of the path (a symlink, a bind mount, a relative path) cannot send a
// step elsewhere. Objects kept per folder find their siblings by that identity (`PerFolder`), and what two
// processes may share runs under the folder's lock, an flock on the opened folder itself (no file to list).

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kit/files/posix_file.h"
#include "kit/files/read_file.h"
#include "kit/kit_error.h"

struct stat;

namespace vesk::kit {

struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  friend auto operator<=>(const FolderId&, const FolderId&) = default;
};

// The exclusive flock of `fd`, polled until `deadline`: 0, ETIMEDOUT while another descriptor holds it, or the errno
// of a failed flock. A blocking flock would wait as long as its holder, and a stopped process holds it for ever;
// every lock of a file shared with other processes is taken this way.
int flock_until(int fd, std::chrono::steady_clock::time_point deadline);

// The detail of the error a wait for a folder's lock ends in: "<folder>: another thread holds the folder's lock", or
// "another process".
std::string held_lock_detail(const std::filesystem::path& folder, bool by_thread);
// KitError::Io "<shown>: <the system's text>", its error_number `error`.
KitError io_error(const std::filesystem::path& shown, int error);
// KitError::Io with held_lock_detail, its error_number ETIMEDOUT.
KitError held_lock_error(const std::filesystem::path& folder, bool by_thread);

// Flushes the open folder `fd` (of identity `id`): 0, or errno of the refused fsync. A refusal is remembered for the
// whole process, whatever Folder or descriptor met it, until a flush of the same folder succeeds: what was changed
// in it before may still be lost, so a step that reports success there flushes it first (Folder::settle).
int flush_remembered(int fd, FolderId id);
// The same for the folder at `path` ("" is the current folder), opened for the flush: 0, or errno of the open or the
// refused fsync. For code that flushes a folder it does not hold a Folder of.
int flush_folder_at(const std::filesystem::path& path);
// Whether a flush of the folder was refused since its last one that succeeded.
bool flush_owed(FolderId id);

class Folder {
 public:
  // The process's one Folder of the folder at `path` ("" is the current folder), made with any missing ancestors
  // when it is missing (`mode` narrowed by the file-creation mask), each made folder flushed in its parent before
  // anything goes into it; one whose parent refused the flush is removed again and the refusal is the answer, so a
  // later open makes and flushes it anew. A folder found standing whose parent's flush is owed (flush_owed) has
  // the parent flushed first. Throws KitError::Io "<path>: <reason>".
  static std::shared_ptr<Folder> open(const std::filesystem::path& path, unsigned mode = 0777);
  // The same, the reason as errno instead of an error; with `make` false a missing folder is not made.
  static std::shared_ptr<Folder> try_open(const std::filesystem::path& path, unsigned mode, int& error,
                                          bool make = true);

  Folder(int fd, FolderId id, std::filesystem::path path);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  FolderId id() const { return id_; }
  int fd() const { return fd_.get(); }
  // The spelling it was first opened by, absolute: for messages only, never for a file step.
  const std::filesystem::path& path() const { return path_; }

  using Deadline = std::chrono::steady_clock::time_point;
  // The longest wait for the folder's lock or a lock file: a holder may be another process that is stopped
  // (suspended, under a debugger, in an fsync of a failing disk), and the waits run on the shells' threads.
  static constexpr std::chrono::milliseconds kLockWait{5000};
  // The end of one such wait begun now: a call that waits for several locks waits for all of them to it.
  static Deadline lock_deadline() { return std::chrono::steady_clock::now() + kLockWait; }

  // Held for its lifetime: the folder's lock. Other threads of this process and other processes wait, at most
  // `kLockWait` or to the caller's deadline; the holding thread may take it again (the holds nest, at once).
  class Lock {
   public:
    // Waits at most `kLockWait`. Throws KitError::Io naming the folder when the lock cannot be taken, past the
    // wait with the detail "<folder>: another process holds the folder's lock" (or "another thread").
    explicit Lock(const Folder& folder);
    // Waits to `deadline` instead, and throws as above past it.
    Lock(const Folder& folder, std::chrono::steady_clock::time_point deadline);
    // A lock this thread has taken already (through `lock_until`).
    class Taken {
      Taken() = default;
      friend class Folder;
    };
    Lock(const Folder& folder, Taken) : folder_(&folder) {}
    ~Lock();
    // A moved hold is the new value's to release.
    Lock(Lock&& other) noexcept : folder_(std::exchange(other.folder_, nullptr)) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;

   private:
    const Folder* folder_;
  };
  Lock lock() const { return Lock(*this); }
  Lock lock(Deadline deadline) const { return Lock(*this, deadline); }
  // The folder's lock, waited for until `deadline`; none when another holder kept it that long. Throws
  // KitError::Io naming the folder when it cannot be taken for another reason.
  std::optional<Lock> lock_until(Deadline deadline) const;

  // The file steps, each with the file's name in the folder (one component). They return errno (0 on success)
  // unless said otherwise, and never follow another path than the folder's own. A step that changes the folder's
  // names flushes the folder before it reports success, so that what it reports done lasts a power cut; its
  // failure (a full disk, a flush the disk refused) is its answer, and the caller tells its own caller.
  FileRead read(std::string_view name) const;
  // The file opened by openat; -1 with errno set on failure. What is written through it is the caller's to flush
  // (the source check scripts/check-folder-writes lists the reviewed few that do).
  Fd open_file(std::string_view name, int flags, unsigned mode = 0666) const;
  // Removes the file and flushes the folder: 0, ENOENT when there was no such file (the folder flushed first when
  // a flush of it is owed, so that a removal retried after a refused flush lasts before it counts), or errno of the
  // unlink or the flush that failed.
  int remove(std::string_view name) const;
  // Removes each of `names` that is there, then flushes the folder once, whether or not any was: 0 when none of
  // them is left, for good (a removal whose flush failed before is made lasting by trying again).
  int remove_each(const std::vector<std::string>& names) const;
  // Renames within the folder and flushes it.
  int rename(std::string_view from, std::string_view to) const;
  // Makes an empty file of that name (mode 0600; one already there is kept) and flushes the folder: 0, or errno of
  // the step that failed. It takes no lock: a mark that must be on the disk even while another holds the folder.
  int touch(std::string_view name) const;
  int stat(std::string_view name, struct stat& out) const;
  // The names in the folder ("." and ".." left out); empty when it cannot be listed.
  std::vector<std::string> names() const;
  // Flushes the folder's entries to disk; errno of a failed fsync, remembered until a flush succeeds.
  int sync() const;
  // A step that finds nothing to do (the text already stored, the file already gone) reports success only once
  // what an earlier step changed has lasted: the folder flushed when a flush of it was refused since its last one
  // that succeeded (by any Folder or descriptor of this process). 0, or errno of that flush.
  int settle() const;
  // Whether the folder was deleted since it was opened (no name leads to it any more).
  bool gone() const;

  // Replaces `name` through `<name>.tmp` and a rename under the folder's lock, the file and then the folder
  // flushed, so a crash leaves the old or the new content and a write that reports success lasts. `mode`, when
  // given, is the file's exact mode. Throws KitError::Io whose detail is `shown` (the target as the caller named
  // it), ": " and the system's text, its error_number the step's errno.
  void write_atomic(std::string_view name, std::string_view bytes, std::optional<unsigned> mode,
                    const std::filesystem::path& shown) const;

  // A lock file in the folder, apart from the folder's lock: its flock, held while the value lives. `take` waits
  // for it at most `kLockWait` and then throws KitError::Io "<folder>/<lock name>: another process holds it";
  // `take_until` waits to a deadline and gives none past it; `try_take` gives none while another holder (this
  // process's or another's) has it.
  class FileLock {
   public:
    explicit FileLock(Fd fd) : fd_(std::move(fd)) {}

   private:
    Fd fd_;
  };
  FileLock take(std::string_view lock_name) const;
  std::optional<FileLock> take_until(std::string_view lock_name, Deadline deadline) const;
  std::optional<FileLock> try_take(std::string_view lock_name) const;

 private:
  [[noreturn]] void fail(int error) const;
  // Takes the folder's lock for this thread before `deadline`: 0, ETIMEDOUT (`by_thread` telling whether a
  // thread of this process held it, else another process), or the errno of a failed flock.
  int acquire(Deadline deadline, bool& by_thread) const;

  Fd fd_;
  const FolderId id_;
  const std::filesystem::path path_;
  // The in-process side of the folder's lock: the flock belongs to the one open descriptor all threads share.
  mutable std::mutex gate_;
  mutable std::condition_variable free_;
  mutable std::thread::id holder_;
  mutable int depth_ = 0;
  // A thread of ours is waiting for the flock, with `gate_` released so that the other threads' waits stay bounded.
  mutable bool taking_ = false;
};

// The file name of a path's last component and its folder ("" for a bare name), as write_atomic splits them.
std::pair<std::filesystem::path, std::string> folder_and_name(const std::filesystem::path& path);

// The folder's path with every symlink of its existing part resolved: the same text for every spelling of one
// place, also once the folder there was deleted (what is compared when a registry entry follows a folder).
std::filesystem::path place_of(const std::filesystem::path& path);
// The path made absolute against the current folder now (as it stands when unable to): what an object keeps of a
// folder it opens later, so that a chdir in between cannot send it elsewhere.
std::filesystem::path absolute_now(const std::filesystem::path& path);

// One T per folder (and name, for objects kept per file) in the process, shared while any holder keeps it.
template <class T>
class PerFolder {
 public:
  // The live T of (folder, name), or a new one from `make` when there is none.
  std::shared_ptr<T> get(const Folder& folder, const std::string& name, const std::function<std::shared_ptr<T>()>& make) {
    return find(folder, name, make, false);
  }
  // The same for a T that re-opens its folder by its first path once it is gone: a folder deleted and made again
  // in the same place finds the T of the gone one there (its entry moves to the new identity), so one T serves
  // the place across the re-open.
  std::shared_ptr<T> follow(const Folder& folder, const std::string& name,
                            const std::function<std::shared_ptr<T>()>& make) {
    return find(folder, name, make, true);
  }

 private:
  struct Entry {
    std::weak_ptr<T> object;
    std::filesystem::path place;  // place_of the folder's first path
  };

  std::shared_ptr<T> find(const Folder& folder, const std::string& name,
                          const std::function<std::shared_ptr<T>()>& make, bool following) {
    std::lock_guard guard(mutex_);
    std::erase_if(live_, [](const auto& entry) { return entry.second.object.expired(); });
    const std::pair<FolderId, std::string> key{folder.id(), name};
    // An entry's last holder may let go on another thread after the sweep above: a new T is made in its place then.
    if (auto known = live_.find(key); known != live_.end()) {
      if (auto object = known->second.object.lock()) return object;
      live_.erase(known);
    }
    const std::filesystem::path place = place_of(folder.path());
    if (following) {
      // The place now leads to this folder: an entry of another identity there was the folder's before it.
      for (auto it = live_.begin(); it != live_.end(); ++it) {
        if (it->first.second != name || it->second.place != place) continue;
        auto object = it->second.object.lock();
        if (!object) break;
        Entry moved = std::move(it->second);
        live_.erase(it);
        live_.emplace(key, std::move(moved));
        return object;
      }
    }
    auto object = make();
    live_.emplace(key, Entry{object, place});
    return object;
  }

  std::mutex mutex_;
  std::map<std::pair<FolderId, std::string>, Entry> live_;
};

}  // namespace vesk::kit
