// The instance manifest: reading, writing, the default instance, discovery through a fake fetch, the current
// instance.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "src/api/instance.h"

namespace kestrin {
namespace {

// Returns a fixed text when the manifest is accepted, so a row that wrongly passes shows up as a
// mismatch in the caller's search.
std::string failure(const std::string& json) {
  try {
    instance_parse(json);
    return "(accepted)";
  } catch (const KestrinError& e) {
    return e.what();
  }
}

TEST(InstanceManifest, RefusalsNameTheMember) {
  struct Row {
    std::string json;
    std::string want;
  };
  // Loopback hosts may use plain http, but only when the host ends where a port or path begins; a
  // longer name starting with a loopback address does not count. The four-character dr_key holds
  // only 3 bytes, while an ed25519 public key has 32.
  const Row rows[] = {
      {R"({"version":2,"api":"https://h"})", "instance manifest version 2 is newer than this app"},
      {R"({"version":0,"api":"https://h"})", "instance manifest version 0 is newer than this app"},
      {R"({"api":"   "})", "instance manifest names no api"},
      {R"({"api":"http://example.com"})", "api: must be an https URL"},
      // Loopback is decided by the kit's one cleartext rule: the host, then a port or the path.
      {R"({"api":"http://[::1]evil.test/"})", "api: must be an https URL"},
      {R"({"api":"http://127.0.0.1evil.test"})", "api: must be an https URL"},
      {R"({"api":"http://localhost:80x/"})", "api: must be an https URL"},
      {R"({"api":"https://h","rescue_base":"http://[::1]evil.test"})", "rescue_base: must be an https URL"},
      {R"({"api":"http://user@localhost:8080"})", "api: no credentials, query or fragment"},
      {R"({"api":"ftp://h"})", "api: not a URL"},
      {R"({"api":"https://user@h"})", "api: no credentials, query or fragment"},
      {R"({"api":"https://h/?q=1"})", "api: no credentials, query or fragment"},
      {R"({"api":"https://h","link_base":"https://u@m"})", "link_base: no credentials, query or fragment"},
      {R"({"api":"https://h","dr_key":"AQID"})", "dr_key: not a base64 ed25519 public key"},
  };
  // Searches for the text inside the message, so words that what() puts around it do not matter.
  for (const auto& row : rows) EXPECT_NE(failure(row.json).find(row.want), std::string::npos) << row.json;
  // Here the rest of the message depends on the JSON reader, so only the prefix is checked: first
  // with api absent, then with api given twice.
  EXPECT_NE(failure("{}").find("instance manifest: "), std::string::npos);
  EXPECT_NE(failure(R"({"api":"https://a","api":"https://b"})").find("instance manifest: "), std::string::npos);
}

TEST(InstanceManifest, FillsWhatTheFileLeavesOut) {
  // The api keeps its letter case and loses the final slash, and link_base follows it. The name is
  // the host in lower case. A null version counts as absent, and the unknown member is ignored.
  const InstanceManifest m = instance_parse(R"({"api":"https://H.example/","other":1,"version":null})");
  const InstanceManifest d = instance_default();
  EXPECT_EQ(m.api, "https://H.example");
  EXPECT_EQ(m.link_base, "https://H.example");
  EXPECT_EQ(m.name, "h.example");
  EXPECT_EQ(m.dr_base, d.dr_base);
  EXPECT_EQ(m.appcast, d.appcast);
  // The key is left empty and not filled from the default, unlike dr_base and appcast, so a
  // manifest without a key stays recognisable.
  EXPECT_EQ(m.dr_key, "");
  for (const char* api : {"http://127.0.0.1:8080", "http://localhost:8080", "http://[::1]:8080", "http://LocalHost/v1"})
    EXPECT_EQ(instance_parse(std::string(R"({"api":")") + api + "\"}").api, api);
  // A name made only of a control character, a space and a tab counts as blank, so the host is
  // used in its place.
  const InstanceManifest named = instance_parse(R"({"api":"https://h","name":"\u0001 \t","dr_base":"https://m/dr"})");
  EXPECT_EQ(named.name, "h");
  EXPECT_EQ(instance::dr(named, "/current.json"), "https://m/dr/current.json");
  EXPECT_EQ(instance::dr(d, "/current.json"), "https://" + std::string(instance::host_of(d.dr_base).value()) +
                                                  "/dr/current.json");
  // Names are cut to 60 characters, not refused.
  EXPECT_EQ(instance_parse(R"({"api":"https://h","name":")" + std::string(70, 'x') + "\"}").name, std::string(60, 'x'));
}

TEST(InstanceManifest, DefaultRoundTripsInKeyOrder) {
  const InstanceManifest d = instance_default();
  const std::string json = instance_to_json(d);
  const std::vector<std::string> keys = {"api", "appcast", "dr_base", "dr_key", "installers_base",
                                         "link_base", "name", "rescue_base", "version"};
  std::size_t at = 0;
  for (const auto& key : keys) {
    const std::size_t found = json.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    // The next search starts where this key was found, so a key written out of order is not found
    // and the assertion names it.
    at = found;
  }
  EXPECT_EQ(instance_parse(json), d);
  EXPECT_TRUE(instance_is_default(d));
  // Whether an instance is the default depends on the host alone: scheme, port, path and letter
  // case all differ here.
  InstanceManifest other_path = d;
  other_path.api = "http://API.VESK.APP:8443/x";
  EXPECT_TRUE(instance_is_default(other_path));
  // Base64 writes each started group of 3 bytes as 4 characters, so a 32-byte key takes 11 groups,
  // 44 characters.
  EXPECT_EQ(instance::builtin_dr_key().size(), 44u);
}

TEST(InstanceDiscovery, FetchesTheOneWellKnownUrl) {
  std::vector<std::string> asked;
  // Builds a fetch that records each URL and gives one fixed answer. Status and body are captured
  // by value because the returned function outlives this call's arguments.
  auto answering = [&](std::uint16_t status, std::string body) {
    return [&asked, status, body](const std::string& url) -> instance::FetchResult {
      asked.push_back(url);
      return instance::Fetched{status, body};
    };
  };
  // The spaces around the address, the capitals and the dot after the domain are all removed
  // before the URL is built.
  EXPECT_EQ(instance::discover_with("  me@Mail.Example. ", answering(200, R"({"api":"https://x.example"})")).api,
            "https://x.example");
  EXPECT_EQ(asked, std::vector<std::string>{"https://mail.example/.well-known/vesk-kestrin.json"});
  asked.clear();
  // No @ sign, an IP address, a single label, an empty label, a leading hyphen and an underscore:
  // none is a usable domain. The default instance is returned, and asked stays empty because
  // nothing was fetched.
  for (const char* email : {"nobody", "a@1.2.3.4", "a@localhost", "a@a..b", "a@-x.com", "a@x_y.com"})
    EXPECT_EQ(instance::discover_with(email, answering(200, "{}")), instance_default()) << email;
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(instance::discover_with("a@d.example", answering(404, "")), instance_default());

  asked.clear();
  // A 404 has two meanings. For an email the default instance is used; for an address the user
  // typed, a manifest is made for that host, with only the remaining members taken from the
  // default.
  const InstanceManifest by_address = instance::from_server_with("https://h.example/some/path/", answering(404, ""));
  EXPECT_EQ(asked, std::vector<std::string>{"https://h.example/.well-known/vesk-kestrin.json"});
  EXPECT_EQ(by_address.api, "https://h.example");
  EXPECT_EQ(by_address.name, "h.example");
  EXPECT_EQ(by_address.rescue_base, instance_default().rescue_base);
  try {
    // An address without a scheme is accepted, and a 503 is then reported instead of falling back
    // as a 404 does. ADD_FAILURE covers the case where nothing is thrown.
    instance::from_server_with("h.example", answering(503, ""));
    ADD_FAILURE();
  } catch (const KestrinError& e) {
    EXPECT_EQ(e, (KestrinError{KestrinError::Api{503, "instance_manifest_unavailable"}}));
  }
  asked.clear();
  // Plain http to a host that is not loopback is refused before the fetch function is called.
  EXPECT_THROW(instance::from_server_with("http://h.example", answering(200, "")), KestrinError);
  EXPECT_TRUE(asked.empty());
}

TEST(InstanceDiscovery, LiveFetchRefusesAPlainFirstUrl) {
  const auto got = instance::fetch_live("http://192.0.2.1/.well-known/vesk-kestrin.json");
  // fetch_live reports failure as the string alternative of its result and does not throw. The
  // first URL gets the same refusal text as a forbidden redirect.
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), instance::kRedirectRefused);
}

TEST(CurrentInstance, SelectSwapsAndTheKeyFollowsTheRule) {
  // Holds only while the default instance is selected. The selection is shared by the whole
  // process, which is why both tests here put the default back at the end.
  EXPECT_EQ(instance_dr_key(), instance::builtin_dr_key());
  InstanceManifest other = instance_parse(R"({"api":"https://other.example","dr_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
  instance_select(other);
  EXPECT_EQ(current_instance(), other);
  EXPECT_EQ(instance_dr_key(), other.dr_key);
  // The default instance uses the built-in key even if its manifest carries another one. Only a
  // different host may bring its own key.
  InstanceManifest makers = instance_default();
  makers.dr_key = other.dr_key;
  instance_select(makers);
  EXPECT_EQ(instance_dr_key(), instance::builtin_dr_key());
  instance_select(instance_default());
  EXPECT_EQ(current_instance(), instance_default());
}

TEST(CurrentInstance, ReadersAndSelectRunAtOnce) {
  const InstanceManifest other = instance_parse(R"({"api":"https://other.example"})");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads start. Thread 0 swaps
    // the instance 500 times and the other three read.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (t == 0) {
          instance_select(i % 2 ? other : instance_default());
        } else {
          const InstanceManifest seen = current_instance();
          // A reader must see one manifest or the other as a whole, never members from both.
          EXPECT_TRUE(seen == other || seen == instance_default());
          // The other manifest has no dr_key, so this also shows that an empty key gives way to
          // the built-in one.
          EXPECT_FALSE(instance_dr_key().empty());
        }
      }
    });
  }
  // The threads use other by reference, so they must end before it goes out of scope.
  for (auto& thread : threads) thread.join();
  instance_select(instance_default());
}

}  // namespace
}  // namespace kestrin
