// The guest socket forwarder: 1 GiB from a guest connection through the forwarder into a TCP sink on
// 127.0.0.1, beside socat relaying a unix connection into the same sink in the same run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "main/forwarder.h"
#include "tests/support/child_process.h"

namespace {

constexpr std::size_t total = 1ull << 30;

// Accepts connections and reads each to its end; counts what arrived.
class TcpSink {
 public:
  TcpSink() {
    // The port stays zero from the initialiser, so the kernel picks a free one at bind and
    // getsockname reads it back.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the listener is ready and the default initialisers of the counters
    // declared below `thread_` have already run.
    thread_ = std::thread([this] {
      std::vector<char> buffer(1 << 16);
      while (true) {
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        std::size_t got = 0;
        ssize_t n;
        while ((n = read(connection, buffer.data(), buffer.size())) > 0) got += static_cast<std::size_t>(n);
        close(connection);
        // Bytes are added before the connection is counted, so once wait_for returns, received()
        // includes that connection's bytes.
        received_ += got;
        ++connections_;
      }
    });
  }
  ~TcpSink() {
    // The shutdown wakes the thread blocked in accept, which then fails and ends the loop; the
    // join relies on that.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  std::string port() const { return std::to_string(port_); }
  // The count runs from the sink's construction, so callers pass a running total: 1, 2, 3 over
  // three iterations.
  void wait_for(int connections) {
    while (connections_ < connections) std::this_thread::yield();
  }
  std::size_t received() const { return received_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<std::size_t> received_{0};
  std::atomic<int> connections_{0};
};

void write_total(int fd) {
  static const std::vector<char> chunk(1 << 16, 'x');
  std::size_t sent = 0;
  while (sent < total) {
    // A send may take less than it was offered, so progress follows the returned count.
    ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Signals end of stream while the descriptor stays open. The sink counts a connection only after
  // its read loop ends, so wait_for depends on this being relayed.
  shutdown(fd, SHUT_WR);
}

void BM_ForwarderToTcp(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  TcpSink sink;
  vesk::rozidar_vm::Forwarder forwarder("127.0.0.1", sink.port());
  int done = 0;
  for (auto _ : state) {
    int ends[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    // The bench keeps and closes only `ends[0]`; the other end is left to the forwarder.
    forwarder.accept(ends[1]);
    write_total(ends[0]);
    sink.wait_for(++done);
    close(ends[0]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sink.received()));
}
// Real time is used because much of the work happens outside the benchmark's own thread.
BENCHMARK(BM_ForwarderToTcp)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SocatToTcp(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  TcpSink sink;
  const std::string path = "/tmp/vesk-forwarder-bench-" + std::to_string(getpid()) + ".sock";
  // With `fork`, socat keeps listening after a connection, so one process serves every iteration.
  kestrin_test::ChildProcess socat(
      {"socat", "-b65536", "UNIX-LISTEN:" + path + ",fork", "TCP:127.0.0.1:" + sink.port()});
  // Waits up to 500 × 10 ms, or 5 seconds, for the socket file; if it never appears, the connect
  // below fails and the benchmark is skipped with an error.
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the array leaves a terminating zero from the initialiser.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  int done = 0;
  for (auto _ : state) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      state.SkipWithError("socat did not listen");
      close(fd);
      break;
    }
    write_total(fd);
    sink.wait_for(++done);
    close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sink.received()));
  socat.send_signal(SIGTERM);
  std::filesystem::remove(path);
}
BENCHMARK(BM_SocatToTcp)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
