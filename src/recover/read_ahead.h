// Reading a file ahead of its consumer, on a thread of its own, in a bounded number of large blocks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace kestrin::recover {

class ReadAhead {
 public:
  static constexpr std::size_t kBlock = 256 * 1024;
  static constexpr std::size_t kBlocks = 4;

  // Starts reading `fd` from its current position; at most `cap` bytes are read.
  ReadAhead(int fd, std::uint64_t cap);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  struct Block {
    std::unique_ptr<std::uint8_t[]> data = std::make_unique_for_overwrite<std::uint8_t[]>(kBlock);
    std::size_t size = 0;
    std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
  };

  // The next block, in file order; an empty one at the end. A read error is thrown as `std::system_error`.
  Block next();
  // Hands a block back for the reader to fill again.
  void recycle(Block block);

 private:
  void run(int fd, std::uint64_t cap);

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Block> full_;
  std::vector<Block> free_;
  bool ended_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::thread reader_;
};

}  // namespace kestrin::recover
