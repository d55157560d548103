// The sealed rescue channel's codec: the key agreement between the app's channel secret and a server's Ed25519
// "eph" (converted to its X25519 value), the two direction keys, and the sealed frames
// {"ct","n","type":"sealed"} under ChaCha20-Poly1305 with strictly rising numbers in each direction.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/value.h"
#include "src/rescue/channel_numbers.h"
#include "src/streams/sealed_channel.h"

namespace kestrin::rescue_e2e {

using Key = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kAppToAgent = "vesk-rescue-e2e/1 app->agent";
inline constexpr std::string_view kAgentToApp = "vesk-rescue-e2e/1 agent->app";

// Trimmed (White_Space), lower-cased, then exactly 64 hex digits; KestrinError::InvalidInput
// "{label} is not 32 bytes of hex" otherwise.
Key hex32(std::string_view text, std::string_view label);
// 32 bytes from the operating system's random source.
std::vector<std::uint8_t> new_secret();

// The X25519 u of an Ed25519 point given as hex: u = (1 + y) / (1 - y) mod 2^255 - 19, the sign bit ignored.
// KestrinError::InvalidInput "eph is not 32 bytes of hex", "eph is not a canonical point" (y >= p) or "eph is a
// degenerate point" (y = 1).
Key eph_to_x25519(std::string_view eph_hex);

// HKDF-SHA256 (RFC 5869) of 32 bytes: salt, input key material, info.
Key hkdf32(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::string_view info);

// The nonce of frame n: four zero bytes, then n little-endian.
std::array<std::uint8_t, 12> nonce_of(std::uint64_t n);

// The two numbers of one direction pair, behind the "e2e counters" lock. A seal or an open waits for that lock and
// for the kept file's to one deadline, Folder::kLockWait from its start: one behind a call that waits for another
// process holding the file waits no longer than that call.
struct Counters {
  std::timed_mutex lock;
  std::uint64_t sent = 0;           // the number of the last frame sealed
  std::uint64_t last_received = 0;  // the number of the last frame opened
  // When set, every number also goes through the file that other processes and later launches share.
  std::shared_ptr<NumberFile> kept;
};

class Channel final : public SealedChannel {
 public:
  // Both keys are wiped when the channel goes. Without `counters` the channel starts its own at 0.
  Channel(const Key& send_key, const Key& receive_key, std::shared_ptr<Counters> counters = nullptr);
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // {"ct":<base64 of ChaCha20-Poly1305 under the send key>,"n":n,"type":"sealed"}, n one above the last sealed.
  // Throws KestrinError::Other once 2^64 - 1 frames have been sealed: a number is never used twice; with kept
  // numbers, KestrinError::Io when they cannot be kept by the call's deadline.
  std::string seal_frame(std::span<const std::uint8_t> plaintext);
  // The plaintext of a sealed frame numbered above the last one opened, under the receive key; none otherwise, and
  // none when its number cannot be kept by the call's deadline.
  std::optional<std::vector<std::uint8_t>> open_frame(const vesk::kit::json::Value& frame);

  std::string seal(std::string plaintext) override;
  std::optional<std::vector<std::uint8_t>> open(const vesk::kit::json::Value& frame) override;

  // A channel of the same keys that numbers with `counters`.
  std::shared_ptr<Channel> with_counters(std::shared_ptr<Counters> counters) const {
    return std::make_shared<Channel>(send_key_, receive_key_, std::move(counters));
  }

  const Key& send_key() const { return send_key_; }
  const Key& receive_key() const { return receive_key_; }
  const std::shared_ptr<Counters>& counters() const { return counters_; }

 private:
  Key send_key_;
  Key receive_key_;
  const std::shared_ptr<Counters> counters_;
};

// The app's end for a grant: X25519 of the secret and the eph's u (KestrinError::InvalidInput "end-to-end key is
// a low-order point" when all zero), then the send key ("app->agent") and receive key ("agent->app") salted with
// the grant id (KestrinError::InvalidInput "grant id is not 32 bytes of hex"). Counters start at 0.
std::unique_ptr<Channel> app_channel(std::span<const std::uint8_t, 32> secret, std::string_view eph_hex,
                                     std::string_view grant_id_hex);

// The process's counters for the channel whose send key this is: a channel opened again for the same keys
// carries on numbering where the earlier one stopped, so no nonce is used twice and no old frame is taken again.
// They number through the kept file of that key in `numbers_folder(storage_dir)`, so the same holds across
// processes and relaunches; KestrinError::Io when no storage folder is given or the file cannot be kept. The first
// open of a key in the process decides its file: a later one with another storage folder numbers through it too.
std::shared_ptr<Counters> counters_for(const Key& send_key, const std::filesystem::path& storage_dir);

}  // namespace kestrin::rescue_e2e
