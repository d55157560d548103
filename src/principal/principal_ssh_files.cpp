// The folder's one way of writing a file, and the gateway keys trusted on first use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kit/files/folder.h"
#include "kit/kit_error.h"
#include "src/principal/principal_ssh.h"

namespace kestrin::principal_ssh {
namespace {

namespace fs = std::filesystem;
using vesk::kit::Fd;
using vesk::kit::Folder;
using vesk::kit::write_all;

[[noreturn]] void fail(int error) { throw KestrinError{KestrinError::Io{std::strerror(error)}}; }

std::string temporary_of(const fs::path& path) {
  fs::path temporary = path.filename();
  temporary.replace_extension("tmp");
  return temporary.string();
}

// Flushes the names of the folder at `path` to disk (a refusal remembered for the folder's later steps); throws as
// the writes do when it cannot.
void flush_folder(const fs::path& path) {
  if (const int error = vesk::kit::flush_folder_at(path)) fail(error);
}

// The folders of the path that are not there, deepest first.
std::vector<fs::path> missing_folders(const fs::path& folder) {
  std::vector<fs::path> out;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat about {};
    if (::lstat(at.c_str(), &about) == 0 || errno != ENOENT) break;
    out.push_back(at);
    if (at == at.parent_path()) break;
  }
  return out;
}

std::shared_ptr<Folder> prepare_folder(const fs::path& folder) {
  int error = 0;
  auto opened = Folder::try_open(folder, 0700, error, false);
  if (!opened && error == ENOENT) {
    // Made here: each new folder's name is flushed into its parent before a file written into it counts as written.
    const std::vector<fs::path> made = missing_folders(folder);
    opened = Folder::try_open(folder, 0700, error);
    if (opened) {
      for (const fs::path& level : made) flush_folder(level.parent_path());
    }
  }
  if (!opened) fail(error);
  ::fchmod(opened->fd(), 0700);  // a folder whose mode cannot be set is still written into
  return opened;
}

// The write itself; the caller holds the folder's lock: `id_ed25519.tmp` serves two targets, and
// append_known_host holds it across the read and the write.
void write_locked(const Folder& folder, const std::string& name, const std::string& temporary,
                  std::string_view bytes) {
  // Whatever lies at the temporary path (a file of a failed write, a planted link) goes, and the file is made
  // anew, private from its first byte. Only when something lies there: a removal that finds nothing flushes the
  // folder first when an earlier flush was refused, and the rename below flushes it and reports that anyway.
  struct stat leftover {};
  if (folder.stat(temporary, leftover) == 0) {
    if (const int error = folder.remove(temporary); error != 0 && error != ENOENT) fail(error);
  }
  Fd file = folder.open_file(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file.ok()) fail(errno);
  if (::fchmod(file.get(), 0600) != 0) fail(errno);
  if (!write_all(file.get(), bytes)) fail(errno);
  if (::fsync(file.get()) != 0) fail(errno);
  if (file.close() != 0) fail(errno);
  // Written means on disk: the rename flushes the folder, and a folder that cannot be flushed fails the write.
  if (const int error = folder.rename(temporary, name)) fail(error);
}

template <class Write>
void in_folder(const fs::path& path, Write&& write) {
  const auto folder = prepare_folder(path.parent_path());
  try {
    const Folder::Lock held = folder->lock();
    write(*folder, path.filename().string(), temporary_of(path));
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
}

}  // namespace

void write_file(const fs::path& path, std::string_view bytes) {
  in_folder(path, [&](const Folder& folder, const std::string& name, const std::string& temporary) {
    write_locked(folder, name, temporary, bytes);
  });
}

void append_known_host(const fs::path& path, std::string_view line) {
  in_folder(path, [&](const Folder& folder, const std::string& name, const std::string& temporary) {
    auto read = folder.read(name);
    // Only a missing file starts empty: one that could not be read keeps every host it names.
    if (!read.ok() && read.error != ENOENT && read.error != ENOTDIR) fail(read.error);
    std::string text = read.ok() ? std::move(read.bytes) : std::string();
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += line;
    write_locked(folder, name, temporary, text);
  });
}

}  // namespace kestrin::principal_ssh
