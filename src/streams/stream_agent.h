// The process-wide HTTP client of server-sent event streams, on libcurl beside the kit's http::exchange: 15 s to
// connect, the name lookup included (through the library's shared lookup, never libcurl's own resolver), 60 s to the answer head, no limit on the body (a stream may stay open for good), every status handed
// to the reader as an answer, no redirect followed (the token header would travel with it), HTTP(S) only, TLS
// trusting only the built-in roots. The body is handed on as it arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "kit/net/http.h"
#include "kit/net/name_lookup.h"

namespace kestrin::streams {

// Ends a transfer from another thread: the name lookup at once, connect, head and body within about a second.
class StreamAbort {
 public:
  void abort() noexcept { interrupt_.fire(); }
  bool aborted() const noexcept { return interrupt_.fired(); }
  // Fires with abort(): what the waits of a connection attempt (its name lookup) watch.
  const vesk::kit::name_lookup::Interrupt& interrupt() const noexcept { return interrupt_; }

 private:
  vesk::kit::name_lookup::Interrupt interrupt_;
};

// What one open stream hands its reader, on the calling thread.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // The answer head; false ends the transfer without reading the body.
  virtual bool on_head(std::uint16_t status) = 0;
  // The next piece of the body; false ends the transfer.
  virtual bool on_body(std::string_view bytes) = 0;
  // Waits up to the given time for more of the body: true as soon as some has arrived, false when none did.
  using WaitForMore = std::function<bool(std::chrono::milliseconds)>;
  // Between reads: once the pieces that had arrived have been handed over, and about once a second while nothing
  // arrives. A reader that holds back what it was handed can let it go here, or first wait a little for more. It
  // fails with nothing but a thread's end (kit/process/thread_end.h), which passes through the transfer.
  virtual void on_pause(const WaitForMore& more) { (void)more; }
};

class StreamAgent {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{15'000};
  static constexpr std::chrono::milliseconds kHeadTimeout{60'000};
  static constexpr long kReadBuffer = 8192;

  ~StreamAgent();
  StreamAgent(const StreamAgent&) = delete;
  StreamAgent& operator=(const StreamAgent&) = delete;

  // GET `url` with `headers` on the calling thread. Returns once the transfer has ended after its head reached the
  // reader: the body ended, failed, the reader or `abort` stopped it. Throws KitError::InvalidInput when the
  // request cannot be formed and KitError::Network when no head arrived (refused, timed out, aborted).
  // The headers are taken over (move a token's in): their values are zeroed once the request's header lines are
  // made from them, the lines once the head arrives, and both on every way out. An open stream holds no copy of
  // its token but the one libcurl keeps of the request as sent over TLS (its 64 KiB upload buffer), out of reach
  // until the transfer ends (zeroed then).
  void get(std::string_view url, vesk::kit::http::Pairs headers, const StreamAbort& abort, StreamReader& reader) const;

  struct ShareLocks;

 private:
  friend StreamAgent& stream_agent();
  StreamAgent();
  std::unique_ptr<ShareLocks> locks_;  // the share's locks, freed once the destructor has cleaned it up
  void* share_;                        // CURLSH*: DNS and TLS sessions shared by every stream
};

// The one client, made on first use.
StreamAgent& stream_agent();

}  // namespace kestrin::streams
