// The raw PTY stream of a sealed terminal: the stream slot, the pty and stream_refused frames, and the pane that
// stream_vt feeds and whose input goes back up the terminal's socket.
#include <utility>

#include "src/streams/terminal_session.h"

namespace kestrin {
namespace streams {
namespace json = vesk::kit::json;

void TerminalAdapter::on_pty(TerminalInner& inner, const json::Value& frame) {
  StreamStep step;
  std::shared_ptr<PtyListener> listener;
  std::shared_ptr<vesk::kit::ListenerGate> gate;
  {
    std::lock_guard lock{inner.stream_mutex};
    if (!inner.stream) return;
    step = inner.stream->state.on_frame(frame);
    listener = inner.stream->listener;
    gate = inner.stream->gate;
  }
  switch (step.kind) {
    case StreamStep::Kind::Reset:
    case StreamStep::Kind::Next: {
      const bool reset = step.kind == StreamStep::Kind::Reset;
      gate->pass([&] { listener->on_bytes(std::move(step.bytes), reset); });
      return;
    }
    case StreamStep::Kind::Gap:
      return inner.ask_stream();
    case StreamStep::Kind::Ignore:
      return;
  }
}

void TerminalAdapter::on_stream_refused(TerminalInner& inner, const json::Value& frame) {
  std::optional<PtyStream> refused;
  {
    std::lock_guard lock{inner.stream_mutex};
    if (!inner.stream) return;
    refused = std::move(inner.stream);
    inner.stream.reset();
  }
  const json::Value* reason = frame.find("reason");
  const std::string* text = reason != nullptr ? reason->if_string() : nullptr;
  refused->gate->pass([&] { refused->listener->on_refused(text != nullptr ? *text : std::string()); });
  refused->gate->shut();  // the stream has ended: nothing more reaches its listener
}

void VtFeed::on_bytes(std::vector<uint8_t> data, bool reset) {
  pane_->feed_bytes(data, reset);
  listener_->on_changed();
}

bool VtSocket::input(std::span<const std::uint8_t> bytes) {
  const auto inner = inner_.lock();
  return inner && send_input(*inner, bytes);
}

void VtSocket::resize(std::uint16_t cols, std::uint16_t rows) {
  const auto inner = inner_.lock();
  if (!inner) return;
  inner->resize_stream(cols, rows);
  inner->send(resize_frame(cols, rows));
}

}  // namespace streams

void TerminalSession::stream(std::uint32_t cols, std::uint32_t rows, bool snapshots,
                             std::shared_ptr<PtyListener> listener) {
  if (!inner_->sealed) throw KestrinError{KestrinError::Network{std::string(streams::kNoRawStream)}};
  streams::PtyStream fresh{StreamState{}, std::move(listener)};
  fresh.state.cols = cols;
  fresh.state.rows = rows;
  fresh.state.snapshots = snapshots;
  std::optional<streams::PtyStream> replaced;  // ended outside the lock; it hears nothing more
  {
    std::lock_guard lock{inner_->stream_mutex};
    if (inner_->stream) replaced = std::move(inner_->stream);
    inner_->stream.emplace(std::move(fresh));
  }
  if (replaced) replaced->gate->close(vesk::kit::listener_wait());
  replaced.reset();
  inner_->ask_stream();
}

void TerminalSession::stream_vt(vesk::kit::ffi::Ref<VtPane> pane, std::shared_ptr<VtListener> listener) {
  pane->attach(std::make_shared<streams::VtSocket>(inner_));
  const std::uint16_t cols = pane->cols();
  const std::uint16_t rows = pane->rows();
  stream(cols, rows, false, std::make_shared<streams::VtFeed>(std::move(pane), std::move(listener)));
}

void TerminalSession::stream_stop() {
  std::optional<streams::PtyStream> ended;
  {
    std::lock_guard lock{inner_->stream_mutex};
    if (!inner_->stream) return;
    ended = std::move(inner_->stream);
    inner_->stream.reset();
  }
  // No call of its listener begins from now on; one under way may be waiting for this very thread.
  ended->gate->close(vesk::kit::listener_wait());
  ended.reset();
  vesk::kit::json::Value frame = vesk::kit::json::Value::object();
  frame.set("type", "stream_stop");
  inner_->send(frame);
}

}  // namespace kestrin
