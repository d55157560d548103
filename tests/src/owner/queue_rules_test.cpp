// The queue records and the queue screen's rules: pick order, deferral, park and stall reasons, wordings.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "src/json_text.h"
#include "src/owner/owner_screens.h"
#include "src/owner/queues.h"

namespace {

using namespace kestrin;
using namespace kestrin::owner_screens;

// 2026-03-01T12:00:00Z
constexpr int64_t kNow = 1'772'366'400'000;
// The two ends of the 64-bit range feed the span tests below, where their difference no longer
// fits into an int64_t.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// The defaults describe a plain task in pool "p" that is neither ready, dated, deferred nor
// interactive, so a row spells out only what it tests. The arguments go by position: deferred is
// the fifth, after created.
QueueTask task(std::string id, bool ready = false, std::string priority = "", std::optional<std::string> created = {},
               std::optional<std::string> deferred = {}, bool interactive = false, std::string pool = "p") {
  QueueTask t;
  t.id = std::move(id);
  t.pool = std::move(pool);
  t.priority = std::move(priority);
  t.created_at = std::move(created);
  t.ready = ready;
  t.deferred_until = std::move(deferred);
  t.interactive = interactive;
  return t;
}

std::vector<std::string> ids(const std::vector<QueueTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.id);
  return out;
}

// Gives "ok" or the error text, so that good and bad input can be compared alike. A JSON error
// yields its bare detail, another kind its display text.
std::string outcome(std::string_view text) {
  try {
    from_json<QueuesOverview>(text);
    return "ok";
  } catch (const KestrinError& e) {
    const auto* json = std::get_if<KestrinError::Json>(&e.value);
    return json ? json->detail : e.display();
  }
}

// A missing member takes its default and an unknown one is ignored, but a member of the wrong type
// fails the whole read.
TEST(QueueRecords, ReadLenientlyAboutAbsenceStrictlyAboutTypes) {
  EXPECT_EQ(from_json<QueuesOverview>("{}"), QueuesOverview{});
  // Covers an empty pool, the unknown member "extra" and a null deferred_until, which reads as
  // absent. A null is not accepted everywhere: the first row below refuses it for ready.
  const auto o = from_json<QueuesOverview>(
      R"({"now":"n","pools":[{},{"pool":"heal","round_minutes":30,"ready":2,"systems":["a"],"extra":[{}]}],)"
      R"("tasks":[{"id":"t1"},{"id":"t2","deferred_until":null,"ready":true,"interactive":true}]})");
  ASSERT_EQ(o.pools.size(), 2u);
  EXPECT_EQ(o.pools[0], QueuePool{});
  EXPECT_EQ(o.pools[1].round_minutes, 30);
  EXPECT_EQ(o.pools[1].systems, std::vector<std::string>{"a"});
  // The last argument is "" because the record names no pool, while the helper would otherwise
  // fill in "p".
  EXPECT_EQ(o.tasks[0], task("t1", false, "", {}, {}, false, ""));
  EXPECT_TRUE(o.tasks[1].ready && o.tasks[1].interactive && !o.tasks[1].deferred_until);

  const std::pair<std::string, std::string> rows[] = {
      {R"({"tasks":[{"ready":null}]})", "invalid type: null, expected a boolean"},
      {R"({"pools":[{"round_minutes":30.0}]})", "invalid type: floating point, expected i32"},
      {R"({"pools":[{"round_minutes":2147483648}]})", "invalid value: integer out of range, expected i32"},
      {R"({"pools":[{"systems":[1]}]})", "invalid type: integer, expected a string"},
      {R"({"now":"a","now":"b"})", "duplicate field `now`"},
      {R"({"tasks":[]} x)", "trailing characters"},
      {"{\"pools\":[\n{\"ready\":\"1\"}]}", "invalid type: string, expected i32 at line 2, column 10"},
  };
  for (const auto& [text, want] : rows) {
    const std::string got = outcome(text);
    // Compares only the beginning, because a message may go on with its position in the text; the
    // last row spells that position out.
    EXPECT_TRUE(got.starts_with(want)) << text << "\n  got:  " << got;
  }
}

// Case is ignored but blanks are not trimmed, so "High" ranks 1 and " HIGH" falls to 4, the rank
// of unknown and empty words.
TEST(QueueRules, PriorityRanks) {
  const std::pair<std::string, int> rows[] = {
      {"CRITICAL", 0}, {"critical", 0}, {"high", 1}, {"High", 1}, {"HIGH", 1}, {" HIGH", 4},
      {"medium", 2},   {"LoW", 3},      {"URGENT", 4}, {"", 4},
  };
  for (const auto& [word, rank] : rows) EXPECT_EQ(queues::priority_rank(word), rank) << word;
}

// "ready-low" comes first despite its low priority, since ready outweighs rank. Within a rank a
// task without a date precedes a dated one, and "2026-01" precedes "2026-01-01". Equal tasks keep
// their input order, as same-1 and same-2 show.
TEST(QueueRules, PickOrderIsReadyThenRankThenOldestAndStable) {
  const std::vector<QueueTask> tasks = {
      task("dated", false, "high", "2026-02-01T00:00:00Z"),
      task("undated", false, "HIGH"),
      task("ready-low", true, "low", "2026-03-01T00:00:00Z"),
      task("urgent", false, "URGENT"),
      task("low", false, "LOW"),
      task("same-1", false, "medium", "2026-01-01"),
      task("same-2", false, "Medium", "2026-01-01"),
      task("prefix", false, "medium", "2026-01"),
  };
  EXPECT_EQ(ids(queues::sorted(tasks)), (std::vector<std::string>{"ready-low", "undated", "dated", "prefix", "same-1",
                                                                   "same-2", "low", "urgent"}));
}

TEST(QueueRules, PoolTasksSplitShownFromDeferred) {
  const std::vector<QueueTask> tasks = {
      task("later", false, "", {}, "2026-03-01T14:00:00Z"),
      task("ready-future", true, "", {}, "2026-03-02T00:00:00Z"),
      task("soon", false, "high", {}, "2026-03-01T12:30:00Z"),
      task("past", false, "", {}, "2026-03-01T11:00:00Z", true),
      task("bad-instant", false, "", {}, "soon"),
      task("other-pool", true, "", {}, {}, false, "P"),
      task("eq-1", false, "low", {}, "2026-03-01T13:00:00Z"),
      task("eq-2", false, "low", {}, "2026-03-01T13:00:00Z"),
  };
  // A ready task is shown even if its deferral lies ahead, and so is one whose deferral has passed
  // or cannot be read. The deferred list comes out soonest first: 12:30, then 13:00 twice in input
  // order, then 14:00.
  const PoolTasks p = queue_pool_tasks("p", tasks, kNow);
  EXPECT_EQ(ids(p.shown), (std::vector<std::string>{"ready-future", "past", "bad-instant"}));
  EXPECT_EQ(ids(p.deferred), (std::vector<std::string>{"soon", "eq-1", "eq-2", "later"}));
  // Pool names must match exactly. "P " with a blank finds nothing, and "P" finds only its own
  // task, not those of "p".
  const PoolTasks none = queue_pool_tasks("P ", tasks, kNow);
  EXPECT_TRUE(none.shown.empty() && none.deferred.empty());
  EXPECT_EQ(ids(queue_pool_tasks("P", tasks, kNow).shown), std::vector<std::string>{"other-pool"});
}

TEST(QueueRules, DeferralAndParkReasons) {
  // Deferral needs an instant strictly later than now: 12:00:30 still counts and reads "0m"
  // because minutes round down, while 12:00:00 does not. An instant with a blank in place of the T
  // is unreadable and leaves the task merely held. A ready task has no reason at all.
  const std::tuple<QueueTask, bool, std::optional<std::string>> rows[] = {
      {task("r", true, "", {}, "2026-03-02T00:00:00Z"), false, std::nullopt},
      {task("d", false, "", {}, "2026-03-01T12:04:00Z"), true, "deferred in 4m"},
      {task("d30s", false, "", {}, "2026-03-01T12:00:30Z"), true, "deferred in 0m"},
      {task("now", false, "", {}, "2026-03-01T12:00:00Z"), false, "held"},
      {task("past-i", false, "", {}, "2026-03-01T11:00:00Z", true), false, "needs a session"},
      {task("unreadable", false, "", {}, "2026-03-01 13:00:00Z"), false, "held"},
      {task("plain"), false, "held"},
  };
  for (const auto& [t, deferred, reason] : rows) {
    EXPECT_EQ(queues::is_deferred(t, kNow), deferred) << t.id;
    EXPECT_EQ(queues::park_reason(t, kNow), reason) << t.id;
  }
}

// The rows fit a limit of twice the round minutes plus five, with the minutes raised to at least
// 1: 10 gives 25 minutes, 0 and -5 give 7. A reason appears only beyond the limit, not at it.
// Without ready tasks there is no stall, even if no round was recorded.
TEST(QueueRules, StallReasons) {
  auto pool = [](int32_t ready, int32_t minutes, std::optional<std::string> last,
                 std::optional<std::string> oldest = std::nullopt) {
    QueuePool p;
    p.ready = ready;
    p.round_minutes = minutes;
    p.last_round_at = std::move(last);
    p.oldest_ready_at = std::move(oldest);
    return p;
  };
  // The rows with 30 minutes had a round 5 minutes ago, within their limit, so only the age of the
  // oldest ready task can give a reason. It must exceed one day: exactly 24 hours gives none, one
  // millisecond more gives "24h".
  const std::pair<QueuePool, std::optional<std::string>> rows[] = {
      {pool(0, 10, std::nullopt), std::nullopt},
      {pool(-1, 10, std::nullopt), std::nullopt},
      {pool(1, 10, std::nullopt), "no round recorded"},
      {pool(1, 10, "yesterday"), "no round recorded"},
      {pool(1, 10, "2026-03-01T11:35:00Z"), std::nullopt},                  // exactly 1,500,000 ms ago
      {pool(1, 10, "2026-03-01T11:34:59.999Z"), "no round for 25m"},        // one millisecond more
      {pool(1, 0, "2026-03-01T11:53:00Z"), std::nullopt},                   // 420,000 ms: the limit of 1 minute
      {pool(1, -5, "2026-03-01T11:52:59.999Z"), "no round for 7m"},
      {pool(1, 30, "2026-03-01T11:55:00Z", "2026-02-26T12:00:00Z"), "oldest ready 3d"},
      {pool(1, 30, "2026-03-01T11:55:00Z", "2026-02-28T12:00:00Z"), std::nullopt},  // exactly one day
      {pool(1, 30, "2026-03-01T11:55:00Z", "2026-02-28T11:59:59.999Z"), "oldest ready 24h"},
      {pool(1, 30, "2026-03-01T11:55:00Z", "long ago"), std::nullopt},
      // The limit in 64 bits is 257,698,037,940,000 ms; a 32-bit product would wrap and read "no round for 4m".
      {pool(1, std::numeric_limits<int32_t>::max(), "2026-03-01T11:56:00Z"), std::nullopt},
  };
  for (const auto& [p, want] : rows) EXPECT_EQ(queues::stall_reason(p, kNow), want) << p.last_round_at.value_or("-");
}

TEST(QueueRules, Wordings) {
  // Each unit is cut off, not rounded. Minutes run up to one hour, hours up to 48, then days
  // begin, so 47h is followed by 2d. A negative span reads as "0m".
  const std::pair<queues::SpanMs, std::string> spans[] = {
      {-1, "0m"},       {0, "0m"},          {59'999, "0m"},       {60'000, "1m"},
      {3'599'999, "59m"}, {3'600'000, "1h"}, {172'799'999, "47h"}, {172'800'000, "2d"},
  };
  for (const auto& [span, want] : spans) EXPECT_EQ(queues::short_span(span), want) << static_cast<int64_t>(span);

  EXPECT_EQ(queue_ago(kNow - 90 * 60'000, kNow), "1h");
  EXPECT_EQ(queue_ago(kNow - 47 * 3'600'000, kNow), "47h");
  EXPECT_EQ(queue_ago(kNow - 48 * 3'600'000, kNow), "2d");
  EXPECT_EQ(queue_ago(kNow + 5, kNow), "0m");
  // The distance is 2^64 - 1 ms, about twice what an int64_t can hold, so the subtraction has to
  // be done in a wider type.
  EXPECT_EQ(queue_ago(kI64Min, kI64Max), "213503982334d");  // wrapped: "0m"
  EXPECT_EQ(queue_ago(kI64Max, kI64Min), "0m");
  // The order of the arguments is the reverse of queue_ago: now comes first, then the target. A
  // target at or before now reads "now".
  EXPECT_EQ(queues::in_for(kNow, kNow), "now");
  EXPECT_EQ(queues::in_for(kNow, kNow - 1), "now");
  EXPECT_EQ(queues::in_for(kNow, kNow + 4 * 60'000), "in 4m");
  EXPECT_EQ(queues::in_for(kI64Min, kI64Max), "in 213503982334d");
  EXPECT_EQ(queues::in_for(kI64Max, kI64Min), "now");
}

TEST(QueueRules, PendingSummaryAndPresets) {
  EXPECT_EQ(queue_pending_summary({}, kNow), "NOTHING PENDING");
  // The task is not interactive, yet it counts under "need a session": that number takes in
  // whatever is neither ready nor deferred.
  EXPECT_EQ(queue_pending_summary({task("h")}, kNow),
            "PENDING \u00B7 0 ready \u00B7 1 need a session \u00B7 0 deferred");
  const std::vector<QueueTask> tasks = {
      task("r1", true, "", {}, "2026-03-02T00:00:00Z"), task("r2", true, "", {}, {}, false, "other"),
      task("d", false, "", {}, "2026-03-01T13:00:00Z"), task("past", false, "", {}, "2026-03-01T11:00:00Z"),
      task("i", false, "", {}, {}, true),
  };
  // r1 counts as ready despite its future deferral, and r2 counts although it is in another pool.
  // "past" and "i" make up the 2 that need a session, and only "d" is deferred.
  EXPECT_EQ(queue_pending_summary(tasks, kNow), "PENDING \u00B7 2 ready \u00B7 2 need a session \u00B7 1 deferred");
  EXPECT_EQ(queue_round_presets(), (std::vector<int32_t>{10, 15, 20, 30, 45, 60, 90}));
}

}  // namespace
