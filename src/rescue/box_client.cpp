// The relay client's box recovery and rebuild progress calls, each through the retry after 401.
#include "src/rescue/relay_client.h"

namespace kestrin {

// The call may run a second time, so the lambda borrows the arguments and moves nothing out of
// them. It also asks relay_ for the api anew on each run.
BoxActionResult RescueRelayClient::box_action(std::string signed_event_json, bool dry_run) {
  return relay_->retried([&] { return relay_->api()->box_action(signed_event_json, dry_run); });
}

std::optional<BoxStatusView> RescueRelayClient::box_status() {
  // None is passed on as none, which keeps it apart from a view filled with default values.
  const auto answer = relay_->retried([&] { return relay_->api()->box_status(); });
  if (!answer) return std::nullopt;
  return box_recovery::view_of(box_recovery::BoxStatus(*answer));
}

std::optional<vesk::kit::ffi::Ref<RestoreReport>> RescueRelayClient::restore_status() {
  auto answer = relay_->retried([&] { return relay_->api()->restore_status(); });
  if (!answer) return std::nullopt;
  return vesk::kit::ffi::make_ref<RestoreReport>(std::move(answer->first), answer->second);
}

}  // namespace kestrin
