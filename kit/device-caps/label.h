// Result labels: which device ran which function on what, the compartment
// the result belongs to (from the person's folder rules), whether it carries
// data from the device, and its digest.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kit/device-caps/function.h"
#include "kit/device-caps/label.api.h"
#include "kit/device-caps/resource.h"

namespace vesk::kit::device_caps {

namespace label {

// The label of a finished call; `compartment` and `sha256` are moved in.
Label label(std::string_view acting_device, const Function& function, const Resource& res, std::string compartment,
            std::string sha256);

}  // namespace label

// The compartment of the rule with the longest folder the resource's path
// lies under (the later of equally long ones), else the default. Links,
// texts and the clipboard have no path and get the default.
std::string compartment_for(const Resource& res, std::string_view default_compartment,
                            std::span<const PathRule> rules);

}  // namespace vesk::kit::device_caps
