// PrincipalVoiceOutbox: a principal's recordings, sealed at once and kept as two files each in the folder
// "voice-outbox" (<rid>.bin, the sealed payload; <rid>.json, the record) until a delivery pass gets their words
// into a chat: a presigned slot, the upload of the sealed bytes, and the delivery of the public URL and key. The
// shell drives the passes; the outbox keeps no timer and starts no thread. The folder is opened once and every
// file step goes through it; the file work runs under the folder's lock, and passes over one folder run one at a
// time, in this process and across processes, so a recording is never uploaded and delivered twice by passes that
// overlap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/ffi/object.h"
#include "kit/files/folder.h"
#include "kit/net/authed_http.h"
#include "src/error.h"
#include "src/principal/principal_chat.h"
#include "src/principal/principal_voice_outbox.api.h"

namespace kestrin {

namespace voice_outbox {

inline constexpr char kFolder[] = "voice-outbox";
inline constexpr std::int64_t kMaxAgeMs = 1'800'000;
inline constexpr std::int64_t kBackgroundGraceMs = 600'000;
// A payload or temporary file that no record names is removed by a pass once it is this old by the pass's clock
// and by this device's own (which stamped the file): by then no queue of any process is still writing it.
inline constexpr std::int64_t kLeftoverAgeMs = 3'600'000;
inline constexpr char kTooOldWords[] = "Not sent: it waited too long. Say it again.";
inline constexpr char kGoneWords[] = "Not sent: the recording is gone. Say it again.";
inline constexpr char kLaunchTarget[] = "launch";

// The fixture wire: every call fails with KestrinError::Network "fixture".
class Offline final : public VoiceWire {
 public:
  Presigned presign(std::string_view target, std::string_view rid) const override;
  void put(std::string_view url, const std::vector<std::uint8_t>& bytes) const override;
  std::optional<std::string> deliver(const std::optional<std::string>& session, std::string_view public_url,
                                     std::string_view key_b64, std::string_view rid) const override;
};

// What a pass concludes for one recording.
struct SendVerdict {
  struct Delivered {
    std::string session;  // empty when the server named none for a new chat
  };
  struct NothingHeard {};
  struct Dead {
    std::string words;
  };
  struct Wait {
    std::optional<std::string> words;
  };
  std::variant<Delivered, NothingHeard, Dead, Wait> value;
};

// The verdict for a refused presign or delivery.
SendVerdict refused(const KestrinError& error);

// Whether a text is a request id as app::rid makes them: exactly 32 characters of 0-9a-f. Nothing else names a
// recording, so no caller's text or file's content ever reaches a path outside the folder.
bool is_rid(std::string_view text) noexcept;

// Whether more than `limit` ms (limit >= 0) lie from `then` to `now`; exact for any two values a file may hold.
bool more_than_since(std::int64_t now, std::int64_t then, std::int64_t limit) noexcept;

// The record of a record file's text, when it reads and its rid is a request id equal to `name` (the file name
// without ".json"); none otherwise.
std::optional<VoiceSend> read_record(std::string_view text, std::string_view name);

// The lock file whose holder runs the folder's one pass; no record and no leftover by its name.
inline constexpr char kPassLock[] = "pass.lock";

}  // namespace voice_outbox

class PrincipalVoiceOutbox final : public vesk::kit::ffi::Object {
 public:
  static vesk::kit::ffi::Ref<PrincipalVoiceOutbox> create(std::string base_url, std::string files_dir,
                                                          std::shared_ptr<vesk::kit::TokenSource> token);
  static vesk::kit::ffi::Ref<PrincipalVoiceOutbox> fixture(std::string files_dir);
  // The outbox over "voice-outbox" in `files_dir` and the given wire.
  static vesk::kit::ffi::Ref<PrincipalVoiceOutbox> with_wire(const std::filesystem::path& files_dir,
                                                             std::shared_ptr<const VoiceWire> wire);

  PrincipalVoiceOutbox(std::filesystem::path dir, std::shared_ptr<const VoiceWire> wire);
  // Records on the disk what the server took and was not yet told (see flush) before it lets go.
  ~PrincipalVoiceOutbox() override;

  VoiceSend queue(const std::optional<std::string>& session, const std::vector<std::uint8_t>& audio,
                  std::int64_t duration_ms, std::int64_t now_ms) const;
  // One pass. A recording the server took is reported Delivered (or NothingHeard) once that is on the disk: its
  // files removed, or, when the removal cannot be finished now (the folder's lock held past its bound, a refused
  // flush), a mark `<rid>.delivered` made and flushed without the lock, which every pass of every process and every
  // later object honours (the recording is never listed, counted or sent again) and the next pass's removal
  // clears. When neither can be done the outcome is held back and told by the first later pass that records it;
  // until then the recording stays counted, and no pass of any process sends anything from the folder (this object
  // keeps the pass lock). `remaining` counts what the folder holds, without its lock when another holds it; when
  // the pass could not look at the folder at all, the count of the last look (1 before any), never a 0 it did not
  // see.
  VoiceFlush flush(std::int64_t now_ms) const;
  std::vector<VoiceSend> pending() const;
  // Removes the recording's files and flushes the folder; KestrinError::Io when the lock cannot be taken within
  // its bound or the removal or the flush fails (the recording may then come back after a power cut).
  void discard(const std::string& rid) const;
  std::string payload_path(const std::string& rid) const;
  void upload_started(const std::string& rid, std::int64_t now_ms) const;
  void upload_finished(const std::string& rid, std::uint16_t status) const;

 private:
  // The outbox's folder, opened at its first use (made when `make`) and kept; none when it is not there.
  // KestrinError::Io naming the folder when it cannot be opened or made.
  std::shared_ptr<vesk::kit::Folder> folder(bool make) const;
  std::filesystem::path payload_file(std::string_view rid) const;
  // Writes the record to <rid>.json atomically; KestrinError::Io (or Json) when that fails.
  void save(const vesk::kit::Folder& dir, const VoiceSend& record) const;
  // Rewrites the record only while its file exists; a failed write is ignored.
  void store(const VoiceSend& record) const;
  // Deletes <rid>.bin, then <rid>.json, then its delivered mark, and flushes the folder: errno of the step that
  // failed, 0 when all are gone for good. forget does it under the lock and throws KestrinError::Io naming the
  // folder on failure.
  int remove(const vesk::kit::Folder& dir, std::string_view rid) const;
  void forget(std::string_view rid) const;
  // After the server took a recording: its files removed, or its mark made; false when neither can be done.
  bool record_delivery(std::string_view rid) const;
  // The taken recording's outcome added once its delivery is recorded; else held back (keeping the pass lock
  // `turn`), and false: the pass ends.
  bool taken(const VoiceSend& record, VoiceSendOutcome outcome, std::vector<VoiceSendOutcome>& outcomes,
             std::optional<vesk::kit::Folder::FileLock>& turn) const;
  // Records the deliveries held back, adding their outcomes; false when some are still not recorded. Lets the pass
  // lock go once none are.
  bool settle_owed(std::vector<VoiceSendOutcome>& outcomes) const;
  // Whether the delivery of `rid` is held back, its outcome not yet told.
  bool is_owed(std::string_view rid) const;
  // Under the lock: removes every recording marked delivered, with its mark.
  void settle_marked(const vesk::kit::Folder& dir) const;
  // The names of what a recording without a record may have left: <rid>.bin and the temporary files.
  static std::vector<std::string> unrecorded_names(std::string_view rid);
  // Under the folder's lock: every file of a recording whose queue failed, the record included, and the folder
  // flushed.
  void remove_recording(const vesk::kit::Folder& dir, std::string_view rid) const;
  // Under the lock: removes the leftovers of recordings that have no record and were last written more than
  // kLeftoverAgeMs before `now_ms` and before this device's clock (a failed queue, a crash between the payload and
  // its record).
  void sweep(const vesk::kit::Folder& dir, std::int64_t now_ms) const;
  // The kept records, oldest first (ties by rid); call with the lock held.
  std::vector<VoiceSend> read_all(const vesk::kit::Folder& dir) const;
  // The record kept under a request id, when its file reads; call with the lock held.
  std::optional<VoiceSend> read_one(const vesk::kit::Folder& dir, std::string_view rid) const;
  // Under the lock: applies `change` to the kept record of `rid` and saves it; a failed save is ignored.
  template <class Change>
  void edit(std::string_view rid, Change change) const;
  // The records that are not dead, counted under the lock when it is free, without it when another holds it, and
  // the deliveries whose outcome is still to be told; the count of the last look when the folder cannot be looked
  // at.
  std::uint32_t remaining() const;
  std::uint32_t last_remaining() const;

  // One pass's work on one recording, and its verdict applied: false when the pass ends there.
  voice_outbox::SendVerdict attempt(const vesk::kit::Folder& dir, VoiceSend& record, std::int64_t now_ms) const;
  std::optional<voice_outbox::SendVerdict> upload(VoiceSend& record, const std::vector<std::uint8_t>& payload) const;
  voice_outbox::SendVerdict deliver(const VoiceSend& record) const;
  bool apply(VoiceSend& record, voice_outbox::SendVerdict verdict, std::vector<VoiceSendOutcome>& outcomes,
             std::optional<vesk::kit::Folder::FileLock>& turn) const;

  const std::filesystem::path dir_;  // absolute from the start: a later chdir changes nothing
  const std::shared_ptr<const VoiceWire> wire_;
  mutable std::mutex folder_mutex_;
  mutable std::shared_ptr<vesk::kit::Folder> folder_;
  // Recordings the server took whose delivery is not yet recorded on the disk, each with its outcome still to be
  // told, and the pass lock kept while any is.
  mutable std::mutex owed_mutex_;
  mutable std::map<std::string, VoiceSendOutcome, std::less<>> owed_;
  mutable std::optional<vesk::kit::Folder::FileLock> owed_turn_;
  mutable std::optional<std::uint32_t> last_remaining_;
};

}  // namespace kestrin
