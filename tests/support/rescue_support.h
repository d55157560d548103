// The rescue tests' helpers: a real rescue channel whose other end is the API peer acting as the server's rescue
// agent (a new channel secret and grant id each time, the agent's eph the Ed25519 key of the seed 32 x 0x02), and
// a failure's variant and words in one text for tables of expected errors.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "kit/crypto/hex.h"
#include "kit/crypto/random.h"
#include "kit/json/json.h"
#include "src/error.h"
#include "src/rescue/grant.h"
#include "src/rescue/rescue_channel.h"
#include "tests/support/api_peer.h"
#include "tests/support/child_process.h"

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

// The child's side of a test that runs the test binary again on one test of its own to hold a rescue channel:
// prints "<speaker>: ready", then for each line of its input "seal <text>" prints "<speaker>: frame <frame>" and
// "open <frame>" prints "<speaker>: opened <text or <none>>". (A child that could not open the channel prints
// "<speaker>: ready <error>" instead.)
inline void serve_channel_lines(kestrin::RescueChannel& channel, const char* speaker) {
  std::printf("%s: ready\n", speaker);
  std::fflush(stdout);
  std::string line;
  for (int lines = 0; lines < 100 && std::getline(std::cin, line); ++lines) {
    if (line.starts_with("seal ")) {
      std::printf("%s: frame %s\n", speaker, channel.channel()->seal(line.substr(5)).c_str());
    } else if (line.starts_with("open ")) {
      const auto opened = channel.channel()->open(vesk::kit::json::parse(line.substr(5)));
      std::printf("%s: opened %s\n", speaker, opened ? std::string(opened->begin(), opened->end()).c_str() : "<none>");
    }
    std::fflush(stdout);
  }
}

// The test's side of such a process: "seal <text>" answers the frame, "open <frame>" the text opened or "<none>".
class ChannelChild {
 public:
  ChannelChild(const std::string& test_name, std::string speaker, const ChildOptions& options)
      : speaker_(std::move(speaker)),
        child_({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test_name}, options) {
    ready_ = answer("ready");
    if (ready_.starts_with(" ")) ready_.erase(0, 1);
  }
  // "" once the channel opened, else its error.
  const std::string& ready() const { return ready_; }
  std::string seal(const std::string& text) {
    child_.write("seal " + text + "\n");
    return answer("frame ");
  }
  std::string open(const std::string& frame) {
    child_.write("open " + frame + "\n");
    return answer("opened ");
  }
  bool finish() { return child_.finish(std::chrono::seconds(30)).exited_with(0); }

 private:
  // The rest of the child's next "<speaker>: <word>" line; "<no answer>" when none comes.
  std::string answer(const std::string& word) {
    const std::string prefix = speaker_ + ": " + word;
    for (int lines = 0; lines < 200; ++lines) {
      const auto line = child_.read_line(std::chrono::seconds(30));
      if (!line) break;
      if (line->starts_with(prefix)) return line->substr(prefix.size());
    }
    return "<no answer>";
  }

  std::string speaker_;
  ChildProcess child_;
  std::string ready_;
};

}  // namespace kestrin_test
