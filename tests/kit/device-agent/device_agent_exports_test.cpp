// The device agent and device linking as a shell drives them through the C interface: callback tables for the
// UI, the platform and the frame sink, typed errors and enum variants as they cross.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/device-caps/carrier.h"
#include "kit/json/json.h"
#include "kit/nostr/signer.h"
#include "tests/kit/device-caps/helpers.h"
#include "kit/device-agent/device_agent.h"
#include "kit/device-agent/host.h"
#include "kit/link/link_client.h"
#include "tests/kit/device-agent/frames.h"
#include "tests/support/child_process.h"
#include "tests/support/api_peer.h"
#include "tests/support/ffi_support.h"
#include "tests/support/file_faults.h"
#include "tests/support/temp_folder.h"

namespace {

using kestrin_test::buffer_of;
using kestrin_test::decoded;
using kestrin_test::encoded;
using kestrin_test::fresh_status;
using kestrin_test::text_of;
using vesk::kit::KitError;
namespace dc = vesk::kit::device_caps;

// The callback tables hold plain function pointers that capture nothing, so what they see goes
// into this one process-wide list. The mutex is needed because an agent may call back from a
// thread other than the test's, as when a call's answer comes after on_frame has returned.
std::mutex events_mutex;
std::vector<std::string> events;
void record(std::string e) {
  std::lock_guard lock(events_mutex);
  events.push_back(std::move(e));
}
// Hands over the recorded events in order and leaves the list empty under one lock, so an event
// recorded meanwhile lands either in this result or in the next one. Tests also call it and drop
// the result, to start a step from an empty list.
std::vector<std::string> take() {
  std::lock_guard lock(events_mutex);
  return std::exchange(events, {});
}

const KestrinCallbackTable_vesk_client_kit_DeviceAgentUi kUi{
    [](uint64_t, KestrinBuffer id, KestrinBuffer prompt, void*, KestrinCallStatus*) {
      // The prompt crosses as an encoded record, so decoding it here checks the crossing as well.
      // A request r1 for a folder with four choices is recorded as "show_prompt r1 Folder <path>
      // 4".
      const auto p = decoded<vesk::kit::DevicePrompt>(prompt);
      record("show_prompt " + text_of(id) + " " + p.resource + " " + std::to_string(p.choice_labels.size()));
    },
    [](uint64_t, KestrinBuffer id, void*, KestrinCallStatus*) { record("dismiss_prompt " + text_of(id)); },
    [](uint64_t, int8_t visible, void*, KestrinCallStatus*) { record("kill_switch " + std::to_string(visible)); },
    [](uint64_t, int8_t online, void*, KestrinCallStatus*) { record("connection " + std::to_string(online)); },
    [](uint64_t, int8_t busy, void*, KestrinCallStatus*) { record("refusing_calls " + std::to_string(busy)); },
    [](uint64_t) {},
};
// One permission is reported as NotSetUp so that a test can find it again in the hello frame,
// where it reads "not_set_up".
const KestrinCallbackTable_vesk_client_kit_DevicePlatform kPlatform{
    [](uint64_t, KestrinBuffer* result, KestrinCallStatus*) { *result = buffer_of(std::string("clip")); },
    [](uint64_t, KestrinBuffer text, void*, KestrinCallStatus*) { text_of(text); },
    [](uint64_t, KestrinBuffer url, void*, KestrinCallStatus*) { text_of(url); },
    [](uint64_t, KestrinBuffer* result, KestrinCallStatus*) {
      *result = encoded(std::vector<vesk::kit::DevicePermission>{
          {"files.documents", vesk::kit::DevicePermissionState::NotSetUp}});
    },
    [](uint64_t) {},
};
const KestrinCallbackTable_vesk_client_kit_FrameSink kSink{
    [](uint64_t, KestrinBuffer frame, int8_t* result, KestrinCallStatus*) {
      // The "send " prefix sets frames apart from UI events in the shared list; at_box in the
      // sweep below selects on it and cuts it off. The result 1 tells the agent that the sink took
      // the frame.
      record("send " + text_of(frame));
      *result = 1;
    },
    [](uint64_t) {},
};
const KestrinCallbackTable_vesk_client_kit_NostrSigner kSigner{
    [](uint64_t, KestrinBuffer* result, KestrinCallStatus*) {
      *result = buffer_of(std::string(dc::testing::kDeviceKey));
    },
    [](uint64_t, KestrinBuffer event, KestrinBuffer* result, KestrinCallStatus*) {
      // The key is rebuilt from its hex secret for each signature, so the table keeps no key
      // between calls and can ignore its handle argument.
      const auto key = vesk::kit::DeviceKey::from_hex(std::string(dc::testing::kDeviceSecret));
      *result = buffer_of(key->sign_event(text_of(event)));
    },
    [](uint64_t) {},
};

// Takes one agent through challenge, request, refusal and a failed withdrawal, comparing the
// recorded events after each step. The events are compared by position, so a change in the order
// in which the agent calls its UI and its sink fails the test.
TEST(DeviceAgentExports, AnAgentOnCallbackTablesPromptsAndSendsThroughItsSink) {
  kestrin_ffi_vesk_client_kit_fn_init_callback_deviceagentui(&kUi);
  kestrin_ffi_vesk_client_kit_fn_init_callback_deviceplatform(&kPlatform);
  kestrin_ffi_vesk_client_kit_fn_init_callback_framesink(&kSink);
  // The event list outlives a single test, so whatever an earlier test in this process left behind
  // is dropped before the counts below.
  take();
  testing_support::TempFolder tmp;
  auto st = fresh_status();
  void* key = kestrin_ffi_vesk_client_kit_fn_constructor_devicekey_from_hex(
      buffer_of(std::string(dc::testing::kDeviceSecret)), &st);
  ASSERT_EQ(st.code, 0);
  const vesk::kit::DeviceAgentConfig config{"https://box.example", std::string(dc::testing::kPersonKey),
                                           std::string(dc::testing::kOwnerKey), "Mac", (tmp / "home").string(), {},
                                           "D", (tmp / "state").string(), "1.0", "linux"};
  void* agent = kestrin_ffi_vesk_client_kit_fn_constructor_deviceagent_new(key, encoded(config), 1, 2, &st);
  ASSERT_EQ(st.code, 0);
  // Method calls get a clone of the handle, and the original is kept for the free at the end of
  // the test.
  auto ref = [&] { return kestrin_ffi_vesk_client_kit_fn_clone_deviceagent(agent, &st); };
  kestrin_ffi_vesk_client_kit_fn_method_deviceagent_attach_sink(ref(), 3, &st);
  kestrin_ffi_vesk_client_kit_fn_method_deviceagent_on_frame(
      ref(), buffer_of(std::string(R"({"v":1,"type":"challenge","nonce":"n"})")), &st);

  // A request under a grant the owner signed: the prompt crosses as its record.
  const auto owner = vesk::kit::DeviceKey::from_hex(std::string(dc::testing::kOwnerSecret));
  ASSERT_EQ(st.code, 0);
  // The challenge alone sets off all three events: the hello, the head of the audit chain, then
  // the UI's connection state. The state folder is new, so the chain head is the empty string with
  // count 0.
  auto got = take();
  // A fatal check, because the lines after it index into the list; a shorter list would be read
  // past its end.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find(R"("type":"hello")"), std::string::npos);
  EXPECT_NE(got[0].find(R"({"name":"files.documents","state":"not_set_up"})"), std::string::npos);
  EXPECT_EQ(got[1], R"(send {"v":1,"type":"chain_head","head":"","count":0})");
  EXPECT_EQ(got[2], "connection 1");

  // The request asks for a search in the agent's own home folder, the same path the configuration
  // names, and the prompt expected below shows that path back.
  dc::Request r;
  r.request_id = "r1";
  r.principal_hex = std::string(dc::testing::kPersonKey);
  r.acting_device = std::string(dc::testing::kDeviceKey);
  r.acting_name = "Mac";
  r.session = "claude7";
  r.session_label = "S";
  r.session_class = dc::SessionClass::owner_interactive;
  r.task = "t";
  r.why_source = dc::WhySource::task_title;
  r.why = "w";
  r.cap = "device.files.search";
  r.res = dc::Resource::Folder{(tmp / "home").string(), ""};
  // The grant the request travels with. Its p tag holds the same key as principal_hex, its state
  // is active, and its exp is far beyond created_at, so the outcome does not hinge on the day the
  // test runs.
  vesk::kit::json::Value event = vesk::kit::json::Value::object();
  event.set("created_at", 1'700'000'000);
  event.set("kind", 30078);
  event.set("tags", dc::testing::tags_json({{"purpose", "vesk-grant"}, {"d", "grant:g-1"},
                                              {"p", std::string(dc::testing::kPersonKey)}, {"state", "active"},
                                              {"exp", "9999999999"}, {"cap", "device.request"},
                                              {"cap", "device.family:files"}}));
  // Signing takes the dumped text, so the kind, time and tags have to be set before this; anything
  // added to the event later would not be in the signed copy.
  r.ceiling_event_json = owner->sign_event(vesk::kit::json::dump(event));
  kestrin_ffi_vesk_client_kit_fn_method_deviceagent_on_frame(
      ref(), buffer_of(dc::Frame{1, dc::frame::ConsentRequest{r}}.to_json()), &st);
  got = take();
  // Comparing the whole list also shows that the request caused nothing but the prompt: no frame
  // goes out until the person has answered.
  ASSERT_EQ(got, (std::vector<std::string>{"show_prompt r1 Folder " + (tmp / "home").string() + " 4"}));
  kestrin_ffi_vesk_client_kit_fn_method_deviceagent_answer(ref(), buffer_of(std::string("r1")),
                                                            encoded(vesk::kit::DeviceChoice::DontAllow), &st);
  // The prompt is dismissed before the reply is sent, and the kill switch state follows. As the
  // person declined, there is no consent to hand over and the reply carries a null event.
  got = take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "dismiss_prompt r1");
  EXPECT_EQ(got[1], R"(send {"v":1,"type":"consent_reply","request_id":"r1","consent_event_json":null,"outcome":"declined"})");
  EXPECT_EQ(got[2], "kill_switch 0");
  EXPECT_EQ(st.code, 0);

  // A withdrawal the disk cannot keep crosses as a typed error naming the state file, not as success.
  {
    // The fault is set on the temporary file the state is written to, so the new state cannot be
    // confirmed on disk. The enclosing braces lift the fault before the agent is freed.
    testing_support::FailingCall full(testing_support::FileCall::Fsync,
                                      std::string(vesk::kit::device_agent::kStateFile) + ".tmp", ENOSPC);
    st = fresh_status();
    kestrin_ffi_vesk_client_kit_fn_method_deviceagent_stop_everything(ref(), &st);
    // Code 1 marks a typed error, and only then does error_buffer hold an encoded KitError. The
    // check is fatal so that nothing else is decoded as one.
    ASSERT_EQ(st.code, 1);
    const auto error = decoded<KitError>(st.error_buffer);
    const auto* io = std::get_if<KitError::Io>(&error.value);
    ASSERT_NE(io, nullptr);
    EXPECT_NE(io->detail.find(vesk::kit::device_agent::kStateFile), std::string::npos) << io->detail;
  }
  st = fresh_status();
  kestrin_ffi_vesk_client_kit_fn_free_deviceagent(agent, &st);
}

// Covers a link code that parses, one that does not, and a claim the server answers with 404, each
// through the C interface with its status code.
TEST(DeviceAgentExports, LinkCodesAndTheClaimCross) {
  auto st = fresh_status();
  const std::string secret(43, 'A');
  const std::string code = "vesk://link?v=1&device=" + std::string(dc::testing::kOwnerKey) + "&secret=" + secret +
                           "&exp=5";
  const auto bytes = kestrin_test::bytes_of(kestrin_ffi_vesk_client_kit_fn_func_link_uri_parse(buffer_of(code), &st));
  ASSERT_EQ(st.code, 0);
  ASSERT_GE(bytes.size(), 4u);
  // The encoding opens with the variant's index as four big-endian bytes, 0 0 0 1 for Device. It
  // is checked apart from the decode below, since a decoder from the same code base would follow a
  // reordering of the variants and not notice that shells now read another one.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
  // exp=5 in the code comes back as the number 5, and the two optional members stay empty because
  // the code carries no parameters for them.
  EXPECT_EQ(vesk::kit::ffi::decode<vesk::kit::LinkQr>(bytes),
            (vesk::kit::LinkQr{vesk::kit::LinkQr::Device{std::string(dc::testing::kOwnerKey), secret, 5, {}, {}}}));

  // A failing call still returns a buffer by value, so it is freed here although the status is the
  // only thing of interest.
  vesk::kit::ffi::free_buffer(kestrin_ffi_vesk_client_kit_fn_func_link_uri_parse(buffer_of(std::string("x")), &st));
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(decoded<KitError>(st.error_buffer), (KitError{KitError::InvalidInput{"not a VESK link code"}}));

  kestrin_ffi_vesk_client_kit_fn_init_callback_nostrsigner(&kSigner);
  kestrin_test::ApiPeer peer;
  // A 404 with unknown_secret is not an error to the caller: the claim returns with status 0 and
  // the Pending variant, as checked below.
  peer.script("POST", "/api/auth/link/claim", 404, R"({"error":"unknown_secret"})");
  st = fresh_status();
  void* client = kestrin_ffi_vesk_client_kit_fn_constructor_linkclient_new(buffer_of(peer.base()), &st);
  // Encodes an absent optional afresh at each use, so the four arguments of the claim do not share
  // one buffer.
  const auto none = [] { return encoded(std::optional<std::string>()); };
  const auto claimed = decoded<vesk::kit::ClaimResult>(kestrin_ffi_vesk_client_kit_fn_method_linkclient_claim(
      client, 9, buffer_of(secret), none(), none(), none(), none(), &st));
  ASSERT_EQ(st.code, 0);
  EXPECT_TRUE(std::holds_alternative<vesk::kit::ClaimResult::Pending>(claimed.value));
  // One claim makes one request. The call does not poll by itself while the result is pending.
  ASSERT_EQ(peer.requests().size(), 1u);
}

// The sweep: every operation a shell calls for the person or the box, through the C interface, on an agent in
// each condition of its folder. Each cell: the call returns or fails with the typed error it may give; what the
// person withdrew is in force for what a fresh agent reads from the folder; every call the box made is answered
// once; every frame the person's act made waits in the state file (the box has shown it has none of them), and
// reached the box (the sink) at most once.
namespace sweep {

namespace fs = std::filesystem;
namespace da = vesk::kit::device_agent;
using namespace std::chrono_literals;

// The conditions a cell can put the folder in: one agent on it, an older agent displaced by a
// newer one, a folder another process holds, the same after that process has ended, and a disk
// that refuses the state write. The order must match kConditionNames, which is indexed by the
// enum's value.
enum class Condition { live, taken_over, held, held_after_exit, disk_full };
constexpr const char* kConditionNames[] = {"live", "taken over", "held by another process",
                                           "held after it exited", "state write ENOSPC"};

// One agent through its C handle; each method call hands over a clone, as a shell's binding does.
class CAgent {
 public:
  // The agent gets a clone of the key, not the caller's handle: World makes up to three agents
  // from one key and frees that key itself.
  CAgent(void* key, const vesk::kit::DeviceAgentConfig& config) {
    auto st = fresh_status();
    void* own_key = kestrin_ffi_vesk_client_kit_fn_clone_devicekey(key, &st);
    handle_ = kestrin_ffi_vesk_client_kit_fn_constructor_deviceagent_new(own_key, encoded(config), 1, 2, &st);
    EXPECT_EQ(st.code, 0);
    kestrin_ffi_vesk_client_kit_fn_method_deviceagent_attach_sink(ref(), 3, &st);
  }
  ~CAgent() { release(); }
  CAgent(const CAgent&) = delete;
  CAgent& operator=(const CAgent&) = delete;

  // Needs a live handle, so it must not be called after release().
  void* ref() {
    auto st = fresh_status();
    return kestrin_ffi_vesk_client_kit_fn_clone_deviceagent(handle_, &st);
  }
  // May be called twice: the handle is cleared after the free, so the destructor does nothing for
  // an agent that a row has already released.
  void release() {
    if (handle_ == nullptr) return;
    auto st = fresh_status();
    kestrin_ffi_vesk_client_kit_fn_free_deviceagent(handle_, &st);
    handle_ = nullptr;
  }
  void on_frame(const std::string& text) {
    auto st = fresh_status();
    kestrin_ffi_vesk_client_kit_fn_method_deviceagent_on_frame(ref(), buffer_of(text), &st);
    EXPECT_EQ(st.code, 0) << "on_frame has no error result";
  }
  // On a failed call the returned buffer is not decoded; the failure is recorded and an empty list
  // comes back, so the caller can go on.
  std::vector<vesk::kit::DeviceConsentRow> live_consents() {
    auto st = fresh_status();
    const auto rows = kestrin_ffi_vesk_client_kit_fn_method_deviceagent_live_consents(ref(), &st);
    EXPECT_EQ(st.code, 0);
    return st.code == 0 ? decoded<std::vector<vesk::kit::DeviceConsentRow>>(rows)
                        : std::vector<vesk::kit::DeviceConsentRow>{};
  }

 private:
  void* handle_ = nullptr;
};

// A frame by its type, a consent's reply with its request id ("consent_reply r2").
std::string frame_key(const vesk::kit::json::Value& frame) {
  // Both lookups are dereferenced unchecked, so the frame must have a string "type" and, for a
  // consent_reply, a string "request_id".
  const std::string type = *frame.find("type")->if_string();
  return type == "consent_reply" ? type + " " + *frame.find("request_id")->if_string() : type;
}

// What a fresh agent reads from the folder: the consents by id with their withdrawn flag, the waiting prompts, and
// the frames the box does not have yet, by frame_key.
struct Folder {
  // An id that is absent and an id mapped to false mean different things: no such consent, and a
  // consent still in force. Checks that could meet an absent id use count() before at().
  std::map<std::string, bool> revoked;
  std::size_t pending = 0;
  std::map<std::string, std::size_t> waiting;
};
// Goes to the files and not through an agent's handle, so it shows what has been written even
// while the agent under test is alive. A folder with no readable state gives an empty Folder.
Folder read_folder(const fs::path& state) {
  Folder out;
  const auto persisted = da::read_persisted_at(state.string());
  if (!persisted) return out;
  for (const auto& h : persisted->agent.held) out.revoked[h.consent.consent_id] = h.revoked;
  out.pending = persisted->agent.pending.size();
  // Counts instead of listing, so a frame queued twice shows up as 2 and fails a check for exactly
  // one.
  for (const auto& text : persisted->outbox) ++out.waiting[frame_key(vesk::kit::json::parse(text))];
  return out;
}

// The sink's frames since the last take: by frame_key, and the answers by call id.
struct AtBox {
  std::map<std::string, std::size_t> frames;
  std::map<std::string, std::size_t> answers;
};
// UI events are skipped. An answer to a call is counted twice over, under its type in frames and
// under its call id in answers, so a second answer to k1 gives answers["k1"] == 2.
AtBox at_box(const std::vector<std::string>& got) {
  AtBox out;
  for (const auto& e : got) {
    if (!e.starts_with("send ")) continue;
    // Five is the length of "send ", the prefix kSink writes before the frame's JSON.
    const auto frame = vesk::kit::json::parse(e.substr(5));
    const std::string type = *frame.find("type")->if_string();
    ++out.frames[frame_key(frame)];
    if (type == "call_result" || type == "call_refused") ++out.answers[*frame.find("call_id")->if_string()];
  }
  return out;
}

// One cell's world: a folder where an agent made a clipboard consent ("r1") and left a prompt waiting ("r2").
struct World {
  // Declared first and so destroyed last: the folder is still there while the agents and the
  // holder process shut down.
  testing_support::TempFolder tmp;
  vesk::kit::DeviceAgentConfig config;
  void* key = nullptr;
  std::string consent;
  std::unique_ptr<CAgent> agent;   // the one the row acts on
  std::unique_ptr<CAgent> other;   // the live agent that took it over
  std::optional<kestrin_test::ChildProcess> holder;

  // Builds the starting folder with a first agent that lives only inside this constructor. By the
  // time enter() runs, that agent has been freed, and the consent and the waiting prompt exist
  // only as the state the folder keeps.
  World() {
    auto st = fresh_status();
    key = kestrin_ffi_vesk_client_kit_fn_constructor_devicekey_from_hex(buffer_of(std::string(dc::testing::kDeviceSecret)),
                                                                        &st);
    fs::create_directories(tmp / "home");
    config = vesk::kit::DeviceAgentConfig{"https://box.example", std::string(dc::testing::kPersonKey),
                                          std::string(dc::testing::kOwnerKey), "Mac", (tmp / "home").string(), {},
                                          "D", (tmp / "state").string(), "1.0", "linux"};
    CAgent first(key, config);
    first.on_frame(da::testing::request_frame("r1", "device.clipboard.read", dc::Resource::Clipboard{}));
    st = fresh_status();
    kestrin_ffi_vesk_client_kit_fn_method_deviceagent_answer(first.ref(), buffer_of(std::string("r1")),
                                                              encoded(vesk::kit::DeviceChoice::ForThisTask), &st);
    EXPECT_EQ(st.code, 0);
    const auto rows = first.live_consents();
    // If no consent was made, the id stays empty and the sweep stops at its own check before
    // entering a condition.
    if (!rows.empty()) consent = rows.front().consent_id;
    // Sent after r1 has been answered and left unanswered itself, so the folder starts with
    // exactly one prompt waiting.
    first.on_frame(da::testing::request_frame("r2", "device.clipboard.write", dc::Resource::Text{"hello"}));
  }
  // Members are destroyed only after this body has run, so the agents are reset by hand to have
  // them gone before their key is freed. The holder process ends after the agents that competed
  // with it.
  ~World() {
    agent.reset();
    other.reset();
    holder.reset();
    auto st = fresh_status();
    kestrin_ffi_vesk_client_kit_fn_free_devicekey(key, &st);
  }
  fs::path state() const { return tmp / "state"; }

  void enter(Condition condition) {
    switch (condition) {
      case Condition::live:
      case Condition::disk_full:
        agent = std::make_unique<CAgent>(key, config);
        break;
      // The row acts on the older agent. The newer one is made second, which is what takes the
      // folder away from the first, and it stays alive for the whole cell.
      case Condition::taken_over:
        agent = std::make_unique<CAgent>(key, config);
        other = std::make_unique<CAgent>(key, config);
        break;
      case Condition::held:
      case Condition::held_after_exit: {
        kestrin_test::ChildOptions options;
        options.env = {"KESTRIN_AGENT_HOLDER_DIR=" + state().string()};
        // Starts this same test binary again through /proc/self/exe, filtered down to the one test
        // that holds a folder; the environment variable tells it which.
        holder.emplace(std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(),
                                                "--gtest_filter=DeviceAgentHolder.Runs"},
                       options);
        // Waits until the child reports that it has the folder. Without this the agent below could
        // get there first and the cell would test the live condition instead.
        EXPECT_EQ(holder->line_starting("holding"), "holding 1");
        agent = std::make_unique<CAgent>(key, config);
        // The agent is made while the child still holds the folder, and only then is the child
        // told to end. The other order would give an agent that never met a held folder.
        if (condition == Condition::held_after_exit) {
          holder->write("go\n");
          holder->finish(30s);
        }
        break;
      }
    }
  }
};

// What a row's call gave: its status code and the typed error when it failed.
struct Outcome {
  int code = 0;
  std::optional<KitError> error;
};
// Runs one call on a clone of the agent's handle. The error is decoded for code 1 alone; another
// nonzero code leaves it empty, which person_row reports as "fault".
Outcome person_act(const std::function<void(void*, KestrinCallStatus*)>& call, CAgent& agent) {
  auto st = fresh_status();
  call(agent.ref(), &st);
  Outcome out{st.code, std::nullopt};
  if (st.code == 1) out.error = decoded<KitError>(st.error_buffer);
  return out;
}

// The typed error a person's act may give in a condition; none where it must act.
std::optional<std::string> expected_failure(Condition condition) {
  // An agent taken over, or one whose holder has exited, is not excused: there the person's act
  // must succeed just as on a live agent.
  if (condition == Condition::held) return "Timeout";
  if (condition == Condition::disk_full) return "Io";
  return std::nullopt;
}
std::string kind_of(const KitError& e) {
  if (std::holds_alternative<KitError::Timeout>(e.value)) return "Timeout";
  if (std::holds_alternative<KitError::Io>(e.value)) return "Io";
  return "other";
}

// One operation of the sweep. By the time run is called, the world has entered its condition and,
// for the full disk, the fault is already in place.
struct Row {
  const char* name;
  // Runs the operation and checks the cell.
  std::function<void(World&, Condition)> run;
};

// A person's act: fails typed where it may, else in force on the folder with its frame waiting in the state file.
Row person_row(const char* name, std::function<void(void*, KestrinCallStatus*, const std::string&)> call,
               std::function<bool(const Folder&, const std::string&)> in_force, const char* frame) {
  // Captures by copy because the row outlives this function's arguments. A fatal check inside
  // returns from this lambda alone, so the sweep goes on to the next cell.
  return Row{name, [=](World& w, Condition c) {
               // Drops the events of the set-up, whose agents used the same sink, so the counts
               // below belong to this act.
               take();
               const Outcome out = person_act([&](void* h, KestrinCallStatus* st) { call(h, st, w.consent); },
                                              *w.agent);
               const auto failure = expected_failure(c);
               // Read while the agent is still running, so an act that would reach the disk only
               // at shutdown does not pass.
               const Folder folder = read_folder(w.state());
               if (failure) {
                 ASSERT_EQ(out.code, 1) << "a withdrawal that could not hold reported as done";
                 EXPECT_EQ(kind_of(*out.error), *failure);
                 EXPECT_FALSE(in_force(folder, w.consent)) << "the file changed though the act failed";
                 return;
               }
               ASSERT_EQ(out.code, 0) << (out.error ? kind_of(*out.error) : "fault");
               EXPECT_TRUE(in_force(folder, w.consent));
               // Both agents of a taken-over folder write to the same sink, so a copy sent by the
               // other agent is counted here too.
               const AtBox box = at_box(take());
               const std::size_t sent = box.frames.count(frame) ? box.frames.at(frame) : 0;
               const std::size_t waiting = folder.waiting.count(frame) ? folder.waiting.at(frame) : 0;
               // Written is not received: the frame stays in the state file until the box's record of it comes
               // back (none does here), whether or not the sink took it.
               EXPECT_EQ(waiting, 1u) << frame << ": at the box " << sent << ", waiting " << waiting;
               EXPECT_LE(sent, 1u) << frame << ": at the box " << sent << " times";
             }};
}

// A frame from the box: where the agent holds the folder, it acts on it; a held agent holds nothing and acts not.
bool acts_on_frames(Condition c) { return c != Condition::held; }

// Eleven operations: three acts of the person with typed failures, the consent list, four kinds of
// frame from the box, then stop, release and a second attach_sink.
std::vector<Row> rows() {
  std::vector<Row> out;
  out.push_back(person_row(
      "answer",
      [](void* h, KestrinCallStatus* st, const std::string&) {
        // Allowing r2 makes a second consent beside the one from r1, hence two entries in revoked
        // and no prompt left waiting.
        kestrin_ffi_vesk_client_kit_fn_method_deviceagent_answer(h, buffer_of(std::string("r2")),
                                                                  encoded(vesk::kit::DeviceChoice::AllowOnce), st);
      },
      [](const Folder& f, const std::string&) { return f.pending == 0 && f.revoked.size() == 2; }, "consent_reply r2"));
  out.push_back(person_row(
      "revoke",
      [](void* h, KestrinCallStatus* st, const std::string& id) {
        kestrin_ffi_vesk_client_kit_fn_method_deviceagent_revoke(h, buffer_of(id), st);
      },
      [](const Folder& f, const std::string& id) { return f.revoked.count(id) && f.revoked.at(id); }, "revoked"));
  out.push_back(person_row(
      "stop_everything",
      [](void* h, KestrinCallStatus* st, const std::string&) {
        kestrin_ffi_vesk_client_kit_fn_method_deviceagent_stop_everything(h, st);
      },
      [](const Folder& f, const std::string& id) {
        // Stopping everything has to clear the waiting prompt r2 as well as withdraw the consent;
        // a withdrawal alone would not satisfy this.
        return f.revoked.count(id) && f.revoked.at(id) && f.pending == 0;
      },
      "stop_everything"));
  out.push_back(Row{"live_consents", [](World& w, Condition) {
                      // Whatever the condition: what the folder holds, never an empty list standing in for it.
                      const auto rows = w.agent->live_consents();
                      // One row, from r1: the prompt r2 is still unanswered and counts as no
                      // consent.
                      ASSERT_EQ(rows.size(), 1u);
                      EXPECT_EQ(rows[0].consent_id, w.consent);
                    }});
  out.push_back(Row{"on_frame call", [](World& w, Condition c) {
                      take();
                      w.agent->on_frame(da::testing::call_frame("k1", w.consent, "device.clipboard.read",
                                                                dc::Resource::Clipboard{}));
                      AtBox box;
                      // The answer may come after on_frame has returned, so this polls for up to
                      // 500 times 10 ms, about five seconds. A held agent never answers, so that
                      // cell waits out the full time. Each take() empties the list, which is why
                      // the counts are added up.
                      for (int i = 0; i < 500 && box.answers.empty(); ++i) {
                        std::this_thread::sleep_for(10ms);
                        const auto more = at_box(take());
                        for (const auto& [id, n] : more.answers) box.answers[id] += n;
                      }
                      std::this_thread::sleep_for(50ms);  // a second answer would come now
                      for (const auto& [id, n] : at_box(take()).answers) box.answers[id] += n;
                      if (!acts_on_frames(c)) {
                        EXPECT_TRUE(box.answers.empty());
                        return;
                      }
                      ASSERT_EQ(box.answers.count("k1"), 1u);
                      EXPECT_EQ(box.answers.at("k1"), 1u) << "answered more than once";
                    }});
  out.push_back(Row{"on_frame revoked", [](World& w, Condition c) {
                      // The box's own withdrawal, sent as a frame, so no status comes back to say
                      // whether it was kept.
                      w.agent->on_frame(dc::Frame{1, dc::frame::Revoked{w.consent, std::nullopt}}.to_json());
                      const Folder folder = read_folder(w.state());
                      // A full disk keeps the box's withdrawal in memory: in force at once, written by the clock.
                      if (c == Condition::disk_full) {
                        EXPECT_TRUE(w.agent->live_consents().empty());
                      } else {
                        // For a held agent the flag must still be false: the frame was not acted
                        // on, and the folder belongs to the other process.
                        EXPECT_EQ(folder.revoked.at(w.consent), acts_on_frames(c));
                      }
                    }});
  out.push_back(Row{"on_frame consent_request", [](World& w, Condition c) {
                      take();
                      w.agent->on_frame(
                          da::testing::request_frame("r3", "device.clipboard.read", dc::Resource::Clipboard{}));
                      std::size_t prompts = 0;
                      // Adds 1 for each event that shows r3, so a prompt shown twice fails as well
                      // as one not shown.
                      for (const auto& e : take()) prompts += e.starts_with("show_prompt r3");
                      EXPECT_EQ(prompts, acts_on_frames(c) ? 1u : 0u);
                    }});
  out.push_back(Row{"on_frame ping", [](World& w, Condition c) {
                      take();
                      w.agent->on_frame(R"({"v":1,"type":"ping","at":7})");
                      const AtBox box = at_box(take());
                      EXPECT_EQ(box.frames.count("pong") ? box.frames.at("pong") : 0, acts_on_frames(c) ? 1u : 0u);
                    }});
  out.push_back(Row{"stop", [](World& w, Condition) {
                      auto st = fresh_status();
                      kestrin_ffi_vesk_client_kit_fn_method_deviceagent_stop(w.agent->ref(), &st);
                      EXPECT_EQ(st.code, 0);
                      // Stopping leaves the handle valid; the agent is freed later, when the world
                      // is torn down.
                      const Folder folder = read_folder(w.state());
                      EXPECT_FALSE(folder.revoked.at(w.consent)) << "nothing the person did is undone or added";
                      EXPECT_EQ(folder.pending, 1u);
                    }});
  out.push_back(Row{"release", [](World& w, Condition) {
                      w.agent->release();
                      // With the agent gone, the folder must still hold the consent in force and
                      // the prompt waiting, so the next agent can take up both.
                      const Folder folder = read_folder(w.state());
                      ASSERT_EQ(folder.revoked.count(w.consent), 1u);
                      EXPECT_FALSE(folder.revoked.at(w.consent));
                      EXPECT_EQ(folder.pending, 1u);
                    }});
  out.push_back(Row{"attach_sink", [](World& w, Condition c) {
                      take();
                      auto st = fresh_status();
                      // The constructor of CAgent has already attached a sink, so this is a second
                      // attach. The ping after it must bring one pong, not one for each attach.
                      kestrin_ffi_vesk_client_kit_fn_method_deviceagent_attach_sink(w.agent->ref(), 3, &st);
                      EXPECT_EQ(st.code, 0);
                      w.agent->on_frame(R"({"v":1,"type":"ping","at":8})");
                      const AtBox box = at_box(take());
                      EXPECT_EQ(box.frames.count("pong") ? box.frames.at("pong") : 0, acts_on_frames(c) ? 1u : 0u);
                    }});
  return out;
}

// Runs the rows against the five conditions, 55 cells in all. The three tables are registered
// first, since the agents made for each cell call back through them.
TEST(DeviceAgentExports, EveryOperationInEveryConditionOfTheFolderHoldsOrFailsTyped) {
  kestrin_ffi_vesk_client_kit_fn_init_callback_deviceagentui(&kUi);
  kestrin_ffi_vesk_client_kit_fn_init_callback_deviceplatform(&kPlatform);
  kestrin_ffi_vesk_client_kit_fn_init_callback_framesink(&kSink);
  for (const Row& row : rows()) {
    for (const Condition condition : {Condition::live, Condition::taken_over, Condition::held,
                                      Condition::held_after_exit, Condition::disk_full}) {
      SCOPED_TRACE(std::string(row.name) + " / " + kConditionNames[static_cast<int>(condition)]);
      // A new world for each cell, because many rows change the folder and would spoil the start
      // of the next one.
      World world;
      ASSERT_FALSE(world.consent.empty());
      world.enter(condition);
      if (condition == Condition::disk_full) {
        // The fault begins after enter(), so the agent is set up on a working disk, and ends with
        // this block, before the world is torn down.
        testing_support::FailingCall full(testing_support::FileCall::Fsync, std::string(da::kStateFile) + ".tmp",
                                          ENOSPC);
        row.run(world, condition);
      } else {
        row.run(world, condition);
      }
    }
  }
}

}  // namespace sweep
}  // namespace
