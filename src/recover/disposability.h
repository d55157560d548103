// The disposability snapshot: the reader that verifies and parses the box's signed
// document, the store that keeps the last verified copy, and the header's words.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/ffi/object.h"
#include "src/recover/disposability.api.h"
#include "src/recover/recover_error.h"

namespace kestrin::recover {

namespace disposability {

inline constexpr std::string_view kDocument = "disposability.json";
inline constexpr std::string_view kFormat = "vesk-box-disposability/1";
inline constexpr std::string_view kBodyKey = "disposability_body";
inline constexpr std::string_view kSigKey = "disposability_sig";

struct Files {
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> sig;
};
// The document and its ".sig" beside it. Throws RecoverError::Unreachable.
Files fetch(const std::string& url);

// Verifies the signature over the body with the key (base64), then reads the document.
// Throws RecoverError::Untrusted.
DisposabilitySnapshot parse(std::span<const std::uint8_t> body, std::span<const std::uint8_t> sig_b64,
                            std::string_view verify_key_b64);

}  // namespace disposability

class DisposabilityStore final : public vesk::kit::ffi::Object {
 public:
  // Over the current instance's document and verify key, taken once.
  static vesk::kit::ffi::Ref<DisposabilityStore> create(std::shared_ptr<KeyValueStore> prefs);
  static vesk::kit::ffi::Ref<DisposabilityStore> with(std::shared_ptr<KeyValueStore> prefs, std::string url,
                                                      std::string verify_key_b64);

  void load();
  bool refresh();
  void reset();
  std::optional<DisposabilitySnapshot> snapshot();

  DisposabilityStore(std::shared_ptr<KeyValueStore> prefs, std::string url, std::string verify_key_b64);

 private:
  const std::shared_ptr<KeyValueStore> prefs_;
  const std::string url_;
  const std::string key_;
  std::mutex lock_;
  std::optional<DisposabilitySnapshot> held_;
  disposability::Files taken_files_;  // under lock_: the files of the copy a refresh took last, to save
  std::uint64_t taken_ = 0;           // under lock_: copies refreshes took
};

DisposabilitySnapshot disposability_parse(std::vector<std::uint8_t> body, std::vector<std::uint8_t> sig_b64);
DisposabilityLevel disposability_level(std::optional<DisposabilitySnapshot> s, std::int64_t now_ms);
std::string disposability_ago(std::int64_t secs);
std::string disposability_check_label(std::string id);

}  // namespace kestrin::recover
