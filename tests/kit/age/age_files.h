// Test helpers: age files built by hand, temporary folders and the peer programs.
#pragma once

#include "tests/support/temp_folder.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace agetest {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text);
std::string b64(std::span<const std::uint8_t> bytes);  // unpadded

// "-> tag args...\n" and the body in 64-column lines.
std::string stanza(const std::string& tag, const std::vector<std::string>& args, std::span<const std::uint8_t> body);

// header_text runs from the version line through the stanzas; the footer, MAC and STREAM payload are added.
Bytes seal(const std::string& header_text, std::span<const std::uint8_t> file_key, std::span<const std::uint8_t> plaintext,
           const std::string& mac_separator = " ");

// An X25519 stanza for a recipient's public key, or an scrypt stanza with the work factor written as given.
std::string x25519_stanza(std::span<const std::uint8_t> file_key, std::span<const std::uint8_t> recipient_public);
std::string scrypt_stanza(std::span<const std::uint8_t> file_key, const std::string& passphrase, unsigned log2_n,
                          const std::string& log2_text);

using TempDir = testing_support::TempFolder;

Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void write_file(const std::filesystem::path& path, std::string_view text);

// Runs a shell command; returns its exit status and standard output.
struct Run {
  int status;
  std::string out;
};
Run run(const std::string& command);
std::string quote(const std::string& text);

std::filesystem::path peers_dir();

// A YubiKey slot in software: a P-256 key whose ECDH is counted.
class SoftSlot {
 public:
  SoftSlot();
  ~SoftSlot();
  SoftSlot(const SoftSlot&) = delete;
  SoftSlot& operator=(const SoftSlot&) = delete;
  const Bytes& point() const { return point_; }  // uncompressed, 65 bytes
  Bytes ecdh(std::span<const std::uint8_t> peer_point);
  int calls = 0;

 private:
  void* key_;
  Bytes point_ = Bytes(65);
};

// Runs the Python test encoder (tests/peers/age_encode.py) with stanza descriptions in JSON.
Bytes encode(const TempDir& dir, const Bytes& plaintext, const std::string& stanzas_json,
             const std::string& file_key_hex = "00112233445566778899aabbccddeeff");
std::string piv_for(const SoftSlot& slot);
Bytes random_bytes(std::size_t size);

// The scripted age plugin of tests/peers (age-plugin-fake), its script and transcript in a folder of its own.
struct FakePlugin {
  static const Bytes& file_key();
  TempDir dir;
  std::filesystem::path program = peers_dir() / "age-plugin-fake";
  std::string identity;  // AGE-PLUGIN-FAKE-1…

  FakePlugin();
  ~FakePlugin();
  void script(const std::string& json);
  std::string transcript();
  // A file whose "fake" stanza carries the file key in the clear, for the fake plugin to hand back.
  Bytes file(const Bytes& plaintext);
};

}  // namespace agetest
