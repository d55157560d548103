/*
 * Starts a Python event-stream server as a child process and steers it over plain HTTP. The
 * constructor learns the port from the child's first output line, and base() turns it into the
 * address that script(), events() and reset() send their control requests to, under /_peer/. The
 * script and the log are held by the peer, so events() fetches the log anew on each call and
 * requests() filters such a fetch.
 */
#include "tests/support/sse_peer.h"

#include <chrono>
#include <stdexcept>

#include "kit/json/json.h"
#include "kit/net/http.h"
#include "tests/support/child_process.h"

namespace kestrin_test {
namespace {

namespace json = vesk::kit::json;
namespace http = vesk::kit::http;

}  // namespace

SsePeer::SsePeer() {
  child_ = std::make_unique<ChildProcess>(std::vector<std::string>{"python3", peer_path("sse_server.py")});
  const auto line = child_->read_line(std::chrono::seconds(20));
  if (!line) throw std::runtime_error("sse peer did not start");
  // The number starts right after the 7 characters of "port":, so {"port": 4312} gives 4312: stoi
  // skips the blank and stops at the brace.
  const auto at = line->find("\"port\":");
  if (at == std::string::npos) throw std::runtime_error("sse peer: " + *line);
  port_ = std::stoi(line->substr(at + 7));
}

// Defined here, where ChildProcess is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
SsePeer::~SsePeer() = default;

void SsePeer::script(const std::vector<SseAnswer>& answers) {
  json::Value list = json::Value::array();
  for (const SseAnswer& a : answers) {
    json::Value answer = json::Value::object();
    answer.set("status", a.status);
    json::Value lines = json::Value::array();
    for (const auto& l : a.lines) lines.push(l);
    answer.set("lines", std::move(lines));
    answer.set("line_delay_ms", a.line_delay_ms);
    answer.set("big_line_bytes", a.big_line_bytes);
    // drop wins when hold is set too.
    answer.set("then", a.drop ? "drop" : a.hold ? "hold" : "close");
    answer.set("head", a.head);
    answer.set("chunk_bytes", a.chunk_bytes);
    answer.set("chunk_delay_ms", a.chunk_delay_ms);
    answer.set("latin1", a.latin1);
    list.push(std::move(answer));
  }
  json::Value body = json::Value::object();
  body.set("answers", std::move(list));
  const std::string text = json::dump(body);
  if (!http::exchange("PUT", base() + "/_peer/script", {}, text).ok()) throw std::runtime_error("sse peer script");
}

std::vector<SseEvent> SsePeer::events() {
  const auto answer = http::exchange("GET", base() + "/_peer/log", {}, std::nullopt);
  const json::Value log = json::parse(answer.body);
  std::vector<SseEvent> out;
  for (const json::Value& entry : *log.if_array()) {
    SseEvent e;
    e.event = *entry.find("event")->if_string();
    e.target = *entry.find("target")->if_string();
    e.at_ms = entry.find("at_ms")->as_f64().value_or(0);
    // An entry without headers keeps an empty list. Pairs, not a map, keep repeated names and
    // their order.
    if (const json::Value* headers = entry.find("headers")) {
      for (const json::Value& pair : *headers->if_array()) {
        e.headers.emplace_back(*pair.if_array()->at(0).if_string(), *pair.if_array()->at(1).if_string());
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<SseEvent> SsePeer::requests() {
  std::vector<SseEvent> out;
  for (auto& e : events()) {
    if (e.event == "request") out.push_back(std::move(e));
  }
  return out;
}

double SsePeer::now_ms() {
  // The log's clock is the peer's monotonic clock, which this process shares (CLOCK_MONOTONIC).
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SsePeer::reset() { http::exchange("POST", base() + "/_peer/reset", {}, std::string_view()); }

}  // namespace kestrin_test
