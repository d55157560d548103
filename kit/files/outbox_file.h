#pragma once
// The outbox's file: one compact JSON array of entry objects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/value.h"

namespace vesk::kit {

struct OutboxEntry {
  std::string id;
  int64_t created_at = 0;
  json::Value payload;
  std::optional<std::string> last_error;
  bool dead = false;
  bool operator==(const OutboxEntry&) const = default;
};

using OutboxEntries = std::vector<OutboxEntry>;

namespace outbox_file {

// Members in the order id, createdAt, payload, lastError (only when set), dead;
// payload objects sorted by key at every depth.
std::string write(const OutboxEntries& entries);
// The whole text as one array of entries; KitError::Json when it is anything else.
OutboxEntries read(std::string_view text);
// Whether a payload nests shallowly enough for its file to read back.
bool fits_in_file(const json::Value& payload);

}  // namespace outbox_file
}  // namespace vesk::kit
