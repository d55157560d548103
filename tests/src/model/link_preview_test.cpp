/*
 * Checks which links may get a preview card, which host is shown for them, which addresses count
 * as public and how a card is read out of a page's HTML. Fixed tables state the rules first,
 * calling the link_preview functions directly or through the exported C interface. Larger
 * generated samples are then sent to a Python and a Node child process, whose answers serve as a
 * second opinion on the same inputs. The host_rows table feeds both the export test and the Node
 * comparison, so a row added there has to hold in both. The random samples use fixed seeds, and
 * counts at the end of those tests make sure that the interesting cases did occur.
 */
#include "src/model/link_preview.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ffi_support.h"
#include "kit/text/media_host.h"
#include "kit/text/unicode.h"
#include "tests/support/child_process.h"

namespace {

namespace link_preview = kestrin::link_preview;
using kestrin::LinkMeta;

// Held as a std::string so that the tables below can join it with schemes, paths and suffixes
// using +.
const std::string kMedia(vesk::kit::media_host);

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char holding a non-ASCII byte can have.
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

  // The media host is matched as a whole host, so a longer name that merely begins with it is
  // allowed. An "@" or an address after the first "/" or "?" belongs to the path or query and must
  // not be taken for the host.
  const std::vector<std::string> allowed = {
      "172.32.0.1/a", "a.test/page", "https://8.8.8.8/", "https://a.test:8443/x", "HTTP://A.Test/",
      "172.15.0.1", "100.128.0.1", "https://" + kMedia + ".evil.test/", "https://user@a.test/",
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

  // These look close to the refused forms but are ordinary. One trailing dot is accepted on a
  // public host, and 1e1.test and 0x.test are names because their last label is not a number.
  for (const std::string url : {"https://u:p@a.test/", "https://a.test./", "http://8.8.8.8./", "http://1e1.test/",
                                "http://0x.test/"}) {
    EXPECT_TRUE(link_preview::previewable(url)) << url;
  }
  // The fetch host comes out in lower case, without scheme, user information, port or the trailing
  // dot. This is the form compared with Node's reading further down.
  EXPECT_EQ(link_preview::fetch_host("HTTPS://u:p@Host.Test.:443/x?y#z"), "host.test");
  // Extra slashes do not make an empty host: the first text after them is taken as the host.
  EXPECT_EQ(link_preview::fetch_host("https:///x"), "x");
}

// The byte FF cannot occur in UTF-8, so the link is refused as text before its host could mean
// anything.
TEST(LinkPreviewable, InvalidTextIsRefused) {
  EXPECT_FALSE(link_preview::previewable("https://\xFF.test/"));
}

TEST(LinkHostOf, ShowsTheHostAsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"www.a.test/x", "a.test"},
      {"WWW.a.test/", "WWW.a.test"},
      {"https://www.A.test:80/x", "A.test"},
      {"HtTpS://b.test?q", "b.test"},
      {"https:///x", "x"},
      {"https://u@a.test/", "a.test"},
      {"https://google.test@www.evil.test/", "evil.test"},
      {"", ""},
      {"/x", "/x"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(link_preview::host_of(url), host) << url;
}

// Gives the four bytes in network order, the form is_public takes.
std::vector<std::uint8_t> v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }

// Builds a 16-byte address the way "::" is written: head groups at the front, tail groups at the
// end, zeros between. v6({0xfe80}, {1}) is fe80::1, with fe 80 in bytes 0 and 1 and 00 01 in bytes
// 14 and 15. Head and tail together may hold at most eight groups, otherwise they overlap or run
// past the array.
std::vector<std::uint8_t> v6(std::initializer_list<std::uint16_t> head, std::initializer_list<std::uint16_t> tail) {
  std::vector<std::uint8_t> out(16, 0);
  std::size_t i = 0;
  for (const auto h : head) {
    out[i++] = static_cast<std::uint8_t>(h >> 8);
    out[i++] = static_cast<std::uint8_t>(h);
  }
  // The tail is aligned to the end, two bytes per group: three groups start at byte 10, which is
  // where the ffff of a mapped address belongs.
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
  // The seed is fixed so that a failing address turns up again on the next run. The bytes are
  // taken straight from the generator, without a standard distribution, whose results may differ
  // between libraries.
  std::mt19937_64 rng(7113);
  const auto random_bytes = [&](std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  };
  // Both numbers of a pair are used as octets to sample around, the first for a[0] and the second
  // for a[1].
  const std::vector<std::array<std::uint8_t, 2>> v4_edges = {
      {0, 8}, {10, 8}, {100, 64}, {127, 8}, {169, 254}, {172, 16}, {192, 168}, {224, 4}, {240, 4}};
  std::vector<std::vector<std::uint8_t>> out;
  // Each round adds two entries, the plain address at an even index and its mapped form right
  // after it. The carrier loop below relies on this layout.
  for (int i = 0; i < 400; ++i) {
    auto a = random_bytes(4);
    const auto edge = v4_edges[rng() % v4_edges.size()];
    // Moves the first octet by -1, 0 or 1, so 172 gives 171 to 173. For an edge of 0 the result -1
    // becomes 255 in the cast, which is still a valid octet.
    a[0] = static_cast<std::uint8_t>(edge[0] + static_cast<int>(rng() % 3) - 1);
    if (rng() % 2) a[1] = static_cast<std::uint8_t>(edge[1] + static_cast<int>(rng() % 5) - 2);
    out.push_back(a);
    std::vector<std::uint8_t> mapped(16, 0);
    // Ten zero bytes, then ff ff, then the four IPv4 bytes is the layout of ::ffff:a.b.c.d.
    mapped[10] = mapped[11] = 0xff;
    std::copy(a.begin(), a.end(), mapped.begin() + 12);
    out.push_back(mapped);
  }
  // The other forms that carry an IPv4 address, and their neighbours.
  const std::vector<std::vector<std::uint8_t>> carrier_heads = {
      {}, {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0x64, 0xff, 0x9b, 0, 1, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  for (int i = 0; i < 400; ++i) {
    // The factor 2 picks an even index below 800, which is a plain four-byte address from the
    // first loop. The entries appended here come after that range and are not picked.
    const auto a = out[2 * (rng() % 400)];
    std::vector<std::uint8_t> carrier(16, 0);
    // About a quarter of the rounds use the 6to4 layout, 20 02 followed by the IPv4 address in
    // bytes 2 to 5. One in eight of these gets 20 03 instead, a neighbour that carries nothing.
    if (rng() % 4 == 0) {
      carrier = random_bytes(16);
      carrier[0] = 0x20;
      carrier[1] = static_cast<std::uint8_t>(rng() % 8 == 0 ? 0x03 : 0x02);
      std::copy(a.begin(), a.end(), carrier.begin() + 2);
    } else {
      const auto& head = carrier_heads[rng() % carrier_heads.size()];
      std::copy(head.begin(), head.end(), carrier.begin());
      std::copy(a.begin(), a.end(), carrier.begin() + 12);
    }
    out.push_back(carrier);
  }
  for (int i = 0; i < 400; ++i) out.push_back(random_bytes(4));
  // Values next to one another, such as fb, fc, fd and fe, put samples on both sides of fc00::/7
  // and near the link-local and multicast ranges.
  const std::vector<std::uint8_t> v6_firsts = {0x00, 0x01, 0xfb, 0xfc, 0xfd, 0xfe, 0xff, 0x20};
  for (int i = 0; i < 600; ++i) {
    auto a = random_bytes(16);
    a[0] = v6_firsts[rng() % v6_firsts.size()];
    // Clears bytes 1 to 14 and keeps the first and the last, which gives short addresses such as
    // fd00::5 or, with a first byte of 0, ones close to ::1.
    if (rng() % 4 == 0) std::fill(a.begin() + 1, a.begin() + 15, 0);
    if (rng() % 8 == 0) std::fill(a.begin(), a.begin() + 10, 0);  // near the mapped form
    out.push_back(a);
  }
  for (int i = 0; i < 200; ++i) out.push_back(random_bytes(16));
  // The list holds 800 + 400 + 400 + 600 + 200 = 2400 addresses.
  return out;
}

// Each address goes to the Python peer as one line of hex, and the peer answers with one line per
// address, where "1" means public. Answers are matched to addresses by position alone, so the
// order of the lines matters.
TEST(AddressIsPublic, AgreesWithNetworkMembershipInPython) {
  const auto addresses = sample_addresses();
  std::string input;
  for (const auto& a : addresses) {
    for (const auto b : a) {
      // The high half of the byte comes first, so 10 is written as "0a".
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
    // Stops the test before addresses[i] would be read past the end, in case the peer printed more
    // lines than it was given.
    ASSERT_LT(i, addresses.size());
    public_count += line == "1";
    // Despite its name this holds decimal bytes, each followed by a dot, for the failure message.
    std::string hex;
    for (const auto b : addresses[i]) hex += std::to_string(b) + ".";
    EXPECT_EQ(link_preview::is_public(addresses[i]), line == "1") << "address bytes " << hex;
  }
  // An answer that is too short would otherwise pass, because the loop ends quietly with the last
  // line.
  EXPECT_EQ(i, addresses.size());
  // Both verdicts must be well represented: with 2400 addresses, more than 480 and fewer than 1920
  // have to be public. A peer that gave the same answer throughout would fail here.
  EXPECT_GT(public_count, addresses.size() / 5);
  EXPECT_LT(public_count, addresses.size() * 4 / 5);
}

// Makes the same decision as previewable, but through the exported function with its encoded
// argument and status. The export returns a number, and anything but 0 counts as true.
bool previewable_export(const std::string& url) {
  auto status = kestrin_test::fresh_status();
  const auto answer = kestrin_ffi_kestrin_core_fn_func_link_previewable(kestrin_test::buffer_of(url), &status);
  EXPECT_EQ(status.code, 0) << url;
  return answer != 0;
}

// Adds the link to the failure message when the call reports a status other than 0, so that a
// wrong host and a failed call can be told apart.
std::string host_of_export(const std::string& url) {
  auto status = kestrin_test::fresh_status();
  auto host =
      kestrin_test::text_of(kestrin_ffi_kestrin_core_fn_func_link_host_of(kestrin_test::buffer_of(url), &status));
  EXPECT_EQ(status.code, 0) << url;
  return host;
}

// The address crosses as an encoded byte list, whereas links cross as text through buffer_of.
bool address_is_public_export(const std::vector<std::uint8_t>& address) {
  auto status = kestrin_test::fresh_status();
  const auto answer = kestrin_ffi_kestrin_core_fn_func_address_is_public(kestrin_test::encoded(address), &status);
  EXPECT_EQ(status.code, 0);
  return answer != 0;
}

// "localhost" in circled letters, which URL parsers fold to ASCII.
const std::string kCircledLocalhost = "\u24DB\u24DE\u24D2\u24D0\u24DB\u24D7\u24DE\u24E2\u24E3";

// One link with both of its expected answers. The host is shown even when the link may not be
// previewed.
struct HostRow {
  std::string url;
  bool previewable;
  std::string shown;  // what link_host_of gives
};

// Every run of "/" and "\" after "http:" or "https:" starts the authority, as
// in web URL parsers; literal addresses are judged by the address rules.
const std::vector<HostRow>& host_rows() {
  // The table is built once, on the first call, and handed out by reference. It uses kMedia and
  // kCircledLocalhost, which are initialized by the time the tests run.
  static const std::vector<HostRow> rows = {
      // slashes and backslashes after the scheme
      {"http:/127.0.0.1/", false, "127.0.0.1"},
      {"http:127.0.0.1", false, "127.0.0.1"},
      {"https:///10.0.0.1/x", false, "10.0.0.1"},
      {"https:////localhost:8080/", false, "localhost"},
      {"http:\\\\localhost/", false, "localhost"},
      {"https:\\192.168.0.1", false, "192.168.0.1"},
      {"HTTP:/\\/\\169.254.169.254/latest", false, "169.254.169.254"},
      {"hTtPs:" + kMedia + "/share/a.pdf", false, kMedia},
      {"https:/a.test/x", true, "a.test"},
      {"https:a.test", true, "a.test"},
      {"http:\\\\www.a.test\\x", true, "a.test"},
      // literal IPv4 addresses the address rules refuse
      {"0.1.2.3", false, "0.1.2.3"},
      {"https://100.64.0.1/", false, "100.64.0.1"},
      {"https://100.127.255.255/", false, "100.127.255.255"},
      {"224.0.0.1", false, "224.0.0.1"},
      {"https://239.255.255.250:1900/", false, "239.255.255.250"},
      {"240.0.0.1", false, "240.0.0.1"},
      {"https://255.255.255.255/", false, "255.255.255.255"},
      {"http://0.0.0.0/", false, "0.0.0.0"},
      // names that stay on the device
      {"x.localhost", false, "x.localhost"},
      {"https://a.b.LOCALHOST/", false, "a.b.LOCALHOST"},
      {"localhost..", false, "localhost.."},
      {"https://localhost../x", false, "localhost.."},
      {"https://a.test../", false, "a.test.."},
      // forms that URL parsers fold to ASCII first
      {"http://\uFF11\uFF12\uFF17.\uFF10.\uFF10.\uFF11/", false, "\uFF11\uFF12\uFF17.\uFF10.\uFF10.\uFF11"},
      {"http://127\u30020\u30020\u30021/", false, "127\u30020\u30020\u30021"},
      {"https://LOCALHOST\uFF0E/", false, "LOCALHOST\uFF0E"},
      {"https://" + kCircledLocalhost + "/", false, kCircledLocalhost},
      // ordinary hosts stay as they are
      {"https://a.test:8443/x?y=1#z", true, "a.test"},
      {"https://www.a.test/p", true, "a.test"},
      {"https://u:p@b.test/", true, "b.test"},
      {"https://B\u00fccher.test/", true, "B\u00fccher.test"},
      {"8.8.8.8", true, "8.8.8.8"},
      {"https://1.1.1.1:443/dns", true, "1.1.1.1"},
      {"https://172.32.0.1/", true, "172.32.0.1"},
      {"https://100.128.0.1/", true, "100.128.0.1"},
      {"https://223.255.255.255/", true, "223.255.255.255"},
      {"https://a.test/?next=http://127.0.0.1#http://10.0.0.1", true, "a.test"},
      {"a.test./x", true, "a.test."},
  };
  return rows;
}

TEST(LinkPreviewExports, HostFormsAndLiteralAddresses) {
  for (const auto& row : host_rows()) {
    EXPECT_EQ(previewable_export(row.url), row.previewable) << row.url;
    EXPECT_EQ(host_of_export(row.url), row.shown) << row.url;
  }
}

TEST(LinkPreviewExports, AddressesCarryingAnIPv4Address) {
  const std::vector<std::pair<std::vector<std::uint8_t>, bool>> rows = {
      {v4(0, 1, 2, 3), false},
      {v4(100, 64, 0, 1), false},
      {v4(224, 0, 0, 1), false},
      {v4(240, 0, 0, 1), false},
      {v4(255, 255, 255, 255), false},
      {v4(8, 8, 8, 8), true},
      {v4(1, 1, 1, 1), true},
      // IPv4-compatible ::/96
      {v6({}, {0x7f00, 0x0001}), false},
      {v6({}, {0x0a00, 0x0001}), false},
      {v6({}, {0x0808, 0x0808}), true},
      // IPv4-mapped ::ffff:0:0/96
      {v6({}, {0xffff, 0xc0a8, 0x0101}), false},
      {v6({}, {0xffff, 0x0808, 0x0808}), true},
      // IPv4-translated ::ffff:0:0:0/96
      {v6({}, {0xffff, 0, 0x7f00, 0x0001}), false},
      {v6({}, {0xffff, 0, 0x6440, 0x0001}), false},
      {v6({}, {0xffff, 0, 0x0808, 0x0808}), true},
      // NAT64 well-known prefix 64:ff9b::/96
      {v6({0x64, 0xff9b}, {0x0a00, 0x0001}), false},
      {v6({0x64, 0xff9b}, {0xa9fe, 0xa9fe}), false},
      {v6({0x64, 0xff9b}, {0x0808, 0x0808}), true},
      {v6({0x64, 0xff9b, 1}, {0x0a00, 0x0001}), true},  // 64:ff9b:1::/48 is no listed form
      // 6to4 2002::/16
      {v6({0x2002, 0xc0a8, 0x0101}, {1}), false},
      {v6({0x2002, 0x7f00, 0x0001}, {}), false},
      {v6({0x2002, 0x0808, 0x0808}, {1}), true},
      {v6({0x2003, 0xc0a8, 0x0101}, {1}), true},
      // everything else as before
      {v6({}, {1}), false},
      {v6({}, {}), false},
      {v6({0xfe80}, {1}), false},
      {v6({0x2001, 0x0db8}, {1}), true},
      {v6({0x2606, 0x4700}, {0x1111}), true},
  };
  for (const auto& [address, expected] : rows) {
    std::string hex;
    // The comma joins both appends into one statement, so both belong to the loop body without
    // braces.
    for (const auto b : address) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    EXPECT_EQ(address_is_public_export(address), expected) << hex;
  }
}

// The default values describe a link that Node's URL refused to parse.
struct NodeReading {
  bool parsed = false;
  std::string host;
  // The comparison below treats "name" specially: only such hosts must be spelled alike on both
  // sides.
  std::string kind;
  bool reaches_private = false;
};

// Node's WHATWG URL reading of every link (see tests/peers/url_hosts.mjs).
std::vector<NodeReading> read_with_node(const std::vector<std::string>& links) {
  // Sending the links as one JSON array keeps tabs, newlines and control characters inside a link
  // intact. The dump throws on text that is not valid UTF-8, so the links passed in must be valid.
  const std::string answer = kestrin_test::run_peer(
      {"node", kestrin_test::peer_path("url_hosts.mjs"), kMedia}, nlohmann::json(links).dump());
  std::vector<NodeReading> out;
  for (const auto& item : nlohmann::json::parse(answer)) {
    // The peer writes null for a link it could not parse, which keeps the positions of the other
    // answers in step with the links.
    if (item.is_null()) {
      out.push_back({});
    } else {
      out.push_back({true, item.at("host").get<std::string>(), item.at("kind").get<std::string>(),
                     item.at("reachesPrivate").get<bool>()});
    }
  }
  EXPECT_EQ(out.size(), links.size());
  // After a wrong count has been reported, this still lets the caller index by link. Added entries
  // have parsed == false and are skipped there.
  out.resize(links.size());
  return out;
}

// Whether the link card rules agree with what `URL` reads: a link that `URL`
// reads to a private host is never previewable, and a host name is read alike.
void expect_agreement(const std::vector<std::string>& links, std::size_t& private_seen) {
  // One child process reads the whole list, since starting one per link would be slow with
  // thousands of them.
  const auto readings = read_with_node(links);
  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto& url = links[i];
    const auto& node = readings[i];
    // A link that Node cannot read has no host to compare with, so either verdict is accepted.
    if (!node.parsed) continue;
    const std::string escaped = nlohmann::json(url).dump();
    if (node.reaches_private) {
      // Counted for the caller, which checks that enough links did reach a private host for the
      // comparison to mean something.
      ++private_seen;
      EXPECT_FALSE(link_preview::previewable(url)) << escaped << " reaches " << node.host;
    }
    std::string ours = link_preview::fetch_host(url);
    std::string theirs = node.host;
    // Node keeps a trailing dot and fetch_host drops it, so one dot is removed before comparing.
    if (!theirs.empty() && theirs.back() == '.') theirs.pop_back();
    // Numeric and bracketed hosts are rewritten by Node into a standard form, and percent escapes
    // are decoded, so their spelling may differ. They are still covered by the private-host check
    // above.
    if (node.kind == "name" && ours.find('%') == std::string::npos) {
      EXPECT_EQ(ours, theirs) << escaped;
    }
  }
}

TEST(LinkPreviewable, ReadsHostsAsNodesUrlDoes) {
  std::vector<std::string> links;
  for (const auto& row : host_rows()) links.push_back(row.url);
  std::size_t private_seen = 0;
  expect_agreement(links, private_seen);
  // Without this the test would also pass if the peer never marked a link as private.
  EXPECT_GT(private_seen, 20u);
}

// Random links built from schemes, slashes, credentials, hosts in several
// notations, ports and tails.
std::vector<std::string> random_links(std::size_t count) {
  std::mt19937_64 rng(3434);
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  // Repeated entries serve as weights: three of the six leads are empty, so about half of the
  // links start without a stray character.
  const std::vector<std::string> leads = {"", "", "", " ", "\t", "\x01"};
  const std::vector<std::string> schemes = {"http:", "https:", "HTTP:", "hTtPs:", "", ""};
  const std::vector<std::string> credentials = {"", "", "", "u@", "u:p@", "a.test@", "@", "x@y@", "a.test:80@"};
  const std::vector<std::string> ports = {"", "", ":80", ":", ":8443"};
  // Some tails contain a private address behind the host, which must not change the verdict.
  const std::vector<std::string> tails = {"", "/", "/x?y#z", "?q", "#f", "\\x", "/p@127.0.0.1", "/?u=//10.0.0.1"};
  const std::vector<std::string> names = {
      "a.test", "A.Test", "www.a.test", "localhost", "LocalHost", "x.localhost", "printer.local", "a.internal",
      kMedia, upper(kMedia), "localhost.", "localhost..", "a.test.", "a.test..", "0x.test", "1e1.test",
      "b\u00fccher.test", kCircledLocalhost, "[::1]", "[::ffff:127.0.0.1]",
      "[2001:db8::1]", "[64:ff9b::a00:1]"};
  // First and second octets on the edges of the refused networks and just outside them. The last
  // two octets are drawn at random.
  const std::vector<std::array<std::uint8_t, 2>> v4_heads = {
      {0, 0}, {10, 1}, {100, 64}, {100, 127}, {127, 0}, {169, 254}, {172, 16}, {172, 31}, {192, 168},
      {224, 0}, {240, 0}, {255, 255}, {8, 8}, {1, 1}, {172, 32}, {100, 128}, {223, 255}};
  // Replaces ASCII digits with their full-width forms and dots with the ideographic full stop, so
  // '7' becomes U+FF17. URL parsers fold these back to ASCII before reading the address.
  const auto fullwidth = [](const std::string& text) {
    std::string out;
    for (const char c : text) {
      if (c >= '0' && c <= '9') {
        vesk::kit::unicode::append_utf8(out, U'\uFF10' + static_cast<char32_t>(c - '0'));
      } else if (c == '.') {
        out += "\u3002";
      } else {
        out += c;
      }
    }
    return out;
  };
  const auto v4_host = [&]() {
    const auto head = v4_heads[rng() % v4_heads.size()];
    const std::array<std::uint32_t, 4> b = {head[0], head[1], static_cast<std::uint32_t>(rng() % 256),
                                            static_cast<std::uint32_t>(rng() % 256)};
    // The octets are 32-bit unsigned values so that shifting 255 by 24 bits does not overflow a
    // signed int.
    const std::uint32_t whole = b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
    std::ostringstream text;
    switch (rng() % 8) {
      case 0: text << whole; break;
      case 1: text << "0x" << std::hex << whole; break;
      case 2: text << "0" << std::oct << whole; break;
      case 3: text << b[0] << "." << ((b[1] << 16) | (b[2] << 8) | b[3]); break;
      case 4:
        // The hex and oct settings stay on the stream, so dec has to be restored before the last
        // two octets.
        text << "0x" << std::hex << b[0] << ".0" << std::oct << b[1] << "." << std::dec << b[2] << "." << b[3];
        break;
      case 5: return fullwidth(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                               std::to_string(b[3]));
      default: text << b[0] << "." << b[1] << "." << b[2] << "." << b[3]; break;
    }
    return text.str() + (rng() % 8 == 0 ? "." : "");
  };
  std::vector<std::string> links;
  while (links.size() < count) {
    std::string link = pick(leads) + pick(schemes);
    // True only if a scheme was picked, since no lead ends in a colon. It is then followed by zero
    // to four separators, about a third of them backslashes.
    if (link.ends_with(':')) {
      for (auto n = rng() % 5; n > 0; --n) link += rng() % 3 == 0 ? '\\' : '/';
    }
    link += pick(credentials) + (rng() % 2 ? v4_host() : pick(names)) + pick(ports) + pick(tails);
    // URL parsers drop tabs and newlines wherever they stand, so about one link in ten gets one at
    // a random place, the very end included. Splitting a multi-byte character would make the link
    // invalid UTF-8, which the JSON dump refuses.
    if (rng() % 10 == 0) {
      auto at = rng() % (link.size() + 1);
      while (at < link.size() && (static_cast<unsigned char>(link[at]) & 0xC0) == 0x80) --at;  // not inside a character
      link.insert(at, rng() % 2 ? "\t" : "\n");
    }
    links.push_back(std::move(link));
  }
  return links;
}

TEST(LinkPreviewable, RandomLinksAgreeWithNodesUrl) {
  std::size_t private_seen = 0;
  expect_agreement(random_links(4000), private_seen);
  // More than a quarter of the 4000 links must reach a private host, or the sample has become too
  // tame to test the refusals.
  EXPECT_GT(private_seen, 1000u);
}

// Inserts the attributes as given, so a case controls their quoting, order and repetition.
std::string meta(const std::string& attrs) { return "<meta " + attrs + ">"; }

// An expected value of nullopt means that the page gives no card at all, as opposed to a card
// lacking a description or image.
struct ParseCase {
  std::string name;
  std::string html;
  std::optional<LinkMeta> expected;
};

// Tags are chosen by presence, not by content: an empty og:title still wins over the page title
// and leaves no card, and a blank og:description hides the plain description. A title is required,
// while description and image are optional. An image that may not be previewed is dropped without
// losing the card.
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

// The title is 16 characters long. After 199,984 filler characters it ends exactly at character
// 200,000 and is found; with one more, its closing ">" is cut off and there is no card.
TEST(LinkPreviewParse, PageWithoutHeadEndIsReadOverItsFirst200000Characters) {
  // 300,000 characters, most of two bytes: the cut counts characters, not bytes.
  const auto page = [](std::size_t filler_before) {
    const std::string title = "<title>T</title>";
    std::string html;
    // One character of two bytes. A limit counted in bytes would end before the title, which
    // starts at byte 399,968.
    for (std::size_t i = 0; i < filler_before; ++i) html += "\xC3\xA9";
    html += title;
    for (std::size_t i = filler_before + title.size(); i < 300'000; ++i) html += "\xC3\xA9";
    return html;
  };
  const std::string inside = page(200'000 - 16);  // the title ends with character 200,000
  // Confirms the size of the built page first, since both results below depend on it.
  EXPECT_EQ(vesk::kit::unicode::char_count(inside), 300'000u);
  EXPECT_TRUE(link_preview::parse("https://a.test/", inside));
  EXPECT_FALSE(link_preview::parse("https://a.test/", page(200'000 - 15)));
}

// White space is collapsed before entities are decoded, so two &nbsp; stay two, while the ends are
// trimmed afterwards. &amp; is decoded before &lt;, which turns "&amp;lt;" into "<", but no entity
// is decoded twice. 1114111 is the last code point, and anything above it stays as text, including
// 4294967296, which would wrap to 0 in 32 bits.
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
  // The returned numbers are pinned: a change in any of these four results fails the test.
  EXPECT_EQ(kestrin_ffi_kestrin_core_checksum_func_link_previewable(), 31918);
  EXPECT_EQ(kestrin_ffi_kestrin_core_checksum_func_address_is_public(), 25787);
  EXPECT_EQ(kestrin_ffi_kestrin_core_checksum_func_link_preview_parse(), 45822);
  EXPECT_EQ(kestrin_ffi_kestrin_core_checksum_func_link_host_of(), 24400);

  // One status is used for all the calls below. The ASSERT after a call stops the test before a
  // failed result is read or the status is passed on.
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
  // Comparing the optional with a plain LinkMeta also fails when no card came back.
  EXPECT_EQ(card, (LinkMeta{"https://a.test/", "a.test", "T", std::nullopt, std::nullopt}));
  EXPECT_EQ(kestrin_test::text_of(kestrin_ffi_kestrin_core_fn_func_link_host_of(
                kestrin_test::buffer_of(std::string("www.b.test/x")), &status)),
            "b.test");
}

}  // namespace
