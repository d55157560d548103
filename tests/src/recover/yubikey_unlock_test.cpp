// The YubiKey unlock session against the scripted age plugin (tests/peers/age-plugin-fake): what the plugin is
// told, the states the screen sees, the words of every failure, cancelling at each wait, and the built-in escrow.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kit/age/header.h"
#include "kit/age/piv_p256.h"
#include "kit/crypto/base64.h"
#include "kit/crypto/hex.h"
#include "kit/json/json.h"
#include "src/recover/yubikey_unlock.h"
#include "tests/kit/age/age_files.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_folder.h"

namespace {

namespace json = vesk::kit::json;
namespace age = vesk::kit::age;
using kestrin::recover::YubiKeyError;
using kestrin::recover::YubiKeySession;
using kestrin::recover::YubiKeyState;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The test escrow: tests/data/yubikey_escrow.age, made with tests/peers/age_encode.py for a test P-256 point and
// this file key, holding the test identity line.
constexpr std::uint32_t kSerial = 15482391;
// 32 hex digits make 16 bytes, the length of an age file key. The scripted plugin hands over this
// key without any cryptography of its own.
constexpr const char* kFileKeyHex = "5ca1ab1e0ddba11c0ffee0d15ea5e000";
constexpr const char* kIdentity = "AGE-SECRET-KEY-14Y54P03FF6NPHK0LSZFQPGHYVL85LHJWCTCXYLJUYSS4ZMZRVWESQZ2YKN";
// How long a session waits before it answers the plugin's question about looking for the key
// again. It is short so that the scripts run through quickly; one cancel test uses a minute
// instead.
constexpr std::uint64_t kPollMs = 50;

Bytes test_escrow() {
  return agetest::read_file(std::filesystem::path(KESTRIN_SOURCE_DIR) / "tests/data/yubikey_escrow.age");
}

// The age plugin protocol carries the labels of a confirm question as base64 without padding.
std::string b64(std::string_view text) {
  return vesk::kit::base64::encode_unpadded(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Writes a state as one short string for comparison. The visitor has one overload per state and no
// catch-all, so a state added later will not compile until it is given a text. A missing note or
// count of tries is written as "-".
std::string describe(const YubiKeyState& state) {
  struct Text {
    std::string operator()(const YubiKeyState::Idle&) const { return "Idle"; }
    std::string operator()(const YubiKeyState::Working&) const { return "Working"; }
    std::string operator()(const YubiKeyState::PlugIn& s) const { return s.retry ? "PlugIn(retry)" : "PlugIn"; }
    std::string operator()(const YubiKeyState::EnterPin& s) const { return "EnterPin(" + s.note.value_or("-") + ")"; }
    std::string operator()(const YubiKeyState::Touch&) const { return "Touch"; }
    std::string operator()(const YubiKeyState::Opened&) const { return "Opened"; }
    std::string operator()(const YubiKeyState::Failed& s) const {
      return "Failed(" + s.text + "|" + (s.tries_left ? std::to_string(*s.tries_left) : "-") + ")";
    }
  };
  return std::visit(Text{}, state.value);
}

// Gives "ok <result>" or "error <words>|<tries>", with "-" when the failure carries no count. For
// example, a wrong PIN with two tries left ends in "|2".
std::string outcome_of(const std::function<std::string()>& attempt) {
  try {
    return "ok " + attempt();
  } catch (const YubiKeyError& e) {
    const auto& failure = std::get<YubiKeyError::Failure>(e.value);
    return "error " + failure.detail + "|" + (failure.tries_left ? std::to_string(*failure.tries_left) : "-");
  }
}

// The scripted plugin's folder: its script, transcript and process id file, set in the environment it inherits.
class Plugin {
 public:
  // The variables belong to the whole process and the plugin inherits them when it is started, so
  // they have to be set before an attempt, and two Plugin objects cannot be in use at once. The
  // folder is a member and therefore exists before this body runs.
  Plugin() {
    setenv("FAKE_PLUGIN_TRANSCRIPT", (dir_ / "transcript.jsonl").c_str(), 1);
    setenv("FAKE_PLUGIN_SCRIPT", (dir_ / "script.json").c_str(), 1);
    setenv("FAKE_PLUGIN_PIDFILE", (dir_ / "pid").c_str(), 1);
  }
  ~Plugin() {
    unsetenv("FAKE_PLUGIN_TRANSCRIPT");
    unsetenv("FAKE_PLUGIN_SCRIPT");
    unsetenv("FAKE_PLUGIN_PIDFILE");
  }
  static std::string path() { return (agetest::peers_dir() / "age-plugin-fake").string(); }
  // Sets the steps of the next run. The old process id file and transcript go first, so that
  // started(), gone() and replies() speak of the new run and not of an earlier one. Removing a
  // file that is not there is no error.
  void script(const std::string& steps) {
    std::filesystem::remove(dir_ / "pid");
    std::filesystem::remove(dir_ / "transcript.jsonl");
    testing_support::put(dir_ / "script.json", steps);
  }
  // Every line of the transcript.
  std::vector<json::Value> transcript() const {
    // If the plugin never ran there is no file to read, and the list stays empty.
    std::vector<json::Value> lines;
    std::ifstream in(dir_ / "transcript.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  // The body of each reply, as text.
  std::vector<std::string> replies() const {
    std::vector<std::string> out;
    for (const json::Value& line : transcript()) {
      const json::Value* reply = line.find("reply");
      // Lines without a reply are the commands the session sent before the plugin's script began,
      // such as the identity and the stanzas.
      if (reply == nullptr) continue;
      std::string text = *reply->find("command")->if_string();
      // Builds the form the tests compare: a command with the argument yes becomes "ok yes", and
      // one with the body 123456 becomes "ok [123456]".
      for (const json::Value& arg : *reply->find("args")->if_array()) text += " " + *arg.if_string();
      const Bytes body = vesk::kit::crypto::from_hex(*reply->find("body_hex")->if_string());
      if (!body.empty()) text += " [" + std::string(body.begin(), body.end()) + "]";
      out.push_back(text);
    }
    return out;
  }
  bool started() const { return std::filesystem::exists(dir_ / "pid"); }
  // Whether the plugin that ran is gone, reaped: no process answers to its id (one killed before it could say
  // its id never ran).
  bool gone() const {
    if (!started()) return true;
    // Signal 0 delivers nothing and just asks whether the id exists. A process that has ended but
    // was not waited for still counts as existing, so ESRCH proves that the session also reaped
    // its child.
    const pid_t pid = std::stoi(testing_support::slurp(dir_ / "pid"));
    return ::kill(pid, 0) != 0 && errno == ESRCH;
  }

 private:
  testing_support::TempFolder dir_;
};

// The shortest script that succeeds: the file key for file 0, the one file a session sends, and
// then the end.
std::string file_key_then_done() {
  return R"([{"send":"file-key","args":["0"],"body_hex":")" + std::string(kFileKeyHex) + R"("},{"send":"done"}])";
}

// The escrow is a setting of the whole process, so it is put in place before each test and cleared
// after it. The fixture also records the states; the lock is needed because tests read them while
// an attempt may be running on another thread.
class YubiKeyUnlockTest : public ::testing::Test {
 protected:
  void SetUp() override { kestrin::recover::yubikey_unlock::set_escrow_for_tests(test_escrow(), kSerial); }
  void TearDown() override { kestrin::recover::yubikey_unlock::clear_escrow_for_tests(); }

  // A session whose every state is recorded; `on_state` sees each one on the attempt's thread.
  vesk::kit::ffi::Ref<YubiKeySession> session(std::function<void(YubiKeySession&, const YubiKeyState&)> on_state = {}) {
    // The observer is stored in the session, so it is given a plain pointer; holding a reference
    // there would make the session keep itself alive.
    auto made = YubiKeySession::with_poll(kPollMs);
    YubiKeySession* raw = made.get();
    made->set_state_observer_for_tests([this, raw, on_state](const YubiKeyState& state) {
      {
        // The lock covers just the recording. It is released before on_state runs, since that
        // callback calls back into the session, and a state recorded from there would wait for
        // this same lock.
        const std::lock_guard<std::mutex> guard(seen_lock_);
        seen_.push_back(describe(state));
      }
      if (on_state) on_state(*raw, state);
    });
    return made;
  }
  std::vector<std::string> seen() {
    // Returns a copy taken under the lock, so the caller can compare it without holding anything.
    const std::lock_guard<std::mutex> guard(seen_lock_);
    return seen_;
  }

  Plugin plugin_;
  std::mutex seen_lock_;
  std::vector<std::string> seen_;
};

// Gives the PIN as soon as the plugin asks for it.
void give_pin(YubiKeySession& s, const YubiKeyState& state) {
  // This runs inside the observer, on the attempt's own thread and before the session waits. It
  // works because the session is ready to take a PIN by the time it announces the state.
  if (std::holds_alternative<YubiKeyState::EnterPin>(state.value)) s.pin("123456");
}

TEST_F(YubiKeyUnlockTest, PluginScriptsGiveTheirStatesAndWords) {
  const std::string key_step = R"({"send":"file-key","args":["0"],"body_hex":")" + std::string(kFileKeyHex) + R"("})";
  // As long as a real file key, so it passes the plugin protocol and is caught later, by the MAC
  // over the age header.
  const std::string wrong_key = R"({"send":"file-key","args":["0"],"body_hex":"00112233445566778899aabbccddeeff"})";
  const std::string done = R"({"send":"done"})";
  const auto msg = [](const std::string& text) { return R"({"send":"msg","text":")" + text + R"("})"; };
  const auto error = [](const std::string& text) { return R"({"send":"error","args":["internal"],"text":")" + text + R"("})"; };
  const auto secret = [](const std::string& text) { return R"({"send":"request-secret","text":")" + text + R"("})"; };
  const std::string confirm_again = R"({"send":"confirm","args":[")" + b64("Yes") + R"(",")" + b64("No") +
                                    R"("],"text":"Could not find a YubiKey. Look again?"})";
  // One label where the question above has two. The wording decides the state, not the number of
  // labels: a cancel test below sends "Could not find a YubiKey" with a single label and still
  // gets PlugIn(retry).
  const std::string confirm_wait = R"({"send":"confirm","args":[")" + b64("Yes") + R"("],"text":"Waiting for the YubiKey"})";
  const std::string opened = std::string("ok ") + kIdentity;
  const std::string locked_words =
      "error The YubiKey's PIN is locked after too many wrong tries. Use the paper recovery sheet below instead.|-";

  // An empty states list means that the row does not compare them. The replies list holds what the
  // session answered; "done" gets no answer, which is why the row with nothing else expects an
  // empty list.
  struct Row {
    const char* name;
    std::string steps;
    std::vector<std::string> states;
    std::string outcome;
    std::vector<std::string> replies;
  };
  // A PIN prompt is split before "Enter PIN": "Locked. Enter PIN" gives the note "Locked.", while
  // a prompt that starts with those words, or lacks them, gives none. The count in "Wrong PIN,
  // tries: 2" is read out and returned beside the text. An error from the plugin is acknowledged
  // with "ok" like a message, and the failure is raised once the plugin is done.
  const Row rows[] = {
      {"a file key", "[" + key_step + "," + done + "]", {"Working", "Opened"}, opened, {"ok"}},
      {"insert", "[" + msg("Please insert your YubiKey") + "," + key_step + "," + done + "]",
       {"Working", "PlugIn", "Opened"}, opened, {"ok", "ok"}},
      {"another message", "[" + msg("Touch the key") + "," + key_step + "," + done + "]",
       {"Working", "Working", "Opened"}, opened, {"ok", "ok"}},
      {"look again", "[" + confirm_again + "," + key_step + "," + done + "]",
       {"Working", "PlugIn(retry)", "Working", "Opened"}, opened, {"ok yes", "ok"}},
      {"waiting question", "[" + confirm_wait + "," + key_step + "," + done + "]",
       {"Working", "PlugIn", "Working", "Opened"}, opened, {"ok yes", "ok"}},
      {"locked note", "[" + secret("Locked. Enter PIN") + "," + key_step + "," + done + "]",
       {"Working", "EnterPin(Locked.)", "Touch", "Opened"}, opened, {"ok [123456]", "ok"}},
      {"plain prompt", "[" + secret("Enter PIN for YubiKey") + "," + key_step + "," + done + "]",
       {"Working", "EnterPin(-)", "Touch", "Opened"}, opened, {"ok [123456]", "ok"}},
      {"other prompt", "[" + secret("PIN?") + "," + key_step + "," + done + "]",
       {"Working", "EnterPin(-)", "Touch", "Opened"}, opened, {"ok [123456]", "ok"}},
      {"wrong PIN", "[" + error("Wrong PIN, tries: 2") + "," + done + "]",
       {"Working", "Failed(Wrong PIN. 2 tries left before the YubiKey locks: check it before trying again.|2)"},
       "error Wrong PIN. 2 tries left before the YubiKey locks: check it before trying again.|2", {"ok"}},
      {"PIN locked", "[" + error("PinLocked") + "," + done + "]", {}, locked_words, {"ok"}},
      {"nothing", "[" + done + "]", {}, "error The YubiKey did not open the file.|-", {}},
      {"cut mid-message", R"([{"raw":"-> msg\n"}])", {}, "error The YubiKey helper stopped: the plugin stopped mid-message|-", {}},
      {"a wrong file key", "[" + wrong_key + "," + done + "]", {},
       "error The YubiKey's copy of the key would not open: age header MAC mismatch|-", {"ok"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so states of the row before would otherwise stand in front of
    // this row's.
    seen_.clear();
    plugin_.script(row.steps);
    // give_pin does nothing unless a PIN is asked for, so it suits the rows without a prompt as
    // well.
    auto s = session(give_pin);
    EXPECT_EQ(outcome_of([&] { return s->unlock(Plugin::path()); }), row.outcome);
    if (!row.states.empty()) {
      EXPECT_EQ(seen(), row.states);
    }
    // What a screen reads by polling after the attempt must be the last state that was announced.
    EXPECT_EQ(describe(s->state()), seen().back());
    EXPECT_EQ(plugin_.replies(), row.replies);
    // Checked on failures as well as successes: no row may leave a process behind.
    EXPECT_TRUE(plugin_.gone());
  }
}

// Follows the first phase of the plugin protocol, in which the session speaks: the identity, the
// stanzas, then "done".
TEST_F(YubiKeyUnlockTest, ThePluginIsToldTheEscrowKeysIdentityAndEveryStanza) {
  plugin_.script(file_key_then_done());
  auto s = session();
  EXPECT_EQ(s->unlock(Plugin::path()), kIdentity);
  const Bytes escrow = test_escrow();
  const std::vector<vesk::kit::AgeStanza> stanzas = age::stanzas(escrow);
  // The tag is read from the escrow's own piv-p256 stanza. Together with the serial it makes up
  // the identity, so the plugin can tell which YubiKey and key are meant.
  const auto tag = age::yubikey_tag(stanzas);
  ASSERT_TRUE(tag);
  const auto lines = plugin_.transcript();
  // An assertion that ends the test, because the lines are indexed below.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(json::dump(lines[0]), R"({"args":[")" + age::yubikey_identity(kSerial, 1, *tag) +
                                      R"("],"body_hex":"","command":"add-identity"})");
  EXPECT_EQ(*lines[1].find("command")->if_string(), "recipient-stanza");
  // Four arguments: the file's index, the stanza type, and the stanza's own two, the tag and the
  // share.
  EXPECT_EQ(lines[1].find("args")->if_array()->size(), 4u);
  EXPECT_EQ(*lines[2].find("command")->if_string(), "done");
}

TEST_F(YubiKeyUnlockTest, OpenGivesThePlaintextOfAnyFileLockedToTheYubiKey) {
  plugin_.script(file_key_then_done());
  auto s = session();
  const Bytes plaintext = s->open(Plugin::path(), test_escrow());
  // open() returns the whole plaintext with its final newline, while unlock() picks the identity
  // line out of the same file.
  EXPECT_EQ(std::string(plaintext.begin(), plaintext.end()), std::string(kIdentity) + "\n");
  EXPECT_EQ(seen(), (std::vector<std::string>{"Working", "Opened"}));
}

TEST_F(YubiKeyUnlockTest, AMissingProgramIsNoHelper) {
  auto s = session();
  // The system's words for the failed start are passed on, and no tries are reported.
  EXPECT_EQ(outcome_of([&] { return s->unlock("/nonexistent/age-plugin-yubikey"); }),
            "error Could not start the YubiKey helper: No such file or directory|-");
}

TEST_F(YubiKeyUnlockTest, APinBeforeTheQuestionIsDroppedAndTheRequestWaitsForTheNextOne) {
  // The steps are a PIN question, the file key and the end, so the reply to the first shows which
  // PIN was used.
  plugin_.script("[" + std::string(R"({"send":"request-secret","text":"Enter PIN"},)") +
                 R"({"send":"file-key","args":["0"],"body_hex":")" + kFileKeyHex + R"("},{"send":"done"}])");
  std::thread later;
  auto s = session([&](YubiKeySession& self, const YubiKeyState& state) {
    if (!std::holds_alternative<YubiKeyState::EnterPin>(state.value)) return;
    // The observer runs on the attempt's thread, so the PIN has to come from another one if the
    // session is to be found waiting. The 50 ms give it time to start its wait.
    later = std::thread([&self] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      self.pin("654321");
    });
  });
  // Nothing has been asked yet, so this PIN must not be kept; otherwise the first question would
  // be answered with it and cost a try on a real key. The replies at the end show that it was not.
  s->pin("111111");
  EXPECT_EQ(describe(s->state()), "Idle");
  EXPECT_EQ(s->unlock(Plugin::path()), kIdentity);
  // Joined before the session goes out of scope, since the thread uses it by reference.
  later.join();
  EXPECT_EQ(plugin_.replies(), (std::vector<std::string>{"ok [654321]", "ok"}));
}

TEST_F(YubiKeyUnlockTest, EscrowsThatAreNoLockedCopyOfAKeyFailInTheirWords) {
  const Bytes key = vesk::kit::crypto::from_hex(kFileKeyHex);
  // A well-formed stanza whose body holds filler bytes. They are never decrypted, because the
  // scripted plugin returns the file key whatever it is sent.
  const std::string piv = agetest::stanza("piv-p256", {"WkjOUQ", "AgKzDu5+JEnYDq7xlemOIB9mO7/9yAJ8RDdeDDOqkIYm"}, Bytes(32, 7));
  // Sealed with the key the plugin will return, so the header and the payload both open and the
  // failure is left to the search for an identity line.
  const Bytes no_identity = agetest::seal("age-encryption.org/v1\n" + piv, key, agetest::bytes_of("no key in here\n"));
  const Bytes x25519_only = agetest::seal("age-encryption.org/v1\n" + agetest::stanza("X25519", {"c2hhcmU"}, Bytes(32, 0)),
                                          key, agetest::bytes_of("x"));
  struct Row {
    const char* name;
    Bytes escrow;
    std::string outcome;
    bool plugin_started;
  };
  // The first two are refused from the file alone, before any process is started. The third can be
  // judged only once its plaintext is known, so the plugin runs.
  const Row rows[] = {
      {"not age", agetest::bytes_of("not an age file"), "error This build's YubiKey copy of the key is damaged.|-", false},
      {"no piv-p256 stanza", x25519_only, "error This build's copy of the key is not locked to a YubiKey.|-", false},
      {"no identity", no_identity, "error The YubiKey's copy holds no recovery key.|-", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Replaces the escrow put in place by SetUp; TearDown clears whichever was set last.
    kestrin::recover::yubikey_unlock::set_escrow_for_tests(row.escrow, kSerial);
    plugin_.script(file_key_then_done());
    auto s = session();
    EXPECT_EQ(outcome_of([&] { return s->unlock(Plugin::path()); }), row.outcome);
    EXPECT_EQ(plugin_.started(), row.plugin_started);
  }
}

TEST_F(YubiKeyUnlockTest, WithoutAnEscrowNothingStarts) {
  // Undoes SetUp, which leaves the session as in a build that was given no escrow.
  kestrin::recover::yubikey_unlock::clear_escrow_for_tests();
  EXPECT_FALSE(kestrin::recover::yubikey_unlock::embedded_escrow());
  plugin_.script(file_key_then_done());
  const std::string none = "error This build has no escrow copy of the key configured.|-";
  auto s = session();
  EXPECT_EQ(outcome_of([&] { return s->unlock(Plugin::path()); }), none);
  EXPECT_EQ(describe(s->state()), "Failed(This build has no escrow copy of the key configured.|-)");
  auto t = session();
  EXPECT_EQ(outcome_of([&] {
              // open() is handed a file of its own but is refused in the same words, and the
              // plugin is not started for it either.
              const Bytes plaintext = t->open(Plugin::path(), test_escrow());
              return std::string(plaintext.begin(), plaintext.end());
            }),
            none);
  EXPECT_FALSE(plugin_.started());
  EXPECT_EQ(kestrin::recover::yubikey_unlock::describe("serial did not match"),
            "This is not the YubiKey this guide is locked to.");

  kestrin::recover::yubikey_unlock::set_escrow_for_tests(test_escrow(), kSerial);
  // Read twice, because reading must neither use up nor change the stored copy.
  EXPECT_EQ(kestrin::recover::yubikey_unlock::embedded_escrow(), test_escrow());
  EXPECT_EQ(kestrin::recover::yubikey_unlock::embedded_escrow(), test_escrow());
  // Pins the size of the test file, so that a replaced or cut file is noticed here.
  EXPECT_EQ(test_escrow().size(), 285u);
}

// ---- cancelling

const std::string kWaitForPin = R"([{"send":"request-secret","text":"Enter PIN"},{"send":"done"}])";
// Every cancel is reported in these words, with no count of tries, wherever the attempt was when
// it came.
const std::string kCancelled = "error Cancelled.|-";

TEST_F(YubiKeyUnlockTest, CancelBeforeTheAttemptKillsThePluginAtOnce) {
  plugin_.script(kWaitForPin);
  auto s = session();
  // Cancelled before there is anything to stop. The session has to remember it, or the script
  // below would wait for a PIN that nobody gives.
  s->cancel();
  EXPECT_EQ(outcome_of([&] { return s->unlock(Plugin::path()); }), kCancelled);
  EXPECT_EQ(describe(s->state()), "Failed(Cancelled.|-)");
  // A cancelled session fails every later attempt the same way.
  plugin_.script(file_key_then_done());
  EXPECT_EQ(outcome_of([&] { return s->unlock(Plugin::path()); }), kCancelled);
  // The second script() call removed the earlier process id file, so this speaks of the second
  // attempt. A cancelled attempt may end its plugin before that has written its id.
  if (plugin_.started()) {
    EXPECT_TRUE(plugin_.gone());
  }
}

TEST_F(YubiKeyUnlockTest, CancelWhileThePinIsAwaitedEndsTheWaitAtOnce) {
  plugin_.script(kWaitForPin);
  std::thread screen;
  Clock::time_point cancelled_at;
  auto s = session([&](YubiKeySession& self, const YubiKeyState& state) {
    if (!std::holds_alternative<YubiKeyState::EnterPin>(state.value)) return;
    // The cancel comes from a second thread after 30 ms, when the attempt's thread should be
    // inside its wait. The time is stored before the call, so the measured span covers the whole
    // of the cancel, and it is read after the join.
    screen = std::thread([&self, &cancelled_at] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      cancelled_at = Clock::now();
      self.cancel();
    });
  });
  EXPECT_EQ(outcome_of([&] { return s->unlock(Plugin::path()); }), kCancelled);
  const auto returned = Clock::now();
  screen.join();
  // Covers waking the wait, ending the plugin and reaping it. No PIN is ever given, so without the
  // cancel the attempt would not return.
  EXPECT_LT(returned - cancelled_at, std::chrono::seconds(1));
  EXPECT_TRUE(plugin_.gone());
}

TEST_F(YubiKeyUnlockTest, CancelWhileTheKeyIsLookedForAnswersAtOnce) {
  plugin_.script(R"([{"send":"confirm","args":[")" + b64("Yes") + R"("],"text":"Could not find a YubiKey"},)" +
                 R"({"send":"done"}])");
  // The question waits a minute unless cancelled.
  std::thread attempt;
  // Written by the attempt's thread and read after the join, which is what makes it visible here
  // without a lock.
  std::string outcome;
  auto t = YubiKeySession::with_poll(60'000);
  attempt = std::thread([&] { outcome = outcome_of([&] { return t->unlock(Plugin::path()); }); });
  // Polls for up to 5 seconds (500 times 10 ms) until the question has been reached, so that the
  // cancel falls into its wait and not before it.
  for (int i = 0; i < 500 && !std::holds_alternative<YubiKeyState::PlugIn>(t->state().value); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(describe(t->state()), "PlugIn(retry)");
  const auto cancelled_at = Clock::now();
  t->cancel();
  attempt.join();
  // Far below the minute of the question's wait, with room for a loaded machine to end the plugin.
  EXPECT_LT(Clock::now() - cancelled_at, std::chrono::seconds(1));
  EXPECT_EQ(outcome, kCancelled);
  EXPECT_TRUE(plugin_.gone());
}

TEST_F(YubiKeyUnlockTest, ACancelBetweenTheLookAndTheEmptiedSlotIsNotLost) {
  plugin_.script(kWaitForPin);
  auto s = session();
  YubiKeySession* raw = s.get();
  // The hook runs within the PIN request, at the narrow point the test is named for. A cancel that
  // was wiped together with an old PIN there would leave the attempt waiting for ever, since this
  // script's question is never answered.
  s->set_pin_request_hook_for_tests([raw] { raw->cancel(); });
  EXPECT_EQ(outcome_of([&] { return s->unlock(Plugin::path()); }), kCancelled);
  EXPECT_TRUE(plugin_.gone());
}

TEST_F(YubiKeyUnlockTest, AFileKeyAfterACancelIsDiscarded) {
  plugin_.script(R"([{"send":"msg","text":"Touch it"},{"send":"file-key","args":["0"],"body_hex":")" +
                 std::string(kFileKeyHex) + R"("},{"send":"done"}])");
  // The first Working announces the start and the second answers the message "Touch it".
  // Cancelling at the second leaves the file key still to come, so a correct key arrives at a
  // session that must no longer use it.
  int working = 0;
  auto s = session([&working](YubiKeySession& self, const YubiKeyState& state) {
    if (std::holds_alternative<YubiKeyState::Working>(state.value) && ++working == 2) self.cancel();
  });
  EXPECT_EQ(outcome_of([&] { return s->unlock(Plugin::path()); }), kCancelled);
  EXPECT_TRUE(plugin_.gone());
}

TEST_F(YubiKeyUnlockTest, APluginThatStaysAfterDoneIsKilledAfterFiveSeconds) {
  // The plugin would stay for 60 seconds after it has said that it is done.
  plugin_.script(R"([{"send":"file-key","args":["0"],"body_hex":")" + std::string(kFileKeyHex) +
                 R"("},{"send":"done","stay_s":60}])");
  auto s = session();
  const auto started = Clock::now();
  // The key was delivered properly, so having to kill the plugin afterwards does not turn the
  // result into a failure.
  EXPECT_EQ(s->unlock(Plugin::path()), kIdentity);
  const auto took = Clock::now() - started;
  // The lower bound shows that the plugin is given its time to leave, with 100 ms allowed for
  // timing. The upper one lies far below the plugin's 60 seconds, so it was stopped and did not
  // leave by itself.
  EXPECT_GE(took, std::chrono::milliseconds(4'900));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(plugin_.gone());
}

// The process's resident memory and its peak since the peak was last reset, in KiB, from /proc.
long memory_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // A line looks like "VmRSS:   1234 kB". With the colon in the prefix no longer field name can
    // match, and stol skips the blanks and stops at the unit, giving 1234.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// A plugin that writes without end: the attempt fails as soon as a line or a body passes 64 KiB, the plugin is
// stopped at once (one that would stay included), and memory grows by far less than the plugin writes.
TEST_F(YubiKeyUnlockTest, APluginThatWritesWithoutEndFailsAtOnce) {
  struct Row {
    const char* name;
    std::string steps;
  };
  // The first two rows send one line without an end, first as a command and then as a body. The
  // third sends full lines of 64 characters, each of which tells the reader that the body goes on,
  // so no line is too long and the limit on the whole body has to catch it.
  const Row rows[] = {
      {"a command line", R"([{"flood":""}])"},
      {"a body line", R"([{"flood":"-> msg\n"}])"},
      {"a body of whole lines", R"([{"flood":"-> msg\n","unit":")" + std::string(64, 'A') + R"(\n"}])"},
      {"a plugin that would stay", R"([{"flood":"-> msg\n","stay_s":60}])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    plugin_.script(row.steps);
    auto s = session();
    // Used only in the memory check below, which a sanitized build leaves out.
    [[maybe_unused]] const long before = memory_kib("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const auto started = Clock::now();
    EXPECT_EQ(outcome_of([&] { return s->unlock(Plugin::path()); }),
              "error The YubiKey helper stopped: the plugin sent something unreadable|-");
    // Shorter than the five seconds a plugin gets to leave after a proper end, so one that broke
    // the protocol is shown to be stopped without that wait.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
    EXPECT_TRUE(plugin_.gone());
#if !KESTRIN_TEST_SANITIZED  // a sanitizer's shadow memory would count
    EXPECT_LT(memory_kib("VmHWM") - before, 16 * 1024);
#endif
  }
}

// A plugin that writes without end, slowly: a cancel ends the attempt at once.
TEST_F(YubiKeyUnlockTest, CancelWhileAPluginWritesWithoutEnd) {
  // Slow on purpose: at 1 KiB every 20 ms the 64 KiB limit is reached after about 1.3 seconds. The
  // cancel at 300 ms comes well before that, so it and not the limit ends the attempt.
  plugin_.script(R"([{"flood":"-> msg\n","unit":")" + std::string(1024, 'A') + R"(","pause_s":0.02}])");
  std::thread screen;
  Clock::time_point cancelled_at;
  auto s = session([&](YubiKeySession& self, const YubiKeyState& state) {
    // Working can be announced more than once, and assigning to a std::thread that is still
    // joinable ends the program; the second condition keeps it to one thread.
    if (!std::holds_alternative<YubiKeyState::Working>(state.value) || screen.joinable()) return;
    screen = std::thread([&self, &cancelled_at] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancelled_at = Clock::now();
      self.cancel();
    });
  });
  EXPECT_EQ(outcome_of([&] { return s->unlock(Plugin::path()); }), kCancelled);
  const auto returned = Clock::now();
  screen.join();
  // The session is reading and not waiting for an answer here, so this shows that a cancel also
  // interrupts a read while data keeps coming.
  EXPECT_LT(returned - cancelled_at, std::chrono::milliseconds(500));
  EXPECT_TRUE(plugin_.gone());
}

// The screen's calls come from another thread during the attempt (run under ThreadSanitizer too).
TEST_F(YubiKeyUnlockTest, TheScreenPollsAnswersAndCancelsFromItsOwnThread) {
  plugin_.script(R"([{"send":"msg","text":"Insert the key"},{"send":"request-secret","text":"Enter PIN"},)"
                 R"({"send":"request-secret","text":"Wrong. Enter PIN"},{"send":"done"}])");
  auto s = YubiKeySession::with_poll(kPollMs);
  // Set by the attempt's thread and read by the screen's, hence atomic.
  std::atomic<bool> over{false};
  std::thread screen([&] {
    int pins = 0;
    // Ends after 2000 rounds of 2 ms, about 4 seconds, even if the attempt does not finish, so the
    // join below returns.
    for (int i = 0; i < 2'000 && !over; ++i) {
      const YubiKeyState now = s->state();
      if (std::holds_alternative<YubiKeyState::EnterPin>(now.value)) {
        // Counts the polls that see EnterPin, not the questions. The second may still belong to
        // the first question or already to the next, and the outcome is the same for both. The PIN
        // sent right after the cancel must not bring the attempt back.
        if (++pins == 2) s->cancel();
        s->pin("123456");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const std::string outcome = outcome_of([&] { return s->unlock(Plugin::path()); });
  over = true;
  screen.join();
  EXPECT_EQ(outcome, kCancelled);
  EXPECT_EQ(describe(s->state()), "Failed(Cancelled.|-)");
}

}  // namespace
