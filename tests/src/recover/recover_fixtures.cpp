/*
 * Makes real keys, sealed texts and signatures for the recover tests by running the `age` and
 * `openssl` command-line tools, and points the process at a loopback instance. Commands go through
 * the shell, and a helper turns a non-zero exit into an exception, so a missing tool stops the
 * test with the command's text. Key material is made once per process on first use; sealing and
 * signing pass their input to the tools through files in the keys' folder. The selected instance
 * is shared by the whole process and is set and reset by an object's lifetime.
 */
#include "tests/src/recover/recover_fixtures.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "kit/crypto/base64.h"
#include "kit/net/http.h"

namespace recover_test {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Only standard output is captured. The pipe is read to its end before it is closed, so the
// command cannot stall on a full pipe.
Run run(const std::string& command) {
  Run result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  char chunk[4096];
  std::size_t n = 0;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.out.append(chunk, n);
  const int status = pclose(pipe);
  // The exit code is meaningful only after a normal exit; a command killed by a signal gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Inside single quotes the shell treats nothing as special except the closing quote, so each quote
// in the text closes, escapes itself and reopens: it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

namespace {

std::string must(const std::string& command) {
  Run r = run(command);
  if (r.status != 0) throw std::runtime_error("failed: " + command);
  return r.out;
}

std::string identity_line(const std::filesystem::path& key_file) {
  const std::string text = testing_support::slurp(key_file);
  // The key file has comment lines before the secret, so the line is found by its prefix and cut
  // at the newline.
  const auto at = text.find("AGE-SECRET-KEY-");
  return text.substr(at, text.find('\n', at) - at);
}

// The base64 of the raw 32-byte public key: the last 32 bytes of its DER form.
std::string raw_public_b64(const std::filesystem::path& pem) {
  const std::string der = must("openssl pkey -in " + quote(pem.string()) + " -pubout -outform DER");
  return vesk::kit::base64::encode(std::string_view(der).substr(der.size() - 32));
}

}  // namespace

const Keys& Keys::get() {
  // Built on the first call, once even with several threads calling. If a tool fails, the
  // exception leaves it unbuilt and the next call tries again.
  static const Keys keys;
  return keys;
}

Keys::Keys() {
  const auto key = dir_ / "key.txt";
  const auto other = dir_ / "other.txt";
  must("age-keygen -o " + quote(key.string()) + " 2>/dev/null");
  must("age-keygen -o " + quote(other.string()) + " 2>/dev/null");
  identity_ = identity_line(key);
  other_ = identity_line(other);
  // `seal` puts this into its command unquoted, so the newline the tool prints must be stripped
  // first or it would split the command in two.
  recipient_ = must("age-keygen -y " + quote(key.string()));
  while (!recipient_.empty() && recipient_.back() == '\n') recipient_.pop_back();
  signing_pem_ = dir_ / "signing.pem";
  other_pem_ = dir_ / "other-signing.pem";
  must("openssl genpkey -algorithm ed25519 -out " + quote(signing_pem_.string()));
  must("openssl genpkey -algorithm ed25519 -out " + quote(other_pem_.string()));
  verify_ = raw_public_b64(signing_pem_);
  other_verify_ = raw_public_b64(other_pem_);
}

Bytes Keys::seal(std::string_view text) const {
  const auto plain = dir_ / "plain.tmp";
  testing_support::put(plain, std::string(text));
  const std::string sealed = must("age -r " + recipient_ + " " + quote(plain.string()));
  return bytes_of(sealed);
}

std::string Keys::sign(const Bytes& message, bool other_key) const {
  const auto file = dir_ / "message.tmp";
  testing_support::put(file, text_of(message));
  const auto& pem = other_key ? other_pem_ : signing_pem_;
  // With `-rawin` the tool takes the message itself and not a digest of it, as Ed25519 needs.
  const std::string sig =
      must("openssl pkeyutl -sign -rawin -inkey " + quote(pem.string()) + " -in " + quote(file.string()));
  return vesk::kit::base64::encode(sig);
}

kestrin::InstanceManifest LoopbackInstance::manifest(const std::string& dr_base, const std::string& dr_key) {
  kestrin::InstanceManifest m = kestrin::instance_default();
  m.name = "Loopback";
  m.api = "http://127.0.0.1:9";
  m.link_base = m.api;
  m.dr_base = dr_base;
  m.dr_key = dr_key;
  return m;
}

LoopbackInstance::LoopbackInstance(const std::string& dr_base, const std::string& dr_key) {
  kestrin::instance_select(manifest(dr_base, dr_key));
}

// Goes back to the default instance, not to whichever was selected before.
LoopbackInstance::~LoopbackInstance() { kestrin::instance_select(kestrin::instance_default()); }

std::string write_routes(const std::filesystem::path& dir, const std::string& json) {
  const auto path = dir / "routes.json";
  testing_support::put(path, json);
  return path.string();
}

std::string peer_log(const std::string& base) {
  return std::string(vesk::kit::http::exchange("GET", base + "/_log", {}, std::nullopt).body);
}

}  // namespace recover_test
