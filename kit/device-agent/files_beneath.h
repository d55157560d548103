// Opening paths the device agent reads without following a symbolic link at any component, so that a link
// swapped in after a check cannot redirect a read or a search, and listing folders by descriptor.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace vesk::kit::device_agent {

// An open descriptor, closed with its last owner.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class OpenFailure { not_found, cannot_open };

// Opens an absolute path from "/" one component at a time, each folder with O_NOFOLLOW | O_DIRECTORY and the
// last component with `last_flags | O_NOFOLLOW`. "." is skipped; ".." and any link are refused (cannot_open);
// a missing component is not_found.
std::variant<std::shared_ptr<Descriptor>, OpenFailure> open_beneath_root(std::string_view path, int last_flags);

}  // namespace vesk::kit::device_agent
