// The sealed rescue channel: one frame sealed and opened again (frame text, JSON reading, counters and all), and
// without the JSON reading, beside the bare ChaCha20-Poly1305 seal and open plus base64 both ways of the same
// bytes; and opening a channel beside one X25519.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "kit/age/primitives.h"
#include "kit/crypto/base64.h"
#include "kit/crypto/ciphers.h"
#include "kit/json/json.h"
#include "src/rescue/e2e.h"

namespace {

constexpr kestrin::rescue_e2e::Key kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1};
constexpr const char* kEph = "8139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394";

void RescueSealOpenFrame(benchmark::State& state) {
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 'p');
  kestrin::rescue_e2e::Channel channel(kKey, kKey);  // opens what it seals
  for (auto _ : state) {
    const std::string frame = channel.seal_frame(plaintext);
    auto opened = channel.open_frame(vesk::kit::json::parse(frame));
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same without reading the frame text as JSON (the terminal session reads every frame anyway): the channel's
// own share, the frame's members handed over as a value built from the text's pieces.
void RescueSealOpenFrameUnread(benchmark::State& state) {
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 'p');
  kestrin::rescue_e2e::Channel channel(kKey, kKey);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string frame = channel.seal_frame(plaintext);
    const std::size_t ct_end = frame.find('"', 7);
    vesk::kit::json::Value value = vesk::kit::json::Value::object();
    value.set("ct", std::string_view(frame).substr(7, ct_end - 7));
    value.set("n", ++n);
    value.set("type", "sealed");
    auto opened = channel.open_frame(value);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BareAeadAndBase64(benchmark::State& state) {
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 'p');
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto nonce = kestrin::rescue_e2e::nonce_of(++n);
    const std::string text = vesk::kit::base64::encode(vesk::kit::crypto::chacha20_poly1305_seal(kKey, nonce, plaintext));
    auto opened = vesk::kit::crypto::chacha20_poly1305_open(kKey, nonce, *vesk::kit::base64::decode(text));
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void RescueChannelOpen(benchmark::State& state) {
  const std::vector<std::uint8_t> secret(32, 1);
  const std::string grant(64, '3');
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrin::rescue_e2e::app_channel(std::span<const std::uint8_t, 32>(secret.data(), 32),
                                                              kEph, grant));
  }
}

void OneX25519(benchmark::State& state) {
  const std::array<std::uint8_t, 32> secret{1, 1, 1};
  const std::array<std::uint8_t, 32> u{9};
  for (auto _ : state) benchmark::DoNotOptimize(vesk::kit::age::x25519(secret, u));
}

BENCHMARK(RescueSealOpenFrame)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(RescueSealOpenFrameUnread)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(BareAeadAndBase64)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(RescueChannelOpen);
BENCHMARK(OneX25519);

}  // namespace
