// The owner's calls on the principal registry, view-as sessions and principals' environments (KestrinApi).
#include "kit/json/json.h"
#include "src/api/kestrin_api.h"
#include "src/api/path_segment.h"
#include "src/principal/compliance.h"
#include "src/principal/principals.h"

namespace kestrin {

namespace json = vesk::kit::json;
using principals::body_of;

namespace {

// Translates the kit's parse error into KestrinError, so callers that pass malformed JSON text
// meet the same error type as for a failed request. The parse runs before any request, so nothing
// reaches the server in that case.
json::Value parsed_argument(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
}

// GET /api/principals/display's map, or none when the request or its answer fails: the flags then stay false.
std::optional<json::Value> display_map(const KestrinApi& api) {
  // Two error families can end this attempt: KestrinError from the request and KitError from
  // parsing its answer. Both are swallowed because the display flags are an extra; the registry
  // itself can be shown without them.
  try {
    json::Value answer = json::parse(api.request_with("GET", "/api/principals/display", std::nullopt, {}, {}));
    // The member is copied into the result, since the pointer refers into the local answer, which
    // dies on return.
    if (const json::Value* display = answer.find("display")) return *display;
  } catch (const KestrinError&) {
  } catch (const vesk::kit::KitError&) {
  }
  return std::nullopt;
}

}  // namespace

json::Value KestrinApi::principals() const {
  // A failure of this first request propagates to the caller, unlike one of the display request
  // that follows it.
  json::Value registry = principals::object(request_with("GET", "/api/principals", std::nullopt, {}, {}));
  const std::optional<json::Value> display = display_map(*this);
  // A null pointer tells merge_display that there is no map to merge. The registry is changed in
  // place and then returned.
  principals::merge_display(registry, display ? &*display : nullptr);
  return registry;
}

json::Value KestrinApi::view_as_start(std::string_view npub) const {
  return principals::object(request_with("POST", "/api/view-as", body_of({{"npub", npub}}), {}, {}));
}

json::Value KestrinApi::view_as_act(std::string_view view_id, std::string_view reason) const {
  const std::string path = "/api/view-as/" + principals::path_segment("view_id", view_id) + "/act";
  return principals::object(request_with("POST", path, body_of({{"reason", reason}}), {}, {}));
}

json::Value KestrinApi::view_as_end(std::string_view view_id) const {
  const std::string path = "/api/view-as/" + principals::path_segment("view_id", view_id) + "/end";
  // Ending a session sends an empty JSON object as its body, where the GET calls send no body at
  // all.
  return principals::object(request_with("POST", path, json::Value::object(), {}, {}));
}

json::Value KestrinApi::principal_envs() const {
  return principals::object(request_with("GET", "/api/principal-envs", std::nullopt, {}, {}));
}

json::Value KestrinApi::principal_env_create(std::string_view npub) const {
  return principals::object(request_with("POST", "/api/principal-envs", body_of({{"npub", npub}}), {}, {}));
}

json::Value KestrinApi::principal_env_lifecycle(std::string_view env_id, std::string_view suffix) const {
  // The suffix is appended exactly as given, so the caller must include its leading slash; only
  // the id goes through path_segment.
  const std::string path = "/api/principal-envs/" + principals::path_segment("env_id", env_id) + std::string(suffix);
  return principals::object(request_with("POST", path, json::Value::object(), {}, {}));
}

json::Value KestrinApi::principal_env_destroy(std::string_view env_id, bool everything) const {
  const std::string path = "/api/principal-envs/" + principals::path_segment("env_id", env_id);
  Pairs query;
  // The parameter is sent only when it is true. With false the query stays empty, rather than
  // carrying "everything=false".
  if (everything) query.emplace_back("everything", "true");
  return principals::object(request_with("DELETE", path, std::nullopt, query, {}));
}

std::string KestrinApi::principals_draft(std::string_view body_json) const {
  // The change travels as parsed JSON, not as a quoted string, so text that does not parse throws
  // here before the POST.
  const json::Value change = parsed_argument(body_json);
  return principals::unsigned_event(request_with("POST", "/api/principals/draft", change, {}, {}),
                                    "The server returned no event to sign.");
}

json::Value KestrinApi::principals_submit(std::string_view signed_event) const {
  // The signed event goes into the body as the text received, without being parsed here, whereas
  // principals_owner_sign nests its event as JSON.
  return principals::object(request_with("POST", "/api/principals/events", body_of({{"event", signed_event}}), {}, {}));
}

json::Value KestrinApi::principals_display(std::string_view npub, std::optional<bool> hidden,
                                           std::optional<bool> demo) const {
  json::Value body = body_of({{"npub", npub}});
  // Each flag has three states: none leaves the member out of the body, while true and false are
  // both sent. With hidden false and demo none, the body holds "npub" and "hidden": false, and no
  // "demo".
  if (hidden) body.set("hidden", *hidden);
  if (demo) body.set("demo", *demo);
  return principals::object(request_with("POST", "/api/principals/display", body, {}, {}));
}

std::string KestrinApi::principals_owner_sign(std::string_view unsigned_event) const {
  const json::Value event = parsed_argument(unsigned_event);
  const json::Value answer = principals::object(
      request_with("POST", "/api/principals/email/owner-sign", body_of({{"unsigned_event", event}}), {}, {}));
  const json::Value* signed_event = answer.find("event");
  // An answer whose "event" is missing, null or a plain string is refused here, so the caller gets
  // either the text of a JSON object or an exception.
  if (signed_event == nullptr || !signed_event->is_object()) {
    throw KestrinError{KestrinError::Other{"The server returned no signed event."}};
  }
  // Only the event itself is returned, written back to text, which is the form principals_submit
  // takes.
  return json::dump(*signed_event);
}

json::Value KestrinApi::principals_owner_delete() const {
  // The confirm word is filled in from the constant, so calling this method is already the
  // confirmation; any question to the owner has to come before it.
  const auto body = body_of({{"confirm", compliance::kConfirmWord}});
  return principals::object(request_with("POST", "/api/principals/email/owner-account/delete", body, {}, {}));
}

}  // namespace kestrin
