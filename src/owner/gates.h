// Gates: the decisions the box's systems put to the owner. Opening the session that talks a gate through is
// KestrinApi::open_gate_session (gates.cpp); answering one is KestrinApi::answer_gate_with (gate_answer.cpp).
#pragma once

#include <cstdint>

#include "src/api/kestrin_api.h"
#include "src/owner/gates.api.h"

namespace kestrin::gates {

// The pause after the failed attempt `attempt` before the next: min(attempt × 2000, 8000) ms.
std::int64_t answer_retry_delay_ms(std::uint32_t attempt);

}  // namespace kestrin::gates
