// A power cut on a real folder: only what was flushed survives. While a PowerCut lives, every fsync or fdatasync
// of a descriptor under its root (this program's own, standing in front of the C library's in file_faults.cpp)
// records what the disk would then hold: a flushed folder's names (name -> inode and type), a flushed file's whole
// content (by inode). cut() rebuilds the root from that record, as the disk would hold it after a power cut now.
// The record lives in a shadow folder beside the root, so a forked child (killed with SIGKILL or not) records into
// the same one and the parent cuts; a program started with exec records nothing.
#pragma once

#include <string>

namespace testing_support {

// For its lifetime: what `root` holds is what the disk holds once the seam starts; from then on the disk keeps a
// folder's names only as of that folder's last fsync, a file's bytes only as of its last fsync/fdatasync.
// Its record lives on disk beside root, so a forked child (killed with SIGKILL) records and the parent cuts.
class PowerCut {
 public:
  explicit PowerCut(std::string root);
  ~PowerCut();
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  // Rebuilds root (and every folder under it) as the disk would hold it after a power cut now. Folders made after
  // the start and never flushed hold no names; files never flushed hold nothing. What the rebuilt root holds is
  // then the disk's again, and the record goes on from there.
  void cut();

 private:
  std::string root_;
};

namespace power_cut_seam {
// Called by the interposed fsync and fdatasync after the C library's call succeeded on `fd`.
void flushed(int fd) noexcept;
}  // namespace power_cut_seam

}  // namespace testing_support
