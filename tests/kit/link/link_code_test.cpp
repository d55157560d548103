// Link codes: the writer, the strict reader in its fixed order of checks, and the link secret.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/crypto/base64.h"
#include "kit/link/link_code.h"
#include "kit/nostr/bech32.h"
#include "tests/support/error_detail.h"

namespace vesk::kit::link {
namespace {

const std::string kKey = "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659";
const std::string kNpub = bech32::npub_of(kKey);
const std::string kSecret(43, 'A');  // 32 zero bytes

// A code as one comparable line.
std::string describe(const LinkQr& qr) {
  // A present value is quoted, so an empty string shows as "" and stays distinct from none.
  auto opt = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
  if (const auto* d = std::get_if<LinkQr::Device>(&qr.value))
    return "device " + d->device_pubkey + " " + d->secret + " " + std::to_string(d->exp) + " " + opt(d->name) + " " +
           opt(d->kind);
  const auto& t = std::get<LinkQr::Ticket>(qr.value);
  return "ticket " + t.host_pubkey + " " + t.url + " " + t.secret + " " + std::to_string(t.exp) + " " + opt(t.iroh);
}

std::string read(const std::string& raw) {
  try {
    return describe(parse(raw));
  } catch (const KitError& e) {
    // Throwing the caught error again inside a lambda suits kit_error_detail, which takes a call.
    // Codes and errors both end up as plain strings for one table.
    return kestrin_test::kit_error_detail([&] { throw e; });
  }
}

// The checks run in the order prefix, version, secret, expiry, key, and the first failure is the
// one reported: exp=x with device=x gives "bad expiry". A repeated parameter counts by its first
// value, so v=1&v=2 passes and v=2&v=1 does not. With both device and host present, the code is
// read as a device code.
TEST(LinkCode, ReaderTable) {
  const std::string device = "vesk://link?v=1&device=" + kNpub + "&secret=" + kSecret;
  const std::string d = "device " + kKey + " " + kSecret + " ";
  // Unlike the device prefix, which leaves exp to its rows, this one has an expiry and leaves out
  // the url.
  const std::string ticket = "vesk://link?v=1&host=" + kNpub + "&secret=" + kSecret + "&exp=9";
  struct Row {
    std::string raw;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {device + "&exp=5", d + "5 none none"},
      {"  \n" + device + "&exp=5\r\n ", d + "5 none none"},
      {device + "&exp=5&name=&kind=mac", d + "5 \"\" \"mac\""},
      {device + "&exp=5&name=a+b", d + "5 \"a b\" none"},
      {device + "&exp=5&name=%F0%9F%93%B1", d + "5 \"\xF0\x9F\x93\xB1\" none"},
      {device + "&exp=5&%6Dame=x", d + "5 none none"},
      {device + "&exp=5&&&", d + "5 none none"},
      {device + "&exp=5&host=" + kNpub + "&url=https://x", d + "5 none none"},
      {"vesk://link?v=1&device=" + kKey + "&secret=" + kSecret + "=&exp=1", d.substr(0, d.size() - 1) + "= 1 none none"},
      // exp: a decimal integer that fits in i64, read after percent-decoding.
      {device + "&exp=+5", "bad expiry"},
      {device + "&exp=%2B5", d + "5 none none"},
      {device + "&exp=-9223372036854775808", d + "-9223372036854775808 none none"},
      {device + "&exp=9223372036854775808", "bad expiry"},
      {device + "&exp=5%20", "bad expiry"},
      {device + "&exp=", "bad expiry"},
      {device + "&exp=-", "bad expiry"},
      {device + "&exp=%2B", "bad expiry"},
      {device, "bad expiry"},
      // The checks in their order.
      {"VESK://LINK?v=1", "not a VESK link code"},
      {"vesk://link", "not a VESK link code"},
      {"vesk://link?device=x", "unsupported link version null"},
      {"vesk://link?v=1&v=2&secret=" + kSecret + "&exp=1&device=" + kNpub, d + "1 none none"},
      {"vesk://link?v=2&v=1&secret=" + kSecret + "&exp=1&device=" + kNpub, "unsupported link version 2"},
      {"vesk://link?v=1&secret=" + std::string(42, 'A') + "B&exp=1&device=x", "bad secret"},
      {"vesk://link?v=1&secret=" + std::string(42, 'A') + "&exp=1&device=x", "bad secret"},
      {"vesk://link?v=1&secret=" + kSecret + "&exp=x&device=x", "bad expiry"},
      {"vesk://link?v=1&secret=" + kSecret + "&exp=1&device=npub1x", "bad device key"},
      {"vesk://link?v=1&secret=" + kSecret + "&exp=1", "not a device or corvane code"},
      // Tickets.
      {ticket + "&url=https://box.example/", "ticket " + kKey + " https://box.example " + kSecret + " 9 none"},
      {ticket + "&url=https://", "ticket " + kKey + " https: " + kSecret + " 9 none"},
      {ticket + "&url=http://127.0.0.1:8/&iroh=z", "ticket " + kKey + " http://127.0.0.1:8 " + kSecret + " 9 \"z\""},
      {ticket + "&url=ftp://box", "bad url"},
      {ticket, "bad url"},
      {"vesk://link?v=1&host=bad&secret=" + kSecret + "&exp=9&url=https://x", "bad host key"},
  };
  for (const auto& row : rows) EXPECT_EQ(read(row.raw), row.expected) << row.raw;
}

TEST(LinkCode, WriterAndReaderRoundTrip) {
  const std::string upper = [] {
    std::string s = kKey;
    // toupper is undefined for a negative char, hence the cast to unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // One key in lower-case hex, upper-case hex and npub form must write the same code, with the
  // npub in it, and read back as lower-case hex.
  for (const std::string& key : {kKey, upper, kNpub}) {
    // A bare & in the name would end the value and a bare + would read back as a space; written as
    // %26 and %2B they survive the round trip.
    const LinkQr code{LinkQr::Device{key, kSecret, -3, std::string("Ana's & Bo=b+ \xC3\xA9"), std::nullopt}};
    const std::string text = uri(code);
    EXPECT_EQ(text, "vesk://link?v=1&device=" + kNpub + "&secret=" + kSecret +
                        "&exp=-3&name=Ana%27s%20%26%20Bo%3Db%2B%20%C3%A9");
    EXPECT_EQ(describe(parse(text)), "device " + kKey + " " + kSecret + " -3 \"Ana's & Bo=b+ \xC3\xA9\" none");
  }
  // The writer neither checks the url's scheme nor cuts its slash. It encodes what it is given,
  // and the reader refuses the result. An empty iroh is written as "iroh=", not left out.
  const LinkQr ticket{LinkQr::Ticket{kKey, "ftp://box/", kSecret, 1, std::string()}};
  EXPECT_EQ(uri(ticket), "vesk://link?v=1&host=" + kNpub + "&url=ftp%3A%2F%2Fbox%2F&secret=" + kSecret + "&exp=1&iroh=");
  EXPECT_EQ(read(uri(ticket)), "bad url");
  // The separator in bech32 is the character 1, and "nope" has none.
  EXPECT_EQ(kestrin_test::kit_error_detail([] { uri(LinkQr{LinkQr::Device{"nope", kSecret, 1, {}, {}}}); }),
            "bad bech32 separator");
}

TEST(LinkCode, Secrets) {
  for (int i = 0; i < 50; ++i) {
    const std::string s = secret_random();
    EXPECT_EQ(s.size(), 43u);
    EXPECT_TRUE(secret_is_valid(s)) << s;
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  }
  // 43 characters need one "=" to fill the last group of four, yet two are accepted: the amount of
  // trailing padding is not held to the exact number.
  EXPECT_TRUE(secret_is_valid(kSecret + "=="));
  EXPECT_FALSE(secret_is_valid(std::string(42, 'A') + "B"));  // non-zero bits past the 32 bytes
  EXPECT_FALSE(secret_is_valid(std::string(42, 'A') + "+"));
  // 44 characters decode to 33 bytes, one too many.
  EXPECT_FALSE(secret_is_valid(std::string(44, 'A')));
  EXPECT_FALSE(secret_is_valid(""));
  EXPECT_FALSE(secret_is_valid("A=AA" + std::string(39, 'A')));
}

TEST(Base64Url, StrictReaderAndWriter) {
  // The first three bytes split into the six-bit values 62, 63, 62, 63, the two places where the
  // URL alphabet has - and _ instead of + and /. The zero byte gives AA.
  const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0xbf, 0x00};
  EXPECT_EQ(base64::encode_url(bytes), "-_-_AA");
  EXPECT_EQ(base64::decode_url("-_-_AA"), bytes);
  // Refused in turn: padding, the standard alphabet, leftover bits that are not zero, a lone
  // character with 6 of a byte's 8 bits, and white space inside or at the end.
  for (const char* bad : {"-_-_AA==", "+/+/AA", "-_-_AB", "A", "-_-_A A", "-_-_A\n"})
    EXPECT_FALSE(base64::decode_url(bad)) << bad;
  EXPECT_EQ(base64::decode_url(""), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace vesk::kit::link
