/*
 * Turns a KitError into one line of text by visiting the variant it holds, and builds the error
 * for a failed callback. The text is a short prefix for the kind of error followed by its own
 * details.
 */
#include "kit/kit_error.h"

#include <string>

namespace vesk::kit {

namespace {

// One overload for each alternative of the variant: std::visit does not compile when an
// alternative has no overload that takes it, so a new kind of error needs its line here.
struct DisplayText {
  std::string operator()(const KitError::InvalidInput& e) const { return "invalid input: " + e.detail; }
  std::string operator()(const KitError::Crypto& e) const { return "crypto: " + e.detail; }
  std::string operator()(const KitError::Io& e) const { return "io: " + e.detail; }
  std::string operator()(const KitError::Json& e) const { return "json: " + e.detail; }
  std::string operator()(const KitError::Network& e) const { return "network: " + e.detail; }
  std::string operator()(const KitError::Api& e) const {
    return "http " + std::to_string(e.status) + ": " + e.detail;
  }
  std::string operator()(const KitError::UnauthorisedPubkey& e) const {
    return "key " + e.pubkey + " is not authorised for " + e.product;
  }
  std::string operator()(const KitError::LoginRejected& e) const {
    return "login refused (" + std::to_string(e.status) + "): " + e.reason;
  }
  // A status of 403 with reason "expired" reads "link refused (403): expired".
  std::string operator()(const KitError::Link& e) const {
    return "link refused (" + std::to_string(e.status) + "): " + e.reason;
  }
  std::string operator()(const KitError::Signer& e) const { return "signer: " + e.detail; }
  std::string operator()(const KitError::Age& e) const { return "age: " + e.detail; }
  std::string operator()(const KitError::Timeout& e) const { return "timed out: " + e.detail; }
};

}  // namespace

std::string KitError::display() const { return std::visit(DisplayText{}, value); }

// Reported as a Network error, so it displays as "network: callback failed: " and the reason.
KitError KitError::callback_failed(std::string reason) {
  return KitError{Network{"callback failed: " + std::move(reason)}};
}

}  // namespace vesk::kit
