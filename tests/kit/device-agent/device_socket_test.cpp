// The device agent on a real device socket (npm `ws`, hellos checked with nostr-tools): the hello per
// connection, a restart close and its quick reconnect, and a stop that returns while the box floods pings.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kit/device-agent/device_agent.h"
#include "kit/device-agent/host.h"
#include "kit/json/json.h"
#include "tests/kit/device-agent/frames.h"
#include "tests/kit/device-agent/recorder.h"
#include "tests/kit/device-caps/helpers.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace vesk::kit::device_agent {
namespace {

using namespace std::chrono;
using namespace testing;

class SocketServer {
 public:
  SocketServer() : child_({"node", kestrin_test::peer_path("device_socket_server.mjs")}) {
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
  std::optional<json::Value> until(const std::string& kind, milliseconds limit = seconds(10)) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
      auto e = next(duration_cast<milliseconds>(deadline - steady_clock::now()));
      if (e && *e->find("event")->if_string() == kind) return e;
    }
    return std::nullopt;
  }
  void command(const std::string& json_line) { child_.write(json_line + "\n"); }
  // The frames of type `type` connection `n` sent until it closed.
  std::size_t frames_until_closed(std::int64_t n, const std::string& type, milliseconds limit = seconds(10)) {
    std::size_t count = 0;
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
      const auto e = next(duration_cast<milliseconds>(deadline - steady_clock::now()));
      if (!e || e->find("n")->as_i64() != n) continue;
      const std::string kind = *e->find("event")->if_string();
      if (kind == "closed") return count;
      if (kind == "frame" && *json::parse(*e->find("text")->if_string()).find("type")->if_string() == type) ++count;
    }
    ADD_FAILURE() << "connection " << n << " never closed";
    return count;
  }

  int port = 0;

 private:
  kestrin_test::ChildProcess child_;
};

TEST(DeviceAgentSocket, HelloPerConnectionRestartAndStop) {
  SocketServer server;
  testing_support::TempFolder tmp;
  auto recorder = std::make_shared<Recorder>();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  auto agent = DeviceAgent::create(DeviceKey::from_hex(std::string(device_caps::testing::kDeviceSecret)),
                                   DeviceAgentConfig{base, std::string(device_caps::testing::kPersonKey),
                                                     std::string(device_caps::testing::kOwnerKey), "Mac",
                                                     (tmp / "home").string(), {}, "D", (tmp / "state").string(), "1.0",
                                                     "linux"},
                                   std::make_shared<FakePlatform>(recorder), std::make_shared<RecordingUi>(recorder));
  ASSERT_TRUE(agent->start());
  ASSERT_TRUE(server.until("connected"));
  auto hello = server.until("frame");
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello->find("hello_ok"), json::Value(true)) << json::dump(*hello);
  auto head = server.until("frame");
  ASSERT_TRUE(head);
  EXPECT_EQ(*head->find("text")->if_string(), R"({"v":1,"type":"chain_head","head":"","count":0})");
  EXPECT_FALSE(recorder->wait_for("connection true").empty());
  EXPECT_TRUE(agent->is_online());

  recorder->take();
  server.command(R"({"op":"close","code":1012})");
  ASSERT_TRUE(server.until("closed"));
  const auto closed_at = steady_clock::now();
  EXPECT_FALSE(recorder->wait_for("connection false").empty());
  ASSERT_TRUE(server.until("connected"));
  const auto gap = steady_clock::now() - closed_at;
  EXPECT_GE(gap, milliseconds(200));
  EXPECT_LT(gap, milliseconds(2000));
  hello = server.until("frame");
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello->find("hello_ok"), json::Value(true));

  server.command(R"({"op":"flood","count":20000})");
  std::this_thread::sleep_for(milliseconds(200));
  const auto stop_at = steady_clock::now();
  agent->stop();
  EXPECT_LT(steady_clock::now() - stop_at, seconds(1));
  EXPECT_FALSE(agent->is_online());
  ASSERT_TRUE(server.until("closed", seconds(5)));
  EXPECT_FALSE(server.until("connected", milliseconds(800))) << "nothing reconnects after stop";
}

// How many frames of a type the state file keeps waiting.
std::size_t on_file(const testing_support::TempFolder& tmp, const std::string& type) {
  const auto persisted = read_persisted(testing_support::slurp(tmp / "state" / kStateFile));
  if (!persisted) return 0;
  std::size_t count = 0;
  for (const auto& text : persisted->outbox) count += *json::parse(text).find("type")->if_string() == type;
  return count;
}

// The person's frame as the connection ends: the agent stopped or released right after the act, with the socket's
// thread idle or busy reading a 4 MiB frame from the box. Each round the frame is at the box or waits in the state
// file, exactly once. Racy: ten rounds a cell, so that a loss seen once in ten cannot pass.
TEST(DeviceAgentSocket, ThePersonsFrameReachesTheBoxOrWaitsInTheStateFile) {
  SocketServer server;
  struct Act {
    const char* name;
    const char* frame;
    std::function<void(DeviceAgent&)> run;
  };
  const Act acts[] = {
      {"answer", "consent_reply", [](DeviceAgent& a) { a.answer("r1", DeviceChoice::AllowOnce); }},
      {"stop_everything", "stop_everything", [](DeviceAgent& a) { a.stop_everything(); }},
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  for (const Act& act : acts) {
    for (const bool busy : {false, true}) {
      for (const bool release : {false, true}) {
        std::size_t at_box = 0;
        for (int round = 0; round < 10; ++round) {
          SCOPED_TRACE(std::string(act.name) + (busy ? " busy" : " idle") + (release ? " release " : " stop ") +
                       std::to_string(round));
          testing_support::TempFolder tmp;
          auto recorder = std::make_shared<Recorder>();
          auto agent = DeviceAgent::create(
              DeviceKey::from_hex(std::string(device_caps::testing::kDeviceSecret)),
              DeviceAgentConfig{base, std::string(device_caps::testing::kPersonKey),
                                std::string(device_caps::testing::kOwnerKey), "Mac", (tmp / "home").string(), {}, "D",
                                (tmp / "state").string(), "1.0", "linux"},
              std::make_shared<FakePlatform>(recorder), std::make_shared<RecordingUi>(recorder));
          ASSERT_TRUE(agent->start());
          const auto connected = server.until("connected");
          ASSERT_TRUE(connected);
          const std::int64_t n = *connected->find("n")->as_i64();
          ASSERT_FALSE(recorder->wait_for("connection true").empty());
          server.command(json::dump(json::Value::object()
                                        .set("op", "send")
                                        .set("text", request_frame("r1", "device.clipboard.read",
                                                                   device_caps::Resource::Clipboard{}))));
          ASSERT_FALSE(recorder->wait_for("show_prompt r1").empty());
          if (busy) {
            server.command(R"({"op":"big","bytes":4194304})");
            std::this_thread::sleep_for(milliseconds(round % 4));
          }
          act.run(*agent);
          if (release) {
            agent = {};
          } else {
            agent->stop();
          }
          const std::size_t box = server.frames_until_closed(n, act.frame);
          const std::size_t file = on_file(tmp, act.frame);
          EXPECT_EQ(box + file, 1u) << "at the box " << box << ", in the state file " << file;
          at_box += box;
        }
        RecordProperty(std::string(act.name) + (busy ? "_busy" : "_idle") + (release ? "_release" : "_stop"),
                       static_cast<int>(at_box));
      }
    }
  }
}

}  // namespace
}  // namespace vesk::kit::device_agent
