#include "kit/files/write_atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "kit/files/posix_file.h"
#include "kit/kit_error.h"

namespace vesk::kit {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const fs::path& target, int error) {
  throw KitError{KitError::Io{target.string() + ": " + std::strerror(error)}};
}

void write_atomic_with(const fs::path& target, std::string_view bytes, std::optional<unsigned> mode) {
  const PathGuard guard(target);

  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) fail(target, ec.value());
  }

  fs::path temporary = target;
  temporary += ".tmp";
  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode.value_or(0666))));
  if (file.get() < 0) fail(target, errno);
  // An exact mode holds whatever the process's mask, and for a temporary file left over from an earlier write.
  if (mode && ::fchmod(file.get(), static_cast<mode_t>(*mode)) != 0) fail(target, errno);
  if (!write_all(file.get(), bytes)) fail(target, errno);
  if (::fsync(file.get()) != 0) fail(target, errno);
  if (file.close() != 0) fail(target, errno);

  if (::rename(temporary.c_str(), target.c_str()) != 0) fail(target, errno);
  sync_folder(parent);
}

}  // namespace

void write_atomic(const fs::path& target, std::string_view bytes) { write_atomic_with(target, bytes, std::nullopt); }

void write_atomic(const fs::path& target, std::string_view bytes, unsigned mode) {
  write_atomic_with(target, bytes, mode);
}

}  // namespace vesk::kit
