#include "kit/device-agent/host.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "kit/clock.h"
#include "kit/crypto/uuid.h"
#include "kit/device-agent/device_agent.h"
#include "kit/device-agent/run_call.h"
#include "kit/device-agent/signing.h"
#include "kit/device-caps/function.h"
#include "kit/files/folder.h"
#include "kit/process/lasting.h"
#include "kit/json/json.h"
#include "kit/net/cleartext.h"
#include "kit/net/net.h"
#include "kit/process/thread_end.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"
#include "kit/process/threads.h"

namespace vesk::kit::device_agent {
namespace {

namespace dc = device_caps;
namespace fs = std::filesystem;

constexpr std::uint32_t kAppDataKind = 30078;
constexpr std::uint32_t kHttpAuthKind = 27235;
constexpr auto kTickEvery = std::chrono::seconds(5);
// How many frames the socket may hold written but not yet taken in before a send takes them in.
constexpr std::size_t kSettleEvery = 256;

std::int64_t now_seconds() { return now_ms() / 1000; }

std::string ascii_lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

dc::AgentConfig engine_config(const DeviceKey& key, const DeviceAgentConfig& config) {
  dc::AgentConfig out;
  out.device_hex = key.pubkey_hex();
  out.principal_hex = ascii_lower(config.principal_hex);
  out.owner_hex = ascii_lower(config.owner_hex);
  out.device_name = config.device_name;
  out.home = config.home;
  out.legal_roots = config.legal_roots;
  out.default_compartment = config.default_compartment;
  return out;
}

std::vector<dc::Permission> carrier_health(const std::vector<DevicePermission>& list) {
  std::vector<dc::Permission> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(dc::Permission{p.name, static_cast<dc::PermissionState>(p.state)});
  return out;
}

DevicePrompt device_prompt(const dc::PromptView& view) {
  static constexpr std::string_view kLabels[] = {"Allow once", "For this task", "Always", "Don't allow"};
  DevicePrompt prompt{view.action, view.resource, view.route, view.session_label, view.why, {}, {},
                      view.confirm_every_time};
  for (dc::Choice c : view.choices) {
    prompt.choices.push_back(static_cast<DeviceChoice>(c));
    prompt.choice_labels.emplace_back(kLabels[static_cast<std::size_t>(c)]);
  }
  return prompt;
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The most a call of this function returns when that is known before it runs: nothing for a link or a clipboard
// write. A file read's bound is its file's size, looked up with its path.
std::optional<std::uint64_t> result_bound(std::string_view cap) {
  if (cap == "device.link.open" || cap == "device.clipboard.write") return 0;
  return std::nullopt;
}

// The socket's listener: holds the agent weakly.
class Listener final : public SocketListener {
 public:
  explicit Listener(std::weak_ptr<Host> host) : host_(std::move(host)) {}
  void on_open() override {
    if (auto host = host_.lock()) host->connection_opened();
  }
  void on_frame(std::string text) override {
    auto host = host_.lock();
    if (!host) return;
    try {
      host->on_frame(text);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A shell callback that failed: every effect was still carried out, and this thread has no one to tell.
    }
  }
  void on_binary(std::vector<uint8_t>) override {}
  void on_alive() override {}
  void on_close(int32_t) override {
    if (auto host = host_.lock()) host->connection_closed();
  }

 private:
  std::weak_ptr<Host> host_;
};

void clock_loop(std::weak_ptr<Host> weak, std::shared_ptr<ClockSignal> signal) {
  name_this_thread(kClockThreadName);
  for (;;) {
    {
      std::unique_lock lock(signal->mutex);
      if (signal->wake.wait_for(lock, kTickEvery, [&] { return signal->ended; })) return;
    }
    const auto host = weak.lock();
    if (!host) return;
    try {
      host->tick();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // as on the socket's thread: the effects were carried out, the failure has no one to go to
    }
  }
}

// What the device knows of a frame a batch sends: the actor of its own row of the act in the same batch.
Origin origin_in(const Batch& batch, const dc::Frame& frame) {
  Origin origin{batch.by_person, std::nullopt};
  const auto parts = receipts_for(frame, std::nullopt);
  for (const auto& effect : batch.effects) {
    const auto* audit = std::get_if<dc::agent::Audit>(&effect);
    if (!audit) continue;
    const Receipt row{Receipt::By::row, audit->row.action, audit->row.subject, audit->row.actor};
    for (const auto& part : parts)
      if (std::ranges::any_of(part, [&](const Receipt& r) { return r.shown_by(row); })) {
        origin.actor = audit->row.actor;
        return origin;
      }
  }
  return origin;
}

// The state folders of the process, by identity.
PerFolder<StateFolder>& state_folders() {
  static auto* const kept = make_lasting<PerFolder<StateFolder>>();
  return *kept;
}

// Makes the log end in a whole line, under the folder's lock: `end` is then its size. False when a torn tail
// could be neither cut back nor closed.
bool whole_lines(int fd, off_t& end) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  end = st.st_size;
  if (end == 0) return true;
  char last = 0;
  if (::pread(fd, &last, 1, end - 1) != 1) return false;
  if (last == '\n') return true;
  // Back to the line feed before the torn tail, a block at a time.
  char block[4096];
  off_t cut = 0;
  for (off_t at = end; at > 0 && cut == 0;) {
    const off_t from = at > static_cast<off_t>(sizeof block) ? at - static_cast<off_t>(sizeof block) : 0;
    const ssize_t n = ::pread(fd, block, static_cast<std::size_t>(at - from), from);
    if (n != at - from) return false;
    for (ssize_t i = n; i > 0; --i) {
      if (block[i - 1] == '\n') {
        cut = from + i;
        break;
      }
    }
    at = from;
  }
  if (::ftruncate(fd, cut) == 0) {
    end = cut;
    return true;
  }
  // The torn tail stays, on a line of its own.
  if (::write(fd, "\n", 1) != 1) return false;
  end += 1;
  return true;
}

// The consents as the person's list shows them, newest first.
std::vector<DeviceConsentRow> consent_rows(const std::vector<const dc::Held*>& live) {
  std::vector<DeviceConsentRow> rows;
  rows.reserve(live.size());
  for (auto held = live.rbegin(); held != live.rend(); ++held) {
    const dc::Consent& c = (*held)->consent;
    const dc::Function* function = dc::function::function(c.cap);
    rows.push_back(DeviceConsentRow{c.consent_id, function ? std::string(function->action_line) : std::string(),
                                    c.res.subject(), std::string(dc::as_str(c.scope)), c.session, c.expires_at,
                                    (*held)->usage.calls, c.max_calls});
  }
  return rows;
}

// The audit log's ordered writer: `line` is row `number`; it and every row after it that waits are appended in
// order. An empty line is a row that could not be made: its place passes.
void append_in_order(StateFolder& home, std::uint64_t number, std::string line) {
  std::lock_guard lock(home.audit_mutex);
  home.rows_waiting.emplace(number, std::move(line));
  while (!home.rows_waiting.empty() && home.rows_waiting.begin()->first == home.next_row_to_write) {
    const std::string text = std::move(home.rows_waiting.begin()->second);
    home.rows_waiting.erase(home.rows_waiting.begin());
    ++home.next_row_to_write;
    if (!text.empty() && append_line(*home.folder, text)) home.rows_unflushed = true;
  }
}

}  // namespace

bool append_line(const Folder& folder, std::string_view line) {
  try {
    const Folder::Lock held = folder.lock();
    const Fd fd = folder.open_file(kAuditFile, O_RDWR | O_APPEND | O_CREAT, 0600);
    if (!fd.ok()) return false;
    ::fchmod(fd.get(), 0600);
    off_t end = 0;
    if (!whole_lines(fd.get(), end)) return false;
    // One write per line, so that no reader sees half a row beside another. Half a row written (a full disk, a
    // file-size limit) is taken back here, under the lock, so no other writer's row can be cut with it; when that
    // fails, the next append cuts it.
    const ssize_t written = ::write(fd.get(), line.data(), line.size());
    if (written == static_cast<ssize_t>(line.size())) return true;
    if (written > 0 && ::ftruncate(fd.get(), end) != 0) {
      // the half row stays until the next append
    }
    return false;
  } catch (const KitError&) {
    return false;  // the folder's lock failed: the row is skipped
  }
}

int flush_rows(StateFolder& home) {
  std::lock_guard lock(home.audit_mutex);
  if (!home.rows_unflushed) return 0;
  home.rows_unflushed = false;  // a failed flush is reported once: what it lost is the gap a later reading finds
  const Fd fd = home.folder->open_file(kAuditFile, O_RDONLY);
  if (!fd.ok()) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  // The log made by this process (or by an earlier one that never flushed it) is only kept once its name is.
  if (!home.log_name_flushed) {
    if (const int error = home.folder->sync()) return error;
    home.log_name_flushed = true;
  }
  return 0;
}

void ClockSignal::end() {
  {
    std::lock_guard lock(mutex);
    ended = true;
  }
  wake.notify_all();
}

void settle_dead_calls(dc::AgentState& state) {
  for (dc::Held& held : state.held) {
    const std::uint64_t calls = std::uint64_t{held.usage.calls} + held.inflight;
    held.usage.calls = static_cast<std::uint32_t>(std::min<std::uint64_t>(calls, UINT32_MAX));
    held.inflight = 0;
  }
  state.inflight.clear();
}

std::string persisted_text(const dc::AgentState& state, const std::deque<std::string>& outbox) {
  // Sized once: the file is written after every operation, with up to 500 waiting frames.
  std::size_t size = 64;
  for (const auto& text : outbox) size += text.size() + text.size() / 8 + 3;
  const std::string agent = json::to_text(state);
  std::string out;
  out.reserve(size + agent.size());
  out.append(R"({"agent":)").append(agent).append(R"(,"outbox":[)");
  for (std::size_t i = 0; i < outbox.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(json::to_text(outbox[i]));
  }
  out.append("]}");
  return out;
}

namespace {

constexpr std::string_view kFramePrefix = "device-agent-frame-";
constexpr std::string_view kFrameSuffix = ".json";

std::string_view keep_word(Keep keep) { return keep == Keep::person ? "person" : "answer"; }

// A kept frame's entry in the state file: its file and what the agent keeps of it (its text is in the file).
json::Value frame_entry(const Outgoing& frame) {
  json::Value entry = json::Value::object();
  entry.set("file", frame.file);
  entry.set("keep", keep_word(frame.keep));
  entry.set("actor", frame.actor ? json::Value(*frame.actor) : json::Value(nullptr));
  entry.set("resent", frame.resent);
  return entry;
}

const std::string* member_text(const json::Value& entry, std::string_view name) {
  const json::Value* member = entry.find(name);
  return member ? member->if_string() : nullptr;
}

// A kept frame read back from its entry and its file's text.
std::optional<Outgoing> stored_frame(const json::Value& entry, std::string text) {
  const auto frame = dc::Frame::from_json(text);
  if (!frame) return std::nullopt;
  const std::string* keep = member_text(entry, "keep");
  const std::string* actor = member_text(entry, "actor");
  Origin origin{keep && *keep == "person", actor ? std::optional<std::string>(*actor) : std::nullopt};
  Outgoing out = outgoing(*frame, origin);
  out.text = std::move(text);  // as it was written
  if (const json::Value* resent = entry.find("resent"); resent && resent->as_u64())
    out.resent = static_cast<std::uint32_t>(std::min<std::uint64_t>(*resent->as_u64(), UINT32_MAX));
  return out;
}

}  // namespace

namespace {

// Writes a new kept frame's file whole and flushes it; throws KitError::Io naming it when it cannot.
void write_frame_file(const Folder& folder, const std::string& name, std::string_view text) {
  const auto failed = [&](int error) {
    return KitError{KitError::Io{(folder.path() / name).string() + ": " + std::strerror(error)}};
  };
  Fd fd = folder.open_file(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!fd.ok()) throw failed(errno);
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) throw failed(errno);
  if (fd.close() != 0) throw failed(errno);
}

}  // namespace

std::string frame_file_name(std::uint64_t number) {
  return std::string(kFramePrefix) + std::to_string(number) + std::string(kFrameSuffix);
}

std::optional<std::uint64_t> frame_file_number(std::string_view name) {
  if (!name.starts_with(kFramePrefix) || !name.ends_with(kFrameSuffix)) return std::nullopt;
  const std::string_view digits = name.substr(kFramePrefix.size(), name.size() - kFramePrefix.size() - kFrameSuffix.size());
  if (digits.empty() || digits.size() > 19 || digits.front() == '0') return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number;
}

std::string persisted_text(const dc::AgentState& state, const std::deque<Outgoing>& frames) {
  std::size_t size = 64;
  for (const auto& frame : frames) size += frame.file ? 96 : frame.text.size() + frame.text.size() / 8 + 3;
  const std::string agent = json::to_text(state);
  std::string out;
  out.reserve(size + agent.size());
  out.append(R"({"agent":)").append(agent).append(R"(,"outbox":[)");
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(frames[i].file ? json::to_text(frame_entry(frames[i])) : json::to_text(frames[i].text));
  }
  out.append("]}");
  return out;
}

std::optional<Persisted> read_persisted(std::string_view text,
                                        const std::function<std::optional<std::string>(std::uint64_t)>& read_frame,
                                        const std::string& device_actor) {
  try {
    const json::Value value = json::parse(text);
    const json::Value* agent = value.find("agent");
    if (!agent) return std::nullopt;
    Persisted out{json::from_value<dc::AgentState>(*agent), {}, {}};
    if (const json::Value* outbox = value.find("outbox")) {
      const auto* list = outbox->if_array();
      if (!list) return std::nullopt;
      for (const auto& item : *list) {
        if (const std::string* inline_text = item.if_string()) {
          out.frames.push_back(outgoing(*inline_text, device_actor));
          continue;
        }
        const json::Value* file = item.find("file");
        if (!file || !file->as_u64() || *file->as_u64() == 0) return std::nullopt;
        const std::uint64_t number = *file->as_u64();
        std::optional<std::string> stored = read_frame ? read_frame(number) : std::nullopt;
        if (!stored) continue;  // its receipt came and the file went before the state said so
        auto frame = stored_frame(item, std::move(*stored));
        if (!frame) continue;
        frame->file = number;
        out.frames.push_back(std::move(*frame));
      }
    }
    for (const auto& frame : out.frames) out.outbox.push_back(frame.text);
    return out;
  } catch (const KitError&) {
    return std::nullopt;
  }
}

std::optional<Persisted> read_persisted(std::string_view text) { return read_persisted(text, nullptr, ""); }

std::optional<Persisted> read_persisted_at(const std::string& state_dir) {
  const auto read = [&](const std::string& name) -> std::optional<std::string> {
    std::ifstream in(fs::path(state_dir) / name, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto state = read(kStateFile);
  if (!state) return std::nullopt;
  return read_persisted(*state, [&](std::uint64_t n) { return read(frame_file_name(n)); }, "");
}

Host::Host(ffi::Ref<DeviceKey> key, DeviceAgentConfig config, std::shared_ptr<DevicePlatform> platform,
           std::shared_ptr<DeviceAgentUi> ui)
    : key_(std::move(key)), config_(std::move(config)), platform_(std::move(platform)), ui_(std::move(ui)) {
  engine_.config = engine_config(*key_, config_);
  engine_.state = dc::fresh_state();
  state_unreadable_ = true;  // until claim takes the folder
}

void Host::claim() { take_folder(); }

bool Host::take_folder() {
  std::shared_ptr<StateFolder> home;
  {
    std::lock_guard lock(inner_mutex_);
    if (taken_over_) return false;
    if (!state_unreadable_) return true;
    home = home_;
  }
  if (!home) {
    // The folder holds consents, file contents waiting to be sent and the audit log: the person's only.
    int error = 0;
    const auto folder = Folder::try_open(config_.state_dir, 0700, error);
    if (!folder) return false;
    home = state_folders().get(*folder, "", [&] { return std::make_shared<StateFolder>(folder); });
    std::lock_guard lock(inner_mutex_);
    home_ = home;
  }
  std::shared_ptr<Host> earlier;
  std::optional<std::string> gap_row;
  std::uint64_t gap_number = 0;
  {
    std::lock_guard owning(home->mutex);
    if (!home->owner) {
      try {
        home->owner = home->folder->try_take(kOwnerLockFile);
      } catch (const KitError&) {
        // as when another process holds it: tried again at the next operation or tick
      }
      if (!home->owner) {
        std::lock_guard lock(inner_mutex_);
        held_by_other_ = true;
        return false;
      }
    }
    // One live agent per folder: an earlier one still alive (a call of it still running, or its handle still
    // held) hands its state over and acts no more, so that its late writes cannot take the files back in time.
    std::optional<Persisted> persisted;
    bool from_file = false;
    earlier = home->live.lock();
    if (earlier.get() == this) earlier.reset();
    if (earlier) {
      std::lock_guard theirs(earlier->inner_mutex_);
      if (earlier->acting()) persisted = Persisted{earlier->engine_.state, {}, earlier->take_frames_for_box()};
      earlier->taken_over_ = true;
      earlier->online_ = false;
    }
    if (!persisted) {
      persisted = read_state(*home->folder);
      from_file = true;
      if (persisted) {
        gap_row = reconcile_log(*home->folder, persisted->agent.local, engine_.device_actor(), now_seconds());
        take_frame_files(*home, *persisted);
      }
    }
    if (!persisted) {
      std::lock_guard lock(inner_mutex_);
      held_by_other_ = false;
      return false;
    }
    std::lock_guard lock(inner_mutex_);
    take_state(std::move(*persisted), from_file);
    // Numbered as this agent begins to act, before any row it makes: the ordered writer appends it first.
    if (gap_row) gap_number = home->next_row.fetch_add(1);
    held_by_other_ = false;
    home->live = weak_from_this();
  }
  // Appended with the folder's mutex released: its wait for the folder's lock (held, perhaps, by a stopped process)
  // is this call's alone, and every other agent on the folder goes on meanwhile.
  if (gap_row) {
    append_in_order(*home, gap_number, std::move(*gap_row));
    flush_rows(*home);  // a gap row that does not reach the disk is found again by the next reading
  }
  if (earlier) {
    // What the earlier agent's socket had not written comes back to this one, before the frames it handed over.
    std::deque<Outgoing> left = earlier->taken_over();
    std::lock_guard lock(inner_mutex_);
    for (auto frame = left.rbegin(); frame != left.rend(); ++frame) outbox_.push_front(std::move(*frame));
    trim_outbox();
  }
  return true;
}

std::optional<std::string> reconcile_log(const Folder& folder, dc::Chain& local, const std::string& actor,
                                         std::int64_t now) {
  const FileRead file = folder.read(kAuditFile);
  // A log that is there but cannot be read is no sign of lost rows: the next row is appended or skipped as before.
  if (!file.ok() && file.error != ENOENT) return std::nullopt;
  // The hashes of the log's whole rows, in order; a torn tail is not a row.
  std::vector<std::string> hashes;
  std::string_view text = file.bytes;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    try {
      hashes.push_back(json::from_text<dc::Row>(line).hash);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // a line that does not read is no row of the chain
    }
  }
  if (hashes.empty() ? local.head.empty() : hashes.back() == local.head) return std::nullopt;
  // The log ahead of the state (rows are appended before the state is written): the state takes its head.
  if (local.head.empty() || std::ranges::find(hashes, local.head) != hashes.end()) {
    local = dc::Chain{hashes.back(), hashes.size()};
    return std::nullopt;
  }
  // The state ahead of the log (rows that never reached it, or a log gone whole): one row says so, and the chain
  // goes on from the log, or starts again with that row.
  dc::Chain from_log = hashes.empty() ? dc::Chain{} : dc::Chain{hashes.back(), hashes.size()};
  json::Value extra = json::Value::object();
  extra.set("code", "audit_gap");
  extra.set("state_head", local.head);
  extra.set("state_count", local.count);
  const dc::Row gap = dc::audit::append(from_log, now, actor, dc::AuditAction::refused, "audit_gap",
                                        dc::Parties{}, extra);
  std::string line = json::to_text(gap) + "\n";
  local = from_log;
  return line;
}

std::deque<Outgoing> Host::taken_over() {
  ffi::Ref<ReconnectingSocket> socket;
  {
    std::lock_guard lock(socket_mutex_);
    socket = std::move(socket_);
  }
  clock_->end();
  if (socket) socket->stop();
  settle(socket.get(), true);
  if (socket) to_shell([&] { ui_->connection(false); });
  std::lock_guard lock(inner_mutex_);
  return take_frames_for_box();
}

std::deque<Outgoing> Host::take_frames_for_box() {
  std::deque<Outgoing> out;
  for (auto& entry : unconfirmed_) out.push_back(std::move(entry.second));
  for (auto& frame : outbox_) out.push_back(std::move(frame));
  unconfirmed_.clear();
  outbox_.clear();
  return out;
}

std::shared_ptr<Host> Host::acting_host() {
  std::shared_ptr<StateFolder> home;
  {
    std::lock_guard lock(inner_mutex_);
    if (acting()) return shared_from_this();
    home = home_;
    if (taken_over_) {
      auto live = home ? home->live.lock() : nullptr;
      if (live && live.get() != this) return live;  // the chain of agents always ends at the live one
      if (live) return nullptr;
      // The agent that took this one over is gone: this one reads the folder again, as a new agent would.
      taken_over_ = false;
      state_unreadable_ = true;
    }
  }
  if (take_folder()) return shared_from_this();
  std::lock_guard lock(inner_mutex_);
  if (taken_over_ && home_) {
    if (auto live = home_->live.lock(); live && live.get() != this) return live;
  }
  return nullptr;
}

std::shared_ptr<Host> Host::for_person() {
  const auto deadline = std::chrono::steady_clock::now() + kFolderWait;
  for (;;) {
    // A taken-over agent hands over to the folder's live agent, which acts.
    if (std::shared_ptr<Host> host = acting_host()) return host;
    bool busy = false;
    {
      std::lock_guard lock(inner_mutex_);
      busy = held_by_other_;
    }
    if (!busy) throw KitError{KitError::Io{state_path() + ": the state file cannot be read"}};
    if (std::chrono::steady_clock::now() >= deadline)
      throw KitError{KitError::Timeout{"another process's device agent keeps " + config_.state_dir}};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Host::durable() {
  if (persist()) return;
  std::string detail;
  {
    std::lock_guard lock(home_->state_write_mutex);
    detail = home_->last_write_error;
  }
  throw KitError{KitError::Io{detail}};
}

std::optional<Persisted> Host::read_state(const Folder& folder) const {
  const FileRead file = folder.read(kStateFile);
  // A state file that is there but cannot be read is not this agent's to replace, nor to run without: a fresh
  // state forgets its consents, prompts, calls and waiting frames, and its audit chain would fork the log.
  if (!file.ok() && file.error != ENOENT) return std::nullopt;
  if (file.ok()) {
    const auto read_frame = [&](std::uint64_t number) -> std::optional<std::string> {
      FileRead frame = folder.read(frame_file_name(number));
      if (!frame.ok()) return std::nullopt;
      return std::string(std::move(frame.bytes));
    };
    if (auto persisted = read_persisted(file.bytes, read_frame, engine_.device_actor())) return persisted;
  }
  return Persisted{dc::fresh_state(), {}, {}};
}

void Host::take_frame_files(StateFolder& home, const Persisted& persisted) {
  std::set<std::uint64_t> named;
  for (const auto& frame : persisted.frames)
    if (frame.file) named.insert(frame.file);
  std::vector<std::string> strays;
  std::uint64_t highest = named.empty() ? 0 : *named.rbegin();
  for (const std::string& name : home.folder->names()) {
    const auto number = frame_file_number(name);
    if (!number) continue;
    highest = std::max(highest, *number);
    if (!named.contains(*number)) strays.push_back(name);
  }
  // Files the state no longer names: frames the box had, or written for a state that never reached the disk.
  if (!strays.empty()) home.folder->remove_each(strays);
  std::lock_guard lock(home.state_write_mutex);
  home.files_on_disk = std::move(named);
  home.next_file = std::max<std::uint64_t>(home.next_file, highest + 1);
}

void Host::take_state(Persisted persisted, bool from_file) {
  engine_.state = std::move(persisted.agent);
  outbox_ = std::move(persisted.frames);
  if (from_file) settle_dead_calls(engine_.state);
  state_unreadable_ = false;
}

bool Host::state_readable() { return take_folder(); }

Host::~Host() {
  clock_->end();
  // The release: the frames the socket queued and never wrote stay in the state file, for the next agent.
  ffi::Ref<ReconnectingSocket> socket = std::move(socket_);
  if (!socket) return;
  socket->stop();
  try {
    settle(socket.get(), true);
    persist();
  } catch (...) {
    // nothing to tell from a release; the file holds them from the last write
  }
}

std::string Host::state_path() const { return (fs::path(config_.state_dir) / kStateFile).string(); }
std::string Host::audit_path() const { return (fs::path(config_.state_dir) / kAuditFile).string(); }

template <class Op>
Batch Host::locked(Op&& op) {
  std::lock_guard lock(inner_mutex_);
  if (!acting()) return Batch{};  // no state to act on
  Batch batch;
  batch.effects = op(engine_);
  std::uint64_t rows = 0;
  for (const auto& e : batch.effects)
    if (std::holds_alternative<dc::agent::Audit>(e)) ++rows;
  // Numbered under the inner lock of the one acting agent: the numbers follow the chain.
  batch.first_row = home_->next_row.fetch_add(rows);
  return batch;
}

dc::EventSigner Host::signer() const {
  return [key = key_](const dc::Tags& tags, std::int64_t created_at) -> dc::Result<dc::SignedEvent> {
    std::string text;
    try {
      text = sign_with(*key, kAppDataKind, tags, created_at);
    } catch (const KitError& e) {
      return refusal(e);
    }
    auto event = verified(text);
    if (!event) return dc::Refusal("signer", "signed event does not verify");
    return dc::SignedEvent{std::move(*event), std::move(text)};
  };
}

bool Host::start() {
  if (stopped_) return false;
  // Nothing connects without the folder and its state: another process's agent may hold it, or the state file
  // may not read; the box would find this device with none of its consents.
  if (!state_readable()) {
    bool busy = false;
    {
      std::lock_guard lock(inner_mutex_);
      busy = held_by_other_;
    }
    // Another process's agent keeps the folder: the clock tries it again and connects once it is this one's.
    if (busy) {
      start_wanted_ = true;
      start_clock();
    }
    return false;
  }
  {
    std::lock_guard lock(socket_mutex_);
    if (socket_ || started_) return false;
    const std::string url = net::ws_url(config_.base_url, kSocketPath);
    // The hello and every frame after it would cross the network in the clear.
    if (!net::secure_ws_url(url)) return false;
    started_ = true;
    socket_ = ReconnectingSocket::create(std::make_shared<FixedUrl>(url),
                                         BackoffPolicy{300, 3000, std::nullopt, 500, 8000, 0.0});
    // Frames the full send queue refused go as soon as it has room, not at the next tick.
    socket_->on_drained([weak = weak_from_this()] {
      if (const auto host = weak.lock()) host->resume_waiting();
    });
    socket_->start(std::make_shared<Listener>(weak_from_this()));
  }
  start_wanted_ = false;
  if (!start_clock()) {
    ffi::Ref<ReconnectingSocket> socket;
    {
      std::lock_guard lock(socket_mutex_);
      socket = std::move(socket_);
    }
    if (socket) socket->stop();
    return false;
  }
  bool visible = false;
  {
    std::lock_guard lock(inner_mutex_);
    visible = engine_.kill_switch_visible(now_seconds());
  }
  to_shell([&] { ui_->kill_switch(visible); });
  return true;
}

bool Host::start_clock() {
  if (clock_running_.exchange(true)) return true;
  try {
    vesk::kit::start_thread(clock_loop, weak_from_this(), clock_).detach();
    return true;
  } catch (const std::system_error&) {
    clock_running_ = false;
    return false;
  }
}

void Host::stop() {
  // One bound for a call of the shell's under way, whichever thread makes it: the socket's stop waits for its
  // listener's call, then what is left of the bound goes to the calls of the other threads.
  const auto deadline = std::chrono::steady_clock::now() + listener_wait();
  stopped_ = true;
  start_wanted_ = false;
  to_shell_gate_.shut();
  clock_->end();
  ffi::Ref<ReconnectingSocket> socket;
  {
    std::lock_guard lock(socket_mutex_);
    socket = std::move(socket_);
  }
  // Stopped with no lock held: the socket's thread may be waiting for the socket lock in raw_send.
  if (socket) socket->stop();
  const auto left = deadline - std::chrono::steady_clock::now();
  to_shell_gate_.wait_idle(std::max(left, std::chrono::steady_clock::duration{}));
  if (!socket) return;
  // What it queued and never wrote waits in the outbox and the state file again.
  settle(socket.get(), true);
  persist();
}

void Host::tick() {
  const auto host = acting_host();  // a held agent tries the folder again
  if (host.get() != this) return;
  if (start_wanted_ && !stopped_) start();
  const Batch batch = locked([&](dc::Agent& a) { return a.tick(now_seconds()); });
  if (!batch.effects.empty()) apply(batch);
  // Frames the carrier refused earlier (a full send queue) go when it has room again.
  resume_waiting();
  tell_refusing(refusing_calls());
  // Frames written since the last write of the state leave its file.
  if (settle(current_socket().get(), false) || (home_ && home_->write_failed)) persist();
}

void Host::resume_waiting() {
  bool waiting = false;
  {
    std::lock_guard lock(inner_mutex_);
    waiting = online_ && !outbox_.empty();
  }
  if (waiting) flush();
}

ffi::Ref<ReconnectingSocket> Host::current_socket() {
  std::lock_guard lock(socket_mutex_);
  return socket_;
}

bool Host::settle(ReconnectingSocket* socket, bool ended) {
  std::vector<std::uint64_t> unwritten;
  std::vector<std::uint64_t> written;
  if (socket) {
    auto settled = socket->take_settled();
    unwritten = std::move(settled.unwritten);
    written = std::move(settled.written);
  }
  std::lock_guard lock(inner_mutex_);
  bool left = false;
  for (const std::uint64_t id : written) {
    const auto frame = in_transit_.find(id);
    if (frame == in_transit_.end()) continue;  // reported once already, or the box showed it has it
    // Written is not received: a kept frame waits for the box's receipt, still in the state file.
    if (frame->second.kept()) {
      note_written(frame->second);
      unconfirmed_.emplace(id, std::move(frame->second));
    } else {
      left = true;
    }
    in_transit_.erase(frame);
  }
  if (!written.empty()) trim_answers();
  if (ended) {
    for (const auto& entry : in_transit_) unwritten.push_back(entry.first);
  }
  if (unwritten.empty()) return left;
  std::ranges::sort(unwritten);
  // Back to the front, oldest first.
  for (auto id = unwritten.rbegin(); id != unwritten.rend(); ++id) {
    const auto frame = in_transit_.find(*id);
    if (frame == in_transit_.end()) continue;  // reported once already
    outbox_.push_front(std::move(frame->second));
    in_transit_.erase(frame);
  }
  trim_outbox();
  return left;
}

bool Host::take_receipt(const dc::Frame& frame) {
  const auto receipt = receipt_in(frame);
  if (!receipt) return false;
  std::lock_guard lock(inner_mutex_);
  const std::size_t before = unconfirmed_.size() + in_transit_.size() + outbox_.size();
  // The latest frame written on this connection that the receipt shows the box read: every answer written before
  // it there was read too (a connection delivers in order).
  std::uint64_t read_up_to = 0;
  for (auto& [id, out] : unconfirmed_) {
    if (out.take(*receipt) && out.connection == connection_) read_up_to = std::max(read_up_to, out.written_at);
  }
  std::erase_if(unconfirmed_, [&](const auto& entry) {
    const Outgoing& out = entry.second;
    return out.received() || (out.keep == Keep::answer && out.connection == connection_ && out.written_at < read_up_to);
  });
  // One in transit, or not yet sent again since a hello, is at the box too: it goes no further.
  for (auto entry = in_transit_.begin(); entry != in_transit_.end();) {
    if (entry->second.take(*receipt) && entry->second.received()) {
      entry = in_transit_.erase(entry);
    } else {
      ++entry;
    }
  }
  std::erase_if(outbox_, [&](Outgoing& out) { return out.take(*receipt) && out.received(); });
  return unconfirmed_.size() + in_transit_.size() + outbox_.size() != before;
}

void Host::note_written(Outgoing& frame) {
  frame.connection = connection_;
  frame.written_at = ++written_count_;
}

void Host::trim_answers() {
  // A withdrawal does not take back what the device already answered: the answers keep their place.
  std::size_t answers = 0;
  for (auto entry = unconfirmed_.rbegin(); entry != unconfirmed_.rend(); ++entry)
    if (entry->second.keep == Keep::answer) ++answers;
  std::erase_if(unconfirmed_, [&](const auto& entry) {
    const Outgoing& out = entry.second;
    if (out.keep != Keep::answer) return false;
    // The oldest first, past the bound: the box can ask for the call again.
    if (answers > kKeptAnswers) {
      --answers;
      return true;
    }
    return false;
  });
}

void Host::trim_outbox() {
  while (outbox_.size() > kOutboxLimit) {
    const auto stale = std::ranges::find_if(outbox_, [](const Outgoing& frame) { return frame.stale_later; });
    if (stale == outbox_.end()) return;  // the person's frames and the calls' answers are never dropped
    outbox_.erase(stale);
  }
}

bool Host::box_backlog_full() const {
  // What the box has yet to take: the frames not written and the calls not answered. Stale frames do not count
  // (the outbox's bound drops them first), nor do frames written and waiting for a receipt: a box that sends none
  // would make the device refuse every call for good.
  const auto lasting = [](const Outgoing& frame) { return !frame.stale_later; };
  const std::size_t waiting =
      static_cast<std::size_t>(std::ranges::count_if(outbox_, lasting)) +
      static_cast<std::size_t>(std::ranges::count_if(in_transit_, [&](const auto& e) { return lasting(e.second); })) +
      queued_count_.load() + engine_.state.inflight.size();
  return waiting >= kOutboxLimit;
}

bool Host::refusing_calls() {
  std::lock_guard lock(inner_mutex_);
  return box_backlog_full();
}

void Host::tell_refusing(bool busy) {
  {
    std::lock_guard lock(inner_mutex_);
    if (refusing_ == busy) return;
    refusing_ = busy;
  }
  to_shell([&] { ui_->refusing_calls(busy); });
}

void Host::connection_opened() {
  std::lock_guard lock(inner_mutex_);
  online_ = false;
  ++connection_;
}

void Host::connection_closed() {
  {
    std::lock_guard lock(inner_mutex_);
    online_ = false;
  }
  // The connection's queue is over: what it did not write waits for the next one.
  settle(current_socket().get(), false);
  to_shell([&] { ui_->connection(false); });
}

void Host::on_frame(const std::string& text) {
  const auto host = acting_host();
  if (!host) return;  // no state to act on
  if (host.get() != this) return host->on_frame(text);
  const auto frame = dc::Frame::from_json(text);
  if (!frame) return;
  // What the box shows it has leaves the state; the frame's own handling writes the state after.
  const bool received = take_receipt(*frame);
  try {
    handle_frame(*frame);
  } catch (const KitError& error) {
    // A row of the box's own frame that the disk would not flush is flushed with the next one; the frame is
    // answered all the same, and the socket's reader has no one to tell.
    if (!std::holds_alternative<KitError::Io>(error.value)) throw;
  }
  if (received && std::holds_alternative<dc::frame::Call>(frame->body)) persist();
}

void Host::handle_frame(const dc::Frame& frame) {
  const std::int64_t now = now_seconds();
  if (const auto* challenge = std::get_if<dc::frame::Challenge>(&frame.body)) {
    hello(challenge->nonce, now);
  } else if (const auto* request = std::get_if<dc::frame::ConsentRequest>(&frame.body)) {
    std::optional<dc::VerifiedEvent> grant;
    if (request->request.ceiling_event_json) grant = verified(*request->request.ceiling_event_json);
    apply(locked([&](dc::Agent& a) { return a.on_consent_request(request->request, grant, now); }));
  } else if (const auto* call = std::get_if<dc::frame::Call>(&frame.body)) {
    begin_call(*call, now);
  } else {
    Batch batch = locked([&](dc::Agent& a) { return a.on_frame(frame, now); });
    // A ping changes nothing kept: the whole state is not written again for it.
    if (std::holds_alternative<dc::frame::Ping>(frame.body)) batch.write_state = false;
    apply(batch);
  }
}

void Host::hello(const std::string& nonce, std::int64_t now) {
  std::string auth_event;
  try {
    auth_event = sign_with(*key_, kHttpAuthKind,
                           {{"u", https_of(config_.base_url, kSocketPath)}, {"method", "GET"}, {"challenge", nonce}},
                           now);
  } catch (const KitError&) {
    return;
  }
  const auto health = carrier_health(platform_->permission_health());
  send_hello(dc::Frame{1, dc::frame::Hello{auth_event, config_.agent_version, config_.platform, health}}.to_json());
  // What earlier connections wrote is not known to be at the box: the kept frames still without a receipt go
  // again, first, and the box answers a repeat once.
  settle(current_socket().get(), false);
  bool by_sink = false;
  {
    std::lock_guard lock(sink_mutex_);
    by_sink = sink_ != nullptr;
  }
  dc::Frame head;
  {
    std::lock_guard lock(inner_mutex_);
    online_ = true;
    health_ = health;
    head = engine_.chain_head();
    // A sink has no connections of its own: each hello begins one.
    if (by_sink) ++connection_;
    for (auto frame = unconfirmed_.rbegin(); frame != unconfirmed_.rend(); ++frame) {
      Outgoing& out = frame->second;
      // An answer that went out on kAnswerResends connections after its first goes no more.
      if (out.keep == Keep::answer && out.resent >= kAnswerResends) continue;
      if (out.keep == Keep::answer) ++out.resent;
      outbox_.push_front(std::move(out));
    }
    unconfirmed_.clear();
  }
  flush();
  send(outgoing(head, Origin{}));
  to_shell([&] { ui_->connection(true); });
}

void Host::begin_call(const dc::frame::Call& call, std::int64_t now) {
  // The consent is looked up first: a call under none, or under a withdrawn one, is refused at once, and nothing
  // of the device (not even its paths) is touched for it.
  bool known = false;
  bool busy = false;
  {
    std::lock_guard lock(inner_mutex_);
    if (!acting()) return;
    const auto& held = engine_.state.held;
    const auto it = std::ranges::find_if(held, [&](const dc::Held& h) { return h.consent.consent_id == call.consent_id; });
    known = it != held.end() && !it->revoked;
    busy = box_backlog_full();
  }
  if (known) tell_refusing(busy);
  const dc::CallRequest request{call.call_id, call.consent_id, call.cap,     call.res,    call.session,
                                call.task,    call.view_as,    std::nullopt, std::nullopt};
  if (!known) {
    apply(locked([&](dc::Agent& a) {
      auto begun = a.begin_call(request, now);
      // Refused for certain: no consent, or a withdrawn one.
      auto* effects = std::get_if<dc::agent::Effects>(&begun);
      return effects ? std::move(*effects) : dc::agent::Effects{};
    }));
    return;
  }
  if (busy) {
    // The box may send calls faster than it takes their answers: past the bound a call is answered at once, with
    // nothing run and nothing more kept than its refusal, so that what the box makes wait stays bounded.
    Batch refused = locked([&](dc::Agent& a) {
      return a.refuse_call(request, dc::Refusal("busy", "too much is waiting for the box"), now);
    });
    apply(refused);
    return;
  }
  bool start = false;
  {
    std::lock_guard lock(calls_mutex_);
    // A second call under an id already waiting would be answered twice; the engine drops one already running.
    if (!queued_ids_.insert(call.call_id).second) return;
    queued_calls_.push_back(call);
    ++queued_count_;
    if (call_threads_ < kMaxCallThreads) {
      ++call_threads_;
      start = true;
    }
  }
  if (!start) return;
  try {
    vesk::kit::start_thread([self = shared_from_this()] {
      name_this_thread(kCallThreadName);
      self->call_worker();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to run it: the calls waiting end at once, so that none stays unanswered.
    std::deque<dc::frame::Call> waiting;
    {
      std::lock_guard lock(calls_mutex_);
      --call_threads_;
      if (call_threads_ == 0) {
        waiting = std::move(queued_calls_);
        queued_calls_.clear();
        queued_ids_.clear();
        queued_count_ = 0;
      }
    }
    for (const auto& c : waiting) {
      apply(locked([&](dc::Agent&) {
        dc::agent::Effects out;
        out.push_back(dc::agent::Send{dc::Frame{1, dc::frame::CallRefused{c.call_id, "platform_failed"}}});
        return out;
      }));
    }
  }
}

void Host::call_worker() {
  for (;;) {
    dc::frame::Call call;
    {
      std::lock_guard lock(calls_mutex_);
      if (queued_calls_.empty()) {
        --call_threads_;
        return;
      }
      call = std::move(queued_calls_.front());
      queued_calls_.pop_front();
      --queued_count_;
    }
    // The call is done however it ends; a thread that the shell's runtime ends inside a callback gives its slot up.
    struct Done {
      Host& host;
      const std::string& call_id;
      bool thread_goes_on = false;
      ~Done() {
        std::lock_guard lock(host.calls_mutex_);
        host.queued_ids_.erase(call_id);
        if (!thread_goes_on) --host.call_threads_;
      }
    } done{*this, call.call_id};
    try {
      start_queued(call);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // a shell callback that failed after the call's effects were carried out
    }
    done.thread_goes_on = true;
  }
}

void Host::start_queued(const dc::frame::Call& call) {
  // Resolved here, on the call's own thread: a path that stalls holds up this call only.
  std::optional<std::string> resolved;
  std::optional<std::uint64_t> bound = result_bound(call.cap);
  if (const auto* file = call.res.as<dc::Resource::File>()) {
    if (char* real = ::realpath(file->path.c_str(), nullptr)) {
      resolved = utf8::lossy(real);
      struct stat st {};
      // What a file read can return is the file's size now; a file that grows past it is kept for at its end.
      if (!bound && ::stat(real, &st) == 0 && S_ISREG(st.st_mode)) bound = static_cast<std::uint64_t>(st.st_size);
      std::free(real);
    }
  }
  const auto host = acting_host();
  if (!host) return;
  std::variant<dc::CallPlan, dc::agent::Effects> begun;
  std::uint64_t first_row = 0;
  {
    std::lock_guard lock(host->inner_mutex_);
    if (!host->acting()) return;
    begun = host->engine_.begin_call(dc::CallRequest{call.call_id, call.consent_id, call.cap, call.res, call.session,
                                                     call.task, call.view_as, resolved, bound},
                                     now_seconds());
    std::uint64_t rows = 0;
    if (const auto* effects = std::get_if<dc::agent::Effects>(&begun))
      for (const auto& e : *effects)
        if (std::holds_alternative<dc::agent::Audit>(e)) ++rows;
    first_row = host->home_->next_row.fetch_add(rows);
  }
  if (auto* effects = std::get_if<dc::agent::Effects>(&begun)) {
    Batch refused;
    refused.effects = std::move(*effects);
    refused.first_row = first_row;
    host->apply(refused);  // the row, then the state
    return;
  }
  host->persist();
  host->run_call(std::get<dc::CallPlan>(begun));
}

void Host::run_call(const dc::CallPlan& plan) {
  const std::weak_ptr<Host> weak = weak_from_this();
  CallEnv env{config_.base_url,
              key_.get(),
              platform_.get(),
              [this] {
                std::lock_guard lock(inner_mutex_);
                return engine_.config.deny();
              },
              [weak, id = plan.call_id] {
                const auto self = weak.lock();
                const auto host = self ? self->acting_host() : nullptr;
                if (!host) return false;
                std::lock_guard lock(host->inner_mutex_);
                return host->acting() && host->engine_.call_live(id);
              },
              [weak, id = plan.call_id](std::uint64_t size) -> dc::Check {
                const auto self = weak.lock();
                const auto host = self ? self->acting_host() : nullptr;
                if (!host) return dc::Refusal("revoked", "the agent acts no more");
                std::lock_guard lock(host->inner_mutex_);
                if (!host->acting()) return dc::Refusal("revoked", "the agent acts no more");
                return host->engine_.reserve_result(id, size);
              }};
  // A platform callback that fails outside its declared error ends the call as the platform's failure, so
  // that its consent does not stay in flight.
  dc::CallOutcome outcome{dc::CallOutcome::Failure{"platform_failed"}};
  try {
    outcome = run(env, plan);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  // The engine that holds the call now answers it: this agent's, or the live agent's that took it over.
  const auto host = acting_host();
  if (!host) return;
  Batch finished = host->locked([&](dc::Agent& a) { return a.finish_call(plan.call_id, outcome, now_seconds()); });
  host->apply(finished);
}

void Host::answer(const std::string& request_id, DeviceChoice choice) {
  const auto host = for_person();
  const std::string consent_id = uuid_v4();
  const auto sign = signer();
  Batch batch = host->locked([&](dc::Agent& a) {
    return a.answer(request_id, static_cast<dc::Choice>(choice), consent_id, now_seconds(), sign);
  });
  batch.by_person = true;
  host->apply(batch);
  host->durable();
}

void Host::revoke(const std::string& consent_id) {
  const auto host = for_person();
  const auto sign = signer();
  Batch batch = host->locked([&](dc::Agent& a) { return a.revoke(consent_id, now_seconds(), sign); });
  batch.by_person = true;
  host->apply(batch);
  host->durable();
}

void Host::stop_everything() {
  const auto host = for_person();
  const auto sign = signer();
  Batch batch = host->locked([&](dc::Agent& a) { return a.stop_everything(now_seconds(), sign); });
  batch.by_person = true;
  host->apply(batch);
  host->durable();
}

std::vector<DeviceConsentRow> Host::consents_on_file() {
  std::shared_ptr<StateFolder> home;
  dc::Agent reader;
  {
    std::lock_guard lock(inner_mutex_);
    home = home_;
    reader.config = engine_.config;
  }
  if (!home) return {};
  const auto persisted = read_state(*home->folder);
  if (!persisted) return {};
  reader.state = persisted->agent;
  return consent_rows(reader.live(now_seconds()));
}

std::vector<DeviceConsentRow> Host::live_consents() {
  const auto host = acting_host();
  if (!host) return consents_on_file();  // held: what the folder holds now
  if (host.get() != this) return host->live_consents();
  std::lock_guard lock(inner_mutex_);
  return consent_rows(engine_.live(now_seconds()));
}

bool Host::kill_switch_visible() {
  std::lock_guard lock(inner_mutex_);
  return engine_.kill_switch_visible(now_seconds());
}

void Host::report_health() {
  auto health = carrier_health(platform_->permission_health());
  {
    std::lock_guard lock(inner_mutex_);
    if (health == health_) return;
    health_ = health;
  }
  send(outgoing(dc::Frame{1, dc::frame::Health{std::move(health)}}, Origin{}));
}

bool Host::is_online() {
  {
    std::lock_guard lock(inner_mutex_);
    if (!online_) return false;
  }
  std::lock_guard lock(socket_mutex_);
  return socket_ && socket_->is_connected();
}

void Host::attach_sink(std::shared_ptr<FrameSink> sink) {
  {
    std::lock_guard lock(sink_mutex_);
    sink_.swap(sink);
  }
  // The sink replaced is let go here, with no lock held: its free entry is the shell's code, which may hand the
  // agent a frame or wait for a thread that does.
  sink.reset();
  {
    std::lock_guard lock(inner_mutex_);
    online_ = true;
  }
  flush();
}

bool Host::send_hello(const std::string& text) {
  std::shared_ptr<FrameSink> sink;
  {
    std::lock_guard lock(sink_mutex_);
    sink = sink_;
  }
  // Called with no lock held: a sink that hands the agent a frame from inside send must not meet its own lock. Once
  // the agent stopped, the hello is not sent.
  if (sink) {
    bool sent = false;
    to_shell([&] { sent = sink->send(text); });
    return sent;
  }
  std::lock_guard lock(socket_mutex_);
  return socket_ ? socket_->send(text) : false;
}

bool Host::raw_send(Outgoing& frame) {
  std::shared_ptr<FrameSink> sink;
  {
    std::lock_guard lock(sink_mutex_);
    sink = sink_;
  }
  // Noted before the carrier has it, so that no state written meanwhile misses it (and since a sink may hand the
  // agent the box's receipt from inside send): a frame for the socket in transit, a kept frame for the sink
  // waiting for its receipt, as taken by the sink is written.
  std::map<std::uint64_t, Outgoing>* noted = sink ? &unconfirmed_ : &in_transit_;
  const bool note = !sink || frame.kept();
  std::uint64_t id = 0;
  std::string text;
  {
    std::lock_guard lock(inner_mutex_);
    if (note) {
      id = next_frame_++;
      text = frame.text;
      if (sink) note_written(frame);
      noted->emplace(id, std::move(frame));
      if (sink) trim_answers();
    }
  }
  bool taken = false;
  if (sink) {
    // Called with no lock held: a sink that hands the agent a frame from inside send must not meet its own lock.
    // Once the agent stopped, the sink is not handed the frame, which waits in the state file.
    to_shell([&] { taken = sink->send(note ? text : frame.text); });
  } else {
    std::lock_guard lock(socket_mutex_);
    taken = socket_ && socket_->send_tracked(id, text);
  }
  if (taken && !sink) {
    // What the socket wrote is taken in now and then, not only on the clock: a flood of pings answered between two
    // ticks would otherwise keep a note of every pong.
    bool many = false;
    {
      std::lock_guard lock(inner_mutex_);
      many = in_transit_.size() >= kSettleEvery;
    }
    if (many) settle(current_socket().get(), false);
  }
  if (taken || !note) return taken;
  std::lock_guard lock(inner_mutex_);
  const auto left = noted->find(id);
  // Not there any more: the socket stopped meanwhile and the frame went back to the outbox with the others, or
  // the box showed it has it.
  if (left == noted->end()) return true;
  frame = std::move(left->second);
  noted->erase(left);
  return false;
}

void Host::send(Outgoing frame) {
  bool online = false;
  {
    std::lock_guard lock(inner_mutex_);
    online = online_;
  }
  if (online && raw_send(frame)) return;
  queue(std::move(frame));
}

void Host::queue(Outgoing frame) {
  std::lock_guard lock(inner_mutex_);
  outbox_.push_back(std::move(frame));
  trim_outbox();
}

void Host::flush() {
  send_outbox();
  persist();
}

bool Host::send_waiting() {
  {
    std::lock_guard lock(inner_mutex_);
    if (!online_) return false;
  }
  return send_outbox();
}

bool Host::send_outbox() {
  bool sent = false;
  for (;;) {
    Outgoing frame;
    {
      std::lock_guard lock(inner_mutex_);
      if (outbox_.empty()) break;
      frame = std::move(outbox_.front());
      outbox_.pop_front();
    }
    const bool leaves = !frame.kept();
    if (!raw_send(frame)) {
      std::lock_guard lock(inner_mutex_);
      outbox_.push_front(std::move(frame));
      break;
    }
    sent = sent || leaves;
  }
  return sent;
}

bool Host::persist() {
  settle(current_socket().get(), false);
  std::uint64_t number = 0;
  dc::AgentState state;
  std::deque<Outgoing> frames;                              // kept frames stand by their files, without their texts
  std::vector<std::pair<std::uint64_t, std::string>> new_files;  // kept frames whose files are not written yet
  std::shared_ptr<StateFolder> home;
  {
    std::lock_guard lock(inner_mutex_);
    if (!acting()) return true;  // nothing of this agent's to write
    home = home_;
    trim_answers();
    number = home->next_snapshot++;
    state = engine_.state;
    std::set<std::uint64_t> on_disk;
    {
      std::lock_guard files(home->state_write_mutex);
      on_disk = home->files_on_disk;
    }
    const auto add = [&](Outgoing& frame) {
      if (!frame.kept()) {
        frames.push_back(frame);
        return;
      }
      if (frame.file == 0) frame.file = home->next_file++;
      if (!on_disk.contains(frame.file)) new_files.emplace_back(frame.file, frame.text);
      // What the state file keeps of it: its text and receipts stay with the frame.
      std::string text = std::move(frame.text);
      auto parts = std::move(frame.parts);
      frames.push_back(frame);
      frame.text = std::move(text);
      frame.parts = std::move(parts);
    };
    // The frames written or in transit were taken before those still waiting, in the order they were taken.
    auto written = unconfirmed_.begin();
    auto sending = in_transit_.begin();
    while (written != unconfirmed_.end() || sending != in_transit_.end()) {
      const bool first =
          sending == in_transit_.end() || (written != unconfirmed_.end() && written->first < sending->first);
      add(first ? (written++)->second : (sending++)->second);
    }
    for (auto& frame : outbox_) add(frame);
  }
  const std::string text = persisted_text(state, frames);
  std::lock_guard lock(home->state_write_mutex);
  // A snapshot older than the one on disk would take the file back in time; the newer one holds this one's.
  if (home->last_snapshot_written && number < *home->last_snapshot_written) return true;
  try {
    // Each kept frame's file once, flushed before the first state that names it, whose own flush of the folder
    // keeps its name: the state never names a file that is not whole on the disk. A name is never used twice, so
    // a file cut short by a crash is one no state names.
    for (const auto& [file, frame_text] : new_files) {
      if (home->files_on_disk.contains(file)) continue;
      write_frame_file(*home->folder, frame_file_name(file), frame_text);
      home->files_on_disk.insert(file);
    }
    home->folder->write_atomic(kStateFile, text, 0600, state_path());
  } catch (const KitError& e) {
    const auto* io = std::get_if<KitError::Io>(&e.value);
    home->last_write_error = io ? io->detail : state_path() + ": the state could not be written";
    home->write_failed = true;  // the clock writes it again
    return false;
  }
  home->last_snapshot_written = number;
  home->write_failed = false;
  // The files of frames that left: the state on disk names them no more. One that a power cut brings back is
  // named by no state, and goes when the folder is next taken.
  std::set<std::uint64_t> named;
  for (const auto& frame : frames)
    if (frame.file) named.insert(frame.file);
  std::vector<std::string> gone;
  for (auto file = home->files_on_disk.begin(); file != home->files_on_disk.end();) {
    if (named.contains(*file)) {
      ++file;
      continue;
    }
    gone.push_back(frame_file_name(*file));
    file = home->files_on_disk.erase(file);
  }
  if (!gone.empty()) home->folder->remove_each(gone);
  return true;
}

void Host::append_audit(std::uint64_t number, const dc::Row& row) {
  // The row takes its place in the order whatever happens, so that no later row waits behind it.
  std::string line;
  try {
    line = json::to_text(row) + "\n";
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    line.clear();  // skipped, as a row that cannot be written is
  }
  std::shared_ptr<StateFolder> home;
  {
    std::lock_guard lock(inner_mutex_);
    home = home_;
  }
  if (!home) return;  // no row is made without the folder
  append_in_order(*home, number, std::move(line));
}

void Host::flush_audit() {
  std::shared_ptr<StateFolder> home;
  {
    std::lock_guard lock(inner_mutex_);
    home = home_;
  }
  if (!home) return;
  if (const int error = flush_rows(*home)) throw KitError{KitError::Io{audit_path() + ": " + std::strerror(error)}};
}

void Host::apply_one(const dc::agent::Effect& effect, std::uint64_t row) {
  if (const auto* send_it = std::get_if<dc::agent::Send>(&effect)) {
    send(outgoing(send_it->frame, Origin{}));
  } else if (const auto* show = std::get_if<dc::agent::ShowPrompt>(&effect)) {
    to_shell([&] { ui_->show_prompt(show->request_id, device_prompt(show->view)); });
  } else if (const auto* dismiss = std::get_if<dc::agent::DismissPrompt>(&effect)) {
    to_shell([&] { ui_->dismiss_prompt(dismiss->request_id); });
  } else if (const auto* kill = std::get_if<dc::agent::KillSwitch>(&effect)) {
    to_shell([&] { ui_->kill_switch(kill->visible); });
  } else if (const auto* audit = std::get_if<dc::agent::Audit>(&effect)) {
    append_audit(row, audit->row);
  }
}

void Host::apply(const Batch& batch) {
  // Every effect is carried out even when one before it failed: a frame not sent or an audit row not written
  // would leave the server waiting and every later row held behind the missing one.
  std::uint64_t row = batch.first_row;
  std::exception_ptr first_failure;
  const auto attempt = [&](const auto& step) {
    try {
      step();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  };
  if (!batch.write_state) {  // a ping: its pong goes out at once, and nothing of the state changed
    for (const auto& effect : batch.effects) attempt([&] { apply_one(effect, 0); });
    if (first_failure) std::rethrow_exception(first_failure);
    return;
  }
  // What the batch shows the person or tells the server (a prompt closed, the kill switch, a consent's reply, a
  // withdrawal, a call's result) comes after what it changed is kept: its audit rows in the log, then its state,
  // its frames waiting in the state's outbox, in the state file. So a shell that exits from inside one of those
  // callbacks keeps the answer or the withdrawal it was shown; a frame sent just before such an exit goes out again
  // after it, as any frame of the outbox may.
  bool sent = false;
  for (const auto& effect : batch.effects) {
    if (std::holds_alternative<dc::agent::Audit>(effect)) {
      attempt([&] { apply_one(effect, row); });
      ++row;
    } else if (const auto* out = std::get_if<dc::agent::Send>(&effect)) {
      queue(outgoing(out->frame, origin_in(batch, out->frame)));
    }
  }
  // The rows on the disk before the state that counts them: a power cut then loses no row the state holds.
  if (row != batch.first_row) attempt([&] { flush_audit(); });
  persist();
  for (const auto& effect : batch.effects) {
    if (std::holds_alternative<dc::agent::Audit>(effect)) continue;
    if (std::holds_alternative<dc::agent::Send>(effect)) {
      attempt([&] { sent = send_waiting() || sent; });
    } else {
      attempt([&] { apply_one(effect, 0); });
    }
  }
  if (sent) persist();  // what went out and is done once written leaves the file
  if (first_failure) std::rethrow_exception(first_failure);
}

dc::AgentState Host::engine_state() {
  std::lock_guard lock(inner_mutex_);
  return engine_.state;
}

std::vector<std::string> Host::outbox() {
  std::lock_guard lock(inner_mutex_);
  std::vector<std::string> out;
  for (const auto& frame : outbox_) out.push_back(frame.text);
  return out;
}

std::size_t Host::calls_under_way() {
  std::lock_guard lock(inner_mutex_);
  return queued_count_.load() + engine_.state.inflight.size();
}

std::vector<std::string> Host::awaiting_receipt() {
  std::lock_guard lock(inner_mutex_);
  std::vector<std::string> out;
  for (const auto& entry : unconfirmed_) out.push_back(entry.second.text);
  return out;
}

}  // namespace vesk::kit::device_agent
