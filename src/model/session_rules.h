// The session list rules: how a session is classified, filtered, ordered, titled,
// aged and attached to. Plain functions of their arguments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/model/session_prefs.api.h"
#include "src/model/session_rules.api.h"
#include "src/model/state_frame.api.h"

namespace kestrin::session_rules {

// "claude" followed by one or more ASCII digits and nothing else.
bool is_claude_n(std::string_view name);

SessionKind kind(const SessionEntry& entry);

// Whether the entry is listed under these preferences.
bool visible(const SessionEntry& entry, const SessionPrefs& prefs);

// The entries in the list order that `sort_order` selects (stable); the pointers
// are the caller's.
std::vector<const SessionEntry*> order(const std::vector<const SessionEntry*>& entries, const std::string& sort_order,
                                       const std::map<std::string, int64_t>& last_sent,
                                       const std::optional<std::string>& new_session);

// Copies of the entries in the list order that `sort_order` selects; stable,
// so entries the order finds equal keep their frame order.
std::vector<SessionEntry> sort(const std::vector<SessionEntry>& entries, const std::string& sort_order,
                               const std::map<std::string, int64_t>& last_sent,
                               const std::optional<std::string>& new_session);

// The card title: "healer:…" and "pasn:…" for task sessions, else a label that
// is not blank, else the name.
std::string title(const SessionEntry& entry, const std::optional<std::string>& label);

// "12s ago", "5m ago", "3h ago", "2d ago"; the empty text when the instant does not read.
std::string time_ago(const std::string& created_iso, int64_t now_ms);

// The line that attaches to the session from the owner's terminal; the name is
// quoted for the shell.
std::string mosh_command(const SessionEntry& entry);

// The box's SSH host alias in the mosh line.
inline constexpr std::string_view kBoxHostAlias = "box";

bool is_parked_origin(const std::optional<std::string>& origin);
bool is_parked_resolved(const SessionEntry& entry);

// The shell a task session leaves behind: harness "SH" and a task prefix with more after it.
bool is_orphan_shell(const SessionEntry& entry);

// Whether the server may end the session itself.
bool can_kill_remotely_entry(const SessionEntry& entry);

}  // namespace kestrin::session_rules
