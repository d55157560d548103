#include "src/store/cache.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "kit/files/folder.h"
#include "kit/process/thread_end.h"
#include "src/clock.h"
#include "src/json_text.h"
#include "src/store/frame_file.h"

namespace kestrin {
namespace {

constexpr int64_t kStaleAfterMs = 86'400'000;
constexpr const char* kStateFile = "state.json";

struct SessionFileKind {
  const char* prefix;
  const char* ext;
};
constexpr std::array<SessionFileKind, 3> kSessionFiles{{{"chat", "json"}, {"react", "json"}, {"term", "txt"}}};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::optional<std::pair<std::string, std::string>> session_file(std::string_view key) {
  for (const auto& kind : kSessionFiles)
    if (auto parsed = vesk::kit::cache::parse_instance_key(key, kind.prefix, kind.ext)) return parsed;
  return std::nullopt;
}

}  // namespace

std::string pref_file(std::string_view key) { return "pref-" + vesk::kit::cache::safe(key) + ".txt"; }

KestrinCache::KestrinCache(const std::string& files_dir) : cache_(files_dir) {
  try {
    for (const auto& key : cache_.keys()) {
      if ((starts_with(key, "chat-") || starts_with(key, "term-")) && key.find('~') == std::string::npos) {
        try {
          cache_.remove(key);
        } catch (const abi::__forced_unwind&) {
          throw;
        } catch (...) {
          // A file that cannot be removed stays; it is tried again at the next start.
        }
      }
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // An unreadable folder seeds nothing.
  }
}

std::optional<StateFrame> KestrinCache::load_state() const {
  try {
    auto text = cache_.read(kStateFile);
    if (!text) return std::nullopt;
    return std::move(from_json<store::FrameFile>(*text).frame);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

void KestrinCache::save_state(const StateFrame& frame, uint64_t number) {
  std::string key = cache_key(frame);
  std::lock_guard guard(save_lock_);
  if (number < last_number_) return;  // a newer frame was saved already
  last_number_ = number;
  if (last_key_ == key) return;
  try {
    cache_.write(kStateFile, key);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The key stays recorded: the same frame is not written again by this object.
  }
  last_key_ = std::move(key);
  prune(frame, now_ms());
}

bool KestrinCache::holds_back(std::string_view key) const {
  std::lock_guard guard(unread_lock_);
  return unread_prefs_.contains(key);
}

namespace {

// A refusal that no retry will change: the disk is read-only, or the folder is not ours to write.
bool lasting_refusal(int error) { return error == EROFS || error == EACCES || error == EPERM; }

}  // namespace

bool KestrinCache::write_pref(std::string_view key, const std::optional<std::string>& value) const {
  if (holds_back(key)) return true;
  try {
    const auto folder = cache_.opened(true);
    // Held across the write (which takes it again at once): a holder past the bound leaves the write to be tried
    // again, nothing written.
    const auto held = folder ? folder->lock_until(vesk::kit::Folder::lock_deadline())
                             : std::optional<vesk::kit::Folder::Lock>();
    if (folder && !held) return false;
    if (value)
      cache_.write_if_changed(pref_file(key), *value);
    else
      cache_.remove(pref_file(key));
  } catch (const vesk::kit::KitError& e) {
    return lasting_refusal(e.error_number);  // a full disk, a refused flush: tried again
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return false;  // no memory for the text: tried again
  }
  return true;
}

std::optional<std::string> KestrinCache::read_pref(std::string_view key) const {
  try {
    auto entry = cache_.read_entry(pref_file(key));
    if (entry.failed) {
      std::lock_guard guard(unread_lock_);
      unread_prefs_.emplace(key);
    }
    return std::move(entry.text);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

void KestrinCache::prune(const StateFrame& frame, int64_t now) const {
  if (frame.sessions.empty()) return;
  // Every listed instance per safe name: two names may share a safe name ("a.b", "a_b"), and neither's files go.
  std::map<std::string, std::set<std::string>> listed;
  for (const auto& entry : frame.sessions)
    listed[vesk::kit::cache::safe(entry.name)].insert(vesk::kit::cache::safe(instance_id(entry)));
  std::vector<std::string> keys;
  try {
    keys = cache_.keys();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return;
  }
  for (const auto& key : keys) {
    auto parsed = session_file(key);
    if (!parsed) continue;
    const auto& [session, instance] = *parsed;
    bool remove = false;
    if (auto it = listed.find(session); it != listed.end()) {
      remove = !it->second.contains(instance);
    } else {
      std::optional<int64_t> modified;
      try {
        modified = cache_.modified_ms(key);
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
      }
      remove = modified && *modified < now - kStaleAfterMs;
    }
    if (!remove) continue;
    try {
      cache_.remove(key);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A failed removal is ignored.
    }
  }
}

}  // namespace kestrin
