// The machine card's words: every fixed string, the line for each state of the developer machine, the login line
// for a computer without the app, and when to sync next. Pure: no clock, file or network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/principal/machine_card.api.h"
#include "src/principal/principal_ssh.api.h"

namespace kestrin {

MachineCopy machine_copy();
// None for NotDeveloper: no card.
std::optional<std::string> machine_line(const DevMachineState& state, bool terminal_here, bool terminal_in_app);
// The curl line that fetches the login program and runs it with "mosh" and the trimmed address as one shell word
// (left out when it is empty or holds a blank or an apostrophe).
std::string vesk_login_line(const std::string& email);
// Twenty seconds while something may change soon; for Ready two hours before the certificate ends, within one and
// thirty minutes; thirty minutes otherwise.
std::int64_t machine_next_sync_ms(const DevMachineState& state, std::int64_t now_secs, bool others_waiting);

}  // namespace kestrin
