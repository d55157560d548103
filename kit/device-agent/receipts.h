// What shows that the box has a frame the device must not lose. The person's acts (a consent's reply, a withdrawal,
// Stop everything) stay with the device until the box's own record of the whole act comes back, as the device
// records the act itself (the same action, subject and actor), or a frame the box could only send once it read
// them. A call's answer (and a reply the device gave on its own) stays until the box shows it read it or a frame
// written after it on the same connection, or until it went again after kAnswerResends connections. A frame the
// kernel took is not yet at the box. Pure: no clock, file or network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/device-caps/carrier.h"

namespace vesk::kit::device_agent {

// One thing the box may send that shows it has a frame.
struct Receipt {
  enum class By {
    row,   // an audit_row whose row (its hash recomputing) has this action and subject (and actor)
    call,  // a call under the consent `subject`: the box read the reply that gave it
  };
  By by = By::row;
  std::string action;  // for a row
  std::string subject;
  // For a row: the actor the device's own row of the act carries, which the box's record must carry too; a row the
  // box wrote for an act of its own (its actor) is not this one's. None: any actor (a frame read back from a state
  // file that kept no actor).
  std::optional<std::string> actor;
  bool operator==(const Receipt&) const = default;
  // Whether an inbound receipt (receipt_in) is this one.
  bool shown_by(const Receipt& inbound) const;
};

// How long the device keeps a frame once it is written.
enum class Keep : std::uint8_t {
  written,  // done once written: the hello, pongs, chain heads, health lists, a Stop everything that withdrew nothing
  person,   // the person's act: until the box's receipt of all of it
  answer,   // a call's answer, or a reply given without the person: as the header says
};

// How many later connections a kept answer goes out on again before the device lets it go unconfirmed.
inline constexpr std::uint32_t kAnswerResends = 2;
// How many written answers the device keeps for the box at most; past it the oldest go (the box can ask again).
// A box that takes a thousand calls and goes away before it read their answers still gets every one.
inline constexpr std::size_t kKeptAnswers = 1000;

// A frame on its way to the box, with what shows it arrived.
struct Outgoing {
  std::string text;
  // What shows the box has it: every part, each shown by any one of its receipts. A part goes once shown; the frame
  // goes with the last. Empty for a frame that is done once written.
  std::vector<std::vector<Receipt>> parts;
  Keep keep = Keep::written;
  // A pong, chain head or health list: later ones make it stale, so it may be dropped when too many frames wait.
  // The person's frames and the calls' answers never are.
  bool stale_later = false;
  // The actor of the device's own rows of the act, which the box's record must carry (none: any).
  std::optional<std::string> actor;
  // For an answer: how many hellos sent it again.
  std::uint32_t resent = 0;
  // The connection it was last written on (0: not written yet), and its place among the frames written there.
  std::uint64_t connection = 0;
  std::uint64_t written_at = 0;
  // The number of the state folder's file that holds it (0: none yet); every kept frame is stored in one of its own.
  std::uint64_t file = 0;

  bool kept() const { return keep != Keep::written; }
  // Takes an inbound receipt: the parts it shows go. True when it showed any.
  bool take(const Receipt& inbound);
  bool received() const { return kept() && parts.empty(); }
};

// What the device knows of a frame it sends: whether the person made it, and the actor of its own audit rows of
// the act (none when it wrote none).
struct Origin {
  bool by_person = false;
  std::optional<std::string> actor;
};

// The receipts of a frame the device sends, every part of the act:
// - consent_reply: the box's "device.decision" or "device.refused" row for the request id, or for an allowing reply
//   its "device.decision" row for the consent id, or a call under that consent;
// - revoked: the box's "device.revoke" row for the consent id;
// - stop_everything: the box's "device.revoke" row for each consent its events withdraw (one part each);
// - call_result: the box's "device.result" row for the call id; call_refused: its "device.refused" row for it.
std::vector<std::vector<Receipt>> receipts_for(const device_caps::Frame& frame, const std::optional<std::string>& actor);
Outgoing outgoing(const device_caps::Frame& frame, const Origin& origin);
// A frame read back from a state file that kept only its text: the person's acts need the device's own actor on
// their rows (`device_actor`), a reply's "device.refused" row any actor (the device writes one only for a reply it
// gave on its own); answers keep no actor. A text that does not read is sent as it is, once.
Outgoing outgoing(std::string text, const std::string& device_actor);

// The receipt an inbound frame carries, if any. An audit row counts only when its hash recomputes.
std::optional<Receipt> receipt_in(const device_caps::Frame& inbound);

}  // namespace vesk::kit::device_agent
