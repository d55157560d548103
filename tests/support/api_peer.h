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
  int status;
  std::string body;
  HeaderList headers;
  int delay_ms;
};

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  HeaderList headers;  // in the order sent, names as sent
  std::string body;    // the bytes as sent

  // The target without its query.
  std::string path() const { return target.substr(0, target.find('?')); }
  // The first value of a header, its name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class ApiPeer {
 public:
  ApiPeer();
  ~ApiPeer();
  ApiPeer(const ApiPeer&) = delete;
  ApiPeer& operator=(const ApiPeer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replaces the script of a method ("*" for every method) and path: the answers in turn, the last repeating.
  void script(std::string_view method, std::string_view path, const std::vector<ScriptedAnswer>& answers);
  void script(std::string_view method, std::string_view path, int status, std::string body = {}) {
    script(method, path, std::vector<ScriptedAnswer>{ScriptedAnswer(status, std::move(body))});
  }
  // Every request received so far (control paths aside), in order.
  std::vector<ReceivedRequest> requests();
  // Forgets the scripts and the log.
  void reset();

 private:
  std::string control(std::string_view method, std::string_view path, std::string_view body);

  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace kestrin_test
