#pragma once
// Handing an open descriptor from one process to another over a unix stream socket: one data byte,
// the value 42, with one SCM_RIGHTS control message that carries exactly one descriptor.

#include <sys/un.h>

#include <optional>
#include <string_view>

namespace vesk::rozidar_vm {

// The longest socket path an address holds (its terminating zero byte aside).
inline constexpr std::size_t max_socket_path = sizeof(sockaddr_un::sun_path) - 1;

// The AF_UNIX address of `path`, zero-filled after it; none when the path is longer than max_socket_path.
std::optional<sockaddr_un> unix_address(std::string_view path);

// Sends `fd` over `socket`; true when the one data byte went.
bool send_fd(int socket, int fd);

// Receives one descriptor from a peer that runs as root. None, with nothing read, when the peer's
// effective user is another; none when the message is not one byte with exactly one descriptor, in
// which case every descriptor it carried is closed. The descriptor comes close-on-exec.
std::optional<int> receive_fd(int socket);

}  // namespace vesk::rozidar_vm
