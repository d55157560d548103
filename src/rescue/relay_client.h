// RescueRelayClient: the exported handle of the rescue relay that the Rescue screen holds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/ffi/object.h"
#include "src/rescue/relay.h"
#include "src/rescue/rescue_channel.h"
#include "src/streams/terminal_session.h"

namespace kestrin {

class RescueRelayClient final : public vesk::kit::ffi::Object {
 public:
  static vesk::kit::ffi::Ref<RescueRelayClient> create(std::shared_ptr<RelaySigner> signer,
                                                       std::optional<std::string> base_url);

  explicit RescueRelayClient(std::shared_ptr<RescueRelay> relay) : relay_(std::move(relay)) {}

  void sign_in() { relay_->auth().sign_in(); }
  bool signed_in() { return relay_->auth().current().has_value(); }
  bool needs_sign_in() { return relay_->auth().needs_sign_in(); }
  void forget() { relay_->auth().forget(); }
  std::vector<RescueHostRow> hosts() { return relay_->hosts(); }
  GrantResult grant(std::string host_id, std::string signed_event_json) {
    return relay_->grant(host_id, signed_event_json);
  }
  // A sealed terminal over the relay's own client; built, not started.
  vesk::kit::ffi::Ref<TerminalSession> terminal(std::string host_id, vesk::kit::ffi::Ref<RescueChannel> channel);

  const std::shared_ptr<RescueRelay>& relay() const { return relay_; }

 private:
  const std::shared_ptr<RescueRelay> relay_;
};

}  // namespace kestrin
