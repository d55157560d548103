/*
 * Opens a sealed channel in two steps: the keys come from the secret and the grant first, then the
 * counters, looked up by the send key those keys include.
 */
#include "src/rescue/rescue_channel.h"

#include <openssl/crypto.h>

#include "src/rescue/signed_events.h"

namespace kestrin {

vesk::kit::ffi::Ref<RescueChannel> RescueChannel::open(std::vector<std::uint8_t> app_secret, std::string eph_hex,
                                                       std::string grant_id_hex, std::string storage_dir) {
  // Declared before anything that can throw, so a refused secret is zeroed too.
  struct Wipe {
    std::vector<std::uint8_t>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } const wipe{app_secret};
  const auto secret = rescue::key32(app_secret, "the channel secret");
  const auto fresh = rescue_e2e::app_channel(secret, eph_hex, grant_id_hex);
  auto counters = rescue_e2e::counters_for(fresh->send_key(), storage_dir);
  return vesk::kit::ffi::make_ref<RescueChannel>(fresh->with_counters(std::move(counters)));
}

}  // namespace kestrin
