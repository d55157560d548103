// What the live sockets share: a failed token request handed to the kit socket as a kit error.
#pragma once

#include "kit/kit_error.h"
#include "src/error.h"

namespace kestrin::streams {

// An Api failure keeps its status and detail; every other failure becomes Network with its display text.
vesk::kit::KitError minting_failure(const KestrinError& error);

// Runs `mint`; any failure leaves as a kit error (the socket reports close code -2 and waits).
template <class Mint>
auto mint_or_kit_error(Mint&& mint) -> decltype(mint()) {
  try {
    return mint();
  } catch (const KestrinError& e) {
    throw minting_failure(e);
  } catch (const vesk::kit::KitError&) {
    throw;
  } catch (const std::exception& e) {
    throw vesk::kit::KitError{vesk::kit::KitError::Network{e.what()}};
  }
}

}  // namespace kestrin::streams
