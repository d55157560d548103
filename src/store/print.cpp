/*
 * Supplies the names and stream operators that give the store's values readable text. The
 * operators hand the value to print::put, which calls back into variant_name and name_of here for
 * variants and enums. Variant names come from tables indexed by the active alternative, so the
 * tables must follow the order of the variants.
 */
#include "src/store/print.h"

#include "src/store/effect.h"
#include "src/store/model.h"

namespace kestrin {

namespace {

// Entry i names alternative i of Action::Value. The assertion below compares only the counts, so
// two swapped entries would still compile and print the wrong names; a new action goes in at its
// alternative's position.
constexpr const char* kActionNames[] = {
    "Select",        "OpenChat",          "ChatBack",         "OpenTerminal",     "CloseOverlay",
    "OpenFullscreen", "SetWindowWidth",   "SetWideLayout",    "ExtendPanes",      "TogglePane",
    "FocusPane",     "CollapsePanes",     "SetPaneMode",      "SetPane",          "Navigate",
    "CycleChat",     "MarkNew",           "SetPrefs",         "Rename",           "ForceIdle",
    "CloseTap",      "CloseReset",        "Kill",             "WakeAll",          "ClearError",
    "RetryNow",      "UserActivity",      "Typing",           "SetTextFocus",     "SetDictating",
    "Launched",      "OpenGateSession",   "DismissToast",     "Frame",            "Alive",
    "Tick",          "PrefsLoaded",       "HealTasks",        "StuckCheck",       "CloseTimer",
    "ForcedIdleEnd", "NewSessionExpired", "PendingDeleteEnd", "InjectFailed",     "KillDone",
    "KillFailed",    "ActionFailed",      "GateSessionOpened", "GateSessionFailed", "WakeAllDone",
};
static_assert(std::size(kActionNames) == std::variant_size_v<Action::Value>);

// Held to the order of Effect::Value in the same way, with only the length checked.
constexpr const char* kEffectNames[] = {
    "SetFocus", "SavePrefs", "LoadPrefs", "Rename",  "ForceIdle", "Inject",    "Kill",
    "WakeAll",  "FetchList", "OpenGateSession", "Later", "SaveState", "WritePref", "Report",
};
static_assert(std::size(kEffectNames) == std::variant_size_v<store::Effect::Value>);

}  // namespace

const char* variant_name(const Action& action) { return kActionNames[action.value.index()]; }

const char* name_of(CloseStage stage) {
  switch (stage) {
    case CloseStage::Armed: return "Armed";
    case CloseStage::Closing: return "Closing";
    case CloseStage::Force: return "Force";
  }
  // Reached only by a value outside the three enumerators.
  return "?";
}

const char* name_of(InjectPurpose purpose) {
  // Anything other than CloseDown prints as CloseReset, so a further purpose would need its own
  // branch.
  return purpose == InjectPurpose::CloseDown ? "CloseDown" : "CloseReset";
}

const char* name_of(Pane pane) { return pane == Pane::Left ? "Left" : "Right"; }

// The text is the action's name followed by the text of the alternative it holds.
std::ostream& operator<<(std::ostream& os, const Action& action) {
  store::print::put(os, action);
  return os;
}

namespace store {

const char* variant_name(const Effect& effect) { return kEffectNames[effect.value.index()]; }

std::ostream& operator<<(std::ostream& os, const Effect& effect) {
  print::put(os, effect);
  return os;
}

std::ostream& operator<<(std::ostream& os, const Model& model) {
  print::put(os, model);
  return os;
}

}  // namespace store
}  // namespace kestrin
