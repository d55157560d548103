// NIP-46 remote signing: this install asks a signer app, over Nostr relays, for the person's public key and for
// signatures. Requests go out NIP-44 encrypted as kind-24133 events; answers come back NIP-44 or NIP-04 encrypted.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kit/ffi/object.h"
#include "kit/nostr/nip46.api.h"
#include "kit/nostr/signer.h"

namespace vesk::kit {

class ReconnectingSocket;

namespace nip46 {

inline constexpr std::uint32_t kKind = 24133;

// The relays of a new pairing when the shell names none.
extern const std::vector<std::string>& DEFAULT_RELAYS;

// What a request reads of an answer.
struct Answer {
  std::string error;                  // empty unless the answer's `error` is a text
  std::optional<std::string> result;  // present only when the answer's `result` is a text
};

// A deadline `timeout_ms` from now on the monotonic clock; the clock's end when it cannot be represented.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t timeout_ms);

// How many ids of handled relay events a client remembers, the oldest forgotten first: enough for every answer a
// relay delivers again after a reconnect, never more whatever the relays send.
inline constexpr std::size_t kSeenLimit = 1024;

// What a client's relay listeners and its callers share: the keys, and the state under one lock.
class Shared {
 public:
  Shared(std::span<const std::uint8_t, 32> client_key, std::string client_pubkey, std::string secret,
         std::string subscription_id, std::int64_t since, std::optional<std::string> remote_pubkey);
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const std::string& client_pubkey() const { return client_pubkey_; }
  const std::string& secret() const { return secret_; }
  const std::string& subscription_id() const { return subscription_id_; }
  std::span<const std::uint8_t, 32> client_key() const { return client_key_; }

  // The REQ that each relay connection sends when it opens.
  std::string subscription() const;

  // One text frame from a relay: the answer to a waiting request, the pairing answer, or dropped.
  void on_relay_message(const std::string& text);

  // The plaintext of an answer's content from `sender_hex`: NIP-04 when it holds "?iv=", else NIP-44.
  std::string decrypt(const std::string& content, const std::string& sender_hex) const;

  std::optional<std::string> remote_pubkey() const;
  std::string await_pairing(std::uint64_t timeout_ms);

  // A request waits for its answer; its frame goes again on every relay connection that opens until then.
  void add_pending(const std::string& id, std::string frame = {});
  // The frames of the requests still waiting, to send on a connection that opened.
  std::vector<std::string> pending_frames() const;
  // How a wait for an answer ended.
  enum class Waited { Answered, TimedOut, Stopped };
  // Waits until the entry holds an answer, the deadline, or a stop that emptied the waiting requests; the entry is
  // removed either way. `answer` is set when it was answered.
  Waited take_answer(const std::string& id, std::chrono::steady_clock::time_point deadline,
                     std::optional<Answer>& answer);
  // The answer, or none when the wait ended otherwise.
  std::optional<Answer> take_answer(const std::string& id, std::chrono::steady_clock::time_point deadline) {
    std::optional<Answer> answer;
    take_answer(id, deadline, answer);
    return answer;
  }
  // Waits until `until` while the request is still waiting: false when a stop emptied the waiting requests first.
  bool still_waiting_at(const std::string& id, std::chrono::steady_clock::time_point until);
  void remove_pending(const std::string& id);
  // Empties the waiting requests; their callers stop waiting and fail.
  void clear_pending();

  std::size_t seen_count() const;

 private:
  std::array<std::uint8_t, 32> client_key_;
  const std::string client_pubkey_;
  const std::string secret_;
  const std::string subscription_id_;
  const std::int64_t since_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> remote_pubkey_;
  struct Waiting {
    std::string frame;
    std::optional<Answer> answer;
  };
  std::map<std::string, Waiting> pending_;
  // The ids of the events handled, and the order they came in, so that the oldest can be forgotten.
  std::set<std::string> seen_;
  std::deque<std::string> seen_order_;
};

}  // namespace nip46

// A client of one pairing: made for a new pairing link, or rebuilt from a kept record.
class Nip46Client final : public ffi::Object {
 public:
  static ffi::Ref<Nip46Client> create(Nip46Pairing pairing);
  // Releasing the last handle stops the relay sockets.
  ~Nip46Client() override;

  void start();
  void stop();
  std::string connect_uri(const std::optional<std::string>& app_name, const std::optional<std::string>& perms);
  std::string await_pairing(std::uint64_t timeout_ms);
  Nip46Pairing paired(const std::string& user_pubkey);
  std::string client_pubkey();
  std::optional<std::string> remote_pubkey();
  std::string get_public_key();
  std::string request(const std::string& method, const std::vector<std::string>& params, std::uint64_t timeout_ms);

  nip46::Shared& shared() { return *shared_; }

 private:
  Nip46Client(std::vector<std::string> relays, std::shared_ptr<nip46::Shared> shared);
  // Hands the frame to every relay socket; how many queued it.
  std::size_t publish(const std::string& frame);

  const std::vector<std::string> relays_;  // the client key lives in shared_ alone
  const std::shared_ptr<nip46::Shared> shared_;
  std::mutex sockets_mutex_;
  std::vector<ffi::Ref<ReconnectingSocket>> sockets_;
};

// A NostrSigner whose signatures come from the paired signer app and are checked before they are used.
class Nip46Signer final : public ffi::Object {
 public:
  static ffi::Ref<Nip46Signer> create(ffi::Ref<Nip46Client> client, std::string pubkey);
  Nip46Signer(ffi::Ref<Nip46Client> client, std::string pubkey);

  std::shared_ptr<NostrSigner> signer();
  const std::string& pubkey() const { return pubkey_; }
  std::string sign_event(const std::string& unsigned_event_json);

 private:
  const ffi::Ref<Nip46Client> client_;
  const std::string pubkey_;
};

Nip46Pairing nip46_new_pairing(const std::optional<std::vector<std::string>>& relays);

}  // namespace vesk::kit
