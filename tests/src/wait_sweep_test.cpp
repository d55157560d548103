// Every exported family against every stall it can meet, all cells at once: a name lookup that never answers, one
// that answers only after the call's own limit, a peer that reads 100 KiB a second, another process that holds the
// folder and is stopped, a token mint the server never answers. Each cell's call comes back within the bound its
// contract states, with a typed error where it fails (or its stop returns within a poll and the close wait); once
// everything is stopped the library's threads come back to the baseline, and what a cell was told is kept is kept.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kit/clock.h"
#include "kit/crypto/hex.h"
#include "kit/crypto/sha256.h"
#include "kit/device-agent/device_agent.h"
#include "kit/device-agent/host.h"
#include "kit/files/folder.h"
#include "kit/files/kit_cache.h"
#include "kit/files/outbox.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/net/name_lookup.h"
#include "kit/net/reconnecting_socket.h"
#include "src/api/kestrin_api.h"
#include "src/error.h"
#include "src/notify/push.h"
#include "src/principal/principal_account.h"
#include "src/principal/principal_chat_view.h"
#include "src/principal/principal_shell.h"
#include "src/principal/principal_voice_outbox.h"
#include "src/rescue/channel_numbers.h"
#include "src/rescue/e2e.h"
#include "src/rescue/relay.h"
#include "src/rescue/relay_client.h"
#include "src/store/pref_writer.h"
#include "src/store/store_object.h"
#include "src/streams/chat_stream.h"
#include "src/streams/state_stream.h"
#include "src/streams/terminal_session.h"
#include "tests/kit/device-agent/recorder.h"
#include "tests/kit/device-caps/helpers.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/fixed_backoff.h"
#include "tests/support/name_lookup_stall.h"
#include "tests/support/rescue_support.h"
#include "tests/support/stream_fakes.h"
#include "tests/support/temp_folder.h"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace dev = vesk::kit::device_agent;
using Clock = std::chrono::steady_clock;
using vesk::kit::ffi::Ref;

// The stated bounds.
constexpr auto kLookupBound = std::chrono::duration_cast<std::chrono::milliseconds>(vesk::kit::name_lookup::kLimit);
// The two waits can follow one another, so they are added and not reduced to the larger one: first
// the loop has to notice the stop, then the connection gets its time to close.
constexpr auto kStopBound = vesk::kit::socket::POLL + vesk::kit::socket::kCloseWait;
constexpr auto kLockBound = vesk::kit::Folder::kLockWait;
constexpr auto kLoginBound = std::chrono::duration_cast<std::chrono::milliseconds>(RelayAuth::kLoginWait);
constexpr auto kRenewalBound = std::chrono::duration_cast<std::chrono::milliseconds>(principal_account::kRenewalWait);
constexpr auto kAgentBound = dev::kFolderWait;
// The limit is a bare count of milliseconds, hence the wrapping. The preference writer's cell adds
// it to kLockBound, because its release may meet both waits in turn.
constexpr auto kDrainBound = std::chrono::milliseconds(PrefWriter::kDrainLimitMs);
// What a loaded machine may add to any of them.
constexpr auto kSlack = 3s;
// The late lookup answers past the call's own limit (as one 40 s late would), and early enough for a short run.
constexpr auto kLate = kLookupBound + 3s;
// Threads that may still be winding down when the count is taken.
constexpr std::size_t kFew = 3;
// How long the server holds a mint: for ever, as far as the cells go (the peer is gone before it would answer).
constexpr int kMintHeldMs = 600'000;

// Linux keeps one directory entry per live thread under /proc/self/task, and the iterator leaves
// out "." and "..", so counting entries counts threads. The number is a snapshot: threads may
// start or end while it is read, which is why the test compares it repeatedly and with kFew to
// spare.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The display text of the typed error a call throws; "returned" when it throws none.
template <class Call>
std::string outcome_of(Call&& call) {
  // Just the two typed errors are turned into text. Another exception passes through, which a
  // cell's own thread reports as a failure, but which would end the process if it left one of the
  // helper threads that the sign-in and renewal cells start.
  try {
    call();
    return "returned";
  } catch (const vesk::kit::KitError& e) {
    return e.display();
  } catch (const KestrinError& e) {
    return e.display();
  }
}

// Uses the steady clock, so a change of the wall clock cannot bend a result. When the call throws,
// no duration comes back and the exception goes on to the caller; cells that expect an error
// therefore wrap the call in outcome_of first.
template <class Call>
Clock::duration timed(Call&& call) {
  const auto start = Clock::now();
  call();
  return Clock::now() - start;
}

// For calls that may rightly end in one of two ways, depending on which of two limits is met
// first. The prefix leaves the tail of the message open.
bool starts_with_any(const std::string& text, std::initializer_list<std::string> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return text.starts_with(p); });
}

// The 15 s is written out as text and not computed from kLookupBound. The cells compare the whole
// string, so a change of the lookup limit or of the wording has to be made here too.
std::string lookup_failure(const std::string& host) {
  return "network: name lookup of " + host + ": no answer from the name lookup within 15 s";
}

// Keeps just what the socket cells ask about: whether the connection opened, and the codes of
// closes reported to it. Frames and signs of life are dropped.
class QuietSocket final : public vesk::kit::SocketListener {
 public:
  void on_open() override { opened = true; }
  void on_frame(std::string) override {}
  void on_binary(std::vector<uint8_t>) override {}
  void on_alive() override {}
  void on_close(int32_t code) override { closes.push_back(code); }
  // Atomic because the cell's thread polls it while the socket's side sets it.
  std::atomic<bool> opened{false};
  std::vector<int32_t> closes;  // written on the loop thread only, read after stop
};
class QuietChat final : public ChatListener {
 public:
  void on_message(ChatMessage) override {}
  void on_status(uint16_t) override {}
};
class QuietPush final : public PushLiveListener {
 public:
  void on_wake(PushWake) override {}
  void on_status(uint16_t) override {}
};
class QuietChatView final : public PrincipalChatViewListener {
 public:
  void on_chat(PrincipalChatSnapshot) override {}
};
class QuietChats final : public PrincipalShellListener {
 public:
  void on_chats(std::vector<PrincipalChatRow>) override {}
  void on_closed(int32_t) override {}
};
// A secret store in memory. The mutex is needed because the renewal cell asks for the token from
// two threads at once; that cell fills the map directly, which is fine as no account uses the
// store yet.
class KeptSecrets final : public SecretStore {
 public:
  std::optional<std::string> get(std::string key) override {
    std::lock_guard lock{mutex};
    const auto found = values.find(key);
    // A missing key gives nullopt, not an empty string, so absent and empty stay distinct for the
    // caller.
    return found == values.end() ? std::nullopt : std::optional(found->second);
  }
  void set(std::string key, std::string value) override {
    std::lock_guard lock{mutex};
    values[key] = std::move(value);
  }
  void remove(std::string key) override {
    std::lock_guard lock{mutex};
    values.erase(key);
  }
  std::mutex mutex;
  std::map<std::string, std::string> values;
};
class RelayKey final : public RelaySigner {
 public:
  std::shared_ptr<vesk::kit::NostrSigner> signer() override { return key->signer(); }
  // Generated once per object, so repeated calls of signer() sign with the same key.
  Ref<vesk::kit::DeviceKey> key = vesk::kit::DeviceKey::generate();
};

// Builds an agent whose home and state folders lie under the cell's own folder. The device secret
// is fixed, so a second agent built over the same files is the same device again, which the
// lock-holder cell uses to try the act once more after the holder is gone.
Ref<vesk::kit::DeviceAgent> device_agent(const std::string& base, const fs::path& files) {
  namespace t = dev::testing;
  // One recorder serves both the fake platform and the fake interface, so what they note ends up
  // in one place.
  auto recorder = std::make_shared<t::Recorder>();
  fs::create_directories(files / "home");
  const vesk::kit::DeviceAgentConfig config{base,
                                            std::string(vesk::kit::device_caps::testing::kPersonKey),
                                            std::string(vesk::kit::device_caps::testing::kOwnerKey),
                                            "Mac",
                                            (files / "home").string(),
                                            {},
                                            "D",
                                            (files / "state").string(),
                                            "1.0",
                                            "linux"};
  return vesk::kit::DeviceAgent::create(
      vesk::kit::DeviceKey::from_hex(std::string(vesk::kit::device_caps::testing::kDeviceSecret)), config,
      std::make_shared<t::FakePlatform>(recorder), std::make_shared<t::RecordingUi>(recorder));
}

// Reads the outbox from disk and not from a view's snapshot, so a text found here has really been
// written and does not just live in memory.
std::vector<std::string> chat_outbox_texts(const fs::path& files) {
  std::vector<std::string> texts;
  for (const auto& entry :
       vesk::kit::json::from_text<std::vector<PendingSend>>(testing_support::slurp(files / chat_view::kOutboxFile)))
    texts.push_back(entry.text);
  return texts;
}

// What the cells share: the server, the slow reader, and where the late name points.
struct Rig {
  // References, not owners: the test keeps both objects and destroys them before its own end,
  // after the last cell hook has run. Nothing may go through the rig once they are gone.
  kestrin_test::ApiPeer& peer;
  kestrin_test::ChildProcess& slow_reader;
  std::string slow_base;  // ws://127.0.0.1:<port>
  // Carries the real server's port, so once the late name resolves, the same address leads to an
  // answering peer. The .hang names in other cells need no such peer.
  std::string late_api() const { return "http://api.late:" + std::to_string(peer.port()); }
  std::string late_ws() const { return "ws://sock.late:" + std::to_string(peer.port()) + "/sweep"; }
  std::shared_ptr<kestrin_test::FakeTokens> tokens = std::make_shared<kestrin_test::FakeTokens>();
};

// The default for cells that need no lock held: an empty list adds no argument to the holder's
// command line.
std::vector<fs::path> no_paths(const fs::path&) { return {}; }
void nothing(Rig&, const fs::path&) {}

// One meaningful pairing of a stall and a family of exports.
struct Cell {
  const char* stall;
  const char* family;
  // The bare promise, without allowance for a busy machine; the test adds kSlack when it compares.
  std::chrono::milliseconds bound;
  // Lock-holder cells: the folders (their own lock) and lock files the stopped process holds.
  std::function<std::vector<fs::path>(const fs::path& files)> held = no_paths;
  // Before the stall: what the cell keeps.
  std::function<void(Rig&, const fs::path& files)> before = nothing;
  // The exported calls against the stall, checking their typed errors; gives the time the bounded part took.
  std::function<Clock::duration(Rig&, const fs::path& files)> run;
  // Once every stall is gone: nothing the cell was told is kept was lost, and the family works again.
  std::function<void(Rig&, const fs::path& files)> after = nothing;
};

// Starts, lets the stall take hold, then stops: the time the stop took.
template <class Start>
Clock::duration stop_while_stalled(Start start) {
  // start() builds and starts the object and hands back the closure that stops it. That closure
  // holds a reference, so the object lives through the stop, and letting go of it happens after
  // the measurement.
  const std::function<void()> stop = start();
  // Long enough for the object to get into its wait, and far short of a 15 s lookup limit, so the
  // stop lands in the middle of the lookup and not after it has failed. Neither this pause nor the
  // start counts towards the result.
  std::this_thread::sleep_for(1500ms);
  return timed(stop);
}

// Names ending in .hang get no answer while the cells run. One-off calls have to end with the
// lookup's typed error at its limit, while long-lived objects have to stop early, well before that
// limit. Several cells share api.hang:9, so there are fewer stalled lookups than cells.
std::vector<Cell> lookup_never_answers() {
  return {
      {"lookup never answers", "KestrinApi call", kLookupBound, no_paths, nothing,
       [](Rig& rig, const fs::path&) {
         auto api = KestrinApi::create("http://api.hang:9", rig.tokens);
         std::string seen;
         const auto took = timed([&] { seen = outcome_of([&] { api->get_json_value("GET", "/api/sessions"); }); });
         EXPECT_EQ(seen, lookup_failure("api.hang"));
         return took;
       }},
      {"lookup never answers", "relay sign-in and a relay call behind its login", kLoginBound, no_paths, nothing,
       [](Rig&, const fs::path&) {
         auto client = RescueRelayClient::create(std::make_shared<RelayKey>(), "http://relay.hang:9");
         std::string signing, listing;
         // Both calls are measured as one span, with the join inside it, so the slower one
         // decides. The 200 ms head start lets sign_in take the login first. With a lookup that
         // gives up at 15 s, hosts() has then waited about 14.8 s behind it.
         const auto took = timed([&] {
           std::thread sign([&] { signing = outcome_of([&] { client->sign_in(); }); });
           std::this_thread::sleep_for(200ms);
           listing = outcome_of([&] { client->hosts(); });
           // The join also makes signing readable here, since the other thread wrote it.
           sign.join();
         });
         EXPECT_EQ(signing, lookup_failure("relay.hang"));
         // Behind the login on the network: once that login failed, the words that ask for a sign-in (or the login
         // lock's bound, were the failure later than it).
         EXPECT_TRUE(starts_with_any(listing, {"signer: Sign in to the rescue relay.", "timed out: "})) << listing;
         return took;
       }},
      {"lookup never answers", "principal sign-in's renewal, two callers", kRenewalBound, no_paths, nothing,
       [](Rig&, const fs::path&) {
         // A sign-in whose token has lapsed: the first caller renews on the network, the second waits behind it.
         auto store = std::make_shared<KeptSecrets>();
         // Written as an earlier sign-in would have left it. Read as seconds, the refresh limit
         // 1800000000 lies ahead of the account's fixed clock at 1700000000000 ms, while the
         // token's expires_at of 1 is long past. So token() has to renew, and still holds a
         // refresh token to do it with.
         store->values["email_session"] =
             R"({"email":"a@x.io","pubkey":"pa","refreshToken":"RA","refreshExpiresAt":1800000000,"role":"principal"})";
         store->values["principal_token"] = R"({"token":"T","pubkey":"pa","issued_at":1,"expires_at":1})";
         auto account = EmailAccount::with_clock("http://signin.hang:9/", store, DeviceInfo{"dev-1", "Phone", "ios"},
                                                 [] { return std::int64_t{1'700'000'000'000}; });
         std::string first, second;
         // The second caller comes 200 ms later so that it meets a renewal already under way. Were
         // both started together, either could be the one on the network, and the exact check on
         // the first result would not hold.
         const auto took = timed([&] {
           std::thread renewing([&] { first = outcome_of([&] { account->token_source()->token(); }); });
           std::this_thread::sleep_for(200ms);
           second = outcome_of([&] { account->token_source()->token(); });
           renewing.join();
         });
         EXPECT_EQ(first, lookup_failure("signin.hang"));
         // The renewal's failure, which stands for the caller that waited for it, or the renewal lock's bound.
         EXPECT_TRUE(starts_with_any(second, {lookup_failure("signin.hang"), "timed out: "})) << second;
         // A renewal that fails for want of a network must leave the person signed in: the stored
         // session has not been refused, just not reached.
         EXPECT_TRUE(account->signed_in());
         return took;
       }},
      {"lookup never answers", "principal call", kLookupBound, no_paths, nothing,
       [](Rig& rig, const fs::path& files) {
         auto shell = PrincipalShell::create("http://principal.hang:9", files.string(), rig.tokens);
         std::string seen;
         // launch_chat waits for its answer, so it is held to the lookup's limit; the watch in the
         // next cell runs on its own and is held to the stop bound.
         const auto took = timed([&] { seen = outcome_of([&] { shell->launch_chat(); }); });
         EXPECT_EQ(seen, lookup_failure("principal.hang"));
         return took;
       }},
      {"lookup never answers", "principal chat list (watch)", kStopBound, no_paths, nothing,
       [](Rig& rig, const fs::path& files) {
         auto shell = PrincipalShell::create("http://principal.hang:9", files.string(), rig.tokens);
         return stop_while_stalled([&]() -> std::function<void()> {
           shell->watch(std::make_shared<QuietChats>());
           // The closure captures the shell, which would otherwise be released as soon as the
           // start function returns.
           return [shell] { shell->stop_watching(); };
         });
       }},
      {"lookup never answers", "principal chat views, four opened and stopped", kStopBound, no_paths, nothing,
       [](Rig& rig, const fs::path& files) {
         auto shell = PrincipalShell::create("http://principal.hang:9", files.string(), rig.tokens);
         // Each stop is held to the bound by itself, so the longest of the four is reported and
         // not their sum. Four stops of 1 s give 1 s.
         Clock::duration longest{};
         for (int i = 0; i < 4; ++i) {
           auto view = shell->open_chat("s" + std::to_string(i), std::make_shared<QuietChatView>());
           // The send returns although no server can be reached: the text goes to the outbox, and
           // the count below shows that it stayed there after the view was stopped.
           view->send("kept " + std::to_string(i));
           std::this_thread::sleep_for(300ms);
           longest = std::max(longest, timed([&] { view->stop(); }));
         }
         // The four views belong to different chats but share one file, so four entries also mean
         // that no view wrote over another's text.
         EXPECT_EQ(chat_outbox_texts(files).size(), 4u);
         return longest;
       }},
      {"lookup never answers", "chat stream", kStopBound, no_paths, nothing,
       [](Rig& rig, const fs::path&) {
         auto api = KestrinApi::create("http://api.hang:9", rig.tokens);
         return stop_while_stalled([&]() -> std::function<void()> {
           auto stream = ChatStream::start(api, "s1", std::nullopt, std::nullopt, std::make_shared<QuietChat>(), 0);
           return [stream] { stream->stop(); };
         });
       }},
      {"lookup never answers", "push stream", kStopBound, no_paths, nothing,
       [](Rig& rig, const fs::path&) {
         auto api = KestrinApi::create("http://api.hang:9", rig.tokens);
         return stop_while_stalled([&]() -> std::function<void()> {
           auto live = PushLive::start(api, std::make_shared<QuietPush>());
           return [live] { live->stop(); };
         });
       }},
      {"lookup never answers", "state stream", kStopBound, no_paths, nothing,
       [](Rig& rig, const fs::path&) {
         auto api = KestrinApi::create("http://api.hang:9", rig.tokens);
         auto log = std::make_shared<kestrin_test::CallLog>();
         return stop_while_stalled([&]() -> std::function<void()> {
           auto stream = StateStream::start(api, std::make_shared<kestrin_test::LoggingStateListener>(log));
           return [stream] { stream->stop(); };
         });
       }},
      {"lookup never answers", "box terminal: stop", kStopBound, no_paths, nothing,
       [](Rig& rig, const fs::path&) {
         auto api = KestrinApi::create("http://api.hang:9", rig.tokens);
         auto log = std::make_shared<kestrin_test::CallLog>();
         return stop_while_stalled([&]() -> std::function<void()> {
           auto terminal = TerminalSession::create(api, "s1");
           terminal->start(std::make_shared<kestrin_test::LoggingTerminalListener>(log));
           return [terminal] { terminal->stop(); };
         });
       }},
      {"lookup never answers", "box terminal: submit while not connected", kLookupBound, no_paths, nothing,
       [](Rig& rig, const fs::path&) {
         auto api = KestrinApi::create("http://api.hang:9", rig.tokens);
         auto terminal = TerminalSession::create(api, "s1");
         terminal->start(
             std::make_shared<kestrin_test::LoggingTerminalListener>(std::make_shared<kestrin_test::CallLog>()));
         std::string seen;
         // With no connection the line goes out as a plain request, which needs the same name and
         // so fails with the lookup's error. That is why this cell has the lookup's bound although
         // it is about a terminal.
         const auto took = timed([&] { seen = outcome_of([&] { terminal->submit("ls"); }); });
         EXPECT_EQ(seen, lookup_failure("api.hang"));
         // Outside the measured part, since the cell is about submit; it still has to run so that
         // the terminal does not go on trying.
         terminal->stop();
         return took;
       }},
      {"lookup never answers", "rescue terminal: stop during its sign-in", kStopBound, no_paths, nothing,
       [](Rig&, const fs::path&) {
         auto client = RescueRelayClient::create(std::make_shared<RelayKey>(), "http://relay.hang:9");
         kestrin_test::AgentGrant agent;
         auto channel = RescueChannel::open(agent.secret, kestrin_test::AgentGrant::kEphHex, agent.grant_id_hex,
                                            kestrin_test::channel_storage());
         auto log = std::make_shared<kestrin_test::CallLog>();
         return stop_while_stalled([&]() -> std::function<void()> {
           auto terminal = client->terminal("h1", channel);
           terminal->start(std::make_shared<kestrin_test::LoggingTerminalListener>(log));
           return [terminal] { terminal->stop(); };
         });
       }},
      {"lookup never answers", "exported ReconnectingSocket", kStopBound, no_paths, nothing,
       [](Rig&, const fs::path&) {
         auto listener = std::make_shared<QuietSocket>();
         return stop_while_stalled([&]() -> std::function<void()> {
           auto socket = vesk::kit::ReconnectingSocket::create(
               std::make_shared<vesk::kit::FixedUrl>("ws://sock.hang:9/"), kestrin_test::fixed_backoff(1000));
           // The result matters: if the start were refused there would be no lookup to interrupt,
           // and the stop would look quick for the wrong reason.
           EXPECT_TRUE(socket->start(listener));
           return [socket] { socket->stop(); };
         });
       }},
      {"lookup never answers", "device agent", kStopBound, no_paths, nothing,
       [](Rig&, const fs::path& files) {
         return stop_while_stalled([&]() -> std::function<void()> {
           auto agent = device_agent("http://agent.hang:9", files);
           agent->start();
           return [agent] { agent->stop(); };
         });
       }},
  };
}

// The answer comes after the caller has given up: with a limit of 15 s, kLate is 18 s. The first
// cell checks both halves, the failure at the limit and, in its last hook, the use of the answer
// that came afterwards.
std::vector<Cell> lookup_answers_late() {
  return {
      {"lookup answers late", "KestrinApi call, then again once it answered", kLookupBound, no_paths,
       [](Rig& rig, const fs::path&) { rig.peer.script("GET", "/api/sweep", 200, R"({"ok":true})"); },
       [](Rig& rig, const fs::path&) {
         // The server already has an answer scripted for this path, so a failure here comes from
         // the name alone. That same scripted answer serves the call made later.
         auto api = KestrinApi::create(rig.late_api(), rig.tokens);
         std::string seen;
         const auto took = timed([&] { seen = outcome_of([&] { api->get_json_value("GET", "/api/sweep"); }); });
         EXPECT_EQ(seen, lookup_failure("api.late"));
         return took;
       },
       [](Rig& rig, const fs::path&) {
         // The late answer was kept: the same call now reaches the server.
         auto api = KestrinApi::create(rig.late_api(), rig.tokens);
         // The api object is a new one, so the address that lets this call through at once was not
         // remembered by the first object.
         EXPECT_EQ(outcome_of([&] { api->get_json_value("GET", "/api/sweep"); }), "returned");
       }},
      {"lookup answers late", "exported ReconnectingSocket", kStopBound, no_paths, nothing,
       [](Rig& rig, const fs::path&) {
         auto listener = std::make_shared<QuietSocket>();
         return stop_while_stalled([&]() -> std::function<void()> {
           auto socket = vesk::kit::ReconnectingSocket::create(std::make_shared<vesk::kit::FixedUrl>(rig.late_ws()),
                                                               kestrin_test::fixed_backoff(1000));
           EXPECT_TRUE(socket->start(listener));
           return [socket] { socket->stop(); };
         });
       }},
      {"lookup answers late", "state stream", kStopBound, no_paths, nothing,
       [](Rig& rig, const fs::path&) {
         auto api = KestrinApi::create(rig.late_api(), rig.tokens);
         auto log = std::make_shared<kestrin_test::CallLog>();
         return stop_while_stalled([&]() -> std::function<void()> {
           auto stream = StateStream::start(api, std::make_shared<kestrin_test::LoggingStateListener>(log));
           return [stream] { stream->stop(); };
         });
       }},
  };
}

// Sends until the loop has taken the queue (the queue holds at most its limit).
bool send_when_free(vesk::kit::ReconnectingSocket& socket, const std::vector<uint8_t>& message) {
  // At most 500 tries with 10 ms between them, so it gives up after about 5 s. A false result
  // means the queue had no room for the message in all that time.
  for (int tries = 0; tries < 500; ++tries) {
    if (socket.send_binary(message)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Both cells connect to the same child process at the same rate. Just the first reads its output,
// so the lines it waits for cannot be taken by the second.
std::vector<Cell> slow_reader() {
  return {
      {"peer reads 100 KiB/s", "exported ReconnectingSocket: a message arrives whole", kStopBound, no_paths, nothing,
       [](Rig& rig, const fs::path&) {
         auto listener = std::make_shared<QuietSocket>();
         auto socket = vesk::kit::ReconnectingSocket::create(
             std::make_shared<vesk::kit::FixedUrl>(rig.slow_base + "/rate/102400"), kestrin_test::fixed_backoff(1000));
         // EXPECT and not ASSERT: the ASSERT macros leave the function with a plain return, which
         // does not compile in a lambda that returns a duration.
         EXPECT_TRUE(socket->start(listener));
         EXPECT_TRUE(kestrin_test::eventually([&] { return listener->opened.load(); }));
         // 1 << 20 is 1,048,576 bytes. At 102,400 bytes a second the peer needs about 10.2 s for
         // it, so a connection that took a slow peer for a dead one would be cut off midway.
         const std::vector<uint8_t> message(1 << 20, 'm');
         // Measures the handing over, not the delivery: send_binary is to queue the message and
         // return, however slowly the peer reads.
         const auto took = timed([&] { EXPECT_TRUE(socket->send_binary(message)); });
         bool whole = false;
         // Reads on past other lines, as the child also serves the neighbouring cell. The 40 s
         // leave almost four times the 10.2 s the transfer needs; a read that gets nothing within
         // 5 s just leads to the next try.
         for (const auto deadline = Clock::now() + 40s; !whole && Clock::now() < deadline;) {
           const auto line = rig.slow_reader.read_line(5s);
           whole = line && *line == "message 2 1048576";
         }
         EXPECT_TRUE(whole);
         // Comes before the look at closes, which has no lock of its own. The check also relies on
         // a stop that we ask for not being reported as a close.
         socket->stop();
         EXPECT_TRUE(listener->closes.empty()) << "the connection ended while the peer read";
         return took;
       }},
      {"peer reads 100 KiB/s", "exported ReconnectingSocket: stop during a write", kStopBound, no_paths, nothing,
       [](Rig& rig, const fs::path&) {
         auto listener = std::make_shared<QuietSocket>();
         auto socket = vesk::kit::ReconnectingSocket::create(
             std::make_shared<vesk::kit::FixedUrl>(rig.slow_base + "/rate/102400"), kestrin_test::fixed_backoff(1000));
         EXPECT_TRUE(socket->start(listener));
         EXPECT_TRUE(kestrin_test::eventually([&] { return listener->opened.load(); }));
         // Past what the connection's buffers take at once: the second message is still being written.
         const std::vector<uint8_t> message(vesk::kit::socket::kSendQueueLimit, 'w');
         // One message fills the queue by itself, so the second is accepted once the loop has
         // taken the first out. After that there is a full queue's worth still to write behind
         // whatever the slow peer has left unread.
         EXPECT_TRUE(send_when_free(*socket, message));
         EXPECT_TRUE(send_when_free(*socket, message));
         std::this_thread::sleep_for(1s);
         return timed([&] { socket->stop(); });
       }},
  };
}

// The hooks of a cell run at different times, so what they share sits in a shared_ptr that the
// copied lambdas have in common, with an optional inside because the object is not built until the
// first hook. The last hook empties it: the cells outlive the final thread count, and an object
// still held there would keep its threads alive.
std::vector<Cell> stopped_lock_holder() {
  auto cache = std::make_shared<std::optional<Ref<vesk::kit::KitCache>>>();
  auto outbox = std::make_shared<std::optional<Ref<vesk::kit::Outbox>>>();
  auto voice = std::make_shared<std::optional<Ref<PrincipalVoiceOutbox>>>();
  auto shell = std::make_shared<std::optional<Ref<PrincipalShell>>>();
  auto view = std::make_shared<std::optional<Ref<PrincipalChatView>>>();
  const auto channel = std::make_shared<kestrin_test::AgentGrant>();
  // The expected text for a folder lock. The channel's numbers and the device agent report theirs
  // in other words, so those cells spell them out.
  const auto io = [](const fs::path& folder) {
    return "io: " + folder.string() + ": another process holds the folder's lock";
  };
  return {
      {"stopped lock holder", "KitCache", kLockBound,
       [](const fs::path& files) { return std::vector<fs::path>{files / "cache"}; },
       [cache](Rig&, const fs::path& files) {
         *cache = vesk::kit::KitCache::create(files.string());
         (**cache)->write("k", "kept");
       },
       [cache, io](Rig&, const fs::path& files) {
         std::string seen;
         // The object was built before the holder took the lock, so what is timed is a single
         // write that waits for the lock and then gives up.
         const auto took = timed([&] { seen = outcome_of([&] { (**cache)->write("k", "new"); }); });
         EXPECT_EQ(seen, io(files / "cache"));
         return took;
       },
       [cache](Rig&, const fs::path&) {
         // The old value has to be there still: the refused write may neither replace nor damage
         // it. After that a write of the same new value has to succeed.
         EXPECT_EQ((**cache)->read("k"), "kept");
         (**cache)->write("k", "new");
         EXPECT_EQ((**cache)->read("k"), "new");
         cache->reset();
       }},
      {"stopped lock holder", "chat outbox (the durable outbox)", kLockBound,
       [](const fs::path& files) { return std::vector<fs::path>{files}; },
       [outbox](Rig&, const fs::path& files) {
         *outbox = vesk::kit::Outbox::create((files / "outbox.json").string());
         (**outbox)->enqueue(R"({"n":1})", "one");
       },
       [outbox, io](Rig&, const fs::path& files) {
         std::string seen;
         // The lock belongs to the folder that contains outbox.json, not to the file, which is why
         // the holder is given the folder and the error names it.
         const auto took = timed([&] { seen = outcome_of([&] { (**outbox)->enqueue(R"({"n":2})", "two"); }); });
         EXPECT_EQ(seen, io(files));
         return took;
       },
       [outbox](Rig&, const fs::path&) {
         (**outbox)->enqueue(R"({"n":2})", "two");
         std::vector<std::string> ids;
         for (const auto& item : (**outbox)->load()) ids.push_back(item.id);
         // The id "two" was tried twice, once refused and once accepted, and has to be listed
         // once, behind the entry kept before the stall.
         EXPECT_EQ(ids, (std::vector<std::string>{"one", "two"}));
         outbox->reset();
       }},
      {"stopped lock holder", "principal chat view's outbox: send", kLockBound,
       [](const fs::path& files) { return std::vector<fs::path>{files}; },
       [shell, view](Rig& rig, const fs::path& files) {
         *shell = PrincipalShell::create("http://127.0.0.1:1", files.string(), rig.tokens);
         *view = (**shell)->open_chat("s", std::make_shared<QuietChatView>());
       },
       [view, io](Rig&, const fs::path& files) {
         std::string seen;
         const auto took = timed([&] { seen = outcome_of([&] { (**view)->send("sent behind the holder"); }); });
         EXPECT_EQ(seen, io(files));  // not kept, so neither shown nor sent
         EXPECT_EQ((**view)->snapshot().pending.size(), 0u);
         return took;
       },
       [shell, view](Rig&, const fs::path& files) {
         (**view)->send("sent once it let go");
         // Holds the second text alone: the refused one must not turn up later, since its sender
         // was told it was not kept.
         EXPECT_EQ(chat_outbox_texts(files), (std::vector<std::string>{"sent once it let go"}));
         (**view)->stop();
         // The view goes before the shell that opened it.
         view->reset();
         shell->reset();
       }},
      {"stopped lock holder", "voice outbox", kLockBound,
       [](const fs::path& files) { return std::vector<fs::path>{files / "voice-outbox"}; },
       [voice](Rig&, const fs::path& files) {
         *voice = PrincipalVoiceOutbox::fixture(files.string());
         (**voice)->queue("c1", {1, 2, 3}, 10, vesk::kit::now_ms());
       },
       [voice, io](Rig&, const fs::path& files) {
         std::string seen;
         const auto took = timed([&] {
           seen = outcome_of([&] { (**voice)->queue("c1", {4, 5, 6}, 10, vesk::kit::now_ms()); });
         });
         EXPECT_EQ(seen, io(files / "voice-outbox"));
         // Still the one recording queued before the stall. The refused one must not be counted as
         // pending, or the person would believe it was kept.
         EXPECT_EQ((**voice)->pending().size(), 1u);
         return took;
       },
       [voice](Rig&, const fs::path&) {
         (**voice)->queue("c1", {4, 5, 6}, 10, vesk::kit::now_ms());
         EXPECT_EQ((**voice)->pending().size(), 2u);
         voice->reset();
       }},
      {"stopped lock holder", "rescue channel (its kept numbers)", kLockBound,
       [channel](const fs::path&) {
         // Another process of the app on the same channel: it holds the file of the channel's kept numbers.
         const auto codec = rescue_e2e::app_channel(std::span<const std::uint8_t, 32>(channel->secret.data(), 32),
                                                    kestrin_test::AgentGrant::kEphHex, channel->grant_id_hex);
         // This lies in the channel storage the tests share, not in the cell's folder, so the
         // folder argument goes unused. It is created here because no channel of this cell has
         // been opened yet, and the holder needs a place for the file.
         const auto folder = rescue_e2e::numbers_folder(kestrin_test::channel_storage());
         fs::create_directories(folder);
         // The file is named after the hash of the channel's sending key, so the same grant leads
         // to the same file in any process. The name has to match the library's own: with another
         // one the holder would lock an unrelated file, and the open below would succeed.
         return std::vector<fs::path>{folder /
                                      vesk::kit::crypto::to_hex(vesk::kit::crypto::sha256(codec->send_key()))};
       },
       nothing,
       [channel](Rig&, const fs::path&) {
         std::string seen;
         const auto took = timed([&] {
           seen = outcome_of(
               [&] {
                 RescueChannel::open(channel->secret, kestrin_test::AgentGrant::kEphHex, channel->grant_id_hex,
                                     kestrin_test::channel_storage());
               });
         });
         EXPECT_EQ(seen, "io: the sealed channel's numbers cannot be kept: another process holds the file");
         return took;
       },
       [channel](Rig&, const fs::path&) {
         auto opened = RescueChannel::open(channel->secret, kestrin_test::AgentGrant::kEphHex, channel->grant_id_hex,
                                           kestrin_test::channel_storage());
         // The first message sealed carries number 1, so the refused open used up no number.
         EXPECT_EQ(vesk::kit::json::parse(opened->channel()->seal("a")).find("n")->as_u64(), 1u);
       }},
      {"stopped lock holder", "device agent: the person's act", kAgentBound,
       [](const fs::path& files) {
         // Created here because the agent has not run yet. The holder takes both the folder's own
         // lock and the owner's lock file inside it.
         fs::create_directories(files / "state");
         return std::vector<fs::path>{files / "state", files / "state" / dev::kOwnerLockFile};
       },
       nothing,
       [](Rig&, const fs::path& files) {
         // Built behind the holder: it cannot take the folder, and the person's act says so within its bound.
         auto agent = device_agent("http://127.0.0.1:9", files);
         std::string seen;
         // Creating the agent succeeds behind the holder; it is the act that waits and fails, with
         // a timeout and not an io error.
         const auto took = timed([&] { seen = outcome_of([&] { agent->stop_everything(); }); });
         EXPECT_EQ(seen, "timed out: another process's device agent keeps " + (files / "state").string());
         return took;
       },
       [](Rig&, const fs::path& files) {
         // A fresh agent over the same folder, now free. The state file checked below shows that
         // the act also reached the disk.
         auto agent = device_agent("http://127.0.0.1:9", files);
         EXPECT_EQ(outcome_of([&] { agent->stop_everything(); }), "returned");
         EXPECT_TRUE(fs::exists(files / "state" / dev::kStateFile));
       }},
      {"stopped lock holder", "preference writer (the store's dispatch and release)", kLockBound + kDrainBound,
       [](const fs::path& files) {
         fs::create_directories(files / "cache");
         return std::vector<fs::path>{files / "cache"};
       },
       nothing,
       [](Rig& rig, const fs::path& files) {
         // The store is local to this lambda, so its release at the closing brace falls inside the
         // measurement. That is where the pending write may wait for the lock and the drain, hence
         // the sum of the two bounds.
         return timed([&] {
           auto store = KestrinStore::create("http://127.0.0.1:9", files.string(), rig.tokens);
           // Timed apart, because the outer bound would hide a dispatch that blocks: the write
           // belongs in the background, and the caller gets at most 1 s.
           const auto dispatching = timed([&] { store->dispatch(Action::Select{"s1", false}); });
           EXPECT_LT(dispatching, 1s) << "a dispatch waited for the folder";
           // The new selection shows at once, although the folder it would be written to is
           // locked.
           EXPECT_EQ(store->snapshot().selected, "s1");
         });
       }},
  };
}

// These objects reach the server, and then wait on the request for a token, which the test scripts
// with a delay of 600 s. That is a wait inside an open request, unlike the lookup cells, where no
// connection exists yet.
std::vector<Cell> mint_never_answers() {
  return {
      {"mint never answers", "state stream", kStopBound, no_paths, nothing,
       [](Rig& rig, const fs::path&) {
         auto api = KestrinApi::create(rig.peer.base(), rig.tokens);
         auto log = std::make_shared<kestrin_test::CallLog>();
         const auto took = stop_while_stalled([&]() -> std::function<void()> {
           auto stream = StateStream::start(api, std::make_shared<kestrin_test::LoggingStateListener>(log));
           return [stream] { stream->stop(); };
         });
         // Without a token there is no stream, so the listener must have heard nothing, neither
         // while waiting nor from the stop.
         EXPECT_EQ(log->whats(), std::vector<std::string>{});
         return took;
       }},
      {"mint never answers", "box terminal: submit, then stop", kStopBound, no_paths, nothing,
       [](Rig& rig, const fs::path&) {
         auto api = KestrinApi::create(rig.peer.base(), rig.tokens);
         auto log = std::make_shared<kestrin_test::CallLog>();
         auto terminal = TerminalSession::create(api, "s1");
         terminal->start(std::make_shared<kestrin_test::LoggingTerminalListener>(log));
         std::this_thread::sleep_for(1500ms);
         // Not connected: the line goes as a plain request instead, and arrives.
         EXPECT_EQ(outcome_of([&] { terminal->submit("echo kept"); }), "returned");
         // Just the stop is measured here; the submit before it has merely to succeed, through the
         // send path the test has scripted.
         const auto took = timed([&] { terminal->stop(); });
         // The server is shared by cells running at the same time, so the request is picked out by
         // its path and its text and not by its position in the list.
         bool sent = false;
         for (const auto& r : rig.peer.requests())
           sent = sent || (r.path() == "/api/sessions/send" && r.body.find("echo kept") != std::string::npos);
         EXPECT_TRUE(sent);
         return took;
       }},
      {"mint never answers", "rescue terminal", kStopBound, no_paths, nothing,
       [](Rig& rig, const fs::path&) {
         auto client = RescueRelayClient::create(std::make_shared<RelayKey>(), rig.peer.base());
         // Done before the stall and outside the measurement: the session request is answered at
         // once, so the terminal gets past its login and hangs on the terminal token.
         client->sign_in();
         kestrin_test::AgentGrant agent;
         auto channel = agent.open_with(rig.peer);
         auto log = std::make_shared<kestrin_test::CallLog>();
         const auto took = stop_while_stalled([&]() -> std::function<void()> {
           auto terminal = client->terminal("h1", channel);
           terminal->start(std::make_shared<kestrin_test::LoggingTerminalListener>(log));
           // Sealed, so no plain request to fall back on: a submit while the mint waits is refused at once.
           std::string seen;
           // Runs inside the start function, right after the terminal was started and before the
           // pause, so it meets a terminal that is not connected yet. The 1 s shows a refusal and
           // not a wait.
           EXPECT_LT(timed([&] { seen = outcome_of([&] { terminal->submit("ls"); }); }), 1s);
           EXPECT_EQ(seen, "network: " + std::string(streams::kNotConnected));
           return [terminal] { terminal->stop(); };
         });
         return took;
       }},
  };
}

// The order fixes the index of a cell, and with it the name of its folder.
std::vector<Cell> all_cells() {
  std::vector<Cell> cells;
  // Each list is taken by value on purpose: the elements of a braced list are const, so a
  // reference would turn the move below into a copy.
  for (auto part :
       {lookup_never_answers(), lookup_answers_late(), slow_reader(), stopped_lock_holder(), mint_never_answers()})
    for (auto& cell : part) cells.push_back(std::move(cell));
  return cells;
}

// The order of the phases matters: prepare the cells, let the holder take its locks, count the
// threads, run the cells together, count again with the stalls in place, lift the stalls, run the
// last hooks, take down the servers and count a last time.
TEST(WaitSweep, EveryFamilyComesBackWithinItsBoundFromEveryStall) {
  testing_support::TempFolder root;
  // The helpers sit in optionals so that they can be destroyed at a chosen point, before the last
  // count, and not at the end of the scope.
  std::optional<kestrin_test::ApiPeer> peer;
  peer.emplace();
  peer->script("POST", "/api/auth/session", 200,
               R"({"token":"rt","pubkey":"ab","issued_at":0,"expires_at":9000000000})");
  // Both token requests do have an answer, but it is held back for kMintHeldMs. The session and
  // send requests are answered at once, so the cells stall where they should and not earlier.
  peer->script("POST", "/api/state-token", {kestrin_test::ScriptedAnswer(200, R"({"token":"t"})", {}, kMintHeldMs)});
  peer->script("POST", "/api/terminal-token",
               {kestrin_test::ScriptedAnswer(200, R"({"token":"t","snapshot":"late"})", {}, kMintHeldMs)});
  peer->script("POST", "/api/sessions/send", 200, "{}");
  std::optional<kestrin_test::ChildProcess> slow_reader;
  slow_reader.emplace(std::vector<std::string>{"python3", kestrin_test::peer_path("ws_slow_reader.py")});
  // The script's first line is its port. Waiting for it also makes sure it has started, and the
  // check has to come before the value is used in the rig.
  const auto slow_port = slow_reader->read_line(20s);
  ASSERT_TRUE(slow_port.has_value());
  std::optional<kestrin_test::StalledResolver> resolver;
  resolver.emplace(std::chrono::duration_cast<std::chrono::milliseconds>(kLate));
  Rig rig{*peer, *slow_reader, "ws://127.0.0.1:" + *slow_port};

  auto cells = all_cells();
  std::vector<fs::path> files(cells.size());
  std::vector<std::string> argv = {"python3", kestrin_test::peer_path("lock_holder.py")};
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // A folder for each cell keeps the locks taken for one from stalling another that runs beside
    // it.
    files[i] = root / ("cell" + std::to_string(i));
    fs::create_directories(files[i]);
    // The first hook goes before the holder starts, since it writes to folders that will be
    // locked. The paths are asked for after it, and collected for a single holder process that
    // takes them for all the cells.
    cells[i].before(rig, files[i]);
    for (const auto& path : cells[i].held(files[i])) argv.push_back(path.string());
  }
  std::optional<kestrin_test::ChildProcess> holder;
  holder.emplace(argv);
  // Nothing may run until the locks are really taken, or a lock cell could finish its call before
  // there was anything to wait for.
  ASSERT_EQ(holder->read_line(30s).value_or("no line"), "held");
  // Taken after the first hooks, so it includes threads of objects they built and kept. Those are
  // gone by the last count, which is why the comparison is "at most" and not "equal".
  const std::size_t baseline = thread_count();

  // Every cell at once, each on a thread of its own.
  const auto began = Clock::now();
  // One slot per cell, sized in advance: each thread writes its own element, and they are read
  // after the joins, so no lock is needed.
  std::vector<Clock::duration> took(cells.size());
  std::vector<std::thread> running;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // The index is captured by value, as the loop changes it while the threads start. The trace is
    // set inside the thread because googletest keeps traces per thread.
    running.emplace_back([&, i] {
      SCOPED_TRACE(std::string(cells[i].stall) + " × " + cells[i].family);
      const auto start = Clock::now();
      try {
        took[i] = cells[i].run(rig, files[i]);
      } catch (const std::exception& e) {
        // An exception leaving a thread would end the whole process, so it becomes a failure of
        // this cell. The time up to it is kept, so the bound is still checked.
        took[i] = Clock::now() - start;
        ADD_FAILURE() << "failed unexpectedly: " << e.what();
      }
    });
  }
  for (auto& t : running) t.join();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::cout << cells[i].stall << " × " << cells[i].family << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took[i]).count() << " ms (bound "
              << cells[i].bound.count() << " ms)\n";
    // For a lookup limit of 15 s this allows 18 s. The check comes after the joins, so results are
    // printed in cell order and not mixed.
    EXPECT_LE(took[i], cells[i].bound + kSlack)
        << cells[i].stall << " × " << cells[i].family << ": took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took[i]).count() << " ms";
  }

  // With the stalls still there, every object released: what remains is one lookup thread per stalled host and
  // port and the three loop threads still inside a held mint, each ending on its own.
  const std::size_t held_mints = 3;
  // Polls for up to 10 s, as threads need a moment to wind down. The allowance is worked out once,
  // before the polling; lookups that end meanwhile just make the condition easier to meet.
  const auto settled = [&](std::size_t allowed) {
    return kestrin_test::eventually([&] { return thread_count() <= allowed; }, 10s);
  };
  EXPECT_TRUE(settled(baseline + vesk::kit::name_lookup::threads_running_for_tests() + held_mints + kFew))
      << thread_count() << " threads, baseline " << baseline << ", lookups "
      << vesk::kit::name_lookup::threads_running_for_tests();

  // Past the late answer, every stall gone: the holder killed, the mints' server gone, the hung lookups answered.
  std::this_thread::sleep_until(began + kLate + 500ms);
  // SIGKILL works on a stopped process, where a signal it could handle would wait until it is
  // continued. Its locks go with it, and the hooks below need them free.
  holder->send_signal(SIGKILL);
  holder.reset();
  // One after another on this thread, with the server still up, because the late-lookup cell calls
  // it once more.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    SCOPED_TRACE(std::string(cells[i].stall) + " × " + cells[i].family);
    try {
      cells[i].after(rig, files[i]);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "failed once the stalls were gone: " << e.what();
    }
  }
  // The stalls end before the count: the resolver lets the hung lookups finish, and without the
  // server the held token requests cannot go on.
  resolver.reset();
  slow_reader.reset();
  peer.reset();
  // No allowance for lookups or token requests any more: their threads must have ended too,
  // leaving just the few that may still be winding down.
  EXPECT_TRUE(settled(baseline + kFew)) << thread_count() << " threads, baseline " << baseline;
}

}  // namespace
}  // namespace kestrin
