// A server that offers HTTP/2 in ALPN as most HTTPS front ends do (Node's http2, HTTP/1.1 allowed): every request of
// the library's HTTP client goes as HTTP/1.1, on a shared connection, on one of its own and after a redirect, as
// does a handle made as every handle of the library is; a client that asks for HTTP/2 gets it, so it was offered.
#include "kit/net/curl_handle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kit/net/http.h"
#include "kit/net/trusted_roots.h"
#include "tests/support/api_peer.h"
#include "tests/support/test_pki.h"

namespace vesk::kit::net {
namespace {

struct HandleRelease {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The version a handle's one GET went as, trusting only the test's authority.
long version_of_get(CURL* easy, const std::string& url, const std::string& authority) {
  curl_blob roots{const_cast<char*>(authority.data()), authority.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard_body);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20'000L);
  EXPECT_EQ(curl_easy_perform(easy), CURLE_OK) << url;
  long version = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  return version;
}

TEST(CurlHandles, EveryRequestGoesAsHttp11ToAServerThatOffersHttp2) {
  kestrin_test::TestPki pki;
  pki.make_authority("offers-h2-ca");
  const auto [cert, key] = pki.make_server("offers-h2", "offers-h2-ca", "IP:127.0.0.1");
  const std::string authority = pki.certificate("offers-h2-ca");
  trusted_roots::add_for_tests(authority);
  kestrin_test::ApiPeer peer(kestrin_test::ApiPeer::Tls{cert, key});
  peer.script("GET", "/hello", 200, "hello");
  peer.script("GET", "/moved", {kestrin_test::ScriptedAnswer(302, "", {{"location", "/hello"}})});

  http::Limits own_connection;
  own_connection.unshared_connection = true;
  http::Limits following;
  following.max_redirects = 1;
  EXPECT_EQ(http::exchange("GET", peer.base() + "/hello", {}, {}).body, "hello");
  EXPECT_EQ(http::exchange("POST", peer.base() + "/hello", {}, std::string_view("{}"), own_connection).status, 404);
  EXPECT_EQ(http::exchange("GET", peer.base() + "/moved", {}, {}, following).body, "hello");
  const std::unique_ptr<CURL, HandleRelease> made(new_easy_handle());
  ASSERT_TRUE(made);
  EXPECT_EQ(version_of_get(made.get(), peer.base() + "/hello", authority), CURL_HTTP_VERSION_1_1);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.http_version, "1.1") << request.method << " " << request.target;
  }

  // The same server, to a client that asks for HTTP/2 (libcurl's own default for https).
  const std::unique_ptr<CURL, HandleRelease> asking(curl_easy_init());
  curl_easy_setopt(asking.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  EXPECT_EQ(version_of_get(asking.get(), peer.base() + "/hello", authority), CURL_HTTP_VERSION_2_0);
}

}  // namespace
}  // namespace vesk::kit::net
