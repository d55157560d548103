// One caller-given id as one piece of a request path.
#pragma once

#include <string>
#include <string_view>

namespace kestrin::principals {

// The id percent-encoded (a UUID comes back unchanged), so "/", "?", "#" and the
// like cannot move the request to another route. "", "." and ".." would name the
// collection or its parent: they throw KestrinError::InvalidInput
// "<argument>: not a path segment".
std::string path_segment(std::string_view argument, std::string_view id);

}  // namespace kestrin::principals
