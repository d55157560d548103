// The link-card reader over the first part of a page from any web host: a card always has a
// title, and its picture is one the private-host test lets through.
#include "fuzz/fuzz_input.h"
#include "src/model/link_preview.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace link_preview = kestrin::link_preview;
  const auto card = link_preview::parse("https://www.a.test/x/y.html", kestrin_fuzz::text_of(data, size));
  if (card && card->title.empty()) kestrin_fuzz::broken("a card without a title");
  if (card && card->image && !link_preview::previewable(*card->image)) kestrin_fuzz::broken("a private picture");
  return 0;
}
