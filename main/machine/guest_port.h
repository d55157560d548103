#pragma once
// The guest's port as the machine forms offer it: a unix stream socket "g" in the run's private folder
// (mode 0700), each connection to it one guest connection.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vesk::rozidar_vm::machine {

class GuestPort {
 public:
  // Makes the private folder and listens in it; none when either fails.
  static std::unique_ptr<GuestPort> open();

  GuestPort(const GuestPort&) = delete;
  GuestPort& operator=(const GuestPort&) = delete;
  ~GuestPort();

  const std::string& folder() const { return folder_; }
  std::string socket_path() const { return folder_ + "/g"; }

  // From now on hands every accepted connection to `on_connection` on the main loop.
  void accept_into(std::function<void(int)> on_connection);

 private:
  GuestPort(std::string folder, int listener) : folder_(std::move(folder)), listener_(listener) {}

  std::string folder_;
  int listener_ = -1;
};

}  // namespace vesk::rozidar_vm::machine
