/*
 * Carries out one file-key exchange with an age plugin over a reader and a writer. Our side first
 * sends the identity, the stanzas and "done"; then it answers the plugin's commands in turn until
 * the plugin says "done". Both directions use the same framing: an arrow line with a name and
 * arguments, then base64 body lines ending with the first one under 64 characters. Limits on line
 * length, body size, command count and kept errors bound what a plugin can make this side hold.
 */
#include "kit/age/plugin.h"

#include <openssl/crypto.h>

#include "kit/age/header.h"
#include "kit/age/primitives.h"
#include "kit/crypto/base64.h"
#include "kit/crypto/wipe.h"
#include "kit/text/utf8.h"
#include "kit/wiped.h"

namespace vesk::kit::age {
namespace {

constexpr std::size_t kLineWidth = 64;
// Output that ends where a command is due gives the first message, and inside a body the second;
// broken framing or a passed limit gives the third.
constexpr std::string_view kStopped = "the plugin stopped before it finished";
constexpr std::string_view kMidMessage = "the plugin stopped mid-message";
constexpr std::string_view kUnreadable = "the plugin sent something unreadable";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Returns at least one piece, empty for empty text, so callers may use front() unchecked.
std::vector<std::string> split_spaces(std::string_view text) {
  std::vector<std::string> pieces;
  for (;;) {
    const auto space = text.find(' ');
    pieces.emplace_back(text.substr(0, space));
    if (space == std::string_view::npos) return pieces;
    text.remove_prefix(space + 1);
  }
}

// A body may carry a file key: it is zeroed when the command goes, however the exchange ends.
struct Command {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::uint8_t> body;

  ~Command() { wiped::zero(body); }
};

std::vector<std::uint8_t> decode_or_unreadable(std::string_view text) {
  auto decoded = base64::decode_padding_optional(text);
  if (!decoded) throw age_err(kUnreadable);
  return std::move(*decoded);
}

Command read_command(PluginOutput& reader) {
  std::string line = read_line(reader, kStopped);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  if (line.rfind("-> ", 0) != 0) {
    crypto::wipe(line);  // a body line where a command was due
    throw age_err(kUnreadable);
  }
  auto pieces = split_spaces(std::string_view(line).substr(3));
  Command command{std::move(pieces.front()), {pieces.begin() + 1, pieces.end()}, {}};
  // Bodies may carry a file key or a PIN: every copy of a body line is wiped as it goes, on every way out.
  for (;;) {
    std::string body_line = read_line(reader, kMidMessage);
    const crypto::WipeAtExit wipe_line(body_line);
    auto decoded = decode_or_unreadable(body_line);
    const crypto::WipeAtExit wipe_decoded(decoded);
    // Subtracting avoids overflow in a sum. It cannot wrap, because this check keeps the body
    // within kMaxPluginBody before each append.
    if (decoded.size() > kMaxPluginBody - command.body.size()) throw age_err(kUnreadable);
    wiped::append(command.body, decoded);
    // A full line promises another, so a body of exactly 48 bytes must be followed by an empty
    // line.
    if (body_line.size() < kLineWidth) return command;
  }
}

// Button labels arrive as base64 arguments; one that does not decode throws and ends the exchange.
std::string label(std::string_view encoded) { return utf8_lossy(decode_or_unreadable(encoded)); }

// Appends the newest error, then lets the oldest go while the list is past its bounds.
void keep_error(std::vector<std::string>& errors, std::string text) {
  errors.push_back(std::move(text));
  std::size_t bytes = 0;
  for (const std::string& e : errors) bytes += e.size();
  std::size_t drop = 0;
  // The newest error always stays: if it alone exceeds kMaxPluginErrorBytes, the older ones go and
  // the loop stops at one entry.
  while (errors.size() - drop > 1 && (errors.size() - drop > kMaxPluginErrors || bytes > kMaxPluginErrorBytes))
    bytes -= errors[drop++].size();
  errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(drop));
}

// Holds references only, so reader, writer and ui must outlive it. speak() has to finish before
// listen(), since the plugin gets its turn after our "done".
class Exchange {
 public:
  Exchange(PluginOutput& reader, PluginInput& writer, AgePluginUi& ui) : reader_(reader), writer_(writer), ui_(ui) {}

  void speak(std::string_view identity, const std::vector<AgeStanza>& stanzas) {
    // Built in place: a list initialiser would leave its own unwiped copy of the identity.
    std::vector<std::string> identity_args;
    const crypto::WipeAtExit wipe_identity(identity_args);
    identity_args.emplace_back(identity);
    send_stanza(writer_, "add-identity", identity_args, {});
    for (const AgeStanza& stanza : stanzas) {
      // The "0" is the file index. A single file is sent, and answer() accepts a file key only for
      // that same index.
      std::vector<std::string> args{"0", stanza.tag};
      args.insert(args.end(), stanza.args.begin(), stanza.args.end());
      send_stanza(writer_, "recipient-stanza", args, stanza.body);
    }
    send_stanza(writer_, "done", {}, {});
  }

  PluginResult listen() {
    PluginResult result;
    for (std::size_t read = 0;; ++read) {
      // Tested before reading, so the plugin's "done" must itself arrive within the first
      // kMaxPluginCommands commands.
      if (read == kMaxPluginCommands) throw age_err(kUnreadable);
      Command command = read_command(reader_);
      if (command.name == "done") return result;
      answer(command, result);
      OPENSSL_cleanse(command.body.data(), command.body.size());
    }
  }

 private:
  void reply(std::string_view word, const std::vector<std::string>& args = {},
             std::span<const std::uint8_t> body = {}) {
    send_stanza(writer_, word, args, body);
  }

  // No value means the user gave no answer and becomes "fail"; an empty string is still an answer
  // and is sent as "ok" with an empty body.
  void reply_value(const std::optional<std::string>& value) {
    if (!value) return reply("fail");
    reply("ok", {}, as_bytes(*value));
  }

  // A branch that completes sends exactly one reply, which the plugin waits for before it goes on.
  // A new branch must keep to this or the two sides fall out of step.
  void answer(const Command& command, PluginResult& result) {
    const auto& name = command.name;
    if (name == "msg") {
      ui_.message(utf8_lossy(command.body));
      reply("ok");
    } else if (name == "confirm") {
      confirm(command);
    } else if (name == "request-public" || name == "request-secret") {
      const std::string prompt = utf8_lossy(command.body);
      std::optional<std::string> value =
          name == "request-public" ? ui_.request_public(prompt) : ui_.request_secret(prompt);
      reply_value(value);
      if (value) OPENSSL_cleanse(value->data(), value->size());
    } else if (name == "error") {
      const std::string kind = command.args.empty() ? std::string() : command.args.front();
      std::string text = utf8_lossy(command.body);
      // An error does not end the exchange: it is shown at once, kept for the caller and
      // acknowledged, and the plugin may still deliver a key.
      ui_.error(kind, text);
      keep_error(result.errors, std::move(text));
      reply("ok");
    } else if (name == "file-key") {
      // A key with another index or length is acknowledged but ignored. A later valid key replaces
      // an earlier one, as the loop runs on until "done".
      if (command.args.size() >= 1 && command.args.front() == "0" && command.body.size() == 16)
        result.file_key = SecretBytes(std::span<const std::uint8_t>(command.body));
      reply("ok");
    } else {
      // Answering unknown commands lets a plugin that knows newer ones fall back instead of
      // breaking the exchange.
      reply("unsupported");
    }
  }

  // The first argument is the label for yes, the second an optional one for no. Without a yes
  // label the reply is "fail" and the user is not asked.
  void confirm(const Command& command) {
    std::optional<std::string> yes;
    std::optional<std::string> no;
    if (command.args.size() >= 1) yes = label(command.args[0]);
    if (command.args.size() >= 2) no = label(command.args[1]);
    if (!yes) return reply("fail");
    const std::optional<bool> answer = ui_.confirm(utf8_lossy(command.body), *yes, no);
    if (!answer) return reply("fail");
    reply("ok", {*answer ? "yes" : "no"});
  }

  PluginOutput& reader_;
  PluginInput& writer_;
  AgePluginUi& ui_;
};

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8::lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// at_end is the message for output that has ended, and also for a line that is not valid UTF-8.
// The final line may lack its newline.
std::string read_line(PluginOutput& reader, std::string_view at_end) {
  std::string line;
  // A line refused is wiped too: it may be part of a body.
  const auto refused = [&](std::string_view detail) {
    crypto::wipe(line);
    return age_err(detail);
  };
  // The extra character leaves room for the newline: kMaxPluginLine characters plus a newline
  // pass, while one more character in its place marks the line as too long.
  if (!reader.read_line(line, kMaxPluginLine + 1) || line.empty()) throw refused(at_end);
  if (line.size() > kMaxPluginLine && line.back() != '\n') throw refused(kUnreadable);
  if (!utf8::is_valid(line)) throw refused(at_end);
  if (line.back() == '\n') line.pop_back();
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void send_stanza(PluginInput& writer, std::string_view command, const std::vector<std::string>& args,
                 std::span<const std::uint8_t> body) {
  // The arguments may hold an identity and the body a secret: the text is reserved to its final size, so no
  // block it grew out of is left behind, and it is wiped once written.
  std::string encoded = base64::encode_unpadded(body);
  std::string text;
  const crypto::WipeAtExit wipe_copies(encoded, text);
  // Counts the arrow, the name and its newline, then the body with one newline per full line and
  // one for the last. A 48-byte body encodes to 64 characters and needs 64 + 1 + 1 = 66.
  std::size_t size = 3 + command.size() + 1 + encoded.size() + encoded.size() / kLineWidth + 1;
  for (const std::string& arg : args) size += 1 + arg.size();
  text.reserve(size);
  text += "-> ";
  text.append(command);
  for (const std::string& arg : args) {
    text.push_back(' ');
    text.append(arg);
  }
  text.push_back('\n');
  std::string_view rest = encoded;
  for (;;) {
    const std::string_view line = rest.substr(0, kLineWidth);
    text.append(line);
    text.push_back('\n');
    rest.remove_prefix(line.size());
    // The closing short line may be empty, so an empty body still writes one blank line, which the
    // other side needs to see the end.
    if (line.size() < kLineWidth) break;
  }
  if (!writer.write(text)) throw age_err(kStopped);
}

PluginResult plugin_unwrap(PluginOutput& reader, PluginInput& writer, std::string_view identity,
                           const std::vector<AgeStanza>& stanzas, AgePluginUi& ui) {
  // Its destructor runs on a throw as well as on return. The writer is closed first, so the plugin
  // can see the end of its input before its output is closed.
  struct CloseBoth {
    PluginOutput& reader;
    PluginInput& writer;
    ~CloseBoth() {
      writer.close();
      reader.close();
    }
  } close_both{reader, writer};
  Exchange exchange(reader, writer, ui);
  exchange.speak(identity, stanzas);
  return exchange.listen();
}

}  // namespace vesk::kit::age
