/*
 * Sends the session, account, clipboard, version and job calls to the server as JSON over
 * authenticated HTTP. A typical call builds a small JSON body, passes the guards, has the body
 * turned into text and goes out through `send`, which turns the kit's failures into KestrinError.
 * Calls whose body is already text run the guards themselves and then use `send` directly.
 * `launch` builds on `spawn` and `inject`; both retry loops repeat only chosen failures and wait
 * through the object's pacing, so a fake clock can drive them.
 */
#include "src/api/kestrin_api.h"

#include <algorithm>
#include <thread>

#include "kit/process/shell_leaving.h"
#include "kit/process/thread_end.h"
#include "kit/text/unicode.h"
#include "src/api/utilities.h"
#include "src/e2e.h"
#include "src/ui_thread.h"

namespace kestrin {
namespace {

namespace json = vesk::kit::json;
using vesk::kit::KitError;
using namespace std::chrono_literals;

// Compared only after an attempt has failed, so it limits when another attempt may follow, not how
// long one request runs.
constexpr std::int64_t kSpawnDeadlineMs = 45'000;
// Counts attempts, not repeats: five attempts have four pauses between them, 6 s of waiting in
// all.
constexpr int kInjectAttempts = 5;
constexpr auto kInjectPause = 1500ms;

std::string trimmed_base(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return base_url;
}

// The order of the members given here does not matter, since the body is written with its keys
// sorted. Elements of an initializer list are const, so each value is copied into the object even
// when the caller moved it in.
json::Value object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value body = json::Value::object();
  for (const auto& [name, value] : members) body.set(std::string(name), value);
  return body;
}

// A 409 on attempt 1 is final, as no earlier attempt with this rid can have caused it. From
// attempt 2 on, it may come from an attempt whose answer was lost, so asking again can still bring
// the session.
bool spawn_may_retry(const KestrinError& error, int attempt) {
  if (error.is_transient()) return true;
  const auto* api = std::get_if<KestrinError::Api>(&error.value);
  return api != nullptr && api->status == 409 && attempt >= 2;
}

// A failure without an HTTP status is not retried, unlike in `spawn`: the text may have arrived,
// and the inject body carries no id by which a repeat could be recognised.
bool inject_may_retry(const KestrinError& error) {
  const auto* api = std::get_if<KestrinError::Api>(&error.value);
  return api != nullptr && (api->status == 404 || api->status == 502 || api->status == 503 || api->status == 504);
}

// Attempts 1, 2 and 3 give 1500, 3000 and 4500 ms; from attempt 4 on, 6000 is cut to 5000. Capping
// the attempt first keeps the product small however long the loop runs.
std::chrono::milliseconds spawn_pause(int attempt) {
  return std::chrono::milliseconds(std::min<std::int64_t>(1500LL * std::min(attempt, 4), 5000));
}

json::Value read_value(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const KitError& e) {
    throw KestrinError::from_kit(e);
  }
}

}  // namespace

Pacing Pacing::real() {
  return Pacing{
      // A retry's pause ends as the process's exit begins: the call fails without asking the shell again.
      [](std::chrono::milliseconds how_long) {
        if (!vesk::kit::pause_for_retry(how_long)) throw KestrinError{KestrinError::Other{vesk::kit::kProcessEnding}};
      },
      [] {
        // The steady clock keeps a change of the wall clock from stretching or cutting short a
        // retry deadline.
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
      },
  };
}

vesk::kit::ffi::Ref<KestrinApi> KestrinApi::create(std::string base_url,
                                                   std::shared_ptr<vesk::kit::TokenSource> token) {
  return with_pacing(std::move(base_url), std::move(token), Pacing::real());
}

vesk::kit::ffi::Ref<KestrinApi> KestrinApi::with_pacing(std::string base_url,
                                                         std::shared_ptr<vesk::kit::TokenSource> token,
                                                         Pacing pacing) {
  return vesk::kit::ffi::make_ref<KestrinApi>(std::move(base_url), std::move(token), std::move(pacing));
}

// Members are initialised in the order the class declares them, and `http_` reads `base_url_` and
// `token_`, so both must stay declared before it.
KestrinApi::KestrinApi(std::string base_url, std::shared_ptr<vesk::kit::TokenSource> token, Pacing pacing)
    : base_url_(trimmed_base(std::move(base_url))),
      token_(std::move(token)),
      http_(vesk::kit::AuthedHttp::with_token(base_url_, token_)),
      pacing_(std::move(pacing)) {}

// ---- the request path

void KestrinApi::check_guards(std::string_view method, std::string_view path) {
  // The query is cut from the text, so "/a?key=x" is named as "/a" and query values stay out of
  // it. Without a "?", `find` gives npos and the whole path is kept.
  ui_thread::check([&] {
    std::string what(method);
    what.append(" ").append(path.substr(0, path.find('?')));
    return what;
  });
  e2e::check(method, path);
}

// Runs no guards itself: each caller must have called `check_guards` for the same method and path
// first.
vesk::kit::wiped::Text KestrinApi::send(std::string_view method, std::string_view path,
                                        const std::optional<std::string>& body_text, const Pairs& query,
                                        const Pairs& headers, vesk::kit::http::Reuse reuse) const {
  try {
    return http_->request(method, path, body_text, query, headers, reuse);
  } catch (const KitError& e) {
    throw KestrinError::from_kit(e);
  }
}

vesk::kit::wiped::Text KestrinApi::request_with(std::string_view method, std::string_view path,
                                                const std::optional<json::Value>& body, const Pairs& query,
                                                const Pairs& headers, vesk::kit::http::Reuse reuse) const {
  check_guards(method, path);
  std::optional<std::string> body_text;
  // Declared after `body_text`, so it is destroyed first and still finds the string alive. As a
  // destructor it runs on a normal return and on a throw from `send` alike.
  struct ZeroBody {
    std::optional<std::string>& text;
    ~ZeroBody() {
      if (text) vesk::kit::wiped::zero(*text);
    }
  } zero_body{body_text};
  // Made only after the guards have passed, so a refused request never has its body written out as
  // text.
  if (body) body_text = json::dump_secret(*body);
  return send(method, path, body_text, query, headers, reuse);
}

json::Value KestrinApi::get_json_value(std::string_view method, std::string_view path,
                                       const std::optional<json::Value>& body) const {
  return read_value(request_with(method, path, body, {}, {}));
}

std::string KestrinApi::token() const {
  try {
    return token_->token();
  } catch (const KitError& e) {
    throw KestrinError::from_kit(e);
  }
}

KestrinApi::Pairs KestrinApi::token_headers() const {
  std::string value = token();
  Pairs headers;
  // Moved in place: a list made from braces would be copied, and its own copy of the token freed unzeroed.
  if (!value.empty()) headers.emplace_back(std::string(vesk::kit::AuthedHttp::kDefaultTokenHeader), std::move(value));
  return headers;
}

void KestrinApi::client_report(const vesk::kit::ClientReport& report) const {
  constexpr std::string_view kPath = "/api/client-report";
  check_guards("POST", kPath);
  json::Writer body;
  vesk::kit::json_write_sorted(body, report);
  send("POST", kPath, body.take(), {}, {}, vesk::kit::http::Reuse::by_method);
}

// The cut comes after joining, so a long `what` pushes out the detail: with 600 characters of
// `what`, none of the detail is left in the message.
void KestrinApi::report_error(std::string_view client, std::string_view what, std::string_view detail) const {
  namespace unicode = vesk::kit::unicode;
  std::string message(what);
  message.append(": ").append(detail);
  vesk::kit::ClientReport report;
  report.client = std::string(client);
  report.kind = "error";
  report.message = std::string(unicode::first_chars(message, 500));
  report.screen = std::string(unicode::first_chars(what, 120));
  client_report(report);
}

// ---- sessions

void KestrinApi::set_focus(const std::optional<std::string>& session) const {
  // No session is sent as an explicit null, not as a missing member; an empty name would go out as
  // "".
  request_with("POST", "/api/session-focus", object_of({{"session", session ? json::Value(*session) : json::Value()}}),
               {}, {});
}

void KestrinApi::rename(std::string_view session, std::string_view label) const {
  request_with("PATCH", "/api/session-labels", object_of({{"session_name", session}, {"label", label}}), {}, {});
}

void KestrinApi::force_idle(std::string_view session) const {
  request_with("POST", "/api/session-activity", object_of({{"session", session}}), {}, {});
}

void KestrinApi::inject(std::string_view session, std::string_view text, bool paste) const {
  json::Value body = object_of({{"session", session}, {"text", text}});
  // The member is left out rather than sent as false.
  if (paste) body.set("paste", true);
  request_with("PATCH", "/api/sessions", body, {}, {});
}

void KestrinApi::send_key(std::string_view session, std::string_view key) const {
  request_with("POST", "/api/sessions/keys", object_of({{"session", session}, {"key", key}}), {}, {});
}

void KestrinApi::kill(std::string_view session) const {
  request_with("DELETE", "/api/sessions", object_of({{"session", session}}), {}, {});
}

void KestrinApi::kill_task_row(std::string_view session) const {
  request_with("DELETE", "/api/sessions/task", object_of({{"session_name", session}}), {}, {});
}

void KestrinApi::save_prefs(const SessionPrefs& prefs) const {
  constexpr std::string_view kPath = "/api/session-prefs";
  // `prefs_body` already yields the finished text, so this call skips `request_with` and has to
  // run the guards here.
  check_guards("POST", kPath);
  send("POST", kPath, prefs_body(prefs), {}, {}, vesk::kit::http::Reuse::by_method);
}

TerminalToken KestrinApi::terminal_token(std::string_view session) const {
  return get_json<TerminalToken>("POST", "/api/terminal-token", object_of({{"session", session}}));
}

SpawnResult KestrinApi::spawn(const std::optional<std::string>& model, std::optional<std::string> rid,
                              std::int64_t deadline_ms) const {
  Pairs query{{"harness", "claude-corrl"}};
  if (model) query.emplace_back("model", *model);
  // Settled once before the loop. Making a new rid per attempt would turn a retry after a lost
  // answer into a request for another session.
  query.emplace_back("rid", rid ? std::move(*rid) : app::rid());
  const Pairs headers{{"Origin", base_url_}};
  const auto start = pacing_.monotonic_now();
  for (int attempt = 1;; ++attempt) {
    vesk::kit::wiped::Text answer;
    try {
      answer = request_with("POST", "/api/sessions", std::nullopt, query, headers);
    } catch (const KestrinError& error) {
      if (!spawn_may_retry(error, attempt)) throw;
      // Checked before the pause, so an attempt may start after the deadline: a fourth failure at
      // 44 s of 45 still waits 5 s and tries again at about 49 s.
      if ((pacing_.monotonic_now() - start).count() > deadline_ms) throw;
      pause(spawn_pause(attempt));
      continue;
    }
    // Outside the try block on purpose: an answer that cannot be read as a SpawnResult is thrown
    // at once, since the server has already accepted the request.
    return from_json<SpawnResult>(answer);
  }
}

SpawnResult KestrinApi::spawn_default(const std::optional<std::string>& model) const {
  return spawn(model, std::nullopt, kSpawnDeadlineMs);
}

std::string KestrinApi::launch(const std::optional<std::string>& prompt,
                               const std::optional<std::string>& model) const {
  SpawnResult spawned = spawn(model, std::nullopt, kSpawnDeadlineMs);
  // A view into the caller's prompt, which outlives the loop. An absent or blank prompt gives an
  // empty view, and the loop below is then skipped.
  const std::string_view text = prompt ? vesk::kit::unicode::trim(*prompt) : std::string_view();
  // `text` never changes, so once entered the loop ends only by the break or a throw.
  for (int attempt = 1; !text.empty(); ++attempt) {
    try {
      inject(spawned.session, text, false);
      break;
    } catch (const KestrinError& error) {
      // When this throws, the caller gets the inject error instead of the session name; the
      // session already spawned is not killed here.
      if (!inject_may_retry(error) || attempt >= kInjectAttempts) throw;
      pause(kInjectPause);
    }
  }
  // The move is needed because a member of a local is not moved implicitly on return.
  return std::move(spawned.session);
}

// ---- account manager, Mac clipboard, versions, voice recordings, jobs

AccountMgrState KestrinApi::account_mgr_state() const {
  return get_json<AccountMgrState>("GET", "/api/account-mgr/state");
}

json::Value KestrinApi::account_mgr_action(std::string_view action, const std::optional<std::string>& model) const {
  json::Value body = object_of({{"action", action}});
  if (model) body.set("model", *model);
  return get_json_value("POST", "/api/account-mgr/action", body);
}

std::string KestrinApi::account_mgr_action_text(std::string_view action,
                                                const std::optional<std::string>& model) const {
  return json::dump(account_mgr_action(action, model));
}

void KestrinApi::macbook_clipboard(std::string_view text) const {
  try {
    // The guards run inside this try as well, so a refusal they throw is dropped like a network
    // failure.
    request_with("POST", "/api/macbook-clipboard", object_of({{"text", text}}), {}, {});
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The clipboard is a convenience: its outcome is not reported.
  }
}

void KestrinApi::report_running_version(std::string_view app, std::string_view device_id, std::string_view version,
                                        std::string_view state, const std::optional<std::string>& staged,
                                        std::int64_t at_ms) const {
  json::Value body = object_of(
      {{"app", app}, {"device_id", device_id}, {"version", version}, {"state", state}, {"at", at_ms}});
  // Without a staged version the member is missing from the body, not null.
  if (staged) body.set("staged", *staged);
  request_with("POST", "/api/apps/running-version", body, {}, {});
}

void KestrinApi::delete_voice_recording(std::string_view r2_key) const {
  try {
    // The key travels in the query, and the DELETE has no body.
    request_with("DELETE", "/api/voice-recording-delete", std::nullopt, {{"key", std::string(r2_key)}}, {});
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // A recording left behind is swept by the server; its outcome is not reported.
  }
}

void KestrinApi::report_job(std::string_view device_id, std::string_view platform,
                            std::string_view job_json) const {
  // Parsed first, so bad text throws before any request, and the job is nested as a JSON value
  // instead of a quoted string.
  json::Value job = read_value(job_json);
  request_with("POST", "/api/jobs", object_of({{"device_id", device_id}, {"job", std::move(job)}, {"platform", platform}}),
               {}, {});
}

}  // namespace kestrin
