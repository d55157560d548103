// The folder's one way of writing a file, and the gateway keys trusted on first use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/files/posix_file.h"
#include "kit/files/read_file.h"
#include "src/principal/principal_ssh.h"

namespace kestrin::principal_ssh {
namespace {

namespace fs = std::filesystem;
using vesk::kit::Fd;
using vesk::kit::PathGuard;
using vesk::kit::sync_folder;
using vesk::kit::write_all;

[[noreturn]] void fail(int error) { throw KestrinError{KestrinError::Io{std::strerror(error)}}; }

fs::path temporary_of(const fs::path& path) {
  fs::path temporary = path;
  temporary.replace_extension("tmp");
  return temporary;
}

void prepare_folder(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) fail(ec.value());
  ::chmod(folder.c_str(), 0700);  // a folder whose mode cannot be set is still written into
}

// The write itself; the caller holds the temporary path's lock: `id_ed25519.tmp` serves two targets, and
// append_known_host holds its path across the read and the write.
void write_locked(const fs::path& path, const fs::path& temporary, std::string_view bytes) {
  prepare_folder(path.parent_path());
  // Whatever lies at the temporary path (a file of a failed write, a planted link) goes, and the file is made
  // anew, private from its first byte.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) fail(errno);
  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) fail(errno);
  if (::fchmod(file.get(), 0600) != 0) fail(errno);
  if (!write_all(file.get(), bytes)) fail(errno);
  if (::fsync(file.get()) != 0) fail(errno);
  if (file.close() != 0) fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno);
  sync_folder(path.parent_path());
}

}  // namespace

void write_file(const fs::path& path, std::string_view bytes) {
  const fs::path temporary = temporary_of(path);
  const PathGuard guard(temporary);
  write_locked(path, temporary, bytes);
}

void append_known_host(const fs::path& path, std::string_view line) {
  const fs::path temporary = temporary_of(path);
  const PathGuard guard(temporary);
  auto read = vesk::kit::read_file(path);
  // Only a missing file starts empty: one that could not be read keeps every host it names.
  if (!read.ok() && read.error != ENOENT && read.error != ENOTDIR) fail(read.error);
  std::string text = read.ok() ? std::move(read.bytes) : std::string();
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += line;
  write_locked(path, temporary, text);
}

}  // namespace kestrin::principal_ssh
