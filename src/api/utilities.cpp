/*
 * Wraps two kit helpers for the app code: a KitError from the file write becomes a KestrinError,
 * and a UUID loses its four hyphens.
 */
#include "src/api/utilities.h"

#include <algorithm>

#include "kit/crypto/uuid.h"
#include "kit/files/write_atomic.h"
#include "kit/kit_error.h"
#include "src/error.h"

namespace kestrin::app {

void write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  try {
    vesk::kit::write_atomic(path, bytes);
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
}

std::string rid() {
  std::string id = vesk::kit::uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

}  // namespace kestrin::app
