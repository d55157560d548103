// The host that serves files uploaded through the product under "/share/".
// Chat markdown turns a lone link to such a file into a file card, and link
// cards are never fetched from it. Lower case, as hosts are compared.
#pragma once

#include <string_view>

namespace vesk::kit {

inline constexpr std::string_view media_host = "media.vesk.app";

}  // namespace vesk::kit
