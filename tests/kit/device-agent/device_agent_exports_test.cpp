// The device agent and device linking as a shell drives them through the C interface: callback tables for the
// UI, the platform and the frame sink, typed errors and enum variants as they cross.
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "kit/device-caps/carrier.h"
#include "kit/json/json.h"
#include "kit/nostr/signer.h"
#include "tests/kit/device-caps/helpers.h"
#include "kit/device-agent/device_agent.h"
#include "kit/link/link_client.h"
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

std::mutex events_mutex;
std::vector<std::string> events;
void record(std::string e) {
  std::lock_guard lock(events_mutex);
  events.push_back(std::move(e));
}
std::vector<std::string> take() {
  std::lock_guard lock(events_mutex);
  return std::exchange(events, {});
}

const KestrinCallbackTable_vesk_client_kit_DeviceAgentUi kUi{
    [](uint64_t, KestrinBuffer id, KestrinBuffer prompt, void*, KestrinCallStatus*) {
      const auto p = decoded<vesk::kit::DevicePrompt>(prompt);
      record("show_prompt " + text_of(id) + " " + p.resource + " " + std::to_string(p.choice_labels.size()));
    },
    [](uint64_t, KestrinBuffer id, void*, KestrinCallStatus*) { record("dismiss_prompt " + text_of(id)); },
    [](uint64_t, int8_t visible, void*, KestrinCallStatus*) { record("kill_switch " + std::to_string(visible)); },
    [](uint64_t, int8_t online, void*, KestrinCallStatus*) { record("connection " + std::to_string(online)); },
    [](uint64_t) {},
};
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
      const auto key = vesk::kit::DeviceKey::from_hex(std::string(dc::testing::kDeviceSecret));
      *result = buffer_of(key->sign_event(text_of(event)));
    },
    [](uint64_t) {},
};

TEST(DeviceAgentExports, AnAgentOnCallbackTablesPromptsAndSendsThroughItsSink) {
  kestrin_ffi_vesk_client_kit_fn_init_callback_deviceagentui(&kUi);
  kestrin_ffi_vesk_client_kit_fn_init_callback_deviceplatform(&kPlatform);
  kestrin_ffi_vesk_client_kit_fn_init_callback_framesink(&kSink);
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
  auto ref = [&] { return kestrin_ffi_vesk_client_kit_fn_clone_deviceagent(agent, &st); };
  kestrin_ffi_vesk_client_kit_fn_method_deviceagent_attach_sink(ref(), 3, &st);
  kestrin_ffi_vesk_client_kit_fn_method_deviceagent_on_frame(
      ref(), buffer_of(std::string(R"({"v":1,"type":"challenge","nonce":"n"})")), &st);

  // A request under a grant the owner signed: the prompt crosses as its record.
  const auto owner = vesk::kit::DeviceKey::from_hex(std::string(dc::testing::kOwnerSecret));
  ASSERT_EQ(st.code, 0);
  auto got = take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find(R"("type":"hello")"), std::string::npos);
  EXPECT_NE(got[0].find(R"({"name":"files.documents","state":"not_set_up"})"), std::string::npos);
  EXPECT_EQ(got[1], R"(send {"v":1,"type":"chain_head","head":"","count":0})");
  EXPECT_EQ(got[2], "connection 1");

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
  vesk::kit::json::Value event = vesk::kit::json::Value::object();
  event.set("created_at", 1'700'000'000);
  event.set("kind", 30078);
  event.set("tags", dc::testing::tags_json({{"purpose", "vesk-grant"}, {"d", "grant:g-1"},
                                              {"p", std::string(dc::testing::kPersonKey)}, {"state", "active"},
                                              {"exp", "9999999999"}, {"cap", "device.request"},
                                              {"cap", "device.family:files"}}));
  r.ceiling_event_json = owner->sign_event(vesk::kit::json::dump(event));
  kestrin_ffi_vesk_client_kit_fn_method_deviceagent_on_frame(
      ref(), buffer_of(dc::Frame{1, dc::frame::ConsentRequest{r}}.to_json()), &st);
  got = take();
  ASSERT_EQ(got, (std::vector<std::string>{"show_prompt r1 Folder " + (tmp / "home").string() + " 4"}));
  kestrin_ffi_vesk_client_kit_fn_method_deviceagent_answer(ref(), buffer_of(std::string("r1")),
                                                            encoded(vesk::kit::DeviceChoice::DontAllow), &st);
  got = take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "dismiss_prompt r1");
  EXPECT_EQ(got[1], R"(send {"v":1,"type":"consent_reply","request_id":"r1","consent_event_json":null,"outcome":"declined"})");
  EXPECT_EQ(got[2], "kill_switch 0");
  EXPECT_EQ(st.code, 0);

  // A withdrawal the disk cannot keep crosses as a typed error naming the state file, not as success.
  {
    testing_support::FailingCall full(testing_support::FileCall::Fsync,
                                      std::string(vesk::kit::device_agent::kStateFile) + ".tmp", ENOSPC);
    st = fresh_status();
    kestrin_ffi_vesk_client_kit_fn_method_deviceagent_stop_everything(ref(), &st);
    ASSERT_EQ(st.code, 1);
    const auto error = decoded<KitError>(st.error_buffer);
    const auto* io = std::get_if<KitError::Io>(&error.value);
    ASSERT_NE(io, nullptr);
    EXPECT_NE(io->detail.find(vesk::kit::device_agent::kStateFile), std::string::npos) << io->detail;
  }
  st = fresh_status();
  kestrin_ffi_vesk_client_kit_fn_free_deviceagent(agent, &st);
}

TEST(DeviceAgentExports, LinkCodesAndTheClaimCross) {
  auto st = fresh_status();
  const std::string secret(43, 'A');
  const std::string code = "vesk://link?v=1&device=" + std::string(dc::testing::kOwnerKey) + "&secret=" + secret +
                           "&exp=5";
  const auto bytes = kestrin_test::bytes_of(kestrin_ffi_vesk_client_kit_fn_func_link_uri_parse(buffer_of(code), &st));
  ASSERT_EQ(st.code, 0);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(vesk::kit::ffi::decode<vesk::kit::LinkQr>(bytes),
            (vesk::kit::LinkQr{vesk::kit::LinkQr::Device{std::string(dc::testing::kOwnerKey), secret, 5, {}, {}}}));

  vesk::kit::ffi::free_buffer(kestrin_ffi_vesk_client_kit_fn_func_link_uri_parse(buffer_of(std::string("x")), &st));
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(decoded<KitError>(st.error_buffer), (KitError{KitError::InvalidInput{"not a VESK link code"}}));

  kestrin_ffi_vesk_client_kit_fn_init_callback_nostrsigner(&kSigner);
  kestrin_test::ApiPeer peer;
  peer.script("POST", "/api/auth/link/claim", 404, R"({"error":"unknown_secret"})");
  st = fresh_status();
  void* client = kestrin_ffi_vesk_client_kit_fn_constructor_linkclient_new(buffer_of(peer.base()), &st);
  const auto none = [] { return encoded(std::optional<std::string>()); };
  const auto claimed = decoded<vesk::kit::ClaimResult>(kestrin_ffi_vesk_client_kit_fn_method_linkclient_claim(
      client, 9, buffer_of(secret), none(), none(), none(), none(), &st));
  ASSERT_EQ(st.code, 0);
  EXPECT_TRUE(std::holds_alternative<vesk::kit::ClaimResult::Pending>(claimed.value));
  ASSERT_EQ(peer.requests().size(), 1u);
}

}  // namespace
