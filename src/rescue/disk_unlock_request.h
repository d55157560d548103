// The reader of an encrypted server's "unlock_request" frame, which arrives inside the sealed channel.
#pragma once

#include <optional>
#include <string>

#include "kit/json/value.h"
#include "src/rescue/rescue.api.h"

namespace kestrin::rescue {

// None unless "type" is exactly "unlock_request"; a "sealed" text must be canonical base64 of bytes that begin
// with the age v1 header, else none for the whole frame. hostname and device are cut to 253 and 128 characters.
std::optional<DiskUnlockRequest> parse_unlock_request(const vesk::kit::json::Value& frame);
// The same from the frame's JSON text; none for text that is not JSON.
std::optional<DiskUnlockRequest> disk_unlock_request_parse(std::string json);

}  // namespace kestrin::rescue
