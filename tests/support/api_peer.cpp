/*
 * Drives the scripted peer process over plain HTTP on the loopback address. A constructor spawns
 * the Node script and learns its ports from the one line the script prints, so no control call can
 * go out before that line is read. Scripts, frames and agent setup are turned into JSON and sent
 * to paths under /_peer/, each call on a fresh connection. Logs come back the same way as JSON
 * arrays and are unpacked into plain structs. Failures of the exchange surface as
 * std::runtime_error, which fails the test that made the call.
 */
#include "tests/support/api_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "kit/crypto/base64.h"
#include "kit/json/json.h"
#include "tests/support/child_process.h"

namespace kestrin_test {
namespace {

namespace json = vesk::kit::json;

// For members a log entry must have: an absent or non-string one throws with its name instead of
// passing as empty text. The reference points into `v`, so it must not outlive the parsed value.
const std::string& text_member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  if (m == nullptr || m->if_string() == nullptr) throw std::runtime_error("api peer log: no " + std::string(name));
  return *m->if_string();
}

// One request on a connection of its own; the answer body. Bounded by a 10 s wait for each read.
std::string control_exchange(int port, const std::string& request) {
  // Close-on-exec keeps the descriptor out of child processes that tests spawn; an inherited copy
  // would hold the connection open after the close here.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("api peer: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // Every failure past this point must reach the close in the handler before it is rethrown,
  // otherwise each failed control call would leak a descriptor.
  try {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("api peer: connect");
    }
    // send may accept only part of the request, so the loop resumes at `sent`. MSG_NOSIGNAL makes
    // a peer that has gone away show up as a failed send rather than a SIGPIPE.
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("api peer: send");
      sent += static_cast<std::size_t>(n);
    }
    char chunk[65536];
    // The end of the answer is the peer closing the connection, not a length header. This relies
    // on the "Connection: close" that control() sends; on a kept-alive connection the loop would
    // wait out the poll and throw although the answer had arrived.
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) throw std::runtime_error("api peer: no answer");
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0) throw std::runtime_error("api peer: recv");
      if (n == 0) break;
      answer.append(chunk, static_cast<std::size_t>(n));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  const auto head_end = answer.find("\r\n\r\n");
  // The 12 characters cover version and status code, so another success such as 204 also counts as
  // failure. An empty answer fails here too, and the message quotes just the status line.
  if (answer.compare(0, 12, "HTTP/1.1 200") != 0 || head_end == std::string::npos) {
    throw std::runtime_error("api peer control failed: " + answer.substr(0, answer.find("\r\n")));
  }
  return answer.substr(head_end + 4);
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> SocketEvent::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

ApiPeer::ApiPeer() { start({"node", peer_path("api_server.js")}); }

ApiPeer::ApiPeer(const Tls& tls) : tls_(true) {
  start({"node", peer_path("api_server.js"), "--tls", tls.cert, tls.key});
}

// Waits up to 20 s for the first line of output, a JSON object with an integer "port". If this
// throws, the constructor fails and `child_` is destroyed as a member, which ends the process.
void ApiPeer::start(std::vector<std::string> argv) {
  child_ = std::make_unique<ChildProcess>(std::move(argv));
  const auto line = child_->read_line(std::chrono::seconds(20));
  if (!line) throw std::runtime_error("api peer did not start");
  const json::Value started = json::parse(*line);
  const json::Value* port = started.find("port");
  if (port == nullptr || !port->as_i64()) throw std::runtime_error("api peer: " + *line);
  port_ = static_cast<int>(*port->as_i64());
  const json::Value* control_port = started.find("control_port");
  // {"port":4000} puts the controls on 4000 as well; {"port":4000,"control_port":4001} sends them
  // to 4001 while tests talk to 4000. control_exchange speaks no TLS, so a TLS peer needs the
  // second form.
  control_port_ = control_port != nullptr && control_port->as_i64() ? static_cast<int>(*control_port->as_i64()) : port_;
}

// Defaulted here because the header only forward-declares ChildProcess, and unique_ptr needs the
// complete type to delete it.
ApiPeer::~ApiPeer() = default;

std::string ApiPeer::control(std::string_view method, std::string_view path, std::string_view body) {
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n";
  request.append(body);
  return control_exchange(control_port_, request);
}

void ApiPeer::script(std::string_view method, std::string_view path, const std::vector<ScriptedAnswer>& answers) {
  json::Value list = json::Value::array();
  for (const ScriptedAnswer& a : answers) {
    json::Value headers = json::Value::array();
    // Pairs in an array, not an object, so that order and repeated names survive.
    for (const auto& [name, value] : a.headers) headers.push(json::Array{name, value});
    json::Value answer = json::Value::object();
    answer.set("status", a.status);
    answer.set("headers", std::move(headers));
    // Base64 lets a body hold bytes that are not valid JSON text.
    answer.set("body_base64", vesk::kit::base64::encode(std::string_view(a.body)));
    answer.set("delay_ms", a.delay_ms);
    if (a.drop) answer.set("drop", true);
    if (a.open) answer.set("open", true);
    if (a.spare_status != 0) {
      json::Value spare = json::Value::object();
      spare.set("status", a.spare_status);
      spare.set("body", a.spare_body);
      spare.set("delay_ms", a.spare_delay_ms);
      answer.set("twice", std::move(spare));
    }
    list.push(std::move(answer));
  }
  json::Value script = json::Value::object();
  script.set("method", method);
  script.set("path", path);
  script.set("answers", std::move(list));
  control("PUT", "/_peer/script", json::dump(script));
}

// Method, target and body are required and throw when missing; the later members keep their
// defaults when absent or of another type.
std::vector<ReceivedRequest> ApiPeer::requests() {
  const json::Value log = json::parse(control("GET", "/_peer/log", ""));
  std::vector<ReceivedRequest> out;
  for (const json::Value& entry : *log.if_array()) {
    ReceivedRequest r;
    r.method = text_member(entry, "method");
    r.target = text_member(entry, "target");
    for (const json::Value& pair : *entry.find("headers")->if_array()) {
      const json::Array& both = *pair.if_array();
      r.headers.emplace_back(*both.at(0).if_string(), *both.at(1).if_string());
    }
    const auto body = vesk::kit::base64::decode(text_member(entry, "body_base64"));
    if (!body) throw std::runtime_error("api peer log: body is not base64");
    r.body.assign(body->begin(), body->end());
    if (const json::Value* at = entry.find("at_ms")) r.at_ms = at->as_f64().value_or(0);
    if (const json::Value* port = entry.find("client_port"))
      r.client_port = static_cast<int>(port->as_i64().value_or(0));
    // Set only from a real boolean, so a test can tell "nothing to verify" (empty) from "did not
    // verify" (false).
    if (const json::Value* auth = entry.find("nostr_auth"); auth != nullptr && auth->is_bool()) {
      r.nostr_auth = *auth->if_bool();
    }
    if (const json::Value* valid = entry.find("event_valid"); valid != nullptr && valid->is_bool()) {
      r.event_valid = *valid->if_bool();
    }
    if (const json::Value* version = entry.find("http_version"); version != nullptr && version->if_string()) {
      r.http_version = *version->if_string();
    }
    out.push_back(std::move(r));
  }
  return out;
}

void ApiPeer::reset() { control("POST", "/_peer/reset", ""); }

void ApiPeer::end_connections() { control("POST", "/_peer/end-connections", ""); }

void ApiPeer::set_agent(std::string_view eph_seed_hex, std::string_view app_public_hex, std::string_view grant_id_hex) {
  json::Value setup = json::Value::object();
  setup.set("eph_seed_hex", eph_seed_hex);
  setup.set("app_public_hex", app_public_hex);
  setup.set("grant_id_hex", grant_id_hex);
  control("PUT", "/_peer/agent", json::dump(setup));
}

namespace {

// Shared by script_socket and socket_send. A refusal stands alone: frames and ending are left out,
// since no socket opens to play them on.
json::Value play_json(const SocketPlay& play) {
  json::Value out = json::Value::object();
  if (play.refuse != 0) {
    out.set("refuse", play.refuse);
    return out;
  }
  json::Value frames = json::Value::array();
  for (const SocketFrame& f : play.frames) {
    json::Value frame = json::Value::object();
    switch (f.kind) {
      case SocketFrame::Kind::Text:
        frame.set("text", f.data);
        break;
      case SocketFrame::Kind::Sealed:
        frame.set("sealed", f.data);
        break;
      case SocketFrame::Kind::Binary:
        frame.set("binary_base64", vesk::kit::base64::encode(std::string_view(f.data)));
        break;
    }
    frame.set("delay_ms", f.delay_ms);
    // Sent only above 1: times(3) gives "times":3, while a single frame carries no such member.
    if (f.repeat > 1) frame.set("times", f.repeat);
    if (f.copied > 1) frame.set("copies", f.copied);
    frames.push(std::move(frame));
  }
  out.set("frames", std::move(frames));
  // A cut wins over a close when both are set, and `close_delay_ms` delays whichever applies. With
  // neither, no ending is sent.
  if (play.drop) {
    out.set("drop", true);
    out.set("drop_delay_ms", play.close_delay_ms);
  } else if (play.close) {
    json::Value close = json::Value::object();
    close.set("code", play.close->first);
    close.set("reason", play.close->second);
    close.set("delay_ms", play.close_delay_ms);
    out.set("close", std::move(close));
  }
  return out;
}

}  // namespace

void ApiPeer::script_socket(std::string_view path, const std::vector<SocketPlay>& connections) {
  json::Value list = json::Value::array();
  for (const SocketPlay& play : connections) list.push(play_json(play));
  json::Value script = json::Value::object();
  script.set("path", path);
  script.set("connections", std::move(list));
  control("PUT", "/_peer/socket", json::dump(script));
}

// Sends one play with the path added to the same object, and reads the count from the answer's
// "sockets", taking 0 if that is not an integer.
int ApiPeer::socket_send(std::string_view path, const SocketPlay& what) {
  json::Value play = play_json(what);
  play.set("path", path);
  const json::Value answer = json::parse(control("POST", "/_peer/socket-send", json::dump(play)));
  return static_cast<int>(answer.find("sockets")->as_i64().value_or(0));
}

std::vector<SocketEvent> ApiPeer::socket_events() {
  const json::Value log = json::parse(control("GET", "/_peer/socket-log", ""));
  std::vector<SocketEvent> out;
  for (const json::Value& entry : *log.if_array()) {
    SocketEvent e;
    e.event = text_member(entry, "event");
    e.target = text_member(entry, "target");
    e.at_ms = entry.find("at_ms")->as_f64().value_or(0);
    if (const json::Value* v = entry.find("text"); v && v->if_string()) e.text = *v->if_string();
    if (const json::Value* v = entry.find("binary"); v && v->if_bool()) e.binary = *v->if_bool();
    if (const json::Value* v = entry.find("plain"); v && v->if_string()) e.plain = *v->if_string();
    if (const json::Value* v = entry.find("code")) e.code = static_cast<int>(v->as_i64().value_or(0));
    if (const json::Value* v = entry.find("reason"); v && v->if_string()) e.reason = *v->if_string();
    if (const json::Value* v = entry.find("headers"); v && v->if_array()) {
      for (const json::Value& pair : *v->if_array()) {
        const json::Array* both = pair.if_array();
        // A malformed header pair is skipped, so the rest of the event is still reported.
        if (both == nullptr || both->size() != 2 || !(*both)[0].if_string() || !(*both)[1].if_string()) continue;
        e.headers.emplace_back(*(*both)[0].if_string(), *(*both)[1].if_string());
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kestrin_test
