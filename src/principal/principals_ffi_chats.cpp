// The exported chat watches of PrincipalClient and their adapters.
#include <algorithm>

#include "src/principal/principals_ffi.h"

namespace kestrin {
namespace principals_ffi {

void NewestSeen::raise(std::int64_t created_at) {
  // Comparing and storing must happen under one lock, or a smaller value could overwrite a larger
  // one raised in between.
  std::lock_guard lock{mutex_};
  value_ = std::max(value_, created_at);
}

std::optional<std::int64_t> NewestSeen::resume_point() const {
  std::lock_guard lock{mutex_};
  return value_ > 0 ? std::optional(value_) : std::nullopt;
}

void Messages::on_message(ChatMessage message) {
  // Must come before the move below, which leaves the message in a moved-from state.
  newest_->raise(message.created_at);
  watcher_->on_message(std::move(message));
}

}  // namespace principals_ffi

vesk::kit::ffi::Ref<PrincipalWatch> PrincipalClient::chat_list(std::shared_ptr<PrincipalChatsWatcher> watcher) const {
  return vesk::kit::ffi::make_ref<PrincipalWatch>(
      api_.chat_list(std::make_shared<principals_ffi::Chats>(std::move(watcher))));
}

vesk::kit::ffi::Ref<PrincipalWatch> PrincipalClient::chat_messages(
    std::string session, std::optional<std::int64_t> since, std::shared_ptr<PrincipalMessagesWatcher> watcher) const {
  // Without since the cell starts at 0, which resume_point() reports as nullopt.
  auto newest = std::make_shared<principals_ffi::NewestSeen>(since.value_or(0));
  // Captured by value: the stream calls this after chat_messages has returned, when a reference to
  // the local pointer would dangle.
  auto resume = [newest] { return newest->resume_point(); };
  return vesk::kit::ffi::make_ref<PrincipalWatch>(api_.chat_messages(
      std::move(session), std::move(resume), std::make_shared<principals_ffi::Messages>(std::move(watcher), newest)));
}

}  // namespace kestrin
