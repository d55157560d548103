/*
 * Opens an age file with a file key obtained from a plugin program. The header is parsed first,
 * its stanzas go to the child process through plugin_unwrap, and the key that comes back opens the
 * same file with the same parsed header. Both the normal and the throwing path drop the pipes and
 * then reap the child.
 */
#include "kit/age/plugin_process.h"

#include <chrono>
#include <system_error>

#include "kit/age/header.h"
#include "kit/age/plugin.h"
#include "kit/age/plugin_child.h"
#include "kit/age/primitives.h"
#include "kit/age/stream.h"

namespace vesk::kit::age {
namespace {

PluginChild start(const std::string& path) {
  try {
    return spawn_plugin(path);
  } catch (const std::system_error& e) {
    throw age_err(path + ": " + e.code().message());
  }
}

// How long a plugin that gave its answer has to exit by itself.
constexpr auto kPluginEnds = std::chrono::seconds(5);

}  // namespace

AgePluginOpen decrypt_with_plugin(std::span<const std::uint8_t> file, const std::string& plugin_path,
                                  std::string_view identity, AgePluginUi& ui) {
  // If this throws, no child has been started, so there is nothing to reap.
  const Header parsed = header(file);
  PluginChild child = start(plugin_path);
  std::optional<PluginResult> result;
  try {
    result = plugin_unwrap(*child.output, *child.input, identity, parsed.stanzas, ui);
  } catch (...) {
    child.input.reset();
    child.output.reset();
    end_plugin(child.pid, std::chrono::milliseconds(0));  // the exchange broke off: nothing more is wanted of it
    throw;
  }
  child.input.reset();
  child.output.reset();
  end_plugin(child.pid, kPluginEnds);

  AgePluginOpen opened;
  // Without a key the caller still gets the errors the plugin reported.
  if (result->file_key) {
    opened.plaintext = open(file, parsed, result->file_key->span());
  }
  opened.errors = std::move(result->errors);
  return opened;
}

}  // namespace vesk::kit::age
