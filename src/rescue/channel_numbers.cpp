#include "src/rescue/channel_numbers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "kit/files/folder.h"
#include "kit/files/read_file.h"
#include "src/error.h"

namespace kestrin::rescue_e2e {
namespace {

constexpr std::string_view kMark{"KRC1\0\0\0\0", 8};
constexpr std::size_t kRecordSize = 32;
constexpr char kHeldElsewhere[] = "another process holds the file";

[[noreturn]] void cannot_keep(const std::string& why) {
  throw KestrinError{KestrinError::Io{"the sealed channel's numbers cannot be kept: " + why}};
}

std::uint64_t u64_at(std::string_view bytes, std::size_t at) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < 8; ++i) out |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return out;
}

void put_u64(std::string& out, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// The file's lock for the life of one read-and-change. Another process holding it may be stopped: the wait ends
// at the caller's deadline.
class Locked {
 public:
  Locked(int fd, NumberFile::Deadline deadline) : fd_(fd), error_(vesk::kit::flock_until(fd, deadline)) {}
  ~Locked() {
    if (error_ == 0) ::flock(fd_, LOCK_UN);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  bool ok() const { return error_ == 0; }
  std::string why() const { return error_ == ETIMEDOUT ? kHeldElsewhere : std::strerror(error_); }

 private:
  int fd_;
  int error_;
};

// Flushes a folder's names to the disk: 0, or the errno of the step that failed.
int sync_folder(const std::filesystem::path& folder) {
  const vesk::kit::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return errno;
  return ::fsync(dir.get()) == 0 ? 0 : errno;
}

// Makes the folder (`mode`) and any missing parent, each new name flushed into its parent before anything goes into
// it: a power cut must not take the kept files away with a folder whose name never reached the disk. 0, or an errno.
int make_kept_folder(const std::filesystem::path& folder, unsigned mode) {
  struct stat about {};
  if (::stat(folder.c_str(), &about) == 0) return S_ISDIR(about.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const std::filesystem::path parent = folder.parent_path();
  if (parent.empty() || parent == folder) return ENOENT;
  if (const int error = make_kept_folder(parent, 0777)) return error;
  // Made by another process meanwhile: flushed here too, since it may not have flushed it yet.
  if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return errno;
  return sync_folder(parent);
}

// The record an earlier version kept for this key at `file`; none when there is none. Throws when it is damaged
// or cannot be read: the numbers it holds may have been used.
std::optional<KeptRecord> earlier_record(const std::filesystem::path& file, const std::filesystem::path& ours) {
  if (file == ours) return std::nullopt;
  const vesk::kit::FileRead read = vesk::kit::read_file(file);
  if (read.error == ENOENT || read.error == ENOTDIR) return std::nullopt;
  if (!read.ok()) cannot_keep(std::strerror(read.error));
  auto record = read_kept_record(read.bytes);
  if (!record) cannot_keep("the file kept before is damaged");
  return record;
}

}  // namespace

void held_by_another_process() { cannot_keep(kHeldElsewhere); }

std::filesystem::path numbers_folder(const std::filesystem::path& storage_dir) {
  return vesk::kit::absolute_now(storage_dir) / "rescue-channel";
}

std::optional<std::filesystem::path> earlier_numbers_folder() {
  std::optional<std::filesystem::path> base = absolute_env("XDG_STATE_HOME");
  if (!base) {
    if (auto home = absolute_env("HOME")) base = *home / ".local" / "state";
  }
  if (!base) base = absolute_env("TMPDIR");
  if (!base) return std::nullopt;
  return *base / "kestrin" / "rescue-channel";
}

std::optional<KeptRecord> read_kept_record(std::string_view bytes) {
  if (bytes.size() != kRecordSize || bytes.substr(0, kMark.size()) != kMark) return std::nullopt;
  return KeptRecord{u64_at(bytes, 8), u64_at(bytes, 16), u64_at(bytes, 24)};
}

std::string kept_record_bytes(const KeptRecord& record) {
  std::string out(kMark);
  put_u64(out, record.reserved);
  put_u64(out, record.used);
  put_u64(out, record.last_received);
  return out;
}

NumberFile::NumberFile(const std::filesystem::path& folder, std::string_view digest_hex,
                       const std::optional<std::filesystem::path>& earlier) {
  if (const int error = make_kept_folder(folder, 0700)) cannot_keep(std::strerror(error));
  ::chmod(folder.c_str(), 0700);
  const std::filesystem::path path = folder / std::string(digest_hex);
  fd_ = vesk::kit::Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd_.ok()) cannot_keep(std::strerror(errno));
  const Locked lock{fd_.get(), vesk::kit::Folder::lock_deadline()};
  if (!lock.ok()) cannot_keep(lock.why());
  struct stat about {};
  if (::fstat(fd_.get(), &about) != 0) cannot_keep(std::strerror(errno));
  if (about.st_size == 0) {
    // New: it starts where an earlier version's file left the key, and its name is made lasting before any number
    // it will hold is used.
    if (earlier) {
      if (const auto record = earlier_record(*earlier / std::string(digest_hex), path)) {
        if (!write_locked(*record, true)) cannot_keep(std::strerror(errno));
      }
    }
    if (const int error = sync_folder(folder)) cannot_keep(std::strerror(error));
    return;
  }
  if (!read_locked()) cannot_keep("the file is damaged");
}

std::optional<KeptRecord> NumberFile::read_locked() const {
  char bytes[kRecordSize + 1];
  ssize_t got = -1;
  do {
    got = ::pread(fd_.get(), bytes, sizeof bytes, 0);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return KeptRecord{};  // made, nothing written yet
  if (got < 0) return std::nullopt;
  return read_kept_record(std::string_view(bytes, static_cast<std::size_t>(got)));
}

bool NumberFile::write_locked(const KeptRecord& record, bool durably) const {
  const std::string bytes = kept_record_bytes(record);
  ssize_t put = -1;
  do {
    put = ::pwrite(fd_.get(), bytes.data(), bytes.size(), 0);
  } while (put < 0 && errno == EINTR);
  if (put != static_cast<ssize_t>(bytes.size())) return false;
  return !durably || ::fdatasync(fd_.get()) == 0;
}

std::uint64_t NumberFile::next_send(std::uint64_t local_last, Deadline deadline) {
  const Locked lock{fd_.get(), deadline};
  if (!lock.ok()) cannot_keep(lock.why());
  std::optional<KeptRecord> record = read_locked();
  if (!record) cannot_keep("the file is damaged");
  std::uint64_t last = std::max(local_last, record->used);
  if (!jumped_) last = std::max(last, record->reserved);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (last == kMax) throw KestrinError{KestrinError::Other{"The sealed channel has used all its frame numbers."}};
  const std::uint64_t n = last + 1;
  record->used = n;
  const bool reserve = n > record->reserved;
  if (reserve) record->reserved = n + std::min(kReservedAhead - 1, kMax - n);
  if (!write_locked(*record, reserve)) cannot_keep(std::strerror(errno));
  jumped_ = true;
  return n;
}

bool NumberFile::take_received(std::uint64_t n, std::uint64_t local_last, const std::function<bool()>& open,
                               Deadline deadline) {
  const Locked lock{fd_.get(), deadline};
  if (!lock.ok()) return false;
  std::optional<KeptRecord> record = read_locked();
  if (!record || n <= std::max(local_last, record->last_received)) return false;
  if (!open()) return false;
  record->last_received = n;
  return write_locked(*record, true);
}

}  // namespace kestrin::rescue_e2e
