// The chat endpoints of KestrinApi: the queued send with its retries, the outbox states, the background
// backfill and the owner's reactions.
#include <algorithm>
#include <limits>

#include "kit/process/thread_end.h"
#include "src/api/kestrin_api.h"

namespace kestrin {
namespace {

namespace json = vesk::kit::json;
using namespace std::chrono_literals;

constexpr auto kBackfillPause = 2000ms;

// These two statuses are the ones chat_send_queued tries again. An error that is no Api answer,
// such as a network failure, gives false and goes straight to the caller.
bool is_busy_gateway(const KestrinError& error) {
  const auto* api = std::get_if<KestrinError::Api>(&error.value);
  return api != nullptr && (api->status == 502 || api->status == 503);
}

// The message's age now: its age when handed over plus the time spent, held at the i64 maximum.
std::int64_t aged(std::int64_t age_ms, std::int64_t elapsed_ms) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Compared by subtraction, because adding first could overflow. With an age of kMax - 5 and 10
  // ms elapsed, the age exceeds kMax - 10 and the result is kMax.
  if (elapsed_ms > 0 && age_ms > kMax - elapsed_ms) return kMax;
  return age_ms + elapsed_ms;
}

// The answer as a JSON value; null when it is not JSON.
json::Value lenient(std::string_view body) {
  try {
    return json::parse(body);
  } catch (const vesk::kit::KitError&) {
    return {};
  }
}

// Takes each member only when it is present and of the right type; otherwise `queued` is false and
// `state` keeps its initial value.
ChatQueued queued_answer(std::string_view body) {
  const json::Value answer = lenient(body);
  ChatQueued out{};
  const json::Value* queued = answer.find("queued");
  out.queued = queued != nullptr && queued->if_bool() != nullptr && *queued->if_bool();
  if (const json::Value* state = answer.find("state"); state != nullptr && state->if_string() != nullptr) {
    out.state = *state->if_string();
  }
  return out;
}

}  // namespace

// Sends one message, repeating it after a busy gateway until the deadline has passed. All attempts
// carry the same client_id, which is what lets the server recognise a repeat. When the attempts
// are used up, the last error reaches the caller as it came.
ChatQueued KestrinApi::chat_send_queued(std::string_view session, std::string_view text,
                                        std::optional<std::int64_t> generation, std::string_view client_id,
                                        std::int64_t age_ms, std::int64_t deadline_ms,
                                        std::int64_t retry_delay_ms) const {
  const auto start = pacing_.monotonic_now();
  const auto elapsed_ms = [&] { return std::max<std::int64_t>((pacing_.monotonic_now() - start).count(), 0); };
  const std::chrono::milliseconds retry_pause(std::max<std::int64_t>(retry_delay_ms, 0));
  for (;;) {
    // Built anew for each attempt because the age grows: a message handed over at 500 ms and tried
    // again 2,000 ms later goes out with 2,500.
    json::Value body = json::Value::object();
    body.set("session", session);
    body.set("text", text);
    body.set("client_id", client_id);
    body.set("delivery", "queued");
    body.set("age_ms", aged(age_ms, elapsed_ms()));
    if (generation) body.set("generation", *generation);
    try {
      // The server keeps one outcome per client_id: the send may share the pool's connections.
      return queued_answer(
          request_with("POST", "/api/session-chat-send", body, {}, {}, vesk::kit::http::Reuse::once_by_id));
    } catch (const KestrinError& error) {
      // The deadline is tested only after a failure, so the first send goes out even with a
      // deadline of 0. An attempt may also begin after the deadline, by up to one pause.
      if (!is_busy_gateway(error) || elapsed_ms() > deadline_ms) throw;
    }
    pause(retry_pause);
  }
}

std::vector<OutboxState> KestrinApi::chat_outbox_states(const std::vector<std::string>& ids) const {
  if (ids.empty()) return {};
  std::string joined;
  for (const std::string& id : ids) {
    // The ids travel as one comma-separated value, so an id must not contain a comma.
    if (!joined.empty()) joined += ',';
    joined += id;
  }
  const json::Value answer = lenient(request_with("GET", "/api/session-chat-outbox", std::nullopt, {{"ids", joined}}, {}));
  std::vector<OutboxState> out;
  const json::Value* states = answer.find("states");
  if (states == nullptr || states->if_object() == nullptr) return out;
  for (const auto& [id, entry] : *states->if_object()) {  // the map keeps its keys in byte order
    const json::Value* state = entry.find("state");
    // Entries without a string state are left out and the order is that of the keys, not of `ids`;
    // callers have to match results by id, not by position.
    if (state != nullptr && state->if_string() != nullptr) out.push_back(OutboxState{id, *state->if_string()});
  }
  return out;
}

void KestrinApi::chat_backfill(std::string_view session, std::string_view text, std::int64_t budget_ms) const {
  try {
    json::Value body = json::Value::object();
    body.set("session", session);
    body.set("text", text);
    const auto start = pacing_.monotonic_now();
    // Tested before each attempt: a budget of 0 sends nothing, and 5,000 ms allows attempts at
    // about 0, 2,000 and 4,000 ms when each fails at once.
    while ((pacing_.monotonic_now() - start).count() < budget_ms) {
      try {
        request_with("POST", "/api/session-chat-backfill", body, {}, {});
        return;
      } catch (const KestrinError& error) {
        // An error status from the server leads to another attempt; any other kind of failure ends
        // the backfill.
        if (!std::holds_alternative<KestrinError::Api>(error.value)) return;
      }
      pause(kBackfillPause);
    }
  } catch (const abi::__forced_unwind&) {
    // Thread cancellation and pthread_exit unwind the stack with this exception. It has to travel
    // on: if the catch-all below swallowed it, the process would be aborted.
    throw;
  } catch (...) {
    // A backfill is best effort: its caller learns nothing of the outcome.
  }
}

void KestrinApi::chat_react(std::string_view session, std::string_view message_id,
                            const std::optional<std::string>& emoji, std::string_view excerpt,
                            std::optional<std::int64_t> generation, bool remove) const {
  json::Value body = json::Value::object();
  body.set("session", session);
  body.set("message_id", message_id);
  // A missing emoji is sent as an explicit null, whereas `remove` and `generation` are left out of
  // the body when they do not apply.
  body.set("emoji", emoji ? json::Value(*emoji) : json::Value());
  body.set("excerpt", excerpt);
  if (remove) body.set("remove", true);
  if (generation) body.set("generation", *generation);
  request_with("POST", "/api/session-chat-react", body, {}, {});
}

std::vector<ChatReaction> KestrinApi::chat_reactions(std::string_view session,
                                                     std::optional<std::int64_t> generation) const {
  Pairs query{{"session", std::string(session)}};
  if (generation) query.emplace_back("generation", std::to_string(*generation));
  return from_json<ReactionsResponse>(request_with("GET", "/api/session-chat-reactions", std::nullopt, query, {}))
      .reactions;
}

}  // namespace kestrin
