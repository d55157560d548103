#include "kit/files/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "kit/wiped.h"

namespace vesk::kit {

// A file may hold a key: no block the text grows out of keeps a part of it, nor does the chunk it is read through.
FileRead read_to_end(int fd) {
  FileRead result;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      wiped::zero(result.bytes);
      break;
    }
    wiped::append(result.bytes, std::string_view(chunk, static_cast<std::size_t>(n)));
    wiped::zero(chunk, static_cast<std::size_t>(n));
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
