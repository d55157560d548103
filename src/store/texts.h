// The texts the session store types into sessions and shows.
#pragma once

#include <string_view>

namespace kestrin::store::texts {

// Typed into a session to have its agent close it down and end itself.
inline constexpr std::string_view kCloseDownPrompt =
    "run the close-down procedure, then terminate this session. Do this even when nothing was left to do. "
    "If this session was handling an email that needs no action, mark it no action yourself.";
// Typed into a session to cancel a close-down.
inline constexpr std::string_view kCloseReset =
    "Don't close down - carry on. The close-down was cancelled from VESK Kestrin (reset); keep working as before.";
inline constexpr std::string_view kCannotForceKill = " ends itself after close-down; it can't be force-killed from here";
inline constexpr std::string_view kPaneLimit = "Three panes is the limit \u2014 drop one first";
inline constexpr std::string_view kNoRoom = "No room for another pane at this width";
inline constexpr std::string_view kLaunched = " launched \u2014 it's at the top of the list";
inline constexpr std::string_view kWakeFailed = "Could not wake the accounts";
inline constexpr std::string_view kGateUnreachable = "Could not reach the server to open that gate's session";
inline constexpr std::string_view kGateClosed = "That gate is no longer open";
inline constexpr std::string_view kGateFailed = "Could not open a session for that gate (";
inline constexpr std::string_view kReportCloseDown = "close-down inject";
inline constexpr std::string_view kReportReset = "close-down reset";
inline constexpr std::string_view kReportKill = "kill session";

}  // namespace kestrin::store::texts
