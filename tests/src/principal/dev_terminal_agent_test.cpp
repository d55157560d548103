// The device key's SSH agent: what it answers libssh, byte for byte, that it signs for its one certificate and
// nothing else, and that its end ends a session's wait on it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "kit/age/ed25519.h"
#include "src/principal/dev_terminal.h"
#include "src/principal/principal_ssh.h"

namespace {

namespace dt = kestrin::dev_terminal;
namespace ssh = kestrin::principal_ssh;

// Most significant byte first, the order SSH uses on the wire: 1000 becomes 00 00 03 E8.
std::string u32(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
  return out;
}

// An SSH string, its length and then its bytes, so an empty value still takes four zero bytes.
std::string str(std::string_view value) { return u32(static_cast<std::uint32_t>(value.size())) + std::string(value); }

template <class Bytes>
std::string chars(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Consecutive bytes counting up from `first`, so a test can rebuild the same key pair from one
// small number.
ssh::Seed seed_of(std::uint8_t first) {
  ssh::Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return seed;
}

// A certificate's wire form as far as the agent reads it (type, nonce, key), then some of what follows.
std::string certificate_of(std::string_view key, std::string_view type = "ssh-ed25519-cert-v01@openssh.com") {
  // By the OpenSSH certificate layout the first two numbers together are the 64-bit serial 7, and
  // the last is type 1, a user certificate. The blob ends there, so code that parsed beyond the
  // type would run out of bytes.
  return str(type) + str("nonce-of-32-bytes-nonce-of-32-by") + str(key) + u32(0) + u32(7) + u32(1);
}

const std::string kFailure = "\x05";

TEST(DevTerminalAgent, ListsItsOneCertificate) {
  const ssh::Seed seed = seed_of(7);
  const std::string cert = certificate_of(chars(vesk::kit::age::ed25519_public_key(seed)));
  // Requests and answers are passed here without the outer length that frames them on a socket.
  // The answer holds the count 1, the certificate as the key blob and an empty comment.
  EXPECT_EQ(dt::agent_answer("\x0b", seed, cert), "\x0c" + u32(1) + str(cert) + str(""));
}

TEST(DevTerminalAgent, SignsTheDataForItsCertificate) {
  const ssh::Seed seed = seed_of(7);
  const auto public_key = vesk::kit::age::ed25519_public_key(seed);
  const std::string cert = certificate_of(chars(public_key));
  const std::string data = str("the session's id") + "\x32" + str("user") + str("ssh-connection");
  // The sign request carries the key blob, the data and a flags word, here 0.
  const std::string answer = dt::agent_answer("\x0d" + str(cert) + str(data) + u32(0), seed, cert);
  // Ed25519 signatures are deterministic, so signing again with the same seed gives the exact
  // bytes to expect.
  const auto signature = vesk::kit::age::ed25519_sign(
      seed, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  // The signature is a string nested in a string, and names the plain key type rather than the
  // certificate's: 4 + 11 + 4 + 64 = 83 bytes inside the outer length.
  EXPECT_EQ(answer, "\x0e" + str(str("ssh-ed25519") + str(chars(signature))));
  EXPECT_TRUE(vesk::kit::age::ed25519_verify(
      public_key, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), signature));
}

TEST(DevTerminalAgent, FailsEveryOtherRequest) {
  const ssh::Seed seed = seed_of(7);
  const auto public_key = chars(vesk::kit::age::ed25519_public_key(seed));
  const std::string cert = certificate_of(public_key);
  const std::string data = str("data");
  struct Row {
    const char* name;
    std::string request;
  };
  // Each row departs from an accepted request in one respect. The bare key belongs to the same
  // seed, yet is refused because the blob is not the certificate. The length 0xFFFFFFFF would wrap
  // a 32-bit sum: 4 more makes 3, which would seem to fit.
  const Row rows[] = {
      {"empty", ""},
      {"identities with more after it", std::string("\x0b") + "x"},
      {"to sign for the bare key", "\x0d" + str(str("ssh-ed25519") + str(public_key)) + data + u32(0)},
      {"to sign for another certificate", "\x0d" + str(certificate_of(std::string(32, 'k'))) + data + u32(0)},
      {"to sign without flags", "\x0d" + str(cert) + data},
      {"to sign with more after the flags", "\x0d" + str(cert) + data + u32(0) + "x"},
      {"to sign, the data running past the end", "\x0d" + str(cert) + u32(1000) + "data"},
      {"to sign, the key running past the end", "\x0d" + u32(0xFFFFFFFF) + cert},
      {"to add a key", "\x11" + str("ssh-ed25519")},
      {"to lock", "\x16" + str("password")},
  };
  for (const Row& row : rows) EXPECT_EQ(dt::agent_answer(row.request, seed, cert), kFailure) << row.name;
}

// Returns one message without its length. A close, an error or a partial length all give "(end)";
// a body that stops early gives "(cut)".
std::string read_framed(int fd) {
  std::string head(4, '\0');
  if (::recv(fd, head.data(), 4, MSG_WAITALL) != 4) return "(end)";
  // The casts to unsigned keep a byte of 0x80 or more from being sign-extended and spoiling the
  // higher bits.
  const std::uint32_t length = static_cast<std::uint8_t>(head[0]) << 24 | static_cast<std::uint8_t>(head[1]) << 16 |
                               static_cast<std::uint8_t>(head[2]) << 8 | static_cast<std::uint8_t>(head[3]);
  std::string body(length, '\0');
  if (::recv(fd, body.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) return "(cut)";
  return body;
}

// What a session sends over its socket is answered there; once the agent goes, a session that is still waiting
// reads the end instead of waiting on.
TEST(DevTerminalAgent, AnswersOverItsSocketUntilItGoes) {
  const ssh::Seed seed = seed_of(9);
  const std::string cert = certificate_of(chars(vesk::kit::age::ed25519_public_key(seed)));
  // Optional, so that the agent can be destroyed in mid-test while the session's socket stays
  // open.
  std::optional<dt::KeyAgent> agent;
  agent.emplace(seed, cert);
  const int session = agent->session_socket();
  ASSERT_GE(session, 0);
  const std::string request = str("\x0b");
  ASSERT_EQ(::send(session, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(read_framed(session), dt::agent_answer("\x0b", seed, cert));
  const std::string half = u32(100) + "\x0d";  // a request the agent waits for the rest of
  ASSERT_EQ(::send(session, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  // The read that follows has no timeout: it returns only because destroying the agent closes the
  // other end.
  agent.reset();
  EXPECT_EQ(read_framed(session), "(end)");
  ::close(session);
}

}  // namespace
