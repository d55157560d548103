// The reader of the ISO-8601 instants the server writes, shared by the session list's age wording and the
// owner screens' gate and queue rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrin {

// An ISO-8601 instant ("2026-03-01T12:00:00.5+01:00", "...Z") as milliseconds
// since the Unix epoch; none for any text that does not read.
std::optional<int64_t> parse_instant_ms(std::string_view text);

}  // namespace kestrin
