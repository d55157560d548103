/*
 * Feeds a listener from the state socket. StateStream::start joins a StateUrl, which mints a token
 * for each URL, and a StateAdapter, which parses incoming text, through one reconnecting socket;
 * the returned object keeps that socket's handle.
 */
#include "src/streams/state_stream.h"

#include "kit/ffi/wipe.h"
#include "kit/net/backoff.h"
#include "kit/net/net.h"
#include "src/json_text.h"
#include "src/streams/socket_token.h"

namespace kestrin {
namespace streams {

std::string StateUrl::connect_url() {
  StateTokenResponse answer =
      mint_or_kit_error([&] { return api_->get_json<StateTokenResponse>("POST", "/api/state-token"); });
  // Set up before the URL is built, so the token is wiped even if building it throws.
  const vesk::kit::ffi::WipeOnReturn wipe_token(answer.token);
  return vesk::kit::net::ws_url_with_token(api_->base_url(), "/api/state/ws?token=", answer.token, "&delta=1");
}

void StateAdapter::on_frame(std::string text) {
  // Heartbeats are dropped before parsing; on_alive reports them separately.
  if (vesk::kit::net::is_heartbeat(text)) return;
  std::optional<StateFrame> frame;
  try {
    frame = from_json<StateFrame>(text);
  } catch (const KestrinError&) {
    return;  // not a state frame: it only counted as alive
  }
  listener_->on_frame(std::move(*frame));
}

}  // namespace streams

vesk::kit::ffi::Ref<StateStream> StateStream::start(vesk::kit::ffi::Ref<KestrinApi> api,
                                                    std::shared_ptr<StateListener> listener) {
  auto socket = vesk::kit::ReconnectingSocket::create(std::make_shared<streams::StateUrl>(std::move(api)),
                                                      vesk::kit::BackoffPolicy_state());
  (void)socket->start(std::make_shared<streams::StateAdapter>(std::move(listener)));
  return vesk::kit::ffi::make_ref<StateStream>(std::move(socket));
}

}  // namespace kestrin
