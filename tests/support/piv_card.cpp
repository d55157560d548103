/*
 * Drives a card program in a child process over two channels. Control requests go as one JSON line
 * on the child's stdin and are answered by one line on its stdout, all through control(), which
 * turns a reported error into an exception. Card commands go over loopback TCP to the port the
 * child prints at its start, with a four-byte big-endian length before each message in either
 * direction. A transport from connect() has its own socket and takes only the port from the
 * PivCard.
 */
#include "tests/support/piv_card.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "kit/crypto/hex.h"
#include "kit/json/json.h"
#include "tests/support/child_process.h"

namespace kestrin_test {
namespace {

namespace json = vesk::kit::json;
using kestrin::PivError;

// Limits each poll, not the whole answer: the wait starts afresh after every piece that arrives.
constexpr int kWaitMs = 10'000;

// For failures once connected; a socket or connect that fails in the constructor throws
// runtime_error instead.
PivError transport_error(const std::string& what) { return PivError{PivError::Transport{"card connection: " + what}}; }

class SocketTransport final : public kestrin::PivTransport {
 public:
  explicit SocketTransport(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("piv card: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor that throws runs no destructor, so the descriptor is closed here first.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("piv card: connect");
    }
  }
  ~SocketTransport() override { ::close(fd_); }

  std::vector<std::uint8_t> transmit(std::vector<std::uint8_t> apdu) override {
    std::vector<std::uint8_t> frame = length_of(apdu.size());
    frame.insert(frame.end(), apdu.begin(), apdu.end());
    std::fill(apdu.begin(), apdu.end(), 0);
    // The result is held back so that a failed send still reaches the fill of the frame before the
    // throw.
    const bool sent = write_all(frame);
    std::fill(frame.begin(), frame.end(), 0);
    if (!sent) throw transport_error("send failed");
    const std::vector<std::uint8_t> head = read_exact(4);
    // Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would not fit
    // an int. The head 00 00 01 02 gives 258; a size of 0 gives an empty answer without another
    // wait.
    const std::size_t size = std::size_t{head[0]} << 24 | std::size_t{head[1]} << 16 | std::size_t{head[2]} << 8 | head[3];
    return read_exact(size);
  }

 private:
  static std::vector<std::uint8_t> length_of(std::size_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
  }
  bool write_all(const std::vector<std::uint8_t>& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed
      // connection an error return rather than a SIGPIPE.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::vector<std::uint8_t> read_exact(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    // TCP keeps no message boundaries, so an answer can arrive in pieces. A close before all `n`
    // bytes are in throws; a short answer is never returned.
    for (std::size_t got = 0; got < n;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kWaitMs) <= 0) throw transport_error("no answer");
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) throw transport_error("closed");
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

  int fd_ = -1;
};

std::string hex2(std::uint8_t byte) { return vesk::kit::crypto::to_hex(std::vector<std::uint8_t>{byte}); }

}  // namespace

PivCard::PivCard() {
  child_ = std::make_unique<ChildProcess>(std::vector<std::string>{"python3", peer_path("piv_card.py")});
  const auto line = child_->read_line(std::chrono::seconds(20));
  if (!line) throw std::runtime_error("piv card did not start");
  // The port line is taken off stdout here, so that the next line read is the answer to the first
  // control request.
  port_ = static_cast<int>(*json::parse(*line).find("port")->as_i64());
}

// Defined here because the header only declares ChildProcess, and unique_ptr needs the complete
// type to delete it.
PivCard::~PivCard() = default;

// Requests and answers are paired by order alone: each request must be answered by exactly one
// line, or the next call would read the wrong one.
json::Value PivCard::control(const json::Value& request) {
  child_->write(json::dump(request) + "\n");
  const auto line = child_->read_line(std::chrono::seconds(20));
  if (!line) throw std::runtime_error("piv card: no control answer");
  json::Value answer = json::parse(*line);
  if (const json::Value* error = answer.find("error")) throw std::runtime_error("piv card: " + json::dump(*error));
  return answer;
}

std::map<std::uint8_t, std::vector<std::uint8_t>> PivCard::setup(json::Value request) {
  request.set("op", "setup");
  const json::Value answer = control(request);
  std::map<std::uint8_t, std::vector<std::uint8_t>> keys;
  for (const auto& [slot, point] : *answer.find("keys")->if_object()) {
    // Slot names are parsed as hex: "9d" becomes the key 0x9d, which is 157.
    keys[static_cast<std::uint8_t>(std::stoi(slot, nullptr, 16))] = vesk::kit::crypto::from_hex(*point.if_string());
  }
  return keys;
}

void PivCard::fault_answer(std::string answer_hex, std::optional<std::uint8_t> ins, std::optional<std::uint8_t> p2,
                           int times) {
  json::Value request = json::Value::object();
  request.set("op", "fault");
  request.set("answer", std::move(answer_hex));
  request.set("times", times);
  // An absent filter is left out of the request, not sent as null.
  if (ins) request.set("ins", hex2(*ins));
  if (p2) request.set("p2", hex2(*p2));
  control(request);
}

// Sends the same request as fault_answer(), but with a null `times` in place of a count and no
// `ins` or `p2` to narrow it.
void PivCard::fault_forever(std::string answer_hex) {
  json::Value request = json::Value::object();
  request.set("op", "fault");
  request.set("answer", std::move(answer_hex));
  request.set("times", nullptr);
  control(request);
}

// The hex text is passed on as given; nothing here decodes or checks it.
void PivCard::raw_metadata(std::uint8_t slot, std::string hex) {
  json::Value request = json::Value::object();
  request.set("op", "metadata");
  request.set("slot", hex2(slot));
  request.set("hex", std::move(hex));
  control(request);
}

// Goes over the control channel, so a test can get the expected secret without opening a
// transport.
std::vector<std::uint8_t> PivCard::card_ecdh(std::uint8_t slot, const std::vector<std::uint8_t>& point) {
  json::Value request = json::Value::object();
  request.set("op", "ecdh");
  request.set("slot", hex2(slot));
  request.set("point", vesk::kit::crypto::to_hex(point));
  return vesk::kit::crypto::from_hex(*control(request).find("x")->if_string());
}

std::vector<CardExchange> PivCard::log() {
  json::Value request = json::Value::object();
  request.set("op", "log");
  const json::Value answer = control(request);
  std::vector<CardExchange> out;
  for (const json::Value& entry : *answer.find("log")->if_array()) {
    out.push_back({*entry.find("apdu")->if_string(), *entry.find("answer")->if_string()});
  }
  return out;
}

void PivCard::clear_log() {
  json::Value request = json::Value::object();
  request.set("op", "clear_log");
  control(request);
}

// The socket closes when the last shared_ptr to the transport goes.
std::shared_ptr<kestrin::PivTransport> PivCard::connect() { return std::make_shared<SocketTransport>(port_); }

}  // namespace kestrin_test
