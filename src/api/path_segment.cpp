/*
 * Refuses the empty id and the two dot names, which percent-encoding would leave as they are, and
 * encodes the rest.
 */
#include "src/api/path_segment.h"

#include "kit/net/http.h"
#include "src/error.h"

namespace kestrin::principals {

std::string path_segment(std::string_view argument, std::string_view id) {
  if (id.empty() || id == "." || id == "..") {
    throw KestrinError{KestrinError::InvalidInput{std::string(argument) + ": not a path segment"}};
  }
  return vesk::kit::http::percent_encode(id);
}

}  // namespace kestrin::principals
