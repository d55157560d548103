/*
 * Closes owned descriptors and carries a write through to its last byte.
 */
#include "kit/files/posix_file.h"

#include <unistd.h>

#include <cerrno>

namespace vesk::kit {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::close() {
  const int rc = ::close(fd_);
  // Cleared even when close failed, so that the destructor does not close a number that may by
  // then belong to another file.
  fd_ = -1;
  return rc;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vesk::kit
