// Questions, uploads and transcription: the answer body, the presigned upload with its URL rule, and the
// transcription's outcomes and retries (paced by a fake clock). The PUT and the transcription leave the request
// path, so their bytes are checked here as they arrive.
#include <gtest/gtest.h>

#include <filesystem>

#include "kit/json/json.h"
#include "src/api/upload_url.h"
#include "src/api/uploads.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/temp_folder.h"
#include "tests/support/ws_peer.h"

namespace {

namespace json = vesk::kit::json;
using kestrin::KestrinApi;
using kestrin::KestrinError;
using kestrin::QuestionPick;
using kestrin_test::FakeClock;
using kestrin_test::FakeTokens;
using kestrin_test::kestrin_error_of;
using kestrin_test::ReceivedRequest;
using kestrin_test::ScriptedAnswer;
using Pauses = std::vector<std::int64_t>;

constexpr const char* kPresign = "/api/upload-r2-presigned";
// The same text is expected for each refused URL, whatever is wrong with it.
constexpr const char* kRefusedUrl = "upload URL: must be an https URL";

// Puts the status in front of an Api failure's detail, so a table row can check both with one
// string, as in "403 upload failed (403)". Other failures are shown by their display text.
std::string described(const KestrinError& e) {
  if (const auto* api = std::get_if<KestrinError::Api>(&e.value)) return std::to_string(api->status) + " " + api->detail;
  return e.display();
}

// "Color?" is answered twice and only the later pick survives, labels included; the picks are not
// merged. Questions come out in sorted order, but labels keep the order they were given in.
// "other" is left out when there is none.
TEST(QuestionAnswerBody, KeepsTheLastAnswerPerQuestionAndLabelOrder) {
  const json::Value body = kestrin::question_answer_body(
      "q7", {{"Color?", QuestionPick{{"red"}, std::nullopt}},
             {"Size?", QuestionPick{{"L", "M"}, "roomy"}},
             {"Color?", QuestionPick{{"blue", "green"}, std::nullopt}}});
  EXPECT_EQ(json::dump(body),
            R"({"answers":{"Color?":{"labels":["blue","green"]},"Size?":{"labels":["L","M"],"other":"roomy"}},"id":"q7"})");
  // No picks still gives an "answers" object, an empty one.
  EXPECT_EQ(json::dump(kestrin::question_answer_body("q", {})), R"({"answers":{},"id":"q"})");
}

TEST(NothingHeardLaunch, NeedsA422WithBothPhrases) {
  struct Row {
    std::uint16_t status;
    const char* detail;
    bool want;
  };
  // Both phrases must appear, in either order and in this exact lower case, and the status must be
  // 422.
  const Row rows[] = {
      {422, R"(POST /api/voice-launch → 422 {"error":"unusable audio","detail":"empty transcript"})", true},
      {422, "empty transcript, unusable audio", true},
      {422, "unusable audio", false},
      {422, "empty transcript", false},
      {422, "Unusable audio: Empty transcript", false},
      {400, "unusable audio: empty transcript", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(kestrin::voice_launch_heard_nothing(row.status, row.detail), row.want) << row.status << " " << row.detail;
    EXPECT_EQ(kestrin::is_nothing_heard_launch(KestrinError{KestrinError::Api{row.status, row.detail}}), row.want);
  }
  // Only the Api variant counts: the same words in an Other failure do not match, and neither does
  // NothingHeard itself.
  EXPECT_FALSE(kestrin::is_nothing_heard_launch(KestrinError{KestrinError::Other{"unusable audio empty transcript"}}));
  EXPECT_FALSE(kestrin::is_nothing_heard_launch(KestrinError{KestrinError::NothingHeard{}}));
}

TEST(UploadUrl, HttpsOrLoopbackHttpOnly) {
  // Plain http passes only for the loopback names shown here. The host is compared without regard
  // to case, with or without a port.
  for (const char* url : {"https://bucket.example/k?X-Amz-Signature=ab%2Fc&X-Amz-Expires=60", "https://h",
                          "http://127.0.0.1:9000/k?sig=1", "http://localhost/k", "http://LOCALHOST:1/k",
                          "http://[::1]:8080/k"}) {
    EXPECT_NO_THROW(kestrin::check_upload_url(url)) << url;
  }
  for (const char* url : {"file:///tmp/x", "ftp://h/x", "http://192.0.2.1/x", "http://127.0.0.2/x",
                          "http://localhost@192.0.2.1/x", "http://localhost.example/x", "HTTPS://h/x", " https://h/x",
                          "//h/x", "", "gopher://127.0.0.1/x", "http://[::1]evil.test/x", "http://127.0.0.1evil/x"}) {
    const KestrinError e = kestrin_error_of([&] { kestrin::check_upload_url(url); });
    EXPECT_EQ(e, (KestrinError{KestrinError::InvalidInput{kRefusedUrl}})) << url << ": " << e.display();
  }
}

class Uploads : public kestrin_test::ApiPeerSuite {
 protected:
  // Builds a new client on each call, with the current tokens_ and the shared clock_. Pauses from
  // several calls in one test therefore add up in clock_.
  vesk::kit::ffi::Ref<KestrinApi> api() {
    return KestrinApi::with_pacing(peer_->base(), tokens_, clock_.pacing());
  }
  // Scripts the first step of an upload: the answer that names where to PUT the bytes and which
  // public URL to return afterwards.
  void presign_to(const std::string& put_url) {
    peer_->script("POST", kPresign, 200,
                  R"({"presignedUrl":")" + put_url + R"(","publicUrl":"https://media.example/u/a.png"})");
  }
  // Requests of one method, in order of arrival. Callers check the size or use at(0), so a missing
  // request fails the test instead of being read past the end.
  std::vector<ReceivedRequest> sent(std::string_view method) {
    std::vector<ReceivedRequest> out;
    for (auto& r : peer_->requests())
      if (r.method == method) out.push_back(std::move(r));
    return out;
  }

  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
  FakeClock clock_;
};

TEST_F(Uploads, UploadPutsTheBytesWithoutTheTokenAndKeepsTheQuery) {
  const std::string put_path = "/bucket/a.png";
  // The query holds an encoded slash. It must arrive exactly so, because decoding "%2F" or
  // encoding it again would change the signature.
  presign_to(peer_->base() + put_path + "?X-Amz-Signature=ab%2Fc&X-Amz-Expires=60");
  peer_->script("PUT", put_path, 204, "");
  // The zero byte and 0xff would expose any step that treats the data as a C string or as text.
  const std::vector<std::uint8_t> bytes{0x89, 'P', 'N', 'G', 0, 0xff};
  EXPECT_EQ(api()->upload_file("a.png", "image/png", bytes), "https://media.example/u/a.png");
  const auto puts = sent("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, put_path + "?X-Amz-Signature=ab%2Fc&X-Amz-Expires=60");
  EXPECT_EQ(puts[0].body, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(puts[0].header("content-type"), "image/png");
  // The session token goes with the presign request only; the PUT goes to a URL that need not
  // belong to the same server.
  EXPECT_EQ(puts[0].header("x-session-token"), std::nullopt);
  EXPECT_EQ(sent("POST").at(0).header("x-session-token"), "tok-1");
}

TEST_F(Uploads, UploadFailures) {
  struct Row {
    const char* name;
    std::string presign;
    int put_status;
    std::string want;
    std::size_t puts;
  };
  const std::string put_url = peer_->base() + "/bucket/a";
  // Both URLs are checked before the PUT, so a bad publicUrl costs no upload. A value of the wrong
  // type counts as missing, and presignedUrl is reported first. An empty want means that only the
  // kind of failure is checked, not the parser's words.
  const Row rows[] = {
      {"refused PUT", R"({"presignedUrl":")" + put_url + R"(","publicUrl":"p"})", 403, "403 upload failed (403)", 1},
      {"no presignedUrl", R"({"publicUrl":"p"})", 200, "json: upload presign has no presignedUrl", 0},
      {"both missing", R"({"presignedUrl":1})", 200, "json: upload presign has no presignedUrl", 0},
      {"publicUrl not text", R"({"presignedUrl":")" + put_url + R"(","publicUrl":5})", 200,
       "json: upload presign has no publicUrl", 0},
      {"presign not JSON", "<html>", 200, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer_->reset();
    peer_->script("POST", kPresign, 200, row.presign);
    // The PUT is scripted even for rows that must not send one, so a wrong PUT would be counted by
    // the last check of the row.
    peer_->script("PUT", "/bucket/a", row.put_status, "");
    const KestrinError e = kestrin_error_of([&] { api()->upload_file("a", "text/plain", {}); });
    if (row.want.empty()) {
      EXPECT_TRUE(std::holds_alternative<KestrinError::Json>(e.value)) << e.display();
    } else {
      EXPECT_EQ(described(e), row.want);
    }
    EXPECT_EQ(sent("PUT").size(), row.puts);
  }
}

TEST_F(Uploads, PresignedUrlsElsewhereThanHttpsAreRefusedBeforeAnyPut) {
  testing_support::TempFolder folder;
  // The file does not exist beforehand. If the file URL were followed, the upload would create it,
  // and the last check would see it.
  const std::filesystem::path target = folder / "x";
  for (const std::string& url : {"file://" + target.string(), std::string("ftp://h/x"), std::string("http://192.0.2.1/x"),
                                 "http://127.0.0.2:" + std::to_string(peer_->port()) + "/bucket/a"}) {
    SCOPED_TRACE(url);
    peer_->reset();
    presign_to(url);
    peer_->script("PUT", "/bucket/a", 200, "");
    const KestrinError e = kestrin_error_of([&] { api()->upload_file("x", "text/plain", {'h', 'i'}); });
    EXPECT_EQ(e, (KestrinError{KestrinError::InvalidInput{kRefusedUrl}})) << e.display();
    // Calling put_to_r2 directly must give the same refusal, so the rule does not depend on the
    // presign step.
    EXPECT_EQ(e, kestrin_error_of([&] { api()->put_to_r2(url, {'h', 'i'}); }));
    EXPECT_TRUE(sent("PUT").empty());
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

TEST_F(Uploads, TranscribeSendsTheRawAudioWithTheTokenOutsideTheRequestPath) {
  peer_->script("POST", "/api/transcribe", 200, R"({"text":"  hello there \n"})");
  const std::vector<std::uint8_t> audio{0, 1, 0xfe, 'x'};
  // The text comes back untrimmed, with its outer blanks and line break; whether it is blank is
  // judged separately.
  EXPECT_EQ(api()->transcribe(audio, "audio/mp4", 60000), "  hello there \n");
  const auto posts = sent("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/api/transcribe");
  EXPECT_EQ(posts[0].body, std::string(audio.begin(), audio.end()));
  EXPECT_EQ(posts[0].header("x-session-token"), "tok-1");
  EXPECT_EQ(posts[0].header("content-type"), "audio/mp4");

  peer_->reset();
  // With an empty token the header is left out here too, although this call does not use the
  // common request path.
  tokens_ = std::make_shared<FakeTokens>("");
  peer_->script("POST", "/api/transcribe", 200, R"({"text":"ok"})");
  EXPECT_EQ(api()->transcribe(audio, "audio/wav", 60000), "ok");
  EXPECT_EQ(sent("POST").at(0).header("x-session-token"), std::nullopt);
}

TEST_F(Uploads, TranscribeOutcomes) {
  struct Row {
    const char* name;
    std::vector<ScriptedAnswer> answers;
    std::string want;  // the text, or "!" and the failure
    Pauses pauses;
  };
  const std::string nothing = "!" + KestrinError{KestrinError::NothingHeard{}}.display();
  // A 200 without usable text, even one that is not JSON, means that nothing was heard and is not
  // a Json failure. A server's error text is added after the status only when it is a string. 429,
  // 500 and 503 are retried, but 408 is not, unlike for a spawn. The redirect is reported as a
  // failure, not followed.
  const Row rows[] = {
      {"blank text", {{200, R"({"text":"  \t "})"}}, nothing, {}},
      {"no text", {{200, R"({"error":"x"})"}}, nothing, {}},
      {"text not a string", {{200, R"({"text":5})"}}, nothing, {}},
      {"not JSON", {{200, "hello"}}, nothing, {}},
      {"422 empty transcript", {{422, R"({"error":"empty transcript"})"}}, nothing, {}},
      {"422 other", {{422, R"({"error":"too short"})"}, {200, R"({"text":"x"})"}}, "!422 transcription failed (422: too short)", {}},
      {"408 is not retried", {{408, ""}, {200, R"({"text":"x"})"}}, "!408 transcription failed (408)", {}},
      {"404 is not retried", {{404, R"({"error":5})"}}, "!404 transcription failed (404)", {}},
      {"307 is not followed", {{307, "", {{"location", "/api/transcribe2"}}}}, "!307 transcription failed (307)", {}},
      {"503 three times", {{503, ""}, {503, ""}, {503, ""}, {200, R"({"text":"at last"})"}}, "at last", {2000, 4000, 8000}},
      {"429 then 500", {{429, ""}, {500, R"({"error":"down"})"}, {200, R"({"text":"x"})"}}, "x", {2000, 4000}},
      {"503 throughout", {{503, R"({"error":"busy"})"}}, "!503 transcription failed (503: busy)",
       {2000, 4000, 8000, 15000, 15000, 15000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer_->reset();
    // A fresh clock for each row, so that pauses and elapsed time start from nothing.
    FakeClock clock;
    peer_->script("POST", "/api/transcribe", row.answers);
    const auto client = KestrinApi::with_pacing(peer_->base(), tokens_, clock.pacing());
    std::string got;
    try {
      got = client->transcribe({1}, "audio/mp4", 60000);
    } catch (const KestrinError& e) {
      got = "!" + described(e);
    }
    EXPECT_EQ(got, row.want);
    // The pauses double from 2000 and are capped at 15000. In the "503 throughout" row they add up
    // to 59000, and one more would end at 74000, past the limit of 60000.
    EXPECT_EQ(clock.pauses(), row.pauses);
    // Each pause is followed by exactly one more attempt, so there is one POST more than there are
    // pauses.
    EXPECT_EQ(sent("POST").size(), row.pauses.size() + 1);
  }
}

TEST_F(Uploads, TranscribeNeverStartsAPauseThatEndsAfterTheDeadline) {
  peer_->script("POST", "/api/transcribe", 503, "");
  // The first pause would take 2000, one more than the 1999 allowed, so the first failure is
  // returned at once.
  EXPECT_EQ(described(kestrin_error_of([&] { api()->transcribe({1}, "a", 1999); })), "503 transcription failed (503)");
  EXPECT_TRUE(clock_.pauses().empty());
  EXPECT_EQ(sent("POST").size(), 1u);
  // The lowest possible limit still allows one attempt, and working out the deadline from it must
  // not wrap round to a far future time.
  EXPECT_EQ(described(kestrin_error_of([&] { api()->transcribe({1}, "a", std::numeric_limits<std::int64_t>::min()); })),
            "503 transcription failed (503)");

  const auto closed = KestrinApi::with_pacing("http://127.0.0.1:" + std::to_string(kestrin_test::closed_port()),
                                              tokens_, clock_.pacing());
  // Of the 3000 allowed, the first pause uses 2000; the next would be 4000 and end at 6000, so it
  // is not started. The single recorded pause also shows that the calls above added none.
  const KestrinError e = kestrin_error_of([&] { closed->transcribe({1}, "a", 3000); });
  EXPECT_TRUE(std::holds_alternative<KestrinError::Network>(e.value)) << e.display();
  EXPECT_EQ(clock_.pauses(), (Pauses{2000}));

  // A failing token source is not retried: the pause list still holds only the entry from the call
  // before.
  tokens_->fails = true;
  EXPECT_TRUE(std::holds_alternative<KestrinError::Other>(kestrin_error_of([&] { api()->transcribe({1}, "a", 60000); }).value));
  EXPECT_EQ(clock_.pauses(), (Pauses{2000}));
}

}  // namespace
