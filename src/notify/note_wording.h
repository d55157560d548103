// The words of the notes screen and its reminder cards (exported as free functions): level drawing, source
// headings, local times and day groups, previews, tap targets and the reminder card's lines and buttons. Pure and
// total: the shell's clock and UTC offset (local = UTC + offset) are arguments; no zone database is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/shortcuts.api.h"
#include "src/notify/notifications.api.h"
#include "src/notify/note_wording.api.h"

namespace kestrin::owner_screens {

NoteLevel note_level(std::string_view level);
std::string note_source_label(std::string_view source);
// The local minute's clock time; exact for every instant and offset.
std::string note_time(std::int64_t at_ms, std::int32_t tz_offset_min);
std::vector<NoteDay> notes_by_day(const std::vector<Note>& notes, std::int64_t now_ms, std::int32_t tz_offset_min);
std::string note_preview(std::string_view body);
std::optional<app::Shortcut> note_target(const Note& note);
std::optional<CalendarCard> note_reminder(const Note& note);
std::string reminder_when_line(const CalendarCard& card);
std::string reminder_session_label(const CalendarCard& card, bool opening);
std::vector<std::string> reminder_presets();
std::optional<std::string> reminder_preview_line(const std::optional<RescheduleResult>& result);
std::string reminder_moved_toast(const RescheduleResult& result);

// The local day number of an instant (days since 1970-01-01, earlier days negative); exact for every instant and
// offset.
std::int64_t local_day(std::int64_t ms, std::int32_t tz_offset_min);

}  // namespace kestrin::owner_screens
