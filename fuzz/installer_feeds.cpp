// The installer feeds, read unsigned: the Android index, the Mac appcast and one start tag's attribute. Whatever
// they accept is a bare, safe file name under the feed's own folder. The first byte picks the reader.
#include <string>

#include "fuzz/fuzz_input.h"
#include "src/recover/installer_feeds.h"

namespace {

const std::string kBase = "https://media.example/installers";

void check(const std::optional<kestrin::recover::Artefact>& a, std::string_view folder) {
  namespace offer = kestrin::recover::installer_offer;
  if (!a) return;
  if (!offer::safe_name(a->name) || a->url != kBase + std::string(folder) + a->name || a->sha256.size() != 64) {
    kestrin_fuzz::broken("an installer is a safe name under its feed's folder with a 64-digit digest");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace offer = kestrin::recover::installer_offer;
  if (size == 0) return 0;
  const std::string_view text = kestrin_fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check(offer::parse_index(text, kBase), offer::kAndroidFeed);
      break;
    case 1:
      check(offer::parse_appcast(text, kBase), offer::kMacFeed);
      break;
    default:
      if (const auto value = offer::attr(text, "url"); value && value->find('"') != std::string::npos) {
        kestrin_fuzz::broken("an attribute's value stops at its closing quote");
      }
      break;
  }
  return 0;
}
