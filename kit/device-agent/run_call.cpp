/*
 * Carries out one allowed call and turns it into an outcome. run picks the work by capability name
 * and hands the resulting bytes to done, which checks the allowance, reserves the size and then
 * either returns the bytes inline or uploads them. File reads and folder searches start from
 * open_beneath_root and go on through descriptors rather than by opening paths again. Failures
 * come back as short codes, and a KitError from the platform, the signing or the upload is turned
 * into one here.
 */
#include "kit/device-agent/run_call.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "kit/clock.h"
#include "kit/crypto/base64.h"
#include "kit/device-agent/files_beneath.h"
#include "kit/device-agent/signing.h"
#include "kit/device-caps/audit.h"
#include "kit/device-caps/resource.h"
#include "kit/json/json.h"
#include "kit/net/cleartext.h"
#include "kit/net/http.h"
#include "kit/nostr/nip98.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace vesk::kit::device_agent {
namespace {

namespace dc = device_caps;

dc::CallOutcome failure(std::string code) { return dc::CallOutcome{dc::CallOutcome::Failure{std::move(code)}}; }

// A folder to list: opened relative to its parent's descriptor when its turn comes.
struct Pending {
  // Shared by all the subfolders waiting under one parent, so the parent's descriptor lives until
  // the last of them has had its turn.
  std::shared_ptr<Descriptor> parent;  // none for the root, opened already
  std::shared_ptr<Descriptor> self;
  std::string name;
  std::string path;
  int depth = 0;
};

std::string child_path(const std::string& folder, std::string_view name) {
  // The root is a special case because it already ends in a slash: "/" and "etc" give "/etc", not
  // "//etc".
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

// Times before 1970 are reported as 0.
std::int64_t seconds_since_epoch(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec; }

}  // namespace

std::string hits_json(const std::vector<Hit>& hits) {
  json::Writer w;
  w.begin_array();
  for (const auto& h : hits) {
    w.begin_object();
    w.key("name");
    w.string(h.name);
    w.key("path");
    w.string(h.path);
    w.key("size");
    w.u64(h.size);
    w.key("modified");
    w.i64(h.modified);
    w.key("folder");
    w.boolean(h.folder);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// O_NONBLOCK keeps the open from waiting on a named pipe that has no writer; the regular-file
// check then turns the pipe away.
std::variant<std::string, ReadFailure> read_capped(std::string_view path, std::uint64_t cap) {
  // Open first, then look at what was opened: nothing can be swapped in between.
  auto opened = open_beneath_root(path, O_RDONLY | O_NONBLOCK);
  if (const auto* fail = std::get_if<OpenFailure>(&opened))
    return ReadFailure{*fail == OpenFailure::not_found ? "not_found" : "cannot_open"};
  const int fd = std::get<std::shared_ptr<Descriptor>>(opened)->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ReadFailure{"cannot_read"};
  if (!S_ISREG(st.st_mode)) return ReadFailure{"not_a_file"};
  if (static_cast<std::uint64_t>(st.st_size) > cap) return ReadFailure{"too_large"};
  // One byte beyond the cap is enough to tell that a file is too large. At UINT64_MAX the addition
  // would wrap to 0, so the cap is used as it is.
  const std::uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
  std::string bytes;
  // The spare byte lets an unchanged file end without growing the buffer: for 100 bytes under a
  // cap of 1000 the buffer is 101, the first read can fill 100 and the next returns 0.
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) + 1, limit)));
  std::size_t have = 0;
  for (;;) {
    // A full buffer must grow before the next read, since a read of zero bytes returns 0 and would
    // pass for the end of the file. This happens when the file grew after fstat or reports size 0:
    // the buffer then goes from 1 to 4098 bytes, or to the limit if that is lower.
    if (have == bytes.size()) {
      if (have >= limit) break;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::uint64_t{have} * 2 + 4096)));
    }
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadFailure{"cannot_read"};
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Catches a file that grew past the cap while being read: with a cap of 10 the loop stops at 11
  // bytes and the read fails here.
  if (have > cap) return ReadFailure{"too_large"};
  bytes.resize(have);
  return bytes;
}

// Walks depth first with an explicit stack, so the folder found last is listed next and the hits
// are unsorted. A root that cannot be normalised or opened gives no hits, and a subfolder that
// cannot be opened is skipped without ending the walk.
std::vector<Hit> search_folder(std::string_view root_text, std::string_view query_text, const dc::DenyPolicy& deny,
                               const std::function<bool()>& keep_going) {
  constexpr std::size_t kAskEvery = 256;  // entries between two questions whether the call is still wanted
  const auto stopped = [&] { return keep_going && !keep_going(); };
  std::vector<Hit> hits;
  const auto root = dc::resource::normalise(root_text);
  if (!root) return hits;
  auto opened = open_beneath_root(*root, O_RDONLY | O_DIRECTORY);
  if (!std::holds_alternative<std::shared_ptr<Descriptor>>(opened)) return hits;
  const std::string query = unicode::to_lower(query_text);

  std::vector<Pending> stack{{nullptr, std::get<std::shared_ptr<Descriptor>>(opened), {}, *root, 0}};
  std::size_t seen = 0;
  while (!stack.empty()) {
    if (stopped()) return hits;
    Pending folder = std::move(stack.back());
    stack.pop_back();
    if (!folder.self) {
      // The entry was a real folder when it was listed but may have been replaced since. With
      // O_NOFOLLOW a link put in its place fails to open.
      const int fd = ::openat(folder.parent->get(), folder.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      folder.self = std::make_shared<Descriptor>(fd);
    }
    folder.parent.reset();
    // closedir closes the descriptor it was given, so the listing gets a duplicate; the folder's
    // own one is still needed for fstatat and for opening subfolders later.
    const int list_fd = ::dup(folder.self->get());
    if (list_fd < 0) continue;
    DIR* dir = ::fdopendir(list_fd);
    // When fdopendir fails it has not taken the duplicate over, so it must be closed by hand.
    if (!dir) {
      ::close(list_fd);
      continue;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> listing(dir, ::closedir);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Denied entries and links count as seen too, which bounds the work and not just the result.
      // The hit limit is tested before an entry is looked at, so the list never exceeds kMaxHits.
      if (++seen > kMaxEntriesSeen || hits.size() >= kMaxHits) return hits;
      if (seen % kAskEvery == 0 && stopped()) return hits;
      const std::string path = child_path(folder.path, name);
      // A denied folder is neither reported nor pushed, so nothing below it is visited. The test
      // uses the raw path, not the lossy text made for display.
      if (deny.check_path(path)) continue;
      struct stat st {};
      if (::fstatat(folder.self->get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
      const bool is_folder = S_ISDIR(st.st_mode);
      const std::string shown = utf8::lossy(name);
      // An empty query matches every entry that got this far.
      if (query.empty() || unicode::to_lower(shown).find(query) != std::string::npos)
        hits.push_back(Hit{shown, utf8::lossy(path), is_folder ? 0 : static_cast<std::uint64_t>(st.st_size),
                           seconds_since_epoch(st), is_folder});
      // A hidden folder can be a hit itself but is not entered. The root has depth 0, so folders
      // at depth 12 are still listed, while those found inside them are only reported.
      if (is_folder && folder.depth < kMaxDepth && !name.starts_with('.'))
        stack.push_back(Pending{folder.self, nullptr, std::string(name), path, folder.depth + 1});
    }
  }
  return hits;
}

std::string upload_auth_header(const DeviceKey& key, std::string_view url, std::string_view sha256_hex,
                               std::int64_t now) {
  // The payload tag ties the header to one body, so the digest must be that of the exact bytes
  // sent.
  const dc::Tags tags{{"u", std::string(url)}, {"method", "PUT"}, {"payload", std::string(sha256_hex)}};
  return nip98::authorization_header(sign_with(key, nip98::kHttpAuthKind, tags, now));
}

// The order matters: the size is checked and reserved before any byte is returned or uploaded, and
// a refused reservation ends the call with the refusal's code.
dc::CallOutcome done(const CallEnv& env, const dc::CallPlan& plan, std::string_view bytes, bool text) {
  if (bytes.size() > plan.allowance) return failure("too_large");
  const std::string sha = dc::sha256_hex(bytes);
  // An empty result, such as that of opening a link, returns before the reservation and is never
  // uploaded.
  if (bytes.empty()) return dc::CallOutcome{dc::CallOutcome::Result{sha, std::nullopt, 0, false}};
  if (env.reserve) {
    if (auto refused = env.reserve(bytes.size())) return failure(refused->code);
  }
  // The limit applies to the raw bytes: 65536 bytes still go inline although their base64 is 87384
  // characters. The hash and size also describe the raw bytes, not the text shown.
  if (bytes.size() <= kInlineLimit && plan.may_inline) {
    std::string shown = text ? utf8::lossy(bytes) : base64::encode(bytes);
    return dc::CallOutcome{dc::CallOutcome::Result{sha, std::move(shown), bytes.size(), false}};
  }
  const auto live = [&] { return !env.live || env.live(); };
  if (!live()) return failure("revoked");
  const std::string url = https_of(env.base_url, "/api/devices/upload/" + plan.call_id);
  // A device's files never cross the network in the clear.
  if (!net::secure_http_url(url)) return failure("upload_failed");
  std::string header;
  try {
    header = upload_auth_header(*env.key, url, sha, now_ms() / 1000);
  } catch (const KitError&) {
    return failure("signer");
  }
  try {
    http::Limits limits;
    // The same question asked before the upload is handed to the exchange, so a withdrawal can
    // stop it midway.
    limits.keep_going = live;
    const auto answer = http::exchange(
        "PUT", url, {{"Authorization", header}, {"Content-Type", "application/octet-stream"}}, bytes, limits);
    if (!answer.ok()) return failure("upload_failed");
  } catch (const KitError&) {
    // Asking again separates an upload cut off by a withdrawal from one that failed for another
    // reason.
    return failure(live() ? "upload_failed" : "revoked");
  }
  return dc::CallOutcome{dc::CallOutcome::Result{sha, std::nullopt, bytes.size(), true}};
}

dc::CallOutcome run(const CallEnv& env, const dc::CallPlan& plan) {
  const auto& cap = plan.cap;
  // Covers the functions that go through the platform. A capability not matched in this block
  // falls through to the file functions below.
  try {
    if (cap == "device.link.open") {
      const auto* url = plan.res.as<dc::Resource::Url>();
      if (!url) return failure("bad_resource");
      env.platform->open_link(url->url);
      return done(env, plan, {}, false);
    }
    if (cap == "device.clipboard.write") {
      const auto* text = plan.res.as<dc::Resource::Text>();
      if (!text) return failure("bad_resource");
      env.platform->clipboard_write(text->text);
      return done(env, plan, {}, false);
    }
    if (cap == "device.clipboard.read") {
      const std::string text = env.platform->clipboard_read();
      return done(env, plan, text, true);
    }
  } catch (const KitError&) {
    return failure("platform_failed");
  }
  if (cap == "device.files.read" || cap == "device.recordings.fetch") {
    if (!plan.res.as<dc::Resource::File>()) return failure("bad_resource");
    if (!plan.path) return failure("not_found");
    // The allowance serves as the read cap, so an oversized file is refused before its contents
    // are loaded. The path comes from the plan; the resource is only checked for its type.
    auto read = read_capped(*plan.path, plan.allowance);
    if (const auto* fail = std::get_if<ReadFailure>(&read)) return failure(fail->code);
    return done(env, plan, std::get<std::string>(read), false);
  }
  if (cap == "device.files.search") {
    const auto* folder = plan.res.as<dc::Resource::Folder>();
    if (!folder) return failure("bad_resource");
    // The policy is fetched once, so the whole walk is judged by the same rules.
    const dc::DenyPolicy deny = env.deny();
    // A withdrawn call's walk stops: its result could not be returned.
    return done(env, plan, hits_json(search_folder(folder->root, folder->query, deny, env.live)), true);
  }
  return failure("unknown_function");
}

}  // namespace vesk::kit::device_agent
