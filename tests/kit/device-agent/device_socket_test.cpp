// The device agent on a real device socket (npm `ws`, hellos checked with nostr-tools): the hello per
// connection, a restart close and its quick reconnect, a stop that returns while the box floods pings, and the
// person's acts and the calls' answers reaching a box that stopped reading or went away and came back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "kit/device-agent/device_agent.h"
#include "kit/device-agent/host.h"
#include "kit/json/json.h"
#include "tests/kit/device-agent/frames.h"
#include "tests/kit/device-agent/recorder.h"
#include "tests/kit/device-agent/socket_server.h"
#include "tests/kit/device-caps/helpers.h"
#include "tests/support/child_process.h"
#include "tests/support/heap_in_use.h"
#include "tests/support/long_connection.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_folder.h"
#include "tests/support/waits.h"

namespace vesk::kit::device_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace testing;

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
  // The peer logs every pong of the flood before the close: on a busy machine that alone takes seconds.
  ASSERT_TRUE(server.until("closed", seconds(20)));
  EXPECT_FALSE(server.until("connected", milliseconds(800))) << "nothing reconnects after stop";
}

DeviceAgentConfig agent_config(const SocketServer& server, const fs::path& tmp) {
  return DeviceAgentConfig{"http://127.0.0.1:" + std::to_string(server.port),
                           std::string(device_caps::testing::kPersonKey),
                           std::string(device_caps::testing::kOwnerKey),
                           "Mac",
                           (tmp / "home").string(),
                           {},
                           "D",
                           (tmp / "state").string(),
                           "1.0",
                           "linux"};
}

// The box floods pings on one connection: the agent's heap after N pongs and 3N more (long_connection_frames: 20,000
// by default, 100,000 for the full row) is within 1 MiB of its heap after the first N (every operation's outcome,
// and every pong written, was kept until the connection ended).
TEST(DeviceAgentSocket, APingFloodLeavesTheHeapFlat) {
  const std::size_t frames = kestrin_test::long_connection_frames();
  SocketServer server;
  testing_support::TempFolder tmp;
  auto recorder = std::make_shared<Recorder>();
  auto agent = DeviceAgent::create(DeviceKey::from_hex(std::string(device_caps::testing::kDeviceSecret)),
                                   agent_config(server, tmp.path()), std::make_shared<FakePlatform>(recorder),
                                   std::make_shared<RecordingUi>(recorder));
  ASSERT_TRUE(agent->start());
  ASSERT_FALSE(recorder->wait_for("connection true").empty());
  server.command(R"({"op":"quiet_flood","count":)" + std::to_string(frames) + "}");
  ASSERT_TRUE(server.until("pongs", seconds(120)));
  const std::size_t after_first = kestrin_test::heap_in_use();
  server.command(R"({"op":"quiet_flood","count":)" + std::to_string(3 * frames) + "}");
  ASSERT_TRUE(server.until("pongs", seconds(360)));
  const std::size_t after_all = kestrin_test::heap_in_use();
  agent->stop();
  EXPECT_TRUE(kestrin_test::heap_stayed_flat(after_first, after_all, (1u << 20), 3 * frames, "pings"));
}

// The box sends a 60 MiB frame to an agent in a process whose address space is capped 48 MiB above its size: that
// connection fails and the agent connects again (the UI hears it go offline and online), instead of the process
// aborting on an uncaught bad_alloc.
TEST(DeviceAgentSocket, MemoryRunningOutEndsTheConnectionNotTheProcess) {
  if (KESTRIN_TEST_SANITIZED) GTEST_SKIP() << "the sanitizers' shadow memory does not fit a capped address space";
  SocketServer server;
  testing_support::TempFolder tmp;
  const DeviceAgentConfig config = agent_config(server, tmp.path());
  const auto run = kestrin_test::run_capped(
      48u << 20,
      [&] {
        auto recorder = std::make_shared<Recorder>();
        auto agent = DeviceAgent::create(DeviceKey::from_hex(std::string(device_caps::testing::kDeviceSecret)), config,
                                         std::make_shared<FakePlatform>(recorder),
                                         std::make_shared<RecordingUi>(recorder));
        if (!agent->start()) return 91;
        if (recorder->wait_for("connection true", seconds(30)).empty()) return 92;
        recorder->take();
        if (recorder->wait_for("connection false", seconds(30)).empty()) return 93;
        recorder->take();
        return recorder->wait_for("connection true", seconds(30)).empty() ? 94 : 0;
      },
      [&](pid_t) {
        if (!server.until("connected", seconds(30))) return;
        server.command(R"({"op":"big","bytes":62914560})");
      });
  ASSERT_TRUE(run.exited()) << "the process ended by signal " << run.signal();
  EXPECT_EQ(run.code(), 0) << "92: never online; 93: the connection never ended; 94: it never came back";
}

// How many frames the state file keeps waiting that match.
std::size_t on_file(const fs::path& state, const std::function<bool(const std::string&)>& wanted) {
  const auto persisted = read_persisted_at(state.string());
  if (!persisted) return 0;
  std::size_t count = 0;
  for (const auto& text : persisted->outbox) count += wanted(text) ? 1 : 0;
  return count;
}

std::function<bool(const std::string&)> of_type(std::string type) {
  return [type](const std::string& text) { return *json::parse(text).find("type")->if_string() == type; };
}
std::function<bool(const std::string&)> reply_to(std::string request_id) {
  return [request_id](const std::string& text) {
    const auto frame = json::parse(text);
    return *frame.find("type")->if_string() == "consent_reply" && *frame.find("request_id")->if_string() == request_id;
  };
}
std::function<bool(const std::string&)> answer_to(std::string call_id) {
  return [call_id](const std::string& text) {
    const auto frame = json::parse(text);
    const std::string type = *frame.find("type")->if_string();
    return (type == "call_result" || type == "call_refused") && *frame.find("call_id")->if_string() == call_id;
  };
}

// One agent on the device socket, with a consent ("r0") and a prompt waiting ("r1").
struct Connected {
  Connected(SocketServer& server, const std::string& base) {
    agent = DeviceAgent::create(DeviceKey::from_hex(std::string(device_caps::testing::kDeviceSecret)),
                                DeviceAgentConfig{base, std::string(device_caps::testing::kPersonKey),
                                                  std::string(device_caps::testing::kOwnerKey), "Mac",
                                                  (tmp / "home").string(), {}, "D", state.string(), "1.0", "linux"},
                                platform, std::make_shared<RecordingUi>(recorder));
    EXPECT_TRUE(agent->start());
    const auto connected = server.until("connected");
    if (!connected) throw std::runtime_error("the agent never connected");
    n = *connected->find("n")->as_i64();
    EXPECT_FALSE(recorder->wait_for("connection true").empty());
    for (const char* id : {"r0", "r1"}) {
      server.send(request_frame(id, "device.clipboard.read", device_caps::Resource::Clipboard{}));
      EXPECT_FALSE(recorder->wait_for(std::string("show_prompt ") + id).empty()) << [&] {
        std::string all;
        for (const auto& e : recorder->events()) all += e.substr(0, 200) + "\n";
        return all;
      }();
      if (std::string(id) == "r0") {
        agent->answer("r0", DeviceChoice::ForThisTask);
        consent = agent->live_consents().at(0).consent_id;
      }
    }
  }
  testing_support::TempFolder tmp;
  fs::path state = tmp / "state";
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>(recorder);
  ffi::Ref<DeviceAgent> agent;
  std::int64_t n = 0;
  std::string consent;
};

// The person's acts and a call of the box as the connection ends, through the exported object on the real device
// socket: the agent stopped or released right after, the box closing the connection with the frame queued, the
// socket's thread reading a 4 MiB frame from the box. Each round the act's frame (the call's one answer) reaches
// the box or waits in the state file (both when the end overtook its write), and so does the reply made earlier on
// the connection. Racy: ten
// rounds a cell for a reply and a call's answer; the withdrawals take the reply's path, and a few rounds each.
TEST(DeviceAgentSocket, EveryFrameReachesTheBoxOrWaitsInTheStateFileAsTheConnectionEnds) {
  SocketServer server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  struct Act {
    const char* name;
    int rounds;
    // Acts; gives which frames are its own, or nothing where the act never came about (reported as such: a slow
    // machine, not a lost frame).
    std::function<std::optional<std::function<bool(const std::string&)>>(Connected&, SocketServer&)> run;
  };
  const Act acts[] = {
      {"answer", 10,
       [](Connected& c, SocketServer&) {
         c.agent->answer("r1", DeviceChoice::AllowOnce);
         return reply_to("r1");
       }},
      {"revoke", 3,
       [](Connected& c, SocketServer&) {
         c.agent->revoke(c.consent);
         return of_type("revoked");
       }},
      {"stop_everything", 3,
       [](Connected& c, SocketServer&) {
         c.agent->stop_everything();
         return of_type("stop_everything");
       }},
      {"call", 10,
       [](Connected& c, SocketServer& server) {
         // The call holds its thread until the connection has ended: its answer comes after. Behind a 4 MiB frame
         // on a busy machine the call may take a while to arrive; one that never does made no answer to lose.
         c.platform->block_clipboard = true;
         server.send(call_frame("k1", c.consent, "device.clipboard.read", device_caps::Resource::Clipboard{}));
         if (c.recorder->wait_for("clipboard_read", seconds(60)).empty()) {
           ADD_FAILURE() << "slow, not lost: the call had not reached the agent 60 s after the box sent it";
           return std::optional<std::function<bool(const std::string&)>>{};
         }
         return std::optional<std::function<bool(const std::string&)>>{answer_to("k1")};
       }},
  };
  enum class End { stop, release, box_closes, busy_stop, busy_release };
  const std::pair<End, const char*> ends[] = {{End::stop, "stop"},
                                              {End::release, "release"},
                                              {End::box_closes, "box closes with frames queued"},
                                              {End::busy_stop, "reading 4 MiB, stop"},
                                              {End::busy_release, "reading 4 MiB, release"}};
  for (const Act& act : acts) {
    for (const auto& [end, end_name] : ends) {
      for (int round = 0; round < act.rounds; ++round) {
        SCOPED_TRACE(std::string(act.name) + " / " + end_name + " / round " + std::to_string(round));
        Connected c(server, base);
        const bool busy = end == End::busy_stop || end == End::busy_release;
        if (busy) {
          server.command(R"({"op":"big","bytes":4194304})");
          std::this_thread::sleep_for(milliseconds(round % 4));
        }
        const auto made = act.run(c, server);
        if (end == End::box_closes) {
          server.command(R"({"op":"close","code":1000})");
          std::this_thread::sleep_for(milliseconds(round % 3));
        }
        if (end == End::release || end == End::busy_release) {
          c.agent = {};
        } else {
          c.agent->stop();
        }
        c.platform->release_clipboard();
        if (!made) continue;
        const auto& wanted = *made;
        // The reply made while the connection was up counts as well: every person's frame is somewhere, once.
        const auto also = reply_to("r0");
        std::size_t earlier = 0;
        const std::size_t box = server.frames_until_closed(c.n, [&](const std::string& text) {
          earlier += also(text) ? 1 : 0;
          return wanted(text);
        });
        // A call's answer comes from its thread once the platform let it go (on a busy machine, a while later).
        std::size_t file = on_file(c.state, wanted);
        for (int i = 0; i < 3000 && box + file == 0; ++i) {
          std::this_thread::sleep_for(milliseconds(10));
          file = on_file(c.state, wanted);
        }
        // At least once, never twice on one connection: a write the end overtook may have reached the box while the
        // socket could not learn it, and then waits in the state file too.
        EXPECT_GE(box + file, 1u) << "lost: neither at the box nor in the state file";
        EXPECT_LE(box, 1u) << "the box heard it " << box << " times";
        EXPECT_LE(file, 1u) << "the state file holds it " << file << " times";
        const std::size_t earlier_file = on_file(c.state, also);
        EXPECT_GE(earlier + earlier_file, 1u) << "the earlier reply was lost";
        EXPECT_LE(earlier, 1u) << "the earlier reply: at the box " << earlier << " times";
      }
    }
  }
}

// More than the socket's send queue holds waits from an earlier run: every frame reaches the box once on the
// first connection (the queue refuses what does not fit, and the rest goes as it drains), and none stays waiting.
TEST(DeviceAgentSocket, MoreThanTheSendQueueHoldsReachesTheBoxOnceOnOneConnection) {
  SocketServer server;
  testing_support::TempFolder tmp;
  const DeviceAgentConfig config{"http://127.0.0.1:" + std::to_string(server.port),
                                 std::string(device_caps::testing::kPersonKey),
                                 std::string(device_caps::testing::kOwnerKey), "Mac", (tmp / "home").string(), {}, "D",
                                 (tmp / "state").string(), "1.0", "linux"};
  auto recorder = std::make_shared<Recorder>();
  const auto make = [&] {
    return DeviceAgent::create(DeviceKey::from_hex(std::string(device_caps::testing::kDeviceSecret)), config,
                               std::make_shared<FakePlatform>(recorder), std::make_shared<RecordingUi>(recorder));
  };
  make();  // makes the folder
  std::deque<std::string> waiting;
  for (int i = 0; i < 70; ++i)
    waiting.push_back(R"({"v":1,"type":"pong","at":)" + std::to_string(i) + R"(,"pad":")" + std::string(65536, 'p') +
                      "\"}");
  testing_support::put(tmp / "state" / kStateFile, persisted_text(device_caps::fresh_state(), waiting));
  auto agent = make();
  ASSERT_TRUE(agent->start());
  const auto connected = server.until("connected");
  ASSERT_TRUE(connected);
  std::map<std::int64_t, int> seen;
  for (int i = 0; i < 2000 && seen.size() < 70; ++i) {
    const auto e = server.next(milliseconds(20));
    if (!e || *e->find("event")->if_string() != "frame") continue;
    EXPECT_EQ(e->find("n")->as_i64(), connected->find("n")->as_i64()) << "the connection ended";
    const auto frame = json::parse(*e->find("text")->if_string());
    if (*frame.find("type")->if_string() == "pong") ++seen[*frame.find("at")->as_i64()];
  }
  EXPECT_EQ(seen.size(), 70u);
  for (const auto& [at, count] : seen) EXPECT_EQ(count, 1) << at;
  agent->stop();
  EXPECT_EQ(on_file(tmp / "state", of_type("pong")), 0u);
}

// Waits until `done` holds, up to `limit`.
bool eventually(const std::function<bool()>& done, milliseconds limit = kestrin_test::kPatience) {
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return done();
}

// Reads the server's events until a frame that `wanted` matches; false when none came within the time.
bool frame_arrives(SocketServer& server, const std::function<bool(const std::string&)>& wanted,
                   milliseconds limit = seconds(20)) {
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    const auto e = server.next(duration_cast<milliseconds>(deadline - steady_clock::now()));
    if (e && *e->find("event")->if_string() == "frame" && wanted(*e->find("text")->if_string())) return true;
  }
  return false;
}

// The server stops reading (a deploy, an overload: what the device writes waits in the kernel) and is killed, or is
// killed right after the person's act; a new server starts on the same port. Each act reaches the new server after
// the device reconnects, and stays in the state file until the box's record of it comes back.
TEST(DeviceAgentSocket, EveryActReachesTheBoxAfterItStoppedReadingAndRestarted) {
  using Record = std::pair<device_caps::AuditAction, std::string>;
  struct Act {
    const char* name;
    std::function<std::pair<std::function<bool(const std::string&)>, Record>(Connected&)> run;
  };
  const Act acts[] = {
      {"allowing answer",
       [](Connected& c) {
         c.agent->answer("r1", DeviceChoice::AllowOnce);
         return std::pair{reply_to("r1"), Record{device_caps::AuditAction::decision, std::string("r1")}};
       }},
      {"refusing answer",
       [](Connected& c) {
         c.agent->answer("r1", DeviceChoice::DontAllow);
         return std::pair{reply_to("r1"), Record{device_caps::AuditAction::decision, std::string("r1")}};
       }},
      {"withdrawal",
       [](Connected& c) {
         c.agent->revoke(c.consent);
         return std::pair{of_type("revoked"), Record{device_caps::AuditAction::revoke, c.consent}};
       }},
      {"stop everything",
       [](Connected& c) {
         c.agent->stop_everything();
         return std::pair{of_type("stop_everything"), Record{device_caps::AuditAction::revoke, c.consent}};
       }},
  };
  for (const Act& act : acts) {
    for (const bool stopped_first : {true, false}) {
      SCOPED_TRACE(std::string(act.name) + (stopped_first ? " / stopped reading, then killed" : " / killed"));
      auto server = std::make_unique<SocketServer>();
      const int port = server->port;
      Connected c(*server, "http://127.0.0.1:" + std::to_string(port));
      if (stopped_first) server->stop_reading();
      const auto made = act.run(c);
      const auto& wanted = made.first;
      const Record& record = made.second;
      if (stopped_first) std::this_thread::sleep_for(milliseconds(300));  // written: into the kernel's buffers
      server->kill();
      server.reset();
      EXPECT_EQ(on_file(c.state, wanted), 1u) << "not in the state file while the box is away";
      server = std::make_unique<SocketServer>(port);
      EXPECT_TRUE(frame_arrives(*server, wanted)) << "never reached the restarted box";
      EXPECT_EQ(on_file(c.state, wanted), 1u) << "let go before the box's record of it";
      device_caps::Chain box;
      server->send(box_row(box, record.first, record.second));
      EXPECT_TRUE(eventually([&] { return on_file(c.state, wanted) == 0; })) << "kept after the box's record";
      c.agent->stop();
    }
  }
}

// Four task consents; the box sends 1,000 calls and goes away a second later; the person taps Stop everything
// offline. When the box comes back, Stop everything reaches it, and so does an answer to every call the device
// took, one answer per call (the same frame again after a reconnect is a repeat the box answers once).
TEST(DeviceAgentSocket, AThousandCallsThenAnOfflineStopEverythingAllReachTheBox) {
  auto server = std::make_unique<SocketServer>();
  const int port = server->port;
  testing_support::TempFolder tmp;
  const fs::path state = tmp / "state";
  auto recorder = std::make_shared<Recorder>();
  auto agent = DeviceAgent::create(DeviceKey::from_hex(std::string(device_caps::testing::kDeviceSecret)),
                                   DeviceAgentConfig{"http://127.0.0.1:" + std::to_string(port),
                                                     std::string(device_caps::testing::kPersonKey),
                                                     std::string(device_caps::testing::kOwnerKey),
                                                     "Mac",
                                                     (tmp / "home").string(),
                                                     {},
                                                     "D",
                                                     state.string(),
                                                     "1.0",
                                                     "linux"},
                                   std::make_shared<FakePlatform>(recorder), std::make_shared<RecordingUi>(recorder));
  ASSERT_TRUE(agent->start());
  ASSERT_TRUE(server->until("connected"));
  ASSERT_FALSE(recorder->wait_for("connection true").empty());
  std::vector<std::string> consents;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "r" + std::to_string(i);
    server->send(
        request_frame(id, "device.clipboard.read", device_caps::Resource::Clipboard{}, "claude" + std::to_string(i)));
    ASSERT_FALSE(recorder->wait_for("show_prompt " + id).empty());
    agent->answer(id, DeviceChoice::ForThisTask);
    consents.push_back(agent->live_consents().at(0).consent_id);
  }
  json::Value many = json::Value::object();
  many.set("op", "send_many");
  json::Array calls;
  for (int i = 0; i < 1000; ++i)
    calls.push_back(call_frame("k" + std::to_string(i), consents[i % 4], "device.clipboard.read",
                               device_caps::Resource::Clipboard{}, "claude" + std::to_string(i % 4)));
  many.set("texts", std::move(calls));
  server->command(json::dump(many));

  std::map<std::string, std::set<std::string>> answers;  // call id: the distinct answers the boxes received
  std::size_t stops = 0;                                 // Stop everything frames the boxes received
  const auto take = [&](SocketServer& box, milliseconds limit) {
    std::size_t got = 0;
    for (const auto deadline = steady_clock::now() + limit; steady_clock::now() < deadline;) {
      const auto e = box.next(milliseconds(100));
      if (!e || *e->find("event")->if_string() != "frame") continue;
      ++got;
      const std::string text = *e->find("text")->if_string();
      const auto frame = json::parse(text);
      const std::string type = *frame.find("type")->if_string();
      if (type == "call_result" || type == "call_refused") answers[*frame.find("call_id")->if_string()].insert(text);
      if (type == "stop_everything") ++stops;
    }
    return got;
  };
  take(*server, seconds(1));
  server->kill();
  take(*server, milliseconds(300));  // what it logged before it went
  server.reset();
  ASSERT_TRUE(eventually([&] { return !agent->is_online(); }));
  agent->stop_everything();
  EXPECT_EQ(on_file(state, of_type("stop_everything")), 1u);

  server = std::make_unique<SocketServer>(port);
  for (int i = 0; i < 300 && stops == 0; ++i) take(*server, milliseconds(100));
  EXPECT_GE(stops, 1u) << "Stop everything never reached the box that came back";
  // The calls still queued end (refused, their consents withdrawn), and their answers go out as they are made.
  for (int i = 0; i < 600 && agent->host().calls_under_way() > 0; ++i) take(*server, milliseconds(100));
  EXPECT_EQ(agent->host().calls_under_way(), 0u);
  for (int quiet = 0; quiet < 60 && take(*server, milliseconds(1000)) > 0; ++quiet) {
  }
  // Every call the device took (each has its row in the device's log) was answered at a box, with one answer.
  std::set<std::string> taken;
  const std::string log = testing_support::slurp(state / kAuditFile);
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = log.find('\n', at);
    const auto row = json::parse(log.substr(at, end - at));
    const std::string subject = *row.find("subject")->if_string();
    if (subject.starts_with("k")) taken.insert(subject);
    at = end + 1;
  }
  EXPECT_GT(taken.size(), 0u);
  for (const auto& id : taken) {
    ASSERT_EQ(answers.count(id), 1u) << id << " never answered at a box";
    EXPECT_EQ(answers[id].size(), 1u) << id << " answered in " << answers[id].size() << " ways";
  }
  EXPECT_EQ(answers.size(), taken.size());
  EXPECT_EQ(on_file(state, of_type("stop_everything")), 1u) << "kept until the box's record";
  agent->stop();
}

}  // namespace
}  // namespace vesk::kit::device_agent
