// RescueRelayClient: the exported handle of the rescue relay that the Rescue screen holds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/ffi/object.h"
#include "src/rescue/box_recovery.h"
#include "src/rescue/net_restore.h"
#include "src/rescue/relay.h"
#include "src/rescue/restore_progress.h"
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
  // Box recovery and rebuild progress (src/rescue/box_client.cpp), each through the retry after 401.
  BoxActionResult box_action(std::string signed_event_json, bool dry_run);
  std::optional<BoxStatusView> box_status();
  std::optional<vesk::kit::ffi::Ref<RestoreReport>> restore_status();
  // Network restore (src/rescue/net_client.cpp), each through the retry after 401.
  std::vector<HetznerServer> hetzner_servers();
  RescueLogin hetzner_rescue(std::string signed_event_json);
  NetInspectionView net_restore_inspect(std::string host, std::uint16_t port, std::string user,
                                        const std::string& password);
  NetJobView net_restore_start(std::string signed_event_json, std::string signed_cert_json,
                               const std::string& password);
  void net_restore_cancel();
  std::optional<NetStatusView> net_restore_status();
  // A sealed terminal over the relay's own client; built, not started.
  vesk::kit::ffi::Ref<TerminalSession> terminal(std::string host_id, vesk::kit::ffi::Ref<RescueChannel> channel);

  const std::shared_ptr<RescueRelay>& relay() const { return relay_; }

 private:
  const std::shared_ptr<RescueRelay> relay_;
};

}  // namespace kestrin
