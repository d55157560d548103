// NIP-44 encryption and decryption throughput, with the conversation key computed once.
#include <benchmark/benchmark.h>

#include <string>

#include "kit/crypto/hex.h"
#include "kit/nostr/nip44.h"
#include "kit/crypto/schnorr.h"

namespace {

using namespace vesk::kit;

// Encrypts, or decrypts, a plaintext of one repeated letter at the size given by the row's
// argument. Both directions share one conversation key, derived on the first call from one secret
// key and the public key of another, then kept in a function static, so later calls only return a
// reference.
const crypto::nip44::ConversationKey& conversation_key() {
  static const auto key = [] {
    const auto a = crypto::from_hex("7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a");
    const auto b = crypto::from_hex("c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add");
    return crypto::nip44::conversation_key(a, crypto::x_only_public_key(b));
  }();
  return key;
}

void Nip44Encrypt(benchmark::State& state) {
  const std::string plaintext(static_cast<std::size_t>(state.range(0)), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(crypto::nip44::encrypt(plaintext, conversation_key()));
  state.SetItemsProcessed(state.iterations());
  // Throughput counts plaintext bytes, not the payload, which is longer because of padding, nonce,
  // MAC and base64.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Nip44Decrypt(benchmark::State& state) {
  const std::string plaintext(static_cast<std::size_t>(state.range(0)), 'm');
  // Prepared before the loop, so neither this encryption nor the key derivation it may trigger is
  // timed.
  const auto payload = crypto::nip44::encrypt(plaintext, conversation_key());
  for (auto _ : state) benchmark::DoNotOptimize(crypto::nip44::decrypt(payload, conversation_key()));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// 1 KB, and 64 KB less one byte (the largest plaintext NIP-44 carries).
BENCHMARK(Nip44Encrypt)->Arg(1024)->Arg(65535);
BENCHMARK(Nip44Decrypt)->Arg(1024)->Arg(65535);

}  // namespace
