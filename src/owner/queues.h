// Work queues: the reader of the instant texts the server sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrin::queues {

// An ISO-8601 instant ("2026-03-01T12:00:00.5+01:00", "...Z") as milliseconds
// since the Unix epoch; none for any text that does not read.
std::optional<int64_t> parse_instant_ms(std::string_view text);

}  // namespace kestrin::queues
