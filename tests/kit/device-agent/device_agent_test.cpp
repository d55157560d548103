// The device agent on a recording shell: the hello, the outbox and the state file, the main road from a prompt
// to a search result and a revocation, and the mends: private files, no cleartext socket, calls of a dead process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/device-agent/device_agent.h"
#include "kit/device-agent/host.h"
#include "kit/device-agent/signing.h"
#include "kit/ffi/fault.h"
#include "kit/json/json.h"
#include "tests/kit/device-agent/frames.h"
#include "tests/kit/device-agent/recorder.h"
#include "tests/kit/device-caps/helpers.h"
#include "tests/support/child_process.h"
#include "tests/support/failing_read.h"
#include "tests/support/file_faults.h"
#include "tests/support/temp_folder.h"

namespace vesk::kit::device_agent {
namespace {

namespace dc = device_caps;
using namespace testing;
using dc::testing::kDeviceKey;
using dc::testing::kDeviceSecret;
using dc::testing::kOwnerKey;
using dc::testing::kOwnerSecret;
using dc::testing::kPersonKey;

struct Rig {
  explicit Rig(std::string base_url = "http://127.0.0.1:9", std::string state_dir = {}) {
    std::filesystem::create_directories(home / "data");
    testing_support::put(home / "data" / "a.txt", "alpha");
    config = DeviceAgentConfig{base_url, std::string(kPersonKey), std::string(kOwnerKey), "Mac", home.string(),
                               {}, "D", state_dir.empty() ? (tmp / "state").string() : state_dir, "1.0", "linux"};
    agent = make();
  }
  ffi::Ref<DeviceAgent> make() {
    return DeviceAgent::create(DeviceKey::from_hex(std::string(kDeviceSecret)), config, platform, ui);
  }
  // Frames the sink took, as texts.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& e : recorder->events())
      if (e.starts_with("send ")) out.push_back(e.substr(5));
    return out;
  }

  testing_support::TempFolder tmp;
  std::filesystem::path home = tmp / "home";
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>(recorder);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(recorder);
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>(recorder);
  DeviceAgentConfig config;
  ffi::Ref<DeviceAgent> agent;
};

json::Value member(const std::string& frame_text, const char* name) {
  const json::Value v = json::parse(frame_text);
  const json::Value* m = v.find(name);
  return m ? *m : json::Value();
}

TEST(DeviceAgent, AChallengeGivesTheHelloThenWaitingFramesThenTheChainHead) {
  Rig rig("http://127.0.0.1:4567/");
  rig.platform->set_health({{"files.documents", DevicePermissionState::Denied}});
  rig.agent->report_health();  // offline: waits
  rig.platform->set_health({{"screen", DevicePermissionState::NotSetUp}});
  rig.agent->report_health();
  rig.sink->accept = false;
  rig.agent->attach_sink(rig.sink);
  EXPECT_EQ(rig.agent->host().outbox().size(), 2u) << "a refusing sink stops the flush";
  rig.sink->accept = true;
  rig.recorder->take();

  rig.agent->on_frame(R"({"v":1,"type":"challenge","nonce":"n-1"})");
  const auto events = rig.recorder->take();
  ASSERT_EQ(events.size(), 5u);
  const std::string hello = events[0].substr(5);
  EXPECT_EQ(member(hello, "type"), json::Value("hello"));
  EXPECT_EQ(json::dump(member(hello, "health")), R"([{"name":"screen","state":"not_set_up"}])");
  EXPECT_EQ(events[1], R"(send {"v":1,"type":"health","health":[{"name":"files.documents","state":"denied"}]})");
  EXPECT_EQ(events[2], R"(send {"v":1,"type":"health","health":[{"name":"screen","state":"not_set_up"}]})");
  EXPECT_EQ(events[3], R"(send {"v":1,"type":"chain_head","head":"","count":0})");
  EXPECT_EQ(events[4], "connection true");

  const std::string auth = *member(hello, "auth_event_json").if_string();
  const json::Value event = json::parse(auth);
  EXPECT_EQ(json::dump(*event.find("tags")),
            R"([["u","http://127.0.0.1:4567/api/devices/socket"],["method","GET"],["challenge","n-1"]])");
  EXPECT_EQ(*event.find("kind"), json::Value(27235));
  EXPECT_EQ(*event.find("pubkey"), json::Value(std::string(kDeviceKey)));
  json::Value batch = json::Value::array();
  json::Value req = json::Value::object();
  req.set("op", "verify");
  req.set("event", event);
  batch.push(req);
  const auto answers = dc::testing::ask_nostr_tools(batch);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(*answers[0].find("ok"), json::Value(true));
  EXPECT_FALSE(rig.agent->is_online()) << "a sink is no connection";
}

TEST(DeviceAgent, OutboxAndStateFile) {
  Rig rig;
  const auto state_file = std::filesystem::path(rig.config.state_dir) / kStateFile;
  // 501 frames while offline: the newest 500 wait, oldest first, and the state file holds them.
  for (int i = 0; i < 501; ++i) {
    rig.platform->set_health({{"p" + std::to_string(i), DevicePermissionState::Allowed}});
    rig.agent->report_health();
  }
  auto outbox = rig.agent->host().outbox();
  ASSERT_EQ(outbox.size(), 500u);
  EXPECT_NE(outbox.front().find("\"p1\""), std::string::npos);
  EXPECT_NE(outbox.back().find("\"p500\""), std::string::npos);
  rig.agent->stop_everything();  // persists
  const auto persisted = read_persisted_at(state_file.parent_path().string());
  ASSERT_TRUE(persisted);
  EXPECT_EQ(persisted->outbox.size(), 500u);
  EXPECT_NE(persisted->outbox.back().find("stop_everything"), std::string::npos);

  // Unchanged health sends nothing; the same permissions in another order do.
  rig.platform->set_health({{"a", DevicePermissionState::Allowed}, {"b", DevicePermissionState::Denied}});
  rig.agent->attach_sink(rig.sink);
  EXPECT_EQ(rig.sent().size(), 500u);
  rig.agent->report_health();
  rig.agent->report_health();
  rig.platform->set_health({{"b", DevicePermissionState::Denied}, {"a", DevicePermissionState::Allowed}});
  rig.agent->report_health();
  EXPECT_EQ(rig.sent().size(), 502u);

  // A state file without "outbox" loads; one that is not JSON gives a fresh state and is replaced.
  testing_support::put(state_file, R"({"agent":)" + json::to_text(dc::fresh_state()) + R"(,"extra":1})");
  EXPECT_TRUE(Rig(rig.config.base_url, rig.config.state_dir).agent->host().outbox().empty());
  testing_support::put(state_file, "not json");
  Rig again(rig.config.base_url, rig.config.state_dir);
  again.agent->attach_sink(again.sink);  // flush with nothing waiting still writes the file
  EXPECT_TRUE(read_persisted_at(state_file.parent_path().string()));
}

// The main road: a prompt with four choices, "for this task", a signed consent, a search, a revocation.
TEST(DeviceAgent, FromPromptToSearchResultToRevocation) {
  Rig rig;
  rig.agent->attach_sink(rig.sink);
  const std::string root = (rig.home / "data").string();
  rig.agent->on_frame(request_frame("r1", "device.files.search", dc::Resource::Folder{root, "A"}));
  EXPECT_EQ(rig.recorder->take(),
            (std::vector<std::string>{"show_prompt r1 Look for files by name / \u201CA\u201D in " + root +
                                      " [Allow once|For this task|Always|Don't allow]"}));
  rig.agent->answer("r1", DeviceChoice::ForThisTask);
  auto events = rig.recorder->take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "dismiss_prompt r1");
  EXPECT_EQ(events[2], "kill_switch true");
  const std::string consent_event = *member(events[1].substr(5), "consent_event_json").if_string();
  EXPECT_TRUE(verified(consent_event));

  const auto rows = rig.agent->live_consents();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "Look for files by name");
  EXPECT_EQ(rows[0].scope, "task");
  EXPECT_EQ(rows[0].calls_used, 0u);
  rig.agent->on_frame(call_frame("k1", rows[0].consent_id, "device.files.search", dc::Resource::Folder{root, "A"}));
  const std::string result = rig.recorder->wait_for("send {\"v\":1,\"type\":\"call_result\"").substr(5);
  ASSERT_FALSE(result.empty());
  const json::Value hits = json::parse(*member(result, "inline").if_string());
  ASSERT_EQ(hits.if_array()->size(), 1u);
  EXPECT_EQ(*hits.if_array()->at(0).find("path"), json::Value(root + "/a.txt"));
  EXPECT_EQ(rig.agent->live_consents()[0].calls_used, 1u);

  // The call thread shows the kill switch after the result: wait for it before the next step.
  for (int i = 0; i < 500 && !rig.recorder->events().back().starts_with("kill_switch"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rig.recorder->take();
  rig.agent->revoke(rows[0].consent_id);
  events = rig.recorder->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(verified(*member(events[0].substr(5), "revoke_event_json").if_string()));
  EXPECT_EQ(events[1], "kill_switch false");
  EXPECT_TRUE(rig.agent->live_consents().empty());

  // The log is one chain whose head and length are the state's.
  const auto lines = testing_support::slurp(std::filesystem::path(rig.config.state_dir) / kAuditFile);
  const auto state = rig.agent->host().engine_state();
  std::string prev;
  std::uint64_t count = 0;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find('\n', at);
    const auto row = json::from_text<dc::Row>(lines.substr(at, end - at));
    EXPECT_EQ(row.prev_hash, prev);
    prev = row.hash;
    ++count;
    at = end + 1;
  }
  EXPECT_EQ(prev, state.local.head);
  EXPECT_EQ(count, state.local.count);
}

TEST(DeviceAgent, StopEverythingOfflineLeavesItsFrameInTheStateFile) {
  Rig rig;
  rig.agent->attach_sink(rig.sink);
  rig.agent->on_frame(request_frame("r1", "device.files.search", dc::Resource::Folder{rig.home.string(), ""}));
  rig.agent->answer("r1", DeviceChoice::ForThisTask);
  Rig offline(rig.config.base_url, rig.config.state_dir);
  offline.agent->stop_everything();
  EXPECT_TRUE(offline.agent->live_consents().empty());
  const auto persisted =
      read_persisted_at(rig.config.state_dir);
  ASSERT_TRUE(persisted);
  // The consent's reply, taken by the sink, is kept with it: the box has not shown it has either.
  ASSERT_EQ(persisted->outbox.size(), 2u);
  EXPECT_EQ(member(persisted->outbox[0], "type"), json::Value("consent_reply"));
  const json::Value events = member(persisted->outbox[1], "revoke_events_json");
  ASSERT_EQ(events.if_array()->size(), 1u);
  EXPECT_TRUE(verified(*events.if_array()->at(0).if_string()));
}

TEST(DeviceAgent, StateFileAndAuditLogArePrivate) {
  const mode_t before = ::umask(022);
  Rig rig("http://127.0.0.1:9");
  rig.config.state_dir = (rig.tmp / "app" / "private").string();
  rig.agent = rig.make();
  rig.agent->attach_sink(rig.sink);
  rig.agent->on_frame(request_frame("r1", "device.files.search", dc::Resource::Folder{rig.home.string(), ""}));
  ::umask(before);
  struct stat st {};
  ASSERT_EQ(::stat(rig.config.state_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((std::filesystem::path(rig.config.state_dir) / kStateFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((std::filesystem::path(rig.config.state_dir) / kAuditFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DeviceAgent, ASocketInTheClearIsNotStarted) {
  for (const char* base : {"http://0.0.0.0:9", "http://example.org", "ftp://127.0.0.1", "http://localhost@evil:9"}) {
    Rig rig(base);
    EXPECT_FALSE(rig.agent->start()) << base;
  }
  Rig rig("http://127.0.0.1:9");
  EXPECT_TRUE(rig.agent->start());
  EXPECT_FALSE(rig.agent->start());
  rig.agent->stop();
  EXPECT_FALSE(rig.agent->start()) << "start after stop";
}

// A state file copied while a call ran: the new agent counts that call as made.
TEST(DeviceAgent, CallsOfADeadProcessStayCharged) {
  Rig rig;
  rig.agent->attach_sink(rig.sink);
  rig.agent->on_frame(request_frame("r1", "device.clipboard.read", dc::Resource::Clipboard{}));
  rig.agent->answer("r1", DeviceChoice::AllowOnce);
  const auto rows = rig.agent->live_consents();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].calls_max, 1u);
  rig.platform->block_clipboard = true;
  rig.agent->on_frame(call_frame("k1", rows[0].consent_id, "device.clipboard.read", dc::Resource::Clipboard{}));
  ASSERT_FALSE(rig.recorder->wait_for("clipboard_read").empty());
  const auto copy = rig.tmp / "copy";
  std::filesystem::create_directories(copy);
  std::filesystem::copy_file(std::filesystem::path(rig.config.state_dir) / kStateFile, copy / kStateFile);
  rig.platform->release_clipboard();
  ASSERT_FALSE(rig.recorder->wait_for("send {\"v\":1,\"type\":\"call_result\"").empty());

  Rig restored(rig.config.base_url, copy.string());
  EXPECT_TRUE(restored.agent->live_consents().empty());
  const auto state = restored.agent->host().engine_state();
  ASSERT_EQ(state.held.size(), 1u);
  EXPECT_EQ(state.held[0].usage.calls, 1u);
  EXPECT_EQ(state.held[0].inflight, 0u);
  EXPECT_TRUE(state.inflight.empty());
  restored.agent->attach_sink(restored.sink);
  restored.agent->on_frame(call_frame("k2", rows[0].consent_id, "device.clipboard.read", dc::Resource::Clipboard{}));
  EXPECT_EQ(restored.recorder->wait_for("send {\"v\":1,\"type\":\"call_refused\""),
            R"(send {"v":1,"type":"call_refused","call_id":"k2","code":"used_up"})");
}

TEST(DeviceAgent, LiveConsentsNewestFirst) {
  Rig rig;
  rig.agent->attach_sink(rig.sink);
  const std::string root = (rig.home / "data").string();
  rig.agent->on_frame(request_frame("r1", "device.files.search", dc::Resource::Folder{root, "x"}));
  rig.agent->answer("r1", DeviceChoice::Always);
  rig.agent->on_frame(request_frame("r2", "device.clipboard.read", dc::Resource::Clipboard{}));
  rig.agent->answer("r2", DeviceChoice::ForThisTask);
  const auto rows = rig.agent->live_consents();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].action, "See what you have copied");
  EXPECT_EQ(rows[1].resource, root + " ? x");
  EXPECT_EQ(rows[1].scope, "always");
}

}  // namespace
}  // namespace vesk::kit::device_agent

namespace vesk::kit::device_agent {
namespace {

// The shell's dismiss_prompt fails as a failing callback table does: the batch's other effects are still carried
// out, the failure reaches the caller, and the rows of later batches are written, not held behind a missing one.
class FailingDismissUi final : public DeviceAgentUi {
 public:
  explicit FailingDismissUi(std::shared_ptr<Recorder> r) : inner_(std::move(r)) {}
  void show_prompt(std::string request_id, DevicePrompt prompt) override {
    inner_.show_prompt(std::move(request_id), std::move(prompt));
  }
  void dismiss_prompt(std::string request_id) override {
    if (fail) throw ffi::Fault("Callback interface failure: the window is gone");
    inner_.dismiss_prompt(std::move(request_id));
  }
  void kill_switch(bool visible) override { inner_.kill_switch(visible); }
  void connection(bool online) override { inner_.connection(online); }
  void refusing_calls(bool busy) override { inner_.refusing_calls(busy); }
  std::atomic<bool> fail{true};

 private:
  RecordingUi inner_;
};

std::vector<dc::Row> audit_rows(const Rig& rig) {
  const auto lines = testing_support::slurp(std::filesystem::path(rig.config.state_dir) / kAuditFile);
  std::vector<dc::Row> rows;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find('\n', at);
    if (end == std::string::npos) break;
    rows.push_back(json::from_text<dc::Row>(lines.substr(at, end - at)));
    at = end + 1;
  }
  return rows;
}

TEST(DeviceAgent, AFailingShellCallbackHoldsNothingBehindIt) {
  Rig rig;
  auto ui = std::make_shared<FailingDismissUi>(rig.recorder);
  rig.agent = DeviceAgent::create(DeviceKey::from_hex(std::string(kDeviceSecret)), rig.config, rig.platform, ui);
  rig.agent->attach_sink(rig.sink);
  rig.agent->on_frame(request_frame("r1", "device.files.search", dc::Resource::Folder{rig.home.string(), ""}));
  rig.recorder->take();
  EXPECT_THROW(rig.agent->answer("r1", DeviceChoice::DontAllow), ffi::Fault);
  const auto events = rig.recorder->take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0],
            R"(send {"v":1,"type":"consent_reply","request_id":"r1","consent_event_json":null,"outcome":"declined"})")
      << "the reply still goes out";

  // Later batches write their rows: refused calls, then a request answered with the shell working again.
  for (int i = 0; i < 3; ++i) {
    rig.agent->on_frame(call_frame("k" + std::to_string(i), "none", "device.files.read", dc::Resource::File{"/x"}));
  }
  ui->fail = false;
  rig.agent->on_frame(request_frame("r2", "device.clipboard.read", dc::Resource::Clipboard{}));
  rig.agent->answer("r2", DeviceChoice::DontAllow);
  EXPECT_FALSE(rig.recorder->wait_for("dismiss_prompt r2", std::chrono::milliseconds(0)).empty());
  const auto rows = audit_rows(rig);
  const auto state = rig.agent->host().engine_state();
  EXPECT_EQ(rows.size(), state.local.count) << "every row is in the log";
  EXPECT_GE(rows.size(), 4u);
  std::string prev;
  for (const auto& row : rows) {
    EXPECT_EQ(row.prev_hash, prev);
    prev = row.hash;
  }
  EXPECT_EQ(prev, state.local.head);
  const auto persisted =
      read_persisted_at(rig.config.state_dir);
  ASSERT_TRUE(persisted);
  EXPECT_EQ(persisted->agent.local, state.local) << "the state file was written after each failing batch";
}

// What the shell is shown and the server told is already in the state file: each UI call and each frame the sink
// takes reads the file, as a shell that exits from inside that call would leave it.
class FileReadingUi final : public DeviceAgentUi {
 public:
  explicit FileReadingUi(std::filesystem::path file) : file_(std::move(file)) {}
  void show_prompt(std::string request_id, DevicePrompt) override { seen("show_prompt " + request_id); }
  void dismiss_prompt(std::string request_id) override { seen("dismiss_prompt " + request_id); }
  void kill_switch(bool visible) override { seen(std::string("kill_switch ") + (visible ? "true" : "false")); }
  void connection(bool) override {}
  void refusing_calls(bool) override {}
  void seen(const std::string& what) {
    std::lock_guard lock(mutex);
    files.emplace_back(what, std::filesystem::exists(file_) ? testing_support::slurp(file_) : std::string());
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> files;  // what was shown, and the state file as it stood

 private:
  std::filesystem::path file_;
};
class FileReadingSink final : public FrameSink {
 public:
  explicit FileReadingSink(std::shared_ptr<FileReadingUi> ui) : ui_(std::move(ui)) {}
  bool send(std::string frame_json) override {
    ui_->seen("send " + frame_json.substr(0, frame_json.find(',', 7)));
    return true;
  }

 private:
  std::shared_ptr<FileReadingUi> ui_;
};

TEST(DeviceAgent, WhatTheShellIsShownAndTheServerToldIsAlreadyInTheStateFile) {
  Rig rig;
  const auto file = std::filesystem::path(rig.config.state_dir) / kStateFile;
  auto ui = std::make_shared<FileReadingUi>(file);
  rig.agent = DeviceAgent::create(DeviceKey::from_hex(std::string(kDeviceSecret)), rig.config, rig.platform, ui);
  rig.agent->attach_sink(std::make_shared<FileReadingSink>(ui));
  const std::string root = (rig.home / "data").string();
  rig.agent->on_frame(request_frame("r1", "device.files.search", dc::Resource::Folder{root, "A"}));
  rig.agent->answer("r1", DeviceChoice::ForThisTask);
  const std::string consent_id = rig.agent->live_consents().at(0).consent_id;
  rig.agent->revoke(consent_id);

  const auto state_of = [](const std::string& text) { return read_persisted(text); };
  std::vector<std::string> order;
  std::unique_lock lock(ui->mutex);
  for (const auto& [what, text] : ui->files) {
    order.push_back(what);
    SCOPED_TRACE(what);
    const auto persisted = state_of(text);
    ASSERT_TRUE(persisted) << "the state file is there and reads";
    if (what == "show_prompt r1") {
      EXPECT_EQ(persisted->agent.pending.size(), 1u) << "the prompt shown is kept";
      continue;
    }
    if (what.find("revoked") == std::string::npos && what != "kill_switch false") {
      EXPECT_EQ(persisted->agent.pending.size(), 0u) << "the answer taken is kept";
      ASSERT_EQ(persisted->agent.held.size(), 1u) << "the consent shown is kept";
      EXPECT_FALSE(persisted->agent.held[0].revoked);
    } else {
      ASSERT_EQ(persisted->agent.held.size(), 1u);
      EXPECT_TRUE(persisted->agent.held[0].revoked) << "the withdrawal shown is kept";
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"show_prompt r1", "dismiss_prompt r1",
                                             R"(send {"v":1,"type":"consent_reply")", "kill_switch true",
                                             R"(send {"v":1,"type":"revoked")", "kill_switch false"}));
  lock.unlock();
  // The frames that went out stay in the file until the box's record of them comes back, and then leave it.
  auto last = read_persisted_at(file.parent_path().string());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->outbox.size(), 2u);
  dc::Chain box;
  rig.agent->on_frame(box_row(box, dc::AuditAction::decision, consent_id));
  rig.agent->on_frame(box_row(box, dc::AuditAction::revoke, consent_id));
  last = read_persisted_at(file.parent_path().string());
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->outbox.empty());
}

// The audit log as the other end of the chain reads it: "rows", "torn", "bad_hash", "starts", "breaks", "head".
json::Value verified_log(const Rig& rig) {
  const auto log = testing_support::slurp(std::filesystem::path(rig.config.state_dir) / kAuditFile);
  return json::parse(
      kestrin_test::run_peer({"python3", kestrin_test::peer_path("audit_chain.py"), "verify"}, log));
}

std::string rows_at(const json::Value& verdict, const char* list) { return json::dump(*verdict.find(list)); }

// A state file that is there but fails to read on disk: the agent takes no operation, connects nothing and writes
// nothing until the file reads again; then it goes on from it, and the log stays one chain.
TEST(DeviceAgent, AStateFileThatCannotBeReadHoldsTheAgentUntilItReads) {
  using testing_support::FailingRead;
  for (const FailingRead kind : {FailingRead::Folder, FailingRead::Eio}) {
    SCOPED_TRACE(testing_support::name_of(kind));
    Rig rig;
    rig.agent->attach_sink(rig.sink);
    rig.agent->on_frame(request_frame("r1", "device.files.search", dc::Resource::Folder{rig.home.string(), ""}));
    rig.agent->answer("r1", DeviceChoice::Always);
    ASSERT_EQ(rig.agent->live_consents().size(), 1u);
    const auto state_file = std::filesystem::path(rig.config.state_dir) / kStateFile;
    const auto audit_file = std::filesystem::path(rig.config.state_dir) / kAuditFile;
    const std::string state = testing_support::slurp(state_file);
    const std::string log = testing_support::slurp(audit_file);

    testing_support::make_failing_read(state_file, kind);
    rig.agent = {};  // gone first: a live agent's state would be taken over, not read
    rig.agent = rig.make();
    rig.recorder->take();
    EXPECT_FALSE(rig.agent->start());
    EXPECT_FALSE(rig.agent->start()) << "read again, still failing";
    rig.agent->attach_sink(rig.sink);
    rig.agent->on_frame(R"({"v":1,"type":"challenge","nonce":"n-1"})");
    rig.agent->on_frame(request_frame("r2", "device.clipboard.read", dc::Resource::Clipboard{}));
    // The person's acts fail loudly, naming the state file, instead of vanishing.
    for (const auto& act : std::vector<std::function<void()>>{
             [&] { rig.agent->answer("r2", DeviceChoice::AllowOnce); }, [&] { rig.agent->stop_everything(); }}) {
      try {
        act();
        ADD_FAILURE() << "an act on a state that cannot be read reported as done";
      } catch (const KitError& e) {
        const auto* io = std::get_if<KitError::Io>(&e.value);
        ASSERT_NE(io, nullptr);
        EXPECT_NE(io->detail.find(kStateFile), std::string::npos) << io->detail;
      }
    }
    rig.agent->tick();
    EXPECT_TRUE(rig.agent->live_consents().empty());
    EXPECT_TRUE(rig.sent().empty()) << "no hello, no prompt, no frame of a fresh chain";
    EXPECT_EQ(testing_support::slurp(audit_file), log);
    EXPECT_EQ(std::filesystem::is_directory(std::filesystem::symlink_status(state_file)), kind == FailingRead::Folder);
    EXPECT_EQ(std::filesystem::is_symlink(state_file), kind == FailingRead::Eio);

    std::filesystem::remove_all(state_file);
    testing_support::put(state_file, state);
    EXPECT_TRUE(rig.agent->start());
    rig.agent->stop();
    const auto consents = rig.agent->live_consents();
    ASSERT_EQ(consents.size(), 1u) << "it goes on from the state it read";
    rig.agent->revoke(consents[0].consent_id);
    EXPECT_TRUE(rig.agent->live_consents().empty());
    const json::Value verdict = verified_log(rig);
    const auto local = rig.agent->host().engine_state().local;
    EXPECT_EQ(verdict.find("rows")->as_i64(), static_cast<std::int64_t>(local.count));
    EXPECT_EQ(rows_at(verdict, "torn"), "[]");
    EXPECT_EQ(rows_at(verdict, "bad_hash"), "[]");
    EXPECT_EQ(rows_at(verdict, "starts"), "[0]");
    EXPECT_EQ(rows_at(verdict, "breaks"), "[]");
    EXPECT_EQ(*verdict.find("head"), json::Value(local.head));
  }
}

// A disk that fills in the middle of a row: the half written is taken back and the row skipped, so every line of
// the log stays one whole row and the rows after it follow on their own lines.
TEST(DeviceAgent, ARowThatCannotBeWrittenWholeIsSkipped) {
  Rig rig;
  rig.agent->attach_sink(rig.sink);
  const auto refused_call = [&](int i) {
    rig.agent->on_frame(call_frame("k" + std::to_string(i), "none", "device.files.read", dc::Resource::File{"/x"}));
  };
  refused_call(0);
  refused_call(1);
  const auto audit_file = std::filesystem::path(rig.config.state_dir) / kAuditFile;
  const std::string before = testing_support::slurp(audit_file);
  ASSERT_FALSE(before.empty());
  {
    // Room for about half of the next row.
    const testing_support::FileSizeLimit limit(before.size() + before.size() / 4);
    refused_call(2);
  }
  EXPECT_EQ(testing_support::slurp(audit_file), before);
  refused_call(3);
  const json::Value verdict = verified_log(rig);
  EXPECT_EQ(verdict.find("rows")->as_i64(), 3);
  EXPECT_EQ(rows_at(verdict, "torn"), "[]");
  EXPECT_EQ(rows_at(verdict, "bad_hash"), "[]");
  EXPECT_EQ(rows_at(verdict, "starts"), "[0]");
  EXPECT_EQ(rows_at(verdict, "breaks"), "[2]") << "the skipped row's successor";
  EXPECT_EQ(rig.agent->host().engine_state().local.count, 4u);
}

// A log that ends in half a row (a power cut in the middle of a write, or a take-back that failed): the next append
// cuts it back to the last whole line, or closes it with a line feed when the cut fails too, so it costs only itself
// and the rows after it are whole lines of their own.
TEST(DeviceAgent, ATornTailCostsOnlyItself) {
  for (const bool cut_fails : {false, true}) {
    SCOPED_TRACE(cut_fails ? "the cut fails" : "cut back");
    Rig rig;
    rig.agent->attach_sink(rig.sink);
    const auto refused_call = [&](const std::string& id) {
      rig.agent->on_frame(call_frame(id, "none", "device.files.read", dc::Resource::File{"/x"}));
    };
    refused_call("k0");
    const auto audit_file = std::filesystem::path(rig.config.state_dir) / kAuditFile;
    const std::string whole = testing_support::slurp(audit_file);
    const std::string torn = R"({"at":1,"actor":"half a ro)";
    testing_support::put(audit_file, whole + torn);
    {
      std::optional<testing_support::FailingCall> failing;
      if (cut_fails) failing.emplace(testing_support::FileCall::Ftruncate, kAuditFile, EIO);
      refused_call("k1");
      refused_call("k2");
      if (failing) {
        EXPECT_EQ(failing->failed(), 1);
      }
    }
    const std::string log = testing_support::slurp(audit_file);
    const std::string kept = cut_fails ? whole + torn + "\n" : whole;
    ASSERT_EQ(log.substr(0, kept.size()), kept);
    std::vector<std::string> after;
    for (std::size_t at = kept.size(), end; at < log.size(); at = end + 1) {
      end = log.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "a row without its line feed";
      after.push_back(log.substr(at, end - at));
    }
    ASSERT_EQ(after.size(), 2u) << log;
    for (const auto& line : after) EXPECT_NO_THROW(json::parse(line)) << line;
    const json::Value verdict = verified_log(rig);
    EXPECT_EQ(rows_at(verdict, "torn"), cut_fails ? "[1]" : "[]");
    if (!cut_fails) {
      EXPECT_EQ(rows_at(verdict, "breaks"), "[]");
      EXPECT_EQ(verdict.find("rows")->as_i64(), 3);
    }
  }
}

// Eight threads of refused calls, pings, ticks, revocations and sink swaps: the log stays one chain, its rows in
// order, and its last hash and length are the state's local head and count.
TEST(DeviceAgent, ConcurrentOperationsKeepTheLogOneChain) {
  Rig rig;
  rig.agent->attach_sink(rig.sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        switch ((t + i) % 5) {
          case 0:
            rig.agent->on_frame(call_frame("k" + std::to_string(t) + "-" + std::to_string(i), "none",
                                           "device.files.read", dc::Resource::File{"/x"}));
            break;
          case 1: rig.agent->on_frame(R"({"v":1,"type":"ping","at":1})"); break;
          case 2: rig.agent->tick(); break;
          case 3: rig.agent->revoke("none"); break;
          default: rig.agent->attach_sink(std::make_shared<RecordingSink>(rig.recorder)); break;
        }
      }
    });
  for (auto& thread : threads) thread.join();

  const auto lines = testing_support::slurp(std::filesystem::path(rig.config.state_dir) / kAuditFile);
  std::string prev;
  std::uint64_t count = 0;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const auto row = json::from_text<dc::Row>(lines.substr(at, end - at));
    ASSERT_EQ(row.prev_hash, prev) << "row " << count;
    prev = row.hash;
    ++count;
    at = end + 1;
  }
  const auto state = rig.agent->host().engine_state();
  EXPECT_EQ(count, state.local.count);
  EXPECT_EQ(prev, state.local.head);
  EXPECT_GE(count, 8u * 5);
  const auto persisted = read_persisted_at(rig.config.state_dir);
  ASSERT_TRUE(persisted);
  EXPECT_EQ(persisted->agent.local, state.local) << "the file holds the newest snapshot";
}

// The log's rows, as its lines.
std::vector<std::string> lines_of(const std::string& log) {
  std::vector<std::string> out;
  for (std::size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    out.push_back(log.substr(at, end - at));
  }
  return out;
}

// A state file ahead of its log (the log's last row lost) and another process, stopped, holding the folder's lock:
// the agent that takes the folder waits for that lock to write the gap row, and meanwhile every other agent on the
// folder in this process answers at once instead of waiting behind it. Once the lock is free the row follows, and
// the log is one chain whose head is the live state's.
TEST(DeviceAgent, AGapRowWaitingForTheFolderHoldsUpNoOtherAgent) {
  using namespace std::chrono_literals;
  struct QuickCall {
    const char* name;
    std::function<void(Rig&, DeviceAgent& earlier)> run;
  };
  const QuickCall quick_calls[] = {
      {"a new agent lists its consents",
       [](Rig& rig, DeviceAgent&) { EXPECT_EQ(rig.make()->live_consents().size(), 1u); }},
      {"an agent taken over earlier lists its consents",
       [](Rig&, DeviceAgent& earlier) { EXPECT_EQ(earlier.live_consents().size(), 1u); }},
      {"an agent taken over earlier ticks", [](Rig&, DeviceAgent& earlier) { earlier.tick(); }},
  };
  for (const QuickCall& quick : quick_calls) {
    SCOPED_TRACE(quick.name);
    Rig rig;
    rig.agent->attach_sink(rig.sink);
    rig.agent->on_frame(request_frame("r1", "device.clipboard.read", dc::Resource::Clipboard{}));
    rig.agent->answer("r1", DeviceChoice::ForThisTask);
    // Taken over by an agent that is then released: no agent of the folder is live, and the next one reads it.
    const ffi::Ref<DeviceAgent> earlier = rig.agent;
    rig.agent = rig.make();
    rig.agent = {};
    const auto audit_file = std::filesystem::path(rig.config.state_dir) / kAuditFile;
    std::vector<std::string> rows = lines_of(testing_support::slurp(audit_file));
    ASSERT_GE(rows.size(), 2u);
    rows.pop_back();
    std::string kept;
    for (const auto& row : rows) kept += row + "\n";
    testing_support::put(audit_file, kept);

    kestrin_test::ChildProcess holder({"python3", kestrin_test::peer_path("lock_holder.py"), rig.config.state_dir});
    ASSERT_EQ(holder.read_line(30s).value_or("no line"), "held");
    ffi::Ref<DeviceAgent> taker;
    std::thread taking([&] { taker = rig.make(); });
    std::this_thread::sleep_for(300ms);  // the taker now waits for the folder's lock
    const auto start = std::chrono::steady_clock::now();
    quick.run(rig, *earlier);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "waited behind another agent's wait";
    holder.send_signal(SIGKILL);
    taking.join();

    const std::vector<std::string> after = lines_of(testing_support::slurp(audit_file));
    EXPECT_EQ(after.size(), rows.size() + 1);
    EXPECT_NE(after.back().find("\"audit_gap\""), std::string::npos) << after.back();
    // The next agent takes the live one's state over, or the state file's when none is live any more.
    const auto next = rig.make()->host().engine_state().local;
    const json::Value verdict = verified_log(rig);
    EXPECT_EQ(rows_at(verdict, "starts"), "[0]");
    EXPECT_EQ(rows_at(verdict, "breaks"), "[]");
    EXPECT_EQ(rows_at(verdict, "bad_hash"), "[]");
    EXPECT_EQ(json::dump(*verdict.find("head")), json::dump(json::Value(next.head)));
    EXPECT_EQ(verdict.find("rows")->as_i64(), static_cast<std::int64_t>(next.count));
  }
}

}  // namespace
}  // namespace vesk::kit::device_agent
