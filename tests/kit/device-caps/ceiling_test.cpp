/*
 * Checks how a signed grant becomes a ceiling, the limit on what sessions may ask of a person's
 * devices. A table of tag variations is signed in one batch by an outside signer, and the verified
 * events are read back by index with the owner, person and time of their row. Expected texts name
 * the first failing step or "pass". A second test uses an unsigned, hand-made event for one expiry
 * form and then covers the ceiling's JSON form and its error positions.
 */
#include <gtest/gtest.h>

#include "kit/device-caps/ceiling.h"
#include "tests/kit/device-caps/helpers.h"
#include "tests/support/error_detail.h"

namespace vesk::kit::device_caps {
namespace {

using namespace testing;
using Tags = std::vector<std::vector<std::string>>;

constexpr std::int64_t kNow = 1700000000;
// Signed 10000 s before the reading time, so the signing date does not interfere unless a row
// overrides it.
constexpr std::int64_t kSigned = kNow - 10000;

// A grant that passes. The rows replace or remove one tag name at a time, so the rest stays valid
// and the refusal points at that tag.
const Tags& grant_tags() {
  static const Tags tags{{"purpose", "vesk-grant"},
                         {"d", "grant:g-1"},
                         {"p", std::string(kPersonKey)},
                         {"state", "active"},
                         {"exp", "2000000000"},
                         {"cap", "device.request"},
                         {"cap", "device.family:files"}};
  return tags;
}

TEST(DeviceCapsGrant, EveryStepOfReadingAGrantSignedByNostrTools) {
  // Rows are filled by position and the defaults describe a good grant, so a row lists fields up
  // to the last one it changes. Reordering the fields would shift values in the table.
  struct Row {
    std::string name;
    Tags tags;
    std::string expected;
    std::int64_t created_at = kSigned;
    int kind = 30078;
    std::string owner = std::string(kOwnerKey);
    std::string person = std::string(kPersonKey);
    std::int64_t now = kNow;
  };
  const std::string upper_owner = [] {
    std::string s(kOwnerKey);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // 'A' is a valid hex digit but not a lowercase one, so the result breaks the p rule whatever the
  // first character was. The owner key passed in by the caller, by contrast, may be in capitals.
  std::string one_capital(kPersonKey);
  one_capital[0] = 'A';
  const Tags base = grant_tags();
  // The end is exclusive and the start inclusive: exp equal to now is refused and one second later
  // passes, while nbf equal to now passes and one second later is refused. Without a readable nbf
  // the signing time takes its place, so an event signed a second ahead is refused, yet nbf -5
  // lets the same event pass. A grant without p belongs to the owner. For another signer, the
  // expected owner key changes and not the signature.
  const std::vector<Row> rows = {
      {"a grant", base, "pass"},
      {"another kind", base, "no_ceiling: not a grant", kSigned, 1},
      {"a consent", with_tag(base, "purpose", "vesk-device-consent"), "no_ceiling: not a grant"},
      {"no purpose", without_tag(base, "purpose"), "no_ceiling: not a grant"},
      {"another signer", base, "no_ceiling: the grant is not signed by the owner key", kSigned, 30078,
       std::string(kDeviceKey)},
      {"no owner key", base, "no_ceiling: the grant is not signed by the owner key", kSigned, 30078, ""},
      {"owner key in capitals", base, "pass", kSigned, 30078, upper_owner},
      {"no d", without_tag(base, "d"), "no_ceiling: d must be grant:<id>"},
      {"empty id", with_tag(base, "d", "grant:"), "no_ceiling: d must be grant:<id>"},
      {"id with underscore", with_tag(base, "d", "grant:a_b"), "no_ceiling: d must be grant:<id>"},
      {"consent d", with_tag(base, "d", "consent:g-1"), "no_ceiling: d must be grant:<id>"},
      {"p with a capital", with_tag(base, "p", one_capital), "no_ceiling: p must be 64 lowercase hex"},
      {"p of 63", with_tag(base, "p", std::string(kPersonKey).substr(1)), "no_ceiling: p must be 64 lowercase hex"},
      {"for someone else", base, "no_ceiling: the grant is for someone else", kSigned, 30078,
       std::string(kOwnerKey), std::string(kDeviceKey)},
      {"no p, for the owner", without_tag(base, "p"), "pass", kSigned, 30078, std::string(kOwnerKey),
       std::string(kOwnerKey)},
      {"no p, for the owner in capitals", without_tag(base, "p"), "pass", kSigned, 30078, std::string(kOwnerKey),
       upper_owner},
      {"no p, for another", without_tag(base, "p"), "no_ceiling: the grant is for someone else"},
      {"state Active", with_tag(base, "state", "Active"), "no_ceiling: the grant is not active"},
      {"no state", without_tag(base, "state"), "no_ceiling: the grant is not active"},
      {"no exp", without_tag(base, "exp"), "no_ceiling: every grant expires"},
      {"exp -", with_tag(base, "exp", "-"), "no_ceiling: every grant expires"},
      {"exp 12a", with_tag(base, "exp", "12a"), "no_ceiling: every grant expires"},
      {"exp above i64", with_tag(base, "exp", "9223372036854775808"), "no_ceiling: every grant expires"},
      {"exp with a space", with_tag(base, "exp", " 2000000000"), "no_ceiling: every grant expires"},
      {"exp +100", with_tag(base, "exp", "+100"), "pass", 0, 30078, std::string(kOwnerKey), std::string(kPersonKey), 50},
      {"exp now", with_tag(base, "exp", std::to_string(kNow)), "no_ceiling: the grant is not in date"},
      {"exp a second later", with_tag(base, "exp", std::to_string(kNow + 1)), "pass"},
      {"nbf now", with_tag(base, "nbf", std::to_string(kNow)), "pass"},
      {"nbf a second later", with_tag(base, "nbf", std::to_string(kNow + 1)), "no_ceiling: the grant is not in date"},
      {"signed a second ahead", base, "no_ceiling: the grant is not in date", kNow + 1},
      {"nbf not a number counts as absent", with_tag(base, "nbf", "soon"), "no_ceiling: the grant is not in date",
       kNow + 1},
      {"nbf before a future created_at", with_tag(base, "nbf", "-5"), "pass", kNow + 1},
      {"a lone family cap", with_tag(without_tag(base, "cap"), "cap", "device.family:files"),
       "no_ceiling: the grant does not let sessions ask your devices"},
  };
  const auto& table = rows;
  std::vector<json::Value> requests;
  for (const auto& row : table) requests.push_back(sign_request(kOwnerSecret, row.created_at, row.tags, row.kind));
  const auto events = signed_by_nostr_tools(requests);
  // Events are matched to rows by index, so the counts must agree before the loop reads them.
  ASSERT_EQ(events.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    ASSERT_TRUE(events[i]) << row.name;
    EXPECT_EQ(outcome(ceiling::from_grant(*events[i], row.owner, row.person, row.now)), row.expected) << row.name;
  }

  // Relies on the unchanged grant being the first row of the table.
  const auto read = ceiling::from_grant(*events[0], kOwnerKey, kPersonKey, kNow);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->grant_id, "g-1");
  // The family capability is kept next to device.request in tag order, though the last row shows
  // that it does not admit sessions on its own.
  EXPECT_EQ(read->ceiling, (Ceiling{true, {"device.request", "device.family:files"}, 2000000000}));
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].name == "exp +100") {
      EXPECT_EQ(ceiling::from_grant(*events[i], kOwnerKey, kPersonKey, 50)->ceiling.expires_at, 100);
    }
}

TEST(DeviceCapsGrant, ExpiryWithAPlusSignAndTheJsonForm) {
  // Built by hand, since from_grant takes an event that is already verified. Created at 0 and read
  // at 50, it is in date until 100.
  VerifiedEvent e{"id", std::string(kOwnerKey), 0, 30078, with_tag(grant_tags(), "exp", "+100")};
  const auto read = ceiling::from_grant(e, kOwnerKey, kPersonKey, 50);
  ASSERT_TRUE(read) << outcome(read);
  EXPECT_EQ(read->ceiling.expires_at, 100);

  EXPECT_EQ(json::to_text(read->ceiling), R"({"live":true,"capabilities":["device.request","device.family:files"],"expires_at":100})");
  // Reading accepts any member order, ignores unknown members and takes a negative expiry as it
  // stands.
  const auto back = json::from_text<Ceiling>(R"({"expires_at":-1,"extra":{},"capabilities":[],"live":false})");
  EXPECT_EQ(back, (Ceiling{false, {}, -1}));
  // The text is 31 characters long, so a missing field is reported at the closing brace, where the
  // object is known to be complete.
  EXPECT_EQ(kestrin_test::kit_error_detail([] { json::from_text<Ceiling>(R"({"live":true,"capabilities":[]})"); }),
            "missing field `expires_at` at line 1, column 31");
  // The first member and its comma take 13 characters, so column 14 is where the second "live"
  // begins.
  EXPECT_EQ(kestrin_test::kit_error_detail(
                [] { json::from_text<Ceiling>(R"({"live":true,"live":true,"capabilities":[],"expires_at":1})"); }),
            "duplicate field `live` at line 1, column 14");
}

}  // namespace
}  // namespace vesk::kit::device_caps
