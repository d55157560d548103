// The client side of the age plugin protocol's identity-v1 exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/age/age.api.h"
#include "kit/age/secret.h"

namespace vesk::kit::age {

// The longest line a plugin may send (its line feed aside), and the largest body one command may carry: past
// either the plugin is taken to send something unreadable.
inline constexpr std::size_t kMaxPluginLine = 64 * 1024;
inline constexpr std::size_t kMaxPluginBody = 64 * 1024;
// What one exchange keeps of the errors a plugin reports: the newest, in order, at most this many texts and bytes
// in all; the newest is always kept, whatever its size.
inline constexpr std::size_t kMaxPluginErrors = 16;
inline constexpr std::size_t kMaxPluginErrorBytes = 64 * 1024;
// The most commands one exchange reads: past it the plugin is taken to send something unreadable.
inline constexpr std::size_t kMaxPluginCommands = 1024;

// The plugin's standard output.
class PluginOutput {
 public:
  virtual ~PluginOutput() = default;
  // Appends to line the bytes up to and including the next newline, up to the end of input, or `most` bytes,
  // whichever comes first. False on a read error.
  virtual bool read_line(std::string& line, std::size_t most) = 0;
  virtual void close() = 0;
};

// The plugin's standard input.
class PluginInput {
 public:
  virtual ~PluginInput() = default;
  // Writes all of bytes; false when the plugin no longer reads.
  virtual bool write(std::string_view bytes) = 0;
  virtual void close() = 0;
};

struct PluginResult {
  std::vector<std::string> errors;  // bounded by kMaxPluginErrors and kMaxPluginErrorBytes
  std::optional<SecretBytes> file_key;
};

// One line without its newline and trailing carriage returns. End of input, a read error and
// text that is not UTF-8 throw KitError::Age with at_end; a line longer than kMaxPluginLine throws
// "the plugin sent something unreadable".
std::string read_line(PluginOutput& reader, std::string_view at_end);

// One stanza in a single write: "-> command args", then the unpadded base64 body in 64-column lines.
void send_stanza(PluginInput& writer, std::string_view command, const std::vector<std::string>& args,
                 std::span<const std::uint8_t> body);

// Runs the exchange; reader and writer are closed when it returns, whatever the outcome.
PluginResult plugin_unwrap(PluginOutput& reader, PluginInput& writer, std::string_view identity,
                           const std::vector<AgeStanza>& stanzas, AgePluginUi& ui);

// Text from bytes, with each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace vesk::kit::age
