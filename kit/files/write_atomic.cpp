/*
 * Both overloads meet in one helper that splits the target into folder and name, opens the folder
 * and has it do the write.
 */
#include "kit/files/write_atomic.h"

#include <optional>

#include "kit/files/folder.h"
#include "kit/kit_error.h"

namespace vesk::kit {
namespace {

namespace fs = std::filesystem;

void write_atomic_with(const fs::path& target, std::string_view bytes, std::optional<unsigned> mode) {
  const auto [parent, name] = folder_and_name(target);
  int error = 0;
  const auto folder = Folder::try_open(parent, 0777, error);
  // The error names the whole target, though what failed to open was its parent folder.
  if (!folder) throw io_error(target, error);
  folder->write_atomic(name, bytes, mode, target);
}

}  // namespace

void write_atomic(const fs::path& target, std::string_view bytes) { write_atomic_with(target, bytes, std::nullopt); }

void write_atomic(const fs::path& target, std::string_view bytes, unsigned mode) {
  write_atomic_with(target, bytes, mode);
}

}  // namespace vesk::kit
