// The recovery area's one way to fetch its feed files: plain GETs over the
// recovery client preset, no token, every status an answer.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kit/net/http.h"

namespace kestrin::recover {

// The recovery client's settings: connect 15 s, head 45 s, body 120 s, no overall
// limit, at most 10 redirects, raw bytes up to 64 MiB. Made once per process.
const vesk::kit::http::Limits& agent();

struct Got {
  std::uint16_t status = 0;
  std::vector<std::uint8_t> body;
};
// The answer, or the client's description of why none came whole.
using GetResult = std::variant<Got, std::string>;

// One GET of `url` with "Cache-Control: no-cache" and no other header of ours.
// Blocks for the whole exchange.
GetResult get_bytes(const std::string& url);

}  // namespace kestrin::recover
