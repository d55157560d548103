// Every name a libcurl transfer needs goes through the library's shared lookup, not only the first URL's host: the
// hosts a redirect leads to (the kit's client follows redirects itself, hop by hop) and a proxy named in the
// environment. Behind the stalling resolver seam: a name that never answers fails the call within its connect limit
// with Network naming that lookup, and names that answer are reached.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "kit/json/value.h"
#include "kit/kit_error.h"
#include "kit/net/curl_lookup.h"
#include "kit/net/http.h"
#include "tests/support/http_peer.h"
#include "tests/support/name_lookup_stall.h"

namespace curl_route_tests {
namespace {

namespace http = vesk::kit::http;
using vesk::kit::KitError;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kestrin_test::StalledResolver;

std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const KitError& e) {
    if (const auto* network = std::get_if<KitError::Network>(&e.value)) return "Network: " + network->detail;
    return e.display();
  }
  return "(no failure)";
}

// Every proxy setting libcurl reads, cleared for the test and put back after it.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::map<std::string, std::string> saved_;
};

std::string requests_heard(const kestrin_test::HttpPeer& peer) {
  const http::Answer answer = http::exchange("GET", peer.base() + "/count", {}, std::nullopt);
  return std::string(answer.body.begin(), answer.body.end());
}

std::string echoed(const http::Answer& answer, const std::string& member) {
  const auto json = answer.json();
  if (!json) return "(not JSON)";
  const auto* value = json->find(member);
  const std::string* text = value ? value->if_string() : nullptr;
  return text ? *text : "(none)";
}

class HttpRedirects : public ::testing::Test {
 protected:
  StalledResolver resolver_{50ms};  // ".late" names answer 127.0.0.1 at once, ".hang" never
  ProxyEnvironment environment_;
  kestrin_test::HttpPeer peer_;
};

TEST_F(HttpRedirects, AChainThroughAnotherHostNameIsFollowedThroughTheSharedLookup) {
  http::Limits limits;
  limits.max_redirects = 3;
  const http::Answer answer =
      http::exchange("GET", peer_.base() + "/away/other.late/chain/2", {}, std::nullopt, limits);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "end of chain");
  EXPECT_EQ(resolver_.asked(), 1);  // other.late, asked of the shared lookup; the first host is an address
  EXPECT_NE(failure_of([&] {
              http::exchange("GET", peer_.base() + "/away/other.late/chain/3", {}, std::nullopt, limits);
            }).find("Maximum (3) redirects followed"),
            std::string::npos);
}

TEST_F(HttpRedirects, ARedirectToAHostWhoseLookupNeverAnswersFailsWithinTheConnectLimit) {
  http::Limits limits;
  limits.max_redirects = 10;
  limits.connect_ms = 1'000;
  const auto began = Clock::now();
  EXPECT_EQ(failure_of([&] {
              http::exchange("GET", peer_.base() + "/away/stalled.hang/echo", {}, std::nullopt, limits);
            }),
            "Network: name lookup of stalled.hang: no answer from the name lookup within 1 s");
  EXPECT_LT(Clock::now() - began, 6s);
  EXPECT_EQ(requests_heard(peer_), "1");  // the redirect only
}

TEST_F(HttpRedirects, MethodAndCredentialsChangeAsLibcurlChangedThem) {
  http::Limits limits;
  limits.max_redirects = 1;
  const http::Pairs headers = {{"Authorization", "Bearer kept-at-home"}, {"X-Plain", "goes along"}};
  struct Row {
    std::string status;
    std::string method;
    std::string body;
  };
  // 303 turns a POST into a GET without its body, as 301 and 302 do; 307 and 308 keep both.
  for (const Row& row : {Row{"303", "GET", ""}, Row{"302", "GET", ""}, Row{"307", "POST", "payload"},
                         Row{"308", "POST", "payload"}}) {
    SCOPED_TRACE(row.status);
    const http::Answer answer = http::exchange(
        "POST", peer_.base() + "/away/other.late/echo?status=" + row.status, headers, "payload", limits);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(echoed(answer, "method"), row.method);
    EXPECT_EQ(echoed(answer, "body"), row.body);
    const std::string text(answer.body.begin(), answer.body.end());
    EXPECT_EQ(text.find("kept-at-home"), std::string::npos);  // another host: no credentials
    EXPECT_NE(text.find("goes along"), std::string::npos);
  }
  // The same origin keeps them.
  const http::Answer home = http::exchange("GET", peer_.base() + "/redirect", headers, std::nullopt, limits);
  EXPECT_NE(std::string(home.body.begin(), home.body.end()).find("kept-at-home"), std::string::npos);
}

class HttpProxy : public ::testing::Test {
 protected:
  StalledResolver resolver_{50ms};
  ProxyEnvironment environment_;
  kestrin_test::HttpPeer peer_;
};

TEST_F(HttpProxy, AProxyWhoseLookupNeverAnswersFailsWithinTheConnectLimit) {
  environment_.set("http_proxy", "http://proxy.hang:3128");
  http::Limits limits;
  limits.connect_ms = 1'000;
  const auto began = Clock::now();
  EXPECT_EQ(failure_of([&] { http::exchange("GET", peer_.base() + "/echo", {}, std::nullopt, limits); }),
            "Network: name lookup of proxy.hang: no answer from the name lookup within 1 s");
  EXPECT_LT(Clock::now() - began, 6s);

  environment_.set("no_proxy", "localhost, 127.0.0.0/8");  // the peer is then reached directly
  EXPECT_EQ(http::exchange("GET", peer_.base() + "/echo", {}, std::nullopt, limits).status, 200);
  EXPECT_EQ(requests_heard(peer_), "1");
}

// The proxy's name is looked up through the shared lookup; the target's name is the proxy's to look up.
TEST_F(HttpProxy, TheProxyIsReachedAndTheTargetNameLeftToIt) {
  environment_.set("http_proxy", "proxy.late:" + std::to_string(peer_.port()));
  http::Limits limits;
  limits.connect_ms = 5'000;
  const http::Answer answer = http::exchange("GET", "http://target.hang:9/echo", {}, std::nullopt, limits);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(echoed(answer, "path"), "http://target.hang:9/echo");  // the proxy's request form
  EXPECT_EQ(resolver_.asked(), 1);
}

TEST(CurlRoute, TheEnvironmentsProxyAsLibcurlReadsIt) {
  ProxyEnvironment environment;
  struct Row {
    std::map<std::string, std::string> set;
    std::string url;
    std::string proxy;
  };
  const std::vector<Row> rows = {
      {{}, "http://a.example/", ""},
      {{{"http_proxy", "p:1"}}, "http://a.example/", "p:1"},
      {{{"HTTP_PROXY", "p:1"}}, "http://a.example/", ""},  // never read in upper case
      {{{"http_proxy", "p:1"}}, "https://a.example/", ""},
      {{{"HTTPS_PROXY", "s:2"}}, "https://a.example/", "s:2"},
      {{{"https_proxy", "s:2"}, {"HTTPS_PROXY", "t:3"}}, "https://a.example/", "s:2"},
      {{{"ALL_PROXY", "socks5h://q"}}, "https://a.example/", "socks5h://q"},
      {{{"http_proxy", ""}, {"all_proxy", "q"}}, "http://a.example/", ""},  // set empty: none
      {{{"all_proxy", "q"}, {"no_proxy", "*"}}, "http://a.example/", ""},
      {{{"all_proxy", "q"}, {"no_proxy", "example"}}, "http://a.example/", ""},
      {{{"all_proxy", "q"}, {"no_proxy", ".EXAMPLE"}}, "http://a.example./", ""},
      {{{"all_proxy", "q"}, {"NO_PROXY", "b.example, a.example"}}, "http://a.example/", ""},
      {{{"all_proxy", "q"}, {"no_proxy", "ample"}}, "http://a.example/", "q"},  // a whole label only
      {{{"all_proxy", "q"}, {"no_proxy", "other"}, {"NO_PROXY", "*"}}, "http://a.example/", "q"},
      {{{"all_proxy", "q"}, {"no_proxy", "10.0.0.0/8"}}, "http://10.2.3.4/", ""},
      {{{"all_proxy", "q"}, {"no_proxy", "10.0.0.0/8"}}, "http://11.2.3.4/", "q"},
      {{{"all_proxy", "q"}, {"no_proxy", "::1"}}, "http://[::1]:8/", ""},
      {{{"all_proxy", "q"}, {"no_proxy", "fd00::/8"}}, "http://[fe80::1]/", "q"},
  };
  for (const Row& row : rows) {
    for (const auto& [name, value] : row.set) environment.set(name.c_str(), value);
    EXPECT_EQ(http::environment_proxy(row.url), row.proxy) << row.url << " " << ::testing::PrintToString(row.set);
    for (const auto& entry : row.set) ::unsetenv(entry.first.c_str());
  }
}

}  // namespace
}  // namespace curl_route_tests
