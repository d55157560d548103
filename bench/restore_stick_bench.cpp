// Writing a restore stick from a 2 GiB image made once per run, each pass starting with the files' pages dropped:
// the image streamed through PatchedImage in reads of 8 MiB (with the stick record) into a target file and
// flushed, beside `dd bs=8M conv=fsync` (counter `x_dd`, our time over dd's); then the read-back check and
// stick_composed_sha256 (two files hashed), beside `sha256sum` of the same two files (`x_sha256sum`) and `cmp` of
// the two copies (`x_cmp`).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/recover/installer_cache.h"
#include "src/rescue/stick_key.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kImageBytes = std::int64_t{2} << 30;
constexpr std::uint32_t kRead = 8u << 20;

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Flushes a file and drops its cached pages, so that the next pass reads the disk.
void drop_pages(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void write_random(const fs::path& path, std::int64_t size) {
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::int64_t left = size; left > 0;) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    const auto n = std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size() * sizeof block[0]));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
  if (!out) throw std::runtime_error("could not write " + path.string());
}

// The image with an empty VESKCFG partition, its record's patch, and where the copies go.
struct StickFixture {
  StickFixture() {
    char pattern[] = "/var/tmp/kestrin-stick-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    image = dir / "image.img";
    target = dir / "stick.img";
    dd_copy = dir / "dd.img";
    write_random(image, kImageBytes);
    sh("sgdisk -n 1:2048:+1M -c 1:VESKCFG -n 2:0:0 -c 2:root " + quoted(image) + " > /dev/null");
    sh("dd if=/dev/zero of=" + quoted(image) + " bs=512 seek=2048 count=2048 conv=notrunc status=none");
    const auto record = kestrin::stick_record(std::vector<std::uint8_t>(32, 7), R"({"content":"","kind":27303})");
    patch = kestrin::stick_patch_for(image.string(), record);
    if (!patch) throw std::runtime_error("no VESKCFG partition");
  }
  ~StickFixture() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // The stick as the shell writes it: patched reads of 8 MiB, each written whole, one flush at the end.
  void write_stick() const {
    const auto reader = kestrin::PatchedImage::open(image.string(), patch);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open the target");
    for (;;) {
      const std::vector<std::uint8_t> chunk = reader->read(kRead);
      if (chunk.empty()) break;
      for (std::size_t at = 0; at < chunk.size();) {
        const ssize_t n = ::write(fd, chunk.data() + at, chunk.size() - at);
        if (n <= 0) throw std::runtime_error("short write");
        at += static_cast<std::size_t>(n);
      }
    }
    if (::fsync(fd) != 0) throw std::runtime_error("fsync failed");
    ::close(fd);
  }

  void drop_all() const {
    for (const auto& path : {image, target, dd_copy}) drop_pages(path);
  }

  fs::path dir, image, target, dd_copy;
  std::optional<kestrin::StickPatch> patch;
};

StickFixture& fixture() {
  static StickFixture one;
  return one;
}

void RestoreStick_Write_2GiB(benchmark::State& state) {
  const StickFixture& f = fixture();
  double ours = 0, dd = 0;
  for (auto _ : state) {
    f.drop_all();
    auto start = Clock::now();
    f.write_stick();
    const double took = seconds_since(start);
    ours += took;
    state.SetIterationTime(took);
    f.drop_all();
    start = Clock::now();
    sh("dd if=" + quoted(f.image) + " of=" + quoted(f.dd_copy) + " bs=8M conv=fsync status=none");
    dd += seconds_since(start);
  }
  state.SetBytesProcessed(state.iterations() * kImageBytes);
  state.counters["x_dd"] = ours / dd;
}
BENCHMARK(RestoreStick_Write_2GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

void RestoreStick_ReadBackAndComposedHash_2GiB(benchmark::State& state) {
  StickFixture& f = fixture();
  if (!fs::exists(f.target)) f.write_stick();
  // The reference copy carries the record too, so that cmp compares equal copies in full.
  sh("cp " + quoted(f.target) + " " + quoted(f.dd_copy));
  double ours = 0, theirs = 0, compared = 0;
  for (auto _ : state) {
    f.drop_all();
    auto start = Clock::now();
    const std::string written = kestrin::recover::installer_offer::sha256_file(f.target);
    const std::string composed = kestrin::stick_composed_sha256(f.image.string(), f.patch);
    const double took = seconds_since(start);
    if (written != composed) state.SkipWithError("the read-back differs");
    ours += took;
    state.SetIterationTime(took);
    f.drop_all();
    start = Clock::now();
    sh("sha256sum " + quoted(f.target) + " " + quoted(f.image) + " > /dev/null");
    theirs += seconds_since(start);
    f.drop_all();
    start = Clock::now();
    sh("cmp " + quoted(f.dd_copy) + " " + quoted(f.target));
    compared += seconds_since(start);
  }
  state.SetBytesProcessed(state.iterations() * 2 * kImageBytes);
  state.counters["x_sha256sum"] = ours / theirs;
  state.counters["x_cmp"] = ours / compared;
}
BENCHMARK(RestoreStick_ReadBackAndComposedHash_2GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace
