// The relay client's network-restore calls, each through the retry after 401.
#include "src/rescue/relay_client.h"

namespace kestrin {

std::vector<HetznerServer> RescueRelayClient::hetzner_servers() {
  return relay_->retried([&] { return relay_->api()->hetzner_servers(); });
}

RescueLogin RescueRelayClient::hetzner_rescue(std::string signed_event_json) {
  // The retry may run the lambda a second time, so the event is captured by reference and not
  // moved out. The same signed text is then sent again.
  return relay_->retried([&] { return relay_->api()->hetzner_rescue(signed_event_json); });
}

NetInspectionView RescueRelayClient::net_restore_inspect(std::string host, std::uint16_t port, std::string user,
                                                         const std::string& password) {
  // The retry covers only the request. The answer is read into a view afterwards, by readers that
  // fall back to defaults for missing members.
  return net_restore::NetInspection(
             relay_->retried([&] { return relay_->api()->net_restore_inspect(host, port, user, password); }))
      .view();
}

NetJobView RescueRelayClient::net_restore_start(std::string signed_event_json, std::string signed_cert_json,
                                                const std::string& password) {
  // The value given to NetJob is already known to be an object, since the api call throws when the
  // answer has no job.
  return net_restore::NetJob(relay_->retried([&] {
           return relay_->api()->net_restore_start(signed_event_json, signed_cert_json, password);
         })).view();
}

void RescueRelayClient::net_restore_cancel() {
  relay_->retried([&] { relay_->api()->net_restore_cancel(); });
}

std::optional<NetStatusView> RescueRelayClient::net_restore_status() {
  const auto answer = relay_->retried([&] { return relay_->api()->net_restore_status(); });
  // Empty stands for the relay's 404, which is not treated as a failure.
  if (!answer) return std::nullopt;
  return net_restore::NetStatus(*answer).view();
}

}  // namespace kestrin
