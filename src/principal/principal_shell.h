// PrincipalShell: the object behind a principal's chat screens. Live, every call goes to /api/principal/ through
// PrincipalApi, the chat list comes over its live stream, and open_chat builds a PrincipalChatView with the
// chat's unsent sends from principal-outbox.json; over a fixture folder it shows the canned chats.json and sends
// and writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/ffi/object.h"
#include "kit/net/authed_http.h"
#include "src/principal/principal_chat_view.h"
#include "src/principal/principal_shell.api.h"
#include "src/principal/principals.h"

namespace kestrin {

// A chat's title: the label trimmed of white space, or "Chat <index + 1>" when that leaves nothing.
std::string principal_chat_title(const std::optional<std::string>& label, std::uint32_t index);
bool question_is_plan(const PendingQuestion& question);

namespace principal_shell {

// The rows of a chat list, in its order.
std::vector<PrincipalChatRow> rows(const std::vector<PrincipalChat>& chats);

// The list stream's listener of a live watch.
class ListAdapter final : public PrincipalChatsListener {
 public:
  explicit ListAdapter(std::shared_ptr<PrincipalShellListener> listener) : listener_(std::move(listener)) {}
  void on_chats(std::vector<PrincipalChat> chats) override { listener_->on_chats(rows(chats)); }
  void on_closed(std::int32_t code) override { listener_->on_closed(code); }

 private:
  const std::shared_ptr<PrincipalShellListener> listener_;
};

// What tests change: the wall clock of the views and the outbox file's reader and writer.
struct Seams {
  std::function<std::int64_t()> now_ms;
  std::shared_ptr<chat_view::OutboxFiles> files;
};

}  // namespace principal_shell

class PrincipalShell final : public vesk::kit::ffi::Object {
 public:
  static vesk::kit::ffi::Ref<PrincipalShell> create(std::string base_url, std::string files_dir,
                                                    std::shared_ptr<vesk::kit::TokenSource> token);
  static vesk::kit::ffi::Ref<PrincipalShell> live(std::string base_url, std::string files_dir,
                                                  std::shared_ptr<vesk::kit::TokenSource> token,
                                                  principal_shell::Seams seams);
  static vesk::kit::ffi::Ref<PrincipalShell> fixture(const std::string& dir);

  PrincipalShell(std::shared_ptr<const PrincipalApi> api, std::optional<std::filesystem::path> files_dir,
                 std::shared_ptr<const FixtureChats> fixture, principal_shell::Seams seams);

  void watch(std::shared_ptr<PrincipalShellListener> listener);
  void stop_watching();
  vesk::kit::ffi::Ref<PrincipalChatView> open_chat(const std::string& session,
                                                   std::shared_ptr<PrincipalChatViewListener> listener);
  std::string launch_chat() const;
  void rename_chat(const std::string& session, const std::optional<std::string>& label) const;
  void close_chat(const std::string& session) const;
  void decide_plan(const std::string& id, bool approve, const std::optional<std::string>& feedback) const;
  void answer_question(const std::string& id, const std::vector<QuestionAnswer>& answers) const;
  bool ai_consented() const;
  void set_ai_consent(bool consent);
  bool delete_account() const;
  void report_ai_output(const std::string& session, const std::string& message_id, const std::string& reason,
                        const std::string& note, const std::string& excerpt, const std::string& client,
                        const std::string& app_version) const;
  bool is_fixture() const { return fixture_ != nullptr; }

 private:
  void post_answer(const vesk::kit::json::Value& body) const;

  const std::shared_ptr<const PrincipalApi> api_;         // live
  const std::optional<std::filesystem::path> files_dir_;  // live
  const std::shared_ptr<const FixtureChats> fixture_;     // fixture
  const principal_shell::Seams seams_;
  std::mutex watch_mutex_;
  std::unique_ptr<PrincipalStream> watch_;
  mutable std::mutex consent_mutex_;
  bool consent_ = true;  // fixture only
};

}  // namespace kestrin
