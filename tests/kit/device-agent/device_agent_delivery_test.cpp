// Delivered means the box has it: through the exported DeviceAgent on a recording carrier, each of the person's
// frames and each call's answer stays in the state file once written, until the box's own record of the act comes
// back; every hello sends what still waits again; the outbox's bound drops none of them and refuses further calls
// "busy" instead, each call answered once; calls side by side keep only what they return of their consent.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/device-agent/device_agent.h"
#include "kit/device-agent/host.h"
#include "kit/json/json.h"
#include "tests/kit/device-agent/frames.h"
#include "tests/kit/device-agent/recorder.h"
#include "tests/kit/device-caps/helpers.h"
#include "tests/support/temp_folder.h"
#include "tests/support/waits.h"

namespace vesk::kit::device_agent::delivery {
namespace {

namespace dc = device_caps;
namespace fs = std::filesystem;
using namespace device_agent::testing;
using namespace std::chrono_literals;
using dc::AuditAction;

struct Rig {
  Rig() {
    fs::create_directories(home);
    config = DeviceAgentConfig{"http://127.0.0.1:9",
                               std::string(dc::testing::kPersonKey),
                               std::string(dc::testing::kOwnerKey),
                               "Mac",
                               home.string(),
                               {},
                               "D",
                               (tmp / "state").string(),
                               "1.0",
                               "linux"};
    agent = DeviceAgent::create(DeviceKey::from_hex(std::string(dc::testing::kDeviceSecret)), config, platform,
                                std::make_shared<RecordingUi>(recorder));
  }
  // The frames the sink took, as texts.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& e : recorder->events())
      if (e.starts_with("send ")) out.push_back(e.substr(5));
    return out;
  }
  // The frames the state file keeps for the box.
  std::vector<std::string> on_file() {
    const auto persisted = read_persisted_at(config.state_dir);
    if (!persisted) return {};
    return {persisted->outbox.begin(), persisted->outbox.end()};
  }
  // A consent the person gave for the clipboard, asked for as `request_id` by `session`.
  std::string consent(const std::string& request_id, const std::string& session = "claude7") {
    agent->on_frame(request_frame(request_id, "device.clipboard.read", dc::Resource::Clipboard{}, session));
    agent->answer(request_id, DeviceChoice::ForThisTask);
    return agent->live_consents().at(0).consent_id;
  }
  void hello() { agent->on_frame(R"({"v":1,"type":"challenge","nonce":"n"})"); }

  testing_support::TempFolder tmp;
  fs::path home = tmp / "home";
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>(recorder);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(recorder);
  DeviceAgentConfig config;
  ffi::Ref<DeviceAgent> agent;
};

// Online, with a consent for the clipboard that the box has recorded: its id.
std::string consent_the_box_recorded(Rig& rig, dc::Chain& box) {
  rig.agent->attach_sink(rig.sink);
  rig.hello();
  const std::string consent = rig.consent("r1");
  rig.agent->on_frame(box_row(box, AuditAction::decision, consent));
  return consent;
}

std::string type_of(const std::string& frame) { return *json::parse(frame).find("type")->if_string(); }

std::size_t count_of(const std::vector<std::string>& frames, const std::function<bool(const std::string&)>& wanted) {
  std::size_t n = 0;
  for (const auto& f : frames) n += wanted(f) ? 1 : 0;
  return n;
}

// Waits until `done` holds, with the tests' patience.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kestrin_test::kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One act per row: the frame it makes is written to the carrier and kept; receipts that name something else, or
// whose hash does not recompute, keep it; each hello sends it again; the box's record of the act lets it go, and
// the next hello sends it no more.
TEST(DeviceAgentDelivery, EveryKeptFrameWaitsForTheBoxsRecordAndGoesAgainAfterEachHello) {
  struct Act {
    const char* name;
    // Acts on a rig with a sink attached; gives the act's frame type and the box's record of it.
    std::function<std::pair<std::string, std::pair<AuditAction, std::string>>(Rig&)> run;
  };
  const Act acts[] = {
      {"allowing answer",
       [](Rig& rig) {
         const std::string consent = rig.consent("r1");
         return std::pair{std::string("consent_reply"), std::pair{AuditAction::decision, consent}};
       }},
      {"allowing answer, recorded by request",
       [](Rig& rig) {
         rig.consent("r1");
         return std::pair{std::string("consent_reply"), std::pair{AuditAction::decision, std::string("r1")}};
       }},
      {"refusing answer",
       [](Rig& rig) {
         rig.agent->on_frame(request_frame("r1", "device.clipboard.read", dc::Resource::Clipboard{}));
         rig.agent->answer("r1", DeviceChoice::DontAllow);
         return std::pair{std::string("consent_reply"), std::pair{AuditAction::decision, std::string("r1")}};
       }},
      {"withdrawal",
       [](Rig& rig) {
         const std::string consent = rig.consent("r1");
         rig.agent->revoke(consent);
         return std::pair{std::string("revoked"), std::pair{AuditAction::revoke, consent}};
       }},
      {"stop everything",
       [](Rig& rig) {
         const std::string consent = rig.consent("r1");
         rig.agent->stop_everything();
         return std::pair{std::string("stop_everything"), std::pair{AuditAction::revoke, consent}};
       }},
      {"call result",
       [](Rig& rig) {
         const std::string consent = rig.consent("r1");
         rig.agent->on_frame(call_frame("k1", consent, "device.clipboard.read", dc::Resource::Clipboard{}));
         EXPECT_FALSE(rig.recorder->wait_for(R"(send {"v":1,"type":"call_result")").empty());
         return std::pair{std::string("call_result"), std::pair{AuditAction::result, std::string("k1")}};
       }},
      {"call refused",
       [](Rig& rig) {
         rig.agent->on_frame(call_frame("k1", "no-such", "device.clipboard.read", dc::Resource::Clipboard{}));
         return std::pair{std::string("call_refused"), std::pair{AuditAction::refused, std::string("k1")}};
       }},
  };
  for (const Act& act : acts) {
    SCOPED_TRACE(act.name);
    Rig rig;
    rig.agent->attach_sink(rig.sink);
    const auto made = act.run(rig);
    const std::string& type = made.first;
    const auto& record = made.second;
    const auto is_act = [&](const std::string& f) { return type_of(f) == type; };
    ASSERT_EQ(count_of(rig.sent(), is_act), 1u) << "written once";
    EXPECT_EQ(count_of(rig.on_file(), is_act), 1u) << "written is not at the box";

    dc::Chain box;
    rig.agent->on_frame(box_row(box, AuditAction::request, record.second));  // the box's own act, not this one
    std::string forged = box_row(box, record.first, record.second);
    forged.replace(forged.find("\"at\":") + 5, 1, "9");  // its hash no longer recomputes
    rig.agent->on_frame(forged);
    rig.agent->on_frame(box_row(box, record.first, record.second + "-other"));
    EXPECT_EQ(count_of(rig.on_file(), is_act), 1u) << "kept without its own receipt";

    rig.recorder->take();
    rig.hello();
    const auto again = rig.sent();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(type_of(again.front()), "hello");
    EXPECT_EQ(count_of(again, is_act), 1u) << "sent again after the hello";

    rig.agent->on_frame(box_row(box, record.first, record.second));
    EXPECT_EQ(count_of(rig.on_file(), is_act), 0u) << "the box has it";
    rig.recorder->take();
    rig.hello();
    EXPECT_EQ(count_of(rig.sent(), is_act), 0u) << "not sent again once the box has it";
  }
}

// A receipt that comes from inside the carrier's send (a sink that answers at once) lets the frame go as well, and
// a call under a consent shows that the reply giving it was read.
TEST(DeviceAgentDelivery, AReceiptInsideTheSendAndACallUnderTheConsentBothCount) {
  Rig rig;
  rig.agent->attach_sink(rig.sink);
  const std::string consent = rig.consent("r1");
  const auto replies = [](const std::string& f) { return type_of(f) == "consent_reply"; };
  ASSERT_EQ(count_of(rig.on_file(), replies), 1u);
  rig.agent->on_frame(call_frame("k1", consent, "device.clipboard.read", dc::Resource::Clipboard{}));
  EXPECT_EQ(count_of(rig.on_file(), replies), 0u);

  class AnsweringSink final : public FrameSink {
   public:
    explicit AnsweringSink(Rig& rig) : rig_(rig) {}
    bool send(std::string frame) override {
      if (type_of(frame) == "revoked") {
        const std::string id = *json::parse(frame).find("consent_id")->if_string();
        rig_.agent->on_frame(box_row(box_, AuditAction::revoke, id));
      }
      return true;
    }

   private:
    Rig& rig_;
    dc::Chain box_;
  };
  rig.agent->attach_sink(std::make_shared<AnsweringSink>(rig));
  ASSERT_TRUE(eventually([&] { return rig.on_file().size() <= 1; }));  // the call's answer may still be there
  rig.agent->revoke(consent);
  // The frame is sent by whichever thread holds the sink at the time: the call's answer may still be going out.
  EXPECT_TRUE(eventually([&] {
    return count_of(rig.on_file(), [](const std::string& f) { return type_of(f) == "revoked"; }) == 0u;
  }));
}

// Offline, with more frames waiting than the outbox's bound: the stale ones (health lists) go first and only they;
// the person's frames stay; calls past the bound are refused "busy" at once; every call has exactly one answer.
TEST(DeviceAgentDelivery, TheOutboxBoundDropsNoPersonsFrameAndAnswersEveryCallOnce) {
  Rig rig;
  const std::string consent = rig.consent("r1");
  for (int i = 0; i < 520; ++i) {
    rig.platform->set_health({{"p" + std::to_string(i), DevicePermissionState::Allowed}});
    rig.agent->report_health();
  }
  auto waiting = rig.agent->host().outbox();
  EXPECT_EQ(waiting.size(), kOutboxLimit);
  EXPECT_EQ(count_of(waiting, [](const std::string& f) { return type_of(f) == "consent_reply"; }), 1u);

  constexpr int kCalls = 600;
  for (int i = 0; i < kCalls; ++i)
    rig.agent->on_frame(
        call_frame("k" + std::to_string(i), consent, "device.clipboard.read", dc::Resource::Clipboard{}));
  const auto answers = [&] {
    std::map<std::string, std::vector<std::string>> by_call;
    for (const auto& f : rig.agent->host().outbox()) {
      const auto frame = json::parse(f);
      const std::string type = *frame.find("type")->if_string();
      if (type == "call_result" || type == "call_refused")
        by_call[*frame.find("call_id")->if_string()].push_back(
            type == "call_result" ? "result" : *frame.find("code")->if_string());
    }
    return by_call;
  };
  ASSERT_TRUE(eventually([&] { return answers().size() == kCalls; })) << answers().size() << " calls answered";
  rig.agent->stop_everything();
  std::map<std::string, int> codes;
  for (const auto& [id, list] : answers()) {
    EXPECT_EQ(list.size(), 1u) << id << " answered " << list.size() << " times";
    ++codes[list.front()];
  }
  EXPECT_EQ(codes["result"], 50) << "the consent's calls";
  EXPECT_GT(codes["busy"], 0) << "none refused busy past the bound";
  waiting = rig.agent->host().outbox();
  EXPECT_EQ(count_of(waiting, [](const std::string& f) { return type_of(f) == "consent_reply"; }), 0u)
      << "a call under the consent shows the box read the reply";
  EXPECT_EQ(count_of(waiting, [](const std::string& f) { return type_of(f) == "stop_everything"; }), 1u);
  EXPECT_EQ(count_of(rig.on_file(), [](const std::string& f) { return type_of(f) == "stop_everything"; }), 1u);
}

// Two clipboard reads side by side under one consent each keep only what they return: both results go to the box.
// A file read keeps its file's size from its start, so two reads that together exceed the consent's bytes cannot
// both run, while small ones do.
TEST(DeviceAgentDelivery, CallsSideBySideKeepOnlyWhatTheyReturn) {
  Rig rig;
  rig.agent->attach_sink(rig.sink);
  const std::string consent = rig.consent("r1");
  rig.platform->block_clipboard = true;
  rig.agent->on_frame(call_frame("k1", consent, "device.clipboard.read", dc::Resource::Clipboard{}));
  ASSERT_FALSE(rig.recorder->wait_for("clipboard_read").empty());
  rig.agent->on_frame(call_frame("k2", consent, "device.clipboard.read", dc::Resource::Clipboard{}));
  ASSERT_TRUE(eventually([&] {
    std::size_t reads = 0;
    for (const auto& e : rig.recorder->events()) reads += e == "clipboard_read" ? 1 : 0;
    return reads == 2;
  })) << "the second call never ran beside the first";
  rig.platform->release_clipboard();
  ASSERT_TRUE(eventually([&] {
    return count_of(rig.sent(), [](const std::string& f) { return type_of(f) == "call_result"; }) == 2;
  })) <<
      [&] {
        std::string all;
        for (const auto& f : rig.sent()) all += f.substr(0, 120) + "\n";
        return all;
      }();
  EXPECT_EQ(rig.agent->live_consents().at(0).calls_used, 2u);
}

// The kept frames' files in the state folder.
std::size_t frame_files(const Rig& rig) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(rig.config.state_dir))
    n += frame_file_number(entry.path().filename().string()) ? 1 : 0;
  return n;
}

std::string call_id_of(const std::string& frame) { return *json::parse(frame).find("call_id")->if_string(); }

// A box that never sends a receipt, with the frames reaching it: 1,100 calls answered in turns, every one answered
// and none refused "busy"; the answers it keeps for the box stay bounded (the oldest going past the bound), on the
// disk as in memory; a relaunch reads them back and sends them, and then a call is still answered and Stop
// everything goes out.
TEST(DeviceAgentDelivery, ABoxThatNeverSendsAReceiptIsNeverRefusedForGood) {
  Rig rig;
  rig.agent->attach_sink(rig.sink);
  rig.hello();
  const std::string consent = rig.consent("r1");
  constexpr int kCalls = 1100;
  const auto answered = [&] {
    return count_of(rig.sent(), [](const std::string& f) {
      const std::string type = type_of(f);
      return type == "call_result" || type == "call_refused";
    });
  };
  for (int turn = 0; turn < kCalls / 100; ++turn) {
    for (int i = 0; i < 100; ++i)
      rig.agent->on_frame(call_frame("k" + std::to_string(turn * 100 + i), consent, "device.clipboard.read",
                                     dc::Resource::Clipboard{}));
    ASSERT_TRUE(eventually([&] { return answered() == static_cast<std::size_t>((turn + 1) * 100); }))
        << answered() << " answered";
  }
  const auto busy = [](const std::string& f) { return f.find(R"("code":"busy")") != std::string::npos; };
  EXPECT_EQ(count_of(rig.sent(), busy), 0u);
  EXPECT_LE(rig.agent->host().awaiting_receipt().size(), kKeptAnswers);
  // On the disk once the state is written after the last answer went (a state written while answers were on their
  // way holds those too, as many as calls run at once).
  EXPECT_LE(rig.on_file().size(), kKeptAnswers + kMaxCallThreads + 1);
  ASSERT_TRUE(rig.agent->host().persist());
  EXPECT_LE(frame_files(rig), kKeptAnswers);
  EXPECT_LE(rig.on_file().size(), kKeptAnswers);

  const std::string state_dir = rig.config.state_dir;
  rig.agent = {};
  Rig again;
  again.config.state_dir = state_dir;
  again.agent = DeviceAgent::create(DeviceKey::from_hex(std::string(dc::testing::kDeviceSecret)), again.config,
                                    again.platform, std::make_shared<RecordingUi>(again.recorder));
  again.agent->attach_sink(again.sink);
  const auto resent = again.sent();
  EXPECT_GE(count_of(resent, [](const std::string& f) { return type_of(f) == "call_refused"; }), 1u)
      << "the kept answers go to the box again after the relaunch";
  EXPECT_LE(resent.size(), kKeptAnswers + 2);
  again.recorder->take();
  again.agent->on_frame(call_frame("later", consent, "device.clipboard.read", dc::Resource::Clipboard{}));
  ASSERT_TRUE(eventually([&] {
    return count_of(again.sent(), [](const std::string& f) { return f.find(R"("call_id":"later")") != std::string::npos; }) == 1;
  }));
  EXPECT_EQ(count_of(again.sent(), busy), 0u);
  again.agent->stop_everything();
  EXPECT_EQ(count_of(again.sent(), [](const std::string& f) { return type_of(f) == "stop_everything"; }), 1u);
  EXPECT_LE(frame_files(again), kKeptAnswers + 2);
}

// A box that sends its record of every act: every kept frame leaves the state folder, files and all.
TEST(DeviceAgentDelivery, ABoxThatMirrorsEveryRowTakesEveryFrame) {
  Rig rig;
  dc::Chain box;
  const std::string consent = consent_the_box_recorded(rig, box);
  for (int i = 0; i < 20; ++i)
    rig.agent->on_frame(call_frame("k" + std::to_string(i), consent, "device.clipboard.read", dc::Resource::Clipboard{}));
  ASSERT_TRUE(eventually([&] {
    return count_of(rig.sent(), [](const std::string& f) { return type_of(f) == "call_result"; }) == 20;
  }));
  for (const auto& f : rig.sent())
    if (type_of(f) == "call_result") rig.agent->on_frame(box_row(box, AuditAction::result, call_id_of(f)));
  EXPECT_TRUE(rig.agent->host().awaiting_receipt().empty());
  EXPECT_TRUE(rig.on_file().empty());
  EXPECT_EQ(frame_files(rig), 0u);
}

// A call's answer leaves once the box shows it read a frame written after it on the same connection (one from an
// earlier connection was written again on this one after the hello); an answer the box never shows it read goes
// again after a hello, twice at most.
TEST(DeviceAgentDelivery, AnAnswerLeavesOnceTheBoxReadALaterFrameOrItWentTwiceMore) {
  Rig rig;
  dc::Chain box;
  const std::string consent = consent_the_box_recorded(rig, box);
  const auto answer_to = [](std::string id) {
    return [id](const std::string& f) { return f.find(R"("call_id":")" + id + "\"") != std::string::npos; };
  };
  const auto call = [&](const std::string& id) {
    rig.agent->on_frame(call_frame(id, consent, "device.clipboard.read", dc::Resource::Clipboard{}));
    ASSERT_TRUE(eventually([&] { return count_of(rig.sent(), answer_to(id)) >= 1; }));
  };
  call("old");
  rig.hello();  // a new connection: "old" goes again on it
  call("a");
  call("b");
  rig.agent->on_frame(box_row(box, AuditAction::result, "b"));
  const auto waiting = rig.agent->host().awaiting_receipt();
  EXPECT_EQ(count_of(waiting, answer_to("a")), 0u) << "the box read b, written after a";
  EXPECT_EQ(count_of(waiting, answer_to("b")), 0u);
  EXPECT_EQ(count_of(waiting, answer_to("old")), 0u) << "written again on this connection before a: read as well";

  Rig other;
  other.agent->attach_sink(other.sink);
  other.hello();
  const std::string other_consent = other.consent("r1");
  other.agent->on_frame(call_frame("x", other_consent, "device.clipboard.read", dc::Resource::Clipboard{}));
  ASSERT_TRUE(eventually([&] { return count_of(other.sent(), answer_to("x")) == 1; }));
  for (int hello = 1; hello <= 4; ++hello) {
    other.recorder->take();
    other.hello();
    EXPECT_EQ(count_of(other.sent(), answer_to("x")), hello <= static_cast<int>(kAnswerResends) ? 1u : 0u)
        << "hello " << hello;
  }
}

// Stop everything withdrew two consents. The box's own revocation row for one of them (its actor, not the device's)
// is no receipt of the person's act, nor is the device's row for one consent alone: the frame goes again after the
// box's restart, and leaves once the box recorded both withdrawals.
TEST(DeviceAgentDelivery, AReceiptCoversThePersonsActOnlyWhenItCoversAllOfIt) {
  Rig rig;
  rig.agent->attach_sink(rig.sink);
  rig.hello();
  const std::string x = rig.consent("r1");
  const std::string y = rig.consent("r2");
  rig.agent->stop_everything();
  const auto stops = [](const std::string& f) { return type_of(f) == "stop_everything"; };
  ASSERT_EQ(count_of(rig.sent(), stops), 1u);
  dc::Chain box;
  rig.agent->on_frame(box_row(box, AuditAction::revoke, x, "box"));
  EXPECT_EQ(count_of(rig.on_file(), stops), 1u) << "the box's own revocation took the person's Stop everything";
  rig.recorder->take();
  rig.hello();  // the box restarted
  EXPECT_EQ(count_of(rig.sent(), stops), 1u) << "both withdrawals go to the box again";
  rig.agent->on_frame(box_row(box, AuditAction::revoke, x));
  EXPECT_EQ(count_of(rig.on_file(), stops), 1u) << "the receipt of one withdrawal took the other's";
  rig.agent->on_frame(box_row(box, AuditAction::revoke, y));
  EXPECT_EQ(count_of(rig.on_file(), stops), 0u);
}

// Offline, more calls than the box may make wait: the shell is told the device refuses calls "busy", and told again
// once it no longer does.
TEST(DeviceAgentDelivery, TheShellIsToldWhenTheDeviceRefusesCallsBusy) {
  Rig rig;
  const std::string consent = rig.consent("r1");
  rig.platform->block_clipboard = true;
  for (int i = 0; i < 600; ++i)
    rig.agent->on_frame(call_frame("k" + std::to_string(i), consent, "device.clipboard.read", dc::Resource::Clipboard{}));
  EXPECT_FALSE(rig.recorder->wait_for("refusing_calls true").empty());
  rig.platform->release_clipboard();
  rig.agent->attach_sink(rig.sink);
  ASSERT_TRUE(eventually([&] { return rig.agent->host().calls_under_way() == 0; }));
  rig.hello();
  ASSERT_TRUE(eventually([&] { return !rig.agent->host().refusing_calls(); }));
  rig.agent->host().tick();
  EXPECT_FALSE(rig.recorder->wait_for("refusing_calls false").empty());
}

}  // namespace
}  // namespace vesk::kit::device_agent::delivery
