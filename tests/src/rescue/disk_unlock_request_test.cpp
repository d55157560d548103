// The reader of the "unlock_request" frame: what counts as a request, the sealed key's checks and the cuts.
#include <gtest/gtest.h>

#include "kit/crypto/base64.h"
#include "src/rescue/disk_unlock_request.h"

namespace {

using kestrin::rescue::disk_unlock_request_parse;

// Flattens the parse result into one line so that a single equality checks all three fields. A
// missing request gives "none", while a request without a key ends in "no key", so
// {"type":"unlock_request"} becomes "||no key".
std::string summary(const std::optional<kestrin::DiskUnlockRequest>& r) {
  if (!r) return "none";
  return r->hostname + "|" + r->device + "|" +
         (r->sealed ? std::string(r->sealed->begin(), r->sealed->end()) : std::string("no key"));
}

// A sealed value that is not a string counts as no key, and the request stands. A string that
// fails its checks, even the empty one, rejects the whole frame. A hostname or device of the wrong
// type becomes empty.
TEST(DiskUnlockRequestParse, OnlyAnUnlockRequestWithASoundKeyCounts) {
  const std::string age_file = "age-encryption.org/v1\n-> X25519 abc\nrest";
  const std::string age_b64 = vesk::kit::base64::encode(std::string_view(age_file));
  // 299 letters and one two-byte character make 301 bytes. The expected hostname is the first 253
  // letters, and the 200-letter device is cut to 128.
  const std::string h300 = std::string(299, 'h') + "\xc3\xa9";
  const std::string d200(200, 'd');
  const struct {
    std::string json;
    std::string result;
  } cases[] = {
      {R"({"type":"unlock_request"})", "||no key"},
      {R"({"type":"unlock_request","sealed":null})", "||no key"},
      {R"({"type":"unlock_request","sealed":12})", "||no key"},
      {R"({"type":"unlock_request","hostname":"box","device":"/dev/md0","sealed":")" + age_b64 + R"("})",
       "box|/dev/md0|" + age_file},
      {R"({"type":"unlock_request","hostname":7,"device":["x"],"extra":true})", "||no key"},
      {R"({"type":"unlock_request","hostname":")" + h300 + R"(","device":")" + d200 + R"("})",
       std::string(253, 'h') + "|" + std::string(128, 'd') + "|no key"},
      {R"({"type":"unlock_request","hostname":" a ","device":""})", " a ||no key"},
      {R"({"type":"unlock_request","sealed":"not base64!"})", "none"},
      {R"({"type":"unlock_request","sealed":" )" + age_b64 + R"("})", "none"},
      {R"({"type":"unlock_request","sealed":")" + vesk::kit::base64::encode(std::string_view("age-encryption.org/v2")) +
           R"("})",
       "none"},
      {R"({"type":"unlock_request","sealed":")" + vesk::kit::base64::encode(std::string_view("age")) + R"("})", "none"},
      {R"({"type":"unlock_request","sealed":""})", "none"},
      {R"({"type":"unlock_request "})", "none"},
      {R"({"type":"Unlock_request"})", "none"},
      {R"({"hostname":"box"})", "none"},
      {R"([{"type":"unlock_request"}])", "none"},
      {R"("unlock_request")", "none"},
      {"{not json", "none"},
      {"", "none"},
  };
  // Broken JSON and empty text must come back as "none" too, so the parser has to return and not
  // throw.
  for (const auto& c : cases) EXPECT_EQ(summary(disk_unlock_request_parse(c.json)), c.result) << c.json;
}

}  // namespace
