/*
 * Pins the exact results of the HTTP helpers that need no network: building a URL, percent
 * encoding and decoding, and reading an Answer or turning it into an error. Most checks compare
 * whole strings, so a change of one byte shows. The tests share no state.
 */
#include <gtest/gtest.h>

#include "kit/net/http.h"

namespace vesk::kit::http {
namespace {

// The base loses its trailing slashes, and the path is appended as it is: srv and x give srvx,
// with no slash put in. The query starts with ? or, where the path already has one, with &.
TEST(HttpUrl, BuildUrlJoinsBasePathAndQuery) {
  const struct {
    std::string_view base, path;
    Pairs query;
    std::string_view expected;
  } cases[] = {
      {"srv/", "/api/x", {}, "srv/api/x"},
      {"srv///", "/api/x", {}, "srv/api/x"},
      {"srv", "/api/x?a=1", {{"b", "c d"}}, "srv/api/x?a=1&b=c%20d"},
      {"srv", "/q", {{"k", "1"}, {"j", "2"}}, "srv/q?k=1&j=2"},
      {"srv", "x", {{"a/b", "é&="}}, "srvx?a%2Fb=%C3%A9%26%3D"},
      {"", "", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(build_url(c.base, c.path, c.query), c.expected) << c.base << c.path;
}

TEST(HttpUrl, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("a b/~é"), "a%20b%2F~%C3%A9");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  // The explicit length keeps the leading NUL, at which a plain literal would end.
  EXPECT_EQ(percent_encode(std::string("\0+", 2)), "%00%2B");
}

// A broken escape stays as text: in %%41 no two hex digits follow the first %, so it is kept and
// %41 becomes A. Bytes that are not UTF-8 become U+FFFD, a single one for the cut-off sequence E2
// 82.
TEST(HttpUrl, PercentDecodingIsLenientAndRepairsUtf8) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a+b%2fc%zz%4", "a b/c%zz%4"},
      {"%C3%A9%c3%a9", "éé"},
      {"%", "%"},
      {"%%41", "%A"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},
      {"%00", std::string_view("\0", 1)},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(percent_decode(text), expected) << text;
}

TEST(HttpAnswer, ApiErrorDetailAndSnippet) {
  Answer gone{404, "gone", {}};
  KitError e = api_error("POST /api/x", gone);
  EXPECT_EQ(e, (KitError{KitError::Api{404, "POST /api/x \u2192 404 gone"}}));
  Answer empty{500, "", {}};
  EXPECT_EQ(api_error("GET /", empty), (KitError{KitError::Api{500, "GET / \u2192 500 "}}));
  std::string long_body;
  // Each round adds two characters in three bytes, so a cut at 300 bytes would differ from the
  // expected 300 characters, which are 150 rounds.
  for (int i = 0; i < 500; ++i) long_body += "\xC3\xA9x";  // 1,000 characters
  Answer long_answer{500, wiped::Text(long_body), {}};
  KitError error = api_error("GET /", long_answer);
  auto* api = std::get_if<KitError::Api>(&error.value);
  ASSERT_NE(api, nullptr);
  std::string first300;
  for (int i = 0; i < 150; ++i) first300 += "\xC3\xA9x";
  EXPECT_EQ(api->detail, "GET / \u2192 500 " + first300);
}

TEST(HttpAnswer, HeadersAreCaseInsensitiveAndPlainAscii) {
  Answer a{200, "{\"a\":1}", {}};
  a.headers.add("X-Auth", "first");
  a.headers.add("x-auth", "second");
  a.headers.add("x-bin", "caf\xC3\xA9");
  EXPECT_EQ(a.header("x-AUTH"), "first");
  EXPECT_EQ(a.headers.all("X-AUTH").size(), 2u);
  // A value with bytes outside ASCII reads as if the header were missing.
  EXPECT_EQ(a.header("x-bin"), std::nullopt);
  EXPECT_EQ(a.header("missing"), std::nullopt);
  EXPECT_TRUE(a.json().has_value());
  EXPECT_FALSE((Answer{200, "nope", {}}).json().has_value());
  EXPECT_TRUE((Answer{299, "", {}}).ok());
  EXPECT_FALSE((Answer{300, "", {}}).ok());
}

}  // namespace
}  // namespace vesk::kit::http
