// The sealed channel's numbers kept on disk, so that no process and no relaunch seals under a key and nonce pair
// used before, nor opens a frame taken before. One file of 32 bytes per send key, named by the hex of its SHA-256,
// in the folder `numbers_folder` names in the shell's storage folder; every read and change happens under the
// file's lock (flock), so processes that hold the same grant's channel at once number through it in turn. What a
// seal or an open hands out is on the disk first: the file's bytes flushed, and its folder's names (the file's,
// and the folder's own in its parent) flushed when they are made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "kit/files/folder.h"
#include "kit/files/posix_file.h"

namespace kestrin::rescue_e2e {

// How many send numbers one durable write reserves ahead.
inline constexpr std::uint64_t kReservedAhead = 64;

// The folder of the kept numbers: "rescue-channel" in the folder the shell keeps its data in, made absolute now.
// It must last as long as the shell keeps the channel's secret: a cache or temporary folder the system may empty
// would let a relaunch seal under a number used before.
std::filesystem::path numbers_folder(const std::filesystem::path& storage_dir);

// Where earlier versions kept the numbers: "kestrin/rescue-channel" under $XDG_STATE_HOME, else under
// $HOME/.local/state, else under $TMPDIR (each only when it is an absolute path). Only ever read: a file new in
// `numbers_folder` starts from the numbers kept there for its key, so a grant in use across an update of the app
// carries on above them.
std::optional<std::filesystem::path> earlier_numbers_folder();

// What the file holds: the highest send number reserved (written durably before any number up to it is used),
// the highest handed out, and the highest number of a frame opened.
struct KeptRecord {
  std::uint64_t reserved = 0;
  std::uint64_t used = 0;
  std::uint64_t last_received = 0;
};

// The 32 bytes: "KRC1", four zero bytes, then reserved, used and last received, each 8 bytes little-endian.
// A record of any other size or mark reads as none.
std::optional<KeptRecord> read_kept_record(std::string_view bytes);
std::string kept_record_bytes(const KeptRecord& record);

// Throws the error of a step whose deadline passed while another process held the file: KestrinError::Io "the
// sealed channel's numbers cannot be kept: another process holds the file".
[[noreturn]] void held_by_another_process();

class NumberFile {
 public:
  // Opens (or makes, mode 0600 in a folder of mode 0700) the file of this digest in `folder`; a new one starts from
  // the record of the same name in `earlier`, when there is one. Every folder it makes and the new file's name are
  // flushed into their parents. Throws KestrinError::Io "the sealed channel's numbers cannot be kept: …" when it
  // cannot, or when the file (or the earlier one) is damaged.
  // Every step under the file's lock waits for another process holding it until its deadline (the open: at most
  // Folder::kLockWait), then fails with "…: another process holds the file" (a frame to open is then refused).
  NumberFile(const std::filesystem::path& folder, std::string_view digest_hex,
             const std::optional<std::filesystem::path>& earlier = std::nullopt);

  using Deadline = vesk::kit::Folder::Deadline;

  // The next send number above both `local_last` and every number any process used; on the process's first seal
  // above every number ever reserved, since the last used one may not have reached the disk. Reserves ahead
  // durably before handing one out. Throws KestrinError::Io when the file cannot be read or written, and
  // KestrinError::Other once every number is spent.
  std::uint64_t next_send(std::uint64_t local_last, Deadline deadline);

  // Whether n is above both `local_last` and the last number any process opened and `open` (the decryption) gives
  // a plaintext; n is then written as the last opened, and flushed to the disk, before this returns true: a power
  // cut after a frame was handed out never lets a relaunch take it again. False when the file fails.
  bool take_received(std::uint64_t n, std::uint64_t local_last, const std::function<bool()>& open, Deadline deadline);

 private:
  std::optional<KeptRecord> read_locked() const;
  // Writes the record (flushed when `durably`); when that fails, writes `before` back unflushed and answers false
  // with errno of the step that failed.
  bool write_locked(const KeptRecord& record, const KeptRecord& before, bool durably) const;

  vesk::kit::Fd fd_;
  bool jumped_ = false;  // this process has moved past every number reserved before it
};

}  // namespace kestrin::rescue_e2e
