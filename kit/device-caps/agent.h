// The capability agent: the pure state machine between the box's work
// sessions and the person's device. It holds the consents the device holds,
// the prompts waiting for an answer, the calls running, the prompt gate and
// two audit chains. Each operation takes the state, its input and the time
// now, changes the state in place and returns the effects its host carries
// out in order. The event signer and every identifier come from the host.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/device-caps/agent.api.h"
#include "kit/device-caps/audit.h"
#include "kit/device-caps/carrier.h"
#include "kit/device-caps/deny.h"
#include "kit/device-caps/prompt.h"
#include "kit/keyed_hash.h"

namespace vesk::kit::device_caps {

struct AgentConfig {
  std::string device_hex;
  std::string principal_hex;
  std::string owner_hex;
  std::string device_name;
  std::string home;
  std::vector<std::string> legal_roots;
  std::string default_compartment;
  std::vector<PathRule> path_rules;

  // The deny policy of `home` with these legal roots. The roots are folded and indexed once for as long as they
  // stay as they are, and every policy given out shares them.
  DenyPolicy deny() const;
  // Whether a canonical root is among the legal roots, and adding one: a hashed look-up beside the ordered list.
  bool has_legal_root(const std::string& root) const;
  void add_legal_root(std::string root);
  // Adds a canonical root unless it is there already (one look-up); true when it was added.
  bool add_new_legal_root(std::string root);
  // Room for `count` roots in all, so that a large frame's roots go in without rehashing or moving the list.
  void reserve_legal_roots(std::size_t count);
  // Takes back the roots added after the first `count`.
  void drop_legal_roots_after(std::size_t count);
  bool operator==(const AgentConfig& other) const {
    return device_hex == other.device_hex && principal_hex == other.principal_hex && owner_hex == other.owner_hex &&
           device_name == other.device_name && home == other.home && legal_roots == other.legal_roots &&
           default_compartment == other.default_compartment && path_rules == other.path_rules;
  }

 private:
  // The set of legal_roots' first `set_covers` entries; entries appended to the list join it at the next look-up.
  mutable vesk::kit::KeyedSet<std::string> legal_root_set;  // roots come from the box: keyed, so none collide
  mutable std::size_t set_covers = 0;
  mutable std::shared_ptr<const LegalRoots> legal_index;  // made by deny() for the roots as they were then
};

// A signed event and its JSON text, as the host's signer gives them.
struct SignedEvent {
  VerifiedEvent event;
  std::string json;
};
// Signs kind 30078 with the device's key: tags and created_at in.
using EventSigner = std::function<Result<SignedEvent>(const Tags& tags, std::int64_t created_at)>;

namespace agent {

struct Send {
  Frame frame;
  bool operator==(const Send&) const = default;
};
struct ShowPrompt {
  std::string request_id;
  PromptView view;
  bool operator==(const ShowPrompt&) const = default;
};
struct DismissPrompt {
  std::string request_id;
  bool operator==(const DismissPrompt&) const = default;
};
struct KillSwitch {
  bool visible = false;
  bool operator==(const KillSwitch&) const = default;
};
struct Audit {
  Row row;
  bool operator==(const Audit&) const = default;
};
using Effect = std::variant<Send, ShowPrompt, DismissPrompt, KillSwitch, Audit>;
using Effects = std::vector<Effect>;

inline constexpr std::int64_t kPromptLifeSeconds = 120;
inline constexpr std::int64_t kHeldPastExpirySeconds = 86400;

// The trimmed name starts with a prefix of the sessions that run unwatched.
bool looks_autonomous(std::string_view session);

std::ostream& operator<<(std::ostream& out, const Effect& effect);

}  // namespace agent

// What begin_call hands the host for an allowed call.
struct CallPlan {
  std::string call_id;
  std::string cap;
  std::optional<std::string> path;  // a file call's canonical real path: the one to read
  Resource res;                     // a folder call's root in canonical form
  std::uint64_t allowance = 0;      // result bytes left in the consent's budget beside the other calls running
  bool may_inline = false;
  bool operator==(const CallPlan&) const = default;
};

// How a call the host ran ended.
struct CallOutcome {
  struct Result {
    std::string sha256;
    std::optional<std::string> inline_result;
    std::uint64_t size = 0;
    bool uploaded = false;
    bool operator==(const Result&) const = default;
  };
  struct Failure {
    std::string code;
    bool operator==(const Failure&) const = default;
  };
  std::variant<Result, Failure> value;
  bool operator==(const CallOutcome&) const = default;
};

// One call frame's request, as begin_call takes it.
struct CallRequest {
  std::string call_id;
  std::string consent_id;
  std::string cap;
  Resource res;
  std::string session;
  std::string task;
  bool view_as = false;
  std::optional<std::string> resolved;  // the host's canonical path of a file resource that exists
  // The most bytes the call can return, when the host knows it before running it (a file's size; nothing for a
  // link or a clipboard write): kept for the call from its start. Otherwise the call keeps its result's true size
  // once it has it (reserve_result).
  std::optional<std::uint64_t> result_bound;
};

// A fresh state: empty lists, an empty gate, both chains empty.
AgentState fresh_state();
std::ostream& operator<<(std::ostream& out, const AgentState& state);

// The consent check's view of the world for one answer: this device is the
// only live device, and the pending prompt's grant the only ceiling.
class LocalView final : public View {
 public:
  LocalView(const AgentConfig& config, const Pending& pending) : config_(config), pending_(pending) {}
  bool device_live(std::string_view principal_hex, std::string_view device_hex) const override;
  std::optional<Ceiling> ceiling(std::string_view grant_id, std::string_view principal_hex) const override;

 private:
  const AgentConfig& config_;
  const Pending& pending_;
};

namespace agent {

// An allowing choice's consent: its scope, longest life and call budget.
struct ChoiceTerms {
  Scope scope;
  std::int64_t life;
  std::uint32_t max_calls;
};
std::optional<ChoiceTerms> terms_of(Choice choice);
inline constexpr std::uint64_t kConsentMaxBytes = 67108864;  // 64 MiB
// The most legal roots the device keeps, and the most path rules, from the box's policy frames.
inline constexpr std::size_t kMaxLegalRoots = 100000;
inline constexpr std::size_t kMaxPathRules = 10000;

}  // namespace agent

struct Agent {
  AgentConfig config;
  AgentState state;

  agent::Effects on_frame(const Frame& frame, std::int64_t now);
  // Shows the prompt for a request or refuses it; `grant` is the request's
  // ceiling event as the host verified it, none when absent or not verifying.
  agent::Effects on_consent_request(Request request, const std::optional<VerifiedEvent>& grant, std::int64_t now);
  // The person's answer to a pending prompt; `consent_id` is the host's fresh id.
  agent::Effects answer(std::string_view request_id, Choice choice, std::string_view consent_id, std::int64_t now,
                        const EventSigner& signer);
  // The plan of a call the consent allows, or the effects of its refusal.
  std::variant<CallPlan, agent::Effects> begin_call(const CallRequest& call, std::int64_t now);
  // The effects of a call refused before it begins (its row, then its call_refused); nothing else changes. The
  // host refuses this way what it will not start ("busy").
  agent::Effects refuse_call(const CallRequest& call, const Refusal& refusal, std::int64_t now);
  // A running call's result of `size` bytes is about to leave the device: the consent keeps that many bytes for
  // it, unless they are not left beside what is charged and what the other running calls keep ("too_large"), or
  // the call may no longer return a result ("revoked").
  Check reserve_result(std::string_view call_id, std::uint64_t size);
  agent::Effects finish_call(std::string_view call_id, const CallOutcome& outcome, std::int64_t now);
  agent::Effects tick(std::int64_t now);
  agent::Effects revoke(std::string_view consent_id, std::int64_t now, const EventSigner& signer);
  agent::Effects stop_everything(std::int64_t now, const EventSigner& signer);

  // The result bytes a new call under `held` may still use: its budget less what is charged and what the
  // consent's running calls keep (all of them but `except`).
  std::uint64_t bytes_left(const Held& held, std::optional<std::string_view> except = std::nullopt) const;
  // Whether a running call may still return its result: it is in flight and its consent is not withdrawn.
  bool call_live(std::string_view call_id) const;

  Frame chain_head() const;
  std::vector<const Held*> live(std::int64_t now) const;
  bool kill_switch_visible(std::int64_t now) const;

  Parties parties(std::string_view session, std::string_view task) const;
  std::string device_actor() const;
  static Frame reply(std::string_view request_id, AgentOutcome outcome);

 private:
  // Marks held[index] revoked, signs its revocation; the audit effect and the event text.
  std::pair<agent::Effect, std::optional<std::string>> revoke_one(std::size_t index, std::int64_t now,
                                                                  const EventSigner& signer);
  // The refusal path of an answer: the gate counts a refusal, the row, the reply.
  void refuse_answer(agent::Effects& out, const Request& request, const Refusal& refusal, std::int64_t now);
  agent::Effect audit_as(std::string_view actor, std::int64_t now, AuditAction action, std::string_view subject,
                         std::string_view session, std::string_view task, const json::Value& extra);
  agent::Effect audit(std::int64_t now, AuditAction action, std::string_view subject, std::string_view session,
                      std::string_view task, const json::Value& extra);
};

}  // namespace vesk::kit::device_caps
