#include "src/recover/recover_error.h"

#include <exception>
#include <map>

#include "kit/process/lasting.h"
#include "kit/process/thread_end.h"

namespace kestrin::recover {

std::string RecoverError::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, AwaitingCosign>) {
          return "Waiting for Orik's co-signature on the new restore image.";
        } else {
          return v.detail;
        }
      },
      value);
}

RecoverError RecoverError::callback_failed(std::string reason) {
  return failure("callback failed: " + std::move(reason));
}

RecoverError RecoverError::failure(std::string detail) { return RecoverError{Failure{std::move(detail)}}; }
RecoverError RecoverError::untrusted(std::string detail) { return RecoverError{Untrusted{std::move(detail)}}; }
RecoverError RecoverError::unreachable(std::string detail) { return RecoverError{Unreachable{std::move(detail)}}; }

std::mutex& kv_key_lock(std::string_view key) {
  struct Locks {
    std::mutex guard;
    std::map<std::string, std::mutex, std::less<>> by_key;  // the library's own keys, a handful
  };
  static Locks* const locks = vesk::kit::make_lasting<Locks>();
  const std::lock_guard hold(locks->guard);
  const auto found = locks->by_key.find(key);
  if (found != locks->by_key.end()) return found->second;
  return locks->by_key.try_emplace(std::string(key)).first->second;
}

// The store declares no error: whatever it throws means "no value" or "not written".
std::optional<std::string> kv_get(KeyValueStore& store, const std::string& key) {
  try {
    return store.get_string(key);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

void kv_put(KeyValueStore& store, const std::string& key, std::optional<std::string> value) {
  try {
    store.put_string(key, std::move(value));
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // namespace kestrin::recover
