// PTY stream output frames as the server sends them, one JSON text a line, through the sequence
// check; the raw bytes also go out as input frames. Beyond "no crash": a frame the check passes
// on leaves the stream in sync, a gap leaves it out of sync, and input frames carry every byte.
#include <algorithm>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "kit/crypto/base64.h"
#include "kit/kit_error.h"
#include "kit/json/value.h"
#include "src/terminal/pty_stream.h"

namespace {

void feed_frames(std::string_view text) {
  using kestrin::pty_stream::StreamStep;
  kestrin::pty_stream::StreamState state;
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    const std::string_view line = text.substr(from, end - from);
    from = end + 1;
    vesk::kit::json::Value frame;
    try {
      frame = vesk::kit::json::parse(line);
    } catch (const vesk::kit::KitError&) {
      continue;
    }
    const StreamStep step = state.on_frame(frame);
    const bool passed = step.kind == StreamStep::Kind::Reset || step.kind == StreamStep::Kind::Next;
    if (passed && !state.in_sync()) kestrin_fuzz::broken("a passed frame left the stream out of sync");
    if (step.kind == StreamStep::Kind::Gap && state.in_sync()) kestrin_fuzz::broken("a gap kept the sync");
    if (!passed && !step.bytes.empty()) kestrin_fuzz::broken("a dropped frame carried bytes");
  }
}

void send_input(std::span<const std::uint8_t> bytes) {
  const std::size_t chunk = bytes.empty() ? 1 : 1 + bytes[0] % 64;
  std::size_t carried = 0;
  for (const auto& frame : kestrin::pty_stream::input_frames(bytes, chunk)) {
    const auto* data = frame.find("data");
    const auto decoded = data && data->if_string() ? vesk::kit::base64::decode(*data->if_string()) : std::nullopt;
    if (!decoded || decoded->empty() || decoded->size() > chunk) kestrin_fuzz::broken("an input frame's data");
    carried += decoded->size();
  }
  if (carried != bytes.size()) kestrin_fuzz::broken("input frames lost bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  feed_frames(kestrin_fuzz::text_of(data, size));
  send_input(kestrin_fuzz::bytes_of(data, size));
  return 0;
}
