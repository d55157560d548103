// The sealed channel of the terminal tests, until the rescue channel exists: a frame's plaintext travels as
// {"ct":<base64 of the plaintext>,"n":k,"type":"sealed"}, k counting 1, 2, ...; `open` takes only type "sealed",
// an integer n above the last one opened and canonical base64. The API peer seals and opens alike.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/crypto/base64.h"
#include "kit/json/json.h"
#include "src/streams/sealed_channel.h"

namespace kestrin_test {

class TestSealedChannel final : public kestrin::SealedChannel {
 public:
  std::string seal(std::string plaintext) override {
    std::lock_guard lock{mutex_};
    vesk::kit::json::Value frame = vesk::kit::json::Value::object();
    frame.set("ct", vesk::kit::base64::encode(std::string_view(plaintext)));
    frame.set("n", ++sealed_);
    frame.set("type", "sealed");
    return vesk::kit::json::dump(frame);
  }

  std::optional<std::vector<std::uint8_t>> open(const vesk::kit::json::Value& frame) override {
    std::lock_guard lock{mutex_};
    const auto* type = frame.find("type");
    const auto* n = frame.find("n");
    const auto* ct = frame.find("ct");
    if (type == nullptr || type->if_string() == nullptr || *type->if_string() != "sealed") return std::nullopt;
    if (n == nullptr || !n->is_integer() || !n->as_i64() || *n->as_i64() <= opened_) return std::nullopt;
    if (ct == nullptr || ct->if_string() == nullptr) return std::nullopt;
    auto bytes = vesk::kit::base64::decode(*ct->if_string());
    if (!bytes) return std::nullopt;
    opened_ = *n->as_i64();
    return bytes;
  }

 private:
  std::mutex mutex_;
  std::int64_t sealed_ = 0;
  std::int64_t opened_ = 0;
};

}  // namespace kestrin_test
