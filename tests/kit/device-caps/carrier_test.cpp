/*
 * Pins the JSON text of the carrier frames in both directions. A table of golden pairs holds a
 * frame and its exact text for each body type; it drives the write and read-back test and must
 * also be present in the fuzz corpus. A second table feeds hand-written texts to the reader and
 * expects either a certain frame or a bad_frame refusal. The last test runs the fuzz target's own
 * rule check over the corpus and over random edits of it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/carrier_frame_check.h"

#include "kit/device-caps/carrier.h"
#include "kit/json/json.h"
#include "tests/kit/device-caps/helpers.h"

namespace vesk::kit::device_caps {
namespace {

using testing::outcome;

// Must agree field by field with kRequestText below. The requesting name and the ceiling event are
// left unset, which is why the text has null for them.
Request sample_request() {
  Request r;
  r.request_id = "r1";
  r.principal_hex = "aa";
  r.acting_device = "dd";
  r.acting_name = "Mac";
  r.session = "s";
  r.session_label = "S";
  r.session_class = SessionClass::owner_chat;
  r.task = "t";
  r.why_source = WhySource::task_title;
  r.why = "why";
  r.cap = "device.files.read";
  r.res = Resource::File{"/a"};
  return r;
}

// Compared as exact text, so the order of members matters as much as their values. The
// session_class field is written under the key "class".
constexpr std::string_view kRequestText =
    R"({"request_id":"r1","principal_hex":"aa","acting_device":"dd","acting_name":"Mac","requesting_name":null,)"
    R"("session":"s","session_label":"S","class":"owner_chat","task":"t","why_source":"task_title","why":"why",)"
    R"("cap":"device.files.read","res":{"kind":"file","path":"/a"},"ceiling_event_json":null})";

// The struct and the text below describe the same label and have to be changed together.
const Label kLabel{"dd", "device.files.read", "/a", "D", Taint::device_data, "00"};
constexpr std::string_view kLabelText =
    R"({"acting_device":"dd","cap":"device.files.read","subject":"/a","compartment":"D","taint":"device_data","sha256":"00"})";

struct Golden {
  Frame frame;
  std::string text;
};

// Adding a body type or changing a text here takes a matching file in fuzz/corpus/carrier_frame
// too, because the fuzz test looks up each of these texts among its seeds.
std::vector<Golden> goldens() {
  const std::vector<Permission> health{{"files.documents", PermissionState::allowed},
                                       {"screen", PermissionState::not_set_up}};
  const std::string health_text =
      R"([{"name":"files.documents","state":"allowed"},{"name":"screen","state":"not_set_up"}])";
  json::Value detail = json::Value::object();
  detail.set("a", json::Value(std::int64_t{1}));
  // Some rows sit at the edge of their number type: size is the largest unsigned 64-bit value, v
  // the largest unsigned 32-bit value, and the ping time the smallest signed 64-bit value, written
  // as a subtraction because its digits alone do not fit a signed literal. They would lose digits
  // if numbers passed through a double. Events inside a frame travel as JSON strings, so their
  // quotes come out escaped.
  return {
      {{1, frame::Challenge{"n0"}}, R"({"v":1,"type":"challenge","nonce":"n0"})"},
      {{1, frame::Hello{"{}", "1.2", "macos", health}},
       R"({"v":1,"type":"hello","auth_event_json":"{}","agent_version":"1.2","platform":"macos","health":)" +
           health_text + "}"},
      {{1, frame::ConsentRequest{sample_request()}},
       R"({"v":1,"type":"consent_request","request":)" + std::string(kRequestText) + "}"},
      {{1, frame::ConsentReply{"r1", std::nullopt, AgentOutcome::no_answer}},
       R"({"v":1,"type":"consent_reply","request_id":"r1","consent_event_json":null,"outcome":"no_answer"})"},
      {{1, frame::ConsentReply{"r1", "{\"id\":\"x\"}", std::nullopt}},
       R"({"v":1,"type":"consent_reply","request_id":"r1","consent_event_json":"{\"id\":\"x\"}","outcome":null})"},
      {{1, frame::Call{"c1", "k1", "device.search", Resource::Folder{"/home/ana", "q"}, "s", "t", false}},
       R"({"v":1,"type":"call","call_id":"c1","consent_id":"k1","cap":"device.search",)"
       R"("res":{"kind":"folder","root":"/home/ana","query":"q"},"session":"s","task":"t","view_as":false})"},
      {{1, frame::CallResult{"c1", kLabel, 18446744073709551615u, "hi", std::nullopt, Usage{2, 7}}},
       R"({"v":1,"type":"call_result","call_id":"c1","label":)" + std::string(kLabelText) +
           R"(,"size":18446744073709551615,"inline":"hi","handle_upload":null,"usage":{"calls":2,"bytes":7}})"},
      {{1, frame::CallRefused{"c1", "revoked"}}, R"({"v":1,"type":"call_refused","call_id":"c1","code":"revoked"})"},
      {{1, frame::Health{{}}}, R"({"v":1,"type":"health","health":[]})"},
      {{1, frame::ChainHead{"abc", 3}}, R"({"v":1,"type":"chain_head","head":"abc","count":3})"},
      {{1, frame::Revoked{"k1", std::nullopt}},
       R"({"v":1,"type":"revoked","consent_id":"k1","revoke_event_json":null})"},
      {{1, frame::AuditRow{Row{-1, "box", "device.request", "x", detail, "p", "h"}}},
       R"({"v":1,"type":"audit_row","row":{"at":-1,"actor":"box","action":"device.request","subject":"x",)"
       R"("detail":{"a":1},"prev_hash":"p","hash":"h"}})"},
      {{1, frame::Policy{{"/data"}, {PathRule{"/data", "W"}}}},
       R"({"v":1,"type":"policy","legal_roots":["/data"],"path_rules":[{"folder":"/data","compartment":"W"}]})"},
      {{1, frame::StopEverything{{"{}", "[]"}}},
       R"({"v":1,"type":"stop_everything","revoke_events_json":["{}","[]"]})"},
      {{1, frame::Ping{-9223372036854775807 - 1}}, R"({"v":1,"type":"ping","at":-9223372036854775808})"},
      {{1, frame::Pong{42}}, R"({"v":1,"type":"pong","at":42})"},
      {{4294967295u, frame::Unknown{}}, R"({"v":4294967295,"type":"unknown"})"},
  };
}

TEST(CarrierFrame, EveryVariantWritesItsGoldenTextAndReadsBack) {
  // Sized from the variant itself, so a body type added without a golden row leaves its slot false
  // and fails in the last loop.
  std::vector<bool> covered(std::variant_size_v<FrameBody>);
  for (const auto& g : goldens()) {
    covered[g.frame.body.index()] = true;
    EXPECT_EQ(g.frame.to_json(), g.text);
    const auto read = Frame::from_json(g.text);
    // Has to stop the test, because the next line dereferences the result.
    ASSERT_TRUE(read) << g.text << " -> " << outcome(read);
    EXPECT_EQ(*read, g.frame) << g.text;
  }
  for (std::size_t i = 0; i < covered.size(); ++i) EXPECT_TRUE(covered[i]) << "variant " << i;
}

TEST(CarrierFrame, PingIsAnsweredByteForByte) {
  const auto ping = Frame::from_json(R"({"v":1,"type":"ping","at":42})");
  ASSERT_TRUE(ping);
  // The answer is built from the time that was read, so a time altered on the way in would show up
  // in the pong text.
  const auto* p = std::get_if<frame::Ping>(&ping->body);
  ASSERT_NE(p, nullptr);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ((Frame{1, frame::Pong{p->at}}.to_json()), R"({"v":1,"type":"pong","at":42})");
}

// Each text reads as the frame given, or is refused with "bad_frame".
struct ReadCase {
  std::string text;
  std::optional<Frame> expect;  // none: refused
};

// Numbers must be plain integers that fit their field: -1, 1.5, 1e3 and 18446744073709551616 are
// refused as a size, and 1.0 and 4294967296 as a version. The version is not otherwise judged, so
// 7 reads normally.
TEST(CarrierFrame, ReadingEdgeCases) {
  const std::string request(kRequestText);
  const std::string label(kLabelText);
  // Shared tail for the size cases, so that the size is what decides between them; one case leaves
  // it out to show that usage is required.
  const std::string usage = R"("usage":{"calls":0,"bytes":0})";
  // Leaving out inline and handle_upload reads the same as null, so both are empty here.
  const frame::CallResult bare_result{"c", kLabel, 5, std::nullopt, std::nullopt, Usage{0, 0}};
  // An entry ending in {} expects a refusal. A type not recognised, including "Ping" with a
  // capital, reads as Unknown and its other members are not checked, while a wrong outcome, state
  // or resource kind refuses the frame. Repeating a member the frame uses is refused, but
  // repeating an ignored one is not. Missing optional members read as empty; a missing required
  // one is refused, even a flag like view_as. White space may surround the object, but no other
  // text may follow it.
  const std::vector<ReadCase> cases = {
      {R"({"v":1,"type":"ping","at":-5})", Frame{1, frame::Ping{-5}}},
      {R"({"v":1,"type":"call_result","call_id":"c","label":)" + label + R"(,"size":-1,)" + usage + "}", {}},
      {R"({"v":1,"type":"call_result","call_id":"c","label":)" + label + R"(,"size":1.5,)" + usage + "}", {}},
      {R"({"v":1,"type":"call_result","call_id":"c","label":)" + label + R"(,"size":1e3,)" + usage + "}", {}},
      {R"({"v":1,"type":"call_result","call_id":"c","label":)" + label + R"(,"size":18446744073709551616,)" +
           usage + "}",
       {}},
      {R"({"v":1,"type":"call_result","call_id":"c","label":)" + label + R"(,"size":5,)" + usage + "}",
       Frame{1, bare_result}},
      {R"({"v":1,"type":"call_result","call_id":"c","label":)" + label + R"(,"size":5})", {}},
      {R"({"type":"ping","at":1})", {}},
      {R"({"v":7,"type":"ping","at":1})", Frame{7, frame::Ping{1}}},
      {R"({"v":-1,"type":"ping","at":1})", {}},
      {R"({"v":4294967296,"type":"ping","at":1})", {}},
      {R"({"v":1.0,"type":"ping","at":1})", {}},
      {R"({"v":"1","type":"ping","at":1})", {}},
      {R"({"v":1,"v":1,"type":"ping","at":1})", {}},
      {R"({"v":1,"type":"ping","at":9223372036854775808})", {}},
      {R"({"v":1,"type":"frobnicate","at":"x","nonce":[1,{}],"nonce":2})", Frame{1, frame::Unknown{}}},
      {R"({"v":1,"type":"unknown","x":1})", Frame{1, frame::Unknown{}}},
      {R"({"v":1,"type":"Ping","at":1})", Frame{1, frame::Unknown{}}},
      {R"({"v":1,"at":1})", {}},
      {R"({"v":1,"type":"ping","type":"ping","at":1})", {}},
      {R"({"v":1,"type":null,"at":1})", {}},
      {R"({"v":1,"type":"consent_reply","request_id":"r"})", Frame{1, frame::ConsentReply{"r", std::nullopt, std::nullopt}}},
      {R"({"v":1,"type":"consent_reply","request_id":"r","consent_event_json":null,"outcome":null})",
       Frame{1, frame::ConsentReply{"r", std::nullopt, std::nullopt}}},
      {R"({"v":1,"type":"consent_reply","request_id":"r","outcome":"maybe"})", {}},
      {R"({"v":1,"type":"consent_reply","request_id":null})", {}},
      {R"({"v":1,"type":"call","call_id":"c","consent_id":"k","cap":"x","res":{"kind":"clipboard"},)"
       R"("session":"s","task":"t"})",
       {}},
      {R"({"v":1,"type":"call","call_id":"c","consent_id":"k","cap":"x","res":{"kind":"clipboard"},)"
       R"("session":"s","task":"t","view_as":1})",
       {}},
      {R"({"v":1,"type":"call","call_id":"c","consent_id":"k","cap":"x","res":{"kind":"disk"},)"
       R"("session":"s","task":"t","view_as":true})",
       {}},
      {R"({"v":1,"type":"ping","at":1,"at":1})", {}},
      {R"({"v":1,"type":"ping","at":1,"extra":1,"extra":[true]})", Frame{1, frame::Ping{1}}},
      {R"({"v":1,"type":"health","health":[{"name":"a","state":"allowed","x":1}]})",
       Frame{1, frame::Health{{{"a", PermissionState::allowed}}}}},
      {R"({"v":1,"type":"health","health":[{"name":"a","state":"Allowed"}]})", {}},
      {R"({"v":1,"type":"health","health":[{"name":"a"}]})", {}},
      {R"({"v":1,"type":"consent_request","request":)" + request + "}", Frame{1, frame::ConsentRequest{sample_request()}}},
      {R"({"v":1,"type":"consent_request","request":{"request_id":"r1"}})", {}},
      {R"({"v":1,"type":"audit_row","row":{"at":1}})", {}},
      {" \n\t{\"v\":1,\"type\":\"pong\",\"at\":3} \r\n", Frame{1, frame::Pong{3}}},
      {R"({"v":1,"type":"pong","at":3} x)", {}},
      {R"({"v":1,"type":"pong","at":3}{})", {}},
      // A NUL byte is a character like any other after the frame, not the end of the text.
      {std::string(R"({"v":1,"type":"ping","at":2})") + '\0' + "garbage", {}},
      {std::string(R"({"v":1,"type":"ping","at":2})") + '\0', {}},
      {R"([1,"ping"])", {}},
      {R"("ping")", {}},
      {"", {}},
      {R"({"v":1,"type":"pong","at":3)", {}},
  };
  for (const auto& c : cases) {
    const auto read = Frame::from_json(c.text);
    if (c.expect) {
      if (!read) {
        // Recorded without ending the test, so the remaining cases still run; the continue keeps
        // the refused result from being dereferenced.
        ADD_FAILURE() << c.text << " refused: " << outcome(read);
        continue;
      }
      EXPECT_EQ(*read, *c.expect) << c.text;
    } else if (read) {
      ADD_FAILURE() << c.text << " read as " << *read;
    } else {
      // Whatever the cause, the code is the same, so the message is what tells one failure from
      // another and may not be empty.
      EXPECT_EQ(read.refusal().code, "bad_frame") << c.text;
      EXPECT_FALSE(read.refusal().message.empty()) << c.text;
    }
  }
}

TEST(CarrierFrame, IgnoredMembersDoNotComeBack) {
  // Members arrive in another order with an extra one among them. Writing starts from the frame
  // and not from the text, so the fixed order returns and the extra is gone.
  const auto read = Frame::from_json(R"({"extra":{"a":[1]},"at":3,"type":"pong","v":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->to_json(), R"({"v":1,"type":"pong","at":3})");
  const auto reply = Frame::from_json(R"({"v":1,"type":"consent_reply","request_id":"r"})");
  ASSERT_TRUE(reply);
  // The short text gains two null members: absent and null read alike, and writing picks null. A
  // frame survives the round trip, but its text need not.
  EXPECT_EQ(reply->to_json(), R"({"v":1,"type":"consent_reply","request_id":"r","consent_event_json":null,"outcome":null})");
}

// An audit row's detail may hold integers beyond the 64-bit ranges: they come back digit for digit.
TEST(CarrierFrame, AuditRowKeepsIntegersBeyond64Bits) {
  // The numbers lie one step past the signed 64-bit minimum and the unsigned 64-bit maximum. The
  // second is refused above as a result size, but detail is free-form JSON, so its digits have to
  // be kept and not squeezed into a machine integer.
  const std::string text =
      R"({"v":1,"type":"audit_row","row":{"at":1,"actor":"box","action":"device.request","subject":"x",)"
      R"("detail":{"m":-9223372036854775809,"n":[18446744073709551616]},"prev_hash":"","hash":"h"}})";
  const auto read = Frame::from_json(text);
  ASSERT_TRUE(read) << outcome(read);
  EXPECT_EQ(read->to_json(), text);
}

TEST(CarrierFrame, PermissionListsCompareInOrder) {
  const std::vector<Permission> a{{"x", PermissionState::allowed}, {"y", PermissionState::denied}};
  const std::vector<Permission> b{{"y", PermissionState::denied}, {"x", PermissionState::allowed}};
  // The same two permissions in another order are a different list, so code that compares health
  // reports must keep their order stable.
  EXPECT_NE(a, b);
  EXPECT_EQ(a, (std::vector<Permission>{{"x", PermissionState::allowed}, {"y", PermissionState::denied}}));
  EXPECT_NE(a[0], (Permission{"x", PermissionState::denied}));
}

// The fuzz target's entry over its seeds and a bounded number of seeded mutations of them.
TEST(CarrierFrame, FuzzSeedsAndTheirMutationsKeepTheRules) {
  std::vector<std::string> seeds;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(KESTRIN_SOURCE_DIR) + "/fuzz/corpus/carrier_frame")) {
    // Binary mode keeps line endings and control bytes as they are on disk, which the exact
    // comparison with the golden texts relies on.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    seeds.push_back(text.str());
  }
  // Guards against a nearly empty corpus, with which the loops below would have little to test.
  ASSERT_GE(seeds.size(), 16u);
  // The match is byte for byte, so a seed file with an added final newline would not count as its
  // golden text.
  for (const auto& g : goldens()) EXPECT_NE(std::find(seeds.begin(), seeds.end(), g.text), seeds.end()) << g.text;

  // A fixed seed keeps the generator's sequence the same from run to run. The order in which a
  // directory is listed is not specified, so the failure message prints the whole text and can be
  // reproduced without replaying the sequence.
  std::mt19937 rng(2026);
  constexpr char kBytes[] = "{}[]\",:0123456789-+.eEtrufalsn\\ \x00\x7f\xc3\xa9\xff";
  // The length is passed because the list contains a NUL byte, where a plain conversion would
  // stop; the 1 taken off is the closing terminator.
  const std::string alphabet(kBytes, sizeof kBytes - 1);
  for (const auto& seed : seeds) {
    // The check returns the broken rule's text, or null when the rules hold, so the unedited seeds
    // are tested before their mutations.
    if (const char* rule = kestrin_fuzz::carrier_frame_broken(seed)) ADD_FAILURE() << rule << ": " << seed;
    for (int i = 0; i < 300; ++i) {
      std::string text = seed;
      // Makes one to three edits. The empty test matters because an erase can remove the whole
      // text, and the next position would then be a remainder by zero.
      for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !text.empty(); --edits) {
        const std::size_t at = rng() % text.size();
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 4) {
          case 0: text[at] = c; break;
          case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
          // Erasing past the end is allowed: the count is cut to what remains, and at is always
          // below the size.
          case 2: text.erase(at, 1 + rng() % 4); break;
          // Copies up to 11 bytes of the text to another place, which can produce repeated members
          // and nested fragments that single-byte edits seldom reach.
          default: text.insert(at, text.substr(rng() % text.size(), rng() % 12)); break;
        }
      }
      if (const char* rule = kestrin_fuzz::carrier_frame_broken(text)) ADD_FAILURE() << rule << ": " << text;
    }
  }
}

}  // namespace
}  // namespace vesk::kit::device_caps
