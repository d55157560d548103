// Sign requests: the rules shared by the signing screens and the link parsers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::sign_requests {

// The sign-request ids a text links to: each "zizizirirav://sign/" followed by
// 36 hex digits or hyphens, lower-cased, in order of first appearance, once.
std::vector<std::string> ids(std::string_view text);

}  // namespace kestrin::sign_requests
