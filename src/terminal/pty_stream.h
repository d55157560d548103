// The client side of the raw PTY stream: the request that starts it, the check
// of every output frame against the expected sequence number, and the input
// frames that carry keyboard bytes the other way. Pure state, no I/O: the live
// stream's terminal session sends and receives the frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kit/json/value.h"

namespace kestrin::pty_stream {

// The outcome of one output frame.
struct StreamStep {
  enum class Kind : std::uint8_t {
    Reset,   // feed `bytes` to the pane with reset
    Next,    // feed `bytes` to the pane
    Gap,     // the sequence broke: ask for the stream again
    Ignore,  // drop the frame
  };
  Kind kind = Kind::Ignore;
  std::vector<std::uint8_t> bytes;  // Reset and Next only

  bool operator==(const StreamStep&) const = default;
};

class StreamState {
 public:
  // The grid size and snapshot choice to ask for; the owner sets them before `ask`.
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  bool snapshots = true;

  // The request frame {"cols","rows","snapshots","type":"stream"}; drops the
  // sync, so every frame before the next reset frame is ignored.
  vesk::kit::json::Value ask();
  // Checks one parsed "pty" frame and moves the state on.
  StreamStep on_frame(const vesk::kit::json::Value& frame);

  bool in_sync() const { return in_sync_; }
  std::uint64_t next_seq() const { return next_seq_; }

 private:
  bool in_sync_ = false;
  std::uint64_t next_seq_ = 0;
  // seq + 1 does not exist for the largest seq: the next continuing frame is a gap.
  bool seq_exhausted_ = false;
};

// The chunk size the callers pass to input_frames.
inline constexpr std::size_t kInputChunk = 16384;

// One {"data": base64 of the chunk, "type": "tinput"} frame per chunk of at
// most chunk_size bytes, in order; empty input (or a zero chunk size) gives none.
std::vector<vesk::kit::json::Value> input_frames(std::span<const std::uint8_t> bytes, std::size_t chunk_size);

}  // namespace kestrin::pty_stream

namespace kestrin {
using pty_stream::StreamState;
using pty_stream::StreamStep;
}  // namespace kestrin
