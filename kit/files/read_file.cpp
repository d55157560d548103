#include "kit/files/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::kit {

FileRead read_to_end(int fd) {
  FileRead result;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      result.bytes.clear();
      break;
    }
    result.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return result;
}

FileRead read_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileRead{{}, errno};
  FileRead result = read_to_end(fd);
  ::close(fd);
  return result;
}

}  // namespace vesk::kit
