/*
 * Keeps a client in step with a numbered stream of output frames and packs input bytes into
 * frames. ask drops the sync and builds the request; on_frame then ignores output until a reset
 * frame sets the position, after which each frame must carry the next number. A break is reported
 * once as Gap, and the caller has to ask again.
 */
#include "src/terminal/pty_stream.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "kit/crypto/base64.h"

namespace kestrin::pty_stream {

namespace json = vesk::kit::json;

namespace {

std::optional<std::uint64_t> read_seq(const json::Value& frame) {
  const json::Value* seq = frame.find("seq");
  if (!seq) return std::nullopt;
  return seq->as_u64();
}

std::optional<std::vector<std::uint8_t>> read_data(const json::Value& frame) {
  const json::Value* data = frame.find("data");
  if (!data) return std::nullopt;
  const std::string* text = data->if_string();
  if (!text) return std::nullopt;
  return vesk::kit::base64::decode(*text);
}

bool is_reset(const json::Value& frame) {
  const json::Value* reset = frame.find("reset");
  const bool* flag = reset ? reset->if_bool() : nullptr;
  return flag && *flag;
}

}  // namespace

json::Value StreamState::ask() {
  in_sync_ = false;
  json::Value request = json::Value::object();
  request.set("cols", json::Value(cols));
  request.set("rows", json::Value(rows));
  request.set("snapshots", json::Value(snapshots));
  request.set("type", json::Value("stream"));
  return request;
}

StreamStep StreamState::on_frame(const json::Value& frame) {
  using Kind = StreamStep::Kind;
  const std::optional<std::uint64_t> seq = read_seq(frame);
  std::optional<std::vector<std::uint8_t>> data = read_data(frame);
  if (!seq || !data) {
    // An unreadable frame is a gap only while in sync; out of sync it is ignored, so one break
    // does not cause repeated requests.
    if (!in_sync_) return {Kind::Ignore, {}};
    in_sync_ = false;
    return {Kind::Gap, {}};
  }
  const auto accept = [&](std::uint64_t s) {
    // After the largest number, s + 1 would wrap to 0, so the flag makes the next continuing frame
    // a gap instead.
    seq_exhausted_ = s == std::numeric_limits<std::uint64_t>::max();
    next_seq_ = seq_exhausted_ ? s : s + 1;
  };
  // A reset is taken at any number, in sync or not: a reset with 7 makes 8 the next one expected.
  if (is_reset(frame)) {
    in_sync_ = true;
    accept(*seq);
    return {Kind::Reset, std::move(*data)};
  }
  if (!in_sync_) return {Kind::Ignore, {}};
  if (seq_exhausted_ || *seq != next_seq_) {
    in_sync_ = false;
    return {Kind::Gap, {}};
  }
  accept(*seq);
  return {Kind::Next, std::move(*data)};
}

std::vector<json::Value> input_frames(std::span<const std::uint8_t> bytes, std::size_t chunk_size) {
  std::vector<json::Value> frames;
  if (chunk_size == 0) return frames;
  // Rounded up: 40000 bytes in chunks of 16384 make 3 frames, the last with 7232 bytes. Each chunk
  // is encoded on its own, so each frame decodes alone.
  frames.reserve((bytes.size() + chunk_size - 1) / chunk_size);
  for (std::size_t at = 0; at < bytes.size(); at += chunk_size) {
    const std::size_t n = std::min(chunk_size, bytes.size() - at);
    json::Value frame = json::Value::object();
    frame.set("data", json::Value(vesk::kit::base64::encode(bytes.subspan(at, n))));
    frame.set("type", json::Value("tinput"));
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace kestrin::pty_stream
