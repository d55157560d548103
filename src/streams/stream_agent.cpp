#include "src/streams/stream_agent.h"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/kit_error.h"
#include "kit/process/lasting.h"
#include "kit/net/curl_handle.h"
#include "kit/net/curl_lookup.h"
#include "kit/net/curl_memory.h"
#include "kit/net/curl_tls.h"
#include "kit/process/openssl_gate.h"
#include "kit/process/thread_end.h"
#include "kit/wiped.h"

namespace kestrin::streams {
namespace {

using vesk::kit::KitError;
using Clock = std::chrono::steady_clock;

}  // namespace

// Kept with the share they guard, for as long as the agent is.
struct StreamAgent::ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
  static_cast<StreamAgent::ShareLocks*>(locks)->locks[data].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* locks) {
  static_cast<StreamAgent::ShareLocks*>(locks)->locks[data].unlock();
}

// One transfer's progress, seen by libcurl's callbacks on the calling thread.
struct Transfer {
  CURL* easy;
  const StreamAbort& abort;
  StreamReader& reader;
  Clock::time_point started = Clock::now();
  bool head_seen = false;
  bool head_timed_out = false;
  std::vector<curl_socket_t> sockets;  // open, in the order opened
  curl_slist* lines = nullptr;  // the request's header lines
};

// Once the answer's head arrives the request has gone whole and is never sent again (no redirect is followed): the
// header lines (a token among them) are zeroed, so that an open stream keeps no copy of them for as long as it runs.
void spend_headers(Transfer& t) noexcept {
  for (curl_slist* line = t.lines; line != nullptr; line = line->next) {
    vesk::kit::wiped::zero(line->data, std::strlen(line->data));
  }
}

// The blank line that ends a head hands its status to the reader; an interim 1xx head is followed by the real one.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return n;
  if (t->abort.aborted()) return 0;
  t->head_seen = true;
  spend_headers(*t);
  return t->reader.on_head(static_cast<std::uint16_t>(status)) ? n : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->abort.aborted()) return 0;
  return t->reader.on_body(std::string_view(data, size * count)) ? size * count : 0;
}

// libcurl names a transfer's socket only once the transfer is over: the transfer keeps the ones it opened.
int on_socket_open(void* user, curl_socket_t socket, curlsocktype purpose) {
  try {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(user)->sockets.push_back(socket);
    return CURL_SOCKOPT_OK;
  } catch (const std::bad_alloc&) {
    return CURL_SOCKOPT_ERROR;
  }
}

int on_socket_close(void* user, curl_socket_t socket) {
  std::erase(static_cast<Transfer*>(user)->sockets, socket);
  return ::close(socket);
}

// Whether more of the body arrives within `wait`; false at once while the connection is not known for sure (two
// addresses tried at once).
bool more_arrives(const Transfer& t, std::chrono::milliseconds wait) {
  if (t.sockets.size() != 1) return false;
  pollfd polled{t.sockets.front(), POLLIN, 0};
  const int ready = ::poll(&polled, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
  return ready > 0 && (polled.revents & POLLIN) != 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  if (vesk::kit::openssl_closed()) return 1;  // the process is ending
  auto* t = static_cast<Transfer*>(user);
  if (t->abort.aborted()) return 1;
  if (!t->head_seen && Clock::now() - t->started > StreamAgent::kHeadTimeout) {
    t->head_timed_out = true;
    return 1;
  }
  if (t->head_seen) t->reader.on_pause([t](std::chrono::milliseconds wait) { return more_arrives(*t, wait); });
  return 0;
}

// A transfer that a thread's end unwound out of (the shell's runtime ended the thread in a reader's listener call)
// is left as it stands: libcurl still counts itself inside the callback the thread ended in.
struct EasyDeleter {
  void operator()(CURL* easy) const {
    if (!vesk::kit::thread_ending()) curl_easy_cleanup(easy);
  }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

[[noreturn]] void invalid(std::string detail) { throw KitError{KitError::InvalidInput{std::move(detail)}}; }

std::unique_ptr<curl_slist, SlistDeleter> header_lines(const vesk::kit::http::Pairs& headers) {
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find_first_of(":\r\n \t") != std::string::npos) invalid("invalid header name");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      invalid("invalid value for header \"" + name + "\"");
    }
    vesk::kit::wiped::Text line(name);  // a token header's line: zeroed as it goes
    line += value.empty() ? ";" : ": ";
    line += value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

}  // namespace

StreamAgent::StreamAgent() : locks_(std::make_unique<ShareLocks>()) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLSH* share = curl_share_init();
  if (share == nullptr) throw std::bad_alloc();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock_share);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock_share);
  curl_share_setopt(share, CURLSHOPT_USERDATA, locks_.get());
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = share;
}

StreamAgent::~StreamAgent() { curl_share_cleanup(static_cast<CURLSH*>(share_)); }

StreamAgent& stream_agent() {
  // Kept past static destruction for the detached streams that use it.
  static StreamAgent* const agent = vesk::kit::keep_lasting(std::unique_ptr<StreamAgent>(new StreamAgent()));
  return *agent;
}

void StreamAgent::get(std::string_view url, vesk::kit::http::Pairs headers, const StreamAbort& abort,
                      StreamReader& reader) const {
  const vesk::kit::http::ZeroValuesAtExit zero_headers{headers};
  // Made before the handle, so that it outlives the sockets the handle closes as it goes.
  Transfer transfer{nullptr, abort, reader, Clock::now(), false, false, {}};
  vesk::kit::http::curl_memory::keep_zeroing();
  std::unique_ptr<CURL, EasyDeleter> handle(vesk::kit::net::new_easy_handle());
  if (!handle) throw std::bad_alloc();
  CURL* easy = handle.get();
  transfer.easy = easy;
  const std::string target(url);
  auto lines = header_lines(headers);
  vesk::kit::http::zero_values(headers);  // the lines carry the values from here on: no second copy waits beside them
  transfer.lines = lines.get();
  std::array<char, CURL_ERROR_SIZE> error{};

  const auto started = Clock::now();
  const auto addresses = vesk::kit::http::pin_route(easy, url, kConnectTimeout, &abort.interrupt());

  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines.get());
  curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, vesk::kit::http::remaining_ms(kConnectTimeout, started));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadBuffer);
  vesk::kit::net::set_up_curl_tls(easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &on_socket_open);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &on_socket_close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &transfer);

  const vesk::kit::OpensslTurn openssl_turn;
  const CURLcode rc = curl_easy_perform(easy);
  if (transfer.head_seen) return;
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    invalid(error[0] != '\0' ? std::string(error.data()) : std::string(curl_easy_strerror(rc)));
  }
  std::string detail = transfer.head_timed_out ? "no answer head within 60 s"
                       : abort.aborted()       ? "stream stopped"
                       : error[0] != '\0'      ? std::string(error.data())
                                               : std::string(curl_easy_strerror(rc));
  throw KitError{KitError::Network{std::move(detail)}};
}

}  // namespace kestrin::streams
