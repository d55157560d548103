/*
 * Checks that the value begins an object before the StateFrame reader takes it from the same
 * cursor.
 */
#include "src/store/frame_file.h"

#include "src/model/state_frame.api.h"

namespace kestrin::store {

void json_read(vesk::kit::json::Cursor& c, FrameFile& out) {
  if (c.kind() != vesk::kit::json::TokenKind::BeginObject) c.wrong_type("struct StateFrame");
  using vesk::kit::json::json_read;
  json_read(c, out.frame);
}

}  // namespace kestrin::store
