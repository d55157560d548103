// The developer machine's folder: this device's Ed25519 key in the OpenSSH private-key format, its public line and
// fingerprint, the server's certificate answer, the OpenSSH client configuration with the ssh and mosh command
// lines built on it, the gateway's known_hosts, and the one way every file of the folder is written.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/json/fwd.h"
#include "kit/wiped.h"
#include "src/error.h"
#include "src/principal/principal_ssh.api.h"

namespace kestrin::principal_ssh {

// Every copy of a seed zeroes itself when it goes (a terminal thread's arguments hold one).
using Seed = vesk::kit::wiped::Array<32>;
using PublicKey = std::array<std::uint8_t, 32>;
using CheckNumber = std::array<std::uint8_t, 4>;

// ---- the SSH wire form: numbers big-endian, a string after its 4-byte length (pure)

void put_u32(std::string& out, std::uint32_t n);
void put_string(std::string& out, std::string_view bytes);

// Reads the wire form front to back; every length is checked against what remains, and a value that runs past the
// end reads as none.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : rest_(bytes) {}

  std::optional<std::uint8_t> byte();
  std::optional<std::uint32_t> u32();
  std::optional<std::string_view> string();
  bool skip_prefix(std::string_view prefix);
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// ---- the key (pure)

// The openssh-key-v1 file of an unenciphered Ed25519 key: base64 lines of 70 characters between the standard
// begin and end lines, every line ended by a line feed.
std::string openssh_private_pem(const Seed& seed, std::string_view comment, const CheckNumber& check);
// The seed of such a file; none for anything else (a passphrase, another key type, two keys, a damaged or cut
// file). Never reads past the decoded bytes.
std::optional<Seed> openssh_private_seed(std::string_view text);
// The SSH wire form of the public key: the strings "ssh-ed25519" and the key, 51 bytes.
std::string public_blob(const PublicKey& key);
// "ssh-ed25519 <base64>", then a blank and one_line(comment) when the comment is not blank.
std::string openssh_public_line(const PublicKey& key, std::string_view comment);
// "SHA256:" and the unpadded base64 of the blob's SHA-256.
std::string openssh_fingerprint(const PublicKey& key);

// ---- the certificate answer and the texts built on it (pure)

// The answer of POST /api/principal/ssh/certificate; KestrinError::Json "certificate answer: no <label>" at the
// first member that is missing or unusable.
DevCert parse_cert_answer(const vesk::kit::json::Value& answer);

std::string ssh_config(const DevCert& cert, std::string_view folder);
// "<host> <key>\n" of a pinned gateway key (the host as OpenSSH looks it up); empty without one.
std::string known_hosts(const DevCert& cert);
std::string ssh_command(std::string_view folder);
std::string mosh_command(const DevCert& cert, std::string_view folder);
// The host as OpenSSH's known_hosts names it: bare on port 22, else "[host]:port".
std::string known_hosts_name(std::string_view host, std::uint16_t port);

// Between double quotation marks when the text holds a blank, as ssh_config reads a value.
std::string cfg_quote(std::string_view text);
// C0 and C1 controls become blanks, then White_Space is trimmed from both ends.
std::string one_line(std::string_view text);
// The folder path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string folder_text(const std::filesystem::path& dir);

// ---- the folder's files

// Replaces the file by a rename of `<path without extension>.tmp`, made 0600 from the start, the folder made and
// set to 0700 (a failure of the latter ignored), the folder flushed after the rename. Writers in the folder run one
// at a time under its lock, in this process and in others. KestrinError::Io with the system's text, also when the
// folder cannot be flushed.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Appends the line to the file (a line feed first when the text does not end with one); a file that does not read
// counts as empty. Under the folder's lock, as write_file.
void append_known_host(const std::filesystem::path& path, std::string_view line);

}  // namespace kestrin::principal_ssh
