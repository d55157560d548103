// http::exchange over libcurl: one process-wide client whose connection
// cache, DNS cache and TLS sessions are shared by every caller.
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "kit/process/lasting.h"
#include "kit/net/curl_handle.h"
#include "kit/net/curl_lookup.h"
#include "kit/net/curl_memory.h"
#include "kit/process/openssl_gate.h"
#include "kit/net/http.h"
#include "kit/net/curl_tls.h"
#include "kit/process/thread_end.h"
#include "kit/text/utf8.h"

namespace vesk::kit::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kDefaultBodyCap = 64u * 1024 * 1024;
constexpr std::size_t kMaxPiece = 65'536;  // the largest piece a body sink is handed

// curl's global set-up is not thread-safe, and OpenSSL keeps for good the error state of the thread that first
// loads its configuration: both happen once, as the library loads, on the loading thread.
[[maybe_unused]] const bool curl_ready = curl_memory::install();

// The local port a socket is bound to; none when it is no bound IP socket.
std::optional<long> local_port_of(curl_socket_t socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return std::nullopt;
}

// A pooled connection's socket, when its last answer ended and what opening it cost (the connect and TLS
// handshakes).
struct PooledSocket {
  curl_socket_t socket = CURL_SOCKET_BAD;
  Clock::time_point answered;
  std::chrono::microseconds opening{0};
};

// What opening a transfer's connection cost, when the transfer opened it.
std::optional<std::chrono::microseconds> opening_cost(CURL* easy) {
  curl_off_t connect = 0;
  curl_off_t handshake = 0;
  if (curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect) != CURLE_OK) return std::nullopt;
  if (curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshake) != CURLE_OK) handshake = 0;
  return std::chrono::microseconds(std::max(connect, handshake));
}

// The sockets of the pool's connections, by their local port. libcurl names a transfer's socket only once the
// transfer is over: each is noted then, with the time, so that the next transfer the pool hands that connection to
// can look at it before its request goes out (libcurl gives that transfer the connection's local port).
class PooledSockets {
 public:
  // `opened`: the transfer opened the connection (its opening's cost is noted), else the pool handed it one.
  void note(CURL* easy, bool opened) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) return;
    const auto port = local_port_of(socket);
    if (!port) return;
    std::lock_guard lock(mutex_);
    PooledSocket& pooled = by_port_[*port];
    if (opened || pooled.socket != socket) pooled.opening = opening_cost(easy).value_or(std::chrono::microseconds{0});
    pooled.socket = socket;
    pooled.answered = Clock::now();
  }
  // The connection on this local port, while its socket is still the one noted (a closed one's number may have
  // gone to another socket since).
  std::optional<PooledSocket> find(long local_port) {
    std::lock_guard lock(mutex_);
    const auto found = by_port_.find(local_port);
    if (found == by_port_.end()) return std::nullopt;
    if (local_port_of(found->second.socket) != local_port) {
      by_port_.erase(found);
      return std::nullopt;
    }
    return found->second;
  }

 private:
  std::mutex mutex_;
  std::map<long, PooledSocket> by_port_;  // at most one entry a port
};

class Client {
 public:
  // Kept past static destruction for the detached threads still asking.
  static Client& get() {
    static Client* const client = vesk::kit::keep_lasting(std::unique_ptr<Client>(new Client()));
    return *client;
  }
  ~Client() { curl_share_cleanup(share_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  CURLSH* share() const { return share_; }
  PooledSockets& sockets() { return sockets_; }

 private:
  Client() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Client*>(self)->locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Client*>(self)->locks_[data].unlock();
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  PooledSockets sockets_;
};

// What one transfer has read so far, and why it was cut short.
struct Transfer {
  CURL* easy = nullptr;
  const Limits* limits = nullptr;
  std::optional<std::size_t> cap;  // none: no cap
  wiped::Text body;
  std::size_t received = 0;
  HeaderMap headers;
  Clock::time_point phase_start = Clock::now();  // request sent, or the previous head's end
  Clock::time_point head_done;
  Clock::time_point last_byte;
  curl_off_t sent = 0;
  bool head_complete = false;
  bool stopped = false;  // the body sink asked to stop
  std::exception_ptr sink_error;
  std::string abort_reason;
  bool following = false;  // redirects are followed: a redirect's head gives `redirect` and its body is dropped
  std::optional<std::string> redirect;  // the Location of an answer to follow
  bool opened_connection = false;       // a connection was opened for this transfer (else the pool handed one back)
  bool stale_connection = false;        // the pool's connection held unread input: the request was not sent on it
  bool no_resend = false;               // a request with an effect: libcurl may not send it a second time
  int requests_ready = 0;               // how often libcurl was about to send the request in this transfer
  bool resend_refused = false;          // libcurl was about to send it again, on another connection
};

// Whether a failed transfer may have delivered its request: not when it failed before a connection carried a
// byte of it (the name not found, no connection, the TLS handshake failed), nor when nothing was written.
bool request_may_have_arrived(CURL* easy, CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return false;
    default:
      break;
  }
  long written = 0;
  return curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &written) != CURLE_OK || written > 0;
}

std::string body_too_large(std::size_t cap) {
  return cap == kDefaultBodyCap ? "answer body larger than 64 MiB"
                                : "answer body larger than " + std::to_string(cap) + " bytes";
}

std::string seconds_text(long ms) { return std::to_string(ms / 1000) + " s"; }

// Hands one received run to the caller's sink in pieces; false when the transfer must end.
bool feed_sink(Transfer& t, std::string_view data) {
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  try {
    while (!data.empty()) {
      const std::string_view piece = data.substr(0, kMaxPiece);
      if (!t.limits->on_body(static_cast<std::uint16_t>(status), t.headers, piece)) {
        t.stopped = true;
        return false;
      }
      data.remove_prefix(piece.size());
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {  // never unwound through libcurl: rethrown once it has returned
    t.sink_error = std::current_exception();
    return false;
  }
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->last_byte = Clock::now();
  if (t->redirect) return 0;  // a redirect's own body is never read: the transfer ends and the next hop starts
  if (t->cap && t->received + n > *t->cap) {
    t->abort_reason = body_too_large(*t->cap);
    return 0;
  }
  t->received += n;
  if (t->limits->on_body) return feed_sink(*t, std::string_view(data, n)) ? n : 0;
  t->body.append(data, n);
  return n;
}

// Where a complete head sends the transfer on: any 3xx answer with a Location, as libcurl followed them.
std::optional<std::string> redirect_of(const Transfer& t) {
  if (!t.following) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 300 || status > 399) return std::nullopt;
  const auto location = t.headers.all("location");
  if (location.empty() || location.front().empty()) return std::nullopt;
  return std::string(location.front());
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new status line: interim and redirect answers are dropped
    t->headers = HeaderMap{};
    t->head_complete = false;
  } else if (line.empty()) {
    t->head_complete = true;
    t->head_done = t->last_byte = t->phase_start = Clock::now();
    t->redirect = redirect_of(*t);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

int on_socket_opened(void* user, curl_socket_t, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(user)->opened_connection = true;
  return CURL_SOCKOPT_OK;
}

// Just before the request goes out. A connection the pool handed back must hold no unread input and have stayed so
// for kSettleMs since its last answer: bytes there, or still to come, are an answer to no request of ours (a server
// that answered an earlier request twice does so within a few milliseconds) or the server's close, and the next
// answer read would not be this request's. Such a connection is given up before anything is sent on it. libcurl
// sends a request again by itself, on a new connection, when a reused one dies before any answer: a request with an
// effect is never sent so, since the first may have arrived.
int on_request_ready(void* user, char*, char*, int, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->requests_ready > 1 && t->no_resend) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->opened_connection) return CURL_PREREQFUNC_OK;
  const auto pooled = Client::get().sockets().find(local_port);
  if (!pooled) return CURL_PREREQFUNC_OK;
  // The rest of the settling time is waited out on the connection when a new one would cost more (a slow link);
  // otherwise the request goes on a new one at once.
  const auto unsettled = pooled->answered + std::chrono::milliseconds(kSettleMs) - Clock::now();
  const bool wait = unsettled > Clock::duration::zero() && unsettled < pooled->opening;
  if (unsettled <= Clock::duration::zero() || wait) {
    const auto wait_ms = wait ? std::chrono::ceil<std::chrono::milliseconds>(unsettled).count() : 0;
    pollfd polled{pooled->socket, POLLIN, 0};
    if (::poll(&polled, 1, static_cast<int>(wait_ms)) == 0) return CURL_PREREQFUNC_OK;
  }
  t->stale_connection = true;
  return CURL_PREREQFUNC_ABORT;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  if (vesk::kit::openssl_closed()) return 1;  // the process is ending
  auto* t = static_cast<Transfer*>(user);
  if (t->limits->keep_going && !t->limits->keep_going()) {
    t->abort_reason = "stopped by the caller";
    return 1;
  }
  auto now = Clock::now();
  if (sent != t->sent) {
    t->sent = sent;
    t->phase_start = now;
  }
  const auto elapsed_ms = [&](Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  };
  if (!t->head_complete && elapsed_ms(t->phase_start) > t->limits->head_ms) {
    t->abort_reason = "no answer head within " + seconds_text(t->limits->head_ms);
    return 1;
  }
  if (t->head_complete) {
    const bool idle = t->limits->body_ms_from_last_byte;
    if (elapsed_ms(idle ? t->last_byte : t->head_done) > t->limits->body_ms) {
      t->abort_reason = idle ? "no answer body bytes for " + seconds_text(t->limits->body_ms)
                             : "answer body not read within " + seconds_text(t->limits->body_ms);
      return 1;
    }
  }
  return 0;
}

[[noreturn]] void invalid(std::string detail) { throw KitError{KitError::InvalidInput{std::move(detail)}}; }

bool is_token(std::string_view text) {
  static constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              specials.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (!grown) throw std::bad_alloc();
  (void)list.release();
  list.reset(grown);
}

bool has_header(const Pairs& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& pair) { return same_header_name(pair.first, name); });
}

// The header lines in list order. curl drops a header given as "name:" and
// sends an empty value only for "name;".
Slist header_lines(const Pairs& headers, bool has_body) {
  Slist list;
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) invalid("invalid header name \"" + name + "\"");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      invalid("invalid value for header \"" + name + "\"");
    }
    wiped::Text line(name);
    line += value.empty() ? ";" : ": ";
    line += value;
    append(list, line.c_str());
  }
  if (has_body) {
    append(list, "Expect:");  // no 100-continue round trip
    if (!has_header(headers, "content-type")) append(list, "Content-Type:");  // no form default
  }
  return list;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::unique_ptr<CURLU, UrlDeleter> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0);
  if (rc != CURLUE_OK) invalid("invalid URL: " + std::string(curl_url_strerror(rc)));
  return parsed;
}

std::string url_text(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string copy(text);
  curl_free(text);
  if (part == CURLUPART_SCHEME) std::ranges::transform(copy, copy.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  });
  return copy;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

void set_method(CURL* easy, const std::string& method, std::optional<std::string_view>& body) {
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);  // the handle may carry an earlier hop's method
  curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
  if (!body && (method == "POST" || method == "PUT" || method == "PATCH")) body = std::string_view();
  if (body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data() ? body->data() : "");
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// The names of this hop looked up through the library's shared lookup and handed to libcurl, so that no transfer
// waits on libcurl's own resolver; the lookups' time counts against the connect limit, and every hop's against the
// overall one.
ResolveList pin_hop(CURL* easy, std::string_view url, const Limits& limits, Clock::time_point exchange_start) {
  const auto started = Clock::now();
  const std::chrono::milliseconds connect =
      limits.connect_ms > 0 ? std::chrono::milliseconds(limits.connect_ms) : name_lookup::kLimit;
  ResolveList lines = pin_route(easy, url, connect);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, remaining_ms(connect, started));
  if (limits.total_ms > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     remaining_ms(std::chrono::milliseconds(limits.total_ms), exchange_start));
  }
  return lines;
}

// Where a redirect goes: its Location read against the URL that answered it, http(s) only.
std::unique_ptr<CURLU, UrlDeleter> redirect_target(CURLU* from, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> next(curl_url_dup(from));
  if (!next) throw std::bad_alloc();
  const CURLUcode rc = curl_url_set(next.get(), CURLUPART_URL, location.c_str(), 0);
  const auto scheme = rc == CURLUE_OK ? url_text(next.get(), CURLUPART_SCHEME) : std::string();
  if (scheme != "http" && scheme != "https") {
    throw KitError{KitError::Network{"redirect to a URL that is not http(s): " + location.substr(0, 200)}};
  }
  curl_url_set(next.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return next;
}

// Whether two URLs are the same scheme, host and port: credentials go no further, as libcurl sent them.
bool same_origin(CURLU* a, CURLU* b) {
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    if (url_text(a, part, CURLU_DEFAULT_PORT) != url_text(b, part, CURLU_DEFAULT_PORT)) return false;
  }
  return true;
}

Pairs without_credentials(const Pairs& headers) {
  Pairs kept;
  for (const auto& pair : headers) {
    if (!same_header_name(pair.first, "authorization") && !same_header_name(pair.first, "cookie")) kept.push_back(pair);
  }
  return kept;
}

// The method after a redirect, as libcurl changed it: a POST answered 301, 302 or 303, and anything but GET and
// HEAD answered 303, becomes a GET without a body.
bool turns_into_get(long status, const std::string& method) {
  if (status == 303) return method != "GET" && method != "HEAD";
  return (status == 301 || status == 302) && method == "POST";
}

}  // namespace

Answer exchange(std::string_view method, std::string_view url, const Pairs& headers,
                std::optional<std::string_view> body) {
  return exchange(method, url, headers, body, Limits{});
}

Answer exchange(std::string_view method_text, std::string_view url, const Pairs& headers,
                std::optional<std::string_view> body, const Limits& limits) {
  const auto exchange_start = Clock::now();
  std::string method(method_text);
  if (!is_token(method)) invalid("invalid HTTP method \"" + method + "\"");
  auto current_url = parse_url(url);
  curl_memory::keep_zeroing();
  CURLSH* share = Client::get().share();

  std::unique_ptr<CURL, EasyDeleter> handle(vesk::kit::net::new_easy_handle());
  if (!handle) throw std::bad_alloc();
  CURL* easy = handle.get();
  Transfer transfer;
  std::array<char, CURL_ERROR_SIZE> error{};

  // A request with an effect goes on a connection of its own, closed after it, unless the server keeps one outcome
  // by an id it carries: a resend of it could repeat its effect. libcurl never sends it a second time by itself
  // (on_request_ready); the caller's own retry decides whether it goes again. The rest share the pool's
  // connections, each looked at before it is reused (on_request_ready). Every connection of the client, pooled or
  // not, shares its TLS sessions, so that a new one resumes.
  const bool has_effect = method != "GET" && method != "HEAD";
  const bool pooled = !limits.unshared_connection && limits.reuse != Reuse::own &&
                      (!has_effect || limits.reuse == Reuse::once_by_id);
  if (limits.unshared_connection) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    if (!pooled) {
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
  }
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &on_socket_opened);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_request_ready);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, hop by hop, so that every hop's host is looked up through the shared lookup.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  const std::optional<std::size_t> cap = limits.max_body_bytes ? limits.max_body_bytes
                                         : limits.on_body      ? std::nullopt
                                                               : std::optional<std::size_t>(kDefaultBodyCap);
  if (cap) curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*cap));
  vesk::kit::net::set_up_curl_tls(easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  Pairs other_origin_headers;  // the headers less their credentials, once a redirect left the first origin
  const ZeroValuesAtExit zero_other_origin{other_origin_headers};
  const Pairs* sent_headers = &headers;
  CURLcode rc = CURLE_OK;
  for (long redirects = 0;; ++redirects) {
    set_method(easy, method, body);
    const Slist lines = header_lines(*sent_headers, body.has_value());
    curl_easy_setopt(easy, CURLOPT_CURLU, current_url.get());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines.get());
    const ResolveList addresses = pin_hop(easy, url_text(current_url.get(), CURLUPART_URL), limits, exchange_start);
    for (bool fresh = false;; fresh = true) {
      transfer = Transfer{};
      transfer.easy = easy;
      transfer.limits = &limits;
      transfer.cap = cap;
      transfer.following = limits.max_redirects > 0;
      transfer.no_resend = has_effect;
      error[0] = '\0';
      {
        const vesk::kit::OpensslTurn openssl_turn;
        rc = curl_easy_perform(easy);
      }
      Client::get().sockets().note(easy, transfer.opened_connection);
      // A pooled connection with unread input was closed unused: the request goes once, on a new connection.
      if (!transfer.stale_connection || fresh) break;
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    }
    if (pooled) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);
    if (transfer.sink_error || !transfer.redirect || (rc != CURLE_OK && rc != CURLE_WRITE_ERROR)) break;
    if (redirects == limits.max_redirects) {
      throw KitError{KitError::Network{"Maximum (" + std::to_string(limits.max_redirects) + ") redirects followed"}};
    }
    auto next_url = redirect_target(current_url.get(), *transfer.redirect);
    if (!same_origin(current_url.get(), next_url.get()) && sent_headers == &headers) {
      other_origin_headers = without_credentials(headers);
      sent_headers = &other_origin_headers;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (turns_into_get(status, method)) {
      method = "GET";
      body.reset();
    }
    current_url = std::move(next_url);
  }
  if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (transfer.stopped) return Answer{static_cast<std::uint16_t>(status), {}, std::move(transfer.headers)};
  if (rc != CURLE_OK && transfer.resend_refused) {
    // The connection died under the request after it may have arrived: not sent again.
    KitError failed{KitError::Network{"the connection closed before the answer"}};
    failed.may_have_arrived = true;
    throw failed;
  }
  if (rc != CURLE_OK) {
    std::string detail = !transfer.abort_reason.empty() ? transfer.abort_reason
                         : rc == CURLE_FILESIZE_EXCEEDED ? body_too_large(transfer.cap.value_or(kDefaultBodyCap))
                         : error[0] != '\0'              ? std::string(error.data())
                                                         : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      throw KitError{KitError::InvalidInput{std::move(detail)}};
    }
    KitError failed{KitError::Network{std::move(detail)}};
    failed.may_have_arrived = request_may_have_arrived(easy, rc);
    throw failed;
  }
  if (limits.strict_utf8 && !utf8::is_valid(transfer.body)) {
    throw KitError{KitError::Network{"answer body is not valid UTF-8"}};
  }
  if (!limits.raw_body && !utf8::is_valid(transfer.body)) {
    std::string lossy = utf8::lossy(transfer.body);
    wiped::zero(transfer.body);
    transfer.body.assign(lossy);
    wiped::zero(lossy);
  }
  return Answer{static_cast<std::uint16_t>(status), std::move(transfer.body), std::move(transfer.headers)};
}

}  // namespace vesk::kit::http
