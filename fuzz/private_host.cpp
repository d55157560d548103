// The private-host test over any link, checked against the address rules rather than against
// itself: a host it lets through is a name, or an IPv4 address in canonical dotted form that
// address_is_public accepts; never an IPv6 literal, a numeric host in another notation, a name
// that stays on the device or the local network, or the media host.
#include <string>

#include "fuzz/fuzz_input.h"
#include "kit/text/media_host.h"
#include "kit/text/url_host.h"
#include "src/model/link_preview.h"

namespace {

bool ends_with(const std::string& s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace url_host = vesk::kit::url_host;
  const auto url = kestrin_fuzz::text_of(data, size);
  if (!kestrin::link_preview::previewable(url)) return 0;
  const auto host = url_host::for_fetch(url);
  if (!host || host->empty()) kestrin_fuzz::broken("a link without a host passes");
  if (host->front() == '[') kestrin_fuzz::broken("an IPv6 literal passes");
  if (*host == "localhost" || ends_with(*host, ".localhost") || ends_with(*host, ".local") ||
      ends_with(*host, ".internal") || ends_with(*host, ".")) {
    kestrin_fuzz::broken("a local name passes");
  }
  if (*host == vesk::kit::media_host) kestrin_fuzz::broken("the media host passes");
  for (const char c : *host) {
    if (c == '%' || static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      kestrin_fuzz::broken("a host with escapes, controls or non-ASCII passes");
    }
  }
  if (url_host::ends_in_number(*host)) {
    const auto address = url_host::dotted_quad(*host);
    if (!address) kestrin_fuzz::broken("a numeric host in another notation passes");
    const unsigned a = (*address)[0], b = (*address)[1];
    const bool listed = a == 0 || a == 10 || a == 127 || a >= 224 || (a == 100 && b >= 64 && b < 128) ||
                        (a == 169 && b == 254) || (a == 172 && b >= 16 && b < 32) || (a == 192 && b == 168);
    if (listed) kestrin_fuzz::broken("a private address passes");
  }
  return 0;
}
