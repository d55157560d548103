// The device agent's audit log and state file as the disk holds them, driven as a shell drives the agent (its C
// interface and callback tables): a refused flush of the log fails the person's act with Io naming the log; a power
// cut right after the acts returned loses no row the state counts; a log missing or without a whole row under a
// state with a head gets one gap row, and the chain goes on from it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/device-agent/device_agent.h"
#include "kit/device-agent/host.h"
#include "kit/json/json.h"
#include "tests/kit/device-agent/frames.h"
#include "tests/kit/device-caps/helpers.h"
#include "tests/support/child_process.h"
#include "tests/support/ffi_support.h"
#include "tests/support/file_faults.h"
#include "tests/support/power_cut.h"
#include "tests/support/temp_folder.h"

namespace device_agent_disk {
namespace {

namespace fs = std::filesystem;
namespace da = vesk::kit::device_agent;
namespace dc = vesk::kit::device_caps;
namespace json = vesk::kit::json;
using kestrin_test::buffer_of;
using kestrin_test::decoded;
using kestrin_test::encoded;
using kestrin_test::fresh_status;
using vesk::kit::KitError;

const KestrinCallbackTable_vesk_client_kit_DeviceAgentUi kUi{
    [](uint64_t, KestrinBuffer id, KestrinBuffer prompt, void*, KestrinCallStatus*) {
      kestrin_test::text_of(id);
      kestrin_test::text_of(prompt);
    },
    [](uint64_t, KestrinBuffer id, void*, KestrinCallStatus*) { kestrin_test::text_of(id); },
    [](uint64_t, int8_t, void*, KestrinCallStatus*) {},
    [](uint64_t, int8_t, void*, KestrinCallStatus*) {},
    [](uint64_t, int8_t, void*, KestrinCallStatus*) {},
    [](uint64_t) {},
};
const KestrinCallbackTable_vesk_client_kit_DevicePlatform kPlatform{
    [](uint64_t, KestrinBuffer* result, KestrinCallStatus*) { *result = buffer_of(std::string("clip")); },
    [](uint64_t, KestrinBuffer text, void*, KestrinCallStatus*) { kestrin_test::text_of(text); },
    [](uint64_t, KestrinBuffer url, void*, KestrinCallStatus*) { kestrin_test::text_of(url); },
    [](uint64_t, KestrinBuffer* result, KestrinCallStatus*) {
      *result = encoded(std::vector<vesk::kit::DevicePermission>{});
    },
    [](uint64_t) {},
};
const KestrinCallbackTable_vesk_client_kit_FrameSink kSink{
    [](uint64_t, KestrinBuffer frame, int8_t* result, KestrinCallStatus*) {
      kestrin_test::text_of(frame);
      *result = 1;
    },
    [](uint64_t) {},
};

// A shell's agent on a state folder, through its C handle: the person's acts give their call status.
class ShellAgent {
 public:
  explicit ShellAgent(const fs::path& state) {
    kestrin_ffi_vesk_client_kit_fn_init_callback_deviceagentui(&kUi);
    kestrin_ffi_vesk_client_kit_fn_init_callback_deviceplatform(&kPlatform);
    kestrin_ffi_vesk_client_kit_fn_init_callback_framesink(&kSink);
    auto st = fresh_status();
    void* key = kestrin_ffi_vesk_client_kit_fn_constructor_devicekey_from_hex(
        buffer_of(std::string(dc::testing::kDeviceSecret)), &st);
    const vesk::kit::DeviceAgentConfig config{"https://box.example",
                                              std::string(dc::testing::kPersonKey),
                                              std::string(dc::testing::kOwnerKey),
                                              "Mac",
                                              state.parent_path().string(),
                                              {},
                                              "D",
                                              state.string(),
                                              "1.0",
                                              "linux"};
    handle_ = kestrin_ffi_vesk_client_kit_fn_constructor_deviceagent_new(key, encoded(config), 1, 2, &st);
    EXPECT_EQ(st.code, 0);
    kestrin_ffi_vesk_client_kit_fn_method_deviceagent_attach_sink(ref(), 3, &st);
  }
  ~ShellAgent() {
    auto st = fresh_status();
    kestrin_ffi_vesk_client_kit_fn_free_deviceagent(handle_, &st);
  }
  ShellAgent(const ShellAgent&) = delete;
  ShellAgent& operator=(const ShellAgent&) = delete;

  // The box's frames declare no error: a row the disk would not flush is flushed with a later one.
  void on_frame(const std::string& text) {
    auto st = fresh_status();
    kestrin_ffi_vesk_client_kit_fn_method_deviceagent_on_frame(ref(), buffer_of(text), &st);
    EXPECT_EQ(st.code, 0) << (st.code == 2 ? kestrin_test::fault_text(st) : "");
  }
  KestrinCallStatus answer(const std::string& request_id, vesk::kit::DeviceChoice choice) {
    auto st = fresh_status();
    kestrin_ffi_vesk_client_kit_fn_method_deviceagent_answer(ref(), buffer_of(request_id), encoded(choice), &st);
    return st;
  }
  KestrinCallStatus stop_everything() {
    auto st = fresh_status();
    kestrin_ffi_vesk_client_kit_fn_method_deviceagent_stop_everything(ref(), &st);
    return st;
  }

 private:
  void* ref() {
    auto st = fresh_status();
    return kestrin_ffi_vesk_client_kit_fn_clone_deviceagent(handle_, &st);
  }
  void* handle_ = nullptr;
};

// A consent given ("For this task"), then a call under no consent (refused), a prompt, "Don't allow" and Stop
// everything (which withdraws the consent): rows from the box's frames and from the person's three acts, whose
// statuses are returned.
std::vector<KestrinCallStatus> allow_refuse_decline_stop(ShellAgent& agent, const std::string& tag) {
  agent.on_frame(da::testing::request_frame("a-" + tag, "device.clipboard.read", dc::Resource::Clipboard{}));
  std::vector<KestrinCallStatus> out{agent.answer("a-" + tag, vesk::kit::DeviceChoice::ForThisTask)};
  agent.on_frame(da::testing::call_frame("k-" + tag, "none", "device.files.read", dc::Resource::File{"/x"}));
  agent.on_frame(da::testing::request_frame("r-" + tag, "device.clipboard.write", dc::Resource::Text{"hello"}));
  out.push_back(agent.answer("r-" + tag, vesk::kit::DeviceChoice::DontAllow));
  out.push_back(agent.stop_everything());
  return out;
}

// "Variant: detail" of a person's act; "ok" when it succeeded.
std::string outcome_of(KestrinCallStatus st) {
  if (st.code == 0) return "ok";
  if (st.code != 1) return "unexpected: " + kestrin_test::fault_text(st);
  const auto error = decoded<KitError>(st.error_buffer);
  if (const auto* io = std::get_if<KitError::Io>(&error.value)) return "Io: " + io->detail;
  return "another error: " + error.display();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

// The log checked by the other end's reader (tests/peers/audit_chain.py).
json::Value verdict_of(const fs::path& state) {
  return json::parse(kestrin_test::run_peer({"python3", kestrin_test::peer_path("audit_chain.py"), "verify"},
                                            testing_support::slurp(state / da::kAuditFile)));
}
std::string list_at(const json::Value& verdict, const char* name) { return json::dump(*verdict.find(name)); }

dc::Chain state_chain(const fs::path& state) {
  const auto persisted = da::read_persisted_at(state.string());
  return persisted ? persisted->agent.local : dc::Chain{};
}

// The reader finds one chain from the log's first row, none torn or broken, ending at the state's head and count.
void expect_one_whole_chain(const json::Value& verdict, const dc::Chain& after) {
  EXPECT_EQ(list_at(verdict, "torn"), "[]");
  EXPECT_EQ(list_at(verdict, "bad_hash"), "[]");
  EXPECT_EQ(list_at(verdict, "starts"), "[0]");
  EXPECT_EQ(list_at(verdict, "breaks"), "[]");
  EXPECT_EQ(*verdict.find("head"), json::Value(after.head));
  EXPECT_EQ(verdict.find("rows")->as_i64(), static_cast<std::int64_t>(after.count));
}

// A flush of the log the disk refuses: the person's act fails with Io naming the log, not "done"; with no fault
// (the control row) both acts succeed.
TEST(DeviceAgentDisk, ARefusedFlushOfTheLogFailsThePersonsActNamingTheLog) {
  struct Row {
    const char* name;
    bool fault;
  };
  for (const Row row : {Row{"no fault", false}, Row{"EIO on the log's fsync", true}}) {
    SCOPED_TRACE(row.name);
    testing_support::TempFolder tmp;
    const fs::path state = tmp / "state";
    ShellAgent agent(state);
    std::optional<testing_support::FailingCall> failing;
    if (row.fault) failing.emplace(testing_support::FileCall::Fsync, "/" + std::string(da::kAuditFile), EIO);
    const auto statuses = allow_refuse_decline_stop(agent, "1");
    const std::string audit_path = (state / da::kAuditFile).string();
    for (const KestrinCallStatus& st : statuses) {
      EXPECT_EQ(outcome_of(st), row.fault ? "Io: " + audit_path + ": " + std::strerror(EIO) : "ok");
    }
    if (failing) {
      EXPECT_GE(failing->failed(), 3);
    }
    failing.reset();
    // The acts stand in the state file all the same (the log keeps its rows in the cache, unconfirmed).
    const dc::Chain chain = state_chain(state);
    EXPECT_GE(chain.count, 6u);
    const std::vector<std::string> log = lines_of(testing_support::slurp(state / da::kAuditFile));
    ASSERT_EQ(log.size(), chain.count);
    EXPECT_EQ(*json::parse(log.back()).find("hash"), json::Value(chain.head));
  }
}

// The log lost whole under a state that counts rows (gone, emptied, or only a torn piece of a row): the next agent
// on the folder writes one gap row that starts the log again and names the state's head and count, and the rows
// after it chain on from it; a folder whose log and state agree gets none.
TEST(DeviceAgentDisk, ALogGoneWholeUnderAStateWithAHeadGetsOneGapRow) {
  struct Row {
    const char* name;
    const char* log;  // what is left of the log; none: no file
    bool gap;
  };
  const Row rows[] = {
      {"log as written", nullptr, false},
      {"no log file", nullptr, true},
      {"empty log", "", true},
      {"a torn piece of a row", R"({"at":1,"actor":"device:ab","act)", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempFolder tmp;
    const fs::path state = tmp / "state";
    {
      ShellAgent agent(state);
      for (const auto& st : allow_refuse_decline_stop(agent, "1")) EXPECT_EQ(outcome_of(st), "ok");
    }
    const dc::Chain before = state_chain(state);
    ASSERT_GE(before.count, 6u);
    if (row.gap) {
      fs::remove(state / da::kAuditFile);
      if (row.log != nullptr) testing_support::put(state / da::kAuditFile, row.log);
    }
    {
      ShellAgent agent(state);
      agent.on_frame(da::testing::call_frame("k-2", "none", "device.files.read", dc::Resource::File{"/y"}));
    }
    const std::vector<std::string> log = lines_of(testing_support::slurp(state / da::kAuditFile));
    const json::Value verdict = verdict_of(state);
    const dc::Chain after = state_chain(state);
    expect_one_whole_chain(verdict, after);
    if (!row.gap) {
      EXPECT_EQ(after.count, before.count + 1);
      continue;
    }
    ASSERT_EQ(log.size(), 2u);
    const json::Value gap = json::parse(log[0]);
    const json::Value& detail = *gap.find("detail");
    EXPECT_EQ(*detail.find("code"), json::Value("audit_gap"));
    EXPECT_EQ(*detail.find("state_head"), json::Value(before.head));
    EXPECT_EQ(detail.find("state_count")->as_i64(), static_cast<std::int64_t>(before.count));
    EXPECT_EQ(*gap.find("prev_hash"), json::Value(""));
  }
}

// A power cut right after the person's acts returned (the agent's process killed, then the state folder rebuilt as
// the disk holds it): a fresh agent finds every act and every row the state counts, one chain with no gap row, on a
// log flushed by an earlier operation as on a log new to the cut, and in a state folder the agent made itself. The
// control row has no cut.
TEST(DeviceAgentDisk, APowerCutAfterThePersonsActsLosesNoRowTheStateCounts) {
  struct Row {
    const char* name;
    bool earlier_operation;  // rows written and flushed before the seam starts
    bool cut;
    bool folder_new = false;  // the state folder missing until the agent makes it
  };
  const Row rows[] = {
      {"no power cut", true, false},
      {"power cut, the log flushed by an earlier operation", true, true},
      {"power cut, the log new", false, true},
      {"power cut, the state folder made by the agent", false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempFolder tmp;
    const fs::path state = tmp / "data" / "state";
    // The shell's data folder, and in it the agent's state folder unless the agent is to make it.
    const fs::path disk = row.folder_new ? state.parent_path() : state;
    fs::create_directories(disk);
    if (row.earlier_operation) {
      ShellAgent agent(state);
      for (const auto& st : allow_refuse_decline_stop(agent, "0")) ASSERT_EQ(outcome_of(st), "ok");
    }
    const dc::Chain before = state_chain(state);
    testing_support::PowerCut power(disk.string());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The app: its acts return, then the process ends as the system ends it, with nothing more written.
      ShellAgent agent(state);
      for (const auto& st : allow_refuse_decline_stop(agent, "1")) {
        if (st.code != 0) ::_exit(3);
      }
      ::kill(::getpid(), SIGKILL);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the app's acts did not all return ok";
    if (row.cut) power.cut();

    const dc::Chain told = state_chain(state);
    EXPECT_GE(told.count, before.count + 5) << "the acts the app was told are kept";
    {
      ShellAgent agent(state);
      agent.on_frame(da::testing::call_frame("k-2", "none", "device.files.read", dc::Resource::File{"/y"}));
    }
    const std::string log = testing_support::slurp(state / da::kAuditFile);
    const json::Value verdict = verdict_of(state);
    const dc::Chain after = state_chain(state);
    EXPECT_EQ(after.count, told.count + 1);
    EXPECT_EQ(log.find("audit_gap"), std::string::npos) << log;
    expect_one_whole_chain(verdict, after);
    const auto persisted = da::read_persisted_at(state.string());
    ASSERT_TRUE(persisted);
    for (const auto& held : persisted->agent.held) EXPECT_TRUE(held.revoked) << "Stop everything withdrew it";
  }
}

}  // namespace
}  // namespace device_agent_disk
