/*
 * Serves a principal's chat screens from one of two sources fixed at construction: a live
 * PrincipalApi or a FixtureChats record. Calls on api_ are made only when fixture_ is null, as
 * api_ is null otherwise; the fixture answers locally, ignores the call or, for launch_chat,
 * refuses it. watch swaps in a new list stream, and open_chat builds a Core that it hands to the
 * returned view. watch_mutex_ guards the stream and consent_mutex_ the fixture's consent; neither
 * is held while api_ is called.
 */
#include "src/principal/principal_shell.h"

#include <algorithm>
#include <system_error>

#include "kit/files/folder.h"
#include "kit/files/read_file.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"
#include "src/api/uploads.h"
#include "src/clock.h"
#include "src/json_text.h"
#include "src/model/questions.h"

namespace kestrin {

namespace json = vesk::kit::json;

std::string principal_chat_title(const std::optional<std::string>& label, std::uint32_t index) {
  if (label) {
    const std::string_view trimmed = vesk::kit::unicode::trim(*label);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // Widened before the addition, because the largest 32-bit index would wrap round to "Chat 0".
  return "Chat " + std::to_string(static_cast<std::uint64_t>(index) + 1);
}

bool question_is_plan(const PendingQuestion& question) { return is_plan(question); }

namespace principal_shell {

std::vector<PrincipalChatRow> rows(const std::vector<PrincipalChat>& chats) {
  std::vector<PrincipalChatRow> out;
  out.reserve(chats.size());
  for (std::size_t i = 0; i < chats.size(); ++i) {
    // A chat without a label is numbered by its place, so its title changes when chats before it
    // come or go.
    out.push_back(PrincipalChatRow{chats[i].name, principal_chat_title(chats[i].label, static_cast<std::uint32_t>(i)),
                                   chats[i].question});
  }
  return out;
}

}  // namespace principal_shell

namespace {

principal_shell::Seams real_seams() {
  return {[] { return now_ms(); }, chat_view::disk_outbox()};
}

std::string read_fixture(const std::filesystem::path& path) {
  auto file = vesk::kit::read_file(path);
  if (!file.ok())
    throw KestrinError{KestrinError::Io{path.string() + ": " + std::generic_category().message(file.error)}};
  return std::move(file.bytes);
}

}  // namespace

vesk::kit::ffi::Ref<PrincipalShell> PrincipalShell::create(std::string base_url, std::string files_dir,
                                                           std::shared_ptr<vesk::kit::TokenSource> token) {
  return live(std::move(base_url), std::move(files_dir), std::move(token), real_seams());
}

vesk::kit::ffi::Ref<PrincipalShell> PrincipalShell::live(std::string base_url, std::string files_dir,
                                                         std::shared_ptr<vesk::kit::TokenSource> token,
                                                         principal_shell::Seams seams) {
  // The null fixture is what marks a shell as live. fixture() does the reverse, with neither API
  // nor folder, so its views get no outbox path.
  return vesk::kit::ffi::make_ref<PrincipalShell>(
      std::make_shared<const PrincipalApi>(std::move(base_url), std::move(token)),
      std::filesystem::path(std::move(files_dir)), nullptr, std::move(seams));
}

vesk::kit::ffi::Ref<PrincipalShell> PrincipalShell::fixture(const std::string& dir) {
  // The file is read once, here; a later edit shows only in a new shell.
  auto chats = std::make_shared<const FixtureChats>(
      from_json<FixtureChats>(read_fixture(std::filesystem::path(dir) / "chats.json")));
  return vesk::kit::ffi::make_ref<PrincipalShell>(nullptr, std::nullopt, std::move(chats), real_seams());
}

PrincipalShell::PrincipalShell(std::shared_ptr<const PrincipalApi> api, std::optional<std::filesystem::path> files_dir,
                               std::shared_ptr<const FixtureChats> fixture, principal_shell::Seams seams)
    : api_(std::move(api)),
      files_dir_(files_dir ? std::optional(vesk::kit::absolute_now(*files_dir)) : std::nullopt),
      fixture_(std::move(fixture)), seams_(std::move(seams)) {
  // A fixture that says nothing about consent counts as consenting.
  if (fixture_) consent_ = fixture_->ai_consent.value_or(true);
}

void PrincipalShell::watch(std::shared_ptr<PrincipalShellListener> listener) {
  if (fixture_) {
    // The canned list is delivered once, before watch returns, and the listener is not stored in
    // the shell.
    listener->on_chats(principal_shell::rows(fixture_->chats));
    return;
  }
  // Made before the old stream is touched, so a throw here leaves the earlier watch running. For a
  // moment both streams may report, each to its own listener.
  auto stream = api_->chat_list(std::make_shared<principal_shell::ListAdapter>(std::move(listener)));
  std::unique_ptr<PrincipalStream> old;
  {
    std::lock_guard lock{watch_mutex_};
    // The exchange under the lock hands each old stream to exactly one caller, so racing calls of
    // watch and stop_watching cannot both stop the same one.
    old = std::exchange(watch_, std::move(stream));
  }
  // Stopped outside the lock: the stop may wait a little for a listener call under way.
  if (old) old->stop();
}

void PrincipalShell::stop_watching() {
  std::unique_ptr<PrincipalStream> old;
  {
    std::lock_guard lock{watch_mutex_};
    // The move leaves watch_ null, so a second call finds nothing to stop.
    old = std::move(watch_);
  }
  if (old) old->stop();
}

vesk::kit::ffi::Ref<PrincipalChatView> PrincipalShell::open_chat(const std::string& session,
                                                                 std::shared_ptr<PrincipalChatViewListener> listener) {
  std::optional<std::filesystem::path> outbox;
  if (files_dir_) outbox = *files_dir_ / chat_view::kOutboxFile;
  auto core = std::make_shared<chat_view::Core>(
      chat_view::Opening{session, outbox, std::move(listener), api_, seams_.files, seams_.now_ms});
  // The view has read the chat's unsent entries from the outbox file, or shares them with an open view of the chat.
  core->with_state([&](chat_view::ViewState& state) {
    if (!fixture_) return;
    if (const auto found = fixture_->messages.find(session); found != fixture_->messages.end()) {
      for (const auto& message : found->second) state.log.add(message);
    }
    state.awaiting_reply =
        std::find(fixture_->thinking.begin(), fixture_->thinking.end(), session) != fixture_->thinking.end();
    // No stream is attached over a fixture, so nothing else here would mark the view as connected.
    state.connected = true;
  });
  core->emit();
  if (!fixture_) {
    // The core is given the stream, and the stream is given the resume callback and the adapter; a
    // strong pointer in either could close a ring that keeps the core alive. Once the view is gone
    // the callback answers with no resume point.
    const std::weak_ptr<chat_view::Core> weak = core;
    ResumePoint resume = [weak]() -> std::optional<std::int64_t> {
      const auto view = weak.lock();
      return view ? view->resume_point() : std::nullopt;
    };
    core->set_stream(api_->chat_messages(session, std::move(resume), std::make_shared<chat_view::ViewAdapter>(weak)));
    core->flush();
  }
  return vesk::kit::ffi::make_ref<PrincipalChatView>(std::move(core));
}

std::string PrincipalShell::launch_chat() const {
  if (fixture_) throw KestrinError{KestrinError::Other{"fixture"}};
  return api_->launch_chat();
}

void PrincipalShell::rename_chat(const std::string& session, const std::optional<std::string>& label) const {
  if (fixture_) return;
  // A missing label and a blank one both reach the server as no label, the same cases in which
  // principal_chat_title falls back to the number.
  std::optional<std::string> trimmed;
  if (label) {
    const std::string_view text = vesk::kit::unicode::trim(*label);
    if (!text.empty()) trimmed = std::string(text);
  }
  api_->rename_chat(session, trimmed);
}

void PrincipalShell::close_chat(const std::string& session) const {
  if (!fixture_) api_->close_chat(session);
}

void PrincipalShell::post_answer(const json::Value& body) const {
  if (!fixture_) api_->api().request_with("POST", "/api/principal/questions/answer", body, {}, {});
}

void PrincipalShell::decide_plan(const std::string& id, bool approve,
                                 const std::optional<std::string>& feedback) const {
  // The body carries "approve" or "revise", never both: feedback is ignored on approval, and a
  // refusal without feedback sends an empty "revise".
  json::Value body = json::Value::object();
  body.set("id", id);
  if (approve) {
    body.set("approve", true);
  } else {
    body.set("revise", feedback.value_or(""));
  }
  post_answer(body);
}

void PrincipalShell::answer_question(const std::string& id, const std::vector<QuestionAnswer>& answers) const {
  // A list of pairs and not a map, so the order and any repeated question reach
  // question_answer_body as given.
  std::vector<std::pair<std::string, QuestionPick>> pairs;
  pairs.reserve(answers.size());
  for (const auto& answer : answers) pairs.emplace_back(answer.question, answer.pick);
  post_answer(question_answer_body(id, pairs));
}

bool PrincipalShell::ai_consented() const {
  if (fixture_) {
    std::lock_guard lock{consent_mutex_};
    return consent_;
  }
  return api_->ai_consented();
}

void PrincipalShell::set_ai_consent(bool consent) {
  if (fixture_) {
    std::lock_guard lock{consent_mutex_};
    // Changes this object only; the fixture file is not rewritten, and a new shell starts from its
    // value again.
    consent_ = consent;
    return;
  }
  api_->set_ai_consent(consent);
}

bool PrincipalShell::delete_account() const {
  if (fixture_) return true;
  const json::Value answer = api_->delete_account();
  const json::Value* complete = answer.find("complete");
  const bool* flag = complete == nullptr ? nullptr : complete->if_bool();
  // Only an explicit "complete": false counts as unfinished; a reply without that member, or with
  // something other than a boolean in it, counts as done.
  return !(flag != nullptr && !*flag);
}

void PrincipalShell::report_ai_output(const std::string& session, const std::string& message_id,
                                      const std::string& reason, const std::string& note, const std::string& excerpt,
                                      const std::string& client, const std::string& app_version) const {
  if (!fixture_) api_->report_ai_output(session, message_id, reason, note, excerpt, client, app_version);
}

}  // namespace kestrin
