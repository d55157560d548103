#include "kit/age/plugin_process.h"

#include <sys/wait.h>

#include <cerrno>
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

void wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

AgePluginOpen decrypt_with_plugin(std::span<const std::uint8_t> file, const std::string& plugin_path,
                                  std::string_view identity, AgePluginUi& ui) {
  const Header parsed = header(file);
  PluginChild child = start(plugin_path);
  std::optional<PluginResult> result;
  try {
    result = plugin_unwrap(*child.output, *child.input, identity, parsed.stanzas, ui);
  } catch (...) {
    child.input.reset();
    child.output.reset();
    wait_for(child.pid);
    throw;
  }
  child.input.reset();
  child.output.reset();
  wait_for(child.pid);

  AgePluginOpen opened;
  if (result->file_key) {
    opened.plaintext = open(file, parsed, result->file_key->span());
  }
  opened.errors = std::move(result->errors);
  return opened;
}

}  // namespace vesk::kit::age
