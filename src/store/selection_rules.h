// When the selection follows the frames: a vanished selection's grace period and
// adopting the server's focus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/ffi/codec.h"

namespace kestrin::selection_rules {

struct Disappearance {
  int64_t grace_ms = 4000;
  std::optional<std::string> missing;  // the selection last seen missing from the frame
  int64_t since_ms = 0;                // when `missing` was first seen missing

  // Whether the selection is to be replaced now; keeps the count of how long it has been missing.
  bool should_reselect(const std::optional<std::string>& selection, bool listed, int64_t now_ms);

  bool operator==(const Disappearance&) const = default;
  static constexpr auto fields() {
    using vesk::kit::ffi::Field;
    return std::make_tuple(Field<Disappearance, int64_t>{"grace_ms", &Disappearance::grace_ms},
                           Field<Disappearance, std::optional<std::string>>{"missing", &Disappearance::missing},
                           Field<Disappearance, int64_t>{"since_ms", &Disappearance::since_ms});
  }
};

// Whether the server's focus replaces the selection: only while this client is idle,
// on the narrow layout with no overlay, and has not written its own focus lately.
bool adopt_remote_focus(const std::optional<std::string>& remote_focus, const std::optional<std::string>& selection,
                        bool busy, bool text_focus, bool dictating, int64_t now_ms, int64_t last_activity_ms,
                        int64_t focus_written_ms);

}  // namespace kestrin::selection_rules
