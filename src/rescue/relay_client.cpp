#include "src/rescue/relay_client.h"

namespace kestrin {

vesk::kit::ffi::Ref<RescueRelayClient> RescueRelayClient::create(std::shared_ptr<RelaySigner> signer,
                                                                 std::optional<std::string> base_url) {
  return vesk::kit::ffi::make_ref<RescueRelayClient>(
      RescueRelay::create(std::make_shared<ForeignSigner>(std::move(signer)), std::move(base_url)));
}

vesk::kit::ffi::Ref<TerminalSession> RescueRelayClient::terminal(std::string host_id,
                                                                 vesk::kit::ffi::Ref<RescueChannel> channel) {
  // A mint refused with 401 forgets the relay's session and mints once more after a fresh sign-in, as every
  // relay call does.
  return TerminalSession::make(relay_->api(), std::move(host_id), channel->channel(),
                               [relay = relay_] { relay->auth().forget(); });
}

}  // namespace kestrin
