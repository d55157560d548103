// The gateway's host key: known_hosts lines, key comparison and the check made before signing in.
#include <cerrno>

#include "kit/crypto/base64.h"
#include "kit/files/read_file.h"
#include "kit/process/thread_end.h"
#include "kit/text/unicode.h"
#include "src/principal/dev_terminal.h"

namespace kestrin::dev_terminal {

namespace {

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool names(std::string_view hosts, std::string_view name) {
  while (true) {
    const auto comma = hosts.find(',');
    if (hosts.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) return false;
    hosts.remove_prefix(comma + 1);
  }
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The first SSH string of a key blob: the key type it names.
std::optional<std::string_view> blob_type(std::string_view blob) { return principal_ssh::WireReader(blob).string(); }

}  // namespace

std::string openssh_text(const PresentedKey& key) {
  return key.type + " " + vesk::kit::base64::encode(std::string_view(key.blob));
}

std::optional<std::string> known_host_key(std::string_view known_hosts, std::string_view host, std::uint16_t port) {
  const std::string name = known_hosts_name(host, port);
  while (!known_hosts.empty()) {
    const auto end = known_hosts.find('\n');
    const std::string_view line = without_cr(known_hosts.substr(0, end));
    known_hosts.remove_prefix(end == std::string_view::npos ? known_hosts.size() : end + 1);
    const auto w = words(line);
    if (w.empty() || w[0].starts_with('#') || !names(w[0], name)) continue;
    if (w.size() >= 3) return std::string(w[1]) + " " + std::string(w[2]);
  }
  return std::nullopt;
}

bool same_key(const PresentedKey& presented, std::string_view text) {
  const auto w = words(vesk::kit::unicode::trim(text));
  if (w.size() < 2 || w[0] != presented.type) return false;
  const auto blob = vesk::kit::base64::decode_to_string(w[1]);
  if (!blob || blob_type(*blob) != std::optional<std::string_view>(w[0])) return false;
  return *blob == presented.blob;
}

bool Gateway::check_server_key(const PresentedKey& presented, bool is_certificate) const {
  if (is_certificate) return false;
  const auto read = vesk::kit::read_file(known_hosts);
  // A list that could not be read is no empty list: trusting the first key on that ground would let any host in.
  const bool missing = read.error == ENOENT || read.error == ENOTDIR;
  if (!read.ok() && !missing && !pinned_key) return false;
  const std::string text = read.ok() ? read.bytes : std::string();
  const std::optional<std::string> expected = pinned_key ? pinned_key : known_host_key(text, host, port);
  if (expected) return same_key(presented, *expected);
  try {
    principal_ssh::append_known_host(known_hosts, known_hosts_name(host, port) + " " + openssh_text(presented) + "\n");
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // As the stock client: a line that cannot be written leaves the key trusted for this connection only.
  }
  return true;
}

}  // namespace kestrin::dev_terminal
