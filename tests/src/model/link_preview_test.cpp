#include "src/model/link_preview.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ffi_support.h"
#include "kit/text/media_host.h"
#include "kit/text/unicode.h"
#include "tests/support/child_process.h"

namespace {

namespace link_preview = kestrin::link_preview;
using kestrin::LinkMeta;

const std::string kMedia(vesk::kit::media_host);

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(LinkPreviewable, RefusesPrivateLocalAndMediaHosts) {
  const std::vector<std::string> refused = {
      "localhost:8080/x", "printer.local/", "a.internal", "10.1.2.3", "172.20.0.1/a", "172.31.255.255",
      "192.168.0.1", "169.254.1.1", "127.0.0.1", "[::1]/", "https://[2001:db8::1]/", "0.0.0.0",
      kMedia, "https://" + kMedia + "/share/x.pdf", "http://" + upper(kMedia) + "/", "HTTPS://" + upper(kMedia),
      "", "/relative/path", "?q", "#f", ":80",
  };
  for (const auto& url : refused) EXPECT_FALSE(link_preview::previewable(url)) << url;

  const std::vector<std::string> allowed = {
      "172.32.0.1/a", "a.test/page", "https://8.8.8.8/", "https://a.test:8443/x", "HTTP://A.Test/",
      "172.15.0.1", "100.64.0.1", "https://" + kMedia + ".evil.test/", "https://user@a.test/",
      "https://a.test/path@127.0.0.1", "https://a.test/?u=http://127.0.0.1",
  };
  for (const auto& url : allowed) EXPECT_TRUE(link_preview::previewable(url)) << url;
}

TEST(LinkPreviewable, JudgesTheHostAFetchWouldReach) {
  const std::vector<std::string> refused = {
      // user information before the host
      "https://a.test@127.0.0.1/", "https://u:p@127.0.0.1/", "https://a.test@10.0.0.1?x", "https://u@localhost:80/",
      "https://x@[::1]:80/", "https://u@" + kMedia + "/share/a.pdf", "http://a@b@192.168.1.1/",
      // numeric hosts in other notations
      "http://2130706433/", "http://0x7f000001/", "http://0X7F000001/", "http://017700000001/",
      "http://0177.0.0.1/", "http://127.1/", "http://0x7f.1/", "http://0/", "http://1.2.3.04/",
      "http://8.8.8.8.8/", "http://134744072/", "http://99999999999/",
      // a trailing dot
      "localhost.", "https://LOCALHOST./x", "http://10.0.0.1./", "https://" + kMedia + "./",
      // what web URL parsers drop, decode or read as a separator
      "  http://127.0.0.1/", "http://127.0.0\n.1/", "http://loc\talhost/", "https://127.0.0.1\\@a.test/",
      "http://%31%32%37.0.0.1/", "http://a b.test/",
  };
  for (const auto& url : refused) EXPECT_FALSE(link_preview::previewable(url)) << url;

  for (const std::string url : {"https://u:p@a.test/", "https://a.test./", "http://8.8.8.8./", "http://1e1.test/",
                                "http://0x.test/"}) {
    EXPECT_TRUE(link_preview::previewable(url)) << url;
  }
  EXPECT_EQ(link_preview::fetch_host("HTTPS://u:p@Host.Test.:443/x?y#z"), "host.test");
  EXPECT_EQ(link_preview::fetch_host("https:///x"), "https");
}

TEST(LinkPreviewable, InvalidTextIsRefused) {
  EXPECT_FALSE(link_preview::previewable("https://\xFF.test/"));
}

TEST(LinkHostOf, ShowsTheHostAsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"www.a.test/x", "a.test"},
      {"WWW.a.test/", "WWW.a.test"},
      {"https://www.A.test:80/x", "A.test"},
      {"HtTpS://b.test?q", "b.test"},
      {"https:///x", "https"},
      {"https://u@a.test/", "u@a.test"},
      {"", ""},
      {"/x", "/x"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(link_preview::host_of(url), host) << url;
}

std::vector<std::uint8_t> v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }

std::vector<std::uint8_t> v6(std::initializer_list<std::uint16_t> head, std::initializer_list<std::uint16_t> tail) {
  std::vector<std::uint8_t> out(16, 0);
  std::size_t i = 0;
  for (const auto h : head) {
    out[i++] = static_cast<std::uint8_t>(h >> 8);
    out[i++] = static_cast<std::uint8_t>(h);
  }
  i = 16 - 2 * tail.size();
  for (const auto t : tail) {
    out[i++] = static_cast<std::uint8_t>(t >> 8);
    out[i++] = static_cast<std::uint8_t>(t);
  }
  return out;
}

TEST(AddressIsPublic, ListedVectors) {
  EXPECT_FALSE(link_preview::is_public(v4(192, 168, 1, 1)));
  EXPECT_FALSE(link_preview::is_public(v4(100, 100, 0, 1)));
  EXPECT_FALSE(link_preview::is_public(v4(224, 0, 0, 1)));
  EXPECT_FALSE(link_preview::is_public(v4(255, 255, 255, 255)));
  EXPECT_FALSE(link_preview::is_public(v6({}, {1})));
  EXPECT_FALSE(link_preview::is_public(v6({0xfe80}, {1})));
  EXPECT_FALSE(link_preview::is_public(v6({0xfd00}, {1})));
  EXPECT_FALSE(link_preview::is_public(v6({}, {0xffff, 0x0a00, 0x0001})));
  EXPECT_TRUE(link_preview::is_public(v4(8, 8, 8, 8)));
  EXPECT_TRUE(link_preview::is_public(v6({0x2001, 0x0db8}, {1})));
  EXPECT_TRUE(link_preview::is_public(v6({}, {0xffff, 0x0808, 0x0808})));
  EXPECT_FALSE(link_preview::is_public({1, 2, 3, 4, 5}));
  EXPECT_FALSE(link_preview::is_public({}));
}

// Addresses on and around the edges of every listed network, mapped forms, and
// uniformly random ones.
std::vector<std::vector<std::uint8_t>> sample_addresses() {
  std::mt19937_64 rng(7113);
  const auto random_bytes = [&](std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  };
  const std::vector<std::array<std::uint8_t, 2>> v4_edges = {
      {0, 8}, {10, 8}, {100, 64}, {127, 8}, {169, 254}, {172, 16}, {192, 168}, {224, 4}, {240, 4}};
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < 400; ++i) {
    auto a = random_bytes(4);
    const auto edge = v4_edges[rng() % v4_edges.size()];
    a[0] = static_cast<std::uint8_t>(edge[0] + static_cast<int>(rng() % 3) - 1);
    if (rng() % 2) a[1] = static_cast<std::uint8_t>(edge[1] + static_cast<int>(rng() % 5) - 2);
    out.push_back(a);
    std::vector<std::uint8_t> mapped(16, 0);
    mapped[10] = mapped[11] = 0xff;
    std::copy(a.begin(), a.end(), mapped.begin() + 12);
    out.push_back(mapped);
  }
  for (int i = 0; i < 400; ++i) out.push_back(random_bytes(4));
  const std::vector<std::uint8_t> v6_firsts = {0x00, 0x01, 0xfb, 0xfc, 0xfd, 0xfe, 0xff, 0x20};
  for (int i = 0; i < 600; ++i) {
    auto a = random_bytes(16);
    a[0] = v6_firsts[rng() % v6_firsts.size()];
    if (rng() % 4 == 0) std::fill(a.begin() + 1, a.begin() + 15, 0);
    if (rng() % 8 == 0) std::fill(a.begin(), a.begin() + 10, 0);  // near the mapped form
    out.push_back(a);
  }
  for (int i = 0; i < 200; ++i) out.push_back(random_bytes(16));
  return out;
}

TEST(AddressIsPublic, AgreesWithNetworkMembershipInPython) {
  const auto addresses = sample_addresses();
  std::string input;
  for (const auto& a : addresses) {
    for (const auto b : a) {
      input += "0123456789abcdef"[b >> 4];
      input += "0123456789abcdef"[b & 15];
    }
    input += '\n';
  }
  const std::string answer =
      kestrin_test::run_peer({"python3", kestrin_test::peer_path("ip_networks.py")}, input);
  std::istringstream lines(answer);
  std::size_t i = 0, public_count = 0;
  for (std::string line; std::getline(lines, line); ++i) {
    ASSERT_LT(i, addresses.size());
    public_count += line == "1";
    std::string hex;
    for (const auto b : addresses[i]) hex += std::to_string(b) + ".";
    EXPECT_EQ(link_preview::is_public(addresses[i]), line == "1") << "address bytes " << hex;
  }
  EXPECT_EQ(i, addresses.size());
  EXPECT_GT(public_count, addresses.size() / 5);
  EXPECT_LT(public_count, addresses.size() * 4 / 5);
}

std::string meta(const std::string& attrs) { return "<meta " + attrs + ">"; }

struct ParseCase {
  std::string name;
  std::string html;
  std::optional<LinkMeta> expected;
};

TEST(LinkPreviewParse, CardFromTheHead) {
  const std::string url = "https://www.a.test/x/y.html";
  const auto card = [&](std::string title, std::optional<std::string> description = std::nullopt,
                        std::optional<std::string> image = std::nullopt) {
    return LinkMeta{url, "a.test", std::move(title), std::move(description), std::move(image)};
  };
  const std::vector<ParseCase> cases = {
      {"first og:title wins", meta(R"(property="og:title" content="One")") + meta(R"(property="og:title" content="Two")"),
       card("One")},
      {"key lower-cased", meta(R"(property="OG:Title" content="T")") + "<title>Page</title>", card("T")},
      {"property before name", meta(R"(name="twitter:title" property="og:title" content="P")"), card("P")},
      {"twitter title before page title", "<title>Page</title>" + meta(R"(name="twitter:title" content="Tw")"),
       card("Tw")},
      {"page title cleaned", "<TITLE lang=en>  A &amp;amp; B  </TITLE>", card("A &amp; B")},
      {"title across lines", "<title>\n  A\n\t B </title>", card("A B")},
      {"decimal entity", "<title>It&#8217;s</title>", card("It\u2019s")},
      {"surrogate entity kept", "<title>&#55296;</title>", card("&#55296;")},
      {"blank title", "<title> \u00a0 </title>", std::nullopt},
      {"no title", meta(R"(name="description" content="d")"), std::nullopt},
      {"empty og:title hides the page title", meta(R"(property="og:title" content="")") + "<title>T</title>",
       std::nullopt},
      {"blank og:description", "<title>T</title>" + meta(R"(property="og:description" content="   ")") +
                                   meta(R"(name="description" content="d")"),
       card("T")},
      {"description order", "<title>T</title>" + meta(R"(name="description" content=" plain ")") +
                                meta(R"(name="twitter:description" content="tw")"),
       card("T", "tw")},
      {"single quotes and later duplicate attribute",
       "<title>T</title><meta name='description' content='a' content='b'/>", card("T", "b")},
      {"unquoted attributes are not read", "<title>T</title>" + meta("name=description content=x"), card("T")},
      {"meta without content skipped", meta(R"(property="og:title")") + meta(R"(property="og:title" content="B")"),
       card("B")},
      {"relative image", "<title>T</title>" + meta(R"(property="og:image" content="i.png")"),
       card("T", std::nullopt, "https://www.a.test/x/i.png")},
      {"rooted image", "<title>T</title>" + meta(R"(property="og:image" content=" /i.png ")"),
       card("T", std::nullopt, "https://www.a.test/i.png")},
      {"protocol-relative image", "<title>T</title>" + meta(R"(name="twitter:image" content="//cdn.test/i.png")"),
       card("T", std::nullopt, "https://cdn.test/i.png")},
      {"empty image made absolute", "<title>T</title>" + meta(R"(property="og:image" content="")"),
       card("T", std::nullopt, "https://www.a.test/x/")},
      {"private image dropped, card kept",
       "<title>T</title>" + meta(R"(property="og:image" content="http://127.0.0.1/i.png")"), card("T")},
      {"image behind user information dropped",
       "<title>T</title>" + meta(R"(property="og:image" content="https://cdn.test@10.0.0.1/i.png")"), card("T")},
      {"image on the media host dropped",
       "<title>T</title>" + meta("property=\"og:image\" content=\"https://" + kMedia + "/share/i.png\""), card("T")},
      {"only the head is read", "<title>T</title></head>" + meta(R"(name="description" content="d")"), card("T")},
      {"the head end is matched in lower case only",
       "<title>T</title></HEAD>" + meta(R"(name="description" content="d")"), card("T", "d")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_preview::parse(url, c.html), c.expected) << c.name;
  }
}

TEST(LinkPreviewParse, PageWithoutHeadEndIsReadOverItsFirst200000Characters) {
  // 300,000 characters, most of two bytes: the cut counts characters, not bytes.
  const auto page = [](std::size_t filler_before) {
    const std::string title = "<title>T</title>";
    std::string html;
    for (std::size_t i = 0; i < filler_before; ++i) html += "\xC3\xA9";
    html += title;
    for (std::size_t i = filler_before + title.size(); i < 300'000; ++i) html += "\xC3\xA9";
    return html;
  };
  const std::string inside = page(200'000 - 16);  // the title ends with character 200,000
  EXPECT_EQ(vesk::kit::unicode::char_count(inside), 300'000u);
  EXPECT_TRUE(link_preview::parse("https://a.test/", inside));
  EXPECT_FALSE(link_preview::parse("https://a.test/", page(200'000 - 15)));
}

TEST(LinkPreviewClean, EntitiesAndWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a \n\t b  ", "a b"},
      {"&amp;lt;", "<"},
      {"&amp;amp;", "&amp;"},
      {"&lt;b&gt; &quot;q&quot; &#39;s&#x27; &apos;", "<b> \"q\" 's' '"},
      {"a&nbsp;&nbsp;b", "a  b"},
      {"&nbsp;x&nbsp;", "x"},
      {"&#65;&#0066;", "AB"},
      {"&#x41;", "&#x41;"},
      {"&#1114111;", "\xF4\x8F\xBF\xBF"},
      {"&#1114112;", "&#1114112;"},
      {"&#4294967296;", "&#4294967296;"},
      {"&#\u0663;", "&#\u0663;"},
      {"\u00a0\u3000x\u2028", "x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(link_preview::clean(in), out) << in;
}

TEST(LinkPreviewAbsolute, ReferencesAgainstTheBase) {
  const std::vector<std::array<std::string, 3>> cases = {
      {"https://a.test/x/y.html", "i.png", "https://a.test/x/i.png"},
      {"https://a.test/x/y.html", "/i.png", "https://a.test/i.png"},
      {"https://a.test/x/y.html", "//cdn.test/i.png", "https://cdn.test/i.png"},
      {"https://a.test/x/y.html", "http://b.test/i.png", "http://b.test/i.png"},
      {"https://a.test/x/y.html", "HTTP://b.test/i.png", "https://a.test/x/HTTP://b.test/i.png"},
      {"https://a.test", "/i.png", "https://a.test/i.png"},
      {"a.test/x", "/i.png", "/i.png"},
      {"plain", "i.png", "plain/i.png"},
  };
  for (const auto& [base, ref, out] : cases) EXPECT_EQ(link_preview::absolute(base, ref), out) << base << " " << ref;
}

TEST(LinkPreviewExports, CrossTheBoundaryWithTheirChecksums) {
  EXPECT_EQ(kestrin_ffi_kestrin_core_checksum_func_link_previewable(), 31918);
  EXPECT_EQ(kestrin_ffi_kestrin_core_checksum_func_address_is_public(), 25787);
  EXPECT_EQ(kestrin_ffi_kestrin_core_checksum_func_link_preview_parse(), 45822);
  EXPECT_EQ(kestrin_ffi_kestrin_core_checksum_func_link_host_of(), 24400);

  auto status = kestrin_test::fresh_status();
  EXPECT_EQ(kestrin_ffi_kestrin_core_fn_func_link_previewable(kestrin_test::buffer_of(std::string("http://0x7f000001/")),
                                                              &status),
            0);
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(kestrin_ffi_kestrin_core_fn_func_address_is_public(
                kestrin_test::encoded(std::vector<std::uint8_t>{8, 8, 4, 4}), &status),
            1);
  ASSERT_EQ(status.code, 0);
  const auto card = kestrin_test::decoded<std::optional<LinkMeta>>(kestrin_ffi_kestrin_core_fn_func_link_preview_parse(
      kestrin_test::buffer_of(std::string("https://a.test/")),
      kestrin_test::buffer_of(std::string("<title>T</title>")), &status));
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(card, (LinkMeta{"https://a.test/", "a.test", "T", std::nullopt, std::nullopt}));
  EXPECT_EQ(kestrin_test::text_of(kestrin_ffi_kestrin_core_fn_func_link_host_of(
                kestrin_test::buffer_of(std::string("www.b.test/x")), &status)),
            "b.test");
}

}  // namespace
