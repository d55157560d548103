/*
 * Words the recovery errors and keeps one rule per stored key for the whole process. A rule's
 * decision is made under its lock, then write_claimed carries it to the store with no lock held,
 * and kv_get and kv_put absorb what the store throws.
 */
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

KeyRule& kv_key_rule(std::string_view key) {
  struct Rules {
    std::mutex guard;
    std::map<std::string, KeyRule, std::less<>> by_key;  // the library's own keys, a handful
  };
  // Entries are never erased and map nodes do not move, so the returned reference stays valid
  // after the guard is gone.
  static Rules* const rules = vesk::kit::make_lasting<Rules>();
  const std::lock_guard hold(rules->guard);
  const auto found = rules->by_key.find(key);
  if (found != rules->by_key.end()) return found->second;
  return rules->by_key.try_emplace(std::string(key)).first->second;
}

void KeyRule::write_claimed(KeyValueStore& store, const std::string& key) {
  for (;;) {
    std::optional<std::string> last;
    std::uint64_t at = 0;
    {
      const std::lock_guard hold(lock_);
      last = claimed_;
      at = claims_;
    }
    // If claim 6 is made while claim 5 is being written, `claims_` no longer equals `at`, and the
    // loop writes again with the value of 6.
    kv_put(store, key, last);
    const std::lock_guard hold(lock_);
    if (claims_ == at) {
      written_ = at;
      ++events_;
      return;
    }
  }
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
