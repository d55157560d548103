/*
 * Reads, writes and flushes cache files, reporting failures so that callers don't count data as
 * kept before it is on disk. A folder flush refused in flush_path is remembered by device and
 * inode, and settle_folder retries it later. Writing a file doesn't flush its folder entry, so
 * callers flush the folder afterwards.
 */
#include "src/recover/restore_image_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kit/files/folder.h"
#include "kit/files/read_file.h"
#include "kit/text/utf8.h"

namespace kestrin::recover::restore_image::files {

std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  const vesk::kit::FileRead file = vesk::kit::read_file(path);
  // Only ENOENT means absent; a permission error, for example, throws instead of passing for an
  // empty cache.
  if (file.error == ENOENT) return std::nullopt;
  if (!file.ok()) throw std::system_error(file.error, std::generic_category(), lossy_path(path));
  return std::vector<std::uint8_t>(file.bytes.begin(), file.bytes.end());
}

bool write_flushed(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // O_TRUNC drops the old content first, so a failure can leave a partial file; install therefore
  // writes into `incoming`, not `current`.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.ok()) return false;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return vesk::kit::write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
}

int flush_path(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return errno;
  struct stat about {};
  if (::fstat(fd.get(), &about) != 0) return errno;
  // A folder's refusal is remembered, so that a later step in it reports nothing done before it is on disk.
  if (S_ISDIR(about.st_mode)) return vesk::kit::flush_remembered(fd.get(), {about.st_dev, about.st_ino});
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

int settle_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return errno;
  struct stat about {};
  if (::fstat(fd.get(), &about) != 0) return errno;
  const vesk::kit::FolderId id{about.st_dev, about.st_ino};
  // With no refusal outstanding this returns 0 without touching the disk.
  return vesk::kit::flush_owed(id) ? vesk::kit::flush_remembered(fd.get(), id) : 0;
}

int make_folder_kept(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // An existing folder sets no error, so its parent is still flushed.
  if (ec) return ec.value();
  return flush_path(folder.parent_path());
}

std::string lossy_path(const std::filesystem::path& path) { return vesk::kit::utf8::lossy(path.native()); }

}  // namespace kestrin::recover::restore_image::files
