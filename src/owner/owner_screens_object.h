// OwnerScreens: the one object behind the owner's gate, office, queue, notes and agenda screens. Live, each
// method is one call of a shared KestrinApi and the object keeps nothing of its own; fixture, it serves copies of
// a folder's canned files held in memory behind one lock, changes them on every action and counts the actions.
// Every method but is_fixture and effect_count may block; the shells call it off their UI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/ffi/object.h"
#include "src/api/kestrin_api.h"
#include "src/owner/owner_fixture.h"

namespace kestrin {

class OwnerScreens final : public vesk::kit::ffi::Object {
 public:
  static vesk::kit::ffi::Ref<OwnerScreens> live(vesk::kit::ffi::Ref<KestrinApi> api);
  // Reads the folder's five files now; a folder that does not exist gives every default.
  static vesk::kit::ffi::Ref<OwnerScreens> fixture(const std::string& dir);

  std::vector<Gate> gates() const;
  GateAnswerResult answer_gate(const GateAnswer& answer) const;
  GateSessionResult open_gate_session(const std::string& id) const;
  OfficeView office() const;
  OfficeDoneResult office_done(const std::string& code) const;
  QueuesOverview queues() const;
  QueuesOverview set_round_minutes(const std::string& pool, std::int32_t minutes) const;
  NotesResponse notifications() const;
  NotesChange mark_notes_read(const std::vector<std::string>& ids, bool all) const;
  NotesChange dismiss_notes(const std::vector<std::string>& ids, bool all) const;
  RescheduleResult reschedule_reminder(const std::string& id, const std::string& text, bool preview) const;
  ReminderSessionResult open_reminder_session(const std::string& id) const;
  AgendaCard agenda(const std::string& view, const std::optional<std::string>& date) const;
  OccurrenceResult change_occurrence(const std::string& item_id, const std::string& occurrence,
                                     const std::string& action, const std::optional<std::string>& when,
                                     bool preview) const;
  bool is_fixture() const { return fixture_ != nullptr; }
  std::uint64_t effect_count() const;
  std::optional<std::vector<ChatMessage>> fixture_chat(const std::string& session) const;
  std::optional<std::string> fixture_screen(const std::string& session) const;

 private:
  struct Fixture {
    explicit Fixture(owner_fixture::FixtureData data) : data(std::move(data)) {}
    std::mutex lock;  // "fixture lock": held for every fixture method's whole run
    owner_fixture::FixtureData data;
  };

  explicit OwnerScreens(vesk::kit::ffi::Ref<KestrinApi> api) : api_(std::move(api)) {}
  explicit OwnerScreens(std::unique_ptr<Fixture> fixture) : fixture_(std::move(fixture)) {}

  // Runs `action` on the held data with the fixture lock held.
  template <class Action>
  auto held(Action&& action) const {
    std::lock_guard guard(fixture_->lock);
    return action(fixture_->data);
  }

  const vesk::kit::ffi::Ref<KestrinApi> api_;   // live mode
  const std::unique_ptr<Fixture> fixture_;      // fixture mode
};

}  // namespace kestrin
