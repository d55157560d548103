// Work queues: the rules the queue screen draws with (pick order, deferral, park and stall reasons, short time
// wordings), over the instants `parse_instant_ms` reads. Every rule is pure: the time comes as an argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/model/instant.h"
#include "src/owner/queues.api.h"

namespace kestrin::queues {

// A span or a difference of two instants in milliseconds, exact for any two signed 64-bit instants.
__extension__ using SpanMs = __int128;

// CRITICAL 0, HIGH 1, MEDIUM 2, LOW 3 in any letter case (no trimming); anything else 4.
int priority_rank(std::string_view priority);
// Ready first, then priority, then oldest: the order the pool picks in (stable).
std::vector<QueueTask> sorted(const std::vector<QueueTask>& tasks);
// Not ready and held back until a readable instant strictly after now_ms.
bool is_deferred(const QueueTask& task, int64_t now_ms);
// Why a task waits: none when ready, "deferred in 4m", "needs a session" or "held".
std::optional<std::string> park_reason(const QueueTask& task, int64_t now_ms);
// Why a pool with ready work looks stuck: "no round recorded", "no round for 25m", "oldest ready 3d", or none.
std::optional<std::string> stall_reason(const QueuePool& pool, int64_t now_ms);
// A span as "59m", "47h" or "2d" (hours below 48, days from 48 hours); a negative span reads "0m".
std::string short_span(SpanMs span_ms);
// "in " and the short span until then_ms, or "now" when it is due.
std::string in_for(int64_t now_ms, int64_t then_ms);

}  // namespace kestrin::queues
