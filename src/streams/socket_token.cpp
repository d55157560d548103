/*
 * Converts this library's error into the kit's, the type in which mint_or_kit_error lets a failed
 * token request leave connect_url.
 */
#include "src/streams/socket_token.h"

#include <variant>

namespace kestrin::streams {

vesk::kit::KitError minting_failure(const KestrinError& error) {
  if (const auto* api = std::get_if<KestrinError::Api>(&error.value)) {
    return vesk::kit::KitError{vesk::kit::KitError::Api{api->status, api->detail}};
  }
  return vesk::kit::KitError{vesk::kit::KitError::Network{error.display()}};
}

}  // namespace kestrin::streams
