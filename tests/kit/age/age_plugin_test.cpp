// The age plugin client: the exchange over scripted pipes, and real processes (the fake plugin, which the age
// command also drives).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/kit/age/age_files.h"
#include "tests/support/error_detail.h"
#include "kit/age/exports.h"
#include "kit/age/header.h"
#include "kit/age/plugin.h"
#include "kit/age/plugin_child.h"
#include "kit/nostr/bech32.h"

namespace age = vesk::kit::age;
using agetest::Bytes;
using agetest::bytes_of;
using vesk::kit::AgeStanza;
using vesk::kit::KitError;

namespace {

// Checks the client side of the age plugin protocol. First, age::plugin_unwrap runs over in-memory
// pipes: ScriptedOutput supplies what the plugin says, RecordingInput keeps what the client
// writes, and RecordingUi notes each prompt and gives preset answers. The client sends the
// identity and stanzas, ends that phase with done, and then answers the plugin's commands one by
// one. The later tests start real processes, mostly the fake plugin with a JSON script, to cover
// what memory cannot: timing, closed pipes and children that must be stopped.
class ScriptedOutput final : public age::PluginOutput {
 public:
  explicit ScriptedOutput(std::string text) : text_(std::move(text)) {}
  // Appends up to and including the next newline, but at most the given number of bytes, so a long
  // line arrives in pieces: "-> msg\n" with a limit of 4 gives "-> m", then "sg\n". At the end it
  // still returns true and appends nothing, which is how the client sees that the plugin has
  // stopped.
  bool read_line(std::string& line, std::size_t most) override {
    const auto nl = text_.find('\n', at_);
    const auto end = std::min(nl == std::string::npos ? text_.size() : nl + 1, at_ + most);
    line.append(text_, at_, end - at_);
    at_ = end;
    return true;
  }
  void close() override { closed = true; }
  bool closed = false;

 private:
  std::string text_;
  std::size_t at_ = 0;
};

class RecordingInput final : public age::PluginInput {
 public:
  bool write(std::string_view bytes) override {
    // Acts like a pipe whose reader has gone; nothing is recorded from then on.
    if (fail) return false;
    writes.emplace_back(bytes);
    return true;
  }
  void close() override { closed = true; }
  std::vector<std::string> writes;
  bool fail = false;
  bool closed = false;
  // Joins the writes, so that tests compare the bytes sent and do not depend on how the client
  // splits them.
  std::string all() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
};

class RecordingUi final : public vesk::kit::AgePluginUi {
 public:
  void message(std::string text) override { calls.push_back("message:" + text); }
  std::optional<bool> confirm(std::string text, std::string yes, std::optional<std::string> no) override {
    calls.push_back("confirm:" + text + "|" + yes + "|" + no.value_or("<none>"));
    return confirm_answer;
  }
  std::optional<std::string> request_secret(std::string prompt) override {
    calls.push_back("secret:" + prompt);
    return value;
  }
  std::optional<std::string> request_public(std::string prompt) override {
    calls.push_back("public:" + prompt);
    return value;
  }
  void error(std::string kind, std::string text) override { calls.push_back("error:" + kind + "|" + text); }

  std::vector<std::string> calls;
  // An empty optional means the question went unanswered, which differs from false, an answer of
  // no.
  std::optional<bool> confirm_answer = true;
  // Answers both secret and public requests; while it is empty, the request counts as refused.
  std::optional<std::string> value;
};

std::string cmd(const std::string& name, const std::vector<std::string>& args = {}, const Bytes& body = {}) {
  return agetest::stanza(name, args, body);
}

struct Exchange {
  std::string written;
  age::PluginResult result;
};

// Runs one whole exchange with a fixed identity. If plugin_unwrap throws, the check that both
// pipes were closed is skipped, so the failing cases have to make it themselves.
Exchange exchange(const std::string& plugin_output, RecordingUi& ui, const std::vector<AgeStanza>& stanzas = {}) {
  ScriptedOutput out(plugin_output);
  RecordingInput in;
  Exchange e{"", age::plugin_unwrap(out, in, "AGE-PLUGIN-TEST-1XYZ", stanzas, ui)};
  // Filled in only now because the members of e are initialised in order: reading the writes in
  // the initialiser would happen before the exchange had run.
  e.written = in.all();
  EXPECT_TRUE(out.closed && in.closed);
  return e;
}

// What the client writes after phase 1.
std::string answers(const Exchange& e) { return e.written.substr(e.written.find("-> done\n\n") + 9); }

}  // namespace

TEST(AgePluginExchange, PhaseOneSendsIdentityStanzasAndDone) {
  RecordingUi ui;
  // The three bodies cover the line rules. 48 bytes make exactly 64 base64 characters, a full
  // line, so an empty line must follow to end the body. An empty body is just that empty line, and
  // a single zero byte is the short line AA.
  const std::vector<AgeStanza> stanzas = {
      {"X25519", {"abc"}, Bytes(48, 0xFF)}, {"piv-p256", {"t", "e"}, {}}, {"other", {}, Bytes(1, 0)}};
  // The plugin says only done, so everything written belongs to phase one.
  const Exchange e = exchange(cmd("done"), ui, stanzas);
  const std::string b48 = agetest::b64(Bytes(48, 0xFF));
  ASSERT_EQ(b48.size(), 64u);
  // The 0 in front of each stanza is the index of the file; the client sends one file at a time
  // here.
  EXPECT_EQ(e.written, "-> add-identity AGE-PLUGIN-TEST-1XYZ\n\n"
                       "-> recipient-stanza 0 X25519 abc\n" + b48 + "\n\n"
                       "-> recipient-stanza 0 piv-p256 t e\n\n"
                       "-> recipient-stanza 0 other\nAA\n"
                       "-> done\n\n");
  EXPECT_FALSE(e.result.file_key.has_value());
  EXPECT_TRUE(ui.calls.empty());
}

TEST(AgePluginExchange, CommandsAndAnswers) {
  struct Case {
    const char* name;
    std::string plugin;
    std::optional<bool> confirm_answer;
    std::optional<std::string> value;
    std::string answers;
    std::vector<std::string> ui_calls;
  };
  // Button labels travel as base64 arguments, while the question itself is the body.
  const std::string yes = agetest::b64(bytes_of("Yes"));
  const std::string no = agetest::b64(bytes_of("No"));
  // A command the client knows gets ok or fail, an unknown one gets unsupported, and done gets no
  // answer, so each row expects a single reply. A confirm without labels fails before the user is
  // asked. In the last row the byte FF becomes U+FFFD, written EF BF BD; the literal is split
  // there because the b would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"msg", cmd("msg", {}, bytes_of("touch it")), {}, {}, "-> ok\n\n", {"message:touch it"}},
      {"confirm yes/no", cmd("confirm", {yes, no}, bytes_of("go?")), true, {}, "-> ok yes\n\n", {"confirm:go?|Yes|No"}},
      {"confirm only yes", cmd("confirm", {yes}, bytes_of("go?")), false, {}, "-> ok no\n\n", {"confirm:go?|Yes|<none>"}},
      {"confirm unanswered", cmd("confirm", {yes}, bytes_of("go?")), std::nullopt, {}, "-> fail\n\n",
       {"confirm:go?|Yes|<none>"}},
      {"confirm without labels", cmd("confirm", {}, bytes_of("go?")), true, {}, "-> fail\n\n", {}},
      {"request-secret", cmd("request-secret", {}, bytes_of("PIN")), {}, "123456", "-> ok\nMTIzNDU2\n", {"secret:PIN"}},
      {"request-public refused", cmd("request-public", {}, bytes_of("name")), {}, std::nullopt, "-> fail\n\n",
       {"public:name"}},
      {"error without kind", cmd("error", {}, bytes_of("oops")), {}, {}, "-> ok\n\n", {"error:|oops"}},
      {"unknown command", cmd("hello", {"x"}, bytes_of("?")), {}, {}, "-> unsupported\n\n", {}},
      {"invalid UTF-8 body", cmd("msg", {}, Bytes{'a', 0xFF, 'b'}), {}, {}, "-> ok\n\n", {"message:a\xEF\xBF\xBD" "b"}},
  };
  for (const auto& c : cases) {
    RecordingUi ui;
    ui.confirm_answer = c.confirm_answer;
    ui.value = c.value;
    const Exchange e = exchange(c.plugin + cmd("done"), ui);
    // Phase one is cut off by skipping past its closing done, so only the replies are compared.
    EXPECT_EQ(answers(e), c.answers) << c.name;
    EXPECT_EQ(ui.calls, c.ui_calls) << c.name;
  }
}

TEST(AgePluginExchange, FileKeysAndErrors) {
  const Bytes key1 = bytes_of("0123456789abcdef");
  const Bytes key2 = bytes_of("fedcba9876543210");
  RecordingUi ui;
  // The first key names file 1 although only file 0 was sent, and the second has 32 bytes where a
  // file key has 16. Both are still answered with ok, so a dropped key is not reported to the
  // plugin.
  Exchange e = exchange(cmd("file-key", {"1"}, key1) + cmd("file-key", {"0"}, Bytes(32, 1)) + cmd("done"), ui);
  EXPECT_FALSE(e.result.file_key.has_value()) << "another file's key, or a key of the wrong size, is dropped";
  EXPECT_EQ(answers(e), "-> ok\n\n-> ok\n\n");

  // When two good keys come for the same file, the later one replaces the earlier.
  e = exchange(cmd("file-key", {"0"}, key1) + cmd("file-key", {"0"}, key2) + cmd("done"), ui);
  ASSERT_TRUE(e.result.file_key.has_value());
  EXPECT_EQ(Bytes(e.result.file_key->span().begin(), e.result.file_key->span().end()), key2);

  // Texts are kept in order whatever the kind of error, and errors alone do not make the exchange
  // throw.
  e = exchange(cmd("error", {"internal"}, bytes_of("first")) + cmd("error", {"identity", "0"}, bytes_of("second")) +
                   cmd("done"),
               ui);
  EXPECT_EQ(e.result.errors, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(e.result.file_key.has_value());
}

// What an exchange keeps of a plugin's errors: the newest, in order, within 16 texts and 64 KiB in all, the newest
// always; one exchange reads at most 1,024 commands.
TEST(AgePluginExchange, ErrorsAndCommandsAreBounded) {
  // Writes error commands whose texts start with their number, filled up with e to the wanted
  // size. Taking the larger of the two sizes keeps the number from being cut off.
  const auto errors = [](int count, std::size_t size) {
    std::string script;
    for (int i = 0; i < count; ++i) {
      std::string text = std::to_string(i) + ":";
      text.resize(std::max(size, text.size()), 'e');
      script += cmd("error", {"internal"}, bytes_of(text));
    }
    return script;
  };
  // Reads the numbers back, so the rows can say which errors were kept without repeating the
  // texts.
  const auto numbers = [](const std::vector<std::string>& texts) {
    std::vector<int> out;
    for (const auto& t : texts) out.push_back(std::stoi(t.substr(0, t.find(':'))));
    return out;
  };
  struct Row {
    const char* name;
    int count;
    std::size_t size;
    std::vector<int> kept;
  };
  // The first three rows test the count, the last two the total size. Three texts of 20 KiB make
  // 61,440 bytes and fit in 65,536, while a fourth would make 81,920. Two of 60 KiB are already
  // too much, so only the last stays.
  const Row rows[] = {
      {"three", 3, 5, {0, 1, 2}},
      {"sixteen", 16, 5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"twenty: the newest sixteen", 20, 5, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"three of 20 KiB fit, not four", 5, 20 * 1024, {2, 3, 4}},
      {"60 KiB each: only the newest", 40, 60 * 1024, {39}},
  };
  for (const Row& row : rows) {
    RecordingUi ui;
    // The key comes after all the errors, so finding it shows that dropping old errors does not
    // end the exchange.
    Exchange e = exchange(errors(row.count, row.size) + cmd("file-key", {"0"}, bytes_of("0123456789abcdef")) +
                              cmd("done"),
                          ui);
    EXPECT_EQ(numbers(e.result.errors), row.kept) << row.name;
    std::size_t bytes = 0;
    for (const auto& t : e.result.errors) bytes += t.size();
    EXPECT_LE(bytes, age::kMaxPluginErrorBytes) << row.name;
    EXPECT_TRUE(e.result.file_key.has_value()) << row.name;
    // The limits apply to what the result keeps, not to what the user is told.
    EXPECT_EQ(ui.calls.size(), static_cast<std::size_t>(row.count)) << row.name << ": the shell hears every one";
  }

  // A body of invalid bytes grows threefold as text: the newest error is kept all the same.
  RecordingUi ui;
  // Each FF byte turns into the three bytes of U+FFFD, so this text alone is over the limit for
  // all errors together. It pushes out the two before it and stays because it is the newest.
  Exchange e = exchange(errors(2, 10) + cmd("error", {}, Bytes(age::kMaxPluginBody, 0xff)) + cmd("done"), ui);
  ASSERT_EQ(e.result.errors.size(), 1u);
  EXPECT_EQ(e.result.errors.back().size(), 3 * age::kMaxPluginBody);

  std::string most, past;
  // Stops one short of the limit, giving 1,023 messages, because done counts as a command too. One
  // message more makes done the 1,025th, and the exchange fails.
  for (std::size_t i = 0; i + 1 < age::kMaxPluginCommands; ++i) most += cmd("msg");
  past = most + cmd("msg");
  EXPECT_NO_THROW(exchange(most + cmd("done"), ui)) << "1,023 commands and done";
  EXPECT_EQ(kestrin_test::kit_error_text([&] { exchange(past + cmd("done"), ui); }),
            "age: the plugin sent something unreadable");
}

TEST(AgePluginExchange, CarriageReturnsAreDropped) {
  RecordingUi ui;
  // The script ends its lines with CR LF. If the CR stayed, "aGk" would not decode to "hi", and
  // the line after done would not count as the empty one that ends it.
  const Exchange e = exchange("-> msg\r\naGk\r\n-> done\r\n\r\n", ui);
  EXPECT_EQ(ui.calls, (std::vector<std::string>{"message:hi"}));
}

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The longest line and the largest body a plugin may send are read whole.
TEST(AgePluginExchange, ALineAndABodyAtTheirLimitsAreRead) {
  RecordingUi ui;
  // The five characters of "-> x " and 65,531 letters make 65,536, so the newline is not counted
  // in the limit.
  const std::string longest = "-> x " + std::string(65536 - 5, 'a') + "\n\n";
  // Each full line of 64 characters holds 48 bytes, so 1,365 lines give 65,520, and the six
  // characters at the end add 4.
  const std::string largest = "-> msg\n" + repeat(std::string(64, 'A') + "\n", 1365) + "AAAAAA\n";  // 65,524 bytes
  const Exchange e = exchange(longest + largest + cmd("done"), ui);
  // The long command is unknown but well formed, so it is answered and the exchange goes on to the
  // large body.
  EXPECT_EQ(answers(e), "-> unsupported\n\n-> ok\n\n");
  ASSERT_EQ(ui.calls.size(), 1u);
  EXPECT_EQ(ui.calls[0].size(), std::string("message:").size() + 65524);
}

TEST(AgePluginExchange, BrokenPlugins) {
  struct Case {
    const char* name;
    std::string plugin;
    const char* detail;
  };
  // The message depends on where the output ends: between commands the plugin "stopped before it
  // finished", inside a body it stopped "mid-message". A full 64-character line counts as inside,
  // because more must follow. Sizes are just past the limits: 3 + 65,534 characters make a line of
  // 65,537, and 1,366 full lines with AAAA make 65,571 bytes. The last row has a megabyte without
  // a newline, so the client must give up without waiting for the line to end.
  const Case cases[] = {
      {"silent after phase one", "", "age: the plugin stopped before it finished"},
      {"ends after a command", cmd("msg", {}, bytes_of("x")), "age: the plugin stopped before it finished"},
      {"ends inside a body", "-> msg\n" + std::string(64, 'A') + "\n", "age: the plugin stopped mid-message"},
      {"ends before a body", "-> msg\n", "age: the plugin stopped mid-message"},
      {"not a stanza", "hello\n\n", "age: the plugin sent something unreadable"},
      {"body not base64", "-> msg\n!!\n", "age: the plugin sent something unreadable"},
      {"label not base64", cmd("confirm", {"!!"}, bytes_of("go?")), "age: the plugin sent something unreadable"},
      {"command line not UTF-8", "-> m\xFF\n\n", "age: the plugin stopped before it finished"},
      {"a command line past 64 KiB", "-> " + std::string(65534, 'm') + "\n\n", "age: the plugin sent something unreadable"},
      {"a body line past 64 KiB", "-> msg\n" + std::string(65540, 'A') + "\n", "age: the plugin sent something unreadable"},
      {"a body past 64 KiB", "-> msg\n" + repeat(std::string(64, 'A') + "\n", 1366) + "AAAA\n",
       "age: the plugin sent something unreadable"},
      {"a command line with no end", "-> msg" + std::string(1 << 20, 'm'), "age: the plugin sent something unreadable"},
  };
  for (const auto& c : cases) {
    RecordingUi ui;
    EXPECT_EQ(kestrin_test::kit_error_text([&] { exchange(c.plugin, ui); }), c.detail) << c.name;
  }
  RecordingUi ui;
  // This output would complete an exchange, so the failure can come only from the refused write.
  ScriptedOutput out(cmd("done"));
  RecordingInput in;
  in.fail = true;
  EXPECT_EQ(kestrin_test::kit_error_text([&] { age::plugin_unwrap(out, in, "id", {}, ui); }), "age: the plugin stopped before it finished");
  // Both pipes must be closed when the exchange fails as well; otherwise a real plugin could go on
  // waiting for input.
  EXPECT_TRUE(out.closed && in.closed);
}

// ---- real processes

namespace {

using agetest::FakePlugin;
const Bytes kFileKey = FakePlugin::file_key();

// The unknown hello stands before the key, so the key arrives only if the client answers
// unsupported and carries on.
const char* kHappyScript =
    R"([{"send":"msg","text":"hello from the plugin"},{"send":"hello","args":["x"]},)"
    R"({"send":"file-key","args":["0"],"body":"fake"},{"send":"done"}])";

}  // namespace

TEST(AgePluginProcess, TheFakePluginOpensAFile) {
  FakePlugin fake;
  fake.script(kHappyScript);
  // More than one 64 KiB chunk, so the key from the plugin has to open a payload of several
  // chunks.
  const Bytes plaintext = agetest::random_bytes(70000);
  auto ui = std::make_shared<RecordingUi>();
  const auto opened =
      vesk::kit::ffi_io::age_decrypt_with_plugin(fake.file(plaintext), fake.program.string(), fake.identity, ui);
  EXPECT_EQ(opened.plaintext, plaintext);
  EXPECT_TRUE(opened.errors.empty());
  // Only the message reaches the user; the unknown command and the key are handled without the UI.
  EXPECT_EQ(ui->calls, (std::vector<std::string>{"message:hello from the plugin"}));
  // The transcript is the plugin's own record of what it received. It shows that the client passes
  // on the X25519 stanza too and leaves it to the plugin to choose.
  const std::string t = fake.transcript();
  EXPECT_NE(t.find(R"({"command": "add-identity", "args": [")" + fake.identity + R"("], "body_hex": ""})"), std::string::npos) << t;
  EXPECT_NE(t.find(R"({"command": "recipient-stanza", "args": ["0", "fake", "abc"])"), std::string::npos) << t;
  EXPECT_NE(t.find(R"({"command": "recipient-stanza", "args": ["0", "X25519", "c2hhcmU"])"), std::string::npos) << t;
  EXPECT_NE(t.find(R"({"reply": {"command": "unsupported", "args": [], "body_hex": ""}})"), std::string::npos) << t;
}

TEST(AgePluginProcess, TheAgeCommandDrivesTheSameFakePlugin) {
  FakePlugin fake;
  fake.script(kHappyScript);
  const Bytes plaintext = bytes_of("decrypted by age through the fake plugin\n");
  agetest::write_file(fake.dir / "file.age", fake.file(plaintext));
  agetest::write_file(fake.dir / "identity.txt", fake.identity + "\n");
  std::filesystem::create_directory(fake.dir / "bin");
  // age looks for a plugin on the PATH under the name age-plugin- followed by the name in the
  // identity, so the program is linked under that name.
  std::filesystem::create_symlink(fake.program, fake.dir / "bin" / "age-plugin-fake");
  // The directory is put in front of the existing PATH and does not replace it, since age itself
  // and whatever the plugin needs must still be found.
  const auto ran = agetest::run("PATH=" + agetest::quote((fake.dir / "bin").string()) + ":\"$PATH\" age -d -i " +
                                agetest::quote((fake.dir / "identity.txt").string()) + " " +
                                agetest::quote((fake.dir / "file.age").string()) + " 2>/dev/null");
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, std::string(plaintext.begin(), plaintext.end()));
}

TEST(AgePluginProcess, RunsWithoutAKeyOrWithAWrongOne) {
  FakePlugin fake;
  auto ui = std::make_shared<RecordingUi>();
  fake.script(R"([{"send":"error","args":["identity"],"text":"no card"},{"send":"error","text":"still no card"},{"send":"done"}])");
  auto opened = vesk::kit::ffi_io::age_decrypt_with_plugin(fake.file(bytes_of("x")), fake.program.string(), fake.identity, ui);
  // No key is not an exception: the call returns without a plaintext and hands over the plugin's
  // reasons, so the caller can show them.
  EXPECT_FALSE(opened.plaintext.has_value());
  EXPECT_EQ(opened.errors, (std::vector<std::string>{"no card", "still no card"}));

  // Sixteen zero bytes have the right size, so the exchange accepts them as a key. The mistake
  // shows only when the header MAC is checked, and that does throw.
  fake.script(R"([{"send":"file-key","args":["0"],"body_hex":"00000000000000000000000000000000"},{"send":"done"}])");
  EXPECT_EQ(kestrin_test::kit_error_text([&] { vesk::kit::ffi_io::age_decrypt_with_plugin(fake.file(bytes_of("x")), fake.program.string(), fake.identity, ui); }),
            "age: age header MAC mismatch");
}

// A plugin that repeats its error without end fails the call and is stopped; what the call kept of it stays
// within the bounds above.
TEST(AgePluginProcess, APluginRepeatingErrorsIsStopped) {
  // Counts errors and keeps none of the text, as over a thousand texts of 8 KiB would otherwise
  // pile up in the test.
  class CountingUi final : public vesk::kit::AgePluginUi {
   public:
    void message(std::string) override {}
    std::optional<bool> confirm(std::string, std::string, std::optional<std::string>) override { return {}; }
    std::optional<std::string> request_secret(std::string) override { return {}; }
    std::optional<std::string> request_public(std::string) override { return {}; }
    void error(std::string, std::string) override { ++errors; }
    int errors = 0;
  };
  FakePlugin fake;
  auto ui = std::make_shared<CountingUi>();
  const std::string body(8 * 1024, 'e');
  // 100,000 repeats are far more than the 1,024 commands one exchange reads, so done is never
  // reached.
  fake.script(R"([{"send":"error","args":["internal"],"text":")" + body + R"(","repeat":100000},{"send":"done"}])");
  EXPECT_EQ(kestrin_test::kit_error_text([&] {
              vesk::kit::ffi_io::age_decrypt_with_plugin(fake.file(bytes_of("x")), fake.program.string(),
                                                         fake.identity, ui);
            }),
            "age: the plugin sent something unreadable");
  // Each command up to the limit was passed to the UI, and the next one ended the call.
  EXPECT_EQ(ui->errors, static_cast<int>(age::kMaxPluginCommands));
}

TEST(AgePluginProcess, PluginsThatStopEarly) {
  FakePlugin fake;
  auto ui = std::make_shared<RecordingUi>();
  // The plugin leaves without sending a command, so the output ends between messages.
  fake.script(R"([{"exit":true}])");
  EXPECT_EQ(kestrin_test::kit_error_text([&] { vesk::kit::ffi_io::age_decrypt_with_plugin(fake.file(bytes_of("x")), fake.program.string(), fake.identity, ui); }),
            "age: the plugin stopped before it finished");
  // The raw text breaks off inside the body of a msg, so the other message is expected.
  fake.script(R"([{"raw":"-> msg\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"}])");
  EXPECT_EQ(kestrin_test::kit_error_text([&] { vesk::kit::ffi_io::age_decrypt_with_plugin(fake.file(bytes_of("x")), fake.program.string(), fake.identity, ui); }),
            "age: the plugin stopped mid-message");
}

// A plugin that writes without end fails the call at once and is stopped, even one that would stay; one that
// stays after its answer is given five seconds to go.
TEST(AgePluginProcess, PluginsThatWriteWithoutEndOrStay) {
  FakePlugin fake;
  auto ui = std::make_shared<RecordingUi>();
  // The first "-> msg" opens a command and the second is read as its body. That is not base64, so
  // the exchange fails on the second line, however much more is sent.
  fake.script(R"([{"flood":"-> msg\n","stay_s":60}])");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kestrin_test::kit_error_text([&] { vesk::kit::ffi_io::age_decrypt_with_plugin(fake.file(bytes_of("x")), fake.program.string(), fake.identity, ui); }),
            "age: the plugin sent something unreadable");
  // Three seconds is less than the five a plugin is given after a good answer, so a failed
  // exchange must not wait that out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

  fake.script(R"([{"send":"file-key","args":["0"],"body":"fake"},{"send":"done","stay_s":60}])");
  started = std::chrono::steady_clock::now();
  const auto opened = vesk::kit::ffi_io::age_decrypt_with_plugin(fake.file(bytes_of("x")), fake.program.string(), fake.identity, ui);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(opened.plaintext, bytes_of("x"));
  // The lower bound is a little under five seconds to allow for timer inaccuracy. The upper one is
  // far below the plugin's 60, so it was stopped and not waited for.
  EXPECT_GE(took, std::chrono::milliseconds(4'900));
  EXPECT_LT(took, std::chrono::seconds(30));
}

// A plugin that falls silent: past the silence limit (short here), a read or a write that waits on it fails the
// exchange as a plugin that has gone, whether it stops talking or never reads what it is sent.
TEST(AgePluginProcess, APluginThatFallsSilentFailsTheExchange) {
  FakePlugin fake;
  fake.script(R"([{"silent_s":60}])");
  const std::filesystem::path deaf = fake.dir / "deaf-plugin";
  // With exec the shell turns into sleep, so the process started is the one that sleeps and no
  // second one is left behind when it is ended.
  agetest::write_file(deaf, bytes_of("#!/bin/sh\nexec sleep 60\n"));
  // The file has to be executable before it can be started as a program.
  std::filesystem::permissions(deaf, std::filesystem::perms::owner_all);
  struct Row {
    const char* name;
    std::string program;
    std::vector<AgeStanza> stanzas;
  };
  // The first row sends little, which fits in the pipe, so it is the read that waits. The second
  // sends 512 KiB, more than a pipe normally holds, to a program that does not read, so the write
  // waits.
  const Row rows[] = {
      {"says nothing after phase one", fake.program.string(), {}},
      {"never reads", deaf.string(), {AgeStanza{"big", {}, agetest::random_bytes(512 * 1024)}}},
  };
  for (const Row& row : rows) {
    // Started directly and not through the exported call, because only here can the limit be set
    // to 300 ms.
    age::PluginChild child = age::spawn_plugin(row.program, std::chrono::milliseconds(300));
    RecordingUi ui;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(kestrin_test::kit_error_text(
                  [&] { age::plugin_unwrap(*child.output, *child.input, "AGE-PLUGIN-X-1", row.stanzas, ui); }),
              "age: the plugin stopped before it finished")
        << row.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << row.name;
    // This test started the child, so it must end it too. Both sleep for 60 seconds, so no time is
    // given to leave. The checks above are EXPECTs, so this line runs even when one of them fails.
    age::end_plugin(child.pid, std::chrono::milliseconds(0));
  }
}

TEST(AgePluginProcess, MissingProgramOrDamagedFile) {
  FakePlugin fake;
  auto ui = std::make_shared<RecordingUi>();
  const std::string missing = (fake.dir / "no-such-plugin").string();
  // The system's own text for the missing file is passed on after the path, so the user can see
  // which program was looked for.
  EXPECT_EQ(kestrin_test::kit_error_text([&] { vesk::kit::ffi_io::age_decrypt_with_plugin(fake.file(bytes_of("x")), missing, fake.identity, ui); }),
            "age: " + missing + ": No such file or directory");
  fake.script(kHappyScript);
  EXPECT_EQ(kestrin_test::kit_error_text([&] { vesk::kit::ffi_io::age_decrypt_with_plugin(bytes_of("not age\n"), fake.program.string(), fake.identity, ui); }),
            "age: not an age file");
  // This proves something only because the fake plugin has not run earlier in this test: the call
  // before it named a different program.
  EXPECT_FALSE(std::filesystem::exists(fake.dir / "transcript.jsonl")) << "nothing is started for a damaged file";
  EXPECT_TRUE(ui->calls.empty());
}

TEST(AgePluginProcess, APluginThatLeavesAtOnceDoesNotTakeTheHostWithIt) {
  // /bin/true reads nothing: the client's writes past the pipe's buffer meet a closed pipe (SIGPIPE, EPIPE).
  const std::string header =
      "age-encryption.org/v1\n" + agetest::stanza("big", {}, agetest::random_bytes(512 * 1024));
  auto ui = std::make_shared<RecordingUi>();
  // SIGPIPE ends a process by default, so reaching this comparison at all shows that the signal
  // did not end the test program. The failed write has to come back as an ordinary error.
  EXPECT_EQ(kestrin_test::kit_error_text([&] {
              vesk::kit::ffi_io::age_decrypt_with_plugin(agetest::seal(header, kFileKey, bytes_of("x")), "/bin/true",
                                                         "AGE-PLUGIN-X-1", ui);
            }),
            "age: the plugin stopped before it finished");
}
