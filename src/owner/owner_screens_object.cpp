/*
 * Gives the owner screens one object with two sources behind it. Made by `live` it passes each
 * call to the API; made by `fixture` it answers from canned data held in memory. Which one applies
 * is decided by whether fixture_ is set, and each method tests that first or right after a name
 * check. Fixture calls go through `held`, which hands the lambda the shared FixtureData, so the
 * rules for that data stay in owner_fixture and this class only routes.
 */
#include "src/owner/owner_screens_object.h"

#include <utility>

#include "src/notify/agenda.h"
#include "src/notify/notifications.h"
#include "src/owner/gates.h"
#include "src/owner/office.h"
#include "src/owner/queues.h"

namespace kestrin {

namespace fx = owner_fixture;

namespace {

// The limit is tested after a failed attempt and does not cut one short. If attempts fail at once,
// retries start at 2, 6, 12 and 20 s, then every 8 s; the failure at 84 s is still within the
// limit, so a last try follows at 92 s.
constexpr std::int64_t kAnswerDeadlineMs = 90'000;
// Applies to live calls alone; the fixture returns all the notes it holds.
constexpr std::int32_t kNotesLimit = 150;

}  // namespace

vesk::kit::ffi::Ref<OwnerScreens> OwnerScreens::live(vesk::kit::ffi::Ref<KestrinApi> api) {
  return vesk::kit::ffi::Ref<OwnerScreens>::adopt(new OwnerScreens(std::move(api)));
}

// The files are read here, once. Missing ones leave empty defaults, so a wrong folder gives an
// object with empty screens rather than an error.
vesk::kit::ffi::Ref<OwnerScreens> OwnerScreens::fixture(const std::string& dir) {
  return vesk::kit::ffi::Ref<OwnerScreens>::adopt(new OwnerScreens(std::make_unique<Fixture>(fx::load(dir))));
}

std::vector<Gate> OwnerScreens::gates() const {
  if (!fixture_) return api_->get_json<GatesResponse>("GET", "/api/gates").gates;
  // The lambda returns a copy, so the caller's list does not change when a later answer removes a
  // gate.
  return held([](const fx::FixtureData& d) { return d.gates; });
}

GateAnswerResult OwnerScreens::answer_gate(const GateAnswer& answer) const {
  // The live call can take well over a minute, since it pauses between retries on the calling
  // thread. The fixture answers at once.
  if (!fixture_) return api_->answer_gate_with(answer, kAnswerDeadlineMs, gates::answer_retry_delay_ms);
  return held([&](fx::FixtureData& d) { return fx::answer_gate(d, answer); });
}

GateSessionResult OwnerScreens::open_gate_session(const std::string& id) const {
  if (!fixture_) return api_->open_gate_session(id);
  // A gate with no session makes the fixture throw a KestrinError, so callers need to handle the
  // failure in both modes.
  return held([&](fx::FixtureData& d) { return fx::open_gate_session(d, id); });
}

OfficeView OwnerScreens::office() const {
  if (!fixture_) return api_->get_json<OfficeView>("GET", "/api/office/asks");
  return held([](const fx::FixtureData& d) { return d.office; });
}

OfficeDoneResult OwnerScreens::office_done(const std::string& code) const {
  if (!fixture_) return api_->office_done(code);
  // The method is const, yet the lambda takes the data by mutable reference: the actions change
  // the held fixture, not the object's own members.
  return held([&](fx::FixtureData& d) { return fx::office_done(d, code); });
}

QueuesOverview OwnerScreens::queues() const {
  if (!fixture_) return api_->get_json<QueuesOverview>("GET", "/api/queues");
  return held([](const fx::FixtureData& d) { return d.queues; });
}

QueuesOverview OwnerScreens::set_round_minutes(const std::string& pool, std::int32_t minutes) const {
  if (!fixture_) return api_->set_round_minutes(pool, minutes);
  return held([&](fx::FixtureData& d) { return fx::set_round_minutes(d, pool, minutes); });
}

NotesResponse OwnerScreens::notifications() const {
  if (!fixture_) return api_->notifications(kNotesLimit);
  return held([](const fx::FixtureData& d) { return fx::notifications(d); });
}

NotesChange OwnerScreens::mark_notes_read(const std::vector<std::string>& ids, bool all) const {
  if (!fixture_) return api_->mark_notes_read(ids, all);
  // With `all` set the fixture ignores `ids`, so an empty list is fine then. Without it, an empty
  // list changes nothing.
  return held([&](fx::FixtureData& d) { return fx::mark_notes_read(d, ids, all); });
}

NotesChange OwnerScreens::dismiss_notes(const std::vector<std::string>& ids, bool all) const {
  if (!fixture_) return api_->dismiss_notes(ids, all);
  return held([&](fx::FixtureData& d) { return fx::dismiss_notes(d, ids, all); });
}

RescheduleResult OwnerScreens::reschedule_reminder(const std::string& id, const std::string& text,
                                                   bool preview) const {
  if (!fixture_) return api_->reschedule_reminder(id, text, preview);
  // A preview leaves the held notes and the count as they were.
  return held([&](fx::FixtureData& d) { return fx::reschedule_reminder(d, id, text, preview); });
}

ReminderSessionResult OwnerScreens::open_reminder_session(const std::string& id) const {
  if (!fixture_) return api_->open_reminder_session(id);
  return held([&](fx::FixtureData& d) { return fx::open_reminder_session(d, id); });
}

AgendaCard OwnerScreens::agenda(const std::string& view, const std::optional<std::string>& date) const {
  if (!fixture_) return api_->agenda(view, date);
  // The fixture has a single card, and fixture_view derives the asked view and date from it.
  // Occurrences changed earlier are already gone from that card.
  return held([&](const fx::FixtureData& d) { return agenda::fixture_view(d.agenda, view, date); });
}

OccurrenceResult OwnerScreens::change_occurrence(const std::string& item_id, const std::string& occurrence,
                                                 const std::string& action, const std::optional<std::string>& when,
                                                 bool preview) const {
  if (!fixture_) return api_->change_occurrence(item_id, occurrence, action, when, preview);
  return held([&](fx::FixtureData& d) { return fx::change_occurrence(d, item_id, occurrence, action, when, preview); });
}

// Counts fixture actions only, so it is 0 for a live object however many calls were sent.
std::uint64_t OwnerScreens::effect_count() const {
  if (!fixture_) return 0;
  return held([](const fx::FixtureData& d) { return d.count; });
}

std::optional<std::vector<ChatMessage>> OwnerScreens::fixture_chat(const std::string& session) const {
  // None stands for a refused name, a live object, or a file that could not be read, and the
  // caller cannot tell which.
  if (!fx::session_name_ok(session) || !fixture_) return std::nullopt;
  return held([&](const fx::FixtureData& d) { return fx::chat(d, session); });
}

std::optional<std::string> OwnerScreens::fixture_screen(const std::string& session) const {
  if (!fx::session_name_ok(session) || !fixture_) return std::nullopt;
  // The file is read inside `held`, so a slow read keeps other fixture calls waiting.
  return held([&](const fx::FixtureData& d) { return fx::screen(d, session); });
}

}  // namespace kestrin
