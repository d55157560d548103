// The rule of each action, one overload per variant. Rules of the state stream and
// the preferences are in frame_rules.cpp, selection, panes and layout in
// view_rules.cpp, the close-down and kill flows in close_rules.cpp, the other
// server calls, toasts and errors in notice_rules.cpp.
#pragma once

#include "src/store/operations.h"

namespace kestrin::store {

// `reduce` picks the overload by visiting the action through a mutable reference, so both the
// const overloads and Frame's non-const one can bind. A variant with no matching overload stops
// `reduce` from compiling.
void step(Reduction& r, const Action::Select& a);
void step(Reduction& r, const Action::OpenChat& a);
void step(Reduction& r, const Action::ChatBack& a);
void step(Reduction& r, const Action::OpenTerminal& a);
void step(Reduction& r, const Action::CloseOverlay& a);
void step(Reduction& r, const Action::OpenFullscreen& a);
void step(Reduction& r, const Action::SetWindowWidth& a);
void step(Reduction& r, const Action::SetWideLayout& a);
void step(Reduction& r, const Action::ExtendPanes& a);
void step(Reduction& r, const Action::TogglePane& a);
void step(Reduction& r, const Action::FocusPane& a);
void step(Reduction& r, const Action::CollapsePanes& a);
void step(Reduction& r, const Action::SetPaneMode& a);
void step(Reduction& r, const Action::SetPane& a);
void step(Reduction& r, const Action::Navigate& a);
void step(Reduction& r, const Action::CycleChat& a);
void step(Reduction& r, const Action::MarkNew& a);
void step(Reduction& r, const Action::SetPrefs& a);
void step(Reduction& r, const Action::Rename& a);
void step(Reduction& r, const Action::ForceIdle& a);
void step(Reduction& r, const Action::CloseTap& a);
void step(Reduction& r, const Action::CloseReset& a);
void step(Reduction& r, const Action::Kill& a);
void step(Reduction& r, const Action::WakeAll& a);
void step(Reduction& r, const Action::ClearError& a);
void step(Reduction& r, const Action::RetryNow& a);
void step(Reduction& r, const Action::UserActivity& a);
void step(Reduction& r, const Action::Typing& a);
void step(Reduction& r, const Action::SetTextFocus& a);
void step(Reduction& r, const Action::SetDictating& a);
void step(Reduction& r, const Action::Launched& a);
void step(Reduction& r, const Action::OpenGateSession& a);
void step(Reduction& r, const Action::DismissToast& a);
// The frame is moved into the model.
void step(Reduction& r, Action::Frame& a);
void step(Reduction& r, const Action::Alive& a);
// The tick loop dispatches the first one as soon as it starts, then waits about a second after
// each.
void step(Reduction& r, const Action::Tick& a);
// Also sent when the load failed, then with no preferences, so the rule must handle both.
void step(Reduction& r, const Action::PrefsLoaded& a);
// Comes from the task poll; a poll that fails sends nothing.
void step(Reduction& r, const Action::HealTasks& a);
void step(Reduction& r, const Action::StuckCheck& a);
void step(Reduction& r, const Action::CloseTimer& a);
void step(Reduction& r, const Action::ForcedIdleEnd& a);
void step(Reduction& r, const Action::NewSessionExpired& a);
void step(Reduction& r, const Action::PendingDeleteEnd& a);
// Carries the session and purpose of the failed Inject effect; a successful inject sends no
// action.
void step(Reduction& r, const Action::InjectFailed& a);
// Arrives even when tidying the task row failed, since only the kill call itself can lead to
// KillFailed.
void step(Reduction& r, const Action::KillDone& a);
void step(Reduction& r, const Action::KillFailed& a);
// The live executor sends this when a rename fails.
void step(Reduction& r, const Action::ActionFailed& a);
void step(Reduction& r, const Action::GateSessionOpened& a);
// The failure is present only when the server answered with an API error; for other errors it is
// empty.
void step(Reduction& r, const Action::GateSessionFailed& a);
// Sent for success and failure alike, with true or false.
void step(Reduction& r, const Action::WakeAllDone& a);

}  // namespace kestrin::store
