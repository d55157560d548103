// The developer machine against the scripted server, with the clock handed in: the key made once, registration
// and approval, the certificate and its renewal, the mapping of failed requests, machine.json's exact form, and
// the person's other devices.
#include "src/principal/dev_machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <regex>
#include <thread>

#include "kit/age/ed25519.h"
#include "kit/json/json.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/failing_read.h"
#include "tests/support/file_faults.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace dm = kestrin::dev_machine;
namespace ssh = kestrin::principal_ssh;
using kestrin::DevCert;
using kestrin::DevDevice;
using kestrin::DevMachine;
using kestrin::DevMachineState;
using kestrin::KestrinError;
using kestrin::Saved;
using kestrin_test::ScriptedAnswer;
using testing_support::put;
using testing_support::slurp;
using vesk::kit::ffi::Ref;

// kNow lies 49,600 seconds before kCertEnd, almost fourteen hours. That is well over the two hours
// at which a certificate is renewed, so a sync at kNow uses a kept one, and tests that want a
// renewal pass a time close to kCertEnd.
constexpr std::int64_t kNow = 1'797'200'000;        // seconds
constexpr std::int64_t kCertEnd = 1'797'249'600;    // 2026-12-14T12:00:00Z
// Its valid_before is the same moment as kCertEnd, so the two must change together. It has no
// host_key, so a sync with it writes no known_hosts.
constexpr char kCertAnswer[] = R"({"certificate":"ssh-ed25519-cert-v01@openssh.com AAAAcert","principal":"env-42",)"
                               R"("gateway":{"host":"gw.test","port":2222,"user":"gate"},"mosh_ports":"60000:60010",)"
                               R"("valid_before":"2026-12-14T12:00:00Z","user":"root","serial":3})";

// Gives the error's detail whichever alternative it holds; an alternative with no such member
// gives an empty string and still compiles.
std::string detail_of(const KestrinError& e) {
  return std::visit([](const auto& v) -> std::string {
    if constexpr (requires { v.detail; }) {
      return v.detail;
    } else {
      return "";
    }
  }, e.value);
}

// Every object a test opens works on the same folder, so opening a second one shows what the first
// left on disk and not what it held in memory.
class DevMachineTest : public kestrin_test::ApiPeerSuite {
 protected:
  // The clock handed in counts milliseconds, while sync_at and cached_at take seconds from the
  // test. The random source captures the fixture and looks at random_fails on each call, so a test
  // can set the flag before or after opening the object.
  Ref<DevMachine> machine(const std::string& base = "") {
    dm::Seams seams{[] { return kNow * 1000; }, [this](std::span<std::uint8_t> out) {
                      if (random_fails) throw std::runtime_error("system randomness");
                      dm::Seams::real().random(out);
                    }};
    return DevMachine::open(base.empty() ? peer_->base() : base, std::make_shared<kestrin_test::FakeTokens>(),
                            dir_.path().string(), "laptop", std::move(seams));
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : peer_->requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Works the public key out from the private key file and not from id_ed25519.pub, so that a
  // comparison with the .pub file also checks that the two belong together. An unreadable key is
  // recorded as a failure and gives a key of zeros, which lets the test run on.
  ssh::PublicKey public_key() {
    const auto seed = ssh::openssh_private_seed(slurp(dir_ / "id_ed25519"));
    EXPECT_TRUE(seed.has_value());
    return seed ? vesk::kit::age::ed25519_public_key(*seed) : ssh::PublicKey{};
  }
  std::string fingerprint() { return ssh::openssh_fingerprint(public_key()); }
  // Scripts both answers a full sync needs, first the key's registration and then the certificate.
  // It leaves the requests recorded so far in place, so tests that count them call reset() before
  // it.
  void approved_with_cert() {
    peer_->script("POST", "/api/principal/ssh/key", 200,
                  R"({"session_id":"ab-12","status":"approved","approve_from":"any"})");
    peer_->script("POST", "/api/principal/ssh/certificate", 200, kCertAnswer);
  }

  testing_support::TempFolder dir_;
  std::atomic<bool> random_fails{false};
};

TEST_F(DevMachineTest, WithoutARefreshTokenNothingIsTouched) {
  auto m = machine();
  // No token, an empty one and one of blanks only are all treated as being signed out, before a
  // key is made or a request is sent.
  for (const auto& token : {std::optional<std::string>(), std::optional<std::string>(""),
                            std::optional<std::string>(" \t ")}) {
    EXPECT_EQ(m->sync_at(token, kNow), DevMachineState{DevMachineState::NeedsEmailSignIn{}});
  }
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(DevMachineTest, AFreshDeviceMakesItsKeyAndWaits) {
  peer_->script("POST", "/api/principal/ssh/key", 200, R"({"session_id":"ab-12","status":"pending"})");
  auto m = machine();
  // The blanks around r are there to show that a token is sent exactly as given: the body below
  // holds " r ", although a token of blanks alone counts as none.
  const auto state = m->sync_at(" r ", kNow);
  EXPECT_EQ(state, (DevMachineState{DevMachineState::Pending{fingerprint(), "owner"}}));

  const auto requests = peer_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"public_key":")" + ssh::openssh_public_line(public_key(), "vesk-kestrin laptop") +
                                  R"(","refresh_token":" r "})");
  EXPECT_EQ(slurp(dir_ / "id_ed25519.pub"), ssh::openssh_public_line(public_key(), "vesk-kestrin laptop") + "\n");
  // The answer has no approve_from, so the record holds null, while the state above shows "owner":
  // the default is filled in when the state is made and is not saved. The text ends without a line
  // break.
  EXPECT_EQ(slurp(dir_ / "machine.json"), "{\n  \"session_id\": \"ab-12\",\n  \"fingerprint\": \"" + fingerprint() +
                                              "\",\n  \"key_status\": \"pending\",\n  \"approve_from\": null,\n"
                                              "  \"cert\": null\n}");
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "id_ed25519").c_str(), &st), 0);
  // Only the owner may read the private key, and ssh refuses a key file that others can read.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The key is kept: a second sync sends the same public line.
  const std::string key_file = slurp(dir_ / "id_ed25519");
  m->sync_at("r", kNow);
  EXPECT_EQ(slurp(dir_ / "id_ed25519"), key_file);
  // The whole bodies differ, since the tokens do. Of the 60 characters compared, 15 are the
  // field's opening and 12 the key type with its blank, which leaves 33 of the key's base64. The
  // first 25 or so are the same for every Ed25519 key; the rest come from the key itself.
  EXPECT_EQ(peer_->requests()[1].body.substr(0, 60), requests[0].body.substr(0, 60));
}

TEST_F(DevMachineTest, ApprovedWritesTheCertificateFilesAndRenewsTwoHoursAhead) {
  approved_with_cert();
  auto m = machine();
  const auto state = m->sync_at("r", kNow);
  const std::string folder = dir_.path().string();
  // The expected state is built with the same parser and command functions the code has, so this
  // checks that the sync joins them rightly, not the wording of the commands.
  const DevCert cert = ssh::parse_cert_answer(vesk::kit::json::parse(kCertAnswer));
  EXPECT_EQ(state, (DevMachineState{DevMachineState::Ready{"env-42", ssh::mosh_command(cert, folder),
                                                           ssh::ssh_command(folder), kCertEnd, fingerprint()}}));
  EXPECT_EQ(targets(), (std::vector<std::string>{"POST /api/principal/ssh/key", "POST /api/principal/ssh/certificate"}));
  EXPECT_EQ(peer_->requests()[1].body, R"({"refresh_token":"r"})");
  EXPECT_EQ(slurp(dir_ / "id_ed25519-cert.pub"), "ssh-ed25519-cert-v01@openssh.com AAAAcert\n");
  EXPECT_EQ(slurp(dir_ / "ssh_config"), ssh::ssh_config(cert, folder));
  EXPECT_FALSE(fs::exists(dir_ / "known_hosts"));  // no pinned key

  // machine.json reads back to the same record, and a new object shows it at once.
  const std::string saved = slurp(dir_ / "machine.json");
  const auto read = dm::read_saved(saved);
  ASSERT_TRUE(read.has_value());
  // Reading and writing must be exact inverses, so that a record saved again unchanged gives the
  // same bytes.
  EXPECT_EQ(dm::saved_text(*read), saved);
  EXPECT_NE(saved.find("\n  \"cert\": {\n    \"env_id\": \"env-42\",\n"), std::string::npos) << saved;
  // The upper end of "60000:60010" is kept as a number, and it is the last member of the
  // certificate's object.
  EXPECT_TRUE(saved.ends_with("\n    \"mosh_hi\": 60010\n  }\n}"));
  EXPECT_EQ(machine()->cached_at(kNow), state);

  peer_->reset();
  // With exactly 7200 seconds left the certificate still runs long enough, so the sync answers
  // from the record and sends nothing.
  EXPECT_EQ(m->sync_at("r", kCertEnd - 7200), m->cached_at(kCertEnd - 7200));
  EXPECT_TRUE(peer_->requests().empty());
  approved_with_cert();
  // One second less, 7199 left, and the sync registers the key and fetches a certificate again:
  // two requests.
  m->sync_at("r", kCertEnd - 7199);
  EXPECT_EQ(targets().size(), 2u);
}

// A renewal whose files fail to be written at each step (the configuration's or the record's rename, the folder's
// flush after the record): the sync is Io and the certificate, the configuration and machine.json are as before, so
// the kept state and the files still agree; the next sync writes the new set whole.
TEST_F(DevMachineTest, ACertificateSetWrittenHalfIsPutBack) {
  using testing_support::FailingCall;
  using testing_support::FileCall;
  approved_with_cert();
  machine()->sync_at("r", kNow);
  const std::vector<std::string> names{"id_ed25519-cert.pub", "ssh_config", "machine.json"};
  const auto contents = [&] {
    std::vector<std::string> out;
    for (const auto& name : names) out.push_back(slurp(dir_ / name));
    return out;
  };
  const std::vector<std::string> before = contents();
  // Both the certificate and the gateway's host change, so the certificate file, the configuration
  // and the record would each differ from the old set if any of them were left behind.
  const std::string renewed = std::regex_replace(std::regex_replace(kCertAnswer, std::regex("AAAAcert"), "BBBBcert"),
                                                 std::regex("gw\\.test"), "gw2.test");
  // pass_first is how many matching calls succeed before one fails. The folder is flushed after
  // each of the three files, so letting 2 pass hits the flush after machine.json. A file added to
  // the set, or a new order of writing, shifts these numbers.
  const struct {
    const char* name;
    FileCall call;
    std::string end;
    int pass_first;
  } steps[] = {
      {"the configuration's rename", FileCall::Rename, "ssh_config", 0},
      {"the record's rename", FileCall::Rename, "machine.json", 0},
      {"the folder's flush after the record", FileCall::Fsync, "/" + dir_.path().filename().string(), 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    peer_->reset();
    peer_->script("POST", "/api/principal/ssh/key", 200, R"({"session_id":"ab-12","status":"approved"})");
    peer_->script("POST", "/api/principal/ssh/certificate", 200, renewed);
    auto m = machine();
    {
      // The fault lasts as long as this object, so the block has to end before the test goes on to
      // work with the folder normally.
      const FailingCall failing(step.call, step.end, EIO, step.pass_first);
      // With 100 seconds left the kept certificate is due for renewal but has not ended, so there
      // is a working set to lose.
      EXPECT_THROW(m->sync_at("r", kCertEnd - 100), KestrinError);
      // Makes sure the fault was really met; otherwise an error from somewhere else would pass for
      // it.
      EXPECT_GE(failing.failed(), 1);
    }
    EXPECT_EQ(contents(), before);
    // The left side is read afresh from disk, the right side is what the failed object holds in
    // memory. Neither may have moved on to the renewed certificate.
    EXPECT_EQ(machine()->cached_at(kNow), m->cached_at(kNow));
  }
  auto m = machine();
  // The answers scripted in the last round still stand, so this sync needs no new ones.
  EXPECT_TRUE(std::holds_alternative<DevMachineState::Ready>(m->sync_at("r", kCertEnd - 100).value));
  EXPECT_EQ(slurp(dir_ / "id_ed25519-cert.pub"), "ssh-ed25519-cert-v01@openssh.com BBBBcert\n");
  EXPECT_NE(slurp(dir_ / "ssh_config").find("gw2.test"), std::string::npos);
  EXPECT_NE(slurp(dir_ / "machine.json").find("BBBBcert"), std::string::npos);
}

TEST_F(DevMachineTest, FailedRequestsByKind) {
  struct Row {
    std::string name;
    ScriptedAnswer key_answer;
    std::optional<DevMachineState> state;  // none: the error itself
    // Whether machine.json is there afterwards. Only the rows that end the session write a record;
    // the others leave a folder that had none without one.
    bool saved;
  };
  // For 403 and 404 the body's error code decides. capability_missing makes a 403 NotDeveloper,
  // while any other 403 here ends the session as a 401 does. no_developer_environment makes a 404
  // NoMachine, while another 404 is thrown as an error.
  const std::vector<Row> rows = {
      {"401", ScriptedAnswer(401, "nope"), DevMachineState::Ended{}, true},
      {"403 capability", ScriptedAnswer(403, R"({"error":"capability_missing"})"), DevMachineState::NotDeveloper{},
       false},
      {"403 other", ScriptedAnswer(403, "forbidden"), DevMachineState::Ended{}, true},
      {"404 no machine", ScriptedAnswer(404, R"({"error":"no_developer_environment"})"), DevMachineState::NoMachine{},
       false},
      {"404 other", ScriptedAnswer(404, "gone"), std::nullopt, false},
      {"400", ScriptedAnswer(400, "bad"), std::nullopt, false},
      {"503, nothing kept", ScriptedAnswer(503, "busy"), DevMachineState::Offline{}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    peer_->reset();
    // Each row starts without a record, so no status kept from the row before can colour its
    // result. The key from the first row stays.
    fs::remove(dir_ / "machine.json");
    peer_->script("POST", "/api/principal/ssh/key", {row.key_answer});
    auto m = machine();
    if (row.state) {
      EXPECT_EQ(m->sync_at("r", kNow), *row.state);
    } else {
      EXPECT_THROW(m->sync_at("r", kNow), KestrinError);
    }
    EXPECT_EQ(fs::exists(dir_ / "machine.json"), row.saved);
  }
}

TEST_F(DevMachineTest, EndedClearsTheCertificateAndKeepsTheKey) {
  approved_with_cert();
  machine()->sync_at("r", kNow);
  // Written by hand because the scripted answer pins no key; it stands for what ssh would have
  // learned, which the end of a session must not delete.
  put(dir_ / "known_hosts", "[gw.test]:2222 ssh-ed25519 AAAA\n");
  peer_->script("POST", "/api/principal/ssh/key", 401, "expired");
  auto m = machine();
  // The time has to be inside the two hours. At kNow the kept certificate would be used and the
  // 401 never met.
  EXPECT_EQ(m->sync_at("r", kCertEnd - 100), DevMachineState{DevMachineState::Ended{}});
  EXPECT_FALSE(fs::exists(dir_ / "id_ed25519-cert.pub"));
  for (const char* name : {"id_ed25519", "id_ed25519.pub", "ssh_config", "known_hosts"}) {
    EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  }
  const auto saved = dm::read_saved(slurp(dir_ / "machine.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->cert.has_value());
  EXPECT_FALSE(saved->key_status.has_value());
  EXPECT_EQ(saved->session_id, "ab-12");
  // Ended is the result of that one sync and is not kept: the record has lost its status and
  // certificate, and such a record reads as Unknown.
  EXPECT_EQ(m->cached_at(kNow), DevMachineState{DevMachineState::Unknown{}});
}

TEST_F(DevMachineTest, ACertificateRequestThatFailsKeepsWhatIsKept) {
  approved_with_cert();
  machine()->sync_at("r", kNow);
  peer_->reset();
  peer_->script("POST", "/api/principal/ssh/key", 200, R"({"session_id":"cd-34","status":"approved"})");
  peer_->script("POST", "/api/principal/ssh/certificate", 503, "busy");
  auto m = machine();
  // The registration succeeds and only the certificate request fails. The record takes the new
  // session_id and loses the earlier approve_from of "any", since this answer has none, but the
  // old certificate stays and with 100 seconds left still gives Ready.
  const auto state = m->sync_at("r", kCertEnd - 100);
  EXPECT_TRUE(std::holds_alternative<DevMachineState::Ready>(state.value));
  const auto saved = dm::read_saved(slurp(dir_ / "machine.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->session_id, "cd-34");
  EXPECT_FALSE(saved->approve_from.has_value());
  EXPECT_TRUE(saved->cert.has_value());

  // Without a kept certificate the same is Offline.
  fs::remove(dir_ / "machine.json");
  EXPECT_EQ(machine()->sync_at("r", kNow), DevMachineState{DevMachineState::Offline{}});
}

TEST_F(DevMachineTest, NoAnswerShowsTheKeptState) {
  auto offline = machine("http://127.0.0.1:1");
  EXPECT_EQ(offline->sync_at("r", kNow), DevMachineState{DevMachineState::Offline{}});
  // A kept status that says something is shown in place of Offline, which is only for a record
  // with nothing to show.
  put(dir_ / "machine.json", R"({"key_status":"refused"})");
  EXPECT_EQ(machine("http://127.0.0.1:1")->sync_at("r", kNow), DevMachineState{DevMachineState::Refused{}});
}

TEST_F(DevMachineTest, UnreadableMachineJsonIsTheEmptyRecord) {
  const std::string cert_without_user =
      R"({"key_status":"approved","cert":{"env_id":"e","certificate":"c","serial":0,"valid_before":9999999999,)"
      R"("gateway_host":"g","gateway_port":22,"gateway_user":"u","mosh_lo":1,"mosh_hi":2}})";
  // One flaw makes the whole record empty, not just the member it is in: text that is no JSON, a
  // certificate lacking its user, a key given twice, a value of the wrong type, and text after the
  // object.
  const std::vector<std::string> texts = {"not json", cert_without_user, R"({"key_status":"x","key_status":"y"})",
                                          R"({"key_status":5})", R"({} x)"};
  for (const std::string& text : texts) {
    put(dir_ / "machine.json", text);
    EXPECT_EQ(machine()->cached_at(kNow), DevMachineState{DevMachineState::Unknown{}}) << text;
  }
  // Unknown keys are ignored; a missing key is absent.
  put(dir_ / "machine.json", R"({"key_status":"pending","other":[1]})");
  EXPECT_EQ(machine()->cached_at(kNow), (DevMachineState{DevMachineState::Pending{"", "owner"}}));
}

// A machine.json that is there but fails to read on disk is not a missing one: the object opens with nothing to
// show, every sync fails with the read's error and writes nothing, and once the file reads the sync goes on from it.
TEST_F(DevMachineTest, AMachineJsonThatCannotBeReadIsNeverWrittenOver) {
  using testing_support::FailingRead;
  approved_with_cert();
  machine()->sync_at("r", kNow);
  const std::string kept = slurp(dir_ / "machine.json");
  for (const FailingRead kind : {FailingRead::Folder, FailingRead::Eio}) {
    SCOPED_TRACE(testing_support::name_of(kind));
    peer_->reset();
    // Both answers are ready, so a sync that took the unreadable file for a missing one would
    // succeed and be caught by the failure below.
    approved_with_cert();
    testing_support::make_failing_read(dir_ / "machine.json", kind);
    auto m = machine();
    EXPECT_EQ(m->cached_at(kNow), DevMachineState{DevMachineState::Unknown{}});
    // The second round shows that a failed read is not remembered as an empty record: the file is
    // tried again and the error comes again.
    for (int round = 0; round < 2; ++round) {
      try {
        m->sync_at("r", kNow);
        ADD_FAILURE() << "synced";
      } catch (const KestrinError& e) {
        EXPECT_TRUE(std::holds_alternative<KestrinError::Io>(e.value)) << detail_of(e);
      }
    }
    EXPECT_TRUE(peer_->requests().empty());
    // What was put in the file's place, a folder or a symbolic link, is still of that kind, so
    // nothing was renamed over it.
    EXPECT_EQ(fs::is_directory(fs::symlink_status(dir_ / "machine.json")), kind == FailingRead::Folder);
    EXPECT_EQ(fs::is_symlink(dir_ / "machine.json"), kind == FailingRead::Eio);

    // remove_all takes away either kind, the folder or the link, and does not follow the link.
    fs::remove_all(dir_ / "machine.json");
    put(dir_ / "machine.json", kept);
    // The same object recovers, without being opened again, as soon as the file can be read.
    EXPECT_TRUE(std::holds_alternative<DevMachineState::Ready>(m->sync_at("r", kNow).value));
    EXPECT_TRUE(peer_->requests().empty()) << "the kept certificate runs long enough";
    EXPECT_EQ(slurp(dir_ / "machine.json"), kept);
  }
  // A missing file is a first run: the sync registers the key.
  fs::remove(dir_ / "machine.json");
  peer_->reset();
  approved_with_cert();
  EXPECT_TRUE(std::holds_alternative<DevMachineState::Ready>(machine()->sync_at("r", kNow).value));
  EXPECT_EQ(targets().size(), 2u);
}

TEST_F(DevMachineTest, AKeyFileThatCannotBeReadEndsTheSync) {
  // A link to itself cannot be opened, yet it is there. The sync must tell this from a missing
  // key, for which it would make a new one and replace what stands here.
  fs::create_symlink("id_ed25519", dir_ / "id_ed25519");
  try {
    machine()->sync_at("r", kNow);
    ADD_FAILURE() << "synced";
  } catch (const KestrinError& e) {
    EXPECT_TRUE(std::holds_alternative<KestrinError::Io>(e.value)) << detail_of(e);
  }
  EXPECT_TRUE(peer_->requests().empty());
  EXPECT_TRUE(fs::is_symlink(dir_ / "id_ed25519"));
  EXPECT_EQ(fs::read_symlink(dir_ / "id_ed25519"), "id_ed25519");
}

TEST_F(DevMachineTest, ADeletedOrDamagedKeyIsReplaced) {
  // This one answer serves all three syncs. It is pending, so each of them sends just the
  // registration.
  peer_->script("POST", "/api/principal/ssh/key", 200, R"({"status":"pending"})");
  auto m = machine();
  m->sync_at("r", kNow);
  const std::string first = slurp(dir_ / "id_ed25519");
  fs::remove(dir_ / "id_ed25519");
  m->sync_at("r", kNow);
  const std::string second = slurp(dir_ / "id_ed25519");
  EXPECT_NE(second, first);
  // A key file that reads but does not parse counts as no key and is replaced, unlike one that
  // cannot be read at all.
  put(dir_ / "id_ed25519", "damaged");
  m->sync_at("r", kNow);
  EXPECT_NE(slurp(dir_ / "id_ed25519"), second);
  const auto requests = peer_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].body, requests[1].body);
}

TEST_F(DevMachineTest, ARandomSourceThatFailsWritesNothing) {
  random_fails = true;
  try {
    machine()->sync_at("r", kNow);
    ADD_FAILURE() << "synced";
  } catch (const KestrinError& e) {
    EXPECT_TRUE(std::holds_alternative<KestrinError::Crypto>(e.value));
    // The text of the exception thrown by the random source is carried into the Crypto error.
    EXPECT_EQ(detail_of(e), "system randomness");
  }
  // The seed is drawn before anything is written, so the folder holds not even a partial file.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// The key pair's write failing at each of its steps (the private key's or the public line's rename, the folder's
// flush after either): the sync is Io, sends nothing, and leaves neither file, so no later sync takes a lone key file
// as the device's key without its public line; the next sync makes and sends one whole pair.
TEST_F(DevMachineTest, AKeyPairWrittenHalfIsNeverKept) {
  using testing_support::FailingCall;
  using testing_support::FileCall;
  // Names the folder itself, so that the fault meets its flush and not that of a file inside it.
  const std::string folder_end = "/" + dir_.path().filename().string();
  // The private key is written first and the public line second, each followed by a flush of the
  // folder. Letting 0 flushes pass fails the one after the private key, letting 1 pass fails the
  // one after the public line.
  const struct {
    const char* name;
    FileCall call;
    std::string end;
    int pass_first;
  } steps[] = {
      {"the private key's rename", FileCall::Rename, "id_ed25519", 0},
      {"the folder's flush after the private key", FileCall::Fsync, folder_end, 0},
      {"the public line's rename", FileCall::Rename, "id_ed25519.pub", 0},
      {"the folder's flush after the public line", FileCall::Fsync, folder_end, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    peer_->reset();
    peer_->script("POST", "/api/principal/ssh/key", 200, R"({"session_id":"ab-12","status":"pending"})");
    // Removes the folder along with the last round's pair, so each round starts as a first run and
    // the sync has to make the folder again.
    fs::remove_all(dir_.path());
    auto m = machine();
    {
      const FailingCall failing(step.call, step.end, EIO, step.pass_first);
      try {
        m->sync_at("r", kNow);
        ADD_FAILURE() << "synced";
      } catch (const KestrinError& e) {
        EXPECT_TRUE(std::holds_alternative<KestrinError::Io>(e.value)) << detail_of(e);
      }
      EXPECT_GE(failing.failed(), 1);
    }
    EXPECT_FALSE(fs::exists(dir_ / "id_ed25519"));
    EXPECT_FALSE(fs::exists(dir_ / "id_ed25519.pub"));
    EXPECT_FALSE(fs::exists(dir_ / "machine.json"));
    // The key is sent only once both files are in place, so the server never learns of a key that
    // the device did not keep.
    EXPECT_TRUE(peer_->requests().empty());

    // The object that failed tries again and must not hold on to the lost pair: the fingerprint
    // expected here is worked out from the file now on disk.
    const DevMachineState state = m->sync_at("r", kNow);
    EXPECT_EQ(state, (DevMachineState{DevMachineState::Pending{fingerprint(), "owner"}}));
    EXPECT_EQ(slurp(dir_ / "id_ed25519.pub"), ssh::openssh_public_line(public_key(), "vesk-kestrin laptop") + "\n");
    EXPECT_EQ(peer_->requests().size(), 1u);
  }
}

TEST_F(DevMachineTest, ACertificateEndingAtTheStartOfTimeIsRenewed) {
  // valid_before is the smallest 64-bit number. Subtracting the present time from it would
  // overflow, so the check for the time left has to do without a plain difference.
  put(dir_ / "machine.json",
      R"({"key_status":"approved","cert":{"env_id":"e","user":"u","certificate":"c","serial":0,)"
      R"("valid_before":-9223372036854775808,"gateway_host":"g","gateway_port":22,"gateway_user":"u",)"
      R"("mosh_lo":1,"mosh_hi":2}})");
  peer_->script("POST", "/api/principal/ssh/key", 200, R"({"status":"pending"})");
  machine()->sync_at("r", kNow);
  EXPECT_EQ(peer_->requests().size(), 1u);
  EXPECT_FALSE(dm::runs_long_enough(std::numeric_limits<std::int64_t>::min(), kNow));
  // The other extreme: the difference between the largest and the smallest value does not fit in
  // 64 bits either, but here the time left is plenty.
  EXPECT_TRUE(dm::runs_long_enough(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()));
}

TEST_F(DevMachineTest, TwoSyncsWithoutAKeyMakeOneKey) {
  peer_->script("POST", "/api/principal/ssh/key", {ScriptedAnswer(200, R"({"status":"pending"})", {}, 100)});
  auto m = machine();
  std::thread a([&] { m->sync_at("r", kNow); });
  std::thread b([&] { m->sync_at("r", kNow); });
  a.join();
  b.join();
  const auto requests = peer_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The body holds the public key and the token. The token is the same for both, so equal bodies
  // mean that both threads sent the same key; had each made its own, they would differ.
  EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST_F(DevMachineTest, OtherDevices) {
  auto m = machine();
  // An empty id is let through by approve and leaves an empty segment in the path, hence the two
  // slashes. sign_out_device refuses an empty id, as checked further down.
  peer_->script("POST", "/api/principal/ssh/keys//approve", 200, "{}");
  m->approve("tok", "");
  EXPECT_EQ(targets().back(), "POST /api/principal/ssh/keys//approve");
  EXPECT_EQ(peer_->requests().back().body, R"({"refresh_token":"tok"})");
  peer_->script("POST", "/api/principal/ssh/keys/aB-09/approve", 200, "{}");
  m->approve("tok", "aB-09");

  // An id becomes part of the request's path, where a slash or a blank would change its meaning. A
  // letter such as g, and the two bytes of a non-ASCII character, are refused as well, while aB-09
  // passes.
  for (const std::string id : {"g", "a/b", "a b", "\xc3\xa9"}) {
    try {
      m->approve("tok", id);
      ADD_FAILURE() << id;
    } catch (const KestrinError& e) {
      EXPECT_EQ(detail_of(e), "not a device") << id;
    }
    EXPECT_THROW(m->sign_out_device(id), KestrinError) << id;
  }
  EXPECT_THROW(m->sign_out_device(""), KestrinError);
  peer_->script("DELETE", "/api/principal/devices/aB-09", 200, "{}");
  m->sign_out_device("aB-09");
  EXPECT_EQ(targets().back(), "DELETE /api/principal/devices/aB-09");
  // Two approvals and one sign-out: the refused ids were stopped before any request was sent.
  EXPECT_EQ(targets().size(), 3u);

  peer_->script("POST", "/api/principal/ssh/keys/ab/approve", 500, "down");
  EXPECT_THROW(m->approve("tok", "ab"), KestrinError);
}

// A shell's secret store that holds nothing: the account is signed out.
class EmptyStore final : public kestrin::SecretStore {
 public:
  std::optional<std::string> get(std::string) override { return std::nullopt; }
  void set(std::string, std::string) override {}
  void remove(std::string) override {}
};

TEST_F(DevMachineTest, ASignedOutAccountSendsNothing) {
  auto account = kestrin::EmailAccount::create(peer_->base(), std::make_shared<EmptyStore>(),
                                               kestrin::DeviceInfo{"d", "n", "p"});
  auto m = machine();
  // A sync can report being signed out as a state. An approval has no state to return, so below it
  // throws.
  EXPECT_EQ(m->sync_account(account), DevMachineState{DevMachineState::NeedsEmailSignIn{}});
  try {
    m->approve_account(account, "ab");
    ADD_FAILURE() << "approved";
  } catch (const KestrinError& e) {
    const auto* api = std::get_if<KestrinError::Api>(&e.value);
    ASSERT_NE(api, nullptr);
    // No request is made in this test, so this 401 is raised on the device and did not come from
    // the server.
    EXPECT_EQ(api->status, 401);
    EXPECT_EQ(api->detail, "signed_out");
  }
  EXPECT_TRUE(peer_->requests().empty());
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST(DevMachineRules, WaitingDevicesFilter) {
  // Only an exact "pending" with a device_signed_in of true gets through. False, a missing value,
  // the string "true" and "Pending" with a capital are left out. The last entry shows that a
  // missing id or a name that is not a string becomes empty text and does not drop the device.
  const auto answer = vesk::kit::json::parse(R"({"keys":[
    {"session_id":"own","status":"pending","device_signed_in":true,"device_name":"me"},
    {"session_id":"a","status":"pending","device_signed_in":true,"device_name":"Pixel","platform":"android",
     "fingerprint":"SHA256:x"},
    {"session_id":"b","status":"pending","device_signed_in":false},
    {"session_id":"c","status":"pending"},
    {"session_id":"d","status":"pending","device_signed_in":"true"},
    {"session_id":"e","status":"Pending","device_signed_in":true},
    {"status":"pending","device_signed_in":true,"device_name":5}
  ]})");
  EXPECT_EQ(dm::waiting_from(answer, std::string("own")),
            (std::vector<DevDevice>{{"a", "Pixel", "android", "SHA256:x"}, {"", "", "", ""}}));
  // Without an own session_id to leave out, the first entry counts too: own, a and the one without
  // an id make 3.
  EXPECT_EQ(dm::waiting_from(answer, std::nullopt).size(), 3u);
  EXPECT_TRUE(dm::waiting_from(vesk::kit::json::parse(R"({"keys":{}})"), std::nullopt).empty());
  EXPECT_TRUE(dm::waiting_from(vesk::kit::json::parse(R"({})"), std::nullopt).empty());
}

TEST(DevMachineRules, StateOfARecord) {
  Saved record;
  EXPECT_EQ(dm::state_of(record, kNow, "/f"), DevMachineState{DevMachineState::Unknown{}});
  record.key_status = "pending";
  record.approve_from = "any";
  EXPECT_EQ(dm::state_of(record, kNow, "/f"), (DevMachineState{DevMachineState::Pending{"", "any"}}));
  record.key_status = "approved";
  // An approval alone is not enough to show anything; Ready needs the certificate as well.
  EXPECT_EQ(dm::state_of(record, kNow, "/f"), DevMachineState{DevMachineState::Unknown{}});
  record.cert = ssh::parse_cert_answer(vesk::kit::json::parse(kCertAnswer));
  // The last second before the end still gives Ready, and the end itself does not. The two hours
  // of the renewal play no part here, they only decide when a sync asks for a new certificate.
  EXPECT_TRUE(std::holds_alternative<DevMachineState::Ready>(dm::state_of(record, kCertEnd - 1, "/f").value));
  EXPECT_EQ(dm::state_of(record, kCertEnd, "/f"), DevMachineState{DevMachineState::Unknown{}});
}

}  // namespace
