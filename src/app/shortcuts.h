// Shortcuts and the app's own links: the link parsers turn a link of the
// app's scheme into the `Shortcut` it asks for, and build the gate talk link.
// Pure; no parser fails, a text that is not a link of its kind gives none.
#pragma once

#include <optional>
#include <string>

#include "src/app/shortcuts.api.h"

namespace kestrin::app {

std::optional<Shortcut> dr_link_parse(const std::string& uri);
std::optional<Shortcut> gate_link_parse(const std::string& uri);
std::optional<Shortcut> sign_link_parse(const std::string& uri);
std::string gate_link_talk(const std::string& id);

}  // namespace kestrin::app
