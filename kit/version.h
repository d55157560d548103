/*
 * Gives the kit's version, inline so that several sources may include it.
 */
#pragma once

#include <string>

namespace vesk::kit {

inline std::string kit_version() { return "0.1.0"; }

}  // namespace vesk::kit
