/*
 * Wraps four independent requests to the operating system, which share no state. The device folder
 * comes from the settings; the rest is asked of the environment, the kernel and /proc directly.
 */
#include "main/platform/system.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "main/platform/settings.h"

namespace vesk::rozidar_vm::platform {

std::string temporary_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string folder = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The root folder becomes empty, so that joining it with "/" and a name gives "/name" and not
  // "//name".
  if (folder == "/") folder.clear();
  return folder;
}

std::uint32_t random_u32() {
  std::uint32_t value = 0;
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so each pass fills what is left after `got`.
  while (got < sizeof value) {
    ssize_t n = getrandom(reinterpret_cast<char*>(&value) + got, sizeof value - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // the kernel's generator does not fail once the system runs
    got += static_cast<std::size_t>(n);
  }
  return value;
}

std::optional<std::string> own_executable() {
  std::error_code error;
  auto path = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path.string();
}

int open_raw_device(std::string_view name) {
  std::string path = settings::device_folder();
  // "/dev" and "/dev/" both lead to "/dev/disk4" for disk4.
  if (!path.ends_with('/')) path.push_back('/');
  path.append(name);
  return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
}

}  // namespace vesk::rozidar_vm::platform
