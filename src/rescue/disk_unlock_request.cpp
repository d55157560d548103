/*
 * Turns a parsed JSON frame into a disk unlock request or into nothing. The type is tested first,
 * then the sealed payload can still reject the whole frame, while the two descriptive texts can at
 * worst come out empty or shortened. The entry point for raw text parses it and hands the value to
 * the same reader, so both apply one set of rules.
 */
#include "src/rescue/disk_unlock_request.h"

#include <algorithm>
#include <string_view>

#include "kit/crypto/base64.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/text/unicode.h"

namespace kestrin::rescue {
namespace {

using vesk::kit::json::Value;

constexpr std::string_view kAgeHeader = "age-encryption.org/v1";
constexpr std::size_t kHostnameChars = 253;
constexpr std::size_t kDeviceChars = 128;

std::string text_cut(const Value& frame, std::string_view name, std::size_t chars) {
  const Value* member = frame.find(name);
  if (member == nullptr || member->if_string() == nullptr) return {};
  return std::string(vesk::kit::unicode::first_chars(*member->if_string(), chars));
}

}  // namespace

std::optional<DiskUnlockRequest> parse_unlock_request(const Value& frame) {
  const Value* type = frame.find("type");
  if (type == nullptr || type->if_string() == nullptr || *type->if_string() != "unlock_request") return std::nullopt;
  DiskUnlockRequest request;
  if (const Value* sealed = frame.find("sealed"); sealed != nullptr && sealed->if_string() != nullptr) {
    auto bytes = vesk::kit::base64::decode(*sealed->if_string());
    // The size test must come first, because std::equal reads as many decoded bytes as the header
    // has. A missing or non-text member skips this block and still yields a request.
    if (!bytes || bytes->size() < kAgeHeader.size() ||
        !std::equal(kAgeHeader.begin(), kAgeHeader.end(), bytes->begin())) {
      return std::nullopt;
    }
    request.sealed = std::move(*bytes);
  }
  request.hostname = text_cut(frame, "hostname", kHostnameChars);
  request.device = text_cut(frame, "device", kDeviceChars);
  return request;
}

std::optional<DiskUnlockRequest> disk_unlock_request_parse(std::string json) {
  try {
    return parse_unlock_request(vesk::kit::json::parse(json));
  } catch (const vesk::kit::KitError&) {
    return std::nullopt;
  }
}

}  // namespace kestrin::rescue
