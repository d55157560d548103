// The developer machine's folder: the key file against OpenSSH's own ssh-keygen, the certificate answer's table of
// refusals and fallbacks, the exact ssh_config and command lines (split by a real sh), and the file writes.
#include "src/principal/principal_ssh.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "kit/age/ed25519.h"
#include "kit/crypto/base64.h"
#include "kit/json/json.h"
#include "tests/support/child_process.h"
#include "tests/support/failing_read.h"
#include "tests/support/file_faults.h"
#include "tests/support/power_cut.h"
#include "tests/support/temp_folder.h"

namespace {

namespace ssh = kestrin::principal_ssh;
namespace json = vesk::kit::json;
namespace fs = std::filesystem;
using kestrin::DevCert;
using kestrin::KestrinError;
using kestrin_test::ChildOptions;
using kestrin_test::ChildProcess;
using testing_support::put;
using testing_support::slurp;
using testing_support::TempFolder;

ssh::Seed seed_of(std::uint8_t first) {
  ssh::Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return seed;
}

ssh::PublicKey public_of(const ssh::Seed& seed) { return vesk::kit::age::ed25519_public_key(seed); }

kestrin_test::ChildResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  ChildOptions options;
  options.capture_stderr = true;
  options.env = env;
  ChildProcess child(argv, options);
  return child.finish(std::chrono::seconds(20));
}

std::string detail_of(const KestrinError& e) {
  return std::visit([](const auto& v) -> std::string {
    if constexpr (requires { v.detail; }) {
      return v.detail;
    } else {
      return "";
    }
  }, e.value);
}

// ---- the key file, against ssh-keygen

TEST(PrincipalSshKey, FreshKeyFileHasSeventyCharacterLinesAndReadsBack) {
  const auto seed = seed_of(7);
  const std::string pem = ssh::openssh_private_pem(seed, "vesk-kestrin laptop", {1, 2, 3, 4});
  ASSERT_TRUE(pem.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  ASSERT_TRUE(pem.ends_with("-----END OPENSSH PRIVATE KEY-----\n"));
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < pem.size();) {
    const auto end = pem.find('\n', at);
    lines.push_back(pem.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(lines.size(), 4u);
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 70u) << i;
  EXPECT_LE(lines[lines.size() - 2].size(), 70u);
  EXPECT_EQ(ssh::openssh_private_seed(pem), seed);
}

TEST(PrincipalSshKey, SshKeygenDerivesTheSamePublicLineAndFingerprint) {
  TempFolder dir;
  const auto seed = seed_of(40);
  const auto key = public_of(seed);
  const std::string comment = "vesk-kestrin laptop (linux)";
  ssh::write_file(dir / "id_ed25519", ssh::openssh_private_pem(seed, comment, {9, 9, 9, 9}));
  ssh::write_file(dir / "id_ed25519.pub", ssh::openssh_public_line(key, comment) + "\n");

  const auto derived = run({"ssh-keygen", "-y", "-f", (dir / "id_ed25519").string()});
  ASSERT_TRUE(derived.exited_with(0)) << derived.err;
  const std::string line = ssh::openssh_public_line(key, "");
  EXPECT_EQ(derived.out.substr(0, line.size()), line);
  EXPECT_EQ(slurp(dir / "id_ed25519.pub"), line + " " + comment + "\n");

  const auto listed = run({"ssh-keygen", "-lf", (dir / "id_ed25519.pub").string()});
  ASSERT_TRUE(listed.exited_with(0)) << listed.err;
  EXPECT_NE(listed.out.find(" " + ssh::openssh_fingerprint(key) + " "), std::string::npos) << listed.out;
  EXPECT_EQ(ssh::openssh_fingerprint(key).back() == '=', false);
}

TEST(PrincipalSshKey, KeysMadeBySshKeygenReadOnlyWhenPlainEd25519) {
  TempFolder dir;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"plain", {"-t", "ed25519", "-N", ""}, true},
      {"passphrase", {"-t", "ed25519", "-N", "pw"}, false},
      {"ecdsa", {"-t", "ecdsa", "-N", ""}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-C", "x", "-f", (dir / c.name).string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(run(argv).exited_with(0)) << c.name;
    const std::string text = slurp(dir / c.name);
    const auto seed = ssh::openssh_private_seed(text);
    EXPECT_EQ(seed.has_value(), c.reads) << c.name;
    if (seed) {
      const std::string pub = slurp(dir / (c.name + ".pub"));
      EXPECT_TRUE(pub.starts_with(ssh::openssh_public_line(public_of(*seed), "") + " ")) << pub;
      // Carriage returns, blank lines and blanks around the base64 lines are accepted.
      std::string loose;
      for (char ch : text) loose += ch == '\n' ? std::string(" \r\n\n") : std::string(1, ch);
      for (std::size_t at = loose.find("\n\n"); at != std::string::npos; at = loose.find("\n\n", at + 4)) {
        if (loose.compare(at + 2, 5, "-----") != 0) loose.insert(at + 2, "\t ");
      }
      EXPECT_EQ(ssh::openssh_private_seed(loose), seed);
    }
    // Every cut of the file gives none and reads nothing past the end (ASan).
    for (std::size_t n = 0; n + 40 < text.size(); ++n) {
      EXPECT_FALSE(ssh::openssh_private_seed(text.substr(0, n)).has_value()) << c.name << " " << n;
    }
  }
}

// A hand-built key file, to damage one field at a time.
struct RawKey {
  std::string cipher = "none";
  std::uint32_t count = 1;
  std::array<std::uint8_t, 4> check2{1, 2, 3, 4};
  std::string type = "ssh-ed25519";
  std::size_t secret_size = 64;

  static void u32(std::string& out, std::uint32_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
  }
  static void str(std::string& out, std::string_view s) {
    u32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
  }
  std::string pem() const {
    std::string section = "\x01\x02\x03\x04";
    section.append(reinterpret_cast<const char*>(check2.data()), 4);
    str(section, type);
    str(section, std::string(32, 'P'));
    str(section, std::string(secret_size, 'S'));
    str(section, "comment");
    std::string whole("openssh-key-v1\0", 15);
    str(whole, cipher);
    str(whole, "none");
    str(whole, "");
    u32(whole, count);
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(count, 2); ++i) str(whole, "blob");
    str(whole, section);
    return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + vesk::kit::base64::encode(whole) +
           "\n-----END OPENSSH PRIVATE KEY-----\n";
  }
};

TEST(PrincipalSshKey, DamagedKeyFilesGiveNone) {
  EXPECT_TRUE(ssh::openssh_private_seed(RawKey{}.pem()).has_value());
  const std::vector<std::pair<std::string, RawKey>> cases = {
      {"cipher", RawKey{.cipher = "aes256-ctr"}},
      {"two keys", RawKey{.count = 2}},
      {"checks differ", RawKey{.check2 = {1, 2, 3, 5}}},
      {"rsa", RawKey{.type = "ssh-rsa"}},
      {"63-byte secret", RawKey{.secret_size = 63}},
      {"65-byte secret", RawKey{.secret_size = 65}},
  };
  for (const auto& [name, key] : cases) EXPECT_FALSE(ssh::openssh_private_seed(key.pem()).has_value()) << name;
  EXPECT_FALSE(ssh::openssh_private_seed("").has_value());
  EXPECT_FALSE(ssh::openssh_private_seed("-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n").has_value());
}

TEST(PrincipalSshKey, PublicLineComments) {
  const auto key = public_of(seed_of(1));
  const std::string bare = ssh::openssh_public_line(key, "");
  EXPECT_TRUE(bare.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
  EXPECT_EQ(bare.find(' ', 12), std::string::npos);
  EXPECT_EQ(ssh::openssh_public_line(key, "   "), bare);
  EXPECT_EQ(ssh::openssh_public_line(key, "a\nb"), bare + " a b");
  EXPECT_EQ(ssh::openssh_public_line(key, "vesk-kestrin Pixel 9"), bare + " vesk-kestrin Pixel 9");
  EXPECT_EQ(ssh::public_blob(key).size(), 51u);
}

// ---- the certificate answer

json::Value good_answer() {
  return json::parse(R"({
    "certificate": "ssh-ed25519-cert-v01@openssh.com AAAAcert vesk",
    "principal": "env-42",
    "gateway": {"host": "gw.vesk.app", "port": 2222, "user": "gate",
                "host_key": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIhostkey gw"},
    "mosh_ports": "60000:60010",
    "valid_before": "2026-12-14T12:00:00.750Z",
    "user": "root",
    "serial": 77
  })");
}

json::Value with(std::string_view pointer_path, json::Value value) {
  json::Value answer = good_answer();
  const auto dot = pointer_path.find('.');
  if (dot == std::string_view::npos) {
    answer.set(std::string(pointer_path), std::move(value));
  } else {
    json::Value gateway = *answer.find("gateway");
    gateway.set(std::string(pointer_path.substr(dot + 1)), std::move(value));
    answer.set("gateway", std::move(gateway));
  }
  return answer;
}

json::Value without(std::string_view name) {
  json::Value answer = good_answer();
  answer.if_object()->erase(std::string(name));
  return answer;
}

TEST(PrincipalSshCertAnswer, ReadsEveryMember) {
  const DevCert cert = ssh::parse_cert_answer(good_answer());
  EXPECT_EQ(cert.certificate, "ssh-ed25519-cert-v01@openssh.com AAAAcert vesk");
  EXPECT_EQ(cert.env_id, "env-42");
  EXPECT_EQ(cert.gateway_host, "gw.vesk.app");
  EXPECT_EQ(cert.gateway_port, 2222);
  EXPECT_EQ(cert.gateway_user, "gate");
  EXPECT_EQ(cert.gateway_host_key, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIhostkey gw");
  EXPECT_EQ(cert.mosh_lo, 60000);
  EXPECT_EQ(cert.mosh_hi, 60010);
  EXPECT_EQ(cert.valid_before, 1'797'249'600);  // the fraction dropped
  EXPECT_EQ(cert.user, "root");
  EXPECT_EQ(cert.serial, 77);
}

TEST(PrincipalSshCertAnswer, RefusalsNameTheirLabel) {
  struct Case {
    std::string name;
    json::Value answer;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"no certificate", without("certificate"), "certificate"},
      {"certificate without the tail", with("certificate", "ssh-ed25519 AAAA"), "certificate"},
      {"tail without a blank", with("certificate", "ssh-ed25519-cert-v01@openssh.com"), "certificate"},
      {"no principal", without("principal"), "principal"},
      {"principal a number", with("principal", 5), "principal"},
      {"empty principal", with("principal", ""), "valid principal"},
      {"underscore", with("principal", "env_1"), "valid principal"},
      {"non-ASCII letter", with("principal", "envé"), "valid principal"},
      {"principal an option", with("principal", "-R1080"), "valid principal"},
      {"no gateway", without("gateway"), "gateway"},
      {"gateway null", with("gateway", nullptr), "gateway host"},
      {"host empty", with("gateway.host", ""), "gateway host"},
      {"host with a blank", with("gateway.host", "gw x"), "gateway host"},
      {"host an option", with("gateway.host", "-p1:2"), "gateway host"},
      {"port 65536", with("gateway.port", 65536), "gateway port"},
      {"port -1", with("gateway.port", -1), "gateway port"},
      {"port 22.5", with("gateway.port", 22.5), "gateway port"},
      {"port 22.0", with("gateway.port", 22.0), "gateway port"},
      {"port text", with("gateway.port", "22"), "gateway port"},
      {"gateway user with a hyphen", with("gateway.user", "ga-te"), "gateway user"},
      {"gateway user empty", with("gateway.user", ""), "gateway user"},
      {"gateway user missing", with("gateway.user", nullptr), "gateway user"},
      {"ports reversed", with("mosh_ports", "60010:60000"), "mosh ports"},
      {"one port", with("mosh_ports", "60000"), "mosh ports"},
      {"three ports", with("mosh_ports", "1:2:3"), "mosh ports"},
      {"negative", with("mosh_ports", "-1:5"), "mosh ports"},
      {"empty side", with("mosh_ports", ":5"), "mosh ports"},
      {"above 65535", with("mosh_ports", "1:65536"), "mosh ports"},
      {"letters", with("mosh_ports", "a:b"), "mosh ports"},
      {"blank", with("mosh_ports", "1: 2"), "mosh ports"},
      {"two plus signs", with("mosh_ports", "++1:2"), "mosh ports"},
      {"no valid_before", without("valid_before"), "valid_before"},
      {"valid_before unreadable", with("valid_before", "2026-12-14 12:00Z"), "valid_before"},
  };
  for (const auto& c : cases) {
    try {
      ssh::parse_cert_answer(c.answer);
      ADD_FAILURE() << c.name << ": read";
    } catch (const KestrinError& e) {
      EXPECT_TRUE(std::holds_alternative<KestrinError::Json>(e.value)) << c.name;
      EXPECT_EQ(detail_of(e), "certificate answer: no " + c.label) << c.name;
    }
  }
}

TEST(PrincipalSshCertAnswer, FallbacksAndEdges) {
  EXPECT_EQ(ssh::parse_cert_answer(with("gateway.port", 65535)).gateway_port, 65535);
  EXPECT_EQ(ssh::parse_cert_answer(with("gateway.port", 0)).gateway_port, 0);
  const DevCert plus = ssh::parse_cert_answer(with("mosh_ports", "+7:+7"));
  EXPECT_EQ(plus.mosh_lo, 7);
  EXPECT_EQ(plus.mosh_hi, 7);
  for (const auto& user : {json::Value("a-b"), json::Value(5), json::Value(""), json::Value(nullptr)}) {
    EXPECT_EQ(ssh::parse_cert_answer(with("user", user)).user, "dev");
  }
  EXPECT_EQ(ssh::parse_cert_answer(without("user")).user, "dev");
  for (const auto& serial : {json::Value(1.5), json::Value("7"), json::Value(18446744073709551615ull)}) {
    EXPECT_EQ(ssh::parse_cert_answer(with("serial", serial)).serial, 0);
  }
  EXPECT_EQ(ssh::parse_cert_answer(with("serial", -9)).serial, -9);
  EXPECT_FALSE(ssh::parse_cert_answer(with("gateway.host_key", "ssh-rsa AAAA")).gateway_host_key.has_value());
  EXPECT_FALSE(ssh::parse_cert_answer(with("gateway.host_key", 7)).gateway_host_key.has_value());
  EXPECT_EQ(ssh::parse_cert_answer(with("gateway.host_key", "\tssh-ed25519 AAAA\n")).gateway_host_key,
            "ssh-ed25519 AAAA");
  EXPECT_EQ(ssh::parse_cert_answer(with("certificate", " x-cert-v01@openssh.com AAA\r\n")).certificate,
            "x-cert-v01@openssh.com AAA");
  EXPECT_EQ(ssh::parse_cert_answer(with("valid_before", "1969-12-31T23:59:59.500Z")).valid_before, 0);
}

// ---- the texts

DevCert sample_cert(bool pinned) {
  DevCert cert = ssh::parse_cert_answer(good_answer());
  if (!pinned) cert.gateway_host_key.reset();
  return cert;
}

TEST(PrincipalSshTexts, SshConfigExact) {
  const std::string expected =
      "# VESK Kestrin: your machine env-42. Written by the app with each new certificate; edits are replaced.\n"
      "Host *\n"
      "  User root\n"
      "  HostKeyAlias env-42.vesk\n"
      "  IdentityFile /home/p/.vesk/app/id_ed25519\n"
      "  CertificateFile /home/p/.vesk/app/id_ed25519-cert.pub\n"
      "  IdentitiesOnly yes\n"
      "  IdentityAgent none\n"
      "  ConnectTimeout 40\n"
      "  ServerAliveInterval 30\n"
      "  StrictHostKeyChecking no\n"
      "  UserKnownHostsFile /dev/null\n"
      "  LogLevel ERROR\n"
      "  ProxyCommand ssh -F none -p 2222 -i /home/p/.vesk/app/id_ed25519 -o "
      "CertificateFile=/home/p/.vesk/app/id_ed25519-cert.pub -o IdentitiesOnly=yes -o IdentityAgent=none "
      "-o BatchMode=yes -o ConnectTimeout=40 -o UserKnownHostsFile=/home/p/.vesk/app/known_hosts "
      "-o StrictHostKeyChecking=yes gate@gw.vesk.app env-42\n";
  EXPECT_EQ(ssh::ssh_config(sample_cert(true), "/home/p/.vesk/app"), expected);
  const std::string tofu = ssh::ssh_config(sample_cert(false), "/home/p/.vesk/app");
  EXPECT_NE(tofu.find("-o StrictHostKeyChecking=accept-new gate@gw.vesk.app env-42\n"), std::string::npos);
}

TEST(PrincipalSshTexts, AFolderWithABlankIsQuotedForEachReader) {
  const std::string config = ssh::ssh_config(sample_cert(true), "/a b");
  EXPECT_NE(config.find("  IdentityFile \"/a b/id_ed25519\"\n"), std::string::npos);
  EXPECT_NE(config.find("  CertificateFile \"/a b/id_ed25519-cert.pub\"\n"), std::string::npos);
  EXPECT_NE(config.find("-i '/a b/id_ed25519' -o 'CertificateFile=\"/a b/id_ed25519-cert.pub\"'"), std::string::npos);
  EXPECT_NE(config.find("-o 'UserKnownHostsFile=\"/a b/known_hosts\"'"), std::string::npos);
  EXPECT_EQ(ssh::ssh_command("/a b"), "ssh -F '/a b/ssh_config' machine");
  EXPECT_EQ(ssh::ssh_command("/x"), "ssh -F /x/ssh_config machine");
  EXPECT_EQ(ssh::mosh_command(sample_cert(true), "/a b"),
            "mosh --experimental-remote-ip=local -p 60000:60010 --ssh='ssh -F '\\''/a b/ssh_config'\\''' gw.vesk.app");

  // sh splits the mosh line back into the words mosh is given.
  const auto split = run({"sh", "-c", "for w in " + ssh::mosh_command(sample_cert(true), "/a b").substr(5) +
                                           "; do printf '%s\\n' \"$w\"; done"});
  ASSERT_TRUE(split.exited_with(0)) << split.err;
  EXPECT_EQ(split.out, "--experimental-remote-ip=local\n-p\n60000:60010\n--ssh=ssh -F '/a b/ssh_config'\ngw.vesk.app\n");
}

TEST(PrincipalSshTexts, KnownHostsAndQuoting) {
  DevCert cert = sample_cert(true);
  EXPECT_EQ(ssh::known_hosts(cert), "[gw.vesk.app]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIhostkey gw\n");
  cert.gateway_port = 22;
  EXPECT_EQ(ssh::known_hosts(cert), "gw.vesk.app ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIhostkey gw\n");
  EXPECT_EQ(ssh::known_hosts(sample_cert(false)), "");
  EXPECT_EQ(ssh::known_hosts_name("gw", 22), "gw");
  EXPECT_EQ(ssh::known_hosts_name("gw", 2222), "[gw]:2222");

  EXPECT_EQ(ssh::cfg_quote("/a\tb"), "/a\tb");
  EXPECT_EQ(ssh::cfg_quote("/a b"), "\"/a b\"");
  EXPECT_EQ(ssh::one_line("\x01 a\x7f b \xc2\x85"), "a  b");
  EXPECT_EQ(ssh::one_line("\xe3\x80\x80x\xe3\x80\x80"), "x");  // ideographic space is White_Space
  EXPECT_EQ(ssh::folder_text(fs::path("/a/\xff")), "/a/\xef\xbf\xbd");
}

// ---- the files

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST(PrincipalSshFiles, WriteFileMakesAPrivateFolderAndFile) {
  TempFolder root;
  const fs::path dir = root / "a" / "app";
  ssh::write_file(dir / "machine.json", "{}");
  EXPECT_EQ(slurp(dir / "machine.json"), "{}");
  EXPECT_EQ(mode_of(dir) & 0777, 0700u);
  EXPECT_EQ(mode_of(dir / "machine.json") & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "machine.tmp"));

  // A leftover temporary file of a failed write is replaced, and the mode holds whatever it had.
  put(dir / "ssh_config.tmp", "old");
  ::chmod((dir / "ssh_config.tmp").c_str(), 0644);
  ssh::write_file(dir / "ssh_config", "new");
  EXPECT_EQ(slurp(dir / "ssh_config"), "new");
  EXPECT_EQ(mode_of(dir / "ssh_config") & 0777, 0600u);
}

TEST(PrincipalSshFiles, ALinkAtTheTemporaryPathIsNotFollowed) {
  TempFolder root;
  put(root / "target", "");
  fs::create_symlink(root / "target", root / "id_ed25519.tmp");
  ssh::write_file(root / "id_ed25519", "secret");
  EXPECT_EQ(slurp(root / "target"), "");
  EXPECT_TRUE(S_ISREG(mode_of(root / "id_ed25519")));
  EXPECT_EQ(mode_of(root / "id_ed25519") & 0777, 0600u);
  EXPECT_EQ(slurp(root / "id_ed25519"), "secret");
}

TEST(PrincipalSshFiles, AFailedWriteIsIoAndKeepsTheTarget) {
  TempFolder root;
  put(root / "blocker", "x");
  try {
    ssh::write_file(root / "blocker" / "machine.json", "{}");
    ADD_FAILURE() << "written";
  } catch (const KestrinError& e) {
    EXPECT_TRUE(std::holds_alternative<KestrinError::Io>(e.value));
  }
  // A folder at the target: the rename fails, the folder stays.
  fs::create_directory(root / "ssh_config");
  EXPECT_THROW(ssh::write_file(root / "ssh_config", "x"), KestrinError);
  EXPECT_TRUE(fs::is_directory(root / "ssh_config"));
}

// A folder that cannot be flushed after the rename: the write may not last, so it is no success.
TEST(PrincipalSshFiles, AWriteWhoseFolderCannotBeFlushedIsIo) {
  TempFolder root;
  const fs::path dir = root / "machine";
  ssh::write_file(dir / "machine.json", "{}");
  const testing_support::FailingCall failing(testing_support::FileCall::Fsync, "/machine", EIO);
  try {
    ssh::write_file(dir / "machine.json", R"({"key_status":"pending"})");
    ADD_FAILURE() << "reported success";
  } catch (const KestrinError& e) {
    EXPECT_TRUE(std::holds_alternative<KestrinError::Io>(e.value)) << e.display();
  }
  EXPECT_EQ(failing.failed(), 1);
}

// A file written into folders the write made, then a power cut: the folders' names were flushed with the file, so
// the file is there with what was written.
TEST(PrincipalSshFiles, AFileWrittenIntoNewFoldersOutlivesAPowerCut) {
  TempFolder root;
  testing_support::PowerCut power(root.path().string());
  const fs::path dir = root / "a" / "app";
  ssh::write_file(dir / "machine.json", "{}");
  power.cut();
  EXPECT_EQ(slurp(dir / "machine.json"), "{}");
}

TEST(PrincipalSshFiles, AppendKnownHost) {
  TempFolder root;
  const fs::path hosts = root / "known_hosts";
  ssh::append_known_host(hosts, "a k1\n");
  EXPECT_EQ(slurp(hosts), "a k1\n");
  ssh::append_known_host(hosts, "a k1\n");
  EXPECT_EQ(slurp(hosts), "a k1\na k1\n");
  put(hosts, "x");
  ssh::append_known_host(hosts, "b k2\n");
  EXPECT_EQ(slurp(hosts), "x\nb k2\n");
  EXPECT_EQ(mode_of(hosts) & 0777, 0600u);
  // A file that fails to read is not replaced by the one new line.
  testing_support::make_failing_read(hosts, testing_support::FailingRead::Eio);
  EXPECT_THROW(ssh::append_known_host(hosts, "c k3\n"), KestrinError);
  EXPECT_TRUE(fs::is_symlink(hosts));
}

TEST(PrincipalSshFiles, ConcurrentAppendsKeepEveryLine) {
  TempFolder root;
  const fs::path hosts = root / "known_hosts";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) ssh::append_known_host(hosts, "h" + std::to_string(t) + " k\n");
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = slurp(hosts);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 40);
}

}  // namespace
