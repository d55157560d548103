/*
 * Runs a GET under one shared set of limits and turns the kit's exceptions into a value, so
 * callers branch on the result's type instead of catching.
 */
#include "src/recover/fetch.h"

#include "kit/process/lasting.h"

namespace kestrin::recover {

namespace http = vesk::kit::http;

const http::Limits& agent() {
  static const http::Limits& limits = *vesk::kit::make_lasting<http::Limits>([] {
    http::Limits l;
    l.connect_ms = 15'000;
    l.head_ms = 45'000;
    l.body_ms = 120'000;
    l.total_ms = 0;
    l.max_redirects = 10;
    l.max_body_bytes = 64u * 1024 * 1024;
    l.raw_body = true;
    return l;
  }());
  return limits;
}

GetResult get_bytes(const std::string& url) {
  const http::Pairs headers = {{"Cache-Control", "no-cache"}};
  try {
    http::Answer answer = http::exchange("GET", url, headers, std::nullopt, agent());
    return Got{answer.status, std::vector<std::uint8_t>(answer.body.begin(), answer.body.end())};
  } catch (const vesk::kit::KitError& e) {
    // Errors that carry a detail return it, and the others return an empty string. A caller must
    // therefore test which alternative is held, not whether the text is empty.
    return std::visit(
        [](const auto& v) -> std::string {
          if constexpr (requires { v.detail; }) {
            return v.detail;
          } else {
            return "";
          }
        },
        e.value);
  }
}

}  // namespace kestrin::recover
