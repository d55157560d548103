// The proxy read from the environment: a URL, a proxy setting and a no_proxy list, one line each.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "kit/net/curl_lookup.h"

namespace {

// The next line of `rest` (without its line feed), up to a NUL, as an environment value holds it.
std::string next_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string line(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line.substr(0, line.find('\0'));
}

// An environment entry put once and rewritten in place: setenv keeps every value it replaced, which a long run
// would take for a leak.
class Variable {
 public:
  explicit Variable(const char* name) : prefix_(std::strlen(name) + 1) {
    std::memcpy(entry_, name, prefix_ - 1);
    entry_[prefix_ - 1] = '=';
    ::putenv(entry_);
  }
  // The value as far as it fits.
  std::string set(const std::string& value) {
    const std::size_t n = std::min(value.size(), sizeof entry_ - prefix_ - 1);
    std::memcpy(entry_ + prefix_, value.data(), n);
    entry_[prefix_ + n] = '\0';
    return value.substr(0, n);
  }

 private:
  std::size_t prefix_;
  char entry_[4096] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool others_unset = [] {
    for (const char* other : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "NO_PROXY"}) ::unsetenv(other);
    return true;
  }();
  static Variable https_proxy("https_proxy"), http_proxy("http_proxy"), no_proxy("no_proxy");
  (void)others_unset;
  std::string_view rest = kestrin_fuzz::text_of(data, size);
  const std::string url = next_line(rest);
  const std::string proxy = https_proxy.set(next_line(rest));
  http_proxy.set(proxy);
  no_proxy.set(next_line(rest));
  const std::string chosen = vesk::kit::http::environment_proxy(url);
  if (!chosen.empty() && chosen != proxy) kestrin_fuzz::broken("the proxy chosen is the one the environment named");
  return 0;
}
