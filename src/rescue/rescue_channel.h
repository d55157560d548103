// RescueChannel: the exported handle of a grant's sealed channel, which the relay client's terminal carries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/ffi/object.h"
#include "src/rescue/e2e.h"

namespace kestrin {

class RescueChannel final : public vesk::kit::ffi::Object {
 public:
  // The channel secret must be 32 bytes ("the channel secret must be 32 bytes"), then the checks of
  // rescue_e2e::app_channel. A channel opened again for the same secret, eph and grant carries on the numbers of
  // the earlier one in both directions, in this process and in any other (rescue_e2e::NumberFile), kept in
  // "rescue-channel" in `storage_dir`, the folder the shell keeps its data in; KestrinError::Io when the numbers
  // cannot be kept there. The secret is wiped once the keys exist.
  static vesk::kit::ffi::Ref<RescueChannel> open(std::vector<std::uint8_t> app_secret, std::string eph_hex,
                                                 std::string grant_id_hex, std::string storage_dir);

  explicit RescueChannel(std::shared_ptr<rescue_e2e::Channel> channel) : channel_(std::move(channel)) {}
  const std::shared_ptr<rescue_e2e::Channel>& channel() const { return channel_; }

 private:
  const std::shared_ptr<rescue_e2e::Channel> channel_;
};

}  // namespace kestrin
