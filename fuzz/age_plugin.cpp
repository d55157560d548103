// The client side of the age plugin protocol, reading what a plugin writes: the input is the
// plugin's whole standard output; what the library writes back is dropped.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "kit/age/plugin.h"
#include "kit/kit_error.h"

namespace {

using namespace vesk::kit;

// Plays both ends of a plugin conversation without a process: Output serves the input bytes as the
// plugin's lines, Input accepts and discards replies, and Ui answers prompts with fixed values, so
// a run depends only on its input. plugin_unwrap drives all three, and a KitError is an accepted
// outcome.
class Output final : public age::PluginOutput {
 public:
  explicit Output(std::string_view text) : text_(text) {}
  bool read_line(std::string& line, std::size_t most) override {
    const auto end = text_.find('\n');
    // Takes through the newline, or all that is left if there is none, but never more than most.
    // With "ab\ncd" and most 8 it takes 3 bytes; with most 2, the rest of the line stays for the
    // next call.
    const auto take = std::min(end == std::string_view::npos ? text_.size() : end + 1, most);
    line.append(text_.substr(0, take));
    text_.remove_prefix(take);
    return true;
  }
  void close() override {}

 private:
  std::string_view text_;
};

class Input final : public age::PluginInput {
 public:
  bool write(std::string_view) override { return true; }
  void close() override {}
};

class Ui final : public AgePluginUi {
 public:
  void message(std::string) override {}
  std::optional<bool> confirm(std::string, std::string, std::optional<std::string>) override { return true; }
  std::optional<std::string> request_secret(std::string) override { return "secret"; }
  std::optional<std::string> request_public(std::string) override { return std::nullopt; }
  void error(std::string, std::string) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Output output(kestrin_fuzz::text_of(data, size));
  Input input;
  Ui ui;
  const std::vector<AgeStanza> stanzas = {{"piv-p256", {"abc", "def"}, std::vector<std::uint8_t>(32, 7)}};
  try {
    age::plugin_unwrap(output, input, "AGE-PLUGIN-YUBIKEY-1QQQQQQ", stanzas, ui);
  } catch (const KitError&) {
  }
  return 0;
}
