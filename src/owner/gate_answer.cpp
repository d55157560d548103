// Answering a gate: the body sent for an answer, and its delivery with retries under a deadline.
#include <algorithm>
#include <limits>

#include "kit/text/unicode.h"
#include "src/owner/gates.h"

namespace kestrin {

namespace json = vesk::kit::json;

namespace {

bool blank(std::string_view text) { return vesk::kit::unicode::trim(text).empty(); }

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

const KestrinError::Api* api_failure(const KestrinError& error) { return std::get_if<KestrinError::Api>(&error.value); }

// A refusal the server sent without taking the request in: it did not arrive whole (408), or came too fast (429).
bool refused_unread(const KestrinError& error) {
  const auto* api = api_failure(error);
  return api != nullptr && (api->status == 408 || api->status == 429);
}

// Whether a failure on a retry means that an earlier attempt already delivered the answer. A 404 says only that
// the gate is no longer open, so it counts only when an earlier attempt may have reached the server: one whose
// request was written, not one refused at the connection, lost to a name lookup or a TLS handshake.
bool delivered_before(const KestrinError& error, bool earlier_may_have_arrived) {
  const auto* api = api_failure(error);
  if (api == nullptr) return false;
  if (api->status == 409) return api->detail.find("already answered") != std::string::npos;
  return api->status == 404 && earlier_may_have_arrived;
}

}  // namespace

json::Value GateAnswer::body() const {
  json::Value out = json::Value::object();  // members kept in byte order of their keys
  out.set("id", id);
  out.set("label", text_or_null(label));
  out.set("other", other && !blank(*other) ? json::Value(*other) : json::Value(nullptr));
  out.set("dismiss", dismiss);
  if (option_id && !blank(*option_id)) out.set("option_id", *option_id);
  if (content_hash && !blank(*content_hash)) out.set("content_hash", *content_hash);
  if (!photos.empty()) {
    json::Value list = json::Value::array();
    for (const PhotoDecision& photo : photos) {
      json::Value one = json::Value::object();
      one.set("id", photo.id);
      one.set("decision", photo.decision);
      list.push(std::move(one));
    }
    out.set("photos", std::move(list));
  }
  return out;
}

namespace gates {

std::int64_t answer_retry_delay_ms(std::uint32_t attempt) {
  return std::min<std::int64_t>(std::int64_t{attempt} * 2000, 8000);
}

}  // namespace gates

GateAnswerResult KestrinApi::answer_gate_with(const GateAnswer& answer, std::int64_t deadline_ms,
                                              const std::function<std::int64_t(std::uint32_t)>& delay_ms) const {
  const json::Value body = answer.body();
  const auto start = pacing_.monotonic_now();
  bool earlier_may_have_arrived = false;
  for (std::uint32_t attempt = 1;; attempt = std::max(attempt, attempt + 1)) {  // stays at the top, never wraps
    std::string text;
    try {
      text = request_with("POST", "/api/gates/answer", body, {}, {});
    } catch (const KestrinError& error) {
      if (attempt >= 2 && delivered_before(error, earlier_may_have_arrived)) {
        return GateAnswerResult{true, "recorded", std::nullopt};
      }
      const std::int64_t elapsed_ms = std::max<std::int64_t>((pacing_.monotonic_now() - start).count(), 0);
      if (!error.is_transient() || elapsed_ms > deadline_ms) throw;
      earlier_may_have_arrived = earlier_may_have_arrived || (error.may_have_arrived && !refused_unread(error));
      pause(std::chrono::milliseconds(std::max<std::int64_t>(delay_ms(attempt), 0)));
      continue;
    }
    return from_json<GateAnswerResult>(text);
  }
}

}  // namespace kestrin
