// Opening age files: a 256 MB X25519 file beside `age -d` on the same file, and one scrypt unwrap at 2^18.
// The plaintext of the first form lands in fresh memory; on machines where first-touching memory is slow,
// the in-place form shows the reader's own cost.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/age/scrypt.h"
#include "kit/age/x25519.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kLargeFile = 256u * 1024u * 1024u;

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// One 256 MB file made by the age command, kept for the whole run.
struct LargeFile {
  fs::path dir;
  fs::path identity_path;
  fs::path file_path;
  std::string identity;
  Bytes file;

  LargeFile() {
    std::string pattern = (fs::temp_directory_path() / "kestrin-age-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    identity_path = dir / "key.txt";
    file_path = dir / "large.age";
    sh("age-keygen -o '" + identity_path.string() + "' 2>/dev/null");
    sh("head -c " + std::to_string(kLargeFile) + " /dev/urandom | age -e -i '" + identity_path.string() + "' -o '" +
       file_path.string() + "'");
    const Bytes key_text = read_file(identity_path);
    const std::string text(key_text.begin(), key_text.end());
    const auto at = text.find("AGE-SECRET-KEY-1");
    identity = text.substr(at, text.find('\n', at) - at);
    file = read_file(file_path);
  }
  ~LargeFile() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

LargeFile& large_file() {
  static LargeFile file;
  return file;
}

void AgeDecryptX25519_256MB(benchmark::State& state) {
  LargeFile& large = large_file();
  for (auto _ : state) {
    const Bytes plaintext = vesk::kit::age::decrypt(large.file, large.identity);
    benchmark::DoNotOptimize(plaintext.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeFile));
}
BENCHMARK(AgeDecryptX25519_256MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// As the exported function runs: the file buffer it was handed becomes the plaintext (the copy is not timed).
void AgeDecryptX25519InPlace_256MB(benchmark::State& state) {
  LargeFile& large = large_file();
  for (auto _ : state) {
    state.PauseTiming();
    Bytes file = large.file;
    state.ResumeTiming();
    const Bytes plaintext = vesk::kit::age::decrypt(std::move(file), large.identity);
    benchmark::DoNotOptimize(plaintext.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeFile));
}
BENCHMARK(AgeDecryptX25519InPlace_256MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The age command on the same file (plaintext to /dev/null), for the throughput ratio.
void AgeCommandDecrypt_256MB(benchmark::State& state) {
  LargeFile& large = large_file();
  const std::string command =
      "age -d -i '" + large.identity_path.string() + "' -o /dev/null '" + large.file_path.string() + "'";
  for (auto _ : state) sh(command);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeFile));
}
BENCHMARK(AgeCommandDecrypt_256MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void AgeScryptUnwrap_2pow18(benchmark::State& state) {
  static const Bytes file = [] {
    std::string pattern = (fs::temp_directory_path() / "kestrin-age-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    const fs::path dir = pattern;
    const fs::path peers = fs::path(KESTRIN_SOURCE_DIR) / "tests" / "peers";
    sh("printf small > '" + (dir / "plain").string() + "'");
    sh("node '" + (peers / "age-passphrase.mjs").string() + "' 'bench passphrase' 18 '" + (dir / "plain").string() +
       "' '" + (dir / "sealed.age").string() + "'");
    Bytes sealed = read_file(dir / "sealed.age");
    fs::remove_all(dir);
    return sealed;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(vesk::kit::age::decrypt_passphrase(file, "bench passphrase"));
}
BENCHMARK(AgeScryptUnwrap_2pow18)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
