// The restore image's two long operations beside bare baselines measured in the same run.
// Hashing a warm 1 GiB file: `sha256_stream` and `verify_cached` (a signed held copy) beside
// `openssl dgst`, `sha256sum` and plain 64 KiB reads; each entry's counter `of_openssl_speed` is
// its throughput over `openssl speed -evp sha256 -bytes 16384` run right after it. Downloading 512 MiB from the loopback feed peer: the
// download phase of a whole refresh, paired iteration by iteration with `curl -s -o` plus `sync`
// of its file (the counter `x_curl`, our time over curl's).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/nostr/nostr.h"
#include "src/recover/checks.h"
#include "src/recover/restore_image.h"
#include "src/recover/restore_refresh.h"

namespace {

namespace fs = std::filesystem;
namespace ri = kestrin::recover::restore_image;
using kestrin::recover::ImageArch;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kHashBytes = std::int64_t{1} << 30;
constexpr std::int64_t kDownloadBytes = std::int64_t{512} << 20;
const std::string kOwnerSecret = "5c0ffee5c0ffee5c0ffee5c0ffee5c0ffee5c0ffee5c0ffee5c0ffee5c0ffee5";

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void put(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("could not write " + path.string());
}

// `size` bytes of a cheap pattern (the digest's speed does not depend on the data).
void write_pattern(const fs::path& path, std::int64_t size) {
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

std::string sha256_of_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  const std::string digest = ri::sha256_stream(fd, INT64_MAX, {});
  ::close(fd);
  return digest;
}

// Reads the whole file once so that it sits in the page cache.
void warm(const fs::path& path) { sh("cat " + quoted(path) + " > /dev/null"); }

// An Ed25519 key of this run: signs feed files, and its public half is the verify key.
class FeedKey {
 public:
  FeedKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("no Ed25519 key");
    std::uint8_t raw[32];
    std::size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &n);
    verify_key_ = base64(raw, n);
  }
  const std::string& verify_key() const { return verify_key_; }
  std::string sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::uint8_t sig[64];
    std::size_t n = sizeof sig;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const std::uint8_t*>(message.data()), message.size()) != 1) {
      throw std::runtime_error("Ed25519 signing failed");
    }
    return base64(sig, n);
  }

 private:
  static std::string base64(const std::uint8_t* data, std::size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                                                        static_cast<int>(n))));
    return out;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string verify_key_;
};

// One published image's small files, signed by the run's key and co-signed by the owner.
struct SignedFeed {
  std::string pointer, pointer_sig, manifest, manifest_sig, cosign;

  SignedFeed(const FeedKey& key, const std::string& sha256, std::int64_t bytes) {
    manifest = R"({"arch":"amd64","complete":true,"image_bytes":)" + std::to_string(bytes) +
               R"(,"image_file":"restore.img","image_sha256":")" + sha256 + R"(","version":"bench"})";
    pointer = R"({"cosign":"manifest.json.nostr.json","image":"restore.img","image_sha256":")" + sha256 +
              R"(","manifest":"manifest.json","version":"bench"})";
    pointer_sig = key.sign(pointer);
    manifest_sig = key.sign(manifest);
    const std::string x = kestrin::recover::sha256_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()));
    cosign = vesk::kit::nostr::sign_event(kOwnerSecret, 1765700000, 27301,
                                          R"([["purpose","vesk-restore-image-cosign/1"],["x",")" + x + "\"]]", "");
  }
  // The files as a held copy's `current` holds them (the image aside).
  void hold_in(const fs::path& current) const {
    fs::create_directories(current);
    put(current / "pointer.json", pointer);
    put(current / "pointer.json.sig", pointer_sig);
    put(current / "manifest.json", manifest);
    put(current / "manifest.json.sig", manifest_sig);
    put(current / "manifest.json.nostr.json", cosign);
  }
  // The files as the feed publishes them.
  void publish_in(const fs::path& feed) const {
    fs::create_directories(feed);
    put(feed / "current.json", pointer);
    put(feed / "current.json.sig", pointer_sig);
    put(feed / "manifest.json", manifest);
    put(feed / "manifest.json.sig", manifest_sig);
    put(feed / "manifest.json.nostr.json", cosign);
  }
};

std::string owner_pubkey() { return vesk::kit::nostr::public_key_hex(kOwnerSecret); }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrin-restore-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- hashing

// A warm 1 GiB file, and a signed held copy whose image is that same file (a hard link).
struct HashFixture {
  TempDir dir;
  fs::path file = dir.path() / "image.img";
  fs::path storage = dir.path() / "storage";
  FeedKey key;
  std::string sha256;

  HashFixture() {
    write_pattern(file, kHashBytes);
    sha256 = sha256_of_file(file);
    const fs::path current = ri::cache_dir(storage, ImageArch::Amd64) / "current";
    SignedFeed(key, sha256, kHashBytes).hold_in(current);
    fs::create_hard_link(file, current / "restore.img");
    warm(file);
  }
};

HashFixture& hash_fixture() {
  static HashFixture fixture;
  return fixture;
}

// `openssl speed -evp sha256 -bytes 16384` for 2 s: bytes a second, over wall-clock time
// (`elapsed`) or over its user CPU time (openssl's default).
double openssl_speed(bool elapsed) {
  const std::string command =
      std::string("openssl speed ") + (elapsed ? "-elapsed " : "") + "-evp sha256 -bytes 16384 -seconds 2 2>/dev/null";
  std::unique_ptr<FILE, decltype(&pclose)> out(::popen(command.c_str(), "r"), &pclose);
  if (!out) throw std::runtime_error("openssl speed did not start");
  std::string text;
  char line[512];
  while (std::fgets(line, sizeof line, out.get())) text += line;
  // The last line: "sha256   1234567.89k" (thousands of bytes a second).
  const auto at = text.rfind("sha256");
  if (at == std::string::npos) throw std::runtime_error("openssl speed printed no sha256 line: " + text);
  std::istringstream fields(text.substr(at + 6));
  double thousands = 0;
  fields >> thousands;
  if (thousands <= 0) throw std::runtime_error("openssl speed gave no rate: " + text);
  return thousands * 1000.0;
}

// CPU seconds (user and system) of this process's threads, or of its waited-for children.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Times the passes over the file, then runs openssl's in-memory speed test right after them so
// that both see the same machine. `of_openssl_speed` compares wall-clock rates;
// `cpu_of_openssl_speed` compares rates over CPU time (ours with the reads' system time, the
// commands' as children), which a loaded machine disturbs less.
template <typename Pass>
void measure_hashing(benchmark::State& state, int cpu_of, Pass&& pass) {
  const double cpu_before = cpu_seconds(cpu_of);
  const auto start = Clock::now();
  for (auto _ : state) pass();
  const double seconds = seconds_since(start);
  const double cpu = cpu_seconds(cpu_of) - cpu_before;
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(kHashBytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["of_openssl_speed"] = bytes / seconds / openssl_speed(true);
  state.counters["cpu_of_openssl_speed"] = bytes / cpu / openssl_speed(false);
}

void RestoreImage_OpensslSpeedSha256_16K(benchmark::State& state) {
  double rate = 0;
  for (auto _ : state) {
    rate = openssl_speed(true);
    // The rate stands in for a pass over the file: its time is what 1 GiB would take.
    state.SetIterationTime(static_cast<double>(kHashBytes) / rate);
  }
  state.SetBytesProcessed(state.iterations() * kHashBytes);
}
BENCHMARK(RestoreImage_OpensslSpeedSha256_16K)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void RestoreImage_OpensslDgst_1GiB(benchmark::State& state) {
  HashFixture& f = hash_fixture();
  const std::string command = "openssl dgst -sha256 " + quoted(f.file) + " > /dev/null";
  measure_hashing(state, RUSAGE_CHILDREN, [&] { sh(command); });
}
BENCHMARK(RestoreImage_OpensslDgst_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void RestoreImage_Sha256sum_1GiB(benchmark::State& state) {
  HashFixture& f = hash_fixture();
  const std::string command = "sha256sum " + quoted(f.file) + " > /dev/null";
  measure_hashing(state, RUSAGE_CHILDREN, [&] { sh(command); });
}
BENCHMARK(RestoreImage_Sha256sum_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The bare cost of getting the bytes: 64 KiB reads into one buffer, nothing hashed.
void RestoreImage_PlainRead64K_1GiB(benchmark::State& state) {
  HashFixture& f = hash_fixture();
  std::vector<char> buffer(65'536);
  measure_hashing(state, RUSAGE_SELF, [&] {
    const int fd = ::open(f.file.c_str(), O_RDONLY | O_CLOEXEC);
    std::int64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
    ::close(fd);
    if (total != kHashBytes) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buffer.data());
  });
}
BENCHMARK(RestoreImage_PlainRead64K_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void RestoreImage_Sha256Stream_1GiB(benchmark::State& state) {
  HashFixture& f = hash_fixture();
  std::int64_t calls = 0;
  measure_hashing(state, RUSAGE_SELF, [&] {
    const int fd = ::open(f.file.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string digest = ri::sha256_stream(fd, kHashBytes, [&](std::int64_t) { ++calls; });
    ::close(fd);
    if (digest != f.sha256) state.SkipWithError("wrong digest");
  });
  state.counters["callbacks"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
}
BENCHMARK(RestoreImage_Sha256Stream_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

class CountingBytes final : public kestrin::recover::RestoreBytes {
 public:
  void bytes(std::int64_t done) override {
    ++calls;
    last = done;
  }
  std::int64_t calls = 0;
  std::int64_t last = 0;
};

void RestoreImage_VerifyCached_1GiB(benchmark::State& state) {
  HashFixture& f = hash_fixture();
  CountingBytes counter;
  const std::optional<std::string> pubkey = owner_pubkey();
  measure_hashing(state, RUSAGE_SELF, [&] {
    const auto held = ri::verify_cached(f.storage, pubkey, f.key.verify_key(), ImageArch::Amd64, &counter);
    if (!held || counter.last != kHashBytes) state.SkipWithError("the held copy did not verify");
  });
  state.counters["callbacks"] = static_cast<double>(counter.calls) / static_cast<double>(state.iterations());
}
BENCHMARK(RestoreImage_VerifyCached_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- downloading

// tests/peers/http_peer.py serving a feed folder; stops when its stdin closes.
class FeedPeer {
 public:
  explicit FeedPeer(const fs::path& routes) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string peer = std::string(KESTRIN_SOURCE_DIR) + "/tests/peers/http_peer.py";
      ::execlp("python3", "python3", peer.c_str(), "--routes", routes.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the feed peer did not start");
  }
  ~FeedPeer() {
    ::close(stdin_);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feed/"; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

struct DownloadFixture {
  TempDir dir;
  fs::path feed = dir.path() / "feed";
  fs::path storage = dir.path() / "storage";
  fs::path curl_out = dir.path() / "curl.img";
  FeedKey key;
  std::unique_ptr<FeedPeer> peer;

  DownloadFixture() {
    fs::create_directories(feed);
    const fs::path image = feed / "restore.img";
    write_pattern(image, kDownloadBytes);
    SignedFeed(key, sha256_of_file(image), kDownloadBytes).publish_in(feed);
    std::string routes = "{";
    for (const char* name : {"current.json", "current.json.sig", "manifest.json", "manifest.json.sig",
                             "manifest.json.nostr.json"}) {
      routes += "\"/feed/" + std::string(name) + "\": {\"file\": \"" + (feed / name).string() + "\"},";
    }
    routes += "\"/feed/restore.img\": {\"range_file\": \"" + image.string() + "\"}}";
    put(dir.path() / "routes.json", routes);
    peer = std::make_unique<FeedPeer>(dir.path() / "routes.json");
    warm(image);
  }
};

DownloadFixture& download_fixture() {
  static DownloadFixture fixture;
  return fixture;
}

struct Timing {
  double seconds = 0;
  double cpu = 0;
};

Timing curl_run(const DownloadFixture& f) {
  std::error_code ignored;
  fs::remove(f.curl_out, ignored);
  const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  sh("curl -s -o " + quoted(f.curl_out) + " " + f.peer->base() + "restore.img && sync " + quoted(f.curl_out));
  const Timing run{seconds_since(start), cpu_seconds(RUSAGE_CHILDREN) - cpu_before};
  fs::remove(f.curl_out, ignored);
  return run;
}

void RestoreImage_CurlDownload_512MiB(benchmark::State& state) {
  DownloadFixture& f = download_fixture();
  for (auto _ : state) state.SetIterationTime(curl_run(f).seconds);
  state.SetBytesProcessed(state.iterations() * kDownloadBytes);
  state.counters["x_curl"] = 1.0;
}
BENCHMARK(RestoreImage_CurlDownload_512MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// A whole refresh with nothing held; the iteration's time is its download phase: from the
// start (the small feed files take a few milliseconds) to the first Verifying step. Each
// iteration is paired with a curl run: `x_curl` is our time over curl's, `cpu_x_curl` our
// CPU time over curl's.
void RestoreImage_RefreshDownloadPhase_512MiB(benchmark::State& state) {
  DownloadFixture& f = download_fixture();
  const std::optional<std::string> pubkey = owner_pubkey();
  Timing ours, curls;
  double whole = 0;
  for (auto _ : state) {
    const Timing curl = curl_run(f);
    curls.seconds += curl.seconds;
    curls.cpu += curl.cpu;
    std::error_code ignored;
    fs::remove_all(f.storage, ignored);
    std::optional<double> downloaded;
    double cpu_downloading = 0;
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const auto start = Clock::now();
    const auto outcome = ri::refresh_arch(f.storage, pubkey, f.peer->base(), f.key.verify_key(), ImageArch::Amd64,
                                          [&](const kestrin::recover::RefreshProgress& p) {
                                            if (!downloaded && std::holds_alternative<
                                                                   kestrin::recover::RefreshProgress::Verifying>(p.value)) {
                                              downloaded = seconds_since(start);
                                              cpu_downloading = cpu_seconds(RUSAGE_SELF) - cpu_before;
                                            }
                                          });
    whole += seconds_since(start);
    if (!std::holds_alternative<kestrin::recover::RefreshOutcome::Updated>(outcome.value) || !downloaded) {
      state.SkipWithError("the refresh did not download");
      break;
    }
    ours.seconds += *downloaded;
    ours.cpu += cpu_downloading;
    state.SetIterationTime(*downloaded);
  }
  std::error_code ignored;
  fs::remove_all(f.storage, ignored);
  state.SetBytesProcessed(state.iterations() * kDownloadBytes);
  if (curls.seconds > 0) state.counters["x_curl"] = ours.seconds / curls.seconds;
  if (curls.cpu > 0) state.counters["cpu_x_curl"] = ours.cpu / curls.cpu;
  state.counters["whole_refresh_ms"] = 1000.0 * whole / static_cast<double>(state.iterations());
}
BENCHMARK(RestoreImage_RefreshDownloadPhase_512MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
