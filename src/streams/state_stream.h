// StateStream: the live session list over the state socket (/api/state/ws in delta mode), a thin layer over the
// kit's ReconnectingSocket. A fresh single-use token is minted before every connection; every message is a sign
// of life and every text message that reads as a StateFrame goes to the listener.
#pragma once

#include <memory>
#include <string>

#include "kit/ffi/object.h"
#include "kit/net/reconnecting_socket.h"
#include "src/api/kestrin_api.h"
#include "src/model/state_frame.h"
#include "src/streams/streams.api.h"

namespace kestrin {

namespace streams {

// The URL minter: POST /api/state-token, then ws(s)://…/api/state/ws?token=…&delta=1, the token in no other copy
// (the socket zeroes the URL once it is spent).
class StateUrl final : public vesk::kit::ConnectUrl {
 public:
  explicit StateUrl(vesk::kit::ffi::Ref<KestrinApi> api) : api_(std::move(api)) {}
  std::string connect_url() override;

 private:
  const vesk::kit::ffi::Ref<KestrinApi> api_;
};

// The socket's listener: on_alive for every message, on_frame for every text message that reads.
class StateAdapter final : public vesk::kit::SocketListener {
 public:
  explicit StateAdapter(std::shared_ptr<StateListener> listener) : listener_(std::move(listener)) {}
  void on_open() override {}
  void on_frame(std::string text) override;
  void on_binary(std::vector<uint8_t>) override {}
  void on_alive() override { listener_->on_alive(); }
  void on_close(int32_t) override {}

 private:
  const std::shared_ptr<StateListener> listener_;
};

}  // namespace streams

class StateStream final : public vesk::kit::ffi::Object {
 public:
  static vesk::kit::ffi::Ref<StateStream> start(vesk::kit::ffi::Ref<KestrinApi> api,
                                                std::shared_ptr<StateListener> listener);
  // Releasing the last handle halts the socket's loop without waiting for its thread.
  ~StateStream() override = default;

  void stop() { socket_->stop(); }
  bool is_connected() { return socket_->is_connected(); }

  explicit StateStream(vesk::kit::ffi::Ref<vesk::kit::ReconnectingSocket> socket) : socket_(std::move(socket)) {}

 private:
  const vesk::kit::ffi::Ref<vesk::kit::ReconnectingSocket> socket_;
};

}  // namespace kestrin
