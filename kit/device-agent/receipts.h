// What shows that the box has a frame the device must not lose: the person's acts (a consent's reply, a withdrawal,
// Stop everything) and every call's answer stay with the device until the box's own record of the act comes back,
// or a frame the box could only send once it read them. A frame the kernel took is not yet at the box.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kit/device-caps/carrier.h"

namespace vesk::kit::device_agent {

// One thing the box may send that shows it has a frame.
struct Receipt {
  enum class By {
    row,   // an audit_row whose row (its hash recomputing) has this action and subject: the box recorded the act as
           // the device records it itself
    call,  // a call under the consent `subject`: the box read the reply that gave it
  };
  By by = By::row;
  std::string action;  // for a row
  std::string subject;
  bool operator==(const Receipt&) const = default;
};

// A frame on its way to the box, with what shows it arrived.
struct Outgoing {
  std::string text;
  // Any one of these shows the box has it; none for a frame that is done once written (the hello, pongs, chain
  // heads, health lists, a Stop everything that withdrew nothing).
  std::vector<Receipt> receipts;
  // A pong, chain head or health list: later ones make it stale, so it may be dropped when too many frames wait.
  // The person's frames and the calls' answers never are.
  bool stale_later = false;
  bool kept() const { return !receipts.empty(); }
};

// The receipts of a frame the device sends:
// - consent_reply: the box's "device.decision" or "device.refused" row for the request id, and for an allowing
//   reply its "device.decision" row for the consent id, or a call under that consent;
// - revoked: the box's "device.revoke" row for the consent id;
// - stop_everything: the box's "device.revoke" row for any consent its events withdraw (one frame carries them all);
// - call_result: the box's "device.result" row for the call id; call_refused: its "device.refused" row for it.
std::vector<Receipt> receipts_for(const device_caps::Frame& frame);
Outgoing outgoing(const device_caps::Frame& frame);
// The same for a frame's text, as the state file keeps it; a text that does not read is sent as it is, once.
Outgoing outgoing(std::string text);

// The receipt an inbound frame carries, if any. An audit row counts only when its hash recomputes.
std::optional<Receipt> receipt_in(const device_caps::Frame& inbound);

}  // namespace vesk::kit::device_agent
