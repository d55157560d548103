// The checks on what the card and Rudid hand back before anything is sent: a card's P-256 signature under its slot
// key, and Rudid's certificate for the link event that was built.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrin::recover::card_proof {

// Whether `der` is a valid ECDSA P-256 signature of the 32-byte `digest` under the uncompressed point `public_key`.
// Every fault is false.
bool p256_verifies(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> digest,
                   std::span<const std::uint8_t> der);

// The certificate's id when it is a JSON object that verifies as a kind-27307 event, whose "pubkey" is
// `identity` (ASCII case-blind) and whose "kind", "tags" and "content" are those of `built` (the unsigned link
// event, compact JSON); none otherwise. Never throws on any input.
std::optional<std::string> certified_id(std::string_view certificate, std::string_view built,
                                        std::string_view identity);

}  // namespace kestrin::recover::card_proof
