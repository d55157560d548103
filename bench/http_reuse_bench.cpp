// What a request with an effect costs over TLS, 1, 10 and 100 in a row, on loopback and on a link with a 50 ms round
// trip (tests/peers/delay_proxy.js), against the project's API peer (Node, HTTP/1.1 over TLS): libcurl on its own
// with one pooled connection (the floor), libcurl on its own with a new connection per request that resumes its TLS
// session, the library's own connection per request (`Reuse::by_method`) and the library's pool for a request kept
// once by its id (`Reuse::once_by_id`, the chat send). The time is the batch's wall time; `ms_per_request` is a
// counter.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <memory>
#include <optional>
#include <string>

#include "kit/json/json.h"
#include "kit/net/curl_handle.h"
#include "kit/net/http.h"
#include "kit/net/trusted_roots.h"
#include "tests/support/child_process.h"

namespace {

namespace http = vesk::kit::http;
using Clock = std::chrono::steady_clock;

// Each row sends the same POST to /send in a batch, either through BareCurl or through
// http::exchange, and times the batch with its own clock. Rows are registered during static
// initialisation, but the peers start only when the first benchmark body calls peers(), so
// registration launches no process. That one set of peers then serves all the rows: the
// certificates come first, then the API peer that needs them, then the delay proxy that needs the
// API peer's port. The Mode of a row picks the client, and its URL picks the direct or the delayed
// port.
constexpr int kDelayMs = 25;  // each way

// A throw-away authority and the API peer's certificate for 127.0.0.1, made with the openssl command.
struct Pki {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kestrin-bench-pki-" + std::to_string(::getpid()));
  Pki() {
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca -keyout " +
        d + "/ca.key -out " + d + "/ca.crt");
    // Clients connect to a bare IP address, so host verification needs that address as an IP entry
    // in subjectAltName; the CN "api" would not match it.
    std::ofstream(dir / "api.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=api -keyout " + d +
        "/api.key -out " + d + "/api.csr");
    run("openssl x509 -req -days 2 -in " + d + "/api.csr -CA " + d + "/ca.crt -CAkey " + d +
        "/ca.key -CAcreateserial -extfile " + d + "/api.ext -out " + d + "/api.crt");
  }
  ~Pki() { std::filesystem::remove_all(dir); }
  static void run(const std::string& command) {
    // The command's own output is discarded, so this line names the step that failed; construction
    // carries on after it.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  }
  std::string authority() const {
    std::ifstream in(dir / "ca.crt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string cert() const { return (dir / "api.crt").string(); }
  std::string key() const { return (dir / "api.key").string(); }
};

struct Peers {
  // As a member, it is built before the constructor body runs, so the certificate and key files
  // exist when node is given their paths.
  Pki pki;
  std::unique_ptr<kestrin_test::ChildProcess> api;
  std::unique_ptr<kestrin_test::ChildProcess> delay;
  int port = 0;
  int control_port = 0;
  int delayed_port = 0;

  Peers() {
    // Must precede the first TLS exchange through the library, which has no other way to know this
    // authority; BareCurl passes the same PEM to libcurl itself.
    vesk::kit::trusted_roots::add_for_tests(pki.authority());
    api = std::make_unique<kestrin_test::ChildProcess>(std::vector<std::string>{
        "node", kestrin_test::peer_path("api_server.js"), "--tls", pki.cert(), pki.key()});
    const auto started = vesk::kit::json::parse(api->read_line(std::chrono::seconds(20)).value_or("{}"));
    port = static_cast<int>(started.find("port")->as_i64().value_or(0));
    control_port = static_cast<int>(started.find("control_port")->as_i64().value_or(0));
    // The script goes in over plain HTTP on the control port before any measured request. The
    // backslashes in the raw string are JSON escapes, so the answer's body is {"queued":true}.
    http::exchange("PUT", "http://127.0.0.1:" + std::to_string(control_port) + "/_peer/script", {},
                   std::string(R"({"method":"POST","path":"/send","answers":[{"status":200,"body":"{\"queued\":true}"}]})"));
    delay = std::make_unique<kestrin_test::ChildProcess>(std::vector<std::string>{
        "node", kestrin_test::peer_path("delay_proxy.js"), std::to_string(port), std::to_string(kDelayMs)});
    const auto delayed = vesk::kit::json::parse(delay->read_line(std::chrono::seconds(20)).value_or("{}"));
    delayed_port = static_cast<int>(delayed.find("port")->as_i64().value_or(0));
  }
  std::string url(bool delayed) const {
    // One certificate serves both ports, because it names the address and not the port.
    return "https://127.0.0.1:" + std::to_string(delayed ? delayed_port : port) + "/send";
  }
};

Peers& peers() {
  // Built once, on the first call, and never deleted, so the reference stays valid until the
  // process ends.
  static Peers* const shared = new Peers();
  return *shared;
}

// Reporting the full size tells libcurl the data was consumed; a smaller number would abort the
// transfer, and with no callback the body would go to stdout.
std::size_t ignore_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// libcurl on its own: one handle, so one pooled connection, or a new connection per request sharing TLS sessions.
class BareCurl {
 public:
  explicit BareCurl(bool fresh) : fresh_(fresh) {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    easy_ = curl_easy_init();
    curl_easy_setopt(easy_, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    const std::string authority = peers().pki.authority();
    // The blob is copied because `authority` is a local that is gone when the constructor returns,
    // long before the first handshake.
    curl_blob roots{const_cast<char*>(authority.data()), authority.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &ignore_body);
    // Setting the body also turns the request into a POST. libcurl keeps only the pointer, which
    // is fine for a literal.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "{\"client_id\":\"c\"}");
    if (fresh_) {
      // The first option refuses a pooled connection and the second closes the new one after use.
      // Each request then pays for a TCP connect and a handshake, which the session cache in
      // `share_` can shorten.
      curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    }
  }
  ~BareCurl() {
    // The easy handle goes first: a share still attached to a handle is reported as in use and is
    // not freed.
    curl_easy_cleanup(easy_);
    curl_share_cleanup(share_);
  }
  bool post(const std::string& url) {
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // True means the transfer completed; an HTTP error status also counts, since
    // CURLOPT_FAILONERROR is not set.
    return curl_easy_perform(easy_) == CURLE_OK;
  }

 private:
  bool fresh_;
  CURLSH* share_ = nullptr;
  CURL* easy_ = nullptr;
};

enum class Mode { bare_pooled, bare_fresh, own_connection, once_by_id };

void requests_in_a_row(benchmark::State& state, Mode mode, bool delayed) {
  const std::string url = peers().url(delayed);
  const auto count = static_cast<int>(state.range(0));
  // Made outside the loop, so its setup is not timed and its connection outlives a batch. With 10
  // requests and 2 iterations, the pooled mode connects once for 20 posts if the server keeps the
  // connection open.
  std::optional<BareCurl> bare;
  if (mode == Mode::bare_pooled || mode == Mode::bare_fresh) bare.emplace(mode == Mode::bare_fresh);
  http::Limits limits;
  limits.reuse = mode == Mode::once_by_id ? http::Reuse::once_by_id : http::Reuse::by_method;
  const http::Pairs headers{{"content-type", "application/json"}};
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (bare) {
        if (!bare->post(url)) state.SkipWithError("the request failed");
      } else {
        const auto answer = http::exchange("POST", url, headers, std::string_view("{\"client_id\":\"c\"}"), limits);
        if (!answer.ok()) state.SkipWithError("the request was refused");
      }
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    total_ms += ms;
    // The library expects seconds here, and uses this value because the rows are registered with
    // UseManualTime.
    state.SetIterationTime(ms / 1000);
  }
  // Averages over all batches: 2 iterations of 10 requests that take 1,200 ms together give 1200 /
  // 20 = 60 ms.
  state.counters["ms_per_request"] = total_ms / static_cast<double>(state.iterations() * count);
}

void register_all() {
  const struct {
    const char* name;
    Mode mode;
  } modes[] = {{"bare_pooled", Mode::bare_pooled},
               {"bare_fresh", Mode::bare_fresh},
               {"own_connection", Mode::own_connection},
               {"once_by_id", Mode::once_by_id}};
  for (const bool delayed : {false, true}) {
    for (const auto& m : modes) {
      // The lambda runs long after this function has returned, so it captures the mode and the
      // flag by value. Names come out as "HttpReuse/once_by_id/delayed".
      auto* b = benchmark::RegisterBenchmark(
          (std::string("HttpReuse/") + m.name + (delayed ? "/delayed" : "/loopback")).c_str(),
          [mode = m.mode, delayed](benchmark::State& state) { requests_in_a_row(state, mode, delayed); });
      b->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
      // A fixed count bounds the run: 100 requests in a row at 50 ms a round trip take at least 5
      // s per batch.
      if (delayed) b->Iterations(2);
    }
  }
}

// The comma expression exists for its side effect: it registers the rows before main starts.
const bool registered = (register_all(), true);

}  // namespace
