#pragma once
// Reads canned text and JSON files from a fixture folder, for demo and preview screens.

#include <filesystem>
#include <string>
#include <string_view>

#include "kit/json/reader.h"
#include "kit/kit_error.h"

namespace vesk::kit {

class Fixtures {
 public:
  explicit Fixtures(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The named file's text. Throws KitError::InvalidInput for a refused name and
  // KitError::Io for a missing, unreadable or non-UTF-8 file.
  std::string text(std::string_view name) const;

  // The named file parsed as one T by T's own strict JSON reader; KitError::Json on failure.
  template <class T>
  T json(std::string_view name) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// KitError::Json "fixture <name>: <reader's message>".
KitError fixture_json_error(std::string_view name, const KitError& reader_error);

template <class T>
T Fixtures::json(std::string_view name) const {
  const std::string content = text(name);
  try {
    return ::vesk::kit::json::from_text<T>(content);
  } catch (const KitError& e) {
    throw fixture_json_error(name, e);
  }
}

// `Fixtures::text` on a fixture folder, for the shells.
std::string fixture_text(const std::string& dir, const std::string& name);

}  // namespace vesk::kit
