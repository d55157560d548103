// "state.json" of the session cache and of a fixture folder: one JSON object read as a StateFrame.
#pragma once

#include "kit/json/reader.h"
#include "src/model/state_frame.h"

namespace kestrin::store {

// The frame stored in a file. Record readers also take a record's values as a JSON array, but a file holding an
// array is not a frame: "[]" would otherwise read as an empty frame and blank the list it seeds.
struct FrameFile {
  StateFrame frame;
};

void json_read(vesk::kit::json::Cursor& c, FrameFile& out);

}  // namespace kestrin::store
