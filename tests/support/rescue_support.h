// The rescue tests' helpers: a real rescue channel whose other end is the API peer acting as the server's rescue
// agent (a new channel secret and grant id each time, the agent's eph the Ed25519 key of the seed 32 x 0x02), and
// a failure's variant and words in one text for tables of expected errors.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/crypto/hex.h"
#include "kit/crypto/random.h"
#include "src/rescue/grant.h"
#include "src/rescue/rescue_channel.h"
#include "src/error.h"
#include "tests/support/api_peer.h"

namespace kestrin_test {

// The storage folder the tests' shell hands the rescue channel for its numbers: the process's own state folder
// (tests/support/state_home.cpp), which the test's child processes share.
inline std::string channel_storage() {
  const char* folder = std::getenv("KESTRIN_TEST_STATE_HOME");
  return folder != nullptr ? std::string(folder) : std::filesystem::temp_directory_path().string();
}

struct AgentGrant {
  static constexpr const char* kSeedHex = "0202020202020202020202020202020202020202020202020202020202020202";
  static constexpr const char* kEphHex = "8139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394";
  std::vector<std::uint8_t> secret = kestrin::rescue::rescue_new_secret();
  std::string grant_id_hex = vesk::kit::crypto::to_hex(vesk::kit::crypto::random_bytes(32));

  std::string app_public_hex() const { return kestrin::rescue::rescue_public_hex(secret); }
  // Makes the peer this grant's agent and opens the app's end.
  vesk::kit::ffi::Ref<kestrin::RescueChannel> open_with(ApiPeer& peer) const {
    peer.set_agent(kSeedHex, app_public_hex(), grant_id_hex);
    return kestrin::RescueChannel::open(secret, kEphHex, grant_id_hex, channel_storage());
  }
};

// "Variant: display text" of the KestrinError a call throws; "no error" when it throws none.
template <class Call>
std::string failure_text(Call&& call) {
  static constexpr const char* kNames[] = {"InvalidInput", "Crypto", "Io",      "Json", "Network",
                                           "Api",          "NothingHeard", "Timeout", "Other"};
  try {
    call();
  } catch (const kestrin::KestrinError& e) {
    return std::string(kNames[e.value.index()]) + ": " + e.display();
  }
  return "no error";
}

}  // namespace kestrin_test
