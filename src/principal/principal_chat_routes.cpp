// The principal's chat routes on PrincipalApi.
#include <algorithm>
#include <string>

#include "kit/json/json.h"
#include "kit/net/http.h"
#include "kit/net/net.h"
#include "kit/nostr/voice.h"
#include "src/api/path_segment.h"
#include "src/api/upload_url.h"
#include "src/api/utilities.h"
#include "src/principal/principals.h"

namespace kestrin {

namespace json = vesk::kit::json;

namespace {

// Shared by rename_chat and close_chat, so both put the name through path_segment before it joins
// the path.
std::string sessions_path(std::string_view name) {
  return "/api/principal/sessions/" + principals::path_segment("name", name);
}

}  // namespace

// The stream is already running when this returns. Its body holds the address, the token source
// and the listener itself, and does not refer back to this PrincipalApi.
std::unique_ptr<PrincipalStream> PrincipalApi::chat_list(std::shared_ptr<PrincipalChatsListener> listener) const {
  return PrincipalStream::spawn(principal_chat::list_body(
      vesk::kit::net::ws_url(api_->base_url(), principal_chat::kStatePath), token_, std::move(listener)));
}

// The resume callback runs on the stream's thread before each connection, so it must be callable
// from there for as long as the stream lives.
std::unique_ptr<PrincipalStream> PrincipalApi::chat_messages(
    std::string session, ResumePoint resume, std::shared_ptr<PrincipalMessagesListener> listener) const {
  return PrincipalStream::spawn(principal_chat::message_body(api_->base_url(), token_, std::move(session),
                                                             std::move(resume), std::move(listener)));
}

std::string PrincipalApi::launch_chat() const {
  const json::Value answer = api_->get_json_value("POST", "/api/principal/sessions", json::Value::object());
  const json::Value* session = answer.find("session");
  // A missing "session" and one that is not a string both end as a null name, and so as the same
  // error.
  const std::string* name = session == nullptr ? nullptr : session->if_string();
  if (name == nullptr) throw KestrinError{KestrinError::Other{"no session in the answer"}};
  return *name;
}

// Without a label the key is still sent, holding a default json::Value, so the request always says
// what the label is to become.
void PrincipalApi::rename_chat(std::string_view name, const std::optional<std::string>& label) const {
  const std::string path = sessions_path(name) + "/label";
  api_->request_with("PATCH", path, principals::body_of({{"label", label ? json::Value(*label) : json::Value()}}), {},
                     {});
}

void PrincipalApi::close_chat(std::string_view name) const {
  api_->request_with("DELETE", sessions_path(name), std::nullopt, {}, {});
}

void PrincipalApi::send_chat(std::string_view session, std::string_view text,
                             const std::vector<PrincipalAttachment>& attachments) const {
  json::Value body = principals::body_of({{"session", session}, {"text", text}});
  // The "attachments" key is left out altogether when there are none, instead of being sent as an
  // empty list.
  if (!attachments.empty()) {
    json::Value list = json::Value::array();
    for (const auto& attachment : attachments) list.push(principal_chat::attachment_json(attachment));
    body.set("attachments", std::move(list));
  }
  api_->request_with("POST", "/api/principal/chat/send", body, {}, {});
}

// Works in three steps: ask for a pair of addresses, upload the bytes to the first, and describe
// the file by the second. Nothing is posted to the chat here; the returned record is what
// send_chat takes.
PrincipalAttachment PrincipalApi::upload_attachment(std::string_view session, std::string_view name,
                                                    std::string_view mime,
                                                    const std::vector<std::uint8_t>& bytes) const {
  const auto size = static_cast<std::int64_t>(bytes.size());
  const json::Value answer = api_->get_json_value(
      "POST", "/api/principal/upload-presigned",
      principals::body_of({{"session", session}, {"fileName", name}, {"fileType", mime}, {"fileSize", size}}));
  const json::Value* presigned = answer.find("presignedUrl");
  const json::Value* public_url = answer.find("publicUrl");
  // Both addresses are checked before the upload, so no bytes are sent for a file that could not
  // be referred to afterwards.
  if (presigned == nullptr || !presigned->if_string() || public_url == nullptr || !public_url->if_string()) {
    throw KestrinError{KestrinError::Other{"no upload address"}};
  }
  // Throws when the upload fails, so a caller only gets an attachment whose bytes were accepted.
  // The content type is the same one announced as "fileType".
  put_presigned(*presigned->if_string(), bytes, mime);
  return PrincipalAttachment{*public_url->if_string(), std::string(name), std::string(mime), size};
}

PrincipalVoicePresign PrincipalApi::presign_voice(std::string_view target, std::string_view rid) const {
  return api_->get_json<PrincipalVoicePresign>("POST", "/api/principal/voice/presign",
                                               principals::body_of({{"rid", rid}, {"target", target}}));
}

void PrincipalApi::put_presigned(std::string_view url, const std::vector<std::uint8_t>& bytes,
                                 std::string_view mime) const {
  // Comes first, so an address it refuses by throwing never receives the bytes.
  check_upload_url(url);
  vesk::kit::http::Answer answer;
  try {
    // Goes directly to the given address and not through api_, with the content type as the only
    // header named here. The body is a view of bytes, which must stay unchanged until the exchange
    // returns.
    answer = vesk::kit::http::exchange("PUT", url, {{"content-type", std::string(mime)}},
                                       std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
  // An answer outside 200 to 299 becomes an Api error that keeps the status: a 403 reads "upload
  // failed (403)". A failure without an answer has already been turned into a KestrinError above.
  if (answer.status < 200 || answer.status > 299) {
    throw KestrinError{KestrinError::Api{answer.status, "upload failed (" + std::to_string(answer.status) + ")"}};
  }
}

// The common body of voice_inject and voice_launch. "session" is added only when given, so a
// launch request does not carry the key at all.
PrincipalVoiceResult PrincipalApi::voice_call(std::string_view path, const std::optional<std::string>& session,
                                              std::string_view public_url, std::string_view key_b64,
                                              std::string_view rid) const {
  json::Value body = principals::body_of({{"keyB64", key_b64}, {"publicUrl", public_url}, {"rid", rid}});
  if (session) body.set("session", *session);
  return api_->get_json<PrincipalVoiceResult>("POST", path, body);
}

PrincipalVoiceResult PrincipalApi::voice_inject(std::string_view session, std::string_view public_url,
                                                std::string_view key_b64, std::string_view rid) const {
  return voice_call("/api/principal/voice/inject", std::string(session), public_url, key_b64, rid);
}

PrincipalVoiceResult PrincipalApi::voice_launch(std::string_view public_url, std::string_view key_b64,
                                                std::string_view rid) const {
  return voice_call("/api/principal/voice/launch", std::nullopt, public_url, key_b64, rid);
}

// Seals the audio, uploads the sealed payload, then asks the server to take it into the given
// chat, or to launch one when there is no session. The key does not go with the upload; it travels
// in the voice call. Only that last call is repeated, so the recording is uploaded once.
PrincipalVoiceResult PrincipalApi::dictate(const std::optional<std::string>& session,
                                           const std::vector<std::uint8_t>& audio, std::int64_t poll_ms,
                                           std::int64_t max_wait_ms) const {
  const auto sealed = vesk::kit::voice::voice_seal(audio);
  // Made once and used for the presign and for every try, so that repeated calls all name the same
  // recording.
  const std::string rid = app::rid();
  const PrincipalVoicePresign presigned = presign_voice(session ? *session : "launch", rid);
  put_presigned(presigned.upload_url, sealed.payload, "application/octet-stream");
  const auto start = pacing_.monotonic_now();
  // Measured as time spent against the allowance, so no caller-given value can overflow a deadline.
  const auto within_wait = [&] {
    // A negative allowance counts as zero. The first try is made in any case, since the time is
    // looked at only after a refusal.
    return (pacing_.monotonic_now() - start).count() <= std::max<std::int64_t>(max_wait_ms, 0);
  };
  for (;;) {
    try {
      return session ? voice_inject(*session, presigned.public_url, sealed.key_b64, rid)
                     : voice_launch(presigned.public_url, sealed.key_b64, rid);
    } catch (const KestrinError& e) {
      const auto* refused = std::get_if<KestrinError::Api>(&e.value);
      // Only a 409 within the allowance is tried again; other errors pass on unchanged. With
      // max_wait_ms 1000 and poll_ms 400, and calls that take no time, refusals at 0, 400 and 800
      // are followed by another try, and one at 1200 is thrown. The last try can therefore start
      // after the allowance has run out.
      if (refused == nullptr || refused->status != 409 || !within_wait()) throw;
    }
    // Sleeps outside the catch block, once the refusal has been dealt with. A negative poll_ms
    // counts as zero, so the tries then follow one another without a pause.
    pacing_.sleep(std::chrono::milliseconds(std::max<std::int64_t>(poll_ms, 0)));
  }
}

// The fields are passed on as given, with no check here for empty ones.
void PrincipalApi::report_ai_output(std::string_view session, std::string_view message_id, std::string_view reason,
                                    std::string_view note, std::string_view excerpt, std::string_view client,
                                    std::string_view app_version) const {
  api_->request_with("POST", "/api/principal/chat/report",
                     principals::body_of({{"session", session},
                                          {"message_id", message_id},
                                          {"reason", reason},
                                          {"note", note},
                                          {"excerpt", excerpt},
                                          {"client", client},
                                          {"app_version", app_version}}),
                     {}, {});
}

// With put and deliver, this offers the steps of dictate one at a time. The caller does the
// sealing, keeps the rid the same across the steps and decides about retries, since none of the
// three repeats a refused call.
VoiceWire::Presigned PrincipalApi::presign(std::string_view target, std::string_view rid) const {
  PrincipalVoicePresign presigned = presign_voice(target, rid);
  return Presigned{std::move(presigned.upload_url), std::move(presigned.public_url)};
}

// Uses the same content type as dictate, as the bytes are meant to be a sealed payload and not
// plain audio.
void PrincipalApi::put(std::string_view url, const std::vector<std::uint8_t>& bytes) const {
  put_presigned(url, bytes, "application/octet-stream");
}

// For a given chat, the session named in the answer wins and the given one stands in when the
// answer names none. For a launch there is nothing to fall back on, so the result may be empty
// even though the call succeeded.
std::optional<std::string> PrincipalApi::deliver(const std::optional<std::string>& session, std::string_view public_url,
                                                 std::string_view key_b64, std::string_view rid) const {
  if (session) {
    PrincipalVoiceResult result = voice_inject(*session, public_url, key_b64, rid);
    return result.session ? std::move(result.session) : session;
  }
  return voice_launch(public_url, key_b64, rid).session;
}

}  // namespace kestrin
