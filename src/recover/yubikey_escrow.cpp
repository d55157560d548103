// The escrow copy of the paper key: the build's, or the one a test put in its place.
#include <mutex>

#include "src/recover/escrow_builtin.h"
#include "kit/process/lasting.h"
#include "src/recover/yubikey_unlock.h"

namespace kestrin::recover::yubikey_unlock {
namespace {

std::mutex& test_escrow_lock = *new std::mutex;  // never freed, as what it guards is kept
std::optional<Escrow>& test_escrow = *vesk::kit::make_lasting<std::optional<Escrow>>();

}  // namespace

std::optional<Escrow> escrow() {
  {
    const std::lock_guard<std::mutex> guard(test_escrow_lock);
    if (test_escrow) return test_escrow;
  }
  const std::span<const std::uint8_t> built = escrow_builtin::file();
  if (built.empty()) return std::nullopt;
  return Escrow{{built.begin(), built.end()}, escrow_builtin::serial()};
}

void set_escrow_for_tests(std::vector<std::uint8_t> file, std::uint32_t serial) {
  const std::lock_guard<std::mutex> guard(test_escrow_lock);
  test_escrow = Escrow{std::move(file), serial};
}

void clear_escrow_for_tests() {
  const std::lock_guard<std::mutex> guard(test_escrow_lock);
  test_escrow.reset();
}

std::optional<std::vector<std::uint8_t>> embedded_escrow() {
  std::optional<Escrow> copy = escrow();
  if (!copy) return std::nullopt;
  return std::move(copy->file);
}

}  // namespace kestrin::recover::yubikey_unlock
