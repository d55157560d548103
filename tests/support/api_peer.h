// Runs the scripted server API stand-in (tests/peers/api_server.js) on 127.0.0.1 for one test: scripted answers
// per method and path, and the log of every request as received.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin_test {

class ChildProcess;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ScriptedAnswer {
  ScriptedAnswer(int status = 200, std::string body = {}, HeaderList headers = {}, int delay_ms = 0)
      : status(status), body(std::move(body)), headers(std::move(headers)), delay_ms(delay_ms) {}
  // No answer at all: the connection is cut after `delay_ms`.
  static ScriptedAnswer dropped(int delay_ms = 0) {
    ScriptedAnswer answer(0, {}, {}, delay_ms);
    answer.drop = true;
    return answer;
  }
  // The body sent and the answer left open, as an event stream's is, until the client ends it.
  static ScriptedAnswer left_open(int status, std::string body, HeaderList headers = {}) {
    ScriptedAnswer answer(status, std::move(body), std::move(headers));
    answer.open = true;
    return answer;
  }
  // The same answer, then a second one on the same connection `delay_ms` later.
  ScriptedAnswer answered_twice(int spare_status, std::string spare_body, int delay_ms = 0) const {
    ScriptedAnswer answer = *this;
    answer.spare_status = spare_status;
    answer.spare_body = std::move(spare_body);
    answer.spare_delay_ms = delay_ms;
    return answer;
  }
  int status;
  std::string body;
  HeaderList headers;
  int delay_ms;
  bool drop = false;
  bool open = false;
  int spare_status = 0;  // 0: answered once
  std::string spare_body;
  int spare_delay_ms = 0;
};

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  HeaderList headers;  // in the order sent, names as sent
  std::string body;    // the bytes as sent
  double at_ms = 0;    // the peer's monotonic clock
  int client_port = 0;  // the port of the connection it came on: one connection, one port
  // Whether an "authorization: Nostr …" header verified as a kind-27235 event for this request (none: no such
  // header), and whether a JSON body's "event" verified (none: no such member).
  std::optional<bool> nostr_auth;
  std::optional<bool> event_valid;
  std::string http_version;  // "1.1", "2.0"

  // The target without its query.
  std::string path() const { return target.substr(0, target.find('?')); }
  // The first value of a header, its name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// One frame the peer sends on a socket, `delay_ms` after the one before.
struct SocketFrame {
  enum class Kind { Text, Sealed, Binary };
  static SocketFrame text(std::string text, int delay_ms = 0) { return {Kind::Text, std::move(text), delay_ms}; }
  // Sealed by the peer as the rescue agent (set_agent): {"ct":<base64>,"n":k,"type":"sealed"}.
  static SocketFrame sealed(std::string plaintext, int delay_ms = 0) {
    return {Kind::Sealed, std::move(plaintext), delay_ms};
  }
  static SocketFrame binary(std::string bytes, int delay_ms = 0) { return {Kind::Binary, std::move(bytes), delay_ms}; }
  // The same frame sent `count` times, as fast as the connection takes them.
  SocketFrame times(int count) const {
    SocketFrame many = *this;
    many.repeat = count;
    return many;
  }
  // A text frame of its text `count` times over (a large frame without a large script).
  SocketFrame copies(int count) const {
    SocketFrame long_one = *this;
    long_one.copied = count;
    return long_one;
  }
  Kind kind = Kind::Text;
  std::string data;
  int delay_ms = 0;
  int repeat = 1;
  int copied = 1;
};

// What the peer does with one socket connection: refuses the upgrade with `refuse` (when not 0), or sends the
// frames, then closes with `close` (code, reason; code 0 sends no status) or cuts the connection (`drop`), or stays open.
struct SocketPlay {
  SocketPlay(int refuse = 0, std::vector<SocketFrame> frames = {},
             std::optional<std::pair<int, std::string>> close = std::nullopt, int close_delay_ms = 0, bool drop = false)
      : refuse(refuse), frames(std::move(frames)), close(std::move(close)), close_delay_ms(close_delay_ms), drop(drop) {}
  int refuse = 0;
  std::vector<SocketFrame> frames;
  std::optional<std::pair<int, std::string>> close;
  int close_delay_ms = 0;
  bool drop = false;
};

// One entry of the peer's socket log.
struct SocketEvent {
  std::string event;  // "open", "message", "close", "refused"
  std::string target;
  double at_ms = 0;
  std::string text;                  // message: the text as received
  bool binary = false;               // message
  std::optional<std::string> plain;  // message: the plaintext, when it opened as a sealed frame of the agent
  int code = 0;                      // close
  std::string reason;                // close
  HeaderList headers;                // open, refused: the upgrade request's headers as sent

  // The first value of an upgrade header, its name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class ApiPeer {
 public:
  // HTTPS with this certificate and key, offering HTTP/2 and HTTP/1.1 in ALPN as most front ends do (no sockets).
  struct Tls {
    std::string cert;
    std::string key;
  };

  ApiPeer();
  explicit ApiPeer(const Tls& tls);
  ~ApiPeer();
  ApiPeer(const ApiPeer&) = delete;
  ApiPeer& operator=(const ApiPeer&) = delete;

  int port() const { return port_; }
  std::string base() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_); }

  // Replaces the script of a method ("*" for every method) and path: the answers in turn, the last repeating.
  void script(std::string_view method, std::string_view path, const std::vector<ScriptedAnswer>& answers);
  void script(std::string_view method, std::string_view path, int status, std::string body = {}) {
    script(method, path, std::vector<ScriptedAnswer>{ScriptedAnswer(status, std::move(body))});
  }
  // Every request received so far (control paths aside), in order.
  std::vector<ReceivedRequest> requests();
  // Forgets the scripts, the logs and the agent, and drops every open socket.
  void reset();
  // Ends the connections of the served port, as a server that lets idle ones go (with Tls: every one).
  void end_connections();
  // Makes the peer the rescue agent of a grant: the server's Ed25519 seed, the app's X25519 public key and the
  // grant id, each 64 hex digits. It then seals as the agent and opens what the app seals.
  void set_agent(std::string_view eph_seed_hex, std::string_view app_public_hex, std::string_view grant_id_hex);

  // Replaces the socket script of a path: the connections in turn, the last repeating.
  void script_socket(std::string_view path, const std::vector<SocketPlay>& connections);
  // Plays `what` now on every open socket of the path; how many there were.
  int socket_send(std::string_view path, const SocketPlay& what);
  // The socket log so far.
  std::vector<SocketEvent> socket_events();

 private:
  std::string control(std::string_view method, std::string_view path, std::string_view body);

  void start(std::vector<std::string> argv);

  std::unique_ptr<ChildProcess> child_;
  bool tls_ = false;
  int port_ = 0;
  int control_port_ = 0;  // the controls' plain port: the served one, or its own with Tls
};

}  // namespace kestrin_test
