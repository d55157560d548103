/*
 * Gives KestrinError its text, its conversion from the kit's KitError and two yes/no tests on its
 * kind. Text and conversion each visit the variant with a function object, while the tests look at
 * the kind and, for Api, at the status and body.
 */
#include "src/error.h"

#include <string>

namespace kestrin {

namespace {

// There is no catch-all overload, so a kind added to the variant without a text here stops the
// build.
struct DisplayText {
  std::string operator()(const KestrinError::InvalidInput& e) const { return "invalid input: " + e.detail; }
  std::string operator()(const KestrinError::Crypto& e) const { return "crypto: " + e.detail; }
  std::string operator()(const KestrinError::Io& e) const { return "io: " + e.detail; }
  std::string operator()(const KestrinError::Json& e) const { return "json: " + e.detail; }
  std::string operator()(const KestrinError::Network& e) const { return "network: " + e.detail; }
  std::string operator()(const KestrinError::Api& e) const {
    return "http " + std::to_string(e.status) + ": " + e.detail;
  }
  std::string operator()(const KestrinError::NothingHeard&) const { return "Nothing heard, try again"; }
  std::string operator()(const KestrinError::Timeout& e) const { return "timed out: " + e.detail; }
  std::string operator()(const KestrinError::Other& e) const { return e.detail; }
};

using vesk::kit::KitError;

// `source` is the whole error, needed because the catch-all below takes its text from display(),
// which a single alternative does not offer.
struct FromKit {
  const KitError& source;
  KestrinError operator()(const KitError::InvalidInput& e) const { return KestrinError::InvalidInput{e.detail}; }
  KestrinError operator()(const KitError::Crypto& e) const { return KestrinError::Crypto{e.detail}; }
  KestrinError operator()(const KitError::Io& e) const { return KestrinError::Io{e.detail}; }
  KestrinError operator()(const KitError::Json& e) const { return KestrinError::Json{e.detail}; }
  KestrinError operator()(const KitError::Network& e) const { return KestrinError::Network{e.detail}; }
  KestrinError operator()(const KitError::Api& e) const { return KestrinError::Api{e.status, e.detail}; }
  KestrinError operator()(const KitError::Timeout& e) const { return KestrinError::Timeout{e.detail}; }
  // Chosen only for kit kinds without an overload above; they become Other, so just their text
  // survives and is_transient says no to them.
  template <class Refusal>
  KestrinError operator()(const Refusal&) const {
    return KestrinError::Other{source.display()};
  }
};

}  // namespace

std::string KestrinError::display() const { return std::visit(DisplayText{}, value); }

KestrinError KestrinError::callback_failed(std::string reason) {
  return KestrinError{Network{"callback failed: " + std::move(reason)}};
}

KestrinError KestrinError::from_kit(const KitError& error) {
  KestrinError out = std::visit(FromKit{error}, error.value);
  // The flag sits beside the variant, so the visit does not carry it over; without this line it
  // would be lost.
  out.may_have_arrived = error.may_have_arrived;
  return out;
}

bool KestrinError::is_transient() const {
  if (std::holds_alternative<Network>(value) || std::holds_alternative<Timeout>(value)) return true;
  const auto* api = std::get_if<Api>(&value);
  // Timeout, rate limit and server statuses count: 503 is transient, 404 and 409 are not.
  return api != nullptr && (api->status == 408 || api->status == 429 || api->status >= 500);
}

bool KestrinError::is_not_running() const {
  const auto* api = std::get_if<Api>(&value);
  // The body is searched, not parsed, and the quotes belong to the match: {"error":"not_running"}
  // passes, a bare not_running does not.
  return api != nullptr && api->status == 409 && api->detail.find("\"not_running\"") != std::string::npos;
}

}  // namespace kestrin
