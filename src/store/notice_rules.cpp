// Rules of renames, force-idle, wake-all and gate sessions, and of the error line,
// toasts and the stuck state.
#include "kit/text/unicode.h"
#include "src/store/rules.h"
#include "src/store/texts.h"

namespace kestrin::store {

namespace {

constexpr int64_t kForcedIdleForMs = 5000;

}  // namespace

void step(Reduction& r, const Action::Rename& a) {
  // A blank label falls back to the session's own name, so the effect never carries an empty label
  // unless the session name is empty: " api " sends "api".
  const std::string_view trimmed = vesk::kit::unicode::trim(a.label);
  r.push(Effect::Rename{a.session, trimmed.empty() ? a.session : std::string(trimmed)});
}

void step(Reduction& r, const Action::ActionFailed& a) {
  r.model.error = a.failure.detail;
  r.push(Effect::Report{a.what, a.failure.detail});
}

void step(Reduction& r, const Action::ForceIdle& a) {
  r.model.forced_idle.insert(a.session);
  r.push(Effect::ForceIdle{a.session});
  // The timer is queued however the effect turns out; erasing a mark that is already gone does
  // nothing.
  later(r.effects, kForcedIdleForMs, Action::ForcedIdleEnd{a.session});
}

void step(Reduction& r, const Action::ForcedIdleEnd& a) { r.model.forced_idle.erase(a.session); }

void step(Reduction& r, const Action::WakeAll&) { r.push(Effect::WakeAll{}); }

void step(Reduction& r, const Action::WakeAllDone& a) {
  if (a.ok) {
    r.model.wake_all_ok += 1;
  } else {
    r.model.show_toast(std::string(texts::kWakeFailed));
  }
}

void step(Reduction& r, const Action::OpenGateSession& a) { r.push(Effect::OpenGateSession{a.id}); }

void step(Reduction& r, const Action::GateSessionOpened& a) { open_chat(r, a.session); }

void step(Reduction& r, const Action::GateSessionFailed& a) {
  if (!a.failure) {
    r.model.show_toast(std::string(texts::kGateUnreachable));
  } else if (a.failure->status == 404) {
    r.model.show_toast(std::string(texts::kGateClosed));
  } else {
    // The status is optional. An empty one compares unequal to 404, so it ends up here and leaves
    // nothing before the closing bracket, while 500 ends the toast in "500)".
    const std::string status = a.failure->status ? std::to_string(*a.failure->status) : "";
    r.model.show_toast(std::string(texts::kGateFailed) + status + ")");
  }
}

void step(Reduction& r, const Action::ClearError&) { r.model.error.reset(); }

void step(Reduction& r, const Action::DismissToast& a) {
  // The id must match: if toast 2 has been replaced by toast 3, dismissing 2 leaves 3 showing.
  if (r.model.toast && r.model.toast->id == a.id) r.model.toast.reset();
}

void step(Reduction& r, const Action::StuckCheck&) {
  // A frame that is already present, whether seeded or received, keeps the store from counting as
  // stuck.
  if (!r.model.frame) r.model.stuck = true;
}

void step(Reduction& r, const Action::RetryNow&) {
  r.model.stuck = false;
  r.push(Effect::FetchList{});
}

}  // namespace kestrin::store
