// Schnorr signing and verification through the kit's wrapper beside the same
// calls straight into libsecp256k1, and the id of a 1 KB event.
#include <benchmark/benchmark.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <string>

#include "kit/nostr/events.h"
#include "kit/crypto/hex.h"
#include "kit/crypto/random.h"
#include "kit/crypto/schnorr.h"
#include "kit/crypto/secp256k1_context.h"

namespace {

using namespace vesk::kit;

// Pairs each wrapper call with the equivalent libsecp256k1 calls on the same key and message, so
// the difference between two rows is the wrapper's cost. The secret and the message are constants
// filled during static initialisation; public keys and signatures needed for verification are made
// before the timed loops. The event row stands apart and measures id computation on a fixed event.
const crypto::SecretKey secret = [] {
  crypto::SecretKey key{};
  std::ranges::copy(crypto::from_hex("b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef"), key.begin());
  return key;
}();
const std::array<std::uint8_t, 32> message = [] {
  std::array<std::uint8_t, 32> m{};
  m.fill(0x42);
  return m;
}();

void SchnorrSignKit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::schnorr_sign(message, secret));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SchnorrSignKit);

// What the wrapper does, without it: key pair, fresh aux randomness, sign.
void SchnorrSignDirect(benchmark::State& state) {
  // Borrowed from the kit and fetched once, outside the loop; nothing here destroys it.
  const secp256k1_context* ctx = crypto::secp256k1_context_get();
  std::array<std::uint8_t, 64> sig;
  std::array<std::uint8_t, 32> aux;
  for (auto _ : state) {
    secp256k1_keypair keypair;
    benchmark::DoNotOptimize(secp256k1_keypair_create(ctx, &keypair, secret.data()));
    crypto::random_fill(aux);
    // sign32 takes no length and reads exactly 32 bytes, the size of `message`.
    benchmark::DoNotOptimize(secp256k1_schnorrsig_sign32(ctx, sig.data(), message.data(), &keypair, aux.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SchnorrSignDirect);

void SchnorrVerifyKit(benchmark::State& state) {
  crypto::XOnlyKey pubkey = crypto::x_only_public_key(secret);
  crypto::Signature sig = crypto::schnorr_sign(message, secret);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::schnorr_verify(message, pubkey, sig));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SchnorrVerifyKit);

void SchnorrVerifyDirect(benchmark::State& state) {
  const secp256k1_context* ctx = crypto::secp256k1_context_get();
  crypto::XOnlyKey pubkey_bytes = crypto::x_only_public_key(secret);
  crypto::Signature sig = crypto::schnorr_sign(message, secret);
  for (auto _ : state) {
    secp256k1_xonly_pubkey pubkey;
    // Parsing stays in the loop because the kit's verify also starts from the 32-byte key; it has
    // to recover the curve point from the x coordinate, which is a real share of the work.
    benchmark::DoNotOptimize(secp256k1_xonly_pubkey_parse(ctx, &pubkey, pubkey_bytes.data()));
    benchmark::DoNotOptimize(secp256k1_schnorrsig_verify(ctx, sig.data(), message.data(), message.size(), &pubkey));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SchnorrVerifyDirect);

void EventId1K(benchmark::State& state) {
  // Parsed ahead of the loop, so the row does not include reading JSON.
  json::Value tags = json::parse(R"([["e","5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36"],)"
                                 R"(["p","f7234bd4c1394dda46d09f35bd384dd30cc552ad5541990f98844fb06676e9ca"]])");
  // Whole lines are added until the text reaches 874 bytes. A line is 45 bytes, with é taking two,
  // so 19 lines (855) fall short and 20 give 900. The quotes, tab and newline make the serialiser
  // escape characters.
  std::string content;
  while (content.size() < 1024 - 150) content += "A line of text with \"quotes\", a tab\t and é.\n";
  const std::string pubkey(64, 'a');
  // Serialised once only to learn the length, which feeds both the throughput and the
  // `event_bytes` counter.
  std::size_t bytes = crypto::events::serialise(pubkey, 1700000000, 1, tags, content).size();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::events::id(pubkey, 1700000000, 1, tags, content));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["event_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(EventId1K);

}  // namespace
