// Questions, plans, uploads and transcription. The presign and the question calls go through the request path;
// the upload's PUT and the transcription requests go straight through the kit's exchange, outside both guards,
// and their answers are judged here.
#include "src/api/uploads.h"

#include <algorithm>
#include <string_view>

#include "kit/net/http.h"
#include "kit/text/unicode.h"
#include "src/api/kestrin_api.h"
#include "src/api/upload_url.h"

namespace kestrin {
namespace {

namespace http = vesk::kit::http;
namespace json = vesk::kit::json;
using namespace std::chrono_literals;

// The pause doubles from the first value up to the cap: 2000, 4000, 8000, then 15000 ms, because
// 16000 is over the limit.
constexpr auto kFirstTranscribePause = 2000ms;
constexpr auto kLongestTranscribePause = 15000ms;

// A view of the caller's bytes without a copy, so the vector must outlive the request that sends
// it. The size is passed along, so zero bytes inside the data do not cut it short.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Turns the kit's exception into a KestrinError. The retry loop in transcribe catches only
// KestrinError, so an unconverted KitError would leave it at the first failure.
http::Answer exchange(std::string_view method, std::string_view url, const http::Pairs& headers,
                      std::string_view body) {
  try {
    return http::exchange(method, url, headers, body);
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
}

// Returns a reference into the answer, which must therefore outlive every use of the result. A
// missing member and one that is not a string fail alike.
const std::string& presign_member(const json::Value& answer, std::string_view name) {
  const json::Value* member = answer.find(name);
  if (member == nullptr || member->if_string() == nullptr) {
    throw KestrinError{KestrinError::Json{"upload presign has no " + std::string(name)}};
  }
  return *member->if_string();
}

// The lenient counterpart of presign_member: an answer that was not JSON, a missing member and a
// non-string all give nullopt, so a failed request can still be reported by its status alone.
std::optional<std::string> string_member(const std::optional<json::Value>& answer, std::string_view name) {
  const json::Value* member = answer ? answer->find(name) : nullptr;
  if (member == nullptr || member->if_string() == nullptr) return std::nullopt;
  return *member->if_string();
}

// One transcription answer judged: the text, or the failure it stands for.
std::string transcript_of(const http::Answer& answer) {
  const std::optional<json::Value> body = answer.json();
  const std::optional<std::string> text = string_member(body, "text");
  const std::optional<std::string> error = string_member(body, "error");
  if (answer.ok()) {
    // Trimming only decides whether there are words; the text is returned with its outer blanks
    // kept. An ok answer with blank or missing text counts as a recording without words.
    if (text && !vesk::kit::unicode::trim(*text).empty()) return *text;
    throw KestrinError{KestrinError::NothingHeard{}};
  }
  // This test must come before the general Api error, or a silent recording would be reported as a
  // failed transcription. An absent error compares unequal to the literal.
  if (answer.status == 422 && error == "empty transcript") throw KestrinError{KestrinError::NothingHeard{}};
  // Status 503 with the error "busy" reads "transcription failed (503: busy)"; without an error
  // text it reads "transcription failed (503)".
  std::string detail = "transcription failed (" + std::to_string(answer.status);
  if (error) detail += ": " + *error;
  throw KestrinError{KestrinError::Api{answer.status, detail + ")"}};
}

// Transport failures, 429 and 5xx may pass with time. NothingHeard and other 4xx answers are
// final, since the same audio would be sent again.
bool transcription_may_retry(const KestrinError& error) {
  if (std::holds_alternative<KestrinError::Network>(error.value) ||
      std::holds_alternative<KestrinError::Timeout>(error.value)) {
    return true;
  }
  const auto* api = std::get_if<KestrinError::Api>(&error.value);
  return api != nullptr && (api->status == 429 || api->status >= 500);
}

}  // namespace

json::Value question_answer_body(std::string_view id,
                                 const std::vector<std::pair<std::string, QuestionPick>>& answers) {
  json::Value by_question = json::Value::object();
  for (const auto& [question, pick] : answers) {
    json::Value labels = json::Value::array();
    for (const std::string& label : pick.labels) labels.push(label);
    json::Value entry = json::Value::object();
    entry.set("labels", std::move(labels));
    // An absent free text leaves the key out, while an empty one is still sent as "".
    if (pick.other) entry.set("other", *pick.other);
    by_question.set(question, std::move(entry));
  }
  json::Value body = json::Value::object();
  body.set("id", id);
  body.set("answers", std::move(by_question));
  return body;
}

bool is_nothing_heard_launch(const KestrinError& error) {
  const auto* api = std::get_if<KestrinError::Api>(&error.value);
  return api != nullptr && api->status == 422 && api->detail.find("unusable audio") != std::string::npos &&
         api->detail.find("empty transcript") != std::string::npos;
}

// Wraps the bare status and detail in an Api error, so both entry points share one test and cannot
// drift apart.
bool voice_launch_heard_nothing(std::uint16_t status, const std::string& detail) {
  return is_nothing_heard_launch(KestrinError{KestrinError::Api{status, detail}});
}

void KestrinApi::answer_question(std::string_view id, const std::vector<QuestionAnswer>& answers) const {
  std::vector<std::pair<std::string, QuestionPick>> picks;
  picks.reserve(answers.size());
  // The order is kept because question_answer_body lets the last answer to a repeated question
  // win.
  for (const QuestionAnswer& answer : answers) picks.emplace_back(answer.question, answer.pick);
  request_with("POST", "/api/questions/answer", question_answer_body(id, picks), {}, {});
}

void KestrinApi::release_question(std::string_view id) const {
  json::Value body = json::Value::object();
  body.set("id", id);
  request_with("POST", "/api/questions/release", body, {}, {});
}

void KestrinApi::decide_plan(std::string_view id, bool approve, const std::optional<std::string>& feedback) const {
  json::Value body = json::Value::object();
  body.set("id", id);
  // Exactly one of "approve" and "revise" is sent. Approval drops any feedback, and a refusal
  // without feedback sends "revise" as "".
  if (approve) {
    body.set("approve", true);
  } else {
    body.set("revise", feedback.value_or(""));
  }
  request_with("POST", "/api/questions/answer", body, {}, {});
}

std::string KestrinApi::upload_file(std::string_view name, std::string_view mime,
                                    const std::vector<std::uint8_t>& bytes) const {
  json::Value request = json::Value::object();
  request.set("fileName", name);
  request.set("fileType", mime);
  request.set("fileSize", static_cast<std::uint64_t>(bytes.size()));
  const json::Value answer = get_json_value("POST", "/api/upload-r2-presigned", request);
  // Both members are read before the PUT, so an incomplete presign answer fails before any bytes
  // are sent. The references point into answer, which lives to the end of the method.
  const std::string& presigned_url = presign_member(answer, "presignedUrl");
  const std::string& public_url = presign_member(answer, "publicUrl");
  check_upload_url(presigned_url);
  const http::Answer put = exchange("PUT", presigned_url, {{"content-type", std::string(mime)}}, as_text(bytes));
  if (!put.ok()) {
    throw KestrinError{KestrinError::Api{put.status, "upload failed (" + std::to_string(put.status) + ")"}};
  }
  return public_url;
}

std::string KestrinApi::transcribe(const std::vector<std::uint8_t>& audio, std::string_view mime,
                                   std::int64_t deadline_ms) const {
  const auto start = pacing_.monotonic_now();
  const std::string url = base_url_ + "/api/transcribe";
  // The loop has no end condition of its own: it leaves by returning the text or by rethrowing the
  // last error.
  for (std::chrono::milliseconds next_pause = kFirstTranscribePause;;) {
    try {
      Pairs headers = token_headers();
      // Declared after headers, so it is destroyed first, while the strings still exist. The
      // headers are rebuilt for each attempt and are gone before the pause, so the token does not
      // sit in them while waiting.
      const vesk::kit::http::ZeroValuesAtExit zero_headers{headers};
      headers.emplace_back("content-type", std::string(mime));
      return transcript_of(exchange("POST", url, headers, as_text(audio)));
    } catch (const KestrinError& error) {
      if (!transcription_may_retry(error)) throw;
      const std::int64_t elapsed_ms = std::max<std::int64_t>((pacing_.monotonic_now() - start).count(), 0);
      // The deadline limits when a new attempt may start, not how long a running request takes.
      // With 10000 ms and instant failures, the pauses of 2000 and 4000 fit; at 6000 the next 8000
      // would end at 14000, so the third failure is thrown.
      if (elapsed_ms + next_pause.count() > deadline_ms) throw;
    }
    pause(next_pause);
    next_pause = std::min(next_pause * 2, std::chrono::milliseconds(kLongestTranscribePause));
  }
}

}  // namespace kestrin
