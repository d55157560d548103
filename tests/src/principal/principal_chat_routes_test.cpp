// The principal's chat routes and watches against the scripted server: the bytes each route sends, the presigned
// upload, dictation's polling, the voice wire, names refused before sending, and the message watch's resume point.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "kit/crypto/base64.h"
#include "kit/json/json.h"
#include "src/principal/principals.h"
#include "src/principal/principals_ffi.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/child_process.h"
#include "tests/support/sse_peer.h"
#include "tests/support/stream_fakes.h"

namespace {

using namespace std::chrono_literals;
using kestrin::KestrinError;
using kestrin::PrincipalApi;
using kestrin::PrincipalAttachment;
using kestrin_test::FakeClock;
using kestrin_test::FakeTokens;
using kestrin_test::kestrin_error_of;
using kestrin_test::ScriptedAnswer;

// Drives PrincipalApi and PrincipalClient against scripted peers and compares the requests a peer
// recorded with the expected method, target, headers and body text. A route test scripts the
// answers on peer_, makes its call through api(), and then reads peer_->requests() in the order
// they arrived. Pauses between polls go to the fake clock, so polling is checked by the list of
// recorded pauses and costs no real time. The watch tests use no fixture: their listeners write
// into a CallLog from the watch's side while the test waits for an entry, stops the watch and
// compares.
class PrincipalChatRoutesTest : public kestrin_test::ApiPeerSuite {
 protected:
  // The added slash checks that a base ending in "/" still gives targets with a single one, such
  // as "/api/principal/sessions". Each call builds a new client, so what carries over between
  // calls in a test is tokens_, clock_ and the peer.
  PrincipalApi api() { return PrincipalApi(peer_->base() + "/", tokens_, clock_.pacing()); }
  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
  // Its list of pauses grows over a whole test: two dictations in one test leave {100} and then
  // {100, 0}.
  FakeClock clock_;
};

// Bodies are compared as text, not as parsed JSON, so the key order counts: the expected strings
// have their keys in alphabetical order.
TEST_F(PrincipalChatRoutesTest, EachRouteSendsItsMethodTargetAndBody) {
  struct Row {
    const char* name;
    std::function<void(const PrincipalApi&)> call;
    const char* method;
    const char* target;
    const char* body;  // nullptr: none
  };
  // The fields are url, name, mime and size in that order, as the "send attachment" row shows: "u"
  // goes out under url, "n" under name, "m" under mime and 3 under size.
  const PrincipalAttachment attachment{"u", "n", "m", 3};
  // The rows fix the edge cases of the wire. A space or slash in a chat name is escaped so that it
  // stays one path segment ("a/b" becomes a%2Fb), no label is sent as null and not left out, "
  // Trip " keeps its spaces, an empty attachment list drops its key, and an empty note is sent as
  // "".
  const Row rows[] = {
      {"launch", [](auto& a) { EXPECT_EQ(a.launch_chat(), "s-1"); }, "POST", "/api/principal/sessions", "{}"},
      {"rename none", [](auto& a) { a.rename_chat("a b", std::nullopt); }, "PATCH",
       "/api/principal/sessions/a%20b/label", R"({"label":null})"},
      {"rename", [](auto& a) { a.rename_chat("a b", " Trip "); }, "PATCH", "/api/principal/sessions/a%20b/label",
       R"({"label":" Trip "})"},
      {"close", [](auto& a) { a.close_chat("a/b"); }, "DELETE", "/api/principal/sessions/a%2Fb", nullptr},
      {"send bare", [](auto& a) { a.send_chat("s", "t", {}); }, "POST", "/api/principal/chat/send",
       R"({"session":"s","text":"t"})"},
      {"send attachment", [&](auto& a) { a.send_chat("s", "t", {attachment}); }, "POST", "/api/principal/chat/send",
       R"({"attachments":[{"mime":"m","name":"n","size":3,"url":"u"}],"session":"s","text":"t"})"},
      {"presign", [](auto& a) { EXPECT_EQ(a.presign_voice("launch", "r1").key, "k"); }, "POST",
       "/api/principal/voice/presign", R"({"rid":"r1","target":"launch"})"},
      {"inject", [](auto& a) { EXPECT_TRUE(a.voice_inject("s", "p", "k", "r").ok); }, "POST",
       "/api/principal/voice/inject", R"({"keyB64":"k","publicUrl":"p","rid":"r","session":"s"})"},
      {"launch voice", [](auto& a) { a.voice_launch("p", "k", "r"); }, "POST", "/api/principal/voice/launch",
       R"({"keyB64":"k","publicUrl":"p","rid":"r"})"},
      {"report", [](auto& a) { a.report_ai_output(" s", "m", "wrong", "", "x\n", "ios", "1.0"); }, "POST",
       "/api/principal/chat/report",
       R"({"app_version":"1.0","client":"ios","excerpt":"x\n","message_id":"m","note":"","reason":"wrong","session":" s"})"},
  };
  for (const Row& row : rows) {
    // Clears the record of the row before, so that the count of one request below speaks for this
    // row alone. The answers are scripted again after it.
    peer_->reset();
    peer_->script("POST", "/api/principal/sessions", 200, R"({"session":"s-1"})");
    peer_->script("POST", "/api/principal/voice/presign", 200,
                  R"({"uploadUrl":"u","publicUrl":"p","key":"k","rid":"r"})");
    peer_->script("*", "/api/principal/voice/inject", 200, R"({"ok":true})");
    peer_->script("*", "/api/principal/voice/launch", 200, R"({"ok":true})");
    for (const char* path : {"/api/principal/sessions/a%20b/label", "/api/principal/sessions/a%2Fb",
                             "/api/principal/chat/send", "/api/principal/chat/report"}) {
      // The method is left open here and checked from the recorded request below. The 204 has no
      // body, so these calls must succeed without reading one.
      peer_->script("*", path, 204);
    }
    // An exception out of the call would end the whole test. Caught here, it fails this row by
    // name and the loop goes on with the next.
    try {
      row.call(api());
    } catch (const std::exception& e) {
      ADD_FAILURE() << row.name << ": " << e.what();
      continue;
    }
    const auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), 1u) << row.name;
    EXPECT_EQ(requests[0].method, row.method) << row.name;
    EXPECT_EQ(requests[0].target, row.target) << row.name;
    // A row without a body is compared with the empty string, because a std::string must not be
    // compared with a null pointer.
    EXPECT_EQ(requests[0].body, row.body ? row.body : "") << row.name;
    EXPECT_EQ(requests[0].header("x-session-token"), "tok-1") << row.name;
  }
}

// Two kinds of failure share the table: input refused before anything is sent (sent is 0) and an
// answer that lacks what the call needs (sent is 1). The whole error is compared, its text
// included.
TEST_F(PrincipalChatRoutesTest, RefusalsAndUnreadableAnswers) {
  struct Row {
    const char* name;
    std::function<void(const PrincipalApi&)> call;
    KestrinError want;
    std::size_t sent;
  };
  peer_->script("POST", "/api/principal/sessions", 200, R"({"session":7})");
  // This answer says where to put the bytes but not where they can be read afterwards. The upload
  // has to fail on it before the PUT, hence one request and not two.
  peer_->script("POST", "/api/principal/upload-presigned", 200, R"({"presignedUrl":"http://127.0.0.1:1/x"})");
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  // "." and ".." consist of characters that escaping leaves alone, and URL handling resolves them
  // as steps in the path, so they would change the route. An empty name would leave the segment
  // out.
  const Row rows[] = {
      {"launch number", [](auto& a) { a.launch_chat(); }, KestrinError{KestrinError::Other{"no session in the answer"}},
       1},
      {"upload without public url", [&](auto& a) { a.upload_attachment("s", "n", "m", bytes); },
       KestrinError{KestrinError::Other{"no upload address"}}, 1},
      {"rename ..", [](auto& a) { a.rename_chat("..", "x"); },
       KestrinError{KestrinError::InvalidInput{"name: not a path segment"}}, 0},
      {"close .", [](auto& a) { a.close_chat("."); },
       KestrinError{KestrinError::InvalidInput{"name: not a path segment"}}, 0},
      {"close empty", [](auto& a) { a.close_chat(""); },
       KestrinError{KestrinError::InvalidInput{"name: not a path segment"}}, 0},
      {"put cleartext", [&](auto& a) { a.put_presigned("http://example.com/up", bytes, "m"); },
       KestrinError{KestrinError::InvalidInput{"upload URL: must be an https URL"}}, 0},
  };
  for (const Row& row : rows) {
    // The peer is not reset between rows, so each row counts the requests it added.
    const auto before = peer_->requests().size();
    EXPECT_EQ(kestrin_error_of([&] { row.call(api()); }), row.want) << row.name;
    EXPECT_EQ(peer_->requests().size() - before, row.sent) << row.name;
  }
  // A field of the wrong type and an array in place of the object both have to end as a Json
  // error. Just the kind is checked, and the text is printed if it differs.
  for (const char* answer : {R"({"uploadUrl":5})", "[]"}) {
    peer_->script("POST", "/api/principal/voice/presign", 200, answer);
    const KestrinError unreadable = kestrin_error_of([&] { api().presign_voice("t", "r"); });
    EXPECT_TRUE(std::holds_alternative<KestrinError::Json>(unreadable.value)) << answer << ": " << unreadable.what();
  }
}

TEST_F(PrincipalChatRoutesTest, AnUploadPresignsThenPutsWithOnlyItsType) {
  // The query has to reach the storage address unchanged, as the target check below shows. The
  // peer's script names the path without it.
  const std::string put_url = peer_->base() + "/bucket/obj?sig=1";
  peer_->script("POST", "/api/principal/upload-presigned", 200,
                R"({"presignedUrl":")" + put_url + R"(","publicUrl":"https://cdn/obj"})");
  peer_->script("PUT", "/bucket/obj", 204);
  const auto attachment = api().upload_attachment("s", "n", "m", {'a', 'b', 'c'});
  // The attachment carries the public address, not the one used for the PUT, and its size is the
  // byte count: three bytes give 3.
  EXPECT_EQ(attachment, (PrincipalAttachment{"https://cdn/obj", "n", "m", 3}));
  const auto requests = peer_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"fileName":"n","fileSize":3,"fileType":"m","session":"s"})");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, "/bucket/obj?sig=1");
  EXPECT_EQ(requests[1].body, "abc");
  EXPECT_EQ(requests[1].header("content-type"), "m");
  // The session token belongs to the API's own routes and must not travel to the storage address.
  EXPECT_FALSE(requests[1].header("x-session-token").has_value());

  peer_->script("PUT", "/bucket/obj", 403, "denied");
  // The status goes into both the error and its message, while the answer's text, "denied", does
  // not appear.
  EXPECT_EQ(kestrin_error_of([&] { api().put_presigned(put_url, {1}, "m"); }),
            (KestrinError{KestrinError::Api{403, "upload failed (403)"}}));
}

TEST_F(PrincipalChatRoutesTest, DictationPollsWhileBusyWithOneRequestId) {
  const std::vector<std::uint8_t> audio{'v', 'o', 'i', 'c', 'e'};
  peer_->script("POST", "/api/principal/voice/presign", 200,
                R"({"uploadUrl":")" + peer_->base() + R"(/r2/x","publicUrl":"https://pub/x","key":"K","rid":"R"})");
  peer_->script("PUT", "/r2/x", 200);
  // Played in order: a 409 makes the client pause and ask again, and the 200 ends the polling.
  // Three deliveries with a pause between them give the two pauses of 250 checked below.
  peer_->script(
      "POST", "/api/principal/voice/inject",
      {ScriptedAnswer{409, "busy"}, ScriptedAnswer{409, "busy"}, ScriptedAnswer{200, R"({"ok":true,"id":"m1"})"}});
  const auto result = api().dictate("chat 1", audio, 250, 10'000);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.id, "m1");
  EXPECT_EQ(clock_.pauses(), (std::vector<std::int64_t>{250, 250}));

  const auto requests = peer_->requests();
  // One presign, one PUT and three deliveries.
  ASSERT_EQ(requests.size(), 5u);
  const auto presign = vesk::kit::json::parse(requests[0].body);
  const std::string rid = *presign.find("rid")->if_string();
  // The request id is made by the client, as 32 lowercase hex digits. The deliveries below repeat
  // this id and not the "R" of the presign answer.
  EXPECT_EQ(rid.size(), 32u);
  EXPECT_EQ(rid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*presign.find("target")->if_string(), "chat 1");
  EXPECT_EQ(requests[1].header("content-type"), "application/octet-stream");
  std::string key;
  for (std::size_t i = 2; i < 5; ++i) {
    const auto body = vesk::kit::json::parse(requests[i].body);
    EXPECT_EQ(*body.find("rid")->if_string(), rid);
    EXPECT_EQ(*body.find("publicUrl")->if_string(), "https://pub/x");
    EXPECT_EQ(*body.find("session")->if_string(), "chat 1");
    // The first delivery's key is kept and the later ones must match it: a poll repeats the same
    // delivery, since the recording was encrypted and uploaded just once.
    if (key.empty()) key = *body.find("keyB64")->if_string();
    EXPECT_EQ(*body.find("keyB64")->if_string(), key);
  }
  // Opens the uploaded bytes with the delivered key in a separate Python program, so the check
  // does not rest on the client's own decryption. The peer answers with the plain bytes in base64.
  const std::string opened = kestrin_test::run_peer(
      {"python3", kestrin_test::peer_path("aes_gcm_open.py")},
      R"({"payload":")" + vesk::kit::base64::encode(requests[1].body) + R"(","key":")" + key + R"("})");
  EXPECT_EQ(opened, vesk::kit::base64::encode(std::string(audio.begin(), audio.end())));
}

TEST_F(PrincipalChatRoutesTest, DictationWithoutAChatLaunchesAndGivesUpPastTheWait) {
  peer_->script("POST", "/api/principal/voice/presign", 200,
                R"({"uploadUrl":")" + peer_->base() + R"(/r2/x","publicUrl":"p"})");
  peer_->script("PUT", "/r2/x", 200);
  peer_->script("POST", "/api/principal/voice/launch", 409, "busy");
  // No allowance: the clock (which moves only by the pauses here) passes it after the first pause.
  const auto error = kestrin_error_of([&] { api().dictate(std::nullopt, {1}, 100, 0); });
  EXPECT_EQ(std::get<KestrinError::Api>(error.value).status, 409);
  const auto requests = peer_->requests();
  // Presign, PUT and two launches: the first 409 is followed by the pause of 100, and the attempt
  // after it ends the wait because 100 is past the allowance of 0.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(*vesk::kit::json::parse(requests[0].body).find("target")->if_string(), "launch");
  EXPECT_EQ(requests[2].target, "/api/principal/voice/launch");
  // Without a chat the key is absent from the body, not null.
  EXPECT_EQ(vesk::kit::json::parse(requests[2].body).find("session"), nullptr);
  EXPECT_EQ(clock_.pauses(), (std::vector<std::int64_t>{100}));

  // A huge allowance is measured against time spent, never added to a clock.
  peer_->script("POST", "/api/principal/voice/launch", {ScriptedAnswer{409}, ScriptedAnswer{200, "{}"}});
  // A negative pause counts as 0. The 200 ends the polling even though "{}" carries no ok, which
  // then reads as false.
  EXPECT_FALSE(api().dictate(std::nullopt, {1}, -5, std::numeric_limits<std::int64_t>::max()).ok);
  EXPECT_EQ(clock_.pauses(), (std::vector<std::int64_t>{100, 0}));
}

TEST_F(PrincipalChatRoutesTest, TheVoiceWireNamesTheChatTheRecordingLandedIn) {
  struct Row {
    std::optional<std::string> session;
    const char* answer;
    std::optional<std::string> landed;
  };
  // The chat named in the answer wins over the one asked for. Without one the asked chat stands,
  // even when ok is false, and with neither there is no chat to name.
  const Row rows[] = {
      {"c1", R"({"ok":true,"session":"c2"})", "c2"},
      {"c1", R"({"ok":false})", "c1"},
      {std::nullopt, R"({"ok":true,"session":"new"})", "new"},
      {std::nullopt, R"({"ok":false})", std::nullopt},
  };
  for (const Row& row : rows) {
    peer_->script("POST", "/api/principal/voice/inject", 200, row.answer);
    peer_->script("POST", "/api/principal/voice/launch", 200, row.answer);
    // The reference keeps the temporary client alive until the end of the loop's body, so wire can
    // be used on the next line.
    const kestrin::VoiceWire& wire = api();
    EXPECT_EQ(wire.deliver(row.session, "p", "k", "r"), row.landed) << row.answer;
  }
  peer_->script("POST", "/api/principal/voice/presign", 200, R"({"uploadUrl":"u","publicUrl":"p","key":"k"})");
  const auto presigned = static_cast<const kestrin::VoiceWire&>(api()).presign("t", "r");
  EXPECT_EQ(presigned.upload_url, "u");
  EXPECT_EQ(presigned.public_url, "p");
}

// ---- the message watch

class LoggingWatcher final : public kestrin::PrincipalMessagesWatcher {
 public:
  explicit LoggingWatcher(std::shared_ptr<kestrin_test::CallLog> log) : log_(std::move(log)) {}
  void on_message(kestrin::ChatMessage message) override { log_->add("message:" + message.id); }
  // Statuses and messages share one log, so a test can compare their order as well as their
  // content.
  void on_status(std::int32_t status) override { log_->add("status:" + std::to_string(status)); }

 private:
  std::shared_ptr<kestrin_test::CallLog> log_;
};

// The id is pasted in without escaping, so it must not contain quotes or backslashes.
std::string message(const std::string& id, long long created_at) {
  return R"(data: {"id":")" + id + R"(","direction":"from_session","text":"hi","created_at":)" +
         std::to_string(created_at) + "}";
}

TEST(PrincipalWatchTest, TheResumePointFollowsTheNewestMessageDelivered) {
  kestrin_test::SsePeer peer;
  struct Row {
    std::optional<std::int64_t> since;
    const char* first;  // the first connection's query after the session
  };
  // Each connection asks from a few seconds before the newest message, for one of the same second.
  const Row rows[] = {{std::nullopt, ""}, {0, ""}, {-4, ""}, {1'700'000'000, "&since=1699999995"}};
  for (const Row& row : rows) {
    peer.reset();
    // The older message comes last on purpose: the resume point has to keep the highest time,
    // 1,800,000,000, and ask from 1,799,999,995, not follow the latest arrival back to
    // 1,600,000,000. The 404 that follows shows in the log that the second request was answered.
    peer.script({kestrin_test::SseAnswer{200, {message("new", 1'800'000'000), message("old", 1'600'000'000)}},
                 kestrin_test::SseAnswer{404}});
    auto log = std::make_shared<kestrin_test::CallLog>();
    auto client = kestrin::PrincipalClient::create(peer.base(), std::make_shared<FakeTokens>());
    auto watch = client->chat_messages("c", row.since, std::make_shared<LoggingWatcher>(log));
    ASSERT_TRUE(log->wait_for("status:404", 1, 5s));
    watch->stop();
    const auto requests = peer.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, std::string("/api/principal/chat/stream?session=c") + row.first);
    EXPECT_EQ(requests[1].target, "/api/principal/chat/stream?session=c&since=1799999995");
    EXPECT_EQ(log->whats(), (std::vector<std::string>{"status:200", "message:new", "message:old", "status:404"}));
  }
}

TEST(PrincipalWatchTest, WatchesStartWhileTheServerIsUnreachable) {
  auto client = kestrin::PrincipalClient::create("http://127.0.0.1:1", std::make_shared<FakeTokens>());
  auto log = std::make_shared<kestrin_test::CallLog>();
  struct Chats final : kestrin::PrincipalChatsWatcher {
    // In the initializer the outer log is the member and the inner one the parameter, which is
    // moved from.
    explicit Chats(std::shared_ptr<kestrin_test::CallLog> log) : log(std::move(log)) {}
    void on_chats(std::vector<kestrin::PrincipalChat>) override { log->add("chats"); }
    void on_closed(std::int32_t code) override { log->add("closed:" + std::to_string(code)); }
    std::shared_ptr<kestrin_test::CallLog> log;
  };
  auto list = client->chat_list(std::make_shared<Chats>(log));
  auto messages = client->chat_messages("c", std::nullopt, std::make_shared<LoggingWatcher>(log));
  EXPECT_TRUE(log->wait_for("closed:-1", 1, 5s));
  list->stop();
  // Stopping twice must be harmless.
  list->stop();
  messages->stop();
}

}  // namespace
