// TerminalSession: one session's terminal over /api/terminal/ws on the kit's ReconnectingSocket. It shows the
// pane text (PaneAssembler), types, presses keys, submits lines and resizes; a plain terminal falls back to REST
// for keys and lines while its socket is down. A sealed terminal (SealedChannel) carries every frame end to end,
// never falls back to REST, and offers the raw PTY stream into a PtyListener or a VtPane.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/ffi/object.h"
#include "kit/json/value.h"
#include "kit/net/reconnecting_socket.h"
#include "kit/process/listener_gate.h"
#include "src/api/kestrin_api.h"
#include "src/streams/pane_assembler.h"
#include "src/streams/sealed_channel.h"
#include "src/streams/streams.api.h"
#include "src/terminal/pty_stream.h"
#include "src/terminal/vt_pane.h"

namespace kestrin {

namespace streams {

inline constexpr std::string_view kNotConnected = "Not connected to the server.";
inline constexpr std::string_view kNoRawStream = "Only a rescue terminal has a raw stream.";
inline constexpr std::string_view kResyncReason = "resync";

// The raw PTY stream slot's content: the stream's sequence state and who hears its bytes, through a gate of the
// stream's own that its end (stream_stop, or a stream that replaces it) closes.
struct PtyStream {
  StreamState state;
  std::shared_ptr<PtyListener> listener;
  std::shared_ptr<vesk::kit::ListenerGate> gate = std::make_shared<vesk::kit::ListenerGate>();
};

// What the handle, the socket's listener and minter, and a pane's sink share. Only the handle holds it strongly.
class TerminalInner {
 public:
  TerminalInner(vesk::kit::ffi::Ref<KestrinApi> api, std::string session, std::shared_ptr<SealedChannel> sealed,
                std::function<void()> forget_credential = {})
      : session(std::move(session)),
        api(std::move(api)),
        sealed(std::move(sealed)),
        forget_credential(std::move(forget_credential)) {}

  // Queues one frame (sealed first on a sealed terminal); false when the read-only guard holds it back, no
  // socket is open or the socket's queue is full.
  bool send(const vesk::kit::json::Value& frame);
  // Sends the raw stream request from the active stream's state, if any.
  void ask_stream();
  // Stores a new size in the active stream's state, if any.
  void resize_stream(std::uint32_t cols, std::uint32_t rows);
  // The socket, once start has set it.
  vesk::kit::ffi::Ref<vesk::kit::ReconnectingSocket> socket();
  // Sets the socket unless one is set; false when another was first.
  bool set_socket(vesk::kit::ffi::Ref<vesk::kit::ReconnectingSocket> socket);

  const std::string session;
  const vesk::kit::ffi::Ref<KestrinApi> api;
  const std::shared_ptr<SealedChannel> sealed;
  // Drops the credential the API client holds (the rescue relay's session), so that a mint refused with 401 is
  // made once more after a fresh sign-in; none: a 401 stands.
  const std::function<void()> forget_credential;

  std::mutex stream_mutex;
  std::optional<PtyStream> stream;  // the raw PTY stream slot

  // Every call of the shell's listeners passes it, the socket's and the mint's snapshot alike: the socket shuts it as
  // it stops (or goes), so that none begins once stop has returned.
  const std::shared_ptr<vesk::kit::ListenerGate> gate = std::make_shared<vesk::kit::ListenerGate>();

 private:
  std::mutex socket_mutex_;
  vesk::kit::ffi::Ref<vesk::kit::ReconnectingSocket> socket_;
};

// Fails with KestrinError::Network "Not connected to the server.".
[[noreturn]] void not_connected();
// {"data": data, "type": type}
vesk::kit::json::Value frame_of(std::string_view type, vesk::kit::json::Value data);
// {"cols", "rows", "type": "resize"}
vesk::kit::json::Value resize_frame(std::uint32_t cols, std::uint32_t rows);

// The URL minter: POST /api/terminal-token, the token's snapshot to on_screen on a plain terminal, then the URL, the
// token in no other copy (the socket zeroes the URL once it is spent).
class TerminalUrl final : public vesk::kit::ConnectUrl {
 public:
  TerminalUrl(std::weak_ptr<TerminalInner> inner, std::shared_ptr<TerminalListener> listener)
      : inner_(std::move(inner)), listener_(std::move(listener)) {}
  std::string connect_url() override;

 private:
  const std::weak_ptr<TerminalInner> inner_;
  const std::shared_ptr<TerminalListener> listener_;
};

// The socket's listener: reports opens and closes, and routes every frame that arrives.
class TerminalAdapter final : public vesk::kit::SocketListener {
 public:
  TerminalAdapter(std::weak_ptr<TerminalInner> inner, std::shared_ptr<TerminalListener> listener)
      : inner_(std::move(inner)), listener_(std::move(listener)) {}
  void on_open() override;
  void on_frame(std::string text) override;
  void on_binary(std::vector<uint8_t>) override {}
  void on_alive() override {}
  void on_close(int32_t code) override;

 private:
  void route(TerminalInner& inner, const vesk::kit::json::Value& frame);
  void on_full_screen(std::string_view data);
  void on_patch(TerminalInner& inner, const vesk::kit::json::Value& frame, std::string_view data);
  void on_pty(TerminalInner& inner, const vesk::kit::json::Value& frame);
  void on_stream_refused(TerminalInner& inner, const vesk::kit::json::Value& frame);

  const std::weak_ptr<TerminalInner> inner_;
  const std::shared_ptr<TerminalListener> listener_;
  std::mutex pane_mutex_;
  PaneAssembler pane_;
};

// The PtyListener that stream_vt installs: the bytes go into the pane, the pane's listener hears each change.
class VtFeed final : public PtyListener {
 public:
  VtFeed(vesk::kit::ffi::Ref<VtPane> pane, std::shared_ptr<VtListener> listener)
      : pane_(std::move(pane)), listener_(std::move(listener)) {}
  void on_bytes(std::vector<uint8_t> data, bool reset) override;
  void on_refused(std::string reason) override { listener_->on_refused(std::move(reason)); }

 private:
  const vesk::kit::ffi::Ref<VtPane> pane_;
  const std::shared_ptr<VtListener> listener_;
};

// The sink stream_vt attaches to a pane: its input and resizes go up the terminal's socket.
class VtSocket final : public VtSink {
 public:
  explicit VtSocket(std::weak_ptr<TerminalInner> inner) : inner_(std::move(inner)) {}
  bool input(std::span<const std::uint8_t> bytes) override;
  void resize(std::uint16_t cols, std::uint16_t rows) override;

 private:
  const std::weak_ptr<TerminalInner> inner_;
};

// Sends every tinput frame of `bytes` in order; false at the first that is not queued.
bool send_input(TerminalInner& inner, std::span<const std::uint8_t> bytes);

}  // namespace streams

class TerminalSession final : public vesk::kit::ffi::Object {
 public:
  // A plain terminal (the exported constructor).
  static vesk::kit::ffi::Ref<TerminalSession> create(vesk::kit::ffi::Ref<KestrinApi> api, std::string session);
  // A terminal, sealed when `sealed` is given (the rescue relay's). Nothing connects before start.
  // `forget_credential`, when given, is called when a mint is refused with 401, and the mint is made once more.
  static vesk::kit::ffi::Ref<TerminalSession> make(vesk::kit::ffi::Ref<KestrinApi> api, std::string session,
                                                   std::shared_ptr<SealedChannel> sealed,
                                                   std::function<void()> forget_credential = {});
  // Releasing the handle ends everything: the socket halts once the shared state goes.
  ~TerminalSession() override = default;

  void start(std::shared_ptr<TerminalListener> listener);
  // No listener call begins once it has returned; one under way on another thread is waited for up to
  // listener_wait() (200 ms) and may end after (see ReconnectingSocket::stop for the rest of its bound).
  void stop();
  bool is_connected();
  void key(std::string name);
  void input(std::vector<uint8_t> bytes);
  void submit(std::string text);
  void resize(std::uint32_t cols, std::uint32_t rows);
  void stream(std::uint32_t cols, std::uint32_t rows, bool snapshots, std::shared_ptr<PtyListener> listener);
  void stream_vt(vesk::kit::ffi::Ref<VtPane> pane, std::shared_ptr<VtListener> listener);
  void stream_stop();

  explicit TerminalSession(std::shared_ptr<streams::TerminalInner> inner) : inner_(std::move(inner)) {}

 private:
  const std::shared_ptr<streams::TerminalInner> inner_;
};

}  // namespace kestrin
