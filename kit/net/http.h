#pragma once
// The kit's one road to HTTP servers: one request and its whole answer over
// the process-wide client, plus the URL helpers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/json/value.h"
#include "kit/kit_error.h"
#include "kit/wiped.h"

namespace vesk::kit::http {

// Ordered (name, value) pairs, sent in list order; a name may repeat.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Zeroes every value of a list that carried a credential (a token header).
inline void zero_values(Pairs& pairs) noexcept {
  for (auto& pair : pairs) wiped::zero(pair.second);
}

// zero_values when the scope ends, on every path out of it.
struct ZeroValuesAtExit {
  Pairs& pairs;
  ~ZeroValuesAtExit() { zero_values(pairs); }
};

// Whether two header names are the same, ASCII letters compared without regard to case.
bool same_header_name(std::string_view a, std::string_view b);

// Answer headers: several values per name, names compared without regard to case.
class HeaderMap {
 public:
  void add(std::string name, std::string value);
  // Every value of `name`, in the order received.
  std::vector<std::string_view> all(std::string_view name) const;
  const Pairs& entries() const { return entries_; }

 private:
  Pairs entries_;
};

struct Answer {
  std::uint16_t status = 0;
  // UTF-8, invalid sequences replaced by U+FFFD (raw bytes when asked); zeroed as it goes, since an answer may
  // carry a token or key.
  wiped::Text body;
  HeaderMap headers;

  bool ok() const { return status >= 200 && status <= 299; }
  // The body as a JSON value, or none when it does not parse.
  std::optional<json::Value> json() const;
  // The first value of `name`, or none when absent or not plain visible ASCII.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends one request and returns the answer, whatever its status. `body` holds
// raw bytes; absent means none. Every copy made of the headers, the body and
// the answer, curl's own included, is zeroed before it is freed. Throws KitError::InvalidInput when the
// request cannot be formed (nothing is sent) and KitError::Network when no
// whole answer arrives.
Answer exchange(std::string_view method, std::string_view url, const Pairs& headers,
                std::optional<std::string_view> body);

// A body piece handed to a streaming caller, with the final answer's status and
// headers. Returning false stops the transfer: exchange then returns the status
// and headers, with no error and no body.
using BodySink = std::function<bool(std::uint16_t status, const HeaderMap& headers, std::string_view piece)>;

// Which connections a request may go on. An answer is only ever read as the answer to the request sent on its
// connection: a pooled connection is taken only when it holds no unread input and has stayed so for kSettleMs since
// its last answer (a server that answers one request twice does so within that time). A request that comes sooner
// goes on a new connection, or, where opening that connection cost more than the rest of the settling time (a slow
// link), waits that rest out on the pooled one.
enum class Reuse {
  // GET and HEAD share the pool; a request with an effect goes on a connection of its own, closed after it, so that
  // libcurl never sends it again by itself.
  by_method,
  // A connection of its own, closed after it, whatever the method: for the answers kept state is built from.
  own,
  // A request with an effect that carries an id by which the server keeps one outcome (a resend cannot repeat its
  // effect): it shares the pool as a GET does, and libcurl never sends it a second time: a reused connection that
  // dies under it fails it as KitError::Network with may_have_arrived set, and the caller's own retry decides.
  once_by_id,
};

// How long a pooled connection stays clean after its last answer before another request may go on it.
inline constexpr long kSettleMs = 50;

// Per-call settings for callers that need other ones than the client's own. Every
// addition is off by default, so a caller that sets nothing keeps the plain exchange.
struct Limits {
  long connect_ms = 15'000;  // the name lookup (the library's shared one) included
  long total_ms = 0;      // 0: no overall limit (head and body limits apply)
  long head_ms = 60'000;  // from the request sent to the end of the answer's head
  long body_ms = 120'000; // from the end of the head to the end of the body
  // The body time-out counts from the last byte received instead of from the head.
  bool body_ms_from_last_byte = false;
  // A longer body fails as KitError::Network. None: 64 MiB for a kept body, no cap for a streamed one.
  std::optional<std::size_t> max_body_bytes;
  bool strict_utf8 = false;  // invalid UTF-8 fails as KitError::Network, not replaced
  bool raw_body = false;     // Answer::body holds the bytes exactly as received
  // Redirects followed (any 3xx answer with a Location), to http(s) URLs only; the answer is the last one's. Each
  // hop's host is looked up through the shared lookup, within connect_ms; total_ms counts over every hop. A POST
  // answered 301, 302 or 303, and anything but GET and HEAD answered 303, goes on as a GET without a body. Only for
  // calls that send no credentials: the headers go to every hop, less Authorization and Cookie once a hop leaves
  // the first scheme, host and port. One redirect too many fails as KitError::Network.
  long max_redirects = 0;
  // A connection of its own, opened for this call and closed after it, outside the client's shared pool.
  bool unshared_connection = false;
  // Which of the shared pool's connections the request may go on.
  Reuse reuse = Reuse::by_method;
  // Receives the body in pieces of at most 65,536 bytes instead of Answer::body. An
  // exception it throws stops the transfer and is rethrown by exchange.
  BodySink on_body;
  // Asked while the transfer runs (at least once a second, and as bytes move); false stops it, and exchange
  // then fails as KitError::Network. It must not throw.
  std::function<bool()> keep_going;
};
Answer exchange(std::string_view method, std::string_view url, const Pairs& headers,
                std::optional<std::string_view> body, const Limits& limits);

// KitError::Api for an answer outside 200-299: "{context} → {status} {snippet}".
KitError api_error(std::string_view context, const Answer& answer);

// base without trailing "/", then path unchanged, then the percent-encoded query.
std::string build_url(std::string_view base, std::string_view path, const Pairs& query);
std::string percent_encode(std::string_view text);
// The same appended to `out`, leaving no copy of `text` behind (for a token in a URL).
void percent_encode_to(wiped::Text& out, std::string_view text);
std::string percent_decode(std::string_view text);

}  // namespace vesk::kit::http
