// The rules a carrier frame text must keep, whatever its bytes: shared by the fuzz target and the unit tests
// that drive the same entry over the seeds and seeded mutations of them.
#pragma once

#include <string_view>

#include "kit/device-caps/carrier.h"

namespace kestrin_fuzz {

// Null when the text keeps the rules, else the rule it broke: every refusal is "bad_frame"; an accepted text
// writes back to one that reads equal and writes identically.
inline const char* carrier_frame_broken(std::string_view text) {
  using vesk::kit::device_caps::Frame;
  const auto frame = Frame::from_json(text);
  if (!frame) return frame.refusal().code == "bad_frame" ? nullptr : "a refusal that is not bad_frame";
  const std::string written = frame->to_json();
  const auto again = Frame::from_json(written);
  if (!again) return "a frame's own text does not read";
  if (!(*again == *frame)) return "a frame's own text reads as another frame";
  if (again->to_json() != written) return "a frame's own text writes differently";
  return nullptr;
}

}  // namespace kestrin_fuzz
