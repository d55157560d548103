// Recovery test material made by the real tools: an age identity (age-keygen) with files
// sealed to it (age -r), and an Ed25519 signing key whose signatures come from
// `openssl pkeyutl -sign -rawin`. Made once per process in a temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/api/instance.h"
#include "tests/support/temp_folder.h"

namespace recover_test {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text);
std::string text_of(const Bytes& bytes);

struct Run {
  int status = -1;
  std::string out;
};
// Runs a shell command line; its exit status and standard output.
Run run(const std::string& command);
std::string quote(const std::string& text);

class Keys {
 public:
  static const Keys& get();

  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::string& identity() const { return identity_; }        // AGE-SECRET-KEY-1...
  const std::string& other_identity() const { return other_; }     // opens nothing of ours
  const std::string& verify_key_b64() const { return verify_; }    // the signing key's public half
  const std::string& other_verify_key_b64() const { return other_verify_; }
  const std::filesystem::path& signing_key_pem() const { return signing_pem_; }

  // `age -r` of the text to our identity's recipient.
  Bytes seal(std::string_view text) const;
  // The base64 text of openssl's Ed25519 signature of the bytes (by the other key when asked).
  std::string sign(const Bytes& message, bool other_key = false) const;

 private:
  Keys();
  testing_support::TempFolder dir_;
  std::string identity_, recipient_, other_;
  std::filesystem::path signing_pem_, other_pem_;
  std::string verify_, other_verify_;
};

// Selects a loopback instance whose recovery media base is `dr_base` and whose verify key is
// `dr_key`; the built-in default instance comes back when it goes.
class LoopbackInstance {
 public:
  LoopbackInstance(const std::string& dr_base, const std::string& dr_key);
  ~LoopbackInstance();
  LoopbackInstance(const LoopbackInstance&) = delete;
  LoopbackInstance& operator=(const LoopbackInstance&) = delete;
  static kestrin::InstanceManifest manifest(const std::string& dr_base, const std::string& dr_key);
};

// A route script for tests/peers/http_peer.py, written to a file in `dir`.
std::string write_routes(const std::filesystem::path& dir, const std::string& json);
// Every request the peer has seen, as its JSON log.
std::string peer_log(const std::string& base);

}  // namespace recover_test
