// Runs the scripted event-stream server (tests/peers/sse_server.py, Python's http.server) on 127.0.0.1 for one
// test: scripted answers in turn, and the log of every request and of every held connection the client closed.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrin_test {

class ChildProcess;

struct SseAnswer {
  SseAnswer(int status = 200, std::vector<std::string> lines = {}, int line_delay_ms = 0, long long big_line_bytes = 0,
            bool hold = false, bool head = true)
      : status(status), lines(std::move(lines)), line_delay_ms(line_delay_ms), big_line_bytes(big_line_bytes),
        hold(hold), head(head) {}
  int status = 200;
  std::vector<std::string> lines;
  int line_delay_ms = 0;
  long long big_line_bytes = 0;  // a first line "data: " + that many "a"
  bool hold = false;             // keep the connection open and silent after the lines
  bool head = true;              // false: never answer
  bool drop = false;             // close the connection at once, with no answer
  int chunk_bytes = 0;           // send the lines' bytes in pieces this long, cutting through lines
  int chunk_delay_ms = 0;        // the pause between two pieces
  bool latin1 = false;           // each character of the lines goes out as one byte: "\u00ff" as 0xFF
};

struct SseEvent {
  std::string event;  // "request" or "closed"
  std::string target;
  double at_ms = 0;   // the peer's monotonic clock
  std::vector<std::pair<std::string, std::string>> headers;
};

class SsePeer {
 public:
  SsePeer();
  ~SsePeer();
  SsePeer(const SsePeer&) = delete;
  SsePeer& operator=(const SsePeer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void script(const std::vector<SseAnswer>& answers);
  std::vector<SseEvent> events();
  std::vector<SseEvent> requests();
  // The peer's clock now.
  double now_ms();
  void reset();

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace kestrin_test
