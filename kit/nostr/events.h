#pragma once
// NIP-01 events: the id over the exact serialisation, signing, verification
// and the reading of a signed event out of JSON. Tags are carried as an
// opaque JSON value and written back byte for byte the same.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/json/value.h"

namespace vesk::kit::crypto::events {

// The compact text [0,pubkey,created_at,kind,tags,content] that the id hashes.
std::string serialise(std::string_view pubkey, std::int64_t created_at, std::uint32_t kind,
                      const json::Value& tags, std::string_view content);

// 64 lower-case hex digits.
std::string id(std::string_view pubkey, std::int64_t created_at, std::uint32_t kind, const json::Value& tags,
               std::string_view content);

// Whether `tags` has the form events carry: an array of arrays of strings.
bool are_tags(const json::Value& tags);

// The signed event JSON, members id, pubkey, created_at, kind, tags, content, sig.
// Throws KitError::Crypto "bad secret key" or "signing failed".
std::string sign(std::span<const std::uint8_t> secret, std::int64_t created_at, std::uint32_t kind,
                 const json::Value& tags, std::string_view content);

// False at the first failure: id not byte for byte the recomputed one, a text
// that is not hex, or a signature that does not verify.
bool verify(std::string_view pubkey, std::int64_t created_at, std::uint32_t kind, const json::Value& tags,
            std::string_view content, std::string_view id, std::string_view sig);

struct Parsed {
  std::string id;
  std::string pubkey;
  std::int64_t created_at = 0;
  std::uint32_t kind = 0;
  json::Value tags;  // always an array
  std::string content;
  std::string sig;

  // None unless every member is present with the right type.
  static std::optional<Parsed> from_value(const json::Value& value);
  bool verify() const;
};

bool verify_value(const json::Value& value);

}  // namespace vesk::kit::crypto::events
