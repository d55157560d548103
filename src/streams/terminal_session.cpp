/*
 * Runs one terminal over a reconnecting socket. Outgoing frames pass through TerminalInner::send,
 * which seals them when the terminal has a channel; incoming text goes through
 * TerminalAdapter::on_frame, which opens it, and route, which picks the handler. The URL minter
 * and the adapter reach the shared TerminalInner through weak pointers and give up once it is
 * gone. Socket, stream slot and pane each have their own mutex, released before a frame is sent or
 * a listener called.
 */
#include "src/streams/terminal_session.h"

#include <utility>

#include "kit/ffi/wipe.h"
#include "kit/json/json.h"
#include "kit/net/backoff.h"
#include "kit/net/http.h"
#include "kit/net/net.h"
#include "kit/process/thread_end.h"
#include "src/e2e.h"
#include "src/streams/socket_token.h"
#include "src/ui_thread.h"

namespace kestrin {
namespace streams {
namespace json = vesk::kit::json;

namespace {

// A member read as a signed 64-bit integer; -1 when missing or not an integer that fits.
std::int64_t count_member(const json::Value& frame, std::string_view name) {
  const json::Value* v = frame.find(name);
  // PaneAssembler::patch refuses negative counts, so a missing or oversized count ends as a failed
  // patch and a resync.
  if (v == nullptr || !v->is_integer()) return -1;
  return v->as_i64().value_or(-1);
}

const std::string* string_member(const json::Value& frame, std::string_view name) {
  const json::Value* v = frame.find(name);
  return v == nullptr ? nullptr : v->if_string();
}

template <class Call>
void quietly(Call&& call) {
  try {
    call();
  } catch (const abi::__forced_unwind&) {
    // A forced unwind is the thread itself ending (pthread_exit or cancellation); the runtime
    // aborts the process if a catch-all swallows it, so it is passed on first.
    throw;
  } catch (...) {
    // A listener that fails cannot be told anything on the socket's thread.
  }
}

}  // namespace

// Leaves by throwing: the REST fallbacks placed after a call to it are not reached.
void not_connected() { throw KestrinError{KestrinError::Network{std::string(kNotConnected)}}; }

json::Value frame_of(std::string_view type, json::Value data) {
  json::Value frame = json::Value::object();
  frame.set("type", type);
  frame.set("data", std::move(data));
  return frame;
}

json::Value resize_frame(std::uint32_t cols, std::uint32_t rows) {
  json::Value frame = json::Value::object();
  frame.set("type", "resize");
  frame.set("cols", cols);
  frame.set("rows", rows);
  return frame;
}


// Hands out its own handle, so callers use the socket without holding the mutex.
vesk::kit::ffi::Ref<vesk::kit::ReconnectingSocket> TerminalInner::socket() {
  std::lock_guard lock{socket_mutex_};
  return socket_;
}

// The first caller wins: of two concurrent starts, the second gets false and drops its socket
// unstarted.
bool TerminalInner::set_socket(vesk::kit::ffi::Ref<vesk::kit::ReconnectingSocket> socket) {
  std::lock_guard lock{socket_mutex_};
  if (socket_) return false;
  socket_ = std::move(socket);
  return true;
}

bool TerminalInner::send(const json::Value& frame) {
  const std::string* type = string_member(frame, "type");
  // A frame without a string `type` is checked under the name "frame".
  if (e2e::blocks_socket(type != nullptr ? std::string_view(*type) : std::string_view("frame"))) return false;
  const auto socket = this->socket();
  // Tested before sealing, so a frame that cannot go out does not use up one of the channel's
  // numbers.
  if (!socket || !socket->is_connected()) return false;
  std::string text = json::dump(frame);
  if (sealed) {
    try {
      text = sealed->seal(std::move(text));
    } catch (const KestrinError&) {
      return false;  // the channel could not number the frame (its kept numbers failed): nothing goes out
    }
  }
  return socket->send(std::move(text));
}

void TerminalInner::ask_stream() {
  // The request is built under the lock but sent after it, because send takes the socket mutex and
  // may seal.
  std::optional<json::Value> request;
  {
    std::lock_guard lock{stream_mutex};
    if (stream) request = stream->state.ask();
  }
  if (request) send(*request);
}

// Records the size in the stream's state and sends nothing; callers send the resize frame
// themselves.
void TerminalInner::resize_stream(std::uint32_t cols, std::uint32_t rows) {
  std::lock_guard lock{stream_mutex};
  if (!stream) return;
  stream->state.cols = cols;
  stream->state.rows = rows;
}

bool send_input(TerminalInner& inner, std::span<const std::uint8_t> bytes) {
  for (const json::Value& frame : pty_stream::input_frames(bytes, pty_stream::kInputChunk)) {
    // Stops at the first chunk that fails; false can therefore mean that earlier chunks have
    // already gone out.
    if (!inner.send(frame)) return false;
  }
  return true;
}

std::string TerminalUrl::connect_url() {
  const auto inner = inner_.lock();
  if (!inner) throw vesk::kit::KitError{vesk::kit::KitError::Network{"terminal stopped"}};
  TerminalToken token = mint_or_kit_error([&] {
    if (!inner->forget_credential) return inner->api->terminal_token(inner->session);
    try {
      return inner->api->terminal_token(inner->session);
    } catch (const KestrinError& e) {
      // Just a 401 earns a second try, and just when forget_credential is set: a 403 or a network
      // failure leaves at once. The second request stands outside this try, so another 401 goes to
      // the socket as an Api error instead of looping.
      const auto* refused = std::get_if<KestrinError::Api>(&e.value);
      if (refused == nullptr || refused->status != 401) throw;
    }
    // The credential is dead (the relay dropped its sessions): forgotten, signed in afresh by the token source.
    inner->forget_credential();
    return inner->api->terminal_token(inner->session);
  });
  // Shows the listener a screen before the connection is up. A failing listener must not prevent
  // the connection, hence quietly. The snapshot does not enter the adapter's pane, so patches
  // still need a full screen; a sealed terminal ignores it, as it did not come through the
  // channel.
  if (!inner->sealed && !token.snapshot.empty()) {
    inner->gate->pass([&] { quietly([&] { listener_->on_screen(token.snapshot); }); });
  }
  const vesk::kit::ffi::WipeOnReturn wipe_token(token.token);
  const std::string before = "/api/terminal/ws?session=" + vesk::kit::http::percent_encode(inner->session) + "&token=";
  return vesk::kit::net::ws_url_with_token(inner->api->base_url(), before, token.token, "&patch=1");
}

void TerminalAdapter::on_open() {
  {
    std::lock_guard lock{pane_mutex_};
    // Patches build on the screen of their own connection, so the old pane must not be their base.
    pane_.clear();
  }
  // Asked before the listener hears of the open: a stream it starts from then on asks by itself.
  if (const auto inner = inner_.lock()) inner->ask_stream();
  listener_->on_connected(true);
}

void TerminalAdapter::on_close(int32_t) { listener_->on_connected(false); }

void TerminalAdapter::on_frame(std::string text) {
  const auto inner = inner_.lock();
  if (!inner) return;
  json::Value frame;
  try {
    frame = json::parse(text);
  } catch (const vesk::kit::KitError&) {
    return;
  }
  if (!frame.is_object()) return;
  if (inner->sealed) {
    std::optional<std::vector<std::uint8_t>> plaintext;
    try {
      plaintext = inner->sealed->open(frame);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      return;  // a frame that does not open is dropped; the connection stays up
    }
    // A plain frame ends here too, so on a sealed terminal nothing unsealed reaches route.
    if (!plaintext) return;
    try {
      frame = json::parse(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
    } catch (const vesk::kit::KitError&) {
      return;
    }
    if (!frame.is_object()) return;
  }
  route(*inner, frame);
}

void TerminalAdapter::route(TerminalInner& inner, const json::Value& frame) {
  const std::string* type_member = string_member(frame, "type");
  const std::string_view type = type_member != nullptr ? std::string_view(*type_member) : std::string_view();
  // Handled before the `data` check below, which would drop them if they carry no string `data`.
  // On a plain terminal these types match no handler and are ignored.
  if (inner.sealed) {
    if (type == "unlock_request") return listener_->on_sealed_message("unlock_request", json::dump(frame));
    if (type == "stream_refused") return on_stream_refused(inner, frame);
    if (type == "pty") return on_pty(inner, frame);
  }
  const std::string* data = string_member(frame, "data");
  if (data == nullptr) return;
  if (type == "init" || type == "snapshot") return on_full_screen(*data);
  if (type == "patch") return on_patch(inner, frame, *data);
}

void TerminalAdapter::on_full_screen(std::string_view data) {
  auto text = decode_screen(data);
  // Undecodable data leaves the current pane in place and asks for no resync, unlike a bad patch.
  if (!text) return;
  std::string screen;
  {
    std::lock_guard lock{pane_mutex_};
    // full returns a reference to the pane, so the text is copied while the lock is held.
    screen = pane_.full(std::move(*text));
  }
  listener_->on_screen(std::move(screen));
}

void TerminalAdapter::on_patch(TerminalInner& inner, const json::Value& frame, std::string_view data) {
  std::optional<std::string> screen;
  if (const auto text = decode_screen(data)) {
    const std::string* hash = string_member(frame, "hash");
    std::lock_guard lock{pane_mutex_};
    // With pane lines a, b, c, d, the counts drop 1, keep 2, n 1 and the text e give b, c, e.
    screen = pane_.patch(count_member(frame, "drop"), count_member(frame, "keep"), count_member(frame, "n"), *text,
                         hash != nullptr ? std::optional<std::string>(*hash) : std::nullopt);
  }
  if (screen) return listener_->on_screen(std::move(*screen));
  // Reached when the base64, the counts or the hash did not fit. The pane is unchanged but out of
  // step with the sender, so the socket is asked to resync.
  if (const auto socket = inner.socket()) socket->resync(std::string(kResyncReason));
}

}  // namespace streams

vesk::kit::ffi::Ref<TerminalSession> TerminalSession::create(vesk::kit::ffi::Ref<KestrinApi> api,
                                                              std::string session) {
  // The null channel makes this a plain terminal, the kind that may fall back to REST.
  return make(std::move(api), std::move(session), nullptr);
}

vesk::kit::ffi::Ref<TerminalSession> TerminalSession::make(vesk::kit::ffi::Ref<KestrinApi> api, std::string session,
                                                            std::shared_ptr<SealedChannel> sealed,
                                                            std::function<void()> forget_credential) {
  return vesk::kit::ffi::make_ref<TerminalSession>(std::make_shared<streams::TerminalInner>(
      std::move(api), std::move(session), std::move(sealed), std::move(forget_credential)));
}

void TerminalSession::start(std::shared_ptr<TerminalListener> listener) {
  // A second start does nothing, nor does a start after stop has shut the gate.
  if (inner_->socket() || inner_->gate->is_shut()) return;
  auto socket = vesk::kit::ReconnectingSocket::create(std::make_shared<streams::TerminalUrl>(inner_, listener),
                                                      vesk::kit::BackoffPolicy_exponential(), inner_->gate);
  // Decides the race that the check above leaves open. The socket is stored before it starts,
  // because on_open may send at once through TerminalInner::send, which looks it up there.
  if (!inner_->set_socket(socket)) return;
  (void)socket->start(std::make_shared<streams::TerminalAdapter>(inner_, std::move(listener)));
}

void TerminalSession::stop() {
  // Shut first, so listener calls are cut off before the socket winds down; without a socket yet,
  // it still blocks a later start.
  inner_->gate->shut();
  if (const auto socket = inner_->socket()) socket->stop();
}

bool TerminalSession::is_connected() {
  const auto socket = inner_->socket();
  return socket && socket->is_connected();
}

void TerminalSession::key(std::string name) {
  ui_thread::check([] { return "terminal key"; });
  if (inner_->send(streams::frame_of("keys", name))) return;
  // A sealed terminal must not fall back to REST: the key would travel outside the channel.
  if (inner_->sealed) streams::not_connected();
  inner_->api->send_key(inner_->session, name);
}

void TerminalSession::input(std::vector<uint8_t> bytes) {
  ui_thread::check([] { return "terminal input"; });
  // Raw input has no REST fallback, so a failed send throws for plain terminals too.
  if (!streams::send_input(*inner_, bytes)) streams::not_connected();
}

void TerminalSession::submit(std::string text) {
  ui_thread::check([] { return "terminal submit"; });
  // Text and Enter are two frames; REST is tried just when the first did not go out.
  if (inner_->send(streams::frame_of("raw", text))) {
    // The text is on its way: a REST submit now would type it twice.
    if (!inner_->send(streams::frame_of("keys", "Enter"))) streams::not_connected();
    return;
  }
  if (inner_->sealed) streams::not_connected();
  vesk::kit::json::Value body = vesk::kit::json::Value::object();
  body.set("prompt", std::move(text));
  body.set("session", inner_->session);
  inner_->api->request_with("POST", "/api/sessions/send", body, {}, {});
}

void TerminalSession::resize(std::uint32_t cols, std::uint32_t rows) {
  try {
    ui_thread::check([] { return "terminal resize"; });
  } catch (const KestrinError&) {
    // A resize refused by the thread check is dropped silently, where key, input and submit let
    // the error through.
    return;
  }
  // Recorded first and regardless of the send, whose result is ignored: the stream's state holds
  // the new size even while disconnected.
  inner_->resize_stream(cols, rows);
  inner_->send(streams::resize_frame(cols, rows));
}

}  // namespace kestrin
