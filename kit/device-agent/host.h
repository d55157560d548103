// What the device agent's threads share: the engine and its outbox under the inner lock, the socket and the
// sink under their own locks, and the state folder with the ordered writers of the state file and the audit log.
// The shell's handle and running calls hold it strongly; the clock thread and the socket's listener hold it weakly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/device-agent/device_agent.api.h"
#include "kit/device-agent/receipts.h"
#include "kit/device-caps/agent.h"
#include "kit/ffi/object.h"
#include "kit/files/folder.h"
#include "kit/net/reconnecting_socket.h"
#include "kit/nostr/signer.h"
#include "kit/process/listener_gate.h"

namespace vesk::kit::device_agent {

// The engine's effects with the number of their first audit row; rows are numbered as the engine makes them.
struct Batch {
  device_caps::agent::Effects effects;
  std::uint64_t first_row = 0;
  bool write_state = true;  // false when the operation changes nothing of the state (a ping)
  bool by_person = false;   // the person's act: its frames wait for the box's receipt of all of it
};

// The clock thread's wake-up: set by stop and by the agent's end.
struct ClockSignal {
  std::mutex mutex;
  std::condition_variable wake;
  bool ended = false;
  void end();
};

// The state file's content: the engine's state and the frames the box does not have yet, oldest first (those
// written and waiting for the box's receipt, then those not written). A kept frame is stored in a file of its own,
// "device-agent-frame-N.json", written once, and the state file names it with what the agent keeps of it; the other
// frames stand in the state file as their texts, as every frame did in files of earlier versions, which still read.
struct Persisted {
  device_caps::AgentState agent;
  std::deque<std::string> outbox;  // the frames' texts
  std::deque<Outgoing> frames;     // the same frames, with what the agent keeps of each
};

// The name of the file that holds kept frame `number`, and the number a name gives (none for other names).
std::string frame_file_name(std::uint64_t number);
std::optional<std::uint64_t> frame_file_number(std::string_view name);

class Host;

// The state folder, opened once and shared by every agent on it in this process (found by the folder's identity):
// one live agent at a time, the lock file that keeps agents of other processes waiting, and the ordered writers of
// the state file and the audit log, whose numbering runs on from one agent to the next.
struct StateFolder {
  explicit StateFolder(std::shared_ptr<Folder> opened) : folder(std::move(opened)) {}

  const std::shared_ptr<Folder> folder;

  // "State folder": the owner lock and the live agent. Every agent on the folder that is not acting takes it, so
  // it is never held while waiting for the folder's lock (nor for anything else another process may hold).
  std::mutex mutex;
  std::optional<Folder::FileLock> owner;  // held while this process keeps an agent on the folder
  std::weak_ptr<Host> live;               // the one agent that acts; any earlier one was taken over

  std::atomic<std::uint64_t> next_row{0};       // the number of the next audit row an engine makes
  std::atomic<bool> write_failed{false};        // the last state write failed: the clock writes it again
  std::atomic<std::uint64_t> next_snapshot{0};  // the number of the next state snapshot
  std::atomic<std::uint64_t> next_file{1};      // the number of the next kept frame's file

  // The state file's writer: snapshots one at a time, none older than the last written.
  std::mutex state_write_mutex;
  std::optional<std::uint64_t> last_snapshot_written;
  std::string last_write_error;  // the failed write's detail, naming the state file
  std::set<std::uint64_t> files_on_disk;  // the kept frames' files written (or found) and not yet removed

  // The audit log's writer: rows in chain order; a row whose predecessor is late waits here.
  std::mutex audit_mutex;
  std::uint64_t next_row_to_write = 0;
  std::map<std::uint64_t, std::string> rows_waiting;
  bool rows_unflushed = false;    // rows appended since the log was last flushed to the disk
  bool log_name_flushed = false;  // the log's name flushed into the folder by this process
};

// The lock file that one process holds for its agents on a state folder.
inline constexpr char kOwnerLockFile[] = "device-agent.lock";
// How long the person's withdrawals and answers wait for another process's agent to free the folder.
inline constexpr std::chrono::milliseconds kFolderWait{3000};
// The most calls of one agent that run at once; the others wait for a free thread.
inline constexpr std::size_t kMaxCallThreads = 4;

class Host : public std::enable_shared_from_this<Host> {
 public:
  Host(ffi::Ref<DeviceKey> key, DeviceAgentConfig config, std::shared_ptr<DevicePlatform> platform,
       std::shared_ptr<DeviceAgentUi> ui);
  ~Host();

  // Takes the state folder: the state of a live agent on it in this process (which then acts no more), else the
  // state file. Called once, right after the host is made. The gap row a state file ahead of the log needs is
  // appended once this agent acts, as its first row, with the state folder's mutex released: its wait for the
  // folder's lock holds up no other agent taking the folder or reading its state, only the rows made after it.
  void claim();

  bool start();
  // No call of the ui or the sink begins once it has returned; one under way on another thread is waited for up to
  // listener_wait() (200 ms) in all, and may end after.
  void stop();
  void on_frame(const std::string& text);
  // The person's acts: carried out by the agent acting on the folder (this one, or the one that took it over),
  // their audit rows flushed to the log and then the state in the state file before they return. Throw
  // KitError::Timeout while another process keeps the folder past kFolderWait, KitError::Io naming the state file
  // when it cannot be read or written, or the audit log when its rows cannot be flushed.
  void answer(const std::string& request_id, DeviceChoice choice);
  void revoke(const std::string& consent_id);
  void stop_everything();
  std::vector<DeviceConsentRow> live_consents();
  bool kill_switch_visible();
  void report_health();
  bool is_online();
  std::string device_npub() const { return key_->npub(); }
  void attach_sink(std::shared_ptr<FrameSink> sink);
  void tick();

  // The socket's listener.
  void connection_opened();
  void connection_closed();

  // Internal operations, shared with the call threads.
  void apply(const Batch& batch);
  void send(Outgoing frame);
  void send(const std::string& text) { send(outgoing(text, engine_.device_actor())); }
  // Hands a frame to the sink or the socket; false when neither took it. A frame the socket took stays in the
  // state file, in transit, until the socket wrote it; one it could not write returns to the outbox's front. A
  // written frame that is kept (receipts.h) stays in the state file until the box shows it has it, and goes again
  // after every hello until then.
  // Takes the frame when it returns true, and leaves it as it was otherwise.
  bool raw_send(Outgoing& frame);
  // The hello, past the outbox: it belongs to its connection and is dropped with it.
  bool send_hello(const std::string& text);
  void flush();
  void queue(Outgoing frame);  // into the outbox, not sent
  // From the outbox's front, as far as the connection takes the frames; whether one that is done once written
  // (not kept until the box's receipt) went.
  bool send_outbox();
  bool send_waiting();  // the same, once the connection is through its hello
  // Flushes the outbox while online and frames wait (the clock, and the socket once its full queue drained).
  void resume_waiting();
  // Writes the state file; false when the write failed (the clock then writes it again).
  bool persist();

  // Tests: the engine's state, the frames not written and those written and waiting for the box's receipt, read
  // under the inner lock.
  device_caps::AgentState engine_state();
  std::vector<std::string> outbox();
  std::vector<std::string> awaiting_receipt();
  // Tests: the calls waiting for a thread or running.
  std::size_t calls_under_way();
  // Whether a further call is refused "busy" now.
  bool refusing_calls();
  std::string state_path() const;
  std::string audit_path() const;

 private:
  template <class Op>
  Batch locked(Op&& op);
  void hello(const std::string& nonce, std::int64_t now);
  void begin_call(const device_caps::frame::Call& call, std::int64_t now);
  // A call thread's work: the queued calls one after another, each resolved, begun and run.
  void call_worker();
  void start_queued(const device_caps::frame::Call& call);
  void run_call(const device_caps::CallPlan& plan);
  // The agent that acts on this folder now: this one, or the live agent that took it over; a held agent tries
  // the folder again first. None while the folder is not this process's to act on.
  std::shared_ptr<Host> acting_host();
  // acting_host, waiting up to kFolderWait for another process's agent; throws as the person's acts do.
  std::shared_ptr<Host> for_person();
  // Throws KitError::Io naming the state file unless the state was written.
  void durable();
  // After a later agent took this one's state over: its socket stops and the person sees it offline. Gives the
  // frames it still held (those its socket did not write first), oldest first, for the live agent to send.
  std::deque<Outgoing> taken_over();
  // What the socket did with the frames in transit: the written ones leave the state (a kept one then waits for
  // its receipt), the unwritten ones return to the outbox's front. `ended` (the socket stopped): every frame not
  // known written returns. True when a frame left the state (its file is then worth writing again).
  bool settle(ReconnectingSocket* socket, bool ended);
  // An inbound frame that shows the box has kept frames: they leave the state. True when any did.
  bool take_receipt(const device_caps::Frame& frame);
  // Under the inner lock: a frame the carrier wrote on the current connection.
  void note_written(Outgoing& frame);
  // Under the inner lock: the kept answers written past kKeptAnswers go, oldest first.
  void trim_answers();
  // Tells the shell when the device begins or stops refusing calls "busy".
  void tell_refusing(bool busy);
  // What one inbound frame does; throws KitError::Io when its audit rows could not be flushed.
  void handle_frame(const device_caps::Frame& frame);
  // Under the inner lock: more frames wait than the outbox's bound, and a stale one (receipts.h) can go.
  void trim_outbox();
  // Under the inner lock: what the box has yet to take (frames of every kind, calls waiting and running) reaches
  // the bound, so a further call is refused "busy" at once.
  bool box_backlog_full() const;
  // Under the inner lock: the kept frames written and waiting for a receipt, then those not written, as texts.
  std::deque<Outgoing> take_frames_for_box();
  ffi::Ref<ReconnectingSocket> current_socket();
  // What this device allows as the state file holds it, for an agent that does not act on it.
  std::vector<DeviceConsentRow> consents_on_file();
  device_caps::EventSigner signer() const;
  void append_audit(std::uint64_t number, const device_caps::Row& row);
  // flush_rows of the state folder; throws KitError::Io naming the audit log when the flush failed.
  void flush_audit();
  // One effect; `row` is the number of an audit row.
  void apply_one(const device_caps::agent::Effect& effect, std::uint64_t row);
  // Under the inner lock or before the host is shared: whether this agent may act on its state.
  bool acting() const { return !state_unreadable_ && !taken_over_; }
  // Opens the state folder, takes its owner lock and the state (`claim`'s work); false while it cannot.
  bool take_folder();
  // The state file's content (fresh for a missing or malformed file); none when it is there but cannot be read.
  std::optional<Persisted> read_state(const Folder& folder) const;
  // Takes a read state into the engine and the outbox; under the inner lock, or before the agent is shared. A
  // state read from the file has the calls of a dead process settled; one handed over in this process keeps its
  // calls in flight, their threads answering through the live agent.
  void take_state(Persisted persisted, bool from_file);
  // Notes the kept frames' files a state read from the folder names, and removes those it does not name.
  void take_frame_files(StateFolder& home, const Persisted& persisted);
  // Whether the state was read; while it was not, reads the file again.
  bool state_readable();

  // Every call of the shell's ui and sink, on whichever thread: none once the agent stopped (the frame a sink did
  // not get waits in the outbox).
  template <class Call>
  void to_shell(Call&& call) {
    to_shell_gate_.pass(std::forward<Call>(call));
  }

  const ffi::Ref<DeviceKey> key_;
  const DeviceAgentConfig config_;
  const std::shared_ptr<DevicePlatform> platform_;
  const std::shared_ptr<DeviceAgentUi> ui_;
  // Shut by stop, which waits for a call under way through it a short bound only (kit/process/listener_gate.h).
  ListenerGate to_shell_gate_;

  // The inner lock.
  std::mutex inner_mutex_;
  device_caps::Agent engine_;
  std::deque<Outgoing> outbox_;
  // Frames the socket took and has not reported written, by their number, oldest first: the state file keeps them
  // before the outbox.
  std::map<std::uint64_t, Outgoing> in_transit_;
  // Kept frames written (by the socket, or taken by the sink) and waiting for the box's receipt, by their number:
  // the state file keeps them with those in transit, in number order; every hello sends them again.
  std::map<std::uint64_t, Outgoing> unconfirmed_;
  std::uint64_t next_frame_ = 1;
  std::uint64_t connection_ = 0;     // the socket's connections (or the sink's hellos) so far
  std::uint64_t written_count_ = 0;  // the frames written so far, in the order they were
  bool refusing_ = false;            // calls were last refused "busy" (and the shell told so)
  std::vector<device_caps::Permission> health_;
  bool online_ = false;
  // Under the inner lock: a later agent on the folder took this one's state over; it acts and writes no more.
  bool taken_over_ = false;
  std::shared_ptr<StateFolder> home_;  // set once the folder is opened and owned

  std::mutex socket_mutex_;
  ffi::Ref<ReconnectingSocket> socket_;

  std::mutex sink_mutex_;
  std::shared_ptr<FrameSink> sink_;

  // The calls waiting for a thread, and the threads running calls.
  std::mutex calls_mutex_;
  std::deque<device_caps::frame::Call> queued_calls_;
  std::atomic<std::size_t> queued_count_{0};  // queued_calls_.size(), read under the inner lock alone
  std::set<std::string> queued_ids_;
  std::size_t call_threads_ = 0;

  bool start_clock();

  std::atomic<bool> stopped_{false};
  std::atomic<bool> clock_running_{false};
  std::atomic<bool> start_wanted_{false};  // started while another process held the folder
  std::atomic<bool> started_{false};
  const std::shared_ptr<ClockSignal> clock_ = std::make_shared<ClockSignal>();

  // Under the inner lock: the state is not this agent's to act on yet: its file is there but could not be read,
  // the folder could not be opened, or an agent of another process holds it. Until then the engine takes no
  // operation (so it makes no audit row), nothing connects and the file is never written over.
  bool state_unreadable_ = false;
  // Under the inner lock, while the state is not this agent's: another process's agent holds the folder.
  bool held_by_other_ = false;
};

// The engine's state with the calls of an earlier process settled: their calls stay charged (they may have
// run), nothing is in flight.
void settle_dead_calls(device_caps::AgentState& state);

// Brings the state's local chain and the audit log together when a folder is taken from its files: a log ahead
// of the state (a process killed between the row and the state) gives the state its head; a state ahead of the
// log (rows lost, the whole log among them: a log missing, or without one whole row, under a state with a head)
// goes on from the log's head, or from a new chain, through one explicit gap row, whose line is returned for the
// caller to append as the next row (a row that then cannot be written is skipped, as any other). A log that is
// there but cannot be read is left alone. Takes no lock.
std::optional<std::string> reconcile_log(const Folder& folder, device_caps::Chain& local, const std::string& actor,
                                         std::int64_t now);

// Appends one line to the audit log under the folder's lock. A tail that is not a whole line (a crash or a full
// disk in the middle of a row) is first cut back to the last line feed, or closed with one when it cannot be cut,
// so it costs only itself; half of this line written is taken back. False when the line was not written whole.
bool append_line(const Folder& folder, std::string_view line);

// Flushes the rows appended to the folder's log since its last flush to the disk, and the log's name into the
// folder the first time: 0, or the errno of the flush that failed.
int flush_rows(StateFolder& home);

// The state file's text {"agent":…,"outbox":[…]}, and its reading (none when it does not read).
std::string persisted_text(const device_caps::AgentState& state, const std::deque<std::string>& outbox);
// The same with kept frames named by their files (a frame whose `file` is 0 stands as its text).
std::string persisted_text(const device_caps::AgentState& state, const std::deque<Outgoing>& frames);
// `read_frame` gives a kept frame's file's text (none when it is gone: the frame is left out); `device_actor` is
// the actor of the device's own rows, for frames of files that kept only their texts.
std::optional<Persisted> read_persisted(std::string_view text,
                                        const std::function<std::optional<std::string>(std::uint64_t)>& read_frame,
                                        const std::string& device_actor);
// The state file's text alone: kept frames stored in files of their own are left out.
std::optional<Persisted> read_persisted(std::string_view text);
// The state file of a state folder with its kept frames' files, as a fresh agent reads it (tests).
std::optional<Persisted> read_persisted_at(const std::string& state_dir);

}  // namespace vesk::kit::device_agent
