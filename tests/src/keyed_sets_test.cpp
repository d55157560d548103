// Every hashed set or map keyed by text a server, a peer, a file or a shell chooses, driven through the call that
// fills it: keys chosen to collide under the hashes such sets once used (FNV-1a landing in one bucket, and
// std::hash's multicollisions, which hold whatever its seed; a reading of JSON text takes the former) against
// ordinary keys as long. The colliding run costs within 10× of the ordinary one (a set whose keys share a bucket
// costs hundreds of times more with a thousand keys; the margin is for a busy machine, whose pauses may fall on one
// side of a pair more often than on the other), and every key comes out once, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kit/keyed_hash.h"
#include "src/app/people.h"
#include "src/model/chat_log.h"
#include "src/notify/alarm_mirror.h"
#include "src/owner/owner_screens.h"
#include "src/signing/sign_requests.h"
#include "tests/support/hash_collisions.h"

namespace {

using Keys = std::vector<std::string>;

// ---- keys that collide

std::uint64_t fnv1a_lowered(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  }
  return h;
}

std::string random_id(std::mt19937_64& draw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(36, '-');
  std::uint64_t bits[2] = {draw(), draw()};  // 32 hex digits
  int digit = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    id[i] = kHex[(bits[digit / 16] >> (4 * (digit % 16))) & 15];
    ++digit;
  }
  return id;
}

// `count` distinct sign ids whose FNV-1a falls in one bucket of a table of `buckets` buckets.
Keys one_bucket_ids(std::size_t count, std::size_t buckets, std::mt19937_64& draw) {
  std::set<std::string> seen;
  Keys ids;
  while (ids.size() < count) {
    std::string id = random_id(draw);
    if (fnv1a_lowered(id) % buckets == 0 && seen.insert(id).second) ids.push_back(std::move(id));
  }
  return ids;
}

Keys ordinary_ids(std::size_t count, std::mt19937_64& draw) {
  Keys ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back(random_id(draw));
  return ids;
}

using kestrin_test::hash_collisions::block_pair;
using kestrin_test::hash_collisions::bytes_of;

// 2^pairs keys of 16 × pairs bytes with one std::hash, and as many ordinary keys as long.
struct KeySets {
  Keys colliding;
  Keys ordinary;
};

KeySets multicollisions(int pairs, std::mt19937_64& draw) {
  std::vector<std::array<std::string, 2>> forms;
  for (int p = 0; p < pairs; ++p) {
    auto [a0, b0] = block_pair(draw);
    auto [a1, b1] = block_pair(draw);
    forms.push_back({a0 + a1, b0 + b1});
  }
  KeySets keys;
  for (std::size_t n = 0; n < (std::size_t{1} << pairs); ++n) {
    std::string key;
    for (int p = 0; p < pairs; ++p) key += forms[static_cast<std::size_t>(p)][(n >> p) & 1];
    std::string plain;
    while (plain.size() < key.size()) plain += bytes_of(draw());
    keys.colliding.push_back(std::move(key));
    keys.ordinary.push_back(std::move(plain));
  }
  return keys;
}

// ---- the table

// The least of a few runs, so that a loaded machine's pauses weigh on neither side.
double seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The least time of each of two calls over runs taken in turn, so that a busy spell of the machine slows both.
std::pair<double, double> least_seconds_in_turn(const std::function<void()>& first,
                                                const std::function<void()>& second) {
  std::pair<double, double> least{1e9, 1e9};
  for (int i = 0; i < 7; ++i) {
    least.first = std::min(least.first, seconds(first));
    least.second = std::min(least.second, seconds(second));
  }
  return least;
}

struct Row {
  const char* name;
  // Fills the set through its call with these keys; returns the keys as the call gives them back, in order.
  std::function<Keys(const Keys&)> call;
  // The keys the call gives back for these keys, in order.
  std::function<Keys(const Keys&)> expected;
  bool std_hash_keys;  // std::hash multicollisions, else sign ids in one FNV-1a bucket
};

Keys same(const Keys& keys) { return keys; }

Keys sorted(const Keys& keys) {
  Keys out = keys;
  std::sort(out.begin(), out.end());
  return out;
}

std::string sign_text(const Keys& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::string id = ids[i];
    if (i % 2) std::transform(id.begin(), id.end(), id.begin(), ::toupper);  // one id in two upper-cased
    text += "see zizizirirav://sign/" + id + " and ";
  }
  for (std::size_t i = 0; i < ids.size(); i += 7) text += "again zizizirirav://sign/" + ids[i] + " ";
  return text;
}

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(KeyedSets, CollidingKeysCostAsOrdinaryOnesAndComeOutOnceInOrder) {
  namespace alarms = kestrin::alarm_mirror;
  const std::vector<Row> rows = {
      {"sign_link_ids", [](const Keys& ids) { return kestrin::sign_requests::ids(sign_text(ids)); }, same, false},
      {"ChatHistory: add, then messages",
       [](const Keys& ids) {
         const auto history = kestrin::ChatHistory::create();
         for (const auto& id : ids) history->add(kestrin::ChatMessage{id, "from_session", "hello", 1});
         for (const auto& id : ids) EXPECT_FALSE(history->add(kestrin::ChatMessage{id, "from_session", "again", 2}));
         Keys out;
         for (const auto& m : history->messages()) out.push_back(m.id);
         return out;
       },
       sorted,  // one second: by id
       true},
      {"gates_grouped, by label",
       [](const Keys& labels) {
         std::vector<kestrin::Gate> gates;
         for (int round = 0; round < 2; ++round) {
           for (const auto& label : labels) {
             kestrin::Gate g;
             g.system = "s";
             g.system_label = label;
             gates.push_back(g);
           }
         }
         Keys out;
         for (const auto& group : kestrin::owner_screens::gates_grouped(gates)) {
           EXPECT_EQ(group.gates.size(), 2u);
           out.push_back(group.label);
         }
         std::sort(out.begin(), out.end());  // the groups come in the screen's order of labels
         return out;
       },
       sorted, true},
      {"photo_review_decisions, the approved ids",
       [](const Keys& ids) {
         std::vector<kestrin::GateImage> images;
         for (const auto& id : ids) images.push_back(kestrin::GateImage{id, "u", "c", true});
         Keys approved(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 2));
         Keys out;
         for (const auto& d : kestrin::owner_screens::photo_review_decisions(images, approved))
           out.push_back(d.id + (d.decision == "approve" ? "+" : "-"));
         return out;
       },
       [](const Keys& ids) {
         Keys out;
         for (std::size_t i = 0; i < ids.size(); ++i) out.push_back(ids[i] + (i < ids.size() / 2 ? "+" : "-"));
         return out;
       },
       true},
      {"alarm_mirror_plan, by key",
       [](const Keys& keys) {
         std::vector<kestrin::DeviceAlarm> listed;
         for (int round = 0; round < 2; ++round) {
           for (std::size_t i = 0; i < keys.size(); ++i) {
             kestrin::DeviceAlarm a;
             a.key = keys[i];
             a.title = "t";
             a.remind_ms = 2'000'000'000'000 + static_cast<std::int64_t>(i);
             listed.push_back(a);
           }
         }
         Keys out;
         for (const auto& a : alarms::plan(listed, 1'900'000'000'000)) out.push_back(a.key);
         return out;
       },
       [](const Keys& keys) {
         return Keys(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), alarms::MAX_ALARMS)));
       },
       true},
      {"people_parse: the audit's names",
       [](const Keys& keys) {
         std::string json = R"({"principals":[)";
         for (std::size_t i = 0; i < keys.size(); ++i)
           json += (i ? "," : "") + std::string(R"({"pubkey":)") + json_text(keys[i]) + R"(,"label":"p)" +
                   std::to_string(i) + "\"}";
         json += R"(],"audit":[)";
         for (std::size_t i = 0; i < keys.size(); ++i)
           json += (i ? "," : "") + std::string(R"({"action":"grant","subject":)") + json_text(keys[i]) + "}";
         json += "]}";
         Keys out;
         for (const auto& line : kestrin::app::people::parse(json).audit) out.push_back(line.who);
         return out;
       },
       [](const Keys& keys) {
         Keys out;
         for (std::size_t i = 0; i < keys.size(); ++i) out.push_back("p" + std::to_string(i));
         return out;
       },
       false},  // text keys: the bytes of the other set do not go into JSON
  };

  std::mt19937_64 draw(76);
  // Sign ids: the table the set once reserved for a text of this length, all in one of its buckets.
  constexpr std::size_t kIds = 1000;
  std::unordered_set<int> sized;
  sized.reserve(sign_text(ordinary_ids(kIds, draw)).size() / 55);
  const KeySets sign_ids{one_bucket_ids(kIds, sized.bucket_count(), draw), ordinary_ids(kIds, draw)};
  const KeySets texts = multicollisions(10, draw);
#if defined(__GLIBCXX__)
  const std::size_t one_hash = std::hash<std::string_view>{}(texts.colliding.front());
  for (const auto& k : texts.colliding) ASSERT_EQ(std::hash<std::string_view>{}(k), one_hash) << "the fixture collides";
#endif

  for (const Row& row : rows) {
    const KeySets& keys = row.std_hash_keys ? texts : sign_ids;
    EXPECT_EQ(row.call(keys.colliding), row.expected(keys.colliding)) << row.name;
    EXPECT_EQ(row.call(keys.ordinary), row.expected(keys.ordinary)) << row.name;
    const auto [colliding, ordinary] =
        least_seconds_in_turn([&] { row.call(keys.colliding); }, [&] { row.call(keys.ordinary); });
    EXPECT_LE(colliding, 10 * ordinary + 0.002) << row.name << ": " << colliding << " s against " << ordinary << " s";
  }
}

// The kit's hash itself: a key drawn per process, equal texts equal, and the folded form blind to ASCII case only.
TEST(KeyedSets, TheKitHashFoldsAsciiCaseOnlyWhereAsked) {
  namespace kit = vesk::kit;
  EXPECT_EQ(kit::keyed_hash("abc"), kit::keyed_hash(std::string("abc")));
  EXPECT_NE(kit::keyed_hash("abc"), kit::keyed_hash("ABC"));
  const std::string long_text(200, 'Q');
  std::string lowered(200, 'q');
  EXPECT_EQ(kit::keyed_hash_ascii_folded(long_text), kit::keyed_hash_ascii_folded(lowered));
  EXPECT_EQ(kit::keyed_hash_ascii_folded(long_text), kit::keyed_hash(lowered));
  EXPECT_NE(kit::keyed_hash_ascii_folded("\xC3\x89"), kit::keyed_hash_ascii_folded("\xC3\xA9"));
  EXPECT_TRUE(kit::EqualAsciiFolded{}("aBc-9", "AbC-9"));
  EXPECT_FALSE(kit::EqualAsciiFolded{}("abc", "abcd"));
  kit::KeyedSet<std::string> set{"one", "two"};
  EXPECT_TRUE(set.contains(std::string_view("one")));
  EXPECT_FALSE(set.contains(std::string_view("three")));
}

}  // namespace
