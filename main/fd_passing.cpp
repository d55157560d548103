/*
 * Passes an open descriptor between processes as ancillary data on a unix socket, and builds the
 * address such a socket binds or connects to. The receiving side checks who the peer is before it
 * reads, keeps a descriptor only from a message that came whole, and closes what it does not keep.
 */
#include "main/fd_passing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vesk::rozidar_vm {
namespace {

constexpr unsigned char descriptor_byte = 42;

// Room for the one control message of one descriptor; a sender's extra descriptors do not fit and the
// message comes truncated.
union ControlBuffer {
  // Gives the byte array the alignment that the CMSG macros need to treat it as a cmsghdr.
  cmsghdr header;
  unsigned char bytes[CMSG_SPACE(sizeof(int))];
};

bool peer_is_root(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof credentials && credentials.uid == 0;
}

// Every descriptor the received control messages carry.
std::vector<int> carried_descriptors(msghdr& message) {
  std::vector<int> descriptors;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    // A length below the bare header would wrap the unsigned subtraction into a huge count.
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      descriptors.push_back(fd);
    }
  }
  return descriptors;
}

}  // namespace

std::optional<sockaddr_un> unix_address(std::string_view path) {
  if (path.size() > max_socket_path) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

bool send_fd(int socket, int fd) {
  unsigned char byte = descriptor_byte;
  // Ancillary data on a stream socket needs at least one byte of real data to travel with.
  iovec data{&byte, 1};
  ControlBuffer control{};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t sent;
  do {
    sent = sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == 1;
}

std::optional<int> receive_fd(int socket) {
  if (!peer_is_root(socket)) return std::nullopt;
  unsigned char byte = 0;
  iovec data{&byte, 1};
  ControlBuffer control{};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  ssize_t received;
  do {
    received = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return std::nullopt;
  std::vector<int> descriptors = carried_descriptors(message);
  // The flags alone do not prove a single descriptor. With 8-byte alignment, a 16-byte header and
  // two 4-byte descriptors fill the same 24 bytes as one padded descriptor, so two can arrive
  // without truncation, and the count has to catch them.
  bool whole = received == 1 && (message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) == 0;
  if (whole && descriptors.size() == 1) return descriptors.front();
  for (int fd : descriptors) close(fd);
  return std::nullopt;
}

}  // namespace vesk::rozidar_vm
