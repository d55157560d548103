// The interface decoders of every argument kind, over bytes as a shell would pass them: strings,
// optionals, sequences, maps, records and enumerations with fields. Object handles are not
// decoded here: a handle is an object's address, valid only as the library made it.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "kit/ffi/codec.h"
#include "kit/kit_error.h"
#include "kit/net/client_report.h"
#include "src/model/link_preview.h"
#include "src/model/state_frame.h"

namespace {

using namespace vesk::kit;

template <class T>
void decode_as(std::span<const std::uint8_t> bytes) {
  try {
    ffi::decode<T>(bytes);
  } catch (const std::exception&) {
    // refused with a typed error or a boundary fault; both are reported to the shell
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto bytes = kestrin_fuzz::bytes_of(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0: decode_as<std::string>(bytes); break;
    case 1: decode_as<std::optional<std::string>>(bytes); break;
    case 2: decode_as<std::vector<std::string>>(bytes); break;
    case 3: decode_as<std::map<std::string, std::string>>(bytes); break;
    case 4: decode_as<std::vector<std::uint8_t>>(bytes); break;
    case 5: decode_as<kestrin::LinkMeta>(bytes); break;
    case 6: decode_as<kestrin::StateFrame>(bytes); break;
    case 7: decode_as<ClientReport>(bytes); break;
    case 8: decode_as<KitError>(bytes); break;
    default: decode_as<std::optional<std::map<std::string, std::vector<std::int64_t>>>>(bytes); break;
  }
  return 0;
}
