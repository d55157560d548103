/*
 * Runs AuthedHttp against a local HTTP peer shared by the whole suite and checks both what goes
 * out and what comes back. A client takes its token from a TokenSource; the peer's /echo route
 * returns the request it saw as JSON, and seen() turns that into a Seen whose headers, order and
 * body the tests compare. Failures arrive as KitError values, compared whole or by kind. The peer
 * and its counter outlive a single test, so a test that must show nothing was sent compares
 * request_count() before and after.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/http_peer.h"
#include "tests/support/error_detail.h"
#include "kit/net/authed_http.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"

namespace vesk::kit {
namespace {

// Hands out the same token on each call; an empty one makes the client leave the token header out.
class FixedToken final : public TokenSource {
 public:
  explicit FixedToken(std::string token) : token_(std::move(token)) {}
  std::string token() override {
    ++calls;
    return token_;
  }
  std::atomic<int> calls{0};

 private:
  std::string token_;
};

// Plays a credential that cannot be had. Its error has to reach the caller unchanged.
class FailingToken final : public TokenSource {
 public:
  std::string token() override { throw KitError{KitError::Api{401, "expired"}}; }
};

class AuthedHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer = new kestrin_test::HttpPeer(); }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }

  static ffi::Ref<AuthedHttp> client(std::string token = "tok",
                                     std::optional<std::string> auth_invalid_header = std::nullopt) {
    // The base gets a trailing slash, which the client has to merge with routes that begin with
    // one. No token header name is given, so the default x-session-token applies.
    return AuthedHttp::create(peer->base() + "/", std::make_shared<FixedToken>(std::move(token)), std::nullopt,
                              std::move(auth_invalid_header));
  }

  // Asks the peer through http::exchange, not through the client under test. Reading the count
  // must not raise it, since tests expect the same number before and after when nothing else was
  // sent.
  static int request_count() { return std::stoi(std::string(http::exchange("GET", peer->base() + "/count", {}, {}).body)); }

  // The request the peer saw, from an /echo answer.
  struct Seen {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-cased names, in order
    std::string body;
    bool has_content_length = false;
    std::optional<std::string> header(std::string_view name) const {
      // The first match wins, and the name has to be given in lower case, as seen() stores it.
      // Repeated headers show up only in names() or the list itself.
      for (const auto& [n, v] : headers)
        if (n == name) return v;
      return std::nullopt;
    }
    std::vector<std::string> names() const {
      std::vector<std::string> out;
      for (const auto& h : headers) out.push_back(h.first);
      return out;
    }
  };

  static Seen seen(std::string_view echo_body) {
    // Expects an /echo answer with all four members. They are dereferenced without a check, so the
    // body of another route must not be passed in.
    json::Value v = json::parse(echo_body);
    Seen s;
    s.method = *v.find("method")->if_string();
    for (const auto& pair : *v.find("headers")->if_array()) {
      std::string name = *pair.if_array()->at(0).if_string();
      // HTTP header names ignore case, so lower-casing them lets the tests compare plain text.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      s.headers.emplace_back(name, *pair.if_array()->at(1).if_string());
    }
    s.body = *v.find("body")->if_string();
    s.has_content_length = *v.find("has_content_length")->if_bool();
    return s;
  }

  static KitError error_of(auto&& call) { return kestrin_test::kit_error_of(call); }

  static inline kestrin_test::HttpPeer* peer = nullptr;
};

// Our headers among those the client adds itself (host, accept, length).
std::vector<std::string> ours(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (n != "host" && n != "accept" && n != "content-length") out.push_back(n);
  return out;
}

TEST_F(AuthedHttpTest, SendsTokenThenCallerHeadersThenContentType) {
  // The method is given in lower case and goes out as POST. The map sorts its keys, so a precedes
  // b in the request although b is written first.
  std::string body = client()->request_with_maps("post", "/echo", R"({"a":1})", std::nullopt,
                                                 std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
  Seen s = seen(body);
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(ours(s.names()), (std::vector<std::string>{"x-session-token", "a", "b", "content-type"}));
  EXPECT_EQ(s.header("x-session-token"), "tok");
  EXPECT_EQ(s.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(s.body, R"({"a":1})");
}

TEST_F(AuthedHttpTest, CustomTokenHeaderAndOrderedInLibraryHeaders) {
  auto http = AuthedHttp::create(peer->base(), std::make_shared<FixedToken>("t2"), "authorization", std::nullopt);
  // The list form keeps the caller's order and duplicates: z is sent twice with y between, and y
  // goes out with an empty value instead of being dropped.
  Seen s = seen(http->request("GET", "/echo", std::nullopt, {{"q", "a b"}}, {{"z", "1"}, {"y", ""}, {"z", "2"}}));
  EXPECT_EQ(ours(s.names()), (std::vector<std::string>{"authorization", "z", "y", "z"}));
  EXPECT_EQ(s.header("y"), "");
  EXPECT_EQ(http->base_url(), peer->base());
  // The ws scheme takes the place of http, while host and port stay.
  EXPECT_EQ(http->ws_url("/api/state/ws"), "ws://127.0.0.1:" + std::to_string(peer->port()) + "/api/state/ws");
}

TEST_F(AuthedHttpTest, EmptyTokenSendsNoTokenHeader) {
  Seen s = seen(client("")->request("GET", "/echo", std::nullopt, {}, {}));
  EXPECT_FALSE(s.header("x-session-token").has_value());
  EXPECT_EQ(s.method, "GET");
}

TEST_F(AuthedHttpTest, FailingTokenSourceSendsNothing) {
  int before = request_count();
  auto http = AuthedHttp::with_token(peer->base(), std::make_shared<FailingToken>());
  // The source's own error comes back from request and upload alike, and the unchanged count shows
  // that the token is fetched before anything is sent.
  EXPECT_EQ(error_of([&] { http->request("GET", "/echo", std::nullopt, {}, {}); }),
            (KitError{KitError::Api{401, "expired"}}));
  EXPECT_EQ(error_of([&] { http->upload("/echo", std::vector<std::uint8_t>{1}, "a/b", {}); }),
            (KitError{KitError::Api{401, "expired"}}));
  EXPECT_EQ(request_count(), before);
}

TEST_F(AuthedHttpTest, BodyAndContentTypeByMethod) {
  // POST, PUT and PATCH declare a JSON body even when none is given, with a content-length of 0;
  // GET and DELETE send neither header. The lower-case put follows the same rule.
  const struct {
    std::string_view method;
    bool has_body;
  } cases[] = {{"DELETE", false}, {"GET", false}, {"POST", true}, {"put", true}, {"PATCH", true}};
  for (auto c : cases) {
    Seen s = seen(client()->request(c.method, "/echo", std::nullopt, {}, {}));
    EXPECT_EQ(s.header("content-type").has_value(), c.has_body) << c.method;
    EXPECT_EQ(s.has_content_length, c.has_body) << c.method;
    EXPECT_EQ(s.body, "") << c.method;
    if (c.has_body) {
      EXPECT_EQ(s.header("content-length"), "0") << c.method;
    }
  }
  // An answer to HEAD carries no body, so success is an empty string.
  EXPECT_EQ(client()->request("HEAD", "/echo", std::nullopt, {}, {}), "");
}

TEST_F(AuthedHttpTest, AnswersOutside2xxAreApiErrors) {
  // The detail is built from the upper-cased method, the path without its query, the status and
  // the answer's body.
  EXPECT_EQ(error_of([] { client()->request("post", "/api/x", std::nullopt, {}, {}); }),
            (KitError{KitError::Api{404, "POST /api/x \u2192 404 gone"}}));
  std::string long_body(1000, 'a');
  // Swapping two bytes for one character leaves 1000 bytes but 999 characters. The detail keeps
  // 300 characters, here 2 + 299 = 301 bytes; a cut counted in bytes would give a different text
  // and could split a character.
  long_body.replace(0, 2, "\xC3\xA9");  // one two-byte character first
  auto e = error_of([&] { client()->request("GET", "/status/500", std::nullopt, {{"body", long_body}}, {}); });
  auto* api = std::get_if<KitError::Api>(&e.value);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status, 500);
  EXPECT_EQ(api->detail, "GET /status/500 \u2192 500 " + long_body.substr(0, 301));  // 300 characters
  EXPECT_EQ(client()->request("GET", "/status/204", std::nullopt, {}, {}), "");
  EXPECT_EQ(error_of([] { client()->upload("/api/x", std::vector<std::uint8_t>{}, "a/b", {}); }),
            (KitError{KitError::Api{404, "POST /api/x \u2192 404 gone"}}));
}

TEST_F(AuthedHttpTest, RedirectsAreNotFollowed) {
  int before = request_count();
  // A redirect is an answer outside 2xx like the others, so the 302 itself becomes the Api error.
  // Its empty body leaves the detail ending in a space.
  EXPECT_EQ(error_of([] { client()->request("POST", "/redirect", "{}", {}, {}); }),
            (KitError{KitError::Api{302, "POST /redirect \u2192 302 "}}));
  EXPECT_EQ(request_count(), before + 1);  // /echo was never asked
}

TEST_F(AuthedHttpTest, AuthInvalidHeaderRefusesTheCredential) {
  // The match is a case-sensitive prefix: invalid-token starts with invalid and is refused, while
  // Invalid and "valid invalid" pass. The header's name matches in either case: x-auth is
  // configured and X-Auth is asked of the peer.
  const struct {
    std::string_view value;
    bool refused;
  } cases[] = {{"invalid-token", true}, {"invalid", true}, {"Invalid", false}, {"ok", false}, {"valid invalid", false}};
  for (auto c : cases) {
    auto call = [&] {
      return client("tok", "x-auth")->request("GET", "/header", std::nullopt,
                                              {{"name", "X-Auth"}, {"value", std::string(c.value)}}, {});
    };
    if (c.refused) {
      // The accepted rows show that /header answers with success, so this 401 is made by the
      // client and is not the peer's status.
      EXPECT_EQ(error_of(call), (KitError{KitError::Api{401, "GET /header: credential not accepted (" +
                                                                 std::string(c.value) + ")"}}));
    } else {
      EXPECT_EQ(call(), "ok") << c.value;
    }
  }
  // With no header name configured, the same answer is accepted.
  EXPECT_EQ(client("tok")->request("GET", "/header", std::nullopt, {{"name", "x-auth"}, {"value", "invalid"}}, {}),
            "ok");
}

TEST_F(AuthedHttpTest, UploadSendsTheBytesWithTheirType) {
  std::vector<std::uint8_t> bytes = {'h', 'i', '!'};
  // The map does not become headers: the list below holds just the token and the content type. The
  // type given here takes the place of the JSON one.
  Seen s = seen(client()->upload_with_map("/echo", bytes, "audio/m4a", std::map<std::string, std::string>{{"n", "1"}}));
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(ours(s.names()), (std::vector<std::string>{"x-session-token", "content-type"}));
  EXPECT_EQ(s.header("content-type"), "audio/m4a");
  EXPECT_EQ(s.body, "hi!");
}

TEST_F(AuthedHttpTest, UnusableRequestsFailBeforeAnythingIsSent) {
  int before = request_count();
  auto invalid = [](auto&& call) {
    KitError e = error_of(call);
    // Only InvalidInput gives the fixed word. Another kind of error shows its own text, so a
    // failing check tells what happened instead.
    return std::holds_alternative<KitError::InvalidInput>(e.value) ? std::string("invalid") : e.display();
  };
  // A line break in a value would start a new header line in the request, and a colon or space
  // would change where a name ends. The explicit length of 4 keeps the NUL inside the string;
  // without it the string would stop before the NUL.
  const http::Pairs bad_headers[] = {
      {{"x-a", "1\r\nx-b: 2"}}, {{"x-a", "line\nfeed"}}, {{"x-a", std::string("nul\0", 4)}},
      {{"bad name", "1"}},      {{"", "1"}},              {{"x:y", "1"}},
  };
  for (const auto& headers : bad_headers) {
    EXPECT_EQ(invalid([&] { client()->request("GET", "/echo", std::nullopt, {}, headers); }), "invalid")
        << headers[0].first;
  }
  EXPECT_EQ(invalid([] { client()->request("GE T", "/echo", std::nullopt, {}, {}); }), "invalid");
  EXPECT_EQ(invalid([] { client()->request("GET", "", std::nullopt, {}, {}); }), "invalid");
  // Appended to the base, this path would turn the peer's address into user info and other.host
  // into the host. A path therefore has to begin with a slash, and the bare echo below is refused
  // too.
  EXPECT_EQ(invalid([] { client()->request("GET", "@other.host/x", std::nullopt, {}, {}); }), "invalid");
  EXPECT_EQ(invalid([] { client()->upload("echo", std::vector<std::uint8_t>{}, "a/b", {}); }), "invalid");
  // A base that cannot be used is not reported on creation but by the request. The same holds
  // below for a scheme that is not HTTP.
  auto bad_base = AuthedHttp::with_token("http://exa mple", std::make_shared<FixedToken>("t"));
  EXPECT_EQ(invalid([&] { bad_base->request("GET", "/x", std::nullopt, {}, {}); }), "invalid");
  auto file_base = AuthedHttp::with_token("file:///etc", std::make_shared<FixedToken>("t"));
  EXPECT_EQ(invalid([&] { file_base->request("GET", "/passwd", std::nullopt, {}, {}); }), "invalid");
  EXPECT_EQ(request_count(), before);
}

TEST_F(AuthedHttpTest, NoWholeAnswerIsANetworkError) {
  // Both routes have to end in a Network error, not in a partial body or an Api error.
  for (std::string_view path : {"/big", "/big-unsized"}) {
    KitError e = error_of([&] { client()->request("GET", path, std::nullopt, {}, {}); });
    EXPECT_TRUE(std::holds_alternative<KitError::Network>(e.value)) << path << ": " << e.display();
  }
  KitError refused = error_of([] {
    // Port 1 normally has no listener, so the connection fails and there is no status to report.
    AuthedHttp::with_token("http://127.0.0.1:1", std::make_shared<FixedToken>("t"))
        ->request("GET", "/", std::nullopt, {}, {});
  });
  EXPECT_TRUE(std::holds_alternative<KitError::Network>(refused.value)) << refused.display();
}

TEST_F(AuthedHttpTest, AnswerBodyIsRepairedUtf8) {
  // EF BF BD is U+FFFD, the replacement character. It stands in for bytes that are not valid
  // UTF-8, and the text around them is kept.
  EXPECT_EQ(client()->request("GET", "/raw-bytes", std::nullopt, {}, {}), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

}  // namespace
}  // namespace vesk::kit
