// The bytes each chat, question, upload and voice call sends through the request path: method, target (query in
// order), body with sorted keys, and no body where none belongs.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"

namespace {

using kestrin::KestrinApi;
using kestrin::KestrinError;
using kestrin::QuestionAnswer;
using kestrin::QuestionPick;
using kestrin_test::FakeTokens;
using kestrin_test::ReceivedRequest;

class EndpointBytes : public kestrin_test::ApiPeerSuite {};

TEST_F(EndpointBytes, EachCallSendsItsMethodTargetAndBody) {
  struct Row {
    const char* name;
    // Takes the client by const reference, so the rows can be built before the client exists.
    std::function<void(const KestrinApi&)> call;
    const char* method;
    const char* target;
    const char* body;  // nullptr: no body and no content type
  };
  // The upload row captures this by reference, so it has to live as long as the rows. Its three
  // bytes are the fileSize of 3 in the expected body.
  const std::vector<std::uint8_t> three_bytes{1, 2, 3};
  // The rows fix some easily lost differences. A generation that is not given is left out, but an
  // emoji that is not given is sent as null. The remove member appears only when true. The outbox
  // ids keep the caller's order and their comma is escaped, so b and a become b%2Ca.
  const Row rows[] = {
      {"chat_send_queued", [](auto& a) { a.chat_send_queued("claude1", "hi", std::nullopt, "c-1", 250); }, "POST",
       "/api/session-chat-send",
       R"({"age_ms":250,"client_id":"c-1","delivery":"queued","session":"claude1","text":"hi"})"},
      {"chat_send_queued generation", [](auto& a) { a.chat_send_queued("s", "t", 7, "c", -5); }, "POST",
       "/api/session-chat-send",
       R"({"age_ms":-5,"client_id":"c","delivery":"queued","generation":7,"session":"s","text":"t"})"},
      {"chat_outbox_states", [](auto& a) { a.chat_outbox_states({"b", "a"}); }, "GET",
       "/api/session-chat-outbox?ids=b%2Ca", nullptr},
      {"chat_backfill", [](auto& a) { a.chat_backfill("s", "x", 1); }, "POST", "/api/session-chat-backfill",
       R"({"session":"s","text":"x"})"},
      {"chat_react without emoji", [](auto& a) { a.chat_react("s", "m1", std::nullopt, "ex", std::nullopt, false); },
       "POST", "/api/session-chat-react", R"({"emoji":null,"excerpt":"ex","message_id":"m1","session":"s"})"},
      {"chat_react remove", [](auto& a) { a.chat_react("s", "m1", "\xf0\x9f\x91\x8d", "ex", 3, true); }, "POST",
       "/api/session-chat-react",
       "{\"emoji\":\"\xf0\x9f\x91\x8d\",\"excerpt\":\"ex\",\"generation\":3,\"message_id\":\"m1\",\"remove\":true,"
       "\"session\":\"s\"}"},
      {"chat_reactions", [](auto& a) { a.chat_reactions("claude 1", std::nullopt); }, "GET",
       "/api/session-chat-reactions?session=claude%201", nullptr},
      {"chat_reactions generation", [](auto& a) { a.chat_reactions("s", -2); }, "GET",
       "/api/session-chat-reactions?session=s&generation=-2", nullptr},
      {"answer_question",
       [](auto& a) {
         // The questions are given as Which?, Also and come out sorted by key, while the labels B,
         // A keep their order because that is the user's pick. The other member is absent without
         // free text, but an empty label list is still written.
         a.answer_question("q1", {QuestionAnswer{"Which?", QuestionPick{{"B", "A"}, std::nullopt}},
                                  QuestionAnswer{"Also", QuestionPick{{}, "free"}}});
       },
       "POST", "/api/questions/answer",
       R"({"answers":{"Also":{"labels":[],"other":"free"},"Which?":{"labels":["B","A"]}},"id":"q1"})"},
      {"release_question", [](auto& a) { a.release_question("q1"); }, "POST", "/api/questions/release", R"({"id":"q1"})"},
      {"decide_plan approve", [](auto& a) { a.decide_plan("p", true, "ignored"); }, "POST", "/api/questions/answer",
       R"({"approve":true,"id":"p"})"},
      {"decide_plan revise", [](auto& a) { a.decide_plan("p", false, "shorter"); }, "POST", "/api/questions/answer",
       R"({"id":"p","revise":"shorter"})"},
      {"decide_plan revise blank", [](auto& a) { a.decide_plan("p", false, std::nullopt); }, "POST",
       "/api/questions/answer", R"({"id":"p","revise":""})"},
      {"upload_file presign", [&](auto& a) { a.upload_file("a.png", "image/png", three_bytes); }, "POST",
       "/api/upload-r2-presigned", R"({"fileName":"a.png","fileSize":3,"fileType":"image/png"})"},
      {"presign_dictation", [](auto& a) { a.presign_dictation("claude 2", "r&1"); }, "GET",
       "/api/voice-presign?scope=kestrin&target=claude%202&rid=r%261", nullptr},
      {"voice_launch", [](auto& a) { a.voice_launch("https://m/p", "a2V5", "r1"); }, "POST", "/api/voice-launch",
       R"({"keyB64":"a2V5","publicUrl":"https://m/p","rid":"r1"})"},
      {"inject_dictation", [](auto& a) { a.inject_dictation("claude2", "https://m/p", "a2V5", "r1"); }, "POST",
       "/api/voice-inject",
       R"({"keyB64":"a2V5","publicUrl":"https://m/p","rid":"r1","scope":"kestrin","target":"claude2"})"},
  };
  kestrin_test::FakeClock clock;  // the backfill's pause after its unscripted 404
  // One client serves the whole table, so a call that left something behind in it would show in a
  // later row.
  const auto client = KestrinApi::with_pacing(peer_->base(), std::make_shared<FakeTokens>(), clock.pacing());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Forgets the requests of the row before, which makes the count of one below hold for this row
    // alone.
    peer_->reset();
    try {
      // Only KestrinError is expected from the 404; another exception type escapes and fails the
      // test. The backfill swallows the refusal and returns normally.
      row.call(*client);
    } catch (const KestrinError&) {
      // the unscripted paths answer 404; only the request matters here
    }
    // Kept in a named variable because sent refers to an element inside it.
    const auto all = peer_->requests();
    // One request holds for the calls that could send more. The send does not retry a 404, the
    // upload stops when its presign is refused, and the backfill's 2000 ms pause overruns its
    // budget of 1 ms.
    ASSERT_EQ(all.size(), 1u);
    const ReceivedRequest& sent = all.front();
    EXPECT_EQ(sent.method, row.method);
    EXPECT_EQ(sent.target, row.target);
    // The token comes from FakeTokens and belongs on the GET calls as well as the POST calls.
    EXPECT_EQ(sent.header("x-session-token"), "tok-1");
    // A null body in the row is compared as an empty string. The content type check after it also
    // makes sure that a request without a body does not announce one.
    EXPECT_EQ(sent.body, row.body ? row.body : "");
    EXPECT_EQ(sent.header("content-type"),
              row.body ? std::optional<std::string>("application/json; charset=utf-8") : std::nullopt);
  }
}

TEST_F(EndpointBytes, NoIdsSendNothing) {
  // Built without a fake clock, since no call in this test gets as far as a pause.
  const auto client = KestrinApi::create(peer_->base(), std::make_shared<FakeTokens>());
  EXPECT_TRUE(client->chat_outbox_states({}).empty());
  // A budget of zero or less is used up before the first request, so nothing is sent. A budget of
  // 1, as in the table above, still sends one.
  client->chat_backfill("s", "x", 0);
  client->chat_backfill("s", "x", -1);
  EXPECT_TRUE(peer_->requests().empty());
}

}  // namespace
