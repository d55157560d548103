// The sealed rescue channel's numbers where the shell keeps its data, seen from the shell's side: each launch is a
// process of its own that opens the channel through the exported constructor with the storage folder the shell
// gives, in an app's environment (no HOME, TMPDIR the app's cache folder, which the system empties between
// launches), or ended by a power cut. No frame is sealed twice under one key and nonce, and no frame opened is taken
// again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "kit/crypto/base64.h"
#include "kit/crypto/hex.h"
#include "kit/crypto/random.h"
#include "kit/crypto/sha256.h"
#include "kit/ffi/object.h"
#include "kit/json/json.h"
#include "src/rescue/e2e.h"
#include "src/rescue/rescue_channel.h"
#include "tests/support/child_process.h"
#include "tests/support/ffi_support.h"
#include "tests/support/power_cut.h"
#include "tests/support/rescue_support.h"
#include "tests/support/temp_folder.h"

namespace rescue_channel_disk {
namespace {

namespace fs = std::filesystem;
namespace json = vesk::kit::json;
namespace e2e = kestrin::rescue_e2e;

constexpr const char* kEph = kestrin_test::AgentGrant::kEphHex;
constexpr const char* kLaunch = "KESTRIN_CHANNEL_LAUNCH";
constexpr const char* kLaunchSecret = "KESTRIN_CHANNEL_LAUNCH_SECRET";
constexpr const char* kLaunchGrant = "KESTRIN_CHANNEL_LAUNCH_GRANT";
constexpr const char* kLaunchStorage = "KESTRIN_CHANNEL_LAUNCH_STORAGE";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string text_of(const std::optional<std::vector<std::uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
}

// One launch of the app: opens the channel of the secret and grant it is given through the exported constructor,
// with the storage folder it is given ("<error> …" when that fails), then for each line of its input "seal <text>"
// prints "launch: frame <frame>" and "open <frame>" prints "launch: opened <text or <none>>".
TEST(RescueChannelLaunch, Runs) {
  if (std::getenv(kLaunch) == nullptr) GTEST_SKIP() << "a launch of the channel's disk tests";
  auto st = kestrin_test::fresh_status();
  void* handle = kestrin_ffi_kestrin_core_fn_constructor_rescuechannel_open(
      kestrin_test::encoded(vesk::kit::crypto::from_hex(std::getenv(kLaunchSecret))),
      kestrin_test::buffer_of(std::string(kEph)), kestrin_test::buffer_of(std::string(std::getenv(kLaunchGrant))),
      kestrin_test::buffer_of(std::string(std::getenv(kLaunchStorage))), &st);
  if (st.code != 0) {
    std::printf("launch: ready <error> %s\n",
                st.code == 1 ? kestrin_test::decoded<kestrin::KestrinError>(st.error_buffer).display().c_str()
                             : kestrin_test::fault_text(st).c_str());
    return;
  }
  const auto channel = vesk::kit::ffi::from_handle<kestrin::RescueChannel>(handle);  // the handle's reference
  kestrin_test::serve_channel_lines(*channel, "launch");
}

// The app's environment on a phone: its data folder, and TMPDIR its cache folder; no HOME, no XDG_STATE_HOME.
struct AppFolders {
  testing_support::TempFolder tmp;
  fs::path data = tmp / "data";
  fs::path cache = tmp / "cache";
  AppFolders() {
    fs::create_directories(data);
    fs::create_directories(cache);
  }
  // What the system does under storage pressure, or "Clear cache": the cache folder emptied, the data kept.
  void empty_cache() const {
    for (const auto& entry : fs::directory_iterator(cache)) fs::remove_all(entry.path());
  }
};

class Launch : public kestrin_test::ChannelChild {
 public:
  // `tmpdir_is_cache`: TMPDIR names the cache folder; otherwise it is not set.
  Launch(const AppFolders& app, const std::vector<std::uint8_t>& secret, const std::string& grant,
         bool tmpdir_is_cache = true)
      : ChannelChild("RescueChannelLaunch.Runs", "launch", options(app, secret, grant, tmpdir_is_cache)) {}

 private:
  static kestrin_test::ChildOptions options(const AppFolders& app, const std::vector<std::uint8_t>& secret,
                                            const std::string& grant, bool tmpdir_is_cache) {
    kestrin_test::ChildOptions out;
    out.env = {"HOME", "XDG_STATE_HOME", tmpdir_is_cache ? "TMPDIR=" + app.cache.string() : "TMPDIR"};
    out.env.push_back(std::string(kLaunch) + "=1");
    out.env.push_back(std::string(kLaunchSecret) + "=" + vesk::kit::crypto::to_hex(secret));
    out.env.push_back(std::string(kLaunchGrant) + "=" + grant);
    out.env.push_back(std::string(kLaunchStorage) + "=" + app.data.string());
    return out;
  }
};

// A new secret and grant, the app's codec of their channel and the agent's end of it, and an unlock_request the
// agent sealed.
struct NewGrant {
  std::vector<std::uint8_t> secret = e2e::new_secret();
  std::string grant = vesk::kit::crypto::to_hex(vesk::kit::crypto::random_bytes(32));
  std::unique_ptr<e2e::Channel> codec =
      e2e::app_channel(std::span<const std::uint8_t, 32>(secret.data(), 32), kEph, grant);
  std::unique_ptr<e2e::Channel> agent = std::make_unique<e2e::Channel>(codec->receive_key(), codec->send_key());
  std::string unlock = agent->seal_frame(bytes_of(R"({"type":"unlock_request"})"));
};

std::uint64_t number_of(const std::string& frame) { return *json::parse(frame).find("n")->as_u64(); }

// Whether two frames were sealed under one keystream: the XOR of their ciphertexts equals the XOR of their known
// plaintexts over the length both have.
bool one_keystream(const std::string& a, const std::string& plain_a, const std::string& b, const std::string& plain_b) {
  const auto ct_a = *vesk::kit::base64::decode(*json::parse(a).find("ct")->if_string());
  const auto ct_b = *vesk::kit::base64::decode(*json::parse(b).find("ct")->if_string());
  const std::size_t n = std::min(plain_a.size(), plain_b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if ((ct_a[i] ^ ct_b[i]) != (static_cast<std::uint8_t>(plain_a[i]) ^ static_cast<std::uint8_t>(plain_b[i]))) {
      return false;
    }
  }
  return true;
}

// Two launches of one grant's channel, the cache folder emptied between them (no HOME and no XDG_STATE_HOME; TMPDIR
// the cache folder, or not set): the second seals above every number the first reserved and drops the agent's frame the
// first opened.
TEST(RescueChannelDisk, TwoLaunchesWithTheCacheEmptiedBetweenSealNothingTwice) {
  struct Row {
    const char* name;
    bool tmpdir_is_cache;
  };
  const Row rows[] = {
      {"no HOME, TMPDIR the cache", true},
      {"none of HOME, XDG_STATE_HOME, TMPDIR", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppFolders app;
    const NewGrant fresh;
    const auto& [secret, grant, codec, agent, unlock] = fresh;
    const std::string typed[] = {R"({"data":"cryptsetup passphrase: hunter2-Kestrin","type":"tinput"})",
                                 R"({"data":"ls -la /root/and/more/of/it/here","type":"tinput"})"};
    std::vector<std::string> frames;
    for (int launch = 0; launch < 2; ++launch) {
      Launch app_launch(app, secret, grant, row.tmpdir_is_cache);
      ASSERT_EQ(app_launch.ready(), "");
      frames.push_back(app_launch.seal(typed[launch]));
      EXPECT_EQ(app_launch.open(unlock), launch == 0 ? R"({"type":"unlock_request"})" : "<none>");
      EXPECT_TRUE(app_launch.finish());
      app.empty_cache();
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(number_of(frames[0]), 1u);
    EXPECT_EQ(number_of(frames[1]), e2e::kReservedAhead + 1) << "above every number the first launch reserved";
    EXPECT_FALSE(one_keystream(frames[0], typed[0], frames[1], typed[1])) << frames[0] << "\n" << frames[1];
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(text_of(agent->open_frame(json::parse(frames[i]))), typed[i]);
    }
    EXPECT_TRUE(fs::is_regular_file(e2e::numbers_folder(app.data) /
                                    vesk::kit::crypto::to_hex(vesk::kit::crypto::sha256(codec->send_key()))));
  }
}

// A launch given no storage folder fails the open with Io, whatever the environment names.
TEST(RescueChannelDisk, NoStorageFolderFailsTheOpen) {
  AppFolders app;
  auto st = kestrin_test::fresh_status();
  void* handle = kestrin_ffi_kestrin_core_fn_constructor_rescuechannel_open(
      kestrin_test::encoded(e2e::new_secret()), kestrin_test::buffer_of(std::string(kEph)),
      kestrin_test::buffer_of(vesk::kit::crypto::to_hex(vesk::kit::crypto::random_bytes(32))),
      kestrin_test::buffer_of(std::string()), &st);
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(kestrin_test::decoded<kestrin::KestrinError>(st.error_buffer),
            (kestrin::KestrinError{
                kestrin::KestrinError::Io{"the sealed channel's numbers cannot be kept: no storage folder is given"}}));
}

// Numbers an earlier version kept under $XDG_STATE_HOME for a grant still in use: a channel whose file in the
// storage folder is new starts above them, in both directions.
TEST(RescueChannelDisk, NumbersKeptWhereEarlierVersionsKeptThemCarryOver) {
  AppFolders app;
  const auto secret = e2e::new_secret();
  const std::string grant = vesk::kit::crypto::to_hex(vesk::kit::crypto::random_bytes(32));
  const auto codec = e2e::app_channel(std::span<const std::uint8_t, 32>(secret.data(), 32), kEph, grant);
  const auto earlier = e2e::earlier_numbers_folder();
  ASSERT_TRUE(earlier);  // the tests' own XDG_STATE_HOME
  fs::create_directories(*earlier);
  const std::string name = vesk::kit::crypto::to_hex(vesk::kit::crypto::sha256(codec->send_key()));
  testing_support::put(*earlier / name, e2e::kept_record_bytes(e2e::KeptRecord{64, 3, 5}));

  auto channel = kestrin::RescueChannel::open(secret, kEph, grant, app.data.string());
  EXPECT_EQ(number_of(channel->channel()->seal("a")), 65u);
  const auto agent = std::make_unique<e2e::Channel>(codec->receive_key(), codec->send_key());
  const std::string five = agent->seal_frame(bytes_of("five"));  // numbered 1 by this far end: below 5
  EXPECT_EQ(text_of(channel->channel()->open(json::parse(five))), "<none>");
  auto from_five = std::make_shared<e2e::Counters>();
  from_five->sent = 5;
  const auto later = std::make_unique<e2e::Channel>(codec->receive_key(), codec->send_key(), from_five);
  EXPECT_EQ(text_of(channel->channel()->open(json::parse(later->seal_frame(bytes_of("six"))))), "six");
  // The earlier file is only read.
  EXPECT_EQ(testing_support::slurp(*earlier / name), e2e::kept_record_bytes(e2e::KeptRecord{64, 3, 5}));
}

// The channel opened through the exported constructor with `storage` as the shell's folder; its frames sealed and
// opened through the object the handle holds, as the terminal session does.
vesk::kit::ffi::Ref<kestrin::RescueChannel> shell_opens(const std::vector<std::uint8_t>& secret,
                                                        const std::string& grant, const fs::path& storage) {
  auto st = kestrin_test::fresh_status();
  void* handle = kestrin_ffi_kestrin_core_fn_constructor_rescuechannel_open(
      kestrin_test::encoded(secret), kestrin_test::buffer_of(std::string(kEph)), kestrin_test::buffer_of(grant),
      kestrin_test::buffer_of(storage.string()), &st);
  if (st.code != 0) return {};
  return vesk::kit::ffi::from_handle<kestrin::RescueChannel>(handle);  // takes the handle's reference over
}

// A power cut within moments of the app opening the agent's unlock_request (the app killed, then its data folder
// rebuilt as the disk holds it): the relaunched app, to which the relay replays what it recorded, drops the frame,
// and seals above every number the first launch used. The control row has no cut.
TEST(RescueChannelDisk, APowerCutAfterAnOpenedFrameNeverLetsItBeTakenAgain) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "power cut" : "no power cut");
    AppFolders app;
    const NewGrant fresh;
    const auto& [secret, grant, codec, agent, unlock] = fresh;
    testing_support::PowerCut power(app.data.string());
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The first launch: seals a line, opens the agent's frame (handed to the shell), and is ended at once.
      const auto channel = shell_opens(secret, grant, app.data);
      if (!channel) ::_exit(3);
      // In this order: the agent's frame is the last thing the channel keeps.
      const std::string sealed = channel->channel()->seal(R"({"data":"x","type":"tinput"})");
      const std::string opened = text_of(channel->channel()->open(json::parse(unlock)));
      const std::string line = sealed + "\n" + opened + "\n";
      if (::write(told[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
      ::kill(::getpid(), SIGKILL);
      ::_exit(5);
    }
    ::close(told[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::string lines(4096, '\0');
    const ssize_t got = ::read(told[0], lines.data(), lines.size());
    ::close(told[0]);
    ASSERT_GT(got, 0);
    lines.resize(static_cast<std::size_t>(got));
    const std::string first_frame = lines.substr(0, lines.find('\n'));
    EXPECT_EQ(lines.substr(first_frame.size() + 1), std::string(R"({"type":"unlock_request"})") + "\n");
    if (cut) power.cut();

    const auto relaunched = shell_opens(secret, grant, app.data);
    ASSERT_TRUE(relaunched);
    EXPECT_EQ(text_of(relaunched->channel()->open(json::parse(unlock))), "<none>") << "taken a second time";
    const std::string next = relaunched->channel()->seal(R"({"data":"y","type":"tinput"})");
    EXPECT_GT(number_of(next), number_of(first_frame));
    EXPECT_EQ(text_of(agent->open_frame(json::parse(first_frame))), R"({"data":"x","type":"tinput"})");
    EXPECT_EQ(text_of(agent->open_frame(json::parse(next))), R"({"data":"y","type":"tinput"})");
  }
}

}  // namespace
}  // namespace rescue_channel_disk
