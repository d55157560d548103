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
  // Each folder made is flushed into its parent before anything goes into it, and one found standing whose name's
  // flush was refused before is flushed then: a power cut must not take the kept files away with their folder.
  int error = 0;
  const auto dir = vesk::kit::Folder::try_open(folder, 0700, error);
  if (!dir) cannot_keep(std::strerror(error));
  ::fchmod(dir->fd(), 0700);
  const std::filesystem::path path = folder / std::string(digest_hex);
  fd_ = dir->open_file(digest_hex, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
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
        if (!write_locked(*record, KeptRecord{}, true)) cannot_keep(std::strerror(errno));
      }
    }
    if (const int refused = dir->sync()) cannot_keep(std::strerror(refused));
    return;
  }
  if (!read_locked()) cannot_keep("the file is damaged");
  // Found with its numbers, perhaps made by an open whose flush of the folder the disk refused: its name lasts
  // before any number it holds counts.
  if (const int refused = dir->settle()) cannot_keep(std::strerror(refused));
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

bool NumberFile::write_locked(const KeptRecord& record, const KeptRecord& before, bool durably) const {
  const auto put = [&](const KeptRecord& kept) {
    const std::string bytes = kept_record_bytes(kept);
    ssize_t wrote = -1;
    do {
      wrote = ::pwrite(fd_.get(), bytes.data(), bytes.size(), 0);
    } while (wrote < 0 && errno == EINTR);
    return wrote == static_cast<ssize_t>(bytes.size());
  };
  if (put(record) && (!durably || ::fdatasync(fd_.get()) == 0)) return true;
  // Not on the disk: the record goes back to what it was, so that no later step of any process takes the change as
  // made (a number reserved that a power cut may take back, a frame taken that the relay's replay must still find
  // open).
  const int error = errno;
  (void)put(before);
  errno = error;
  return false;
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
  const KeptRecord before = *record;
  record->used = n;
  const bool reserve = n > record->reserved;
  if (reserve) record->reserved = n + std::min(kReservedAhead - 1, kMax - n);
  if (!write_locked(*record, before, reserve)) cannot_keep(std::strerror(errno));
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
  const KeptRecord before = *record;
  record->last_received = n;
  return write_locked(*record, before, true);
}

}  // namespace kestrin::rescue_e2e
