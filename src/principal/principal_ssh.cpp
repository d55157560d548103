// The certificate answer and the texts built on it: ssh_config, known_hosts and the ssh and mosh command lines.
#include "src/principal/principal_ssh.h"

#include <charconv>

#include "kit/json/json.h"
#include "kit/text/sh_quote.h"
#include "kit/text/unicode.h"
#include "src/model/calendar.h"

namespace kestrin::principal_ssh {
namespace {

namespace json = vesk::kit::json;
using vesk::kit::sh_quote;

constexpr std::string_view kCertTail = "-cert-v01@openssh.com ";

[[noreturn]] void refuse(std::string_view label) {
  throw KestrinError{KestrinError::Json{"certificate answer: no " + std::string(label)}};
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

template <class Allowed>
bool all_of(std::string_view text, Allowed allowed) {
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

const std::string* string_member(const json::Value* holder, std::string_view name) {
  const json::Value* member = holder ? holder->find(name) : nullptr;
  return member ? member->if_string() : nullptr;
}

// A server value that lands in an ssh argument list: never an option.
bool is_option_like(std::string_view text) { return text.starts_with('-'); }

std::optional<std::uint16_t> port_number(std::string_view side) {
  if (side.starts_with('+')) side.remove_prefix(1);
  if (side.empty() || !all_of(side, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(side.data(), side.data() + side.size(), value);
  if (ec != std::errc{} || end != side.data() + side.size()) return std::nullopt;
  return value;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> mosh_ports(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto lo = port_number(text.substr(0, colon));
  const auto hi = port_number(text.substr(colon + 1));
  if (!lo || !hi || *lo > *hi) return std::nullopt;
  return std::pair{*lo, *hi};
}

std::string certificate_of(const json::Value& answer) {
  const std::string* text = string_member(&answer, "certificate");
  if (!text || text->find(kCertTail) == std::string::npos) refuse("certificate");
  return one_line(*text);
}

std::string env_id_of(const json::Value& answer) {
  const std::string* text = string_member(&answer, "principal");
  if (!text) refuse("principal");
  const bool valid = !text->empty() && !is_option_like(*text) &&
                     all_of(*text, [](char c) { return is_alnum(c) || c == '-'; });
  if (!valid) refuse("valid principal");
  return *text;
}

void read_gateway(const json::Value* gateway, DevCert& cert) {
  const std::string* host = string_member(gateway, "host");
  const bool host_ok = host && !host->empty() && !is_option_like(*host) &&
                       all_of(*host, [](char c) { return is_alnum(c) || c == '.' || c == ':' || c == '-'; });
  if (!host_ok) refuse("gateway host");
  cert.gateway_host = *host;

  const json::Value* port = gateway->find("port");
  const auto number = port && port->is_integer() ? port->as_u64() : std::nullopt;
  if (!number || *number > 65535) refuse("gateway port");
  cert.gateway_port = static_cast<std::uint16_t>(*number);

  const std::string* user = string_member(gateway, "user");
  if (!user || user->empty() || !all_of(*user, is_alnum)) refuse("gateway user");
  cert.gateway_user = *user;

  if (const std::string* key = string_member(gateway, "host_key")) {
    std::string line = one_line(*key);
    if (line.starts_with("ssh-ed25519 ")) cert.gateway_host_key = std::move(line);
  }
}

std::string hosts_path(std::string_view folder) { return std::string(folder) + "/known_hosts"; }
std::string key_path(std::string_view folder) { return std::string(folder) + "/id_ed25519"; }
std::string cert_path(std::string_view folder) { return std::string(folder) + "/id_ed25519-cert.pub"; }
std::string config_path(std::string_view folder) { return std::string(folder) + "/ssh_config"; }

std::string proxy_command(const DevCert& cert, std::string_view folder) {
  // ssh reads an -o value as a configuration line, so a path with a blank is quoted for it first.
  std::string out = "ssh -F none -p " + std::to_string(cert.gateway_port);
  out += " -i " + sh_quote(key_path(folder));
  out += " -o " + sh_quote("CertificateFile=" + cfg_quote(cert_path(folder)));
  out += " -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes -o ConnectTimeout=40";
  out += " -o " + sh_quote("UserKnownHostsFile=" + cfg_quote(hosts_path(folder)));
  out += " -o StrictHostKeyChecking=";
  out += cert.gateway_host_key ? "yes" : "accept-new";
  out += " " + cert.gateway_user + "@" + cert.gateway_host;
  out += " " + cert.env_id;
  return out;
}

}  // namespace

DevCert parse_cert_answer(const json::Value& answer) {
  DevCert cert;
  cert.certificate = certificate_of(answer);
  cert.env_id = env_id_of(answer);

  const json::Value* gateway = answer.find("gateway");
  if (!gateway) refuse("gateway");
  read_gateway(gateway, cert);

  const std::string* ports_text = string_member(&answer, "mosh_ports");
  const auto ports = ports_text ? mosh_ports(*ports_text) : std::nullopt;
  if (!ports) refuse("mosh ports");
  cert.mosh_lo = ports->first;
  cert.mosh_hi = ports->second;

  const std::string* until = string_member(&answer, "valid_before");
  const auto ms = until ? recover::parse_iso_ms(*until) : std::nullopt;
  if (!ms) refuse("valid_before");
  cert.valid_before = *ms / 1000;

  const std::string* user = string_member(&answer, "user");
  cert.user = user && !user->empty() && all_of(*user, is_alnum) ? *user : "dev";

  const json::Value* serial = answer.find("serial");
  cert.serial = serial && serial->is_integer() ? serial->as_i64().value_or(0) : 0;
  return cert;
}

std::string ssh_config(const DevCert& cert, std::string_view folder) {
  std::string out;
  out += "# VESK Kestrin: your machine " + cert.env_id +
         ". Written by the app with each new certificate; edits are replaced.\n";
  out += "Host *\n";
  out += "  User " + cert.user + "\n";
  out += "  HostKeyAlias " + cert.env_id + ".vesk\n";
  out += "  IdentityFile " + cfg_quote(key_path(folder)) + "\n";
  out += "  CertificateFile " + cfg_quote(cert_path(folder)) + "\n";
  out += "  IdentitiesOnly yes\n";
  out += "  IdentityAgent none\n";
  out += "  ConnectTimeout 40\n";
  out += "  ServerAliveInterval 30\n";
  out += "  StrictHostKeyChecking no\n";
  out += "  UserKnownHostsFile /dev/null\n";
  out += "  LogLevel ERROR\n";
  out += "  ProxyCommand " + proxy_command(cert, folder) + "\n";
  return out;
}

std::string known_hosts_name(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::string known_hosts(const DevCert& cert) {
  if (!cert.gateway_host_key) return {};
  return known_hosts_name(cert.gateway_host, cert.gateway_port) + " " + *cert.gateway_host_key + "\n";
}

std::string ssh_command(std::string_view folder) { return "ssh -F " + sh_quote(config_path(folder)) + " machine"; }

std::string mosh_command(const DevCert& cert, std::string_view folder) {
  return "mosh --experimental-remote-ip=local -p " + std::to_string(cert.mosh_lo) + ":" +
         std::to_string(cert.mosh_hi) + " --ssh=" + sh_quote("ssh -F " + sh_quote(config_path(folder))) + " " +
         cert.gateway_host;
}

std::string cfg_quote(std::string_view text) {
  if (text.find(' ') == std::string_view::npos) return std::string(text);
  return "\"" + std::string(text) + "\"";
}

std::string one_line(std::string_view text) {
  namespace unicode = vesk::kit::unicode;
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto c = unicode::decode(text, at);
    const bool control = c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F);
    if (control) {
      out += ' ';
    } else {
      out.append(text.substr(at, c.len));
    }
    at += c.len;
  }
  return std::string(unicode::trim(out));
}

std::string folder_text(const std::filesystem::path& dir) {
  namespace unicode = vesk::kit::unicode;
  const std::string& bytes = dir.native();
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const auto c = unicode::decode(bytes, at);
    unicode::append_utf8(out, c.cp);
    at += c.len;
  }
  return out;
}

}  // namespace kestrin::principal_ssh
