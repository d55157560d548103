// KestrinApi: the one authenticated client of the server API. Every call that carries the session token goes
// through one request path, `request_with`: the UI-thread check, the read-only check, then the kit's
// authenticated HTTP. A KestrinApi never changes after construction and may be called from any number of
// threads at once; each call runs wholly on its caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/ffi/object.h"
#include "kit/json/json.h"
#include "kit/net/authed_http.h"
#include "kit/net/client_report.h"
#include "src/api/kestrin_api.api.h"
#include "src/error.h"
#include "src/json_text.h"
#include "src/model/account_mgr.api.h"
#include "src/model/session_prefs.h"
#include "src/model/task_sessions.h"
#include "src/api/chat.api.h"
#include "src/api/voice.api.h"
#include "src/model/questions.api.h"
#include "src/model/reactions.api.h"

namespace kestrin {

// Feature areas' answer records; their methods are defined in their own folders.
struct GateSessionResult;

// How the retry loops wait and measure: the thread's sleep and the steady clock, or a test's fake pair.
struct Pacing {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::milliseconds()> monotonic_now;

  static Pacing real();
};

class KestrinApi final : public vesk::kit::ffi::Object {
 public:
  using Pairs = vesk::kit::http::Pairs;

  // The exported constructor: the real pacing.
  static vesk::kit::ffi::Ref<KestrinApi> create(std::string base_url, std::shared_ptr<vesk::kit::TokenSource> token);
  static vesk::kit::ffi::Ref<KestrinApi> with_pacing(std::string base_url,
                                                     std::shared_ptr<vesk::kit::TokenSource> token, Pacing pacing);

  KestrinApi(std::string base_url, std::shared_ptr<vesk::kit::TokenSource> token, Pacing pacing);

  // The base URL as given, every trailing "/" removed.
  const std::string& base_url() const { return base_url_; }

  // ---- the request path

  // One authenticated request; the answer body. `path` starts with "/" and may carry its own query; `body` goes
  // out as compact JSON with every object's members in byte order of their keys. Any call may carry a credential,
  // so every copy made on the way (the body's text, the token header, the answer) is zeroed before it is freed.
  // `reuse` says which connections it may go on (vesk::kit::http::Reuse): a request the server keeps one outcome
  // of by an id it carries may share the pool, and the answers kept state is built from take a connection of their
  // own.
  vesk::kit::wiped::Text request_with(std::string_view method, std::string_view path,
                           const std::optional<vesk::kit::json::Value>& body, const Pairs& query,
                           const Pairs& headers,
                           vesk::kit::http::Reuse reuse = vesk::kit::http::Reuse::by_method) const;
  // request_with without query or extra headers, the answer read strictly as T (KestrinError::Json otherwise).
  template <class T>
  T get_json(std::string_view method, std::string_view path,
             const std::optional<vesk::kit::json::Value>& body = std::nullopt,
             vesk::kit::http::Reuse reuse = vesk::kit::http::Reuse::by_method) const {
    return from_json<T>(request_with(method, path, body, {}, {}, reuse));
  }
  // The same, the answer read as one plain JSON value.
  vesk::kit::json::Value get_json_value(std::string_view method, std::string_view path,
                                        const std::optional<vesk::kit::json::Value>& body = std::nullopt) const;

  // The token source's answer, asked once.
  std::string token() const;
  // The header list of a connection that does not go through request_with: [] for an empty token.
  Pairs token_headers() const;

  // Posts one problem report to /api/client-report.
  void client_report(const vesk::kit::ClientReport& report) const;
  // Folds one failure into a report ("what: detail", cut to 500 characters; `what` cut to 120 as the screen).
  void report_error(std::string_view client, std::string_view what, std::string_view detail) const;

  // ---- sessions

  void set_focus(const std::optional<std::string>& session) const;
  void rename(std::string_view session, std::string_view label) const;
  void force_idle(std::string_view session) const;
  void inject(std::string_view session, std::string_view text, bool paste) const;
  void send_key(std::string_view session, std::string_view key) const;
  void kill(std::string_view session) const;
  void kill_task_row(std::string_view session) const;
  void save_prefs(const SessionPrefs& prefs) const;
  TerminalToken terminal_token(std::string_view session) const;

  // Starts a session. Retries no answer, a time-out, 408, 429, 5xx, and a 409 from the second attempt on, while
  // no more than `deadline_ms` have passed; pauses min(1500 × attempt, 5000) ms. Every attempt carries one rid.
  SpawnResult spawn(const std::optional<std::string>& model, std::optional<std::string> rid,
                    std::int64_t deadline_ms) const;
  SpawnResult spawn_default(const std::optional<std::string>& model) const;
  // Spawns, then injects the trimmed prompt (up to 5 times on 404, 502, 503, 504, 1.5 s apart); the session name.
  std::string launch(const std::optional<std::string>& prompt, const std::optional<std::string>& model) const;

  // ---- account manager, Mac clipboard, versions, voice recordings, jobs

  AccountMgrState account_mgr_state() const;
  vesk::kit::json::Value account_mgr_action(std::string_view action, const std::optional<std::string>& model) const;
  std::string account_mgr_action_text(std::string_view action, const std::optional<std::string>& model) const;
  // Sent once; success and failure alike are dropped.
  void macbook_clipboard(std::string_view text) const;
  void report_running_version(std::string_view app, std::string_view device_id, std::string_view version,
                              std::string_view state, const std::optional<std::string>& staged,
                              std::int64_t at_ms) const;
  // Sent once; success and failure alike are dropped.
  void delete_voice_recording(std::string_view r2_key) const;
  // Posts {"device_id","job","platform"} to /api/jobs; `job_json` must read as JSON (nothing is sent otherwise).
  void report_job(std::string_view device_id, std::string_view platform, std::string_view job_json) const;

  // ---- owner screens (src/owner/gates.cpp)

  GateSessionResult open_gate_session(std::string_view id) const;

  // ---- chat, questions, plans, uploads, transcription and voice (src/api/chat.cpp, uploads.cpp, voice.cpp)

  // POSTs the message to the chat queue; 502 and 503 are retried every `retry_delay_ms` (0 when negative) while
  // at most `deadline_ms` have passed. Every attempt carries `client_id` and `age_ms` plus the time spent so far.
  ChatQueued chat_send_queued(std::string_view session, std::string_view text, std::optional<std::int64_t> generation,
                              std::string_view client_id, std::int64_t age_ms, std::int64_t deadline_ms = 4000,
                              std::int64_t retry_delay_ms = 1000) const;
  // The states the server names for these ids, in byte order of the id; none sent for no ids.
  std::vector<OutboxState> chat_outbox_states(const std::vector<std::string>& ids) const;
  // Retries every refusal 2 s apart while fewer than `budget_ms` have passed; the outcome is dropped.
  void chat_backfill(std::string_view session, std::string_view text, std::int64_t budget_ms) const;
  void chat_react(std::string_view session, std::string_view message_id, const std::optional<std::string>& emoji,
                  std::string_view excerpt, std::optional<std::int64_t> generation, bool remove) const;
  std::vector<ChatReaction> chat_reactions(std::string_view session, std::optional<std::int64_t> generation) const;

  void answer_question(std::string_view id, const std::vector<QuestionAnswer>& answers) const;
  void release_question(std::string_view id) const;
  void decide_plan(std::string_view id, bool approve, const std::optional<std::string>& feedback) const;
  // Presigns, then PUTs the bytes to the presigned URL (https, or http to a loopback host); the public URL.
  std::string upload_file(std::string_view name, std::string_view mime, const std::vector<std::uint8_t>& bytes) const;
  // POSTs the audio to /api/transcribe outside the request path, retrying no answer, a time-out, 429 and 5xx
  // with pauses of 2, 4, 8 and then 15 s while the next pause ends within the deadline. A recording without
  // words is KestrinError::NothingHeard.
  std::string transcribe(const std::vector<std::uint8_t>& audio, std::string_view mime, std::int64_t deadline_ms) const;

  VoicePresign presign_dictation(std::string_view target, std::string_view rid) const;
  // One PUT of the payload to the presigned URL (https, or http to a loopback host), outside the request path.
  void put_to_r2(std::string_view upload_url, const std::vector<std::uint8_t>& payload) const;
  VoiceLaunchResult voice_launch(std::string_view public_url, std::string_view key_b64, std::string_view rid) const;
  // Whether the words went into the session.
  bool inject_dictation(std::string_view target, std::string_view public_url, std::string_view key_b64,
                        std::string_view rid) const;
  // ---- sign requests (src/signing/sign_endpoints.cpp): the routes under /api/sign/; every id is one path segment
  // (KestrinError::InvalidInput "id: not a path segment" for "", "." and "..", nothing sent). The records are
  // those of src/signing/sign_requests.api.h, named here by their class keys alone.

  std::vector<struct SignerKey> signers() const;
  void enrol_signer(std::string_view certificate, const std::vector<std::uint8_t>& proof_der) const;
  struct SignRequest sign_request(std::string_view id) const;
  std::vector<std::uint8_t> sign_ciphertext(std::string_view id) const;
  struct SignRequest sign_with_rudid(std::string_view id, std::string_view signed_event) const;
  struct SignRequest sign_with_yubikey(std::string_view id, std::string_view pubkey_hex,
                                       const std::vector<std::uint8_t>& der) const;
  struct SignRequest report_opened(std::string_view id, std::string_view plaintext_sha256,
                                   std::optional<std::int64_t> serial, const std::optional<std::string>& device) const;
  // ---- owner screens: work queues and office asks (src/owner/owner_calls.cpp)
  // (The records are named by elaborated type specifiers, which declare them in this namespace.)

  // PATCH /api/queues with {"pool","round_minutes"}, the minutes as given; the overview the server then holds.
  struct QueuesOverview set_round_minutes(std::string_view pool, std::int32_t minutes) const;
  // POST /api/office/asks/done with {"code"}, the code exactly as given.
  struct OfficeDoneResult office_done(std::string_view code) const;
  // ---- principal registry (src/principal/principals_registry.cpp; the exported wrappers, broker and proposal
  // calls in src/principal/principals_ffi.cpp). Ids go into paths through principals::path_segment.

  // The registry with every entry's "hidden" and "demo" flags from GET /api/principals/display.
  vesk::kit::json::Value principals() const;
  vesk::kit::json::Value view_as_start(std::string_view npub) const;
  vesk::kit::json::Value view_as_act(std::string_view view_id, std::string_view reason) const;
  vesk::kit::json::Value view_as_end(std::string_view view_id) const;
  vesk::kit::json::Value principal_envs() const;
  vesk::kit::json::Value principal_env_create(std::string_view npub) const;
  // POST /api/principal-envs/<id><suffix>, suffix "/reset", "/resume" or "/suspend".
  vesk::kit::json::Value principal_env_lifecycle(std::string_view env_id, std::string_view suffix) const;
  vesk::kit::json::Value principal_env_destroy(std::string_view env_id, bool everything) const;
  // The unsigned event of one registry change given as JSON text (KestrinError::Json before sending otherwise).
  std::string principals_draft(std::string_view body_json) const;
  vesk::kit::json::Value principals_submit(std::string_view signed_event) const;
  vesk::kit::json::Value principals_display(std::string_view npub, std::optional<bool> hidden,
                                            std::optional<bool> demo) const;
  // The event the server signed with the key it keeps for an e-mail owner.
  std::string principals_owner_sign(std::string_view unsigned_event) const;
  vesk::kit::json::Value principals_owner_delete() const;

  std::string principals_text() const;
  std::string view_as_start_text(const std::string& npub) const;
  std::string view_as_act_text(const std::string& view_id, const std::string& reason) const;
  std::string view_as_end_text(const std::string& view_id) const;
  std::string principal_envs_text() const;
  std::string principal_env_create_text(const std::string& npub) const;
  std::string principal_env_reset_text(const std::string& env_id) const;
  std::string principal_env_resume_text(const std::string& env_id) const;
  std::string principal_env_suspend_text(const std::string& env_id) const;
  std::string principal_env_destroy_text(const std::string& env_id, bool everything) const;
  std::string principals_submit_text(const std::string& signed_event) const;
  std::string principals_display_text(const std::string& npub, std::optional<bool> hidden,
                                      std::optional<bool> demo) const;
  std::string principals_owner_delete_text() const;
  // The broker and proposal answers, handed on unread.
  std::string principals_broker() const;
  std::string principals_broker_dismiss(const std::string& request_id) const;
  std::string principals_proposals() const;
  std::string principals_proposal_resolve(const std::string& proposal_id, const std::string& status) const;

  // ---- restore image co-signing and the device register (src/api/restore_cosign.cpp)
  // The "pending" member of GET /api/dr/restore-image/cosign when it is an object, as compact JSON.
  std::optional<std::string> cosign_pending() const;
  // The signed event's text goes out as one JSON string, not parsed; the answer's text.
  std::string cosign_submit(std::string_view signed_event) const;
  // An absent digest or version is sent as "".
  void report_restore_image(std::string_view device_id, std::string_view device_name, std::string_view platform,
                            const std::optional<std::string>& sha256, const std::optional<std::string>& version) const;

  // ---- rescue relay (src/rescue/grant_call.cpp)
  // POSTs {"event","host"} to /api/rescue/grant with rescue::long_post; the agent's answer (GrantResult of
  // src/rescue/rescue.api.h, named by its class key).
  struct GrantResult rescue_grant(std::string_view host_id, std::string_view signed_event_json) const;
  // ---- notes feed, reminders and agenda (src/notify/notes_calls.cpp, src/notify/agenda_calls.cpp)
  // The records are those of src/notify/notifications.api.h and agenda.api.h, named by their class keys alone.
  // The reminder and agenda calls answer a 404 or 422 with their record carrying the server's words in `error`.

  // GET /api/notifications?limit=<limit>, the limit as given.
  struct NotesResponse notifications(std::int32_t limit) const;
  // POST /api/notifications/read and /dismiss with {"all","ids"}.
  struct NotesChange mark_notes_read(const std::vector<std::string>& ids, bool all) const;
  struct NotesChange dismiss_notes(const std::vector<std::string>& ids, bool all) const;
  // POST /api/calendar/items/reschedule with {"id","preview","when"}, the text exactly as given.
  struct RescheduleResult reschedule_reminder(std::string_view id, std::string_view text, bool preview) const;
  // POST /api/calendar/items/session with {"id"}.
  struct ReminderSessionResult open_reminder_session(std::string_view id) const;
  // GET /api/calendar/agenda?view=<view>[&date=<date>]: a view outside the four asks for "week", a date that is
  // not YYYY-MM-DD in ASCII digits is left out.
  struct AgendaCard agenda(std::string_view view, const std::optional<std::string>& date) const;
  // POST /api/calendar/items/occurrence with {"action","id","occurrence","preview"} and "when" when it is not blank.
  struct OccurrenceResult change_occurrence(std::string_view id, std::string_view occurrence, std::string_view action,
                                            const std::optional<std::string>& when, bool preview) const;

  // ---- gate answering (src/owner/gate_answer.cpp)
  // (The records are those of src/owner/gates.api.h, named by their class keys alone.)

  // POSTs the answer's body to /api/gates/answer, retrying no answer, a time-out, 408, 429 and 5xx while at most
  // `deadline_ms` have passed, pausing `delay_ms(attempt)` (0 when negative) after each failed attempt. From the
  // second attempt on, a 409 "already answered", or a 404 after an attempt that may have reached the server,
  // reads as delivered: ok, "recorded".
  struct GateAnswerResult answer_gate_with(const struct GateAnswer& answer, std::int64_t deadline_ms,
                                           const std::function<std::int64_t(std::uint32_t)>& delay_ms) const;

  // ---- box recovery, rebuild progress and network restore over the rescue relay (src/rescue/box_calls.cpp,
  // restore_calls.cpp, net_calls.cpp)
  // POSTs {"dry_run","event"} to /api/box/action with rescue::long_post; every answer but 401 is a result
  // (BoxActionResult of src/rescue/box_recovery.api.h, named by its class key). KestrinError::Json for event text
  // that is not JSON, nothing sent.
  struct BoxActionResult box_action(std::string_view signed_event_json, bool dry_run) const;
  // GET /api/box/status: the answer's JSON value as it came; none on 404.
  std::optional<vesk::kit::json::Value> box_status() const;
  // GET /api/restore/status: the report object and its received_at; none on 404 or without both.
  std::optional<std::pair<vesk::kit::json::Value, std::int64_t>> restore_status() const;
  // Network restore (src/rescue/net_calls.cpp; HetznerServer and RescueLogin of src/rescue/net_restore.api.h).
  // Every answer but the status passes through net_restore::refusals.
  // GET /api/netrestore/servers: the servers with an ip, in the relay's order.
  std::vector<struct HetznerServer> hetzner_servers() const;
  // POST /api/netrestore/rescue with {"event"}; KestrinError::Api 502 when no rescue password came.
  struct RescueLogin hetzner_rescue(std::string_view signed_event_json) const;
  // POST /api/netrestore/inspect with {"host","password","port","user"}: the inspection as it came.
  vesk::kit::json::Value net_restore_inspect(std::string_view host, std::uint16_t port, std::string_view user,
                                             std::string_view password) const;
  // POST /api/netrestore/start with {"event","password","stick_cert"}: the answer's job object.
  vesk::kit::json::Value net_restore_start(std::string_view signed_event_json, std::string_view signed_cert_json,
                                           std::string_view password) const;
  // POST /api/netrestore/cancel; any 2xx is done.
  void net_restore_cancel() const;
  // GET /api/netrestore/status: the answer as it came; none on 404, other failures unchanged.
  std::optional<vesk::kit::json::Value> net_restore_status() const;

  // ---- alarm mirror and push (src/notify/alarm_calls.cpp, src/notify/push_calls.cpp)
  // The records are those of src/notify/alarm_mirror.api.h and push.api.h, named by their class keys alone.

  // GET /api/calendar/alarms?hours=<hours clamped to 1..336>[&device=<device, percent-encoded>].
  struct AlarmMirror calendar_alarms(std::int32_t hours) const;
  struct AlarmMirror calendar_alarms_for(std::int32_t hours, std::string_view device) const;
  // POST /api/calendar/alarms/ack with {"action","device","key","mins"}; mins is null when absent.
  struct AlarmAck calendar_alarm_ack(std::string_view key, std::string_view action, std::optional<std::int32_t> mins,
                                     std::string_view device) const;
  // GET /api/calendar/alarms/ack?key=<key, percent-encoded>.
  struct AlarmAck calendar_alarm_ack_state(std::string_view key) const;
  // GET /api/native-push/message/<id>: a 404 is none. An id that is empty or holds anything but hex digits and
  // "-" fails with InvalidInput "bad message id" before anything is sent.
  std::optional<struct PushMessage> fetch_push_message(std::string_view message_id) const;
  // POST /api/native-push/register: {"app_version","platform","token"}, or with "app", "content_free" and
  // "transport" for a named transport. Any 2xx answer is success; its body is not read.
  void register_push(std::string_view token, std::string_view platform, std::string_view app_version) const;
  void register_push_transport(std::string_view token, std::string_view platform, std::string_view app_version,
                               std::string_view transport) const;

 private:
  // Steps 1 and 2 of every request: the UI-thread check, then the read-only check.
  static void check_guards(std::string_view method, std::string_view path);
  // Steps 5 and 6: the kit's authenticated request, its failure as a KestrinError.
  vesk::kit::wiped::Text send(std::string_view method, std::string_view path,
                              const std::optional<std::string>& body_text, const Pairs& query,
                              const Pairs& headers, vesk::kit::http::Reuse reuse) const;
  void pause(std::chrono::milliseconds how_long) const { pacing_.sleep(how_long); }

  const std::string base_url_;
  const std::shared_ptr<vesk::kit::TokenSource> token_;
  const vesk::kit::ffi::Ref<vesk::kit::AuthedHttp> http_;
  const Pacing pacing_;
};

}  // namespace kestrin
