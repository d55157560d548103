/*
 * Builds the label a finished call's result carries and picks its compartment by matching the
 * resource's path against the folder rules.
 */
#include "kit/device-caps/label.h"

namespace vesk::kit::device_caps {

namespace label {

Label label(std::string_view acting_device, const Function& function, const Resource& res, std::string compartment,
            std::string sha256) {
  // The taint follows the tier, not the content: a device.files.search result (R0) gets none, a
  // device.files.read result (R1) gets device_data.
  return Label{std::string(acting_device),
               std::string(function.name),
               res.subject(),
               std::move(compartment),
               function.tier == Tier::R0 ? Taint::none : Taint::device_data,
               std::move(sha256)};
}

}  // namespace label

std::string compartment_for(const Resource& res, std::string_view default_compartment,
                            std::span<const PathRule> rules) {
  std::string_view path;
  if (const auto* folder = res.as<Resource::Folder>()) path = folder->root;
  else if (const auto* file = res.as<Resource::File>()) path = file->path;
  else return std::string(default_compartment);

  const PathRule* best = nullptr;
  // For /a/b/c with rules on /a and /a/b, the second wins in either order.
  for (const auto& rule : rules) {
    // Trailing "/" removed; a folder of slashes only holds every absolute path.
    if (deny::under(path, rule.folder) && (!best || rule.folder.size() >= best->folder.size())) best = &rule;
  }
  return best ? best->compartment : std::string(default_compartment);
}

}  // namespace vesk::kit::device_caps
