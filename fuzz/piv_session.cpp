// The PIV card session over a card that answers from the fuzzer's bytes: the first byte picks the operation,
// then each answer is a one-byte length and that many bytes (an empty answer once the input runs out). Every
// failure must be a PivError; TLV reading must never read past what it was given.
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "src/signing/piv.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class ScriptedCard final : public kestrin::PivTransport {
 public:
  explicit ScriptedCard(std::span<const std::uint8_t> script) : script_(script) {}
  Bytes transmit(Bytes) override {
    if (script_.empty()) return {};
    const std::size_t n = std::min<std::size_t>(script_[0], script_.size() - 1);
    Bytes answer(script_.begin() + 1, script_.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    script_ = script_.subspan(1 + n);
    return answer;
  }

 private:
  std::span<const std::uint8_t> script_;
};

void run(std::uint8_t pick, std::span<const std::uint8_t> script) {
  const kestrin::PivSession session(std::make_shared<ScriptedCard>(script));
  Bytes point(65, 0x01);
  point[0] = 0x04;
  switch (pick % 6) {
    case 0: session.select(); break;
    case 1: session.serial(); break;
    case 2: session.verify_pin("123456"); break;
    case 3: session.preferred_slot(); break;
    case 4:
      session.general_authenticate(0x9C, kestrin::piv::kSignTag, Bytes(32, 7), "Signing on the YubiKey",
                                   "The YubiKey returned no signature.");
      break;
    default: session.ecdh(0x9A, point); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto bytes = kestrin_fuzz::bytes_of(data + 1, size - 1);
  kestrin::piv::tlv::parse(bytes);
  try {
    run(data[0], bytes);
  } catch (const kestrin::PivError&) {
  }
  return 0;
}
