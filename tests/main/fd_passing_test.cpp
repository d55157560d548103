/*
 * Checks how a file descriptor is received over a Unix socket, with a Python peer as the sender.
 * The fixture opens a listening socket, starts the peer, accepts its connection and waits for
 * data, and only then does a test call the receiver. Refusals are judged by comparing the number
 * of open descriptors before and after, so one that was received and not closed shows up. The last
 * test needs no peer and checks the length limit of socket addresses.
 */
#include "main/fd_passing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/main/rozidar_vm_fakes.h"

namespace {

using namespace rozidar_test;
namespace vm = vesk::rozidar_vm;

// The directory iterator holds a descriptor of its own, which is counted too. It is there in every
// call, so two counts can still be compared.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A listening socket that nobody may reach too, and the connection of one sender peer.
class RozidarVmDescriptorPassing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The modes set here and below let a peer running as nobody enter the folder, connect to the
    // socket and open the drive file. Its refusal then comes from the receiver and not from file
    // permissions.
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    socket_path = (folder / "s").string();
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = vm::unix_address(socket_path);
    ASSERT_TRUE(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    std::filesystem::permissions(socket_path, std::filesystem::perms(0777));
    testing_support::put(folder / "drive", "old contents");
    std::filesystem::permissions(folder / "drive", std::filesystem::perms(0666));
  }
  void TearDown() override {
    if (connection >= 0) close(connection);
    close(listener);
  }

  // Starts a sender of `count` descriptors of the drive file and accepts its connection.
  std::unique_ptr<ChildProcess> sender(int count, bool nobody = false) {
    std::vector<std::string> argv = {"/usr/bin/python3", kestrin_test::peer_path("fd_peer.py"), "send", socket_path,
                                     std::to_string(count), (folder / "drive").string()};
    auto child = std::make_unique<ChildProcess>(nobody ? as_nobody(argv) : argv);
    // Bounded, because a peer that failed to start would otherwise leave the accept waiting
    // forever.
    pollfd ready{listener, POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 10'000), 1);
    connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(connection, 0);
    // Waits until the message has arrived, so a test can call the receiver or peek at the socket
    // at once.
    pollfd data{connection, POLLIN, 0};
    EXPECT_EQ(poll(&data, 1, 10'000), 1);
    return child;
  }

  TempFolder folder;
  std::string socket_path;
  int listener = -1;
  // -1 means there is none to close; a test that closes the connection itself must put -1 back, or
  // TearDown would close that number again.
  int connection = -1;
};

TEST_F(RozidarVmDescriptorPassing, OneDescriptorArrivesReadWriteAndCloseOnExec) {
  auto peer = sender(1);
  auto fd = vm::receive_fd(connection);
  ASSERT_TRUE(fd);
  EXPECT_EQ(fcntl(*fd, F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_TRUE(fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  // Overwrites "old" in place at offset 0, which shows that the descriptor refers to the drive
  // file itself and can write to it.
  ASSERT_EQ(pwrite(*fd, "new", 3, 0), 3);
  close(*fd);
  EXPECT_EQ(testing_support::slurp(folder / "drive"), "new contents");
}

TEST_F(RozidarVmDescriptorPassing, AnythingButExactlyOneDescriptorIsRefusedAndNothingStaysOpen) {
  for (int count : {0, 2, 3}) {
    auto peer = sender(count);
    // Counted after the sender is set up, so that its pipes and the accepted connection are in
    // both counts.
    std::size_t before = open_descriptors();
    EXPECT_FALSE(vm::receive_fd(connection)) << count;
    EXPECT_EQ(open_descriptors(), before) << count;
    close(connection);
    connection = -1;
  }
}

TEST_F(RozidarVmDescriptorPassing, ASenderWithoutRootRightsIsRefusedUnread) {
  auto peer = sender(1, /*nobody=*/true);
  std::size_t before = open_descriptors();
  EXPECT_FALSE(vm::receive_fd(connection));
  EXPECT_EQ(open_descriptors(), before);
  char byte = 0;
  // Peeking finds the byte still queued: the sender was turned away before its message was read.
  EXPECT_EQ(recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT), 1);
  EXPECT_EQ(byte, 42);
}

TEST(RozidarVmSocketAddress, HoldsPathsUpTo107Bytes) {
  // `sun_path` has 108 bytes and the last is kept for the terminating zero: 107 characters fit,
  // 108 do not.
  auto fits = vm::unix_address(std::string(107, 'a'));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->sun_family, AF_UNIX);
  EXPECT_EQ(fits->sun_path[106], 'a');
  EXPECT_EQ(fits->sun_path[107], '\0');
  EXPECT_FALSE(vm::unix_address(std::string(108, 'a')));
}

}  // namespace
