#pragma once
// Random identifiers.

#include <string>

namespace vesk::kit {

// A random UUID version 4: 36 lowercase characters grouped 8-4-4-4-12.
std::string uuid_v4();

}  // namespace vesk::kit
