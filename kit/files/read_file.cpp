#include "kit/files/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::kit {

FileRead read_file(const std::filesystem::path& file) {
  FileRead result;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      result.bytes.clear();
      break;
    }
    result.bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
}

}  // namespace vesk::kit
