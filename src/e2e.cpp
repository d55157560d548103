#include "src/e2e.h"

#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>

#include "kit/ffi/fault.h"
#include "kit/process/thread_end.h"

namespace kestrin::e2e {
namespace {

// The guard and its allowed paths: never changed once installed, so readers use it without a lock.
struct Installed {
  std::shared_ptr<E2eGuard> guard;
  std::set<std::string, std::less<>> allowed;
};

std::shared_mutex& guard_lock = *new std::shared_mutex;  // never freed, as the slot it guards
// Never freed, so that every request, on any thread, can read it until the process has gone. (Released with what the
// library keeps at exit, the shell's guard in it would be freed through the box registry, which may go before it.)
std::shared_ptr<const Installed>& guard_slot = *new std::shared_ptr<const Installed>();

std::shared_ptr<const Installed> installed() {
  try {
    std::shared_lock lock{guard_lock};
    return guard_slot;
  } catch (const std::system_error&) {
    throw vesk::kit::ffi::Fault("e2e guard");
  }
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_read(std::string_view method) {
  auto same = [&](std::string_view want) {
    if (method.size() != want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (ascii_upper(method[i]) != want[i]) return false;
    }
    return true;
  };
  return same("GET") || same("HEAD");
}

void tell_blocked(E2eGuard& guard, const std::string& what) {
  try {
    guard.blocked(what);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The refusal stands whatever the guard's report does.
  }
}

}  // namespace

void install(std::shared_ptr<E2eGuard> guard, std::vector<std::string> allowed_writes) {
  std::shared_ptr<const Installed> next = std::make_shared<const Installed>(
      Installed{std::move(guard), {std::make_move_iterator(allowed_writes.begin()),
                                   std::make_move_iterator(allowed_writes.end())}});
  try {
    std::unique_lock lock{guard_lock};
    guard_slot.swap(next);
  } catch (const std::system_error&) {
    throw vesk::kit::ffi::Fault("e2e guard");
  }
  // `next` now holds the pair replaced; it is released here, with no lock held.
}

void check(std::string_view method, std::string_view path) {
  const std::shared_ptr<const Installed> installed_now = installed();
  if (!installed_now || is_read(method)) return;
  const std::string_view bare = path.substr(0, path.find('?'));
  if (installed_now->allowed.contains(bare)) return;
  E2eGuard& guard = *installed_now->guard;
  try {
    if (!guard.enabled()) return;
  } catch (const std::exception& e) {
    throw KestrinError{KestrinError::Other{e.what()}};
  }
  std::string what;
  what.reserve(method.size() + 1 + bare.size());
  for (char c : method) what.push_back(ascii_upper(c));
  what.append(" ").append(bare);
  tell_blocked(guard, what);
  throw KestrinError{KestrinError::Api{403, std::string(kRefusalBody)}};
}

bool blocks_socket(std::string_view label) {
  const std::shared_ptr<const Installed> installed_now = installed();
  if (!installed_now) return false;
  E2eGuard& guard = *installed_now->guard;
  try {
    if (!guard.enabled()) return false;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return true;  // a switch that cannot be read keeps the frame back
  }
  tell_blocked(guard, "socket " + std::string(label));
  return true;
}

}  // namespace kestrin::e2e
