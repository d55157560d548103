// The device agent's state file as it reads it back: an earlier version's (every frame's text inline) or this one's
// (kept frames named by their files, whose texts come from the first bytes of the input). Whatever reads names only
// frames it could read, and writes back to a text that reads the same frames.
#include <string>

#include "fuzz/fuzz_input.h"
#include "kit/device-agent/host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace da = vesk::kit::device_agent;
  std::string_view input = kestrin_fuzz::text_of(data, size);
  // The input's first line is the text of every frame file; the rest is the state file.
  const std::size_t split = input.find('\n');
  const std::string frame_text(split == std::string_view::npos ? std::string_view() : input.substr(0, split));
  const std::string_view state = split == std::string_view::npos ? input : input.substr(split + 1);
  const auto read = da::read_persisted(
      state, [&](std::uint64_t number) -> std::optional<std::string> {
        if (number % 2 == 0) return std::nullopt;  // a file gone
        return frame_text;
      },
      "device:0123456789ab");
  if (!read) return 0;
  if (read->outbox.size() != read->frames.size()) kestrin_fuzz::broken("texts and frames differ in number");
  const auto again = da::read_persisted(da::persisted_text(read->agent, read->outbox), nullptr, "device:0123456789ab");
  if (!again || again->outbox != read->outbox) kestrin_fuzz::broken("the frames' texts do not read back");
  return 0;
}
