// The sealed rescue channel: the published frame, PyNaCl as the far end, the eph conversion against libsodium and
// exact integers, the opening rules, the checks of RescueChannel.open, the counters under threads, a second
// open of the same grant carrying on the first one's numbers, and two processes holding one grant's channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <set>
#include <thread>

#include "kit/age/ed25519.h"
#include "kit/crypto/base64.h"
#include "kit/crypto/hex.h"
#include "kit/crypto/random.h"
#include "kit/crypto/sha256.h"
#include "kit/json/json.h"
#include "src/rescue/e2e.h"
#include "src/rescue/grant.h"
#include "src/rescue/rescue_channel.h"
#include "tests/support/child_process.h"
#include "tests/support/rescue_support.h"

namespace {

namespace json = vesk::kit::json;
using kestrin::rescue_e2e::Channel;
using kestrin::rescue_e2e::Counters;
using kestrin_test::failure_text;

// Byte 31 is 0x94, so the sign bit of this encoded point is set. The key test below relies on that
// when it clears the bit and expects the same keys.
constexpr const char* kEph = "8139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394";
std::string hex_of_byte(std::uint8_t b) { return vesk::kit::crypto::to_hex(std::vector<std::uint8_t>(32, b)); }
std::string text_of(const std::optional<std::vector<std::uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
}
// The span only borrows the text. A temporary passed here lives until the end of the full
// expression, which is long enough for a call such as seal_frame(bytes_of("x")), but the result
// must not be stored beyond that.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The far end of a channel: the same keys the other way round, numbering from `sent`.
std::unique_ptr<Channel> far_end(const Channel& app, std::uint64_t sent = 0) {
  // The far end gets counters of its own, so its sealing and opening do not move the app's
  // numbers. The keys are swapped because what one side sends with, the other must receive with.
  auto counters = std::make_shared<Counters>();
  // This is the last number already used, so the next frame carries sent + 1: 0 gives a first
  // frame numbered 1, and 6 gives 7.
  counters->sent = sent;
  return std::make_unique<Channel>(app.receive_key(), app.send_key(), counters);
}

// One JSON request goes to the Python peer and its whole output is parsed as one JSON answer, so a
// test has to gather all its frames or keys before calling.
json::Value python(const json::Value& request) {
  return json::parse(kestrin_test::run_peer({"/usr/bin/python3", kestrin_test::peer_path("rescue_e2e_peer.py")},
                                            json::dump(request)));
}

// With fixed secret, eph and grant the frame is the same on every run, so a change in key
// derivation, nonce, member order or base64 form shows up here as a different text.
TEST(RescueChannelFrames, TheFirstFrameOfTheKnownGrantIsExactlyThis) {
  const std::vector<std::uint8_t> secret(32, 1);
  auto app = kestrin::rescue_e2e::app_channel(std::span<const std::uint8_t, 32>(secret.data(), 32), kEph,
                                              hex_of_byte(3));
  // The plaintext has 26 bytes and the tag 16. Those 42 bytes make 56 base64 characters, hence no
  // padding in the expected ct.
  EXPECT_EQ(app->seal_frame(bytes_of(R"({"data":"ls","type":"raw"})")),
            R"({"ct":"+XzYbvlc0u8kxK4g5b0ImjHJJ4TwLNYVbSbYLZYabBu0+7uA6k9YidXZ","n":1,"type":"sealed"})");
  // An empty plaintext still takes a number, so this frame is the second one.
  const json::Value second = json::parse(app->seal_frame({}));
  EXPECT_EQ(second.find("n")->as_u64(), 2u);
  EXPECT_EQ(vesk::kit::base64::decode(*second.find("ct")->if_string())->size(), 16u);  // the tag alone
}

TEST(RescueChannelFrames, PyNaClOpensWhatIsSealedHereAndSealsWhatOpensHere) {
  const auto secret = kestrin::rescue_e2e::new_secret();
  const std::string grant = vesk::kit::crypto::to_hex(vesk::kit::crypto::random_bytes(32));
  auto app = kestrin::rescue_e2e::app_channel(std::span<const std::uint8_t, 32>(secret.data(), 32), kEph, grant);
  json::Value request = json::Value::object();
  request.set("op", "agent");
  request.set("secret_hex", vesk::kit::crypto::to_hex(secret));
  request.set("eph_hex", kEph);
  request.set("grant_id_hex", grant);
  json::Value to_open = json::Value::array();
  // These frames take the numbers 1, 2 and 3 and cover an empty, a short and a long plaintext.
  // Their order matters, as the answer is compared as one list.
  for (const std::string& text : {std::string(), std::string("ls -la"), std::string(5000, 'x')}) to_open.push(app->seal_frame(bytes_of(text)));
  request.set("open", to_open);
  json::Value to_seal = json::Value::array();
  // The peer is told which numbers to use. Going from 1 to 5 leaves a gap, which the app must
  // accept because a number only has to be higher than the last one opened.
  for (const auto& [n, text] : std::vector<std::pair<int, std::string>>{{1, "hello"}, {5, ""}, {6, "\xc3\xa9"}}) {
    json::Value item = json::Value::object();
    item.set("n", n);
    item.set("text", text);
    to_seal.push(item);
  }
  request.set("seal", to_seal);
  const json::Value answer = python(request);
  EXPECT_EQ(json::dump(*answer.find("opened")), json::dump(json::Array{"", "ls -la", std::string(5000, 'x')}));
  std::vector<std::string> opened;
  for (const auto& frame : *answer.find("sealed")->if_array()) {
    // Each element of "sealed" is a string that itself holds a frame's JSON, so it needs a parse
    // of its own after the answer was parsed.
    opened.push_back(text_of(app->open_frame(json::parse(*frame.if_string()))));
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"hello", "", "\xc3\xa9"}));
}

// The conversion to X25519 depends on y alone, as u = (1 + y) / (1 - y) modulo p = 2^255 - 19. It
// therefore gives a value even for bytes that are no point on the curve, and the exact integers
// are the reference for those.
TEST(RescueChannelKeys, TheEphConversionAgreesWithLibsodiumAndExactIntegers) {
  std::vector<std::string> valid;  // Ed25519 keys of random seeds
  for (int i = 0; i < 40; ++i) {
    const auto seed = vesk::kit::crypto::random_bytes(32);
    valid.push_back(vesk::kit::crypto::to_hex(vesk::kit::age::ed25519_public_key(std::span<const std::uint8_t, 32>(seed.data(), 32))));
  }
  std::vector<std::string> any;  // random bytes: mostly off the curve, the sign bit either way
  for (int i = 0; i < 60; ++i) any.push_back(vesk::kit::crypto::to_hex(vesk::kit::crypto::random_bytes(32)));
  // Edge values of that formula, written in little-endian hex: y = 0 gives u = 1, y = p - 1 gives
  // u = 0, and y = p - 2 gives -1/3, with a sign bit that must not count.
  any.push_back(std::string(64, '0'));                                         // y = 0
  any.push_back("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // y = p - 1
  any.push_back("ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");  // y = p - 2, sign set
  json::Value request = json::Value::object();
  request.set("op", "convert");
  json::Value ephs = json::Value::array();
  // Valid keys go first and the others after them. The loop below maps an index back to its list
  // by this order, so with 40 valid keys index 40 is any[0].
  for (const auto& e : valid) ephs.push(e);
  for (const auto& e : any) ephs.push(e);
  request.set("ephs", ephs);
  const json::Value answer = python(request);
  const auto& sodium = *answer.find("sodium")->if_array();
  const auto& exact = *answer.find("exact")->if_array();
  for (std::size_t i = 0; i < valid.size() + any.size(); ++i) {
    const std::string& eph = i < valid.size() ? valid[i] : any[i - valid.size()];
    const std::string mine = vesk::kit::crypto::to_hex(kestrin::rescue_e2e::eph_to_x25519(eph));
    EXPECT_EQ(mine, *exact[i].if_string()) << eph;
    // libsodium's own conversion refuses bytes that are not a proper Ed25519 point, so its column
    // is compared only for the real keys.
    if (i < valid.size()) {
      EXPECT_EQ(mine, *sodium[i].if_string()) << eph;
    }
  }
}

// Some rows carry several bad arguments, and the message shows which check came first: the secret
// before eph, and eph before the grant id. Reordering the checks in open would change these
// outcomes.
TEST(RescueChannelKeys, OpenChecksItsArgumentsInOrder) {
  const std::vector<std::uint8_t> secret(32, 1);
  const std::string good_grant = hex_of_byte(3);
  std::string upper = kEph;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = kEph;
  flipped[62] = '1';  // the top bit of byte 31 set: 0x94 -> 0x14 differs only there
  // This is p itself in little-endian hex. Reduced modulo p it would equal 0, so it has to be
  // refused as a second spelling of that value before any reduction. The degenerate row is y = 1,
  // where 1 - y is 0 and has no inverse.
  const std::string p = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  const struct {
    std::vector<std::uint8_t> secret;
    std::string eph;
    std::string grant;
    std::string outcome;
  } cases[] = {
      {std::vector<std::uint8_t>(31, 1), "bad", "bad", "InvalidInput: invalid input: the channel secret must be 32 bytes"},
      {std::vector<std::uint8_t>(33, 1), kEph, good_grant, "InvalidInput: invalid input: the channel secret must be 32 bytes"},
      {secret, kEph + std::string("0"), "bad", "InvalidInput: invalid input: eph is not 32 bytes of hex"},
      {secret, "01" + std::string(62, '0'), good_grant, "InvalidInput: invalid input: eph is a degenerate point"},
      {secret, p, good_grant, "InvalidInput: invalid input: eph is not a canonical point"},
      {secret, "ff" + std::string(60, 'f') + "ff", good_grant, "InvalidInput: invalid input: eph is not a canonical point"},
      {secret, "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", good_grant,
       "InvalidInput: invalid input: end-to-end key is a low-order point"},
      {secret, std::string(64, '0'), good_grant, "InvalidInput: invalid input: end-to-end key is a low-order point"},
      {secret, kEph, good_grant.substr(1), "InvalidInput: invalid input: grant id is not 32 bytes of hex"},
      {secret, kEph, good_grant, "no error"},
      {secret, " " + upper + "\n", good_grant, "no error"},
  };
  // The two accepted rows open the same grant one after the other, the second with spaces around
  // an upper-case eph, so both spellings have to be usable with the same storage.
  for (const auto& c : cases) {
    EXPECT_EQ(failure_text([&] {
                kestrin::RescueChannel::open(c.secret, c.eph, c.grant, kestrin_test::channel_storage());
              }),
              c.outcome)
        << c.eph;
  }
  // Compares derived keys, because a successful open alone would not show that two spellings of
  // eph lead to the same channel. It goes through the codec, so no stored numbers are touched.
  auto send_key_of = [&](const std::string& eph) {
    return kestrin::rescue_e2e::app_channel(std::span<const std::uint8_t, 32>(secret.data(), 32), eph, good_grant)
        ->send_key();
  };
  EXPECT_EQ(send_key_of(" " + upper + "\t"), send_key_of(kEph));
  // Only the sign bit differs between the two, and the conversion uses y alone, so both must
  // derive the same key.
  EXPECT_EQ(send_key_of(flipped), send_key_of(kEph));
}

// Each test gets a fresh codec channel under a new secret. Its numbers start at zero and are not
// shared with another test, so the expected drops depend only on the frames opened within that
// test.
class RescueChannelOpening : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto secret = kestrin::rescue_e2e::new_secret();
    app_ = kestrin::rescue_e2e::app_channel(std::span<const std::uint8_t, 32>(secret.data(), 32), kEph,
                                            hex_of_byte(9));
  }
  // A frame of the agent numbered n.
  std::string agent_frame(std::uint64_t n, std::string_view text) {
    // n must be at least 1. With 0 the subtraction would wrap to the largest number, and the far
    // end would refuse to seal. That is why the test below makes its frame numbered 0 by editing
    // text.
    return far_end(*app_, n - 1)->seal_frame(bytes_of(text));
  }
  // The text has to be valid JSON, since parsing happens before the channel sees it. The malformed
  // cases in these tests are therefore wrong in their members, not in their syntax.
  std::string open(const std::string& frame) { return text_of(app_->open_frame(json::parse(frame))); }

  std::unique_ptr<Channel> app_;
};

// The cases build on each other through the channel's last opened number: 7, then 9, 12 and
// finally 20. Moving a step changes what the later ones are expected to do.
TEST_F(RescueChannelOpening, NumbersMustRiseAndOnlyGoodSealedFramesOpen) {
  std::string zero = agent_frame(1, "zero");
  // The pattern is six characters long and includes the comma, so it matches the member n and
  // nothing else. Base64 text has no quotes, so ct cannot contain it.
  zero.replace(zero.find(R"("n":1,)"), 6, R"("n":0,)");
  EXPECT_EQ(open(zero), "<none>");
  EXPECT_EQ(open(agent_frame(7, "seven")), "seven");
  // Sealed anew with other text, so it is the number 7 that is refused and not a repeated
  // ciphertext. The frame numbered 3 falls below the last opened number in the same way.
  EXPECT_EQ(open(agent_frame(7, "again")), "<none>");
  EXPECT_EQ(open(agent_frame(3, "older")), "<none>");
  // A forged tag is dropped and leaves the number free for the genuine frame.
  json::Value forged = json::parse(agent_frame(9, "real"));
  auto ct = *vesk::kit::base64::decode(*forged.find("ct")->if_string());
  // Changes one bit of the last byte, so the frame still parses and decodes, and only the
  // authentication can refuse it.
  ct.back() ^= 1;
  forged.set("ct", vesk::kit::base64::encode(ct));
  EXPECT_EQ(open(json::dump(forged)), "<none>");
  EXPECT_EQ(open(agent_frame(9, "real")), "real");
  EXPECT_EQ(open(agent_frame(12, "twelve")), "twelve");

  const std::string good = agent_frame(20, "x");
  const json::Value base = json::parse(good);
  const std::string ct_text = *base.find("ct")->if_string();
  // Each row but the last two kinds of damage to ct keeps the genuine ciphertext for number 20, so
  // a lenient reader of type or n would open it. Even 20.0 and 2e1, equal to 20 in value, must be
  // dropped because n has to be written as a whole number.
  const struct {
    const char* name;
    std::string frame;
  } dropped[] = {
      {"Sealed", R"({"ct":")" + ct_text + R"(","n":20,"type":"Sealed"})"},
      {"no type", R"({"ct":")" + ct_text + R"(","n":20})"},
      {"n text", R"({"ct":")" + ct_text + R"(","n":"20","type":"sealed"})"},
      {"n fraction", R"({"ct":")" + ct_text + R"(","n":20.0,"type":"sealed"})"},
      {"n exponent", R"({"ct":")" + ct_text + R"(","n":2e1,"type":"sealed"})"},
      {"n negative", R"({"ct":")" + ct_text + R"(","n":-20,"type":"sealed"})"},
      {"no ct", R"({"n":20,"type":"sealed"})"},
      {"ct padding gone", R"({"ct":")" + ct_text.substr(0, ct_text.find('=')) + R"(","n":20,"type":"sealed"})"},
      {"ct with a space", R"({"ct":" )" + ct_text + R"(","n":20,"type":"sealed"})"},
      {"an array", "[1]"},
  };
  for (const auto& d : dropped) EXPECT_EQ(open(d.frame), "<none>") << d.name;
  // The untouched frame must still open. Had one of the rows above advanced the last opened number
  // to 20, this one would be dropped as a repeat.
  EXPECT_EQ(open(good), "x");
}

// Numbers go up to 2^64 - 1 = 18446744073709551615. Opening the top frame leaves no higher number,
// so the same frame is refused the second time.
TEST_F(RescueChannelOpening, TheWholeNumberRangeAndNoWrap) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  const std::string top = agent_frame(kLast, "last");
  json::Value beyond = json::parse(top);
  // This n is 2^64, one more than the type holds, beside the genuine ct of the top number. A
  // parser that clamped it to the maximum would open the frame, and one that wrapped would read 0.
  // It runs before the top frame opens, so a drop cannot come from the repeat rule.
  EXPECT_EQ(open(R"({"ct":")" + *beyond.find("ct")->if_string() + R"(","n":18446744073709551616,"type":"sealed"})"),
            "<none>");
  EXPECT_EQ(open(top), "last");
  EXPECT_EQ(open(top), "<none>");
  // A channel that has sealed 2^64 - 1 frames seals no more.
  auto spent = far_end(*app_, kLast);
  // Another seal would wrap the counter to 0 and go on to reuse nonces, so it has to throw. The
  // second call checks that the failed attempt did not move the counter past the limit.
  EXPECT_EQ(failure_text([&] { spent->seal_frame(bytes_of("x")); }),
            "Other: The sealed channel has used all its frame numbers.");
  EXPECT_EQ(failure_text([&] { spent->seal_frame(bytes_of("x")); }),
            "Other: The sealed channel has used all its frame numbers.");
}

TEST_F(RescueChannelOpening, ThreeSealersAndAnOpenerNeverShareANumber) {
  constexpr int kPerThread = 200;
  // One list per sealing thread, sized before the threads start, so no two threads write to the
  // same list and no lock is needed around push_back.
  std::vector<std::vector<std::uint64_t>> numbers(3);
  std::vector<std::string> agent_frames;
  // Sealed beforehand in rising order and opened by a single thread, so all 200 must be accepted.
  // With several openers a late lower number would rightly be dropped and the count would vary.
  for (int i = 1; i <= kPerThread; ++i) agent_frames.push_back(agent_frame(static_cast<std::uint64_t>(i), "a"));
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        numbers[t].push_back(*json::parse(app_->seal_frame(bytes_of("s"))).find("n")->as_u64());
      }
    });
  }
  threads.emplace_back([&] {
    for (const auto& frame : agent_frames) opened += app_->open_frame(json::parse(frame)) ? 1 : 0;
  });
  // The lists are read only after every thread has been joined.
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& list : numbers) {
    // Checks that each thread saw its own numbers in order. Equal neighbours would pass here, but
    // the size of the set below catches them.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(list.begin(), list.end());
  }
  // 600 distinct numbers, with 1 as the lowest and 600 as the highest, leave room for neither a
  // repeat nor a gap.
  EXPECT_EQ(all.size(), 3u * kPerThread);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 3u * kPerThread);
  EXPECT_EQ(opened.load(), kPerThread);
}

// The inner block ends the first channel before the second opens, so the numbers can only carry on
// through what the storage kept. The agent lives outside the block and keeps its own counters
// across both.
TEST(RescueChannelReopen, ASecondOpenOfTheSameGrantCarriesOnTheNumbers) {
  const auto secret = kestrin::rescue_e2e::new_secret();
  const std::string grant = vesk::kit::crypto::to_hex(vesk::kit::crypto::random_bytes(32));
  std::unique_ptr<Channel> agent;
  std::string replay;
  {
    auto first = kestrin::RescueChannel::open(secret, kEph, grant, kestrin_test::channel_storage());
    agent = far_end(*first->channel());
    first->channel()->seal(R"({"type":"raw","data":"1"})");
    const std::string second = first->channel()->seal(R"({"type":"raw","data":"2"})");
    EXPECT_EQ(json::parse(second).find("n")->as_u64(), 2u);
    // The agent's frame number 1, opened once by the first channel and offered again to the
    // second.
    replay = agent->seal_frame(bytes_of(R"({"type":"unlock_request"})"));
    EXPECT_EQ(text_of(first->channel()->open(json::parse(replay))), R"({"type":"unlock_request"})");
  }
  auto again = kestrin::RescueChannel::open(secret, kEph, grant, kestrin_test::channel_storage());
  const std::string third = again->channel()->seal(R"({"type":"raw","data":"3"})");
  const json::Value frame = json::parse(third);
  // Two frames were sealed before, so the next is 3. Starting over at 1 would encrypt a different
  // text under the same key and nonce.
  EXPECT_EQ(frame.find("n")->as_u64(), 3u);
  // The agent, whose last number opened is 0 here, opens it: same keys, a nonce never used before.
  EXPECT_EQ(text_of(agent->open_frame(frame)), R"({"type":"raw","data":"3"})");
  // The last number opened has to be kept as well as the last one sealed, or a frame already acted
  // on would be accepted again after a reopen.
  EXPECT_EQ(text_of(again->channel()->open(json::parse(replay))), "<none>");
  // The codec alone starts from zero.
  auto codec = kestrin::rescue_e2e::app_channel(std::span<const std::uint8_t, 32>(secret.data(), 32), kEph, grant);
  // A bare codec channel under the same keys gives 1 again, which shows that the continued
  // numbering comes from RescueChannel and its storage.
  EXPECT_EQ(json::parse(codec->seal_frame({})).find("n")->as_u64(), 1u);
}

// ---- two processes holding one grant's channel, at once or one after the other

constexpr const char* kChannelRole = "KESTRIN_CHANNEL_CHILD";
// Carries the channel secret as hex, because an environment value cannot hold arbitrary bytes such
// as zero.
constexpr const char* kChannelSecret = "KESTRIN_CHANNEL_SECRET";
constexpr const char* kChannelGrant = "KESTRIN_CHANNEL_GRANT";

// The second process: opens the channel of the secret and grant it is given, then, for each line of its input,
// "seal <text>" prints "channel: frame <frame>" and "open <frame>" prints "channel: opened <text or <none>>".
TEST(RescueChannelProcess, Runs) {
  // In an ordinary run the role variable is absent and the test skips. ChannelProcess sets it
  // together with the secret and the grant, which are read below without a check of their own.
  if (std::getenv(kChannelRole) == nullptr) GTEST_SKIP() << "the second process of the channel tests";
  const auto secret = vesk::kit::crypto::from_hex(std::getenv(kChannelSecret));
  auto channel =
      kestrin::RescueChannel::open(secret, kEph, std::getenv(kChannelGrant), kestrin_test::channel_storage());
  // The tag must equal the one ChannelProcess hands to its base, since it begins the lines that
  // the parent waits for.
  kestrin_test::serve_channel_lines(*channel, "channel");
}

// Starts the test named here as a second process. The name has to follow the suite and test above
// if either is renamed.
class ChannelProcess : public kestrin_test::ChannelChild {
 public:
  ChannelProcess(const std::vector<std::uint8_t>& secret, const std::string& grant)
      : ChannelChild("RescueChannelProcess.Runs", "channel", options(secret, grant)) {}

 private:
  // Static because it runs while the base class is still being constructed, before this object may
  // be used.
  static kestrin_test::ChildOptions options(const std::vector<std::uint8_t>& secret, const std::string& grant) {
    kestrin_test::ChildOptions out;
    out.env = {std::string(kChannelRole) + "=1",
               std::string(kChannelSecret) + "=" + vesk::kit::crypto::to_hex(secret),
               std::string(kChannelGrant) + "=" + grant};
    return out;
  }
};

// The XOR of the first `n` bytes of two texts.
std::vector<std::uint8_t> xor_of(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t n) {
  // Neither input may be shorter than n. The caller passes the shorter plaintext's length, and
  // each ciphertext is 16 bytes longer than its plaintext, so all four inputs are long enough.
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] ^ b[i];
  return out;
}

struct ChannelOrder {
  const char* name;
  bool at_once;  // the second process opens before the first has ended
};

// Runs the same body for both orders. In each one the frames are typed by the first, second, first
// and second process in turn.
class RescueChannelTwoProcesses : public ::testing::TestWithParam<ChannelOrder> {};

// The Part's grant, both processes typing a known line: no keystream is used twice, an agent frame the first took
// is dropped by the second, and the agent opens every frame.
TEST_P(RescueChannelTwoProcesses, NoKeystreamTwiceAndNoFrameTakenTwice) {
  const std::vector<std::uint8_t> secret(32, 1);
  // A grant of its own per row (the Part's grant id with the row's last byte), so that rows share no file.
  std::vector<std::uint8_t> grant_bytes(32, 3);
  // at_once counts as 0 or 1, so the last byte is 0x30 for InTurn and 0x31 for AtOnce.
  grant_bytes[31] = static_cast<std::uint8_t>(0x30 + GetParam().at_once);
  const std::string grant = vesk::kit::crypto::to_hex(grant_bytes);
  // Serves only to derive the keys for the agent. It seals nothing itself, so it takes no number
  // from the two processes.
  const auto codec = kestrin::rescue_e2e::app_channel(std::span<const std::uint8_t, 32>(secret.data(), 32), kEph, grant);
  const auto agent = far_end(*codec);
  const std::vector<std::string> plaintexts = {R"({"data":"cryptsetup passphrase: hunter2-Kestrin","type":"tinput"})",
                                               R"({"data":"ls -la /root/secrets/and/more","type":"tinput"})",
                                               R"({"data":"first again","type":"tinput"})",
                                               R"({"data":"second again","type":"tinput"})"};
  // Sealed once as number 1 and then offered to the processes in turn. Only the first offer may
  // succeed.
  const std::string unlock = agent->seal_frame(bytes_of(R"({"type":"unlock_request","n":1})"));
  std::vector<std::string> frames;
  {
    auto first = std::make_unique<ChannelProcess>(secret, grant);
    ASSERT_EQ(first->ready(), "");
    frames.push_back(first->seal(plaintexts[0]));
    EXPECT_EQ(first->open(unlock), R"({"type":"unlock_request","n":1})");
    std::unique_ptr<ChannelProcess> second;
    if (GetParam().at_once) {
      second = std::make_unique<ChannelProcess>(secret, grant);
    } else {
      // The first process has ended before the second starts, so the second can learn the used
      // numbers only from storage.
      EXPECT_TRUE(first->finish());
      second = std::make_unique<ChannelProcess>(secret, grant);
    }
    ASSERT_EQ(second->ready(), "");
    frames.push_back(second->seal(plaintexts[1]));
    // The second process never opened this frame itself. It can refuse it only if the number taken
    // by the first is shared between them.
    EXPECT_EQ(second->open(unlock), "<none>");
    if (GetParam().at_once) {
      frames.push_back(first->seal(plaintexts[2]));
      EXPECT_EQ(first->open(unlock), "<none>");
    } else {
      // The second process is still running here, so even the InTurn row has two holders for its
      // last two frames. The relaunched one must carry on after what the second has used.
      first = std::make_unique<ChannelProcess>(secret, grant);  // relaunched
      ASSERT_EQ(first->ready(), "");
      frames.push_back(first->seal(plaintexts[2]));
      EXPECT_EQ(first->open(unlock), "<none>");
    }
    frames.push_back(second->seal(plaintexts[3]));
    EXPECT_TRUE(second->finish());
    EXPECT_TRUE(first->finish());
  }
  // Stops before the loop below indexes plaintexts by frame position.
  ASSERT_EQ(frames.size(), plaintexts.size());
  std::vector<std::vector<std::uint8_t>> cts;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const json::Value frame = json::parse(frames[i]);
    // One agent opens all four frames, and it accepts only rising numbers. Success therefore means
    // that the numbers rose across both processes in the order the lines were typed.
    EXPECT_EQ(text_of(agent->open_frame(frame)), plaintexts[i]) << "frame " << i << ": " << frames[i];
    cts.push_back(*vesk::kit::base64::decode(*frame.find("ct")->if_string()));
  }
  for (std::size_t i = 0; i < cts.size(); ++i) {
    // Four frames make six pairs, so frames from the same process are compared as well as frames
    // from different ones.
    for (std::size_t j = i + 1; j < cts.size(); ++j) {
      // Over the length both plaintexts have: equal only when both frames were sealed under one keystream.
      const std::size_t n = std::min(plaintexts[i].size(), plaintexts[j].size());
      // In a stream cipher, ciphertext is plaintext XOR keystream. Under one keystream the streams
      // cancel and the XOR of two ciphertexts equals the XOR of their plaintexts, which is what
      // must not happen.
      EXPECT_NE(xor_of(cts[i], cts[j], n), xor_of(bytes_of(plaintexts[i]), bytes_of(plaintexts[j]), n))
          << "frames " << i << " and " << j << " share a keystream";
    }
  }
}

// The generator uses the row's name as the suffix of the test name, so names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Orders, RescueChannelTwoProcesses,
                         ::testing::Values(ChannelOrder{"InTurn", false}, ChannelOrder{"AtOnce", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the file of kept numbers holds and what it refuses: a damaged file fails the open, never restarts at 1.
TEST(RescueChannelKept, ADamagedFileFailsTheOpenAndAFreshOneStartsAtOne) {
  const auto secret = kestrin::rescue_e2e::new_secret();
  const std::string grant = vesk::kit::crypto::to_hex(vesk::kit::crypto::random_bytes(32));
  const auto codec = kestrin::rescue_e2e::app_channel(std::span<const std::uint8_t, 32>(secret.data(), 32), kEph, grant);
  const auto folder = kestrin::rescue_e2e::numbers_folder(kestrin_test::channel_storage());
  // The file is named after the SHA-256 of the send key, so the codec is needed to work out the
  // path. A change to that naming would make the test damage a file that open does not read.
  const auto file = folder / vesk::kit::crypto::to_hex(vesk::kit::crypto::sha256(codec->send_key()));
  std::filesystem::create_directories(folder);
  // Contents of 4, 32 and 40 bytes, so both a wrong length and wrong bytes are tried. All must end
  // in the same error, as a silent restart at 1 would repeat nonces under an existing key.
  for (const std::string& damaged : {std::string("KRC1"), std::string(32, 'x'), std::string(40, '\0')}) {
    {
      std::FILE* out = std::fopen(file.c_str(), "wb");
      ASSERT_NE(out, nullptr);
      std::fwrite(damaged.data(), 1, damaged.size(), out);
      // Closing flushes the bytes, so the open below sees the damaged contents in full.
      std::fclose(out);
    }
    const std::string failure =
        failure_text([&] { kestrin::RescueChannel::open(secret, kEph, grant, kestrin_test::channel_storage()); });
    // Checks the error kind and the central phrase but not the whole text, leaving the rest of the
    // message free.
    EXPECT_TRUE(failure.starts_with("Io: ")) << failure;
    EXPECT_NE(failure.find("the sealed channel's numbers cannot be kept: the file is damaged"), std::string::npos)
        << damaged.size() << ": " << failure;
  }
  // The refused opens do not count as a repair, so the file is removed here. With no file the
  // grant counts as new and its first frame is number 1.
  std::filesystem::remove(file);
  auto channel = kestrin::RescueChannel::open(secret, kEph, grant, kestrin_test::channel_storage());
  EXPECT_EQ(json::parse(channel->channel()->seal("a")).find("n")->as_u64(), 1u);
  // Reads the file while the channel is still open, which shows that the record is written by the
  // time seal returns and not at close. The buffer takes up to 64 bytes and is cut to the length
  // actually read.
  const auto kept = kestrin::rescue_e2e::read_kept_record([&] {
    std::string bytes(64, '\0');
    std::FILE* in = std::fopen(file.c_str(), "rb");
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
    std::fclose(in);
    return bytes;
  }());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->used, 1u);
  EXPECT_EQ(kept->reserved, kestrin::rescue_e2e::kReservedAhead);  // reserved ahead before the first was used
}

}  // namespace
