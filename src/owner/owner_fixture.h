// The owner screens' fixture mode: the data held from a folder of canned files, and the actions on it. Nothing
// here locks, sends or writes; the object holds one FixtureData behind its lock and calls these under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/files/fixtures.h"
#include "src/model/chat_log.api.h"
#include "src/notify/agenda.api.h"
#include "src/notify/notifications.api.h"
#include "src/owner/gates.api.h"
#include "src/owner/office.api.h"
#include "src/owner/queues.api.h"

namespace kestrin::owner_fixture {

struct FixtureData {
  explicit FixtureData(vesk::kit::Fixtures files) : files(std::move(files)) {}

  std::vector<Gate> gates;  // in file order
  QueuesOverview queues;
  NotesResponse notes;
  OfficeView office;
  AgendaCard agenda;  // the only card the fixture has
  vesk::kit::Fixtures files;
  std::uint64_t count = 0;  // the counted actions so far
};

// Reads gates.json, queues.json, office.json, agenda.json and notifications.json in that order; a file that is
// missing or does not read leaves its field at its default, and the failure is dropped.
FixtureData load(const std::string& dir);

// The held notes with `unread` recounted.
NotesResponse notifications(const FixtureData& data);
GateAnswerResult answer_gate(FixtureData& data, const GateAnswer& answer);
// KestrinError::Other "No session to open in the fixture" when the first gate of that id has no session.
GateSessionResult open_gate_session(FixtureData& data, std::string_view id);
OfficeDoneResult office_done(FixtureData& data, std::string_view code);
QueuesOverview set_round_minutes(FixtureData& data, std::string_view pool, std::int32_t minutes);
NotesChange mark_notes_read(FixtureData& data, const std::vector<std::string>& ids, bool all);
NotesChange dismiss_notes(FixtureData& data, const std::vector<std::string>& ids, bool all);
RescheduleResult reschedule_reminder(FixtureData& data, std::string_view id, std::string_view text, bool preview);
ReminderSessionResult open_reminder_session(FixtureData& data, std::string_view id);
OccurrenceResult change_occurrence(FixtureData& data, std::string_view item_id, std::string_view occurrence,
                                   std::string_view action, const std::optional<std::string>& when, bool preview);

// Whether a session name may name a per-session file: it holds no "/" and no "..".
bool session_name_ok(std::string_view session);
// "chat/<session>.json" and "terminal/<session>.txt", read afresh; none when refused, missing or unreadable.
std::optional<std::vector<ChatMessage>> chat(const FixtureData& data, std::string_view session);
std::optional<std::string> screen(const FixtureData& data, std::string_view session);

}  // namespace kestrin::owner_fixture
