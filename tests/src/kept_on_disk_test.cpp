// Kept means on the disk, seen from the shell's side: each row makes one fault around exported calls of a shell
// process A (a full disk in the row's own small tmpfs, an fsync failing with EIO or stalling, a power cut right
// after the call returns, the folder's lock held past its bound), then A is killed as the system ends a background
// app (or releases the object and makes it again) and a fresh process looks. What the call or its listener told A
// is what the fresh process finds, or the call failed with Io and the folder is as it was; what the server took
// reaches it once. The power cut is the seam of tests/support/power_cut.h; each row is a test of its own and runs
// in a process of its own, so that its mount namespace and its seam end with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/crypto/hex.h"
#include "kit/crypto/random.h"
#include "kit/crypto/sha256.h"
#include "kit/ffi/object.h"
#include "kit/json/json.h"
#include "src/error.h"
#include "src/principal/principal_shell.api.h"
#include "src/principal/principal_voice_outbox.api.h"
#include "src/rescue/e2e.h"
#include "src/rescue/rescue_channel.h"
#include "tests/support/api_peer.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/ffi_support.h"
#include "tests/support/file_faults.h"
#include "tests/support/power_cut.h"
#include "tests/support/rescue_support.h"
#include "tests/support/temp_folder.h"

namespace kept_on_disk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrin_test::buffer_of;
using kestrin_test::decoded;
using kestrin_test::encoded;
using kestrin_test::fresh_status;

constexpr char kOffline[] = "http://127.0.0.1:1";
constexpr char kChat[] = "s";

// ---- processes

void write_whole(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t put = ::write(fd, text.data() + at, text.size() - at);
    if (put <= 0) return;
    at += static_cast<std::size_t>(put);
  }
}

// What the child writes to `fd` until it closes it, waited for at most a minute.
std::string read_until_closed(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (char chunk[4096];;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return text + " (no end)";
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

// Runs `body` in a forked child, which writes what it answered (or threw) to a pipe, does `then` with the pipe's end
// and leaves with _exit(0). The child's pid (-1 where there is none) and the answer, read until the pipe closes.
std::pair<pid_t, std::string> answer_of_child(const std::function<std::string()>& body, void (*then)(int out)) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, "no pipe"};
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return {-1, "no fork"};
  if (child == 0) {
    ::close(out[0]);
    std::string answer;
    try {
      answer = body();
    } catch (const std::exception& e) {
      answer = std::string("threw: ") + e.what();
    }
    write_whole(out[1], answer);
    then(out[1]);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer = read_until_closed(out[0]);
  ::close(out[0]);
  return {child, answer};
}

// Runs `body` in a forked child and returns what it answered. Then the child waits, and is killed with SIGKILL:
// it runs no exit handler and writes nothing more, as an app the system ends in the background.
std::string in_killed_shell(const std::function<std::string()>& body) {
  const auto [child, answer] = answer_of_child(body, [](int out) {
    ::close(out);
    for (;;) ::pause();
  });
  if (child < 0) return answer;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return answer;
}

// Runs a row in a forked process of its own; its verdict ("" when it holds).
std::string in_row_process(const std::function<std::string()>& row) {
  auto [child, verdict] = answer_of_child(row, [](int) {});
  if (child < 0) return verdict;
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) verdict += " (the row's process ended abnormally)";
  return verdict;
}

// ---- a small disk that fills

// A 512 KiB tmpfs over `folder`, mounted in the row process's own mount namespace (its children share it), filled by
// one file until the disk refuses. Where no namespace can be had, a file-size limit of 0 on the process that fills
// stands in: its writes fail with EFBIG, as on a full disk.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder);
    mounted_ = own_namespace() && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=512k") == 0;
  }

  // Fills the disk, then gives `free_pages` pages of 4 KiB back (none where the file-size limit stands in).
  void fill(int free_pages = 0) {
    if (!mounted_) {
      limit_ = std::make_unique<testing_support::FileSizeLimit>(0);
      return;
    }
    const int fd = ::open((folder_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "x", 1) > 0) {
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (free_pages > 0) (void)::ftruncate(fd, std::max<off_t>(0, size - off_t{free_pages} * 4096));
    ::close(fd);
  }

  void make_room() {
    limit_.reset();
    if (mounted_) ::unlink((folder_ / ".filler").c_str());
  }

 private:
  static bool own_namespace() {
    if (::unshare(CLONE_NEWNS) != 0) {
      const uid_t uid = ::getuid();
      const gid_t gid = ::getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
      testing_support::put("/proc/self/setgroups", "deny");
      testing_support::put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      testing_support::put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }

  fs::path folder_;
  bool mounted_ = false;
  std::unique_ptr<testing_support::FileSizeLimit> limit_;
};

// ---- the shell's side of the exported calls

void token(uint64_t, KestrinBuffer* result, KestrinCallStatus*) { *result = buffer_of(std::string("token")); }
void let_go(uint64_t) {}
const KestrinCallbackTable_vesk_client_kit_TokenSource kTokens{token, let_go};

// What a call ended in: "" for success, else the error's display text (an Io's begins "io").
std::string outcome_of(KestrinCallStatus& st) {
  if (st.code == 0) return "";
  if (st.code == 1) return decoded<kestrin::KestrinError>(st.error_buffer).display();
  return "fault: " + kestrin_test::fault_text(st);
}

std::string texts_of(const std::vector<kestrin::PendingSend>& pending) {
  std::string out;
  for (const auto& entry : pending) out += "[" + entry.text + "]";
  return out;
}

// The chat view's listener: the sends of the last snapshot it was handed, and how many it was handed.
std::mutex shown_mutex;
std::vector<kestrin::PendingSend> shown;
std::atomic<int> snapshots_heard{0};
void on_chat(uint64_t, KestrinBuffer snapshot, void*, KestrinCallStatus*) {
  auto snap = decoded<kestrin::PrincipalChatSnapshot>(snapshot);
  std::lock_guard lock{shown_mutex};
  shown = std::move(snap.pending);
  snapshots_heard.fetch_add(1);
}
const KestrinCallbackTable_kestrin_core_PrincipalChatViewListener kChatListener{on_chat, let_go};

// One chat of a principal's shell, offline (or live against `base`), as an app holds it.
class Chat {
 public:
  explicit Chat(const fs::path& files, const std::string& base = kOffline) {
    kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&kTokens);
    kestrin_ffi_kestrin_core_fn_init_callback_principalchatviewlistener(&kChatListener);
    auto st = fresh_status();
    shell_ =
        kestrin_ffi_kestrin_core_fn_constructor_principalshell_new(buffer_of(base), buffer_of(files.string()), 1, &st);
    view_ = kestrin_ffi_kestrin_core_fn_method_principalshell_open_chat(
        kestrin_ffi_kestrin_core_fn_clone_principalshell(shell_, &st), buffer_of(std::string(kChat)), 2, &st);
  }
  std::string send(const std::string& text) {
    auto st = fresh_status();
    kestrin_ffi_kestrin_core_fn_method_principalchatview_send(clone(), buffer_of(text), &st);
    return outcome_of(st);
  }
  std::string discard(const std::string& id) {
    auto st = fresh_status();
    kestrin_ffi_kestrin_core_fn_method_principalchatview_discard(clone(), buffer_of(id), &st);
    return outcome_of(st);
  }
  std::vector<kestrin::PendingSend> pending() {
    auto st = fresh_status();
    return decoded<kestrin::PrincipalChatSnapshot>(
               kestrin_ffi_kestrin_core_fn_method_principalchatview_snapshot(clone(), &st))
        .pending;
  }
  // What the listener was last handed, and the snapshot call: the same, or the row says how they differ.
  std::string told() {
    std::string heard;
    {
      std::lock_guard lock{shown_mutex};
      heard = texts_of(shown);
    }
    const std::string asked = texts_of(pending());
    return heard == asked ? asked : "listener " + heard + " snapshot " + asked;
  }

 private:
  void* clone() {
    auto st = fresh_status();
    return kestrin_ffi_kestrin_core_fn_clone_principalchatview(view_, &st);
  }
  void* shell_ = nullptr;
  void* view_ = nullptr;
};

// A session store, offline, as an app holds it.
class Store {
 public:
  explicit Store(const fs::path& files) {
    kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&kTokens);
    auto st = fresh_status();
    store_ = kestrin_ffi_kestrin_core_fn_constructor_kestrinstore_new(buffer_of(std::string(kOffline)),
                                                                        buffer_of(files.string()), 1, &st);
  }
  // Select, with a session or none.
  std::string select(const std::optional<std::string>& session) {
    std::string action("\0\0\0\1", 4);
    if (session) {
      action += '\1';
      const auto size = static_cast<std::uint32_t>(session->size());
      for (int shift = 24; shift >= 0; shift -= 8) action += static_cast<char>((size >> shift) & 0xff);
      action += *session;
    } else {
      action += '\0';
    }
    action += '\0';  // write_focus
    auto st = fresh_status();
    kestrin_ffi_kestrin_core_fn_method_kestrinstore_dispatch(
        kestrin_ffi_kestrin_core_fn_clone_kestrinstore(store_, &st),
        buffer_of(std::vector<uint8_t>(action.begin(), action.end())), &st);
    return outcome_of(st);
  }
  // The release waits for the store's preferences to be written.
  void release() {
    auto st = fresh_status();
    kestrin_ffi_kestrin_core_fn_free_kestrinstore(std::exchange(store_, nullptr), &st);
  }

 private:
  void* store_ = nullptr;
};

// The selection a fresh process finds in the store's cache, read through the kit's exported cache.
std::string kept_selection(const fs::path& files) {
  auto st = fresh_status();
  void* cache = kestrin_ffi_vesk_client_kit_fn_constructor_kitcache_new(buffer_of(files.string()), &st);
  auto text = decoded<std::optional<std::string>>(kestrin_ffi_vesk_client_kit_fn_method_kitcache_read(
      kestrin_ffi_vesk_client_kit_fn_clone_kitcache(cache, &st), buffer_of(std::string("pref-selected.txt")), &st));
  kestrin_ffi_vesk_client_kit_fn_free_kitcache(cache, &st);
  return text.value_or("(none)");
}

// A principal's voice outbox, live against `base` or a fixture (no base).
class Voice {
 public:
  Voice(const fs::path& files, const std::string& base) {
    kestrin_ffi_vesk_client_kit_fn_init_callback_tokensource(&kTokens);
    auto st = fresh_status();
    box_ = base.empty() ? kestrin_ffi_kestrin_core_fn_constructor_principalvoiceoutbox_fixture(
                              buffer_of(files.string()), &st)
                        : kestrin_ffi_kestrin_core_fn_constructor_principalvoiceoutbox_new(
                              buffer_of(base), buffer_of(files.string()), 1, &st);
  }
  ~Voice() { release(); }
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;
  // The shell lets the object go.
  void release() {
    if (box_ == nullptr) return;
    auto st = fresh_status();
    kestrin_ffi_kestrin_core_fn_free_principalvoiceoutbox(std::exchange(box_, nullptr), &st);
  }
  // The new recording's rid, or the call's error.
  std::string queue() {
    auto st = fresh_status();
    const std::vector<uint8_t> audio(2000, 7);
    auto sent = kestrin_ffi_kestrin_core_fn_method_principalvoiceoutbox_queue(
        clone(), encoded(std::optional<std::string>(kChat)), encoded(audio), 1000, vesk_now(), &st);
    if (st.code != 0) return "queue: " + outcome_of(st);
    return decoded<kestrin::VoiceSend>(sent).rid;
  }
  std::string discard(const std::string& rid) {
    auto st = fresh_status();
    kestrin_ffi_kestrin_core_fn_method_principalvoiceoutbox_discard(clone(), buffer_of(rid), &st);
    return outcome_of(st);
  }
  // The pass's outcomes ("Delivered <rid>", "NothingHeard <rid>", "Failed <rid>") and " remaining <n>".
  std::string flush() {
    auto st = fresh_status();
    const auto pass = decoded<kestrin::VoiceFlush>(
        kestrin_ffi_kestrin_core_fn_method_principalvoiceoutbox_flush(clone(), vesk_now(), &st));
    std::string out;
    for (const auto& outcome : pass.outcomes) {
      std::visit([&](const auto& o) { out += outcome_name(o) + " " + o.rid + ";"; }, outcome.value);
    }
    return out + " remaining " + std::to_string(pass.remaining);
  }
  // The rids of the kept recordings.
  std::string pending() {
    auto st = fresh_status();
    std::string out;
    for (const auto& record : decoded<std::vector<kestrin::VoiceSend>>(
             kestrin_ffi_kestrin_core_fn_method_principalvoiceoutbox_pending(clone(), &st))) {
      out += "[" + record.rid + "]";
    }
    return out;
  }

 private:
  static std::int64_t vesk_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  static std::string outcome_name(const kestrin::VoiceSendOutcome::Delivered&) { return "Delivered"; }
  static std::string outcome_name(const kestrin::VoiceSendOutcome::NothingHeard&) { return "NothingHeard"; }
  static std::string outcome_name(const kestrin::VoiceSendOutcome::Failed&) { return "Failed"; }
  void* clone() {
    auto st = fresh_status();
    return kestrin_ffi_kestrin_core_fn_clone_principalvoiceoutbox(box_, &st);
  }
  void* box_ = nullptr;
};

// The kit's exported cache over `files`.
std::string cache_call(const fs::path& files, const std::function<void(void* cache, KestrinCallStatus&)>& call) {
  auto st = fresh_status();
  void* cache = kestrin_ffi_vesk_client_kit_fn_constructor_kitcache_new(buffer_of(files.string()), &st);
  call(cache, st);
  std::string outcome = st.code == 0 ? "" : outcome_of(st);
  auto freed = fresh_status();
  kestrin_ffi_vesk_client_kit_fn_free_kitcache(cache, &freed);
  return outcome;
}

// Holds the folder's lock (an flock on the folder, as every process takes it) from another descriptor until
// released, as a second process that stopped while it held the lock.
class HeldFolder {
 public:
  explicit HeldFolder(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~HeldFolder() { release(); }
  bool take() {
    for (int tries = 0; tries < 2000; ++tries) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void release() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

std::string expect(const std::string& what, const std::string& got, const std::string& wanted) {
  return got == wanted ? "" : what + ": " + got + ", not " + wanted + "; ";
}

bool is_io(const std::string& outcome) { return outcome.rfind("io", 0) == 0; }

// Whether `done` came true within `bound`, looked at every 10 ms.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The requests of `method` and `path` the peer received so far.
std::vector<kestrin_test::ReceivedRequest> received(kestrin_test::ApiPeer& peer, const std::string& method,
                                                    const std::string& path) {
  std::vector<kestrin_test::ReceivedRequest> out;
  for (auto& request : peer.requests()) {
    if (request.method == method && request.path() == path) out.push_back(std::move(request));
  }
  return out;
}

// A member of a request's JSON body as text; "" when there is none.
std::string body_member(const kestrin_test::ReceivedRequest& request, const char* name) {
  try {
    const auto body = vesk::kit::json::parse(request.body);
    const auto* member = body.find(name);
    const auto* text = member != nullptr ? member->if_string() : nullptr;
    return text != nullptr ? *text : "";
  } catch (const std::exception&) {
    return "";
  }
}

// Once the recording's record says it is uploaded (its delivery is under way), `then` runs; false when that never
// came within the bound.
bool once_uploaded(const fs::path& files, const std::string& rid, const std::function<void()>& then) {
  const bool uploaded = wait_until(
      [&] {
        return testing_support::slurp(files / "voice-outbox" / (rid + ".json")).find("\"uploaded\":true") !=
               std::string::npos;
      },
      10s);
  if (uploaded) then();
  return uploaded;
}

// ---- the rows

struct Row {
  const char* key;   // the test's name
  const char* name;  // what it does
  // "" when it holds
  std::function<std::string(const fs::path& files, kestrin_test::ApiPeer& peer)> run;
};

// The chat's sends on a disk that fills after "before" was sent.
std::string chat_on_a_full_disk(const fs::path& files, bool eio) {
  SmallDisk disk(files);
  const std::string told = in_killed_shell([&] {
    Chat a(files);
    if (const auto sent = a.send("before"); !sent.empty()) return "before: " + sent;
    std::unique_ptr<testing_support::FailingCall> refused;
    if (eio) {
      refused = std::make_unique<testing_support::FailingCall>(testing_support::FileCall::Fsync,
                                                                "principal-outbox.json.tmp", EIO);
    } else {
      disk.fill();
    }
    const std::string sent = a.send("typed on a full disk");
    return (is_io(sent) ? std::string("io") : "sent: " + sent) + " " + a.told();
  });
  disk.make_room();
  Chat b(files);
  return expect("A was told", told, "io [before]") + expect("B finds", texts_of(b.pending()), "[before]");
}

// ---- a refused flush of the cache folder, met once and then past: the step retried, then the power goes

// Fails every flush of the cache folder while it lives, as a disk that refuses them; none for the control.
std::unique_ptr<testing_support::FailingCall> refusing_cache_flushes(bool refused) {
  if (!refused) return nullptr;
  return std::make_unique<testing_support::FailingCall>(testing_support::FileCall::Fsync, "files/cache", EIO);
}

// Whether the refusal was met (always, for the control).
bool met(const std::unique_ptr<testing_support::FailingCall>& refusing) {
  return wait_until([&] { return !refusing || refusing->failed() > 0; }, 10s);
}

// A selection changed while the disk refuses the folder's flush: the store's writer tries again once it takes them.
std::string selection_after_a_refused_flush(const fs::path& files, bool refused, const std::optional<std::string>& to) {
  fs::create_directories(files / "cache");
  testing_support::PowerCut power(files.string());
  const std::string told = in_killed_shell([&] {
    Store store(files);
    store.select("claude1");
    store.release();
    Store again(files);
    auto refusing = refusing_cache_flushes(refused);
    again.select(to);
    const bool refusal_met = met(refusing);
    refusing.reset();
    again.release();  // waits for the writer's next try
    return std::string(refusal_met ? "" : "the refusal never came");
  });
  power.cut();
  return expect("A was told", told, "") + expect("the selection", kept_selection(files), to.value_or("(none)"));
}

void kit_cache_write(void* cache, KestrinCallStatus& st, const std::string& key, const std::string& text) {
  kestrin_ffi_vesk_client_kit_fn_method_kitcache_write(kestrin_ffi_vesk_client_kit_fn_clone_kitcache(cache, &st),
                                                       buffer_of(key), buffer_of(text), &st);
}

// KitCache.remove refused by the folder's flush, and the shell's retry once the disk takes flushes again.
std::string cache_remove_retried(const fs::path& files, bool refused) {
  fs::create_directories(files / "cache");
  testing_support::PowerCut power(files.string());
  const std::string told = in_killed_shell([&] {
    const auto remove = [&] {
      return cache_call(files, [](void* cache, KestrinCallStatus& st) {
        kestrin_ffi_vesk_client_kit_fn_method_kitcache_remove(kestrin_ffi_vesk_client_kit_fn_clone_kitcache(cache, &st),
                                                              buffer_of(std::string("chat-a~1.json")), &st);
      });
    };
    const std::string written = cache_call(
        files, [](void* cache, KestrinCallStatus& st) { kit_cache_write(cache, st, "chat-a~1.json", "{}"); });
    auto refusing = refusing_cache_flushes(refused);
    const std::string first = remove();
    refusing.reset();
    const std::string retried = is_io(first) ? remove() : "";
    return written + (is_io(first) ? "io" : first) + "," + retried;
  });
  power.cut();
  return expect("A was told", told, refused ? "io," : ",") +
         expect("B finds", fs::exists(files / "cache/chat-a~1.json") ? "the key" : "nothing", "nothing");
}

// KitCache.write refused by the folder's flush, then write_if_changed of the same text once the disk takes them.
std::string cache_write_then_write_if_changed(const fs::path& files, bool refused) {
  fs::create_directories(files / "cache");
  testing_support::PowerCut power(files.string());
  const std::string told = in_killed_shell([&] {
    std::string out = cache_call(
        files, [](void* cache, KestrinCallStatus& st) { kit_cache_write(cache, st, "term-a~1.txt", "older"); });
    auto refusing = refusing_cache_flushes(refused);
    const std::string write = cache_call(
        files, [](void* cache, KestrinCallStatus& st) { kit_cache_write(cache, st, "term-a~1.txt", "newer"); });
    refusing.reset();
    bool wrote = false;
    const std::string again = cache_call(files, [&](void* cache, KestrinCallStatus& st) {
      wrote = kestrin_ffi_vesk_client_kit_fn_method_kitcache_write_if_changed(
                  kestrin_ffi_vesk_client_kit_fn_clone_kitcache(cache, &st), buffer_of(std::string("term-a~1.txt")),
                  buffer_of(std::string("newer")), &st) != 0;
    });
    return out + (is_io(write) ? "io" : write) + "," + again + (wrote ? "wrote" : "stored");
  });
  power.cut();
  return expect("A was told", told, refused ? "io,stored" : ",stored") +
         expect("B finds", testing_support::slurp(files / "cache/term-a~1.txt"), "newer");
}

// ---- a delivery whose removal meets the folder's lock held past its bound

enum class Holder { StoppedProcess, StalledQueue };
enum class Then { AppKilled, ObjectMadeAgain };

// `text` with each rid of `names` written as its name, so that a row can say what it expects.
std::string with_names(std::string text, const std::vector<std::pair<std::string, std::string>>& names) {
  for (const auto& [rid, name] : names) {
    if (rid.empty()) continue;
    for (std::size_t at = text.find(rid); at != std::string::npos; at = text.find(rid, at + name.size())) {
      text.replace(at, rid.size(), name);
    }
  }
  return text;
}

// The server answers the delivery in 2 s; meanwhile another takes the folder's lock and keeps it past its bound: a
// second process of the app that stopped (its flock), or a queue of this process whose flush the disk stalls. A is
// told the recording was delivered; then it is killed, or the shell releases the object and makes a new one once
// the holder let go. No later object or process sends the recording again.
std::string delivery_behind_a_held_lock(const fs::path& files, kestrin_test::ApiPeer& peer, Holder holder, Then then) {
  const std::string base = peer.base();
  const std::string told = in_killed_shell([&] {
    Voice a(files, base);
    const std::string rid = a.queue();
    // Kept past the answer when A is killed with them: the holder still holds as the process ends.
    auto* other = new HeldFolder(files / "voice-outbox");
    auto* stall = holder == Holder::StalledQueue
                      ? new testing_support::StalledFlush(".bin.tmp", std::chrono::milliseconds(60'000))
                      : nullptr;
    std::string second_rid;
    std::thread second;
    std::atomic<bool> held{false};
    std::thread watcher([&] {
      once_uploaded(files, rid, [&] {
        if (holder == Holder::StoppedProcess) {
          held = other->take();
          return;
        }
        second = std::thread([&] { second_rid = a.queue(); });
        held = wait_until([&] { return stall->stalled() > 0; }, 10s);
      });
    });
    const std::string first = a.flush();
    watcher.join();
    std::string out = std::string(held ? "" : "(never held) ") + first;
    if (then == Then::AppKilled) {
      if (second.joinable()) second.detach();  // stalled until the process is killed
      return with_names(out, {{rid, "first"}});
    }
    a.release();
    other->release();
    if (stall != nullptr) stall->let_go();
    if (second.joinable()) second.join();
    Voice b(files, base);
    const std::string listed = b.pending();
    out += " | " + listed + " |" + b.flush();
    delete other;
    delete stall;
    return with_names(out, {{rid, "first"}, {second_rid, "second"}});
  });
  const std::string wanted = then == Then::AppKilled ? "Delivered first; remaining 0"
                             : holder == Holder::StoppedProcess
                                 ? "Delivered first; remaining 0 |  | remaining 0"
                                 : "Delivered first; remaining 0 | [second] |Delivered second; remaining 0";
  Voice b(files, base);
  const std::string found = b.pending();
  return expect("A was told", told, wanted) + expect("B finds", found, "") +
         expect("B's pass", b.flush(), " remaining 0");
}

// The server takes the recording while the disk refuses every flush of the outbox folder: neither its removal nor
// the mark that it was delivered lasts, so the pass tells nothing yet and counts it. The next pass, the disk taking
// flushes again, records it and tells it. Then A is killed and the power goes: no later process sends it again.
std::string delivery_whose_record_is_refused(const fs::path& files, kestrin_test::ApiPeer& peer) {
  const std::string base = peer.base();
  fs::create_directories(files / "voice-outbox");
  testing_support::PowerCut power(files.string());
  const std::string told = in_killed_shell([&] {
    Voice a(files, base);
    const std::string rid = a.queue();
    std::unique_ptr<testing_support::FailingCall> refusing;
    std::thread watcher([&] {
      once_uploaded(files, rid, [&] {
        refusing =
            std::make_unique<testing_support::FailingCall>(testing_support::FileCall::Fsync, "/voice-outbox", EIO);
      });
    });
    const std::string refused = a.flush();
    watcher.join();
    const bool met = refusing && refusing->failed() > 0;
    refusing.reset();
    const std::string later = a.flush();
    return with_names((met ? "" : "(never refused) ") + refused + " |" + later, {{rid, "it"}});
  });
  power.cut();
  Voice b(files, base);
  const std::string found = b.pending();
  return expect("A was told", told, " remaining 1 |Delivered it; remaining 0") + expect("B finds", found, "") +
         expect("B's pass", b.flush(), " remaining 0");
}

// ---- a chat send whose "taken" cannot be saved, then the app killed

enum class SaveFault { None, FullDisk, HeldLock };

// "hello" is sent and the server takes 1.5 s to answer; meanwhile the disk fills, or another process takes the
// outbox folder's lock past its bound, so the save of "taken" fails; then A is killed. The next launch finds the
// chat's own copy of "hello" in the stream (the server took it) and sends it no more.
std::string chat_send_taken_then_killed(const fs::path& files, kestrin_test::ApiPeer& peer, SaveFault fault) {
  const std::string base = peer.base();
  peer.script("POST", "/api/principal/chat/send",
              std::vector<kestrin_test::ScriptedAnswer>{kestrin_test::ScriptedAnswer(200, "{}", {}, 1500)});
  peer.script("GET", "/api/principal/chat/stream",
              std::vector<kestrin_test::ScriptedAnswer>{kestrin_test::ScriptedAnswer::left_open(200, ": open\n\n")});
  SmallDisk disk(files);
  const std::string told = in_killed_shell([&] {
    Chat a(files, base);
    if (!wait_until([&] { return !received(peer, "GET", "/api/principal/chat/stream").empty(); }, 10s)) {
      return std::string("the stream never connected");
    }
    if (!wait_until([&] { return snapshots_heard.load() >= 2; }, 10s)) return std::string("no status heard");
    if (const auto sent = a.send("hello"); !sent.empty()) return "send: " + sent;
    if (!wait_until([&] { return !received(peer, "POST", "/api/principal/chat/send").empty(); }, 10s)) {
      return std::string("never sent");
    }
    auto* other = new HeldFolder(files);  // kept as A is killed
    if (fault == SaveFault::FullDisk) disk.fill();
    if (fault == SaveFault::HeldLock && !other->take()) return std::string("the lock was never taken");
    // The pass shows the chat once it has the answer and tried to save it.
    const int before = snapshots_heard.load();
    if (!wait_until([&] { return snapshots_heard.load() > before; }, 15s)) return std::string("no answer shown");
    return a.told();
  });
  disk.make_room();
  const auto sent = received(peer, "POST", "/api/principal/chat/send");
  if (!sent.empty()) {
    const std::string copy = R"({"id":"copy-1","direction":"from_orik","text":"hello","created_at":)" +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count()) +
                             "}";
    peer.script("GET", "/api/principal/chat/stream",
                std::vector<kestrin_test::ScriptedAnswer>{
                    kestrin_test::ScriptedAnswer::left_open(200, "data: " + copy + "\n\n")});
  }
  Chat b(files, base);
  const bool settled = wait_until([&] { return b.pending().empty(); }, 10s);
  const std::size_t sends = received(peer, "POST", "/api/principal/chat/send").size();
  return expect("A was told", told, "[hello]") + expect("B settles hello", settled ? "yes" : "no", "yes") +
         expect("the server took hello", std::to_string(sends) + " times", "1 times");
}

// ---- the sealed channel's number whose flush is refused, then the relay's replay

// The agent's first frame opened while the disk refuses the flush of the channel's kept numbers: it is dropped.
// The relay replays it (the disk takes flushes again): it is taken then, once, and a relaunch after a power cut
// drops it. The control row opens it with no refusal, and its replay is dropped.
std::string channel_replay_after_a_refused_flush(const fs::path& files, bool refused) {
  namespace e2e = kestrin::rescue_e2e;
  fs::create_directories(files);
  const auto secret = e2e::new_secret();
  const std::string grant = vesk::kit::crypto::to_hex(vesk::kit::crypto::random_bytes(32));
  const auto codec =
      e2e::app_channel(std::span<const std::uint8_t, 32>(secret.data(), 32), kestrin_test::AgentGrant::kEphHex, grant);
  const auto agent = std::make_unique<e2e::Channel>(codec->receive_key(), codec->send_key());
  const std::string text = R"({"type":"unlock_request"})";
  const std::string frame = agent->seal_frame({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  const std::string numbers = vesk::kit::crypto::to_hex(vesk::kit::crypto::sha256(codec->send_key()));
  const auto opened = [&](kestrin::RescueChannel& channel) {
    const auto plain = channel.channel()->open(vesk::kit::json::parse(frame));
    return plain ? std::string(plain->begin(), plain->end()) : std::string("<none>");
  };
  const auto shell_opens = [&]() -> vesk::kit::ffi::Ref<kestrin::RescueChannel> {
    auto st = fresh_status();
    void* handle = kestrin_ffi_kestrin_core_fn_constructor_rescuechannel_open(
        encoded(secret), buffer_of(std::string(kestrin_test::AgentGrant::kEphHex)), buffer_of(grant),
        buffer_of(files.string()), &st);
    if (st.code != 0) return {};
    return vesk::kit::ffi::from_handle<kestrin::RescueChannel>(handle);
  };
  testing_support::PowerCut power(files.string());
  const std::string told = in_killed_shell([&] {
    const auto channel = shell_opens();
    if (!channel) return std::string("the channel did not open");
    auto refusing = refused
                        ? std::make_unique<testing_support::FailingCall>(testing_support::FileCall::Fsync, numbers, EIO)
                        : nullptr;
    const std::string first = opened(*channel);
    refusing.reset();
    return first + " then " + opened(*channel);
  });
  power.cut();
  const auto relaunched = shell_opens();
  return expect("A was told", told, refused ? "<none> then " + text : text + " then <none>") +
         expect("the relaunch", relaunched ? opened(*relaunched) : "did not open", "<none>");
}

// ---- a recording queued on a disk with a few pages free

// From a full disk to a roomy one, a page at a time: each queue either keeps the recording and returns it (a
// fresh process delivers it once) or fails with Io, nothing of it left to be delivered.
std::string queue_on_a_nearly_full_disk(const fs::path& files, kestrin_test::ApiPeer& peer) {
  const std::string base = peer.base();
  peer.script("POST", "/api/principal/voice/inject", 200, R"({"ok":true})");
  SmallDisk disk(files);
  std::string verdict;
  for (int pages = 0; pages <= 8; ++pages) {
    const fs::path place = files / std::to_string(pages);
    fs::create_directories(place);
    disk.fill(pages);
    const std::string told = in_killed_shell([&] { return Voice(place, base).queue(); });
    disk.make_room();
    const bool failed = told.starts_with("queue: ");
    Voice b(place, base);
    const std::string pass = b.flush();
    const std::string at = std::to_string(pages) + " pages free, " + (failed ? told : "queued");
    if (failed && !is_io(told.substr(7))) verdict += at + ": not Io; ";
    verdict += expect(at, with_names(pass, {{told, "it"}}), failed ? " remaining 0" : "Delivered it; remaining 0");
  }
  return verdict;
}

const Row kRows[] = {
    {"ControlSendDiscardSelect", "control: a send, a discard and a selection with no fault",
     [](const fs::path& files, kestrin_test::ApiPeer&) {
       const std::string told = in_killed_shell([&] {
         Chat a(files);
         a.send("kept");
         a.send("dropped");
         a.discard(a.pending().at(1).id);
         Store store(files);
         store.select("claude1");
         store.release();
         return a.told();
       });
       Chat b(files);
       return expect("A was told", told, "[kept]") + expect("B finds", texts_of(b.pending()), "[kept]") +
              expect("the selection", kept_selection(files), "claude1");
     }},
    {"ChatSendOnAFullDisk", "a chat send on a full disk",
     [](const fs::path& files, kestrin_test::ApiPeer&) { return chat_on_a_full_disk(files, false); }},
    {"ChatSendWhoseFsyncFails", "a chat send whose fsync fails with EIO",
     [](const fs::path& files, kestrin_test::ApiPeer&) { return chat_on_a_full_disk(files, true); }},
    {"ChatDiscardOnAFullDisk", "a chat discard on a full disk",
     [](const fs::path& files, kestrin_test::ApiPeer&) {
       SmallDisk disk(files);
       const std::string told = in_killed_shell([&] {
         Chat a(files);
         a.send("keep me");
         disk.fill();
         const std::string dropped = a.discard(a.pending().at(0).id);
         return (is_io(dropped) ? std::string("io") : "discarded: " + dropped) + " " + a.told();
       });
       disk.make_room();
       Chat b(files);
       return expect("A was told", told, "io [keep me]") + expect("B finds", texts_of(b.pending()), "[keep me]");
     }},
    {"SelectionOnAFullDisk", "a selection on a full disk, room again a second later",
     [](const fs::path& files, kestrin_test::ApiPeer&) {
       SmallDisk disk(files);
       in_killed_shell([&] {
         Store store(files);
         store.select("claude1");
         store.release();  // written
         Store again(files);
         disk.fill();
         again.select("claude2");
         std::this_thread::sleep_for(1s);
         disk.make_room();
         std::this_thread::sleep_for(3s);
         again.release();
         return std::string();
       });
       return expect("the selection", kept_selection(files), "claude2");
     }},
    {"VoiceDiscardThenCut", "a voice discard, then a power cut",
     [](const fs::path& files, kestrin_test::ApiPeer&) {
       fs::create_directories(files / "voice-outbox");  // on the disk before: only the discard is in question
       testing_support::PowerCut power(files.string());
       const std::string told = in_killed_shell([&] {
         Voice a(files, "");
         const std::string rid = a.queue();
         const std::string dropped = a.discard(rid);
         return rid + " " + dropped + a.pending();
       });
       const std::string rid = told.substr(0, told.find(' '));
       power.cut();
       return expect("A was told", told, rid + " ") + expect("B finds", Voice(files, "").pending(), "");
     }},
    {"DeliveryThenCut", "a delivery, then a power cut",
     [](const fs::path& files, kestrin_test::ApiPeer& peer) {
       const std::string base = peer.base();
       fs::create_directories(files / "voice-outbox");
       testing_support::PowerCut power(files.string());
       const std::string told = in_killed_shell([&] {
         Voice a(files, base);
         const std::string rid = a.queue();
         return rid + " " + a.flush();
       });
       const std::string rid = told.substr(0, told.find(' '));
       power.cut();
       Voice b(files, base);
       const std::string found = b.pending();
       return expect("A was told", told, rid + " Delivered " + rid + "; remaining 0") + expect("B finds", found, "") +
              expect("B's pass", b.flush(), " remaining 0");
     }},
    {"CacheRemoveThenCut", "KitCache.remove, then a power cut",
     [](const fs::path& files, kestrin_test::ApiPeer&) {
       fs::create_directories(files / "cache");
       testing_support::PowerCut power(files.string());
       const std::string told = in_killed_shell([&] {
         const std::string written = cache_call(files, [](void* cache, KestrinCallStatus& st) {
           kestrin_ffi_vesk_client_kit_fn_method_kitcache_write(kestrin_ffi_vesk_client_kit_fn_clone_kitcache(cache, &st),
                                                                buffer_of(std::string("chat-a~1.json")),
                                                                buffer_of(std::string("{}")), &st);
         });
         const std::string removed = cache_call(files, [](void* cache, KestrinCallStatus& st) {
           kestrin_ffi_vesk_client_kit_fn_method_kitcache_remove(
               kestrin_ffi_vesk_client_kit_fn_clone_kitcache(cache, &st), buffer_of(std::string("chat-a~1.json")), &st);
         });
         return written + removed;
       });
       power.cut();
       return expect("A was told", told, "") +
              expect("B finds", fs::exists(files / "cache/chat-a~1.json") ? "the key" : "nothing", "nothing");
     }},
    {"ClearedSelectionThenCut", "a cleared selection, then a power cut",
     [](const fs::path& files, kestrin_test::ApiPeer&) {
       fs::create_directories(files / "cache");
       testing_support::PowerCut power(files.string());
       in_killed_shell([&] {
         Store store(files);
         store.select("claude1");
         store.release();
         Store again(files);
         again.select(std::nullopt);
         again.release();
         return std::string();
       });
       power.cut();
       return expect("the selection", kept_selection(files), "(none)");
     }},
    {"FirstRecordingThenCut", "the first recording into a new folder, then a power cut",
     [](const fs::path& files, kestrin_test::ApiPeer&) {
       fs::create_directories(files);
       testing_support::PowerCut power(files.string());
       const std::string rid = in_killed_shell([&] { return Voice(files, "").queue(); });
       power.cut();
       return expect("B finds", Voice(files, "").pending(), "[" + rid + "]");
     }},
    {"DeliveryWhileLockHeld", "a delivery answered while another holds the folder's lock past its bound",
     [](const fs::path& files, kestrin_test::ApiPeer& peer) {
       const std::string base = peer.base();
       const std::string told = in_killed_shell([&] {
         Voice a(files, base);
         const std::string rid = a.queue();
         // Another holder takes the folder's lock once the recording is uploaded, while its delivery is answered
         // (the server takes 2 s), and lets go only once the pass has returned.
         HeldFolder other(files / "voice-outbox");
         std::atomic<bool> taken{false};
         std::thread holder([&] {
           for (int tries = 0; tries < 1000; ++tries) {
             if (testing_support::slurp(files / "voice-outbox" / (rid + ".json")).find("\"uploaded\":true") !=
                 std::string::npos) {
               taken = other.take();
               return;
             }
             std::this_thread::sleep_for(5ms);
           }
         });
         const std::string first = a.flush();
         holder.join();
         other.release();
         const std::string second = a.flush();
         return rid + " " + (taken ? "" : "(never held) ") + first + " | " + second + " | " + a.pending();
       });
       const std::string rid = told.substr(0, told.find(' '));
       return expect("A was told", told, rid + " Delivered " + rid + "; remaining 0 |  remaining 0 | ") +
              expect("B finds", Voice(files, base).pending(), "");
     }},
    {"PassWhileLockHeld", "a pass whose folder's lock another holds past its bound",
     [](const fs::path& files, kestrin_test::ApiPeer&) {
       const std::string told = in_killed_shell([&] {
         Voice a(files, "");
         a.queue();
         HeldFolder other(files / "voice-outbox");
         if (!other.take()) return std::string("the lock was never taken");
         return a.flush();
       });
       return expect("A was told", told, " remaining 1");
     }},
    {"PreferenceAfterARefusedFlush", "a selection whose folder's flush is refused once, retried, then a power cut",
     [](const fs::path& files, kestrin_test::ApiPeer&) {
       return selection_after_a_refused_flush(files, true, "claude2");
     }},
    {"PreferenceControl", "control: a selection with no refusal, then a power cut",
     [](const fs::path& files, kestrin_test::ApiPeer&) {
       return selection_after_a_refused_flush(files, false, "claude2");
     }},
    {"ClearedSelectionAfterARefusedFlush",
     "a selection cleared while the folder's flush is refused once, retried, then a power cut",
     [](const fs::path& files, kestrin_test::ApiPeer&) {
       return selection_after_a_refused_flush(files, true, std::nullopt);
     }},
    {"ClearedSelectionControl", "control: a selection cleared with no refusal, then a power cut",
     [](const fs::path& files, kestrin_test::ApiPeer&) {
       return selection_after_a_refused_flush(files, false, std::nullopt);
     }},
    {"CacheRemoveRetriedAfterARefusedFlush", "KitCache.remove refused by the folder's flush, retried, then a cut",
     [](const fs::path& files, kestrin_test::ApiPeer&) { return cache_remove_retried(files, true); }},
    {"CacheRemoveRetriedControl", "control: KitCache.remove with no refusal, then a cut",
     [](const fs::path& files, kestrin_test::ApiPeer&) { return cache_remove_retried(files, false); }},
    {"CacheWriteIfChangedAfterARefusedFlush",
     "KitCache.write refused by the folder's flush, write_if_changed of the same text, then a cut",
     [](const fs::path& files, kestrin_test::ApiPeer&) { return cache_write_then_write_if_changed(files, true); }},
    {"CacheWriteIfChangedControl", "control: KitCache.write and write_if_changed with no refusal, then a cut",
     [](const fs::path& files, kestrin_test::ApiPeer&) { return cache_write_then_write_if_changed(files, false); }},
    {"DeliveryBehindAStoppedProcessThenKilled",
     "a delivery whose removal meets the lock of a stopped process, then the app killed",
     [](const fs::path& files, kestrin_test::ApiPeer& peer) {
       return delivery_behind_a_held_lock(files, peer, Holder::StoppedProcess, Then::AppKilled);
     }},
    {"DeliveryBehindAStoppedProcessThenMadeAgain",
     "a delivery whose removal meets the lock of a stopped process, then the object released and made again",
     [](const fs::path& files, kestrin_test::ApiPeer& peer) {
       return delivery_behind_a_held_lock(files, peer, Holder::StoppedProcess, Then::ObjectMadeAgain);
     }},
    {"DeliveryBehindAStalledQueueThenKilled",
     "a delivery whose removal waits behind a queue stalled in its flush, then the app killed",
     [](const fs::path& files, kestrin_test::ApiPeer& peer) {
       return delivery_behind_a_held_lock(files, peer, Holder::StalledQueue, Then::AppKilled);
     }},
    {"DeliveryBehindAStalledQueueThenMadeAgain",
     "a delivery whose removal waits behind a queue stalled in its flush, then the object released and made again",
     [](const fs::path& files, kestrin_test::ApiPeer& peer) {
       return delivery_behind_a_held_lock(files, peer, Holder::StalledQueue, Then::ObjectMadeAgain);
     }},
    {"DeliveryWhoseRemovalAndMarkAreRefused",
     "a delivery whose removal and mark are refused by the disk, told by the next pass, then a power cut",
     [](const fs::path& files, kestrin_test::ApiPeer& peer) { return delivery_whose_record_is_refused(files, peer); }},
    {"ChatSendTakenOnAFullDiskThenKilled", "a chat send whose taken save hits a full disk, then the app killed",
     [](const fs::path& files, kestrin_test::ApiPeer& peer) {
       return chat_send_taken_then_killed(files, peer, SaveFault::FullDisk);
     }},
    {"ChatSendTakenBehindAHeldLockThenKilled",
     "a chat send whose taken save meets the lock held past its bound, then the app killed",
     [](const fs::path& files, kestrin_test::ApiPeer& peer) {
       return chat_send_taken_then_killed(files, peer, SaveFault::HeldLock);
     }},
    {"ChatSendTakenControl", "control: a chat send taken and saved, then the app killed",
     [](const fs::path& files, kestrin_test::ApiPeer& peer) {
       return chat_send_taken_then_killed(files, peer, SaveFault::None);
     }},
    {"ChannelReplayAfterARefusedFlush",
     "the channel's opened frame whose flush is refused, then the relay's replay, then a power cut",
     [](const fs::path& files, kestrin_test::ApiPeer&) { return channel_replay_after_a_refused_flush(files, true); }},
    {"ChannelReplayControl", "control: the channel's opened frame, then the relay's replay, then a power cut",
     [](const fs::path& files, kestrin_test::ApiPeer&) { return channel_replay_after_a_refused_flush(files, false); }},
    {"QueueAtEachPageCount", "a recording queued with 0 to 8 pages of the disk free, then delivered by a fresh process",
     [](const fs::path& files, kestrin_test::ApiPeer& peer) { return queue_on_a_nearly_full_disk(files, peer); }},
};

// A row is shown by its name: the test's name stays the same from one build to the next.
void PrintTo(const Row& row, std::ostream* out) { *out << row.key; }

class KeptOnDisk : public kestrin_test::ApiPeerSuite, public ::testing::WithParamInterface<Row> {};

TEST_P(KeptOnDisk, WhatTheShellWasToldIsWhatAFreshProcessFinds) {
  const Row& row = GetParam();
  SCOPED_TRACE(row.name);
  const std::string base = peer_->base();
  const std::string presigned = R"({"uploadUrl":")" + base + R"(/up/new","publicUrl":"https://pub/new"})";
  peer_->script("POST", "/api/principal/voice/presign", 200, presigned);
  peer_->script("PUT", "/up/new", 200);
  peer_->script(
      "POST", "/api/principal/voice/inject",
      std::vector<kestrin_test::ScriptedAnswer>{kestrin_test::ScriptedAnswer(200, R"({"ok":true})", {}, 2000)});
  testing_support::TempFolder tmp;
  EXPECT_EQ(in_row_process([&] { return row.run(tmp / "files", *peer_); }), "");
  // Each recording reached the chat once at most, and each chat send, whatever the row did.
  std::map<std::string, int> delivered;
  for (const auto& request : received(*peer_, "POST", "/api/principal/voice/inject")) {
    delivered["recording " + body_member(request, "rid")] += 1;
  }
  for (const auto& request : received(*peer_, "POST", "/api/principal/chat/send")) {
    delivered["send " + body_member(request, "text")] += 1;
  }
  for (const auto& [what, times] : delivered) EXPECT_EQ(times, 1) << what;
}

INSTANTIATE_TEST_SUITE_P(Rows, KeptOnDisk, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.key); });

}  // namespace
}  // namespace kept_on_disk
