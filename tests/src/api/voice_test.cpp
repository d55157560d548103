// Voice launch and dictation: the answers each call reads, and the presigned PUT, which leaves the request path.
#include <gtest/gtest.h>

#include "src/api/uploads.h"
#include "src/api/voice.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/ws_peer.h"

namespace {

using kestrin::KestrinApi;
using kestrin::KestrinError;
using kestrin::VoiceLaunchResult;
using kestrin::VoicePresign;
using kestrin_test::FakeTokens;
using kestrin_test::kestrin_error_of;

// Runs a KestrinApi client against a scripted peer. A test scripts the status and body for a
// method and path, makes the call, then checks the decoded answer or which KestrinError came out.
// The script has to be in place before the call that meets it, so the loops script again on every
// pass. The peer_ member comes from the base suite, and api() takes the client's base address from
// it.
class VoiceCalls : public kestrin_test::ApiPeerSuite {
 protected:
  vesk::kit::ffi::Ref<KestrinApi> api() { return KestrinApi::create(peer_->base(), std::make_shared<FakeTokens>()); }
  bool fails_as_json(const std::function<void()>& call) {
    const KestrinError e = kestrin_error_of(call);
    return std::holds_alternative<KestrinError::Json>(e.value);
  }
};

TEST_F(VoiceCalls, LaunchTargetIsFixed) {
  EXPECT_EQ(kestrin::voice_launch_target(), "launch");
  EXPECT_EQ(kestrin::voice_launch_target(), "launch");
}

TEST_F(VoiceCalls, PresignAnswers) {
  const auto client = api();
  // The unknown member must not disturb the four that are read.
  peer_->script("GET", "/api/voice-presign", 200, R"({"uploadUrl":"u","publicUrl":"p","key":"k","rid":"r","extra":1})");
  EXPECT_EQ(client->presign_dictation("launch", "r"), (VoicePresign{"u", "p", "k", "r"}));
  // All four members are required strings, so a missing, numeric or null one fails. A repeated rid
  // fails too, instead of the last one winning.
  for (const char* body : {R"({"uploadUrl":"u","publicUrl":"p","rid":"r"})",
                           R"({"uploadUrl":"u","publicUrl":"p","key":"k","rid":"r","rid":"s"})",
                           R"({"uploadUrl":"u","publicUrl":"p","key":1,"rid":"r"})",
                           R"({"uploadUrl":null,"publicUrl":"p","key":"k","rid":"r"})", ""}) {
    SCOPED_TRACE(body);
    peer_->script("GET", "/api/voice-presign", 200, body);
    EXPECT_TRUE(fails_as_json([&] { client->presign_dictation("launch", "r"); }));
  }
}

TEST_F(VoiceCalls, LaunchAnswers) {
  const auto client = api();
  struct Row {
    const char* body;
    VoiceLaunchResult want;
  };
  // A transcript that is absent and one that is null both read as nullopt, and the unknown ok
  // member is passed over.
  const Row rows[] = {
      {R"({"session":"s"})", {"s", std::nullopt, std::nullopt}},
      {R"({"session":"s","transcript":null})", {"s", std::nullopt, std::nullopt}},
      {R"({"session":"s","transcript":"go","model":"opus","ok":true})", {"s", "go", "opus"}},
  };
  for (const Row& row : rows) {
    peer_->script("POST", "/api/voice-launch", 200, row.body);
    EXPECT_EQ(client->voice_launch("p", "k", "r"), row.want) << row.body;
  }
  // The session has no such leeway: absent or null is an error. An optional member still has to
  // have the right type, so a numeric model fails.
  for (const char* body : {"{}", R"({"session":null})", R"({"session":"s","model":3})"}) {
    peer_->script("POST", "/api/voice-launch", 200, body);
    EXPECT_TRUE(fails_as_json([&] { client->voice_launch("p", "k", "r"); })) << body;
  }
  peer_->script("POST", "/api/voice-launch", 422, R"({"error":"unusable audio","detail":"empty transcript"})");
  const KestrinError refused = kestrin_error_of([&] { client->voice_launch("p", "k", "r"); });
  EXPECT_TRUE(kestrin::is_nothing_heard_launch(refused)) << refused.display();
}

TEST_F(VoiceCalls, InjectAnswers) {
  const auto client = api();
  // The answer is the opposite of inject_failed, and an absent member counts as a failure. That is
  // why an empty object gives false and only an explicit false gives true.
  const std::pair<const char*, bool> rows[] = {
      {R"({"inject_failed":false})", true}, {R"({"inject_failed":true})", false}, {"{}", false}, {R"({"x":false})", false}};
  for (const auto& [body, want] : rows) {
    peer_->script("POST", "/api/voice-inject", 200, body);
    EXPECT_EQ(client->inject_dictation("claude1", "p", "k", "r"), want) << body;
  }
  // Present but not a boolean is different from absent: null and the string "false" raise an error
  // instead of returning false.
  for (const char* body : {R"({"inject_failed":null})", R"({"inject_failed":"false"})", ""}) {
    peer_->script("POST", "/api/voice-inject", 200, body);
    EXPECT_TRUE(fails_as_json([&] { client->inject_dictation("claude1", "p", "k", "r"); })) << body;
  }
}

TEST_F(VoiceCalls, PutGoesOutBareAndJudgesTheStatus) {
  const auto client = api();
  // The zero in the middle would cut the body short if it were handled as a C string.
  const std::vector<std::uint8_t> payload{0xde, 0xad, 0, 0xbe, 0xef};
  peer_->script("PUT", "/r2/obj", 204, "");
  // The query must arrive exactly as given. Decoding %2B on the way would change the signature
  // that the address carries.
  client->put_to_r2(peer_->base() + "/r2/obj?X-Amz-Signature=s%2B1", payload);
  const auto sent = peer_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].target, "/r2/obj?X-Amz-Signature=s%2B1");
  EXPECT_EQ(sent[0].body, std::string(payload.begin(), payload.end()));
  EXPECT_EQ(sent[0].header("content-type"), "application/octet-stream");
  // The client was built with a token source, yet this call must not send the session token to the
  // upload address.
  EXPECT_EQ(sent[0].header("x-session-token"), std::nullopt);

  peer_->script("PUT", "/r2/obj", 403, "<Error/>");
  // The message is built from the status alone; the peer's body does not appear in it.
  EXPECT_EQ(kestrin_error_of([&] { client->put_to_r2(peer_->base() + "/r2/obj", payload); }),
            (KestrinError{KestrinError::Api{403, "R2 PUT failed: 403"}}));
  const KestrinError unreachable = kestrin_error_of([&] {
    // With nothing listening there is no status to judge, so the error is Network and not Api.
    client->put_to_r2("http://127.0.0.1:" + std::to_string(kestrin_test::closed_port()) + "/r2/obj", payload);
  });
  EXPECT_TRUE(std::holds_alternative<KestrinError::Network>(unreachable.value)) << unreachable.display();
}

}  // namespace
