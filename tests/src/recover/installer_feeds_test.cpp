// The installer feeds: the Android index's newest version, the Mac appcast's first enclosure, the attribute
// reader and the file name rule.
#include <gtest/gtest.h>

#include "src/recover/installer_feeds.h"
#include "tests/support/http_peer.h"

namespace {

namespace offer = kestrin::recover::installer_offer;

const std::string kBase = "https://media.example/installers";
// 60 letters and 4 digits make 64 lower-case hex digits, the length of a SHA-256 digest.
const std::string kSha = std::string(60, 'a') + "0123";

// The code and the size go in without quotes, so a case can pass 9.0 or a quoted "12" to give the
// field the wrong JSON type.
std::string version(std::string code, const std::string& name, const std::string& sha = kSha,
                    const std::string& size = "") {
  return R"({"manifest":{"versionCode":)" + code + R"(},"file":{"name":")" + name + R"(","sha256":")" + sha + "\"" +
         (size.empty() ? "" : ",\"size\":" + size) + "}}";
}

// Takes any JSON text, because the cases also need an object, an empty list and a plain string in
// the place of the versions.
std::string index_of(const std::string& versions) {
  return R"({"packages":{"net.vesk.kestrin.native":{"versions":)" + versions + "}}}";
}

TEST(InstallerIndex, TakesTheNewestVersionUnderTheRules) {
  // An empty name means that the index gives no offer at all. One version without a code is enough
  // for that, even beside a valid one with code 9. A size of the wrong type is milder: the offer
  // stands and only its bytes stay empty. The longest name accepted is 121 bytes, 117 and ".apk";
  // one more is refused.
  const struct {
    const char* what;
    std::string index;
    std::optional<std::string> name;
    std::optional<std::int64_t> bytes = std::nullopt;
  } cases[] = {
      {"tie goes to the later", index_of("[" + version("7", "a-7.apk") + "," + version("9", "b-9.apk") + "," +
                                         version("9", "c-9.apk", kSha, "12") + "]"),
       "c-9.apk", 12},
      {"object: tie goes to the greater key",
       index_of("{\"b\":" + version("9", "b.apk") + ",\"a\":" + version("9", "a.apk") + "}"), "b.apk"},
      {"object: highest code", index_of("{\"b\":" + version("3", "b.apk") + ",\"a\":" + version("9", "a.apk") + "}"),
       "a.apk"},
      {"leading slashes dropped", index_of("[" + version("1", "//vesk-kestrin-native-3.apk") + "]"),
       "vesk-kestrin-native-3.apk"},
      {"one version lacks its code",
       index_of(R"([{"file":{"name":"a.apk","sha256":")" + kSha + R"("}},)" + version("9", "b.apk") + "]"), {}},
      {"float code", index_of("[" + version("9.0", "b.apk") + "]"), {}},
      {"no versions", index_of("[]"), {}},
      {"versions not a list", index_of("\"x\""), {}},
      {"upper-case hex", index_of("[" + version("1", "a.apk", std::string(64, 'A')) + "]"), {}},
      {"../x.apk", index_of("[" + version("1", "../x.apk") + "]"), {}},
      {"/../x.apk", index_of("[" + version("1", "/../x.apk") + "]"), {}},
      {"a/b.apk", index_of("[" + version("1", "a/b.apk") + "]"), {}},
      {".x.apk", index_of("[" + version("1", ".x.apk") + "]"), {}},
      {"x.APK", index_of("[" + version("1", "x.APK") + "]"), {}},
      {"117+4 bytes", index_of("[" + version("1", std::string(117, 'n') + ".apk") + "]"), std::string(117, 'n') + ".apk"},
      {"122 bytes", index_of("[" + version("1", std::string(118, 'n') + ".apk") + "]"), {}},
      {"size not an integer", index_of("[" + version("1", "a.apk", kSha, "\"12\"") + "]"), "a.apk"},
      {"not JSON", "{", {}},
  };
  for (const auto& c : cases) {
    const auto got = offer::parse_index(c.index, kBase);
    // Must be an ASSERT: the lines below dereference both got and c.name.
    ASSERT_EQ(got.has_value(), c.name.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->app, "android") << c.what;
    EXPECT_EQ(got->name, *c.name) << c.what;
    // The URL is built from the cleaned name, so "//vesk-kestrin-native-3.apk" appears in it
    // without its leading slashes.
    EXPECT_EQ(got->url, kBase + "/vesk-kestrin-native/" + *c.name) << c.what;
    EXPECT_EQ(got->sha256, kSha) << c.what;
    EXPECT_EQ(got->bytes, c.bytes) << c.what;
  }
}

TEST(InstallerAppcast, ReadsTheFirstEnclosureOnly) {
  const std::string url = kBase + "/vesk-kestrin-mac/vesk-kestrin-mac-2.dmg";
  const auto enclosure = [&](const std::string& attrs) { return "<item><enclosure " + attrs + " /></item>"; };
  // Both attributes an offer needs; the cases add a length to it or spell out a variant with one
  // thing wrong.
  const std::string good = "url=\"" + url + "\" vesk:sha256=\"" + kSha + "\"";
  // A length of "+12" is read as 12, while "12 MB" is no number and leaves bytes empty without
  // costing the offer. When the first enclosure points to another host, the valid one after it is
  // not tried.
  const struct {
    const char* what;
    std::string feed;
    std::string base;
    bool found;
    std::optional<std::int64_t> bytes = std::nullopt;
  } cases[] = {
      {"plain", enclosure(good + " length=\"12\""), kBase, true, 12},
      {"+12", enclosure(good + " length=\"+12\""), kBase, true, 12},
      {"12 MB", enclosure(good + " length=\"12 MB\""), kBase, true},
      {"url after a tab", "<enclosure\turl=\"" + url + "\" vesk:sha256=\"" + kSha + "\">", kBase, true},
      {"xurl is not url", enclosure("xurl=\"" + url + "\" vesk:sha256=\"" + kSha + "\""), kBase, false},
      {"single quotes", enclosure("url='" + url + "' vesk:sha256=\"" + kSha + "\""), kBase, false},
      {"first enclosure elsewhere",
       enclosure("url=\"https://other.example/vesk-kestrin-mac/a.dmg\" vesk:sha256=\"" + kSha + "\"") +
           enclosure(good),
       kBase, false},
      {".. in the name", enclosure("url=\"" + kBase + "/vesk-kestrin-mac/a..b.dmg\" vesk:sha256=\"" + kSha + "\""),
       kBase, false},
      {"not .dmg", enclosure("url=\"" + kBase + "/vesk-kestrin-mac/a.pkg\" vesk:sha256=\"" + kSha + "\""), kBase,
       false},
      {"base ending in /", enclosure(good), kBase + "/", false},
      {"no sha", enclosure("url=\"" + url + "\""), kBase, false},
      {"no closing quote", "<enclosure url=\"" + url, kBase, false},
  };
  for (const auto& c : cases) {
    const auto got = offer::parse_appcast(c.feed, c.base);
    // Stops the test on a mismatch, so a case that should be refused can't go on to the field
    // checks.
    ASSERT_EQ(got.has_value(), c.found) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->app, "mac") << c.what;
    EXPECT_EQ(got->name, "vesk-kestrin-mac-2.dmg") << c.what;
    EXPECT_EQ(got->url, url) << c.what;
    EXPECT_EQ(got->bytes, c.bytes) << c.what;
  }
  // The base is compared as plain text, without tidying slashes. With a base ending in "/", the
  // normal URL was refused in the table above, and only one with the doubled slash matches.
  const std::string doubled = kBase + "//vesk-kestrin-mac/x.dmg";
  const auto with_slash = offer::parse_appcast(enclosure("url=\"" + doubled + "\" vesk:sha256=\"" + kSha + "\""),
                                               kBase + "/");
  ASSERT_TRUE(with_slash);
  EXPECT_EQ(with_slash->name, "x.dmg");
}

TEST(InstallerAttr, MatchesOnlyAtTheStartOrAfterWhiteSpace) {
  EXPECT_EQ(offer::attr("url=\"a\"", "url"), "a");
  // The match inside xurl is passed over and the search goes on to the real attribute.
  EXPECT_EQ(offer::attr("xurl=\"a\" url=\"b\"", "url"), "b");
  // A no-break space counts as white space here. The value comes back as written, with "&amp;" not
  // decoded.
  EXPECT_EQ(offer::attr("x\u00a0url=\"c&amp;\"", "url"), "c&amp;");
  // A value without its closing quote counts as no attribute, not as the rest of the text.
  EXPECT_EQ(offer::attr("url=\"a", "url"), std::nullopt);
  EXPECT_EQ(offer::attr("xurl=\"a\"", "url"), std::nullopt);
  EXPECT_EQ(offer::attr("url='a'", "url"), std::nullopt);
}

TEST(InstallerFeedText, IsA2xxBodyInUtf8) {
  // Made without a routes file, so the paths below are ones the peer answers by itself.
  const kestrin_test::HttpPeer peer;
  EXPECT_EQ(offer::get_text(peer.base() + "/status/200?body=feed"), "feed");
  EXPECT_EQ(offer::get_text(peer.base() + "/status/404?body=gone"), std::nullopt);
  EXPECT_EQ(offer::get_text(peer.base() + "/raw-bytes"), std::nullopt);
  // Nothing is expected to listen on port 1. No answer, a bad status and a body that is not UTF-8
  // all give the same empty result, so a caller can't tell them apart.
  EXPECT_EQ(offer::get_text("http://127.0.0.1:1/none"), std::nullopt);
}

}  // namespace
