// The queue screen's rules: pick order, deferral, park and stall reasons, the short wordings and the summary.
#include <algorithm>
#include <array>

#include "kit/text/unicode.h"
#include "src/owner/owner_screens.h"
#include "src/owner/queues.h"

namespace kestrin::queues {

namespace {

// kTwoDays is where short_span turns from hours to days; kDay is how long ready work may wait
// before stall_reason reports it, so a wait of 30 hours reads "oldest ready 30h".
constexpr int64_t kMinute = 60'000, kHour = 3'600'000, kTwoDays = 172'800'000, kDay = 86'400'000;

// std::to_string has no overload for __int128, so the digits are taken off the low end and put in
// front: 47 gives "7", then "47". Zero would skip the loop and leave an empty text, hence its own
// line; a negative number would too, so short_span clamps first.
std::string decimal(SpanMs n) {
  if (n == 0) return "0";
  std::string out;
  for (; n > 0; n /= 10) out.insert(out.begin(), static_cast<char>('0' + n % 10));
  return out;
}

std::optional<int64_t> instant(const std::optional<std::string>& text) {
  return text ? parse_instant_ms(*text) : std::nullopt;
}

std::optional<int64_t> deferred_until(const QueueTask& task, int64_t now_ms) {
  if (task.ready) return std::nullopt;
  const auto until = instant(task.deferred_until);
  if (!until || *until <= now_ms) return std::nullopt;
  return until;
}

}  // namespace

int priority_rank(std::string_view priority) {
  static constexpr std::array<std::string_view, 4> kWords{"CRITICAL", "HIGH", "MEDIUM", "LOW"};
  const std::string upper = vesk::kit::unicode::to_upper(priority);
  for (std::size_t i = 0; i < kWords.size(); ++i)
    if (upper == kWords[i]) return static_cast<int>(i);
  return 4;
}

std::vector<QueueTask> sorted(const std::vector<QueueTask>& tasks) {
  // Small keys are sorted instead of whole tasks, and index leads back to the task. The created
  // views point into `tasks`, which must outlive the keys.
  struct Key {
    bool ready;
    int rank;
    std::string_view created;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const QueueTask& t = tasks[i];
    keys.push_back({t.ready, priority_rank(t.priority), t.created_at ? std::string_view(*t.created_at) : "", i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.ready != b.ready) return a.ready;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.created < b.created;
  });
  std::vector<QueueTask> out;
  out.reserve(tasks.size());
  for (const Key& k : keys) out.push_back(tasks[k.index]);
  return out;
}

bool is_deferred(const QueueTask& task, int64_t now_ms) { return deferred_until(task, now_ms).has_value(); }

std::optional<std::string> park_reason(const QueueTask& task, int64_t now_ms) {
  if (task.ready) return std::nullopt;
  if (const auto until = deferred_until(task, now_ms)) return "deferred " + in_for(now_ms, *until);
  return task.interactive ? "needs a session" : "held";
}

// The first hit wins, so old work is reported only while rounds run on time. With a 10 minute
// timer the limit is 10 * 120,000 + 300,000 = 1,500,000 ms, and exactly 25 minutes is still on
// time. A timer of zero or less counts as 1, a limit of 7 minutes.
std::optional<std::string> stall_reason(const QueuePool& pool, int64_t now_ms) {
  if (pool.ready <= 0) return std::nullopt;
  const auto last = instant(pool.last_round_at);
  if (!last) return "no round recorded";
  // Two round timers and five minutes; 64-bit, so that no timer the server sends can overflow it.
  const int64_t limit = int64_t{std::max(pool.round_minutes, 1)} * 120'000 + 300'000;
  if (const SpanMs since = SpanMs{now_ms} - *last; since > limit) return "no round for " + short_span(since);
  if (const auto oldest = instant(pool.oldest_ready_at)) {
    if (const SpanMs waited = SpanMs{now_ms} - *oldest; waited > kDay) return "oldest ready " + short_span(waited);
  }
  return std::nullopt;
}

std::string short_span(SpanMs span_ms) {
  // The division drops the part minute, so 59 min 59 s reads "59m"; 90 minutes give 90 / 60 = "1h"
  // and 2,880 minutes give 2,880 / 1,440 = "2d".
  const SpanMs minutes = std::max<SpanMs>(span_ms / kMinute, 0);
  if (span_ms < kHour) return decimal(minutes) + "m";
  if (span_ms < kTwoDays) return decimal(minutes / 60) + "h";
  return decimal(minutes / 1'440) + "d";
}

std::string in_for(int64_t now_ms, int64_t then_ms) {
  // Widened before the subtraction: the difference of two far apart instants can overflow an
  // int64_t.
  const SpanMs d = SpanMs{then_ms} - now_ms;
  return d <= 0 ? "now" : "in " + short_span(d);
}

}  // namespace kestrin::queues

namespace kestrin::owner_screens {

PoolTasks queue_pool_tasks(std::string_view pool, const std::vector<QueueTask>& tasks, int64_t now_ms) {
  std::vector<QueueTask> mine;
  for (const QueueTask& task : tasks)
    if (task.pool == pool) mine.push_back(task);
  PoolTasks out;
  // Sorting comes before the split, so `shown` keeps the pick order, and so do tasks deferred to
  // the same time.
  for (QueueTask& task : queues::sorted(mine)) {
    (queues::is_deferred(task, now_ms) ? out.deferred : out.shown).push_back(std::move(task));
  }
  std::stable_sort(out.deferred.begin(), out.deferred.end(), [](const QueueTask& a, const QueueTask& b) {
    return *a.deferred_until < *b.deferred_until;  // every deferred task has one
  });
  return out;
}

std::string queue_ago(int64_t then_ms, int64_t now_ms) {
  return queues::short_span(queues::SpanMs{now_ms} - then_ms);
}

std::string queue_pending_summary(const std::vector<QueueTask>& tasks, int64_t now_ms) {
  if (tasks.empty()) return "NOTHING PENDING";
  std::size_t ready = 0, deferred = 0;
  for (const QueueTask& task : tasks) {
    if (task.ready) ++ready;
    else if (queues::is_deferred(task, now_ms)) ++deferred;
  }
  // A ready task is not tested for deferral, so no task is counted twice and this cannot wrap
  // below zero: of 5 tasks with 2 ready and 1 deferred, 2 are left.
  const std::size_t rest = tasks.size() - ready - deferred;
  return "PENDING \u00B7 " + std::to_string(ready) + " ready \u00B7 " + std::to_string(rest) +
         " need a session \u00B7 " + std::to_string(deferred) + " deferred";
}

std::vector<int32_t> queue_round_presets() { return {10, 15, 20, 30, 45, 60, 90}; }

}  // namespace kestrin::owner_screens
