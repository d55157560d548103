// The sealed channel's numbers kept on disk, so that no process and no relaunch seals under a key and nonce pair
// used before, nor opens a frame taken before. One file of 32 bytes per send key, named by the hex of its SHA-256,
// in the folder `numbers_folder` names; every read and change happens under the file's lock (flock), so processes
// that hold the same grant's channel at once number through it in turn.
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

// The folder of the kept numbers: "kestrin/rescue-channel" under $XDG_STATE_HOME, else under $HOME/.local/state,
// else under $TMPDIR (each only when it is an absolute path); none when the environment names none of them.
std::optional<std::filesystem::path> numbers_folder();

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
  // Opens (or makes, mode 0600 in a folder of mode 0700) the file of this digest in `folder`. Throws
  // KestrinError::Io "the sealed channel's numbers cannot be kept: …" when it cannot, or when the file is damaged.
  // Every step under the file's lock waits for another process holding it until its deadline (the open: at most
  // Folder::kLockWait), then fails with "…: another process holds the file" (a frame to open is then refused).
  NumberFile(const std::filesystem::path& folder, std::string_view digest_hex);

  using Deadline = vesk::kit::Folder::Deadline;

  // The next send number above both `local_last` and every number any process used; on the process's first seal
  // above every number ever reserved, since the last used one may not have reached the disk. Reserves ahead
  // durably before handing one out. Throws KestrinError::Io when the file cannot be read or written, and
  // KestrinError::Other once every number is spent.
  std::uint64_t next_send(std::uint64_t local_last, Deadline deadline);

  // Whether n is above both `local_last` and the last number any process opened and `open` (the decryption) gives
  // a plaintext; n is then written as the last opened before this returns true. False when the file fails.
  bool take_received(std::uint64_t n, std::uint64_t local_last, const std::function<bool()>& open, Deadline deadline);

 private:
  std::optional<KeptRecord> read_locked() const;
  bool write_locked(const KeptRecord& record, bool durably) const;

  vesk::kit::Fd fd_;
  bool jumped_ = false;  // this process has moved past every number reserved before it
};

}  // namespace kestrin::rescue_e2e
