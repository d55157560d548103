// The host of a link read as web URL parsers read it (the URL Standard's rules
// for http and https, which browsers and the platforms' URL loaders follow), so
// that a rule judges the host a fetch would reach, and shows the same host.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::kit::url_host {

// The host as the link writes it, letter case unchanged, or none when it has
// none. The reading:
// 1. tabs and line breaks go wherever they are, and C0 controls and blanks
//    at both ends;
// 2. after a scheme "http:" or "https:" (in any letter case), every "/" and
//    "\" that follows is skipped, however many there are, none included; a
//    link without one of these schemes is read from its start;
// 3. the authority runs up to the next "/", "\", "?" or "#";
// 4. user information, up to the authority's last "@", goes;
// 5. the host is a bracketed IPv6 literal with its brackets, or the text up
//    to the first ":" (where the port begins).
std::optional<std::string> as_written(std::string_view url);

// The name a fetch would look up: `as_written` mapped to ASCII as URL parsers
// map it (letters lower-cased, compatibility forms such as full-width digits
// folded, other names in Punycode), without one trailing dot. None when the
// link has no host or the name cannot be mapped.
std::optional<std::string> for_fetch(std::string_view url);

// Whether URL parsers read the (ASCII, lower-case) host as an IPv4 address:
// its last label, after one trailing dot, is decimal digits or "0x" and
// hexadecimal digits.
bool ends_in_number(std::string_view host);

// The address of a host written as a canonical dotted quad (four decimal
// numbers up to 255, no leading zeros), or none.
std::optional<std::array<std::uint8_t, 4>> dotted_quad(std::string_view host);

}  // namespace vesk::kit::url_host
