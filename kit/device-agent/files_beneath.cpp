/*
 * Splits an absolute path into names, then walks down from "/" with openat, holding one folder
 * descriptor at a time.
 */
#include "kit/device-agent/files_beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vesk::kit::device_agent {

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::variant<std::shared_ptr<Descriptor>, OpenFailure> open_beneath_root(std::string_view path, int last_flags) {
  if (!path.starts_with('/')) return OpenFailure::cannot_open;
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t slash = path.find('/', at);
    const std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part == "..") return OpenFailure::cannot_open;
    // "/a//./b/" becomes "a", "b".
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  auto current = std::make_shared<Descriptor>(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current->get() < 0) return OpenFailure::cannot_open;
  // The path was "/" itself, which can only be opened as a folder.
  if (parts.empty()) {
    if (last_flags & O_DIRECTORY) return current;
    return OpenFailure::cannot_open;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // O_NOFOLLOW covers just the final name of an open, hence one openat per component.
    const int flags = (last ? last_flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::openat(current->get(), parts[i].c_str(), flags);
    // errno is read before `current` is released, as its close could change it.
    if (fd < 0) return errno == ENOENT ? OpenFailure::not_found : OpenFailure::cannot_open;
    // Releases the parent folder, closing it; the child descriptor stays valid without it.
    current = std::make_shared<Descriptor>(fd);
  }
  return current;
}

}  // namespace vesk::kit::device_agent
