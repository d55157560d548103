/*
 * Checks the forwarder that joins a guest's connection to a TCP target. A Python peer on the
 * loopback address plays the target and reports what it received, while the test holds the guest's
 * end of a socket pair whose other end the forwarder takes. Most tests send bytes, half-close,
 * read until the end and then compare the peer's report. Others cover address lookup, with a
 * resolver that can be made to hang, and the last goes through the whole program with a scripted
 * guest.
 */
#include "main/forwarder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/main/rozidar_run_fakes.h"

namespace {

using namespace rozidar_test;
using std::chrono::seconds;

// The peer on 127.0.0.1 and its port; no port when it could not listen.
struct Peer {
  // The lambda puts the script's path in front of the arguments before the child starts. The
  // peer's first line is its port; when it is empty or does not come, `port` stays empty and a
  // test can check for that.
  explicit Peer(std::vector<std::string> args) : child([&] {
    args.insert(args.begin(), kestrin_test::peer_path("tcp_peer.py"));
    return ChildProcess(args);
  }()) {
    auto line = child.read_line(seconds(10));
    if (line && !line->empty()) port = *line;
  }
  ~Peer() { child.send_signal(SIGTERM); }
  ChildProcess child;
  std::string port;
};

// Written as lowercase hex, high half of each byte first, to match the digest in the peer's
// report.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char c : digest) {
    hex.push_back("0123456789abcdef"[c >> 4]);
    hex.push_back("0123456789abcdef"[c & 15]);
  }
  return hex;
}

// The period of 251 shares no factor with the usual power-of-two buffer sizes, so a lost or
// swapped chunk changes the content. For example, offset 4096 holds 80 and not 0.
std::string pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// `send` may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
// into a failed assertion instead of a signal that would kill the test process.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends on an error as well as on the end of the stream, and a receive timeout counts as an error.
// A short result can therefore also mean that the time limit ran out.
std::string read_to_end(int fd) {
  std::string all;
  char chunk[65536];
  while (true) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return all;
    all.append(chunk, static_cast<std::size_t>(n));
  }
}

// A guest connection handed to the forwarder; the test holds the guest's end.
int guest_connection(vesk::rozidar_vm::Forwarder& forwarder) {
  // The forwarder gets `ends[1]`, which the test does not touch again; the caller must close
  // `ends[0]`. The 20 second receive limit keeps a stuck forwarder from hanging the test.
  int ends[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  forwarder.accept(ends[1]);
  timeval limit{20, 0};
  setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return ends[0];
}

TEST(RozidarForwarder, BytesPassBothWaysAtOnceUnchanged) {
  constexpr std::size_t size = 8u << 20;
  Peer peer({"mirror", std::to_string(size)});
  ASSERT_FALSE(peer.port.empty());
  vesk::rozidar_vm::Forwarder forwarder("127.0.0.1", peer.port);
  const int guest = guest_connection(forwarder);
  const std::string outgoing = pattern(size);
  // Sending needs its own thread. 8 MiB is more than the sockets normally buffer, so a single
  // thread that sent everything first could block while the returning bytes waited to be read.
  std::thread writer([&] {
    send_all(guest, outgoing);
    shutdown(guest, SHUT_WR);
  });
  const std::string incoming = read_to_end(guest);
  writer.join();
  close(guest);
  EXPECT_EQ(incoming.size(), size);
  // EXPECT_TRUE keeps the two 8 MiB strings out of a failure message.
  EXPECT_TRUE(incoming == outgoing);
  EXPECT_EQ(peer.child.read_line(seconds(20)), "got " + std::to_string(size) + " " + sha256_hex(outgoing));
}

TEST(RozidarForwarder, EitherSideMayHalfCloseFirst) {
  {
    Peer peer({"late"});
    vesk::rozidar_vm::Forwarder forwarder("127.0.0.1", peer.port);
    const int guest = guest_connection(forwarder);
    send_all(guest, "bye");
    shutdown(guest, SHUT_WR);  // the guest first: the peer still answers
    EXPECT_EQ(read_to_end(guest), "last words\n");
    close(guest);
    EXPECT_EQ(peer.child.read_line(seconds(10)), "got 3 " + sha256_hex("bye"));
  }
  {
    Peer peer({"first"});
    vesk::rozidar_vm::Forwarder forwarder("127.0.0.1", peer.port);
    const int guest = guest_connection(forwarder);
    EXPECT_EQ(read_to_end(guest), "early\n");  // the peer first: the guest may still send
    // The end of the peer's stream has already reached the guest here, so these bytes arrive only
    // if the forwarder closed that one direction and kept the other open.
    send_all(guest, "after\n");
    shutdown(guest, SHUT_WR);
    EXPECT_EQ(peer.child.read_line(seconds(10)), "got 6 " + sha256_hex("after\n"));
    close(guest);
  }
}

TEST(RozidarForwarder, TenConnectionsAtOnce) {
  constexpr std::size_t size = 1u << 20;
  Peer peer({"mirror", std::to_string(size)});
  vesk::rozidar_vm::Forwarder forwarder("127.0.0.1", peer.port);
  const std::string outgoing = pattern(size);
  std::vector<std::thread> guests;
  std::atomic<int> whole{0};
  for (int i = 0; i < 10; ++i) {
    const int guest = guest_connection(forwarder);
    // `guest` is captured by value because the loop variable is gone once the iteration ends; what
    // is captured by reference outlives the joins below.
    guests.emplace_back([&, guest] {
      std::thread writer([&] {
        send_all(guest, outgoing);
        shutdown(guest, SHUT_WR);
      });
      if (read_to_end(guest) == outgoing) ++whole;
      writer.join();
      close(guest);
    });
  }
  for (auto& g : guests) g.join();
  EXPECT_EQ(whole, 10);
  // The ten reports are identical, so the order in which the connections finish does not matter.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(peer.child.read_line(seconds(10)), "got " + std::to_string(size) + " " + sha256_hex(outgoing));
  // A guest can see the end of its stream shortly before the forwarder drops the connection from
  // its count, so this waits for up to 100 times 10 ms, one second.
  for (int i = 0; i < 100 && forwarder.live_count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(forwarder.live_count(), 0u);
}

TEST(RozidarForwarder, AddressesAreTriedInTurn) {
  Peer peer({"line"});
  // A port nobody listens on: taken and closed again.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0, so `bind` picks a free one and `getsockname` reads it back. Once the
  // probe is closed, that port refuses connections.
  sockaddr_in closed{};
  closed.sin_family = AF_INET;
  closed.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof closed;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&closed), sizeof closed), 0);
  getsockname(probe, reinterpret_cast<sockaddr*>(&closed), &length);
  close(probe);
  sockaddr_in open = closed;
  open.sin_port = htons(static_cast<std::uint16_t>(std::stoi(peer.port)));

  addrinfo second{};
  second.ai_family = AF_INET;
  second.ai_socktype = SOCK_STREAM;
  second.ai_addr = reinterpret_cast<sockaddr*>(&open);
  second.ai_addrlen = sizeof open;
  // Copies the family, type and length from `second`, then changes the address and links the two.
  // The list runs from the closed port to the open one, so connecting works only if the first
  // failure leads on to the next entry.
  addrinfo first = second;
  first.ai_addr = reinterpret_cast<sockaddr*>(&closed);
  first.ai_next = &second;
  const int connected = vesk::rozidar_vm::connect_first(&first);
  ASSERT_GE(connected, 0);
  send_all(connected, "hello\n");
  EXPECT_EQ(read_to_end(connected), "ack\n");
  close(connected);
  EXPECT_EQ(peer.child.read_line(seconds(10)), "line hello");
  second.ai_next = nullptr;
  // Cutting the list here leaves only the closed port, and the result must be -1.
  first.ai_next = nullptr;
  EXPECT_EQ(vesk::rozidar_vm::connect_first(&first), -1);
  // The .invalid domain is reserved and never resolves, so this is the case of a failed lookup.
  EXPECT_EQ(vesk::rozidar_vm::tcp_connect("no-such-host.invalid", "22"), -1);

  // A host name and a service name resolve as numbers do.
  const int local = vesk::rozidar_vm::tcp_connect("localhost", peer.port);
  ASSERT_GE(local, 0);
  send_all(local, "by name\n");
  EXPECT_EQ(read_to_end(local), "ack\n");
  close(local);
}

// A target whose name lookup never answers: each guest connection is closed within the lookup's bound, however
// many come, and one lookup is asked for all of them; once the resolver answers, the next connection goes through.
TEST(RozidarForwarder, ALookupThatNeverAnswersClosesEachGuestWithinTheBound) {
  Peer peer({"line"});
  struct Stall {
    std::mutex lock;
    std::condition_variable released;
    bool answering = false;
    int asked = 0;
  };
  // Shared ownership, because the resolver keeps its own reference and a stalled lookup may still
  // be using the state when the test has moved on.
  auto stall = std::make_shared<Stall>();
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(peer.port));
  vesk::rozidar_vm::Resolver resolver = [stall, port](const std::string&, const std::string&) {
    std::unique_lock hold(stall->lock);
    ++stall->asked;
    // Waiting releases the lock, which lets the test read `asked` and set `answering` while the
    // lookup hangs.
    stall->released.wait_for(hold, seconds(30), [&] { return stall->answering; });  // bounded for a failed test
    vesk::rozidar_vm::Address address;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&address.storage, &v4, sizeof v4);
    address.length = sizeof v4;
    return std::optional<vesk::rozidar_vm::Addresses>(vesk::rozidar_vm::Addresses{address});
  };
  vesk::rozidar_vm::Forwarder forwarder("target.stalled", peer.port, resolver, std::chrono::milliseconds(500));

  const auto began = std::chrono::steady_clock::now();
  std::vector<int> guests;
  for (int i = 0; i < 4; ++i) guests.push_back(guest_connection(forwarder));
  for (int guest : guests) {
    EXPECT_EQ(read_to_end(guest), "");  // closed, nothing forwarded
    close(guest);
  }
  // The time matters as much as the empty reads: a guest that was never closed would also read as
  // empty, but only after its 20 second limit. With a bound of 500 ms, four guests stay far below
  // five seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(5));
  for (int i = 0; i < 100 && forwarder.live_count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(forwarder.live_count(), 0u);
  {
    const std::lock_guard hold(stall->lock);
    // All four guests waited on the same lookup; one lookup each would have counted 4.
    EXPECT_EQ(stall->asked, 1);
    stall->answering = true;
  }
  stall->released.notify_all();

  // The lookup still in flight answers the next connection (or a fresh one does).
  const int guest = guest_connection(forwarder);
  send_all(guest, "after\n");
  shutdown(guest, SHUT_WR);
  EXPECT_EQ(read_to_end(guest), "ack\n");
  close(guest);
  EXPECT_EQ(peer.child.read_line(seconds(10)), "line after");
}

TEST(RozidarForwarder, APortMayBeAServiceName) {
  Peer peer({"line", "22"});
  // The peer was asked for a fixed port, so an empty one means that it could not listen there,
  // which says nothing about the forwarder.
  if (peer.port.empty()) GTEST_SKIP() << "port 22 is taken here";
  const int connected = vesk::rozidar_vm::tcp_connect("127.0.0.1", "ssh");
  ASSERT_GE(connected, 0);
  send_all(connected, "service\n");
  EXPECT_EQ(read_to_end(connected), "ack\n");
  close(connected);
}

// Through the program: the guest's connection to its port reaches the target, or is closed with one line.
TEST(RozidarForwarder, TheGuestReachesTheTargetThroughTheProgram) {
  Peer peer({"line"});
  GuestRun guest(R"(
s = connect_port()
s.sendall(b"from the guest\n")
note("answer", s.recv(100).decode())
s.close()
exit_line(0)
)");
  ChildResult result = guest.run("check", {"--forward", "127.0.0.1:" + peer.port});
  // A connection that works adds no line of its own; stderr holds the exit line alone.
  EXPECT_EQ(result.err, exit_line(0));
  EXPECT_EQ(guest.notes().value("answer", ""), "ack\n");
  EXPECT_EQ(peer.child.read_line(seconds(10)), "line from the guest");

  GuestRun unreachable("t = connect_port()\nnote('refused', t.recv(100).decode())\nexit_line(0)\n");
  result = unreachable.run("check", {"--forward", "127.0.0.1:1"});
  EXPECT_EQ(result.err, own("cannot reach 127.0.0.1:1 from this Mac") + exit_line(0));
  // The guest's read must end empty because its connection was closed. The default "x" makes the
  // check fail if the script never wrote the note.
  EXPECT_EQ(unreachable.notes().value("refused", "x"), "");
}

}  // namespace
