// The alarm mirror's records (lenient and strict readings, the saved plan, the ring log) and its plan and ring
// rules, with the times at both ends of the 64-bit range.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "src/json_text.h"
#include "src/notify/alarm_mirror.h"
#include "tests/support/api_fakes.h"

namespace kestrin {
namespace {

namespace am = alarm_mirror;

// The two ends of the time range show whether a rule's arithmetic holds there: subtracting 30
// minutes from the lowest value directly would be signed overflow, which C++ leaves undefined.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The title defaults to a non-blank text because plan() drops alarms whose title is blank; a test
// that wants that case passes its own title.
DeviceAlarm alarm(std::string key, std::int64_t remind_ms, std::string title = "T") {
  DeviceAlarm a;
  a.key = std::move(key);
  a.title = std::move(title);
  a.remind_ms = remind_ms;
  return a;
}

// Keeps order and repeats, so one comparison checks sorting and duplicates together.
std::vector<std::string> keys(const std::vector<DeviceAlarm>& alarms) {
  std::vector<std::string> out;
  for (const auto& a : alarms) out.push_back(a.key);
  return out;
}

// An error of another kind gives false, so callers check that the reading itself was refused.
bool is_json_error(const std::function<void()>& call) {
  const KestrinError e = kestrin_test::kestrin_error_of(call);
  return std::holds_alternative<KestrinError::Json>(e.value);
}

// ---- readings

TEST(AlarmMirrorReading, UnreadableAlarmsAreDroppedAlone) {
  const auto mirror = from_json<AlarmMirror>(
      R"({"generated_ms":5,"horizon_ms":6,"hours":96,"count":3,"x":[1],"alarms":[)"
      R"({"key":"a","title":"A","remind_ms":1},{"key":"b","remind_ms":"2"},{"key":"c","remind_ms":3}]})");
  // The stated count is taken as it stands: it remains 3 although only two of the three alarms
  // could be read.
  EXPECT_EQ(mirror.generated_ms, 5);
  EXPECT_EQ(mirror.horizon_ms, 6);
  EXPECT_EQ(mirror.count, 3);
  EXPECT_EQ(keys(mirror.alarms), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(from_json<AlarmMirror>("{}"), AlarmMirror{});
  // In the array form the fourth place is count, after generated_ms, horizon_ms and hours. The
  // members left out keep their defaults, and spaces around the text are allowed.
  EXPECT_EQ(from_json<AlarmMirror>(" [1,2,3,4] ").count, 4);
}

TEST(AlarmMirrorReading, WholeAnswerRefusals) {
  // The list itself must be an array, so null does not pass for an empty one. 2147483648 is one
  // past the largest 32-bit integer.
  for (const char* text : {R"({"alarms":null})", R"({"alarms":{}})", R"({"hours":1,"hours":2})",
                           R"({"alarms":[]} x)", R"({"count":2147483648})", R"({"hours":1.5})"})
    EXPECT_TRUE(is_json_error([&] { from_json<AlarmMirror>(text); })) << text;
}

TEST(AlarmMirrorReading, OneAlarmByItsRules) {
  struct Row {
    const char* element;
    std::optional<DeviceAlarm> want;
  };
  // Missing keys leave defaults, which is why the second alarm has an empty key and time 0. Null
  // is accepted for the optional location and ring_on but not for title. The array form has 15
  // places, and a sixteenth element refuses the alarm even when it is null.
  DeviceAlarm only = alarm("k", 7, "T");
  DeviceAlarm second = alarm("", 0, "second");
  DeviceAlarm full = alarm("k", 7, "t");
  full.item_id = "i";
  full.occurrence = "o";
  full.kind = "alarm";
  full.body = "b";
  full.level = "warning";
  full.starts_ms = 8;
  full.all_day = true;
  full.location = "here";
  full.has_session_launch = true;
  full.snoozed = true;
  full.snooze_count = 2;
  full.ring_on = "phone";
  DeviceAlarm located = only;
  const Row rows[] = {
      {R"({"key":"k","title":"T","remind_ms":7})", only},
      {R"({"key":"k","title":"T","remind_ms":7,"location":null,"ring_on":null,"other":{"a":[]}})", located},
      {R"({"title":null})", std::nullopt},
      {R"({"title":"first","title":"second"})", second},
      {R"({"remind_ms":1.5})", std::nullopt},
      {R"({"remind_ms":9223372036854775808})", std::nullopt},
      {R"({"snooze_count":2147483648})", std::nullopt},
      {R"({"all_day":1})", std::nullopt},
      {R"({"location":5})", std::nullopt},
      {R"(["k","i","o","alarm","t","b","warning",7,8,true,"here",true,true,2,"phone"])", full},
      {R"(["k","i","o","alarm","t","b","warning",7,8,true,"here",true,true,2,"phone",null])", std::nullopt},
      {R"(["k","",null])", std::nullopt},
      {"5", std::nullopt},
  };
  for (const auto& r : rows) {
    // The element is put into an otherwise valid mirror, so a refused one shows as an empty list
    // and not as an error.
    const auto mirror = from_json<AlarmMirror>(std::string(R"({"alarms":[)") + r.element + "]}");
    const auto got = mirror.alarms.empty() ? std::nullopt : std::optional<DeviceAlarm>(mirror.alarms[0]);
    EXPECT_EQ(got, r.want) << r.element;
  }
}

TEST(AlarmMirrorReading, AckWithAnUnreadableAlarmKeepsTheRest) {
  // The nested alarm is read leniently and the ack around it strictly. A 5 in its place just
  // leaves no alarm, and a repeated key inside it takes the last value, whereas a repeated key on
  // the ack itself is an error.
  const auto ack = from_json<AlarmAck>(R"({"key":"k","action":"stop","until_ms":9,"by_device":"d","alarm":5})");
  EXPECT_EQ(ack.key, "k");
  EXPECT_EQ(ack.action, "stop");
  EXPECT_EQ(ack.until_ms, 9);
  EXPECT_EQ(ack.by_device, "d");
  EXPECT_EQ(ack.alarm, std::nullopt);
  EXPECT_EQ(from_json<AlarmAck>(R"({"alarm":null})"), AlarmAck{});
  EXPECT_EQ(from_json<AlarmAck>(R"({"alarm":{"key":"r","key":"s"}})").alarm->key, "s");
  EXPECT_TRUE(is_json_error([] { from_json<AlarmAck>(R"({"key":"a","key":"b"})"); }));
  EXPECT_TRUE(is_json_error([] { from_json<AlarmAck>(R"({"action":5})"); }));
}

// ---- saved plan and ring log

TEST(SavedPlan, ExactTextAndRoundTrip) {
  // The saved text writes the members in a fixed order, with null for an absent optional value,
  // and escapes the quotes in the title. Changing a name or the order breaks this comparison.
  DeviceAlarm a = alarm("k:1", 5, "Tea \"now\"");
  a.snooze_count = -3;
  EXPECT_EQ(am::save({a}),
            R"([{"key":"k:1","item_id":"","occurrence":"","kind":"","title":"Tea \"now\"","body":"","level":"",)"
            R"("remind_ms":5,"starts_ms":0,"all_day":false,"location":null,"has_session_launch":false,)"
            R"("snoozed":false,"snooze_count":-3,"ring_on":null}])");
  EXPECT_EQ(am::save({}), "[]");
  DeviceAlarm b = alarm("k:1", kMin, "");
  b.location = "x";
  b.ring_on = "computer";
  // The same alarm appears twice and the times are out of order, because saving and loading must
  // neither sort nor remove duplicates; that is the work of plan().
  const std::vector<DeviceAlarm> plan = {a, b, a};
  EXPECT_EQ(am::load(am::save(plan)), plan);
  EXPECT_EQ(am::load(" " + am::save(plan) + "\n"), plan);
  // Loading never reports an error to the caller here: text that is not one whole array gives an
  // empty plan. Inside an array only the unreadable elements are lost, as the next check shows
  // with a and b.
  for (const char* text : {"", "[", "{}", "[1]", "[] []", "null", R"({"alarms":[]})"})
    EXPECT_TRUE(am::load(text).empty()) << text;
  EXPECT_EQ(keys(am::load(R"([1,{"key":"a"},"x",{"key":1},null,["b"],true])")), (std::vector<std::string>{"a", "b"}));
}

TEST(RingLog, ReadingIsAllOrNothing) {
  // An entry may be an object, where unknown keys are ignored, or an array of exactly two. Both
  // members are required, unlike in an alarm, and a single bad entry empties the whole log.
  EXPECT_EQ(am::log_of(R"([{"item_id":"i","at_ms":5,"x":1},["j",6]])"),
            (std::vector<Rung>{{"i", 5}, {"j", 6}}));
  for (const char* text : {"", R"([{"item_id":"i","at_ms":5},{"item_id":"j"}])", R"([{"at_ms":5}])",
                           R"([{"item_id":"i","at_ms":"5"}])", R"([{"item_id":"i","at_ms":5}] x)", "{}", "[",
                           R"([["i"]])", R"([["i",5,6]])"})
    EXPECT_TRUE(am::log_of(text).empty()) << text;
}

// ---- rules

TEST(AlarmPlan, UsableDedupedSortedAndCut) {
  // The floor is 10,000,000 - 1,800,000 = 8,200,000 and counts as inside, so edge would stay and
  // gone is one millisecond too old. Blank keys and blank titles are dropped. Keys are compared
  // untrimmed, so " edge " is an alarm of its own, and of two equal keys the later entry wins.
  // Sorting is by time and then by key, which puts a:2 before b:1.
  const std::int64_t now = 10'000'000;
  const auto kept = am::plan({alarm("edge", 8'200'000), alarm("gone", 8'199'999), alarm("later", 10'000'001),
                              alarm("   ", 9'000'000), alarm("tab", 9'000'000, "\t"), alarm(" edge ", 9'100'000),
                              alarm("b:1", 9'500'000), alarm("a:2", 9'500'000), alarm("edge", 9'900'000, "new")},
                             now);
  EXPECT_EQ(keys(kept), (std::vector<std::string>{" edge ", "a:2", "b:1", "edge", "later"}));
  EXPECT_EQ(kept[3].title, "new");
  // The floor here is below zero, so time 0 is dropped by a rule of its own and not for its age.
  EXPECT_EQ(keys(am::plan({alarm("zero", 0), alarm("one", 1)}, 1'000'000)), (std::vector<std::string>{"one"}));
  // The floor is exact at the ends of the range: now − 30 minutes does not wrap past i64 max.
  EXPECT_EQ(keys(am::plan({alarm("zero", 0), alarm("one", 1)}, kMin)), (std::vector<std::string>{"one"}));
  EXPECT_EQ(keys(am::plan({alarm("max", kMax), alarm("before", kMax - 1'800'001)}, kMax)),
            (std::vector<std::string>{"max"}));

  std::vector<DeviceAlarm> many;
  // The alarms are added latest first. Getting k1 to k120 back shows that the sort comes before
  // the cut to 120, so the ten furthest in the future are the ones lost.
  for (int i = 130; i > 0; --i) many.push_back(alarm("k" + std::to_string(i), now + i));
  const auto cut = am::plan(many, now);
  ASSERT_EQ(cut.size(), 120u);
  EXPECT_EQ(cut.front().key, "k1");
  EXPECT_EQ(cut.back().key, "k120");
}

TEST(AlarmPlan, CancelledAndAnswered) {
  // Compares keys alone: b has a different time in the new plan and still counts as kept. The
  // result follows the old plan's order and repeats, and a key that is only in the new plan plays
  // no part.
  EXPECT_EQ(am::cancelled({alarm("a", 1), alarm("b", 2), alarm("c", 3), alarm("a", 4)}, {alarm("b", 1), alarm("d", 2)}),
            (std::vector<std::string>{"a", "c", "a"}));
  // Answering removes every entry with that key. The alarm that came with the answer goes back in
  // only if it is snoozed and has the answered key, and then by its time: 1 comes before 5. Its
  // blank title does not keep it out.
  const std::vector<DeviceAlarm> plan = {alarm("z", 5), alarm("k", 10), alarm("a", 20), alarm("k", 30)};
  DeviceAlarm rering = alarm("k", 1, "");
  EXPECT_EQ(keys(am::answered(plan, "k", rering)), (std::vector<std::string>{"z", "a"}));
  rering.snoozed = true;
  EXPECT_EQ(keys(am::answered(plan, "k", rering)), (std::vector<std::string>{"k", "z", "a"}));
  EXPECT_EQ(keys(am::answered(plan, "x", rering)), (std::vector<std::string>{"z", "k", "a", "k"}));
  // With nothing to put back, the remaining alarms keep their order even if it is not by time.
  EXPECT_EQ(keys(am::answered({alarm("b", 9), alarm("a", 1)}, "k", std::nullopt)),
            (std::vector<std::string>{"b", "a"}));
}

TEST(AlarmRules, RefreshDue) {
  const std::int64_t now = 50'000'000;
  // Both the last success and the last try count. An hour after a success, a try 900,000 ms ago
  // makes a refresh due, while 899,999 ms does not. A recent try holds it back even when ok is 0,
  // and times ahead of now are never due in these rows.
  const struct {
    std::int64_t ok, tried, now;
    bool due;
  } rows[] = {
      {0, 0, now, true},
      {now - 1'000, 0, now, false},
      {now - 3'600'000, now - 900'000, now, true},
      {now - 3'600'000, now - 899'999, now, false},
      {0, now - 60'000, now, false},
      {now + 5'000, 0, now, false},
      {1, 1, kMin, false},
      {kMin, kMax, kMin, false},
      {1, kMin, kMax, true},
  };
  for (const auto& r : rows) EXPECT_EQ(am::refresh_due(r.ok, r.tried, r.now), r.due) << r.ok << " " << r.tried;
}

TEST(AlarmRules, RingingNowLateAndStyle) {
  // An alarm rings from its time until 30 minutes later, both ends included. With now at
  // 10,000,000 that means reminders from 8,200,000 to 10,000,000. The rows with opposite ends of
  // the range must not wrap into that window.
  const struct {
    std::int64_t remind, now;
    bool rings;
  } rows[] = {
      {8'200'000, 10'000'000, true}, {8'199'999, 10'000'000, false}, {10'000'001, 10'000'000, false},
      {10'000'000, 10'000'000, true}, {kMin, kMin, true},            {kMax, kMax, true},
      {kMin, kMax, false},           {kMax, kMin, false},
  };
  for (const auto& r : rows) EXPECT_EQ(am::rings_now(alarm("k", r.remind), r.now), r.rings) << r.remind;

  const std::string late = "Delivered late: this device was off at 09:50.";
  // Two minutes of delay are let pass: 120,000 ms gives no line and 120,001 does. The clock text
  // is supplied by the caller and put in as given.
  EXPECT_EQ(am::late_line(alarm("k", 1'000'000), 1'120'000, "09:50"), std::nullopt);
  EXPECT_EQ(am::late_line(alarm("k", 1'000'000), 1'120'001, "09:50"), late);
  EXPECT_EQ(am::late_line(alarm("k", kMin), 1'700'000'000'000, "09:50"), late);
  EXPECT_EQ(am::late_line(alarm("k", kMax), kMin, "09:50"), std::nullopt);

  DeviceAlarm a = alarm("k", 1);
  a.kind = "alarm";
  // Only the exact kind "alarm" rings, snoozed or not; "Alarm" with a capital gets the chime like
  // the other kinds.
  EXPECT_EQ(am::ring_style(a), "ring");
  a.snoozed = true;
  EXPECT_EQ(am::ring_style(a), "ring");
  EXPECT_FALSE(am::uses_ring_log(a));
  for (const char* kind : {"reminder", "event", "Alarm", ""}) {
    a.kind = kind;
    EXPECT_EQ(am::ring_style(a), "chime") << kind;
  }
  EXPECT_TRUE(am::uses_ring_log(alarm("k", 1)));
}

TEST(AlarmRules, VolumeGiveUpAndWords) {
  // The volume climbs in a straight line from 0.06 to 0.6 over 60,000 ms and is held at both ends.
  // Halfway, at 30,000 ms, it is 0.06 + 0.54 / 2 = 0.33.
  EXPECT_FLOAT_EQ(am::ring_volume(-5), 0.06f);
  EXPECT_FLOAT_EQ(am::ring_volume(kMin), 0.06f);
  EXPECT_FLOAT_EQ(am::ring_volume(0), 0.06f);
  EXPECT_FLOAT_EQ(am::ring_volume(30'000), 0.33f);
  EXPECT_FLOAT_EQ(am::ring_volume(60'000), 0.6f);
  EXPECT_FLOAT_EQ(am::ring_volume(120'000), 0.6f);
  EXPECT_FLOAT_EQ(am::ring_volume(kMax), 0.6f);
  // Ringing stops at ten minutes exactly, 600,000 ms, not one millisecond before.
  EXPECT_FALSE(am::ring_gives_up(599'999));
  EXPECT_TRUE(am::ring_gives_up(600'000));
  EXPECT_FALSE(am::ring_gives_up(kMin));

  EXPECT_EQ(am::hours_ahead(), 96);
  EXPECT_EQ(am::ack_poll_ms(), 5000);
  EXPECT_EQ(am::snooze_mins(), 9);
  EXPECT_EQ(am::snooze_label(9), "Snooze 9 min");
  EXPECT_EQ(am::snooze_label(-2), "Snooze -2 min");
  EXPECT_EQ(am::tones(), (std::vector<std::string>{"lift", "dawn", "bells", "bowl"}));
  const struct {
    std::optional<std::string> picked;
    const char* tone;
  } tones[] = {{std::nullopt, "lift"}, {"", "lift"}, {"Bells", "lift"}, {"chime", "lift"},
               {"bells", "bells"},    {"bowl", "bowl"}, {" dawn", "lift"}};
  // A pick must match a tone letter for letter. Anything else, including no pick, falls back to
  // lift.
  for (const auto& t : tones) EXPECT_EQ(am::tone(t.picked), t.tone) << t.picked.value_or("(none)");
  const struct {
    const char* platform;
    const char* device_class;
  } classes[] = {{"iOS", "phone"},         {"iPadOS", "phone"},      {"Android", "phone"}, {"ANDROID", "phone"},
                 {"macOS", "computer"},    {"windows", "computer"},  {" ios", "computer"}, {"", "computer"},
                 {"\xc4\xb0os", "computer"}};
  // Case is ignored for ASCII letters, but spaces are not trimmed. The last row begins with a
  // dotted capital I, which must not be folded into a plain i. Unknown platforms count as
  // computers.
  for (const auto& c : classes) EXPECT_EQ(am::device_class(c.platform), c.device_class) << c.platform;
}

TEST(RingLog, HasAndRecord) {
  const std::string log = am::ring_log_record("", "a", 1'000'000, 1'000'000);
  EXPECT_EQ(log, R"([{"item_id":"a","at_ms":1000000}])");
  // An entry matches within 600,000 ms on either side, ends included: one at 1,000,000 covers
  // 400,000 to 1,600,000. An empty item id matches nothing, even an entry that has an empty id.
  // The distance between the two ends of the range must not wrap to a small number.
  const struct {
    std::string log;
    const char* item;
    std::int64_t at;
    bool has;
  } rows[] = {
      {log, "a", 1'600'000, true},   {log, "a", 400'000, true},   {log, "a", 1'600'001, false},
      {log, "a", 399'999, false},    {log, "b", 1'000'000, false}, {log, "", 1'000'000, false},
      {"[{\"item_id\":\"\",\"at_ms\":1}]", "", 1, false},           {"not json", "a", 1'000'000, false},
      {am::ring_log_record("", "a", kMin, kMin), "a", kMax, false},
      {am::ring_log_record("", "a", kMax, kMin), "a", kMax, true},
  };
  for (const auto& r : rows) EXPECT_EQ(am::ring_log_has(r.log, r.item, r.at), r.has) << r.log << " " << r.at;
}

TEST(RingLog, RecordPrunesByAgeAndLength) {
  const std::int64_t now = 500'000'000;
  const std::int64_t two_days = 172'800'000;
  EXPECT_EQ(am::ring_log_record("garbage", "a", now, now), R"([{"item_id":"a","at_ms":500000000}])");
  // The age limit applies to the new entry as well. The cut-off is 500,000,000 - 172,800,000 =
  // 327,200,000, which is still kept, so an entry one millisecond older is never written.
  EXPECT_EQ(am::ring_log_record("[]", "a", now - two_days - 1, now), "[]");
  EXPECT_EQ(am::ring_log_record("[]", "a", now - two_days, now), R"([{"item_id":"a","at_ms":327200000}])");
  // An empty item id adds nothing, but the old entries are still pruned and rewritten, here
  // without the unknown key x.
  EXPECT_EQ(am::ring_log_record(R"([["a",1],{"item_id":"b","at_ms":400000000,"x":0}])", "", 0, now),
            R"([{"item_id":"b","at_ms":400000000}])");
  EXPECT_EQ(am::ring_log_record(R"([["a",1],["a",1]])", "a", 1, kMin), R"([{"item_id":"a","at_ms":1},)"
                                                                         R"({"item_id":"a","at_ms":1},)"
                                                                         R"({"item_id":"a","at_ms":1}])");
  std::string full = "[";
  // Builds a log of 120 entries, i0 to i119. Recording one more makes 121, so i0 is dropped from
  // the front and the new entry stays last.
  for (int i = 0; i < 120; ++i) full += (i ? "," : "") + std::string(R"(["i)") + std::to_string(i) + R"(",)" +
                                        std::to_string(now) + "]";
  full += "]";
  const auto log = am::log_of(am::ring_log_record(full, "new", now, now));
  ASSERT_EQ(log.size(), 120u);
  EXPECT_EQ(log.front().item_id, "i1");
  EXPECT_EQ(log.back().item_id, "new");
}

}  // namespace
}  // namespace kestrin
