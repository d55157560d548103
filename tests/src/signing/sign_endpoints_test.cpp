// KestrinApi's sign routes against the scripted server: exact methods, paths and bodies, the answers' reading
// rules, and ids kept to one path segment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/signing/sign_requests.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"

namespace kestrin {
namespace {

using kestrin_test::kestrin_error_of;

// Runs the client's sign routes against a scripted peer and checks both directions of the traffic.
// A test first queues answers with script, giving method, path, status and body, then makes calls
// on a client from api(), and last compares what requests() recorded. kRequest is the shared
// answer for a fetched request and for the posts to its sign route. Errors thrown by the client go
// through variant, which turns them into text, so one table column can hold results and refusals
// alike.
constexpr const char* kRequest =
    R"({"request":{"id":"0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b","status":"signed","signer":"yubikey",)"
    R"("action":"decrypt","outcome":{"plaintext_sha256":"ab","matches_expected":true,"serial":7}}})";

class SignEndpoints : public kestrin_test::ApiPeerSuite {
 protected:
  // Each call builds a new client on the peer's base address, so the peer must be up first. The
  // fake token source supplies the session token that the first test looks for as "tok-1" in every
  // request's header.
  vesk::kit::ffi::Ref<KestrinApi> api() const {
    return KestrinApi::create(peer_->base(), std::make_shared<kestrin_test::FakeTokens>());
  }
  // Puts the variant's name before the display text for the three kinds these tests tell apart.
  // Another kind comes back as bare display text, so it shows up as a mismatch in the rows that
  // expect one of the three names.
  static std::string variant(const KestrinError& e) {
    if (std::holds_alternative<KestrinError::Json>(e.value)) return "Json " + e.display();
    if (std::holds_alternative<KestrinError::InvalidInput>(e.value)) return "InvalidInput " + e.display();
    if (std::holds_alternative<KestrinError::Api>(e.value)) return "Api " + e.display();
    return e.display();
  }
};

TEST_F(SignEndpoints, SendsEachCallExactly) {
  const std::string id = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string route = "/api/sign/requests/" + id;
  // This answer names no signer kind, yet the expected SignerKey below starts with "yubikey": a
  // missing kind is filled in by the reading rules.
  peer_->script("GET", "/api/sign/signers", 200,
                R"({"signers":[{"pubkey":"04AB","serial":12345678,"slot":"9c","enrolled_ms":5}]})");
  peer_->script("POST", "/api/sign/signers", 200, R"({"ok":true})");
  peer_->script("GET", route, 200, kRequest);
  peer_->script("GET", route + "/ciphertext", 200, R"({"ciphertext_b64":"YWdlAA=="})");
  // One scripted answer serves the four posts to this route made below, two of them by
  // report_opened, whose result is not looked at.
  peer_->script("POST", route + "/sign", 200, kRequest);
  const auto client = api();

  EXPECT_EQ(client->signers(), (std::vector<SignerKey>{{"yubikey", "04AB", 12345678, "9c", 5}}));
  // The certificate travels as a JSON string, so its own quotes arrive escaped. The proof bytes 30
  // 45 FF become "MEX/", which pins the standard base64 alphabet, since the URL form would end in
  // an underscore.
  client->enrol_signer(R"({"id":"e1","kind":27307})", {0x30, 0x45, 0xFF});
  const SignRequest fetched = client->sign_request(id);
  EXPECT_EQ(fetched.id, id);
  EXPECT_EQ(fetched.outcome->serial, 7);
  // The answer "YWdlAA==" decodes to the three letters and a zero byte, so the result must be
  // handled by length and not as a zero-terminated string.
  EXPECT_EQ(client->sign_ciphertext(id), (std::vector<std::uint8_t>{'a', 'g', 'e', 0}));
  // The event text already holds escaped quotes and is then wrapped as a JSON string, so each
  // inner quote reaches the peer escaped twice, as the expected body shows.
  EXPECT_EQ(client->sign_with_rudid(id, R"({"content":"x \"q\""})").signer, "yubikey");
  client->sign_with_yubikey(id, "04ab", {0x30, 0x44});
  // With serial and device both absent, their keys are left out of the body and not sent as null.
  // The next call gives both, with a negative serial, and they must appear unquoted and quoted
  // respectively.
  client->report_opened(id, "c0ffee", std::nullopt, std::nullopt);
  client->report_opened(id, "c0ffee", -3, "Orik's Mac");

  const auto sent = peer_->requests();
  // Stops the test on a wrong count, since the loop below indexes sent by the length of want.
  ASSERT_EQ(sent.size(), 8u);
  // The bodies are compared as exact text: no spaces, and keys in alphabetical order whatever the
  // order of the call's arguments.
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"GET", "/api/sign/signers", ""},
      {"POST", "/api/sign/signers", R"({"certificate":"{\"id\":\"e1\",\"kind\":27307}","proof_der_b64":"MEX/"})"},
      {"GET", route, ""},
      {"GET", route + "/ciphertext", ""},
      {"POST", route + "/sign", R"({"event":"{\"content\":\"x \\\"q\\\"\"}","signer":"rudid"})"},
      {"POST", route + "/sign", R"({"pubkey":"04ab","signature_der_b64":"MEQ=","signer":"yubikey"})"},
      {"POST", route + "/sign", R"({"plaintext_sha256":"c0ffee","signer":"yubikey-age"})"},
      {"POST", route + "/sign", R"({"device":"Orik's Mac","plaintext_sha256":"c0ffee","serial":-3,"signer":"yubikey-age"})"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sent[i].method, std::get<0>(want[i])) << i;
    EXPECT_EQ(sent[i].target, std::get<1>(want[i])) << i;
    EXPECT_EQ(sent[i].body, std::get<2>(want[i])) << i;
    EXPECT_EQ(sent[i].header("x-session-token"), "tok-1") << i;
  }
}

// Each row scripts one answer, makes one call and compares a short text of the result. A want of
// plain "Json" accepts whatever message a Json error carries, while a longer want must match to
// the last character.
TEST_F(SignEndpoints, ReadsTheAnswersByTheirRules) {
  struct Row {
    const char* method;
    const char* path;
    int status;
    const char* body;
    std::function<std::string(const KestrinApi&)> call;
    const char* want;
  };
  const auto signers = [](const KestrinApi& a) { return std::to_string(a.signers().size()) + " signers"; };
  const auto file = [](const KestrinApi& a) { return std::to_string(a.sign_ciphertext("r1").size()) + " bytes"; };
  const auto fetch = [](const KestrinApi& a) { return "request " + a.sign_request("r1").id; };
  // An empty certificate and an empty proof are enough here, because these rows are about how the
  // answer is read.
  const auto enrol = [](const KestrinApi& a) {
    a.enrol_signer("{}", {});
    return std::string("enrolled");
  };
  // The rows separate a missing key, which falls back to an empty list or file, from a null or a
  // repeated key, which is a Json error. Base64 must be padded and the padding must stand at the
  // end, so "YWdlAA" and "YW=l" are both refused. Enrolling only needs an answer that parses as
  // JSON: "[1]" and even "null" pass, while an empty body does not.
  const std::vector<Row> rows = {
      {"GET", "/api/sign/signers", 200, "{}", signers, "0 signers"},
      {"GET", "/api/sign/signers", 200, R"({"signers":[{},{}],"other":1})", signers, "2 signers"},
      {"GET", "/api/sign/signers", 200, R"({"signers":null})", signers, "Json"},
      {"GET", "/api/sign/signers", 200, R"({"signers":[],"signers":[]})", signers, "Json"},
      {"GET", "/api/sign/requests/r1/ciphertext", 200, "{}", file, "0 bytes"},
      {"GET", "/api/sign/requests/r1/ciphertext", 200, R"({"ciphertext_b64":""})", file, "0 bytes"},
      {"GET", "/api/sign/requests/r1/ciphertext", 200, R"({"ciphertext_b64":"YWdl"})", file, "3 bytes"},
      {"GET", "/api/sign/requests/r1/ciphertext", 200, R"({"ciphertext_b64":"YWdlAA"})", file,
       "Json json: ciphertext_b64: not valid base64"},
      {"GET", "/api/sign/requests/r1/ciphertext", 200, R"({"ciphertext_b64":"YW=l"})", file,
       "Json json: ciphertext_b64: not valid base64"},
      {"GET", "/api/sign/requests/r1", 200, R"({"request":{"id":"r1"}})", fetch, "request r1"},
      {"GET", "/api/sign/requests/r1", 200, "{}", fetch, "Json"},
      {"GET", "/api/sign/requests/r1", 200, R"({"request":null})", fetch, "Json"},
      {"GET", "/api/sign/requests/r1", 404, R"({"error":"no such request"})", fetch,
       "Api http 404: GET /api/sign/requests/r1 \xE2\x86\x92 404 {\"error\":\"no such request\"}"},
      {"POST", "/api/sign/signers", 200, "", enrol, "Json"},
      {"POST", "/api/sign/signers", 200, "[1]", enrol, "enrolled"},
      {"POST", "/api/sign/signers", 201, "null", enrol, "enrolled"},
  };
  const auto client = api();
  for (const Row& row : rows) {
    // Many rows use the same method and path, so the answer scripted here has to take over from
    // the previous row's before the call is made.
    peer_->script(row.method, row.path, row.status, row.body);
    std::string got;
    try {
      got = row.call(*client);
    } catch (const KestrinError& e) {
      got = variant(e);
      // Cuts the text to its first four letters only for rows that want the bare variant name.
      // Rows with a full message keep it for the exact comparison.
      if (std::string_view(row.want) == "Json") got = got.substr(0, 4);
    }
    EXPECT_EQ(got, row.want) << row.path << " " << row.body;
  }
}

// A slash inside an id is percent-encoded so that it cannot start a new segment, and so are the
// question mark, the hash sign and the space. Dots within a longer id stay as they are.
TEST_F(SignEndpoints, AnIdIsOnePathSegment) {
  peer_->script("POST", "/api/sign/requests/a%2Fb/sign", 200, R"({"request":{"id":"a/b"}})");
  peer_->script("GET", "/api/sign/requests/%3F%23..%20x", 200, R"({"request":{}})");
  const auto client = api();
  EXPECT_EQ(client->sign_with_rudid("a/b", "{}").id, "a/b");
  client->sign_request("?#.. x");
  // Escaping cannot help these three: an empty id leaves no segment, and "." and ".." have a
  // meaning of their own in a path. They are refused as InvalidInput, in posts and fetches alike.
  for (const char* id : {"", ".", ".."}) {
    const KestrinError e = kestrin_error_of([&] { client->sign_with_yubikey(id, "04", {}); });
    EXPECT_EQ(variant(e), "InvalidInput invalid input: id: not a path segment") << id;
    EXPECT_EQ(variant(kestrin_error_of([&] { client->sign_ciphertext(id); })),
              "InvalidInput invalid input: id: not a path segment");
  }
  const auto sent = peer_->requests();
  // Two requests in all, which shows that the six calls with a refused id sent nothing to the
  // peer.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/sign/requests/a%2Fb/sign");
  EXPECT_EQ(sent[1].target, "/api/sign/requests/%3F%23..%20x");
}

}  // namespace
}  // namespace kestrin
