/*
 * Talks to a signer app through relays: requests are encrypted, signed with the client's own key
 * and published, and the answers arrive through the socket listeners. Shared is the meeting point,
 * holding the pairing, the waiting requests and the event ids already seen under one mutex, with a
 * condition variable to wake callers. A new client is started, shows its link and waits for
 * pairing before it can make requests; one made from a paired record can skip the link.
 * Nip46Signer sits on top and checks each signed event against the one it asked for.
 */
#include "kit/nostr/nip46.h"

#include <openssl/crypto.h>

#include "kit/process/lasting.h"
#include "kit/nostr/bech32.h"
#include "kit/clock.h"
#include "kit/nostr/events.h"
#include "kit/crypto/hex.h"
#include "kit/net/http.h"
#include "kit/json/value.h"
#include "kit/kit_error.h"
#include "kit/nostr/nip04.h"
#include "kit/nostr/nip44.h"
#include "kit/crypto/random.h"
#include "kit/crypto/wipe.h"
#include "kit/net/reconnecting_socket.h"
#include "kit/crypto/schnorr.h"

namespace vesk::kit {
namespace nip46 {

using Clock = std::chrono::steady_clock;

const std::vector<std::string>& DEFAULT_RELAYS =
    *make_lasting<std::vector<std::string>>(std::vector<std::string>{"wss://relay.nsec.app", "wss://relay.damus.io"});

namespace {

std::string random_hex(std::size_t count) { return crypto::to_hex(crypto::random_bytes(count)); }

// Null both for an absent member and for one of another type, so an "error" of JSON null reads as
// no error.
const std::string* string_member(const json::Value& object, std::string_view name) {
  const json::Value* member = object.find(name);
  return member ? member->if_string() : nullptr;
}

}  // namespace

// A timeout too long for the clock becomes the latest time point instead of overflowing; the
// largest 64-bit value therefore means waiting practically for ever. Below that limit the value
// fits the signed cast.
Clock::time_point deadline_after(std::uint64_t timeout_ms) {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  if (timeout_ms >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
}

Shared::Shared(std::span<const std::uint8_t, 32> client_key, std::string client_pubkey, std::string secret,
               std::string subscription_id, std::int64_t since, std::optional<std::string> remote_pubkey)
    : client_pubkey_(std::move(client_pubkey)),
      secret_(std::move(secret)),
      subscription_id_(std::move(subscription_id)),
      since_(since),
      remote_pubkey_(std::move(remote_pubkey)) {
  // Shared keeps its own copy, so the caller can wipe the bytes it passed in.
  std::copy(client_key.begin(), client_key.end(), client_key_.begin());
}

Shared::~Shared() { OPENSSL_cleanse(client_key_.data(), client_key_.size()); }

// Asks for events of this kind that are tagged with the client's public key, which is how the
// signer addresses its answers.
std::string Shared::subscription() const {
  json::Value filter = json::Value::object();
  filter.set("#p", json::Array{client_pubkey_});
  filter.set("kinds", json::Array{kKind});
  // Allows for a signer whose clock runs up to 30 s behind: a client made at 1000 asks from 970.
  // The start time stays fixed, so a later reconnect asks for the same range.
  filter.set("since", since_ - 30);
  return json::dump(json::Array{"REQ", subscription_id_, std::move(filter)});
}

std::string Shared::decrypt(const std::string& content, const std::string& sender_hex) const {
  const auto sender = crypto::from_hex(sender_hex);
  // The form of the content picks the cipher. Base64 has no question mark, so a NIP-44 payload
  // cannot contain this marker.
  if (content.find("?iv=") != std::string::npos) return crypto::nip04::decrypt(content, client_key_, sender);
  return crypto::nip44::decrypt(content, crypto::nip44::conversation_key(client_key_, sender));
}

// Runs for every text frame of every relay. Whatever is not a valid event for this client is
// dropped without an error; what remains either answers a waiting request or completes the
// pairing.
void Shared::on_relay_message(const std::string& text) {
  json::Value message;
  try {
    message = json::parse(text);
  } catch (const KitError&) {
    return;
  }
  const json::Array* parts = message.if_array();
  // A relay delivers an event as ["EVENT", subscription id, event], so the event is the third
  // element.
  if (parts == nullptr || parts->size() <= 2 || (*parts)[0] != json::Value("EVENT")) return;
  const auto event = crypto::events::Parsed::from_value((*parts)[2]);
  if (!event) return;
  // Only a checked event from the paired app (or any, before pairing) is remembered as seen: a broken copy cannot
  // shadow the genuine one, and a stranger's events cost no memory.
  if (event->kind != kKind || !event->verify()) return;
  std::optional<std::string> remote;
  {
    std::lock_guard lock(mutex_);
    remote = remote_pubkey_;
    if (remote && *remote != event->pubkey) return;
    // The same event can come from several relays; only the first copy goes on. The id is recorded
    // before decryption, so content that cannot be read is not tried again.
    if (!seen_.insert(event->id).second) return;
    seen_order_.push_back(event->id);
    // Beyond the limit the oldest id is forgotten, which bounds the memory; the set and the queue
    // must change together.
    if (seen_order_.size() > kSeenLimit) {
      seen_.erase(seen_order_.front());
      seen_order_.pop_front();
    }
  }

  // Decryption and parsing run without the mutex, so they do not hold up callers that add or await
  // requests.
  json::Value body;
  try {
    body = json::parse(decrypt(event->content, event->pubkey));
  } catch (const KitError&) {
    return;
  }
  const std::string* id = string_member(body, "id");
  Answer answer;
  if (const std::string* result = string_member(body, "result")) answer.result = *result;
  if (const std::string* error = string_member(body, "error")) answer.error = *error;

  {
    std::lock_guard lock(mutex_);
    // An answer without a string id matches no request but may still be the pairing answer.
    auto entry = id ? pending_.find(*id) : pending_.end();
    if (entry != pending_.end()) {
      entry->second.answer = std::move(answer);
    } else if (!remote_pubkey_ && answer.result == secret_) {
      // The signer app's answer to the pairing link; only an answer that holds the link's secret pairs.
      remote_pubkey_ = event->pubkey;
    } else {
      return;
    }
  }
  changed_.notify_all();
}

std::optional<std::string> Shared::remote_pubkey() const {
  std::lock_guard lock(mutex_);
  return remote_pubkey_;
}

// The pairing is tested before the deadline, so a timeout of 0 still returns one that is already
// there. A wake-up for another reason just goes round the loop.
std::string Shared::await_pairing(std::uint64_t timeout_ms) {
  const auto deadline = deadline_after(timeout_ms);
  std::unique_lock lock(mutex_);
  while (true) {
    if (remote_pubkey_) return *remote_pubkey_;
    if (Clock::now() >= deadline) throw KitError{KitError::Timeout{"the signer did not answer the pairing code"}};
    changed_.wait_until(lock, deadline);
  }
}

void Shared::add_pending(const std::string& id, std::string frame) {
  std::lock_guard lock(mutex_);
  pending_[id] = Waiting{std::move(frame), std::nullopt};
}

// The frames to send again on a new connection; a request that has its answer is left out even if
// its caller has not collected it yet.
std::vector<std::string> Shared::pending_frames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> frames;
  for (const auto& [id, waiting] : pending_)
    if (!waiting.answer && !waiting.frame.empty()) frames.push_back(waiting.frame);
  return frames;
}

// Waits for the answer to one request and removes its entry on both an answer and a timeout. The
// answer is looked at before the clock, so one that arrives right at the deadline still counts.
Shared::Waited Shared::take_answer(const std::string& id, Clock::time_point deadline, std::optional<Answer>& answer) {
  std::unique_lock lock(mutex_);
  while (true) {
    auto entry = pending_.find(id);
    if (entry == pending_.end()) return Waited::Stopped;  // only a stop takes an entry away from its caller
    if (entry->second.answer) {
      answer = std::move(*entry->second.answer);
      pending_.erase(entry);
      return Waited::Answered;
    }
    if (Clock::now() >= deadline) {
      pending_.erase(entry);
      return Waited::TimedOut;
    }
    changed_.wait_until(lock, deadline);
  }
}

// Sleeps until the given time, or less if the entry is removed, and tells whether it is still
// there. An arriving answer does not cut the sleep short, since it leaves the entry in place.
bool Shared::still_waiting_at(const std::string& id, Clock::time_point until) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, until, [&] { return !pending_.contains(id); });
  return pending_.contains(id);
}

void Shared::remove_pending(const std::string& id) {
  std::lock_guard lock(mutex_);
  pending_.erase(id);
}

// Removing the entries is the stop signal: each woken take_answer finds its id gone and returns
// Stopped.
void Shared::clear_pending() {
  {
    std::lock_guard lock(mutex_);
    pending_.clear();
  }
  changed_.notify_all();
}

std::size_t Shared::seen_count() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

namespace {

// One relay socket's listener: subscribes on every open and hands text frames to the shared part. It sends through
// the socket's Sender, which holds the socket weakly: a stop waits for a call under way a short bound only, and the
// client may let the socket go while such a call still runs.
class RelayListener final : public SocketListener {
 public:
  RelayListener(std::shared_ptr<Shared> shared, socket::Sender socket)
      : shared_(std::move(shared)), socket_(std::move(socket)) {}
  // A connection that opens subscribes, then carries every request still waiting: one the relay took before the
  // last connection dropped may never have reached the signer, and a relay keeps one copy of an event however
  // often it is sent.
  void on_open() override {
    // The subscription goes out first, so the relay already knows where to deliver the answer to a
    // request that follows.
    socket_.send(shared_->subscription());
    for (auto& frame : shared_->pending_frames()) socket_.send(std::move(frame));
  }
  void on_frame(std::string text) override { shared_->on_relay_message(text); }
  void on_binary(std::vector<std::uint8_t>) override {}
  void on_alive() override {}
  void on_close(std::int32_t) override {}

 private:
  const std::shared_ptr<Shared> shared_;
  const socket::Sender socket_;
};

// Every reconnect comes 3 s after the previous connection ended, whatever the ending.
BackoffPolicy relay_policy() {
  return BackoffPolicy{.after_restart_ms = 3000,
                       .after_token_failure_ms = 3000,
                       .fixed_ms = 3000,
                       .base_ms = 500,
                       .max_ms = 8000,
                       .jitter = 0.0};
}

constexpr auto kResendPause = std::chrono::milliseconds(250);
// Two minutes, used for get_public_key and sign_event; other callers of request choose their own.
constexpr std::uint64_t kSignerTimeoutMs = 120000;

}  // namespace
}  // namespace nip46

Nip46Pairing nip46_new_pairing(const std::optional<std::vector<std::string>>& relays) {
  Nip46Pairing pairing;
  const auto secret = crypto::random_secret();
  pairing.client_secret = crypto::to_hex(secret);
  // The defaults replace only an absent list; an empty list that was given is kept.
  pairing.relays = relays.value_or(nip46::DEFAULT_RELAYS);
  return pairing;
}

ffi::Ref<Nip46Client> Nip46Client::create(Nip46Pairing pairing) {
  // The client key is kept once, raw, in Shared; this copy of its hex goes when the client is made.
  std::vector<std::uint8_t> key;
  // Set up before the hex is decoded, so the wrong-length throw below also wipes both copies.
  const crypto::WipeAtExit wipe_copies(pairing.client_secret, key);
  key = crypto::from_hex(pairing.client_secret);
  if (key.size() != 32) throw KitError{KitError::InvalidInput{"client secret must be 32 bytes"}};
  const std::span<const std::uint8_t, 32> key32(key.data(), 32);
  std::string pubkey = crypto::to_hex(crypto::x_only_public_key(key32));
  // Each client draws a new link secret of 16 hex digits and a new subscription id. A remote key
  // in the record means the client starts out paired and ignores events from other keys.
  auto shared = std::make_shared<nip46::Shared>(key32, std::move(pubkey), nip46::random_hex(8),
                                                "vesk-" + nip46::random_hex(4), now_ms() / 1000, pairing.remote_pubkey);
  return ffi::Ref<Nip46Client>::adopt(new Nip46Client(std::move(pairing.relays), std::move(shared)));
}

Nip46Client::Nip46Client(std::vector<std::string> relays, std::shared_ptr<nip46::Shared> shared)
    : relays_(std::move(relays)), shared_(std::move(shared)) {}

Nip46Client::~Nip46Client() { stop(); }

// Does nothing while sockets exist. A stop empties the list, so a later start opens new ones.
void Nip46Client::start() {
  std::lock_guard lock(sockets_mutex_);
  if (!sockets_.empty()) return;
  for (const auto& url : relays_) {
    auto socket = ReconnectingSocket::create(std::make_shared<FixedUrl>(url), nip46::relay_policy());
    socket->start(std::make_shared<nip46::RelayListener>(shared_, socket->sender()));
    sockets_.push_back(std::move(socket));
  }
}

// The requests under way end first, with their typed error; the sockets are then stopped with no lock held, so
// a request's publish never waits behind a socket's stop.
void Nip46Client::stop() {
  std::vector<ffi::Ref<ReconnectingSocket>> sockets;
  {
    std::lock_guard lock(sockets_mutex_);
    // The swap leaves the member empty, so a second stop, such as the destructor's, finds no
    // socket to stop.
    sockets.swap(sockets_);
  }
  shared_->clear_pending();
  for (auto& socket : sockets) socket->stop();
}

// The link a signer app reads to pair. It carries the client's public key, the relays to meet on
// and the secret, which the app must send back as its result for the pairing to be accepted.
std::string Nip46Client::connect_uri(const std::optional<std::string>& app_name,
                                     const std::optional<std::string>& perms) {
  std::string link = "nostrconnect://" + shared_->client_pubkey() + "?";
  for (std::size_t i = 0; i < relays_.size(); ++i) {
    if (i > 0) link += "&";
    link += "relay=" + http::percent_encode(relays_[i]);
  }
  link += "&secret=" + shared_->secret();
  link += "&perms=" + http::percent_encode(perms.value_or("sign_event:27235,get_public_key"));
  link += "&name=" + http::percent_encode(app_name.value_or("VESK"));
  return link;
}

std::string Nip46Client::await_pairing(std::uint64_t timeout_ms) { return shared_->await_pairing(timeout_ms); }

// The record from which create can build the same client again without a new pairing. It contains
// the client's secret key in hex and has to be kept as secret as that key.
Nip46Pairing Nip46Client::paired(const std::string& user_pubkey) {
  Nip46Pairing record;
  record.client_secret = crypto::to_hex(shared_->client_key());
  record.relays = relays_;
  record.remote_pubkey = shared_->remote_pubkey();
  record.user_pubkey = user_pubkey;
  return record;
}

std::string Nip46Client::client_pubkey() { return shared_->client_pubkey(); }

std::optional<std::string> Nip46Client::remote_pubkey() { return shared_->remote_pubkey(); }

// Returns how many sockets took the frame; 0 means none did and the caller has to try again. The
// list is copied under the lock and used without it, so sending does not block start or stop.
std::size_t Nip46Client::publish(const std::string& frame) {
  std::vector<ffi::Ref<ReconnectingSocket>> sockets;
  {
    std::lock_guard lock(sockets_mutex_);
    sockets = sockets_;
  }
  std::size_t queued = 0;
  for (auto& socket : sockets) queued += socket->send(frame) ? 1 : 0;
  return queued;
}

// One call and its answer: the body is encrypted for the paired key, wrapped in a signed event and
// published, and the caller then blocks until the answer, the deadline or a stop. The random id in
// the body ties the answer to this call.
std::string Nip46Client::request(const std::string& method, const std::vector<std::string>& params,
                                 std::uint64_t timeout_ms) {
  const auto remote = shared_->remote_pubkey();
  if (!remote) throw KitError{KitError::Signer{"not paired with a signer"}};

  const std::string id = nip46::random_hex(8);
  json::Array param_values(params.begin(), params.end());
  json::Value body = json::Value::object();
  body.set("id", id);
  body.set("method", method);
  body.set("params", std::move(param_values));
  const auto key = crypto::nip44::conversation_key(shared_->client_key(), crypto::from_hex(*remote));
  const std::string content = crypto::nip44::encrypt(json::dump(body), key);
  // One tag inside the list: a braced list holding just one Array would copy it on some compilers.
  const json::Value tags = json::Array{json::Value(json::Array{"p", *remote})};
  const std::string event = crypto::events::sign(shared_->client_key(), now_ms() / 1000, nip46::kKind, tags, content);
  const std::string frame = "[\"EVENT\"," + event + "]";

  // Registered before anything is sent, so a quick answer finds its entry. From here on a socket
  // that opens also sends this frame by itself.
  shared_->add_pending(id, frame);
  const auto deadline = nip46::deadline_after(timeout_ms);
  const auto timed_out = [&] { return KitError{KitError::Timeout{"the signer did not answer " + method}}; };
  const auto stopped = [&] { return KitError{KitError::Signer{"stopped before the signer answered " + method}}; };
  // While no socket takes the frame, it is offered again every 250 ms, or sooner if less time is
  // left: with 100 ms to go the pause is 100 ms.
  while (publish(frame) == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // This way out does not pass through take_answer, so the entry has to be removed here, or
      // each new connection would send the abandoned request again.
      shared_->remove_pending(id);
      throw timed_out();
    }
    if (!shared_->still_waiting_at(id, now + std::min<std::chrono::steady_clock::duration>(nip46::kResendPause,
                                                                                           deadline - now))) {
      throw stopped();
    }
  }
  std::optional<nip46::Answer> answer;
  switch (shared_->take_answer(id, deadline, answer)) {
    case nip46::Shared::Waited::TimedOut:
      throw timed_out();
    case nip46::Shared::Waited::Stopped:
      throw stopped();
    case nip46::Shared::Waited::Answered:
      break;
  }
  if (!answer->error.empty() && answer->result != "auth_url") {
    throw KitError{KitError::Signer{"Rudid: " + answer->error}};
  }
  // Reached without a result when the answer had neither a string result nor a non-empty error.
  if (!answer->result) throw KitError{KitError::Signer{"Rudid returned no result for " + method}};
  return *answer->result;
}

std::string Nip46Client::get_public_key() {
  return bech32::normalise_pubkey(request("get_public_key", {}, nip46::kSignerTimeoutMs));
}

// ---- signer ----

namespace {

// Presents a Nip46Signer as a NostrSigner. It holds a counted reference, so the signer outlives
// its other owners for as long as the adapter is in use.
class RemoteSigner final : public NostrSigner {
 public:
  explicit RemoteSigner(ffi::Ref<Nip46Signer> signer) : signer_(std::move(signer)) {}
  std::string pubkey() override { return signer_->pubkey(); }
  std::string sign_event(std::string unsigned_event_json) override { return signer_->sign_event(unsigned_event_json); }

 private:
  const ffi::Ref<Nip46Signer> signer_;
};

[[noreturn]] void refuse_signature() {
  throw KitError{KitError::Signer{"Rudid signed with a different key or the signature is invalid"}};
}

}  // namespace

ffi::Ref<Nip46Signer> Nip46Signer::create(ffi::Ref<Nip46Client> client, std::string pubkey) {
  return ffi::make_ref<Nip46Signer>(std::move(client), std::move(pubkey));
}

Nip46Signer::Nip46Signer(ffi::Ref<Nip46Client> client, std::string pubkey)
    : client_(std::move(client)), pubkey_(std::move(pubkey)) {}

std::shared_ptr<NostrSigner> Nip46Signer::signer() {
  // adopt takes over a count without adding one, so this retain supplies it; otherwise the adapter
  // would later release a count that belongs to another owner.
  retain();
  return std::make_shared<RemoteSigner>(ffi::Ref<Nip46Signer>::adopt(this));
}

// Has the app sign an event and returns its text unchanged, but only after checking the key, the
// signature and that the content is what was asked for.
std::string Nip46Signer::sign_event(const std::string& unsigned_event_json) {
  json::Value event = json::parse(unsigned_event_json);
  json::Object* members = event.if_object();
  if (members == nullptr) throw KitError{KitError::Json{"the unsigned event is not a JSON object"}};
  // The pubkey is left for the app to fill in; the check below compares its choice with the
  // expected key.
  members->erase("pubkey");

  const std::string result = client_->request("sign_event", {json::dump(event)}, nip46::kSignerTimeoutMs);

  json::Value answer;
  try {
    answer = json::parse(result);
  } catch (const KitError&) {
    throw KitError{KitError::Signer{"Rudid returned an unreadable event"}};
  }
  const auto signed_event = crypto::events::Parsed::from_value(answer);
  if (!signed_event || signed_event->pubkey != pubkey_ || !signed_event->verify()) refuse_signature();
  // The app must have signed the event that was sent, not another one.
  const auto member_or = [&](std::string_view name, json::Value fallback) {
    const json::Value* member = event.find(name);
    return member ? *member : fallback;
  };
  const json::Value* kind = event.find("kind");
  const json::Value* created_at = event.find("created_at");
  // Kind and created_at have no such fallback: a request that lacks either is refused even if the
  // app signed it.
  if (kind == nullptr || *kind != json::Value(signed_event->kind) || created_at == nullptr ||
      *created_at != json::Value(signed_event->created_at) ||
      member_or("tags", json::Value::array()) != signed_event->tags ||
      member_or("content", json::Value("")) != json::Value(signed_event->content)) {
    refuse_signature();
  }
  return result;
}

}  // namespace vesk::kit
