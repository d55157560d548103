// The installer feeds, read unsigned: the Mac appcast's first enclosure and the Android index's newest version.
// Each installer is trusted only through the SHA-256 its feed names, and its name is a bare, safe file name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/recover/installer_offer.api.h"

namespace kestrin::recover::installer_offer {

inline constexpr std::string_view kMacFeed = "/vesk-kestrin-mac/";
inline constexpr std::string_view kAndroidFeed = "/vesk-kestrin-native/";

// 1 to 121 bytes: an ASCII letter or digit, then letters, digits, '.', '_' or '-'.
bool safe_name(std::string_view name);
// The value of `name="…"` in a start tag's text, taken verbatim; the name must start the text or follow
// white space.
std::optional<std::string> attr(std::string_view tag, std::string_view name);
// One GET through the recovery client: the body of a 2xx answer when it is UTF-8 text; none otherwise.
std::optional<std::string> get_text(const std::string& url);
// The Android installer of the newest version; none for anything the rules refuse.
std::optional<Artefact> parse_index(std::string_view text, std::string_view base);
// The Mac installer of the first enclosure; none for anything the rules refuse.
std::optional<Artefact> parse_appcast(std::string_view text, std::string_view base);

}  // namespace kestrin::recover::installer_offer
