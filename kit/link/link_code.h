// `vesk://link` codes: a device code names a new device's key, a ticket names the server's host key and URL;
// both carry a one-time link secret of 32 random bytes in unpadded base64url. Pure text work.
#pragma once

#include <string>
#include <string_view>

#include "kit/kit_error.h"
#include "kit/link/link.api.h"

namespace vesk::kit::link {

// The URI of a code, its key written as an npub. Throws the key conversion's InvalidInput.
std::string uri(const LinkQr& qr);
// Reads a scanned code, checks in a fixed order and reports the first failure as InvalidInput.
LinkQr parse(std::string_view raw);
// 43 characters: 32 random bytes in base64url.
std::string secret_random();
// Trailing "=" aside, canonical base64url of exactly 32 bytes.
bool secret_is_valid(std::string_view secret);

}  // namespace vesk::kit::link
