// The tests' device socket server (tests/peers/device_socket_server.mjs: npm `ws`, hellos checked with
// nostr-tools): its event lines, its commands, and the signals a test stops, ends or restarts it with.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "tests/support/child_process.h"
#include "tests/support/waits.h"

namespace vesk::kit::device_agent::testing {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

class SocketServer {
 public:
  // On a fresh port, or on `port` (a server standing in for one that ended).
  explicit SocketServer(int on_port = 0) : child_(command(on_port)) {
    const auto first = next(seconds(20));
    if (!first) throw std::runtime_error("device socket server did not start");
    port = static_cast<int>(*first->find("port")->as_i64());
  }
  // The next event line, or none within the time.
  std::optional<json::Value> next(milliseconds limit) {
    const auto line = child_.read_line(limit);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }
  // Skips events until one of this kind.
  std::optional<json::Value> until(const std::string& kind, milliseconds limit = kestrin_test::kPatience) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
      auto e = next(duration_cast<milliseconds>(deadline - steady_clock::now()));
      if (e && *e->find("event")->if_string() == kind) return e;
    }
    return std::nullopt;
  }
  void command(const std::string& json_line) { child_.write(json_line + "\n"); }
  // Sends one text frame to the newest connection.
  void send(const std::string& text) {
    json::Value line = json::Value::object();
    line.set("op", "send");
    line.set("text", text);
    command(json::dump(line));
  }
  // The frames matching `wanted` that connection `n` and any later one sent, until `n` closed and a little after.
  std::size_t frames_until_closed(std::int64_t n, const std::function<bool(const std::string&)>& wanted,
                                  milliseconds limit = seconds(10)) {
    std::size_t count = 0;
    bool closed = false;
    const auto deadline = steady_clock::now() + limit;
    auto quiet_until = deadline;
    while (steady_clock::now() < std::min(deadline, quiet_until)) {
      const auto e = next(duration_cast<milliseconds>(std::min(deadline, quiet_until) - steady_clock::now()));
      if (!e || e->find("n")->as_i64() < n) continue;
      const std::string kind = *e->find("event")->if_string();
      if (kind == "closed" && e->find("n")->as_i64() == n && !closed) {
        closed = true;
        quiet_until = steady_clock::now() + milliseconds(30);  // a later connection's frames would come now
      }
      if (kind == "frame" && wanted(*e->find("text")->if_string())) ++count;
    }
    if (!closed) ADD_FAILURE() << "connection " << n << " never closed";
    return count;
  }

  int port = 0;

  // The server stops reading (SIGSTOP): what the device writes waits in the kernel's buffers. It is ended with
  // SIGKILL: what it never read is lost with it, as when a stopped server is restarted.
  void stop_reading() { child_.send_signal(SIGSTOP); }
  void kill() {
    child_.send_signal(SIGKILL);
    child_.wait(seconds(10));
  }

 private:
  static std::vector<std::string> command(int on_port) {
    std::vector<std::string> argv{"node", kestrin_test::peer_path("device_socket_server.mjs")};
    if (on_port != 0) argv.insert(argv.end(), {"--port", std::to_string(on_port)});
    return argv;
  }
  kestrin_test::ChildProcess child_;
};

}  // namespace vesk::kit::device_agent::testing
