/*
 * Checks the hash chain of audit rows, both for rows appended here and for rows written by a
 * separate Python program. Appended rows are sent to Python, which recomputes their hashes; rows
 * written by Python are read back and adopted, along with altered and repeated ones that must be
 * refused. Further tests pin the exact text that is hashed, the names of the actions and the JSON
 * forms. The chain is only a head and a count, so each append or adoption depends on those before
 * it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "kit/crypto/hex.h"
#include "kit/crypto/sha256.h"
#include "kit/device-caps/audit.h"
#include "kit/json/json.h"
#include "tests/kit/device-caps/helpers.h"
#include "tests/support/child_process.h"
#include "tests/support/error_detail.h"

namespace vesk::kit::device_caps {
namespace {

using testing::outcome;

// Without a requesting device the detail still carries the key, with null as its value.
const Parties kParties{"p", "s", "t", "d", std::nullopt};

// Hashes a text spelled out by the test, so the expected hash does not come from the audit code.
std::string sha256_of(std::string_view preimage) { return crypto::to_hex(crypto::sha256(preimage)); }

// One script serves both directions: "recompute" takes rows and answers with their hashes, "write"
// takes no input and answers with finished rows.
std::string peer(std::string_view mode, std::string_view input) {
  return kestrin_test::run_peer({"python3", kestrin_test::peer_path("audit_chain.py"), std::string(mode)}, input);
}

// Random details: nested objects and arrays, every control character, "/",
// DEL, non-ASCII, U+2028, integers at the i64 and u64 limits and beyond them, true, false, null.
class DetailMaker {
 public:
  explicit DetailMaker(std::uint32_t seed) : rng_(seed) {}

  json::Value object(int depth) {
    json::Value o = json::Value::object();
    // C++ does not fix whether the key or the value is drawn first, so one seed may give other
    // details under another compiler. The tests need only that both ends agree on whatever was
    // made. Keys may repeat or be empty.
    for (std::size_t n = pick(5); n > 0; --n) o.set(text(), value(depth + 1));
    return o;
  }

 private:
  json::Value value(int depth) {
    // Beyond depth 3 the choice shrinks to the first four cases, leaving out objects and arrays,
    // so nesting is sure to end.
    switch (pick(depth > 3 ? 4 : 6)) {
      case 0: return json::Value(text());
      case 1: {
        static const json::Value numbers[] = {
            json::Value(std::numeric_limits<std::int64_t>::min()), json::Value(std::numeric_limits<std::int64_t>::max()),
            json::Value(std::numeric_limits<std::uint64_t>::max()), json::Value(0), json::Value(-1),
            json::Value(json::BigInteger{"18446744073709551616"}), json::Value(json::BigInteger{"-9223372036854775809"}),
            json::Value(json::BigInteger{"123456789012345678901234567890123456789012"})};
        return numbers[pick(std::size(numbers))];
      }
      case 2: return json::Value(pick(2) == 0);
      case 3: return json::Value(nullptr);
      case 4: return object(depth);
      default: {
        json::Value a = json::Value::array();
        for (std::size_t n = pick(4); n > 0; --n) a.push(value(depth + 1));
        return a;
      }
    }
  }
  std::string text() {
    // The pieces take one to four UTF-8 bytes. By bytes, the four-byte piece sorts after the last
    // one; by UTF-16 units it would sort before it. Keys ordered the wrong way can therefore
    // change the canonical text and the hash.
    static const std::string pieces[] = {"a", "Z", "/", "\x7f", "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80",
                                         "\"", "\\", " ", "\xEF\xBC\xA1"};
    std::string s;
    for (std::size_t n = pick(5); n > 0; --n) {
      // About a third of the characters are controls from 0x00 to 0x1F. They are pushed singly, so
      // a zero byte becomes part of the text and does not end it.
      if (pick(3) == 0) s.push_back(static_cast<char>(pick(0x20)));
      else s += pieces[pick(std::size(pieces))];
    }
    return s;
  }
  // `n` must be at least 1, since for 0 the upper bound would wrap to the largest size.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::mt19937 rng_;
};

TEST(DeviceCapsAudit, AppendedRowsRecomputeInPython) {
  DetailMaker maker(141);
  Chain chain;
  json::Value rows = json::Value::array();
  std::vector<std::string> ours;
  for (int i = 0; i < 40; ++i) {
    // Line breaks, controls and non-ASCII text in the parties must stay escaped within the detail.
    // Odd rows name a requesting device and even rows leave it null.
    const Parties parties{"p\n" + std::to_string(i), "s/1", "t\x01", "d\xC3\xA9",
                          i % 2 ? std::optional<std::string>("r\xE2\x80\xA8") : std::nullopt};
    // Times run from -20000 to 19000, so negative ones are hashed too, and the eight actions come
    // round five times.
    const Row row = audit::append(chain, i * 1000 - 20000, "agent", static_cast<AuditAction>(i % 8), "sub\x7fject",
                                  parties, maker.object(0));
    // Sends the row as it would be written out and read back, so a value changed by the JSON form
    // also shows as a hash difference.
    rows.push(json::parse(json::to_text(row)));
    ours.push_back(row.hash);
  }
  EXPECT_EQ(chain.count, 40u);
  EXPECT_EQ(chain.head, ours.back());
  const json::Value theirs = json::parse(peer("recompute", json::dump(rows)));
  ASSERT_TRUE(theirs.if_array());
  ASSERT_EQ(theirs.if_array()->size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(*(*theirs.if_array())[i].if_string(), ours[i]) << json::dump((*rows.if_array())[i]);
}

TEST(DeviceCapsAudit, RowsWrittenElsewhereAreAdoptedWhenTheyChain) {
  const json::Value texts = json::parse(peer("write", ""));
  ASSERT_TRUE(texts.if_array());
  ASSERT_EQ(texts.if_array()->size(), 5u);
  std::vector<Row> rows;
  for (const auto& t : *texts.if_array()) rows.push_back(json::from_text<Row>(*t.if_string()));
  EXPECT_EQ(*rows[1].detail.find("k")->if_string(), "new");

  Chain chain;
  EXPECT_EQ(outcome(audit::adopt(chain, rows[0])), "pass");
  EXPECT_EQ(outcome(audit::adopt(chain, rows[1])), "pass");
  const Chain before = chain;

  Row shouting = rows[2];
  // The hash comparison is exact, so the same digest in capitals is refused. The cast to unsigned
  // char is needed because toupper is undefined for negative char values.
  for (char& c : shouting.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(outcome(audit::adopt(chain, shouting)), "chain_mismatch: the row's hash does not recompute");
  EXPECT_EQ(chain, before);
  Row edited = rows[2];
  // The edited row still names the right predecessor, so only recomputing its hash can reveal the
  // change.
  edited.at += 1;
  EXPECT_EQ(outcome(audit::adopt(chain, edited)), "chain_mismatch: the row's hash does not recompute");
  // This row is genuine, but it belongs at the start of a chain, and the head has moved past it. A
  // refusal leaves both head and count as they were.
  EXPECT_EQ(outcome(audit::adopt(chain, rows[0])), "chain_mismatch: the row does not follow this chain's head");
  EXPECT_EQ(chain, before);

  EXPECT_EQ(outcome(audit::adopt(chain, rows[2])), "pass");
  EXPECT_EQ(chain, (Chain{rows[2].hash, 3}));
  // Adopting a row moves the head to its hash, so the same row no longer follows and cannot be
  // counted twice.
  EXPECT_EQ(outcome(audit::adopt(chain, rows[2])), "chain_mismatch: the row does not follow this chain's head");
  EXPECT_EQ(chain, (Chain{rows[2].hash, 3}));

  // Integers beyond the 64-bit ranges keep their digits, so the row recomputes, and the chain goes on after it.
  EXPECT_EQ(outcome(audit::adopt(chain, rows[3])), "pass");
  // The values lie just outside the i64 and u64 ranges, or far beyond them. Had they been rounded
  // to floating point, the text would differ and the hash would not recompute.
  EXPECT_EQ(audit::canonical_detail(rows[3].detail),
            R"({"big":[10000000000000000000000000000000000000000],"m":-9223372036854775809,"n":18446744073709551616})");
  EXPECT_EQ(outcome(audit::adopt(chain, rows[4])), "pass");
  EXPECT_EQ(chain, (Chain{rows[4].hash, 5}));
  // Written to the audit log and read back, the row still recomputes.
  Chain again{rows[2].hash, 3};
  // This chain is set to the state just before the row, as a reader resuming from a stored head
  // would have it.
  EXPECT_EQ(outcome(audit::adopt(again, json::from_text<Row>(json::to_text(rows[3])))), "pass");
}

TEST(DeviceCapsAudit, TheFirstRowAndItsHash) {
  Chain chain;
  // A detail that is not an object is discarded, and the parties alone make up the stored detail.
  const Row row = audit::append(chain, 1700000000, "device", AuditAction::revoke, "/data ? q", kParties,
                                json::Value("not an object"));
  const std::string detail = R"({"acting_device":"d","principal":"p","requesting_device":null,"session":"s","task":"t"})";
  EXPECT_EQ(json::dump(row.detail), detail);
  EXPECT_EQ(row.prev_hash, "");
  EXPECT_EQ(row.action, "device.revoke");
  // The hashed text is prev_hash, time, actor, action, subject and canonical detail, joined by
  // line breaks. The first row has an empty prev_hash, so its text starts with a line break.
  EXPECT_EQ(row.hash, sha256_of("\n1700000000\ndevice\ndevice.revoke\n/data ? q\n" + detail));
  EXPECT_EQ(chain, (Chain{row.hash, 1}));
  EXPECT_EQ(json::to_text(row), R"({"at":1700000000,"actor":"device","action":"device.revoke","subject":"/data ? q","detail":)" +
                                    detail + R"(,"prev_hash":"","hash":")" + row.hash + "\"}");

  Chain adopted;
  EXPECT_EQ(outcome(audit::adopt(adopted, row)), "pass");
  EXPECT_EQ(outcome(audit::adopt(adopted, row)), "chain_mismatch: the row does not follow this chain's head");
  EXPECT_EQ(adopted, (Chain{row.hash, 1}));

  // Keys given by the caller win over the parties: principal stays "x" and task stays an object
  // although the parties hold empty strings. Missing keys are filled in, and nested keys are
  // sorted as well.
  const Row second = audit::append(chain, -5, "", AuditAction::refused, "", {"", "", "", "", "r"},
                                   json::parse(R"({"code":"expired","principal":"x","task":{"b":1,"a":[]}})"));
  const std::string detail2 =
      R"({"acting_device":"","code":"expired","principal":"x","requesting_device":"r","session":"","task":{"a":[],"b":1}})";
  EXPECT_EQ(json::dump(second.detail), detail2);
  // Empty actor and subject keep their line breaks, so the fields stay in place.
  EXPECT_EQ(second.hash, sha256_of(row.hash + "\n-5\n\ndevice.refused\n\n" + detail2));
  EXPECT_EQ(chain.count, 2u);
}

TEST(DeviceCapsAudit, ResultRowsAndNames) {
  const Label label{"dev", "device.files.read", "/d/a.txt", "work", Taint::device_data, "ab"};
  Chain chain;
  // The size is the largest u64, which must be written in full and not as a negative or rounded
  // number.
  const Row row = audit::append(chain, 1, "device", AuditAction::result, label.subject,
                                {"p", "s", "t", "dev", std::nullopt}, audit::result_detail(label, 18446744073709551615u));
  // Ascending byte order puts "taint" before "task" ('i' < 's'), as the other end's sorted writer does.
  EXPECT_EQ(json::dump(row.detail),
            R"({"acting_device":"dev","cap":"device.files.read","compartment":"work","principal":"p","requesting_device":null,"session":"s","sha256":"ab","size":18446744073709551615,"subject":"/d/a.txt","taint":"device_data","task":"t"})");

  std::vector<std::string_view> names;
  // Walks the actions by number, so this pins their order as well as their names; the append test
  // above relies on the same eight values.
  for (int i = 0; i < 8; ++i) names.push_back(as_str(static_cast<AuditAction>(i)));
  EXPECT_EQ(names, (std::vector<std::string_view>{"device.request", "device.prompt_shown", "device.decision",
                                                   "device.call_run", "device.result", "device.egress_attempt",
                                                   "device.revoke", "device.refused"}));
  // Literal digests anchor the hash function itself, since `sha256_of` in this file uses the same
  // library.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DeviceCapsAudit, JsonForms) {
  EXPECT_EQ(json::to_text(Chain{"ab", 18446744073709551615u}), R"({"head":"ab","count":18446744073709551615})");
  // Fields may come in any order and unknown ones are ignored, but a missing count is an error,
  // reported at the closing brace in column 11.
  EXPECT_EQ(json::from_text<Chain>(R"({"count":0,"x":null,"head":""})"), (Chain{"", 0}));
  EXPECT_EQ(kestrin_test::kit_error_detail([] { json::from_text<Chain>(R"({"head":""})"); }), "missing field `count` at line 1, column 11");

  const std::string row = R"({"at":-1,"actor":"a","action":"anything","subject":"s","detail":[1,{"b":2,"a":1}],"prev_hash":"","hash":"h"})";
  // Reading does not judge a row: an unknown action, an array as detail and a hash that cannot
  // match are all accepted. Only adoption checks the chain. Object keys come out sorted even
  // inside the array.
  const Row read = json::from_text<Row>(row);
  EXPECT_EQ(read.at, -1);
  EXPECT_EQ(json::to_text(read), R"({"at":-1,"actor":"a","action":"anything","subject":"s","detail":[1,{"a":1,"b":2}],"prev_hash":"","hash":"h"})");
  EXPECT_EQ(kestrin_test::kit_error_detail([] {
              json::from_text<Row>(R"({"at":1,"actor":"a","action":"x","subject":"s","prev_hash":"","hash":"h"})");
            }),
            "missing field `detail` at line 1, column 73");
  // A repeated field is refused, not settled by taking the last value. Column 9 is where the
  // second "at" begins.
  EXPECT_EQ(kestrin_test::kit_error_detail([] {
              json::from_text<Row>(
                  R"({"at":1,"at":2,"actor":"a","action":"x","subject":"s","detail":null,"prev_hash":"","hash":"h"})");
            }),
            "duplicate field `at` at line 1, column 9");
}

}  // namespace
}  // namespace vesk::kit::device_caps
