// A seeded, bounded random walk over the agent's operations, checking after
// every step the invariants that no sequence of inputs may break.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kit/device-caps/agent.h"
#include "kit/json/json.h"
#include "tests/kit/device-caps/helpers.h"

namespace vesk::kit::device_caps {
namespace {

using namespace testing;

// Runs each operation twice, on the agent and on a copy taken just before it, and requires equal
// effects; then it checks the agent against the walk's own books. Those books hold the audit head,
// requests, replies and running calls, and are kept apart from the agent's state so that a mistake
// there cannot hide itself.
class Walk {
 public:
  explicit Walk(std::uint32_t seed) : rng_(seed) {
    agent_.config.device_hex = std::string(kDeviceKey);
    agent_.config.principal_hex = std::string(kPersonKey);
    agent_.config.owner_hex = std::string(kOwnerKey);
    agent_.config.home = "/home/ana";
    agent_.config.default_compartment = "D";
  }

  void step(int i) {
    now_ = pick_time();
    step_ = i;
    // The copy must be taken before the agent moves on. On every fifth step, starting with step 0,
    // its state passes through JSON first, so a field lost in writing or reading can show up as
    // different effects.
    Agent copy = agent_;
    if (i % 5 == 0) copy.state = json::from_text<AgentState>(json::to_text(agent_.state));
    const auto effects = apply(agent_);
    EXPECT_EQ(apply_again(copy), effects) << "step " << i;
    check(effects, i);
  }

 private:
  // Mostly time moves forward by 0 to 199. Once in 32 draws it jumps near an end of the i64 range:
  // near the maximum in 1 of 8 such cases, near the minimum otherwise. The jumps leave `base_`
  // alone, so the next ordinary step returns to normal time.
  std::int64_t pick_time() {
    switch (rng_() % 32) {
      case 0:
        if (rng_() % 8 == 0) return std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(rng_() % 100);
        return std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(rng_() % 100);
      default: return base_ += static_cast<std::int64_t>(rng_() % 200);
    }
  }
  // One size in three is within 2 of the u64 maximum, where adding it to bytes already used would
  // wrap around.
  std::uint64_t pick_size() {
    return rng_() % 3 == 0 ? std::numeric_limits<std::uint64_t>::max() - rng_() % 3 : rng_() % 40'000'000;
  }
  std::string pick(std::initializer_list<const char*> options) {
    return *(options.begin() + rng_() % options.size());
  }

  Request request() {
    Request r;
    // With only three ids, requests repeat ids that are waiting or already answered, which is why
    // `check_sent` counts replies per id.
    r.request_id = pick({"r1", "r2", "r3"});
    r.principal_hex = std::string(kPersonKey);
    r.acting_device = std::string(kDeviceKey);
    r.acting_name = "Mac";
    r.session = pick({"claude1", "claude2", "heal-x"});
    r.session_label = "S";
    r.session_class = SessionClass::owner_interactive;
    r.task = pick({"t", "u"});
    r.why_source = WhySource::task_title;
    r.why = "w";
    r.cap = pick({"device.files.search", "device.files.read", "device.link.open"});
    // The resource kind must fit the capability. Some paths contain ".." or a doubled slash, so
    // the agent also meets spellings it has to normalize.
    if (r.cap == "device.files.search") r.res = Resource::Folder{pick({"/home/ana", "/home/ana/../ana/x"}), ""};
    else if (r.cap == "device.files.read") r.res = Resource::File{pick({"/home/ana/a", "/home/ana//b"})};
    else r.res = Resource::Url{"https://example.org/"};
    return r;
  }

  VerifiedEvent grant() {
    // The grant's times hang on `base_` and not on `now_`, so at an extreme time the agent is
    // handed a grant that is far from current.
    return VerifiedEvent{"g", std::string(kOwnerKey), base_ - 100, kAppDataKind,
                         {{"purpose", "vesk-grant"}, {"d", "grant:g-1"}, {"p", std::string(kPersonKey)},
                          {"state", "active"}, {"exp", std::to_string(base_ + 100000)}, {"cap", "device.request"},
                          {"cap", "device.family:files"}, {"cap", "device.family:link"}}};
  }

  // Mode 0 signs the tags as given, 1 refuses, and 2 signs with the expiry changed to "1", so the
  // event no longer says what the agent asked for.
  EventSigner signer(int mode) {
    return [mode](const Tags& tags, std::int64_t at) -> Result<SignedEvent> {
      if (mode == 1) return Refusal("sign_failed", "locked");
      Tags t = tags;
      if (mode == 2)
        for (auto& tag : t)
          if (tag[0] == "exp") tag[1] = "1";
      return SignedEvent{VerifiedEvent{"e", std::string(kDeviceKey), at, kAppDataKind, t}, "{\"e\":1}"};
    };
  }

  // One operation, chosen and parameterised from the generator's next draws.
  agent::Effects apply(Agent& a) {
    // Draws 10 to 13 fold onto 0 to 3, giving each of those operations 2 chances in 14 and the
    // other six 1 in 14.
    op_ = rng_() % 14;
    if (op_ >= 10) op_ = op_ == 10 ? 0 : op_ == 11 ? 1 : op_ == 12 ? 2 : 3;  // requests, answers and calls more often
    // This one draw seeds everything `run` picks, so the operation can be replayed exactly.
    arg_ = rng_();
    return run(a);
  }
  // Relies on `op_`, `arg_`, `now_` and `step_` being unchanged since `apply`. Some draws depend
  // on the agent's state, so a copy that differs also tends to take another path.
  agent::Effects apply_again(Agent& a) { return run(a); }

  // A frame of one of the types the agent takes or drops besides requests, calls, pings and revocations.
  Frame other_frame() {
    switch (rng_() % 7) {
      case 0: return Frame{1, frame::Policy{{"/home/ana/legal"}, {PathRule{"/home/ana", "W"}}}};
      // The row follows the mirror's head, but its hash "h" cannot recompute, so it is dropped.
      // The mirror stays put, and the second run builds the same frame from `agent_`.
      case 1: return Frame{1, frame::AuditRow{Row{now_, "box", "device.request", "x", json::Value::object(),
                                                  agent_.state.mirror.head, "h"}}};
      case 2: return Frame{1, frame::Pong{now_}};
      case 3: return Frame{1, frame::Health{{}}};
      case 4: return Frame{1, frame::ChainHead{"h", 1}};
      case 5: return Frame{1, frame::ConsentReply{"r1", std::nullopt, AgentOutcome::declined}};
      default: return Frame{7, frame::Unknown{}};
    }
  }

  agent::Effects run(Agent& a) {
    plan_.reset();
    std::mt19937 r(arg_);
    // From here to the swap back, `rng_` is a fresh generator seeded with `arg_`, and `r` holds
    // the walk's own. The helpers draw from `rng_` without knowing, and the walk's sequence does
    // not depend on how many draws an operation takes.
    std::swap(r, rng_);
    agent::Effects out;
    switch (op_) {
      case 0: {
        Request r = request();
        last_request_id_ = r.request_id;
        out = a.on_consent_request(std::move(r), rng_() % 4 ? std::optional(grant()) : std::nullopt, now_);
        break;
      }
      case 1: {
        // Mostly the answer to a waiting prompt, signed; sometimes to none, or a signer that refuses or alters.
        const std::string id = !a.state.pending.empty() && rng_() % 4
                                   ? a.state.pending[rng_() % a.state.pending.size()].request.request_id
                                   : pick({"r1", "r2", "r3"});
        const auto choice = static_cast<Choice>(rng_() % 4);
        // Three answers in five get an honest signer; refusing and altering ones get one in five
        // each.
        const int mode = rng_() % 5 < 3 ? 0 : static_cast<int>(1 + rng_() % 2);
        // The host's consent ids are fresh: one per step.
        out = a.answer(id, choice, "c-" + std::to_string(step_), now_, signer(mode));
        break;
      }
      case 2: {
        // Mostly a call that fits a held consent, sometimes one that does not.
        const Held* held = a.state.held.empty() ? nullptr : &a.state.held[rng_() % a.state.held.size()];
        // Five call ids are reused over the walk, so a new call may carry the id of one that is
        // still running.
        CallRequest call{pick({"k1", "k2", "k3", "k4", "k5"}),
                         held ? held->consent.consent_id : "none",
                         "device.files.search",
                         Resource::Folder{"/home/ana", ""},
                         "claude1",
                         "t",
                         false,
                         std::nullopt,
                         std::nullopt};
        if (held && rng_() % 4) {
          call.cap = held->consent.cap;
          call.session = held->consent.session;
          call.task = held->consent.task;
          call.res = held->consent.res;
          // A file call also needs its resolved path; giving the consent's own path makes the call
          // fit.
          if (const auto* f = held->consent.res.as<Resource::File>()) call.resolved = f->path;
        }
        auto begun = a.begin_call(call, now_);
        if (auto* e = std::get_if<agent::Effects>(&begun)) {
          out = *e;
        } else {
          // A plan may be handed out only under a consent that is live at this moment.
          EXPECT_TRUE(std::ranges::any_of(a.live(now_), [&](const Held* h) { return h->consent.consent_id == call.consent_id; }))
              << "a plan for a consent that is not live";
          ++plans_;
          plan_ = std::get<CallPlan>(begun).call_id;
          // Result frames name only the call, so its consent is noted here for `check_sent`.
          consent_of_[*plan_] = call.consent_id;
        }
        break;
      }
      case 3: {
        CallOutcome outcome{CallOutcome::Result{std::string(64, 'a'), std::nullopt, pick_size(), rng_() % 2 == 0}};
        if (rng_() % 4 == 0) outcome.value = CallOutcome::Failure{"platform_failed"};
        // Mostly a call that runs, sometimes one that does not.
        const std::string id = !a.state.inflight.empty() && rng_() % 4
                                   ? a.state.inflight[rng_() % a.state.inflight.size()].call_id
                                   : pick({"k1", "k2", "k3", "k4", "k5"});
        out = a.finish_call(id, outcome, now_);
        break;
      }
      case 4: out = a.tick(now_); break;
      case 5:
        // The pick may land on a consent that is already revoked or expired, which must be
        // harmless.
        out = a.revoke(a.state.held.empty() ? "x" : a.state.held[rng_() % a.state.held.size()].consent.consent_id, now_,
                       signer(static_cast<int>(rng_() % 2)));
        break;
      case 6: out = a.stop_everything(now_, signer(static_cast<int>(rng_() % 2))); break;
      case 7: out = a.on_frame(Frame{1, frame::Revoked{a.state.held.empty() ? "x" : a.state.held[0].consent.consent_id, std::nullopt}}, now_); break;
      case 8: out = a.on_frame(other_frame(), now_); break;
      default: out = a.on_frame(Frame{1, frame::Ping{now_}}, now_); break;
    }
    std::swap(r, rng_);
    return out;
  }

  void check(const agent::Effects& effects, int step) {
    // Counted before the effects are read, so a reply sent in the same step already has its
    // request on the books.
    if (op_ == 0) ++requests_[last_request_id_];
    if (plan_) {
      EXPECT_FALSE(running_.contains(*plan_)) << "step " << step << ": two plans under one call id";
      // Entered before the effects too, with no answers yet.
      running_[*plan_] = 0;
    }
    // Starts from the head left by the previous step, so a row chained without being returned, or
    // returned without being chained, is noticed.
    Chain chain = local_;
    for (const auto& e : effects) {
      if (const auto* s = std::get_if<agent::Send>(&e)) {
        // Whatever the agent sends must read back from its JSON as an equal frame.
        const auto back = Frame::from_json(s->frame.to_json());
        EXPECT_TRUE(back && *back == s->frame) << "step " << step << ": " << s->frame;
        check_sent(s->frame, step);
      } else if (const auto* k = std::get_if<agent::KillSwitch>(&e)) {
        // Effects are checked after the operation is over, so the announced visibility must match
        // the final state, not one from midway.
        EXPECT_EQ(k->visible, agent_.kill_switch_visible(now_)) << "step " << step;
      } else if (const auto* row = std::get_if<agent::Audit>(&e)) {
        EXPECT_EQ(row->row.prev_hash, chain.head) << "step " << step;
        chain = Chain{row->row.hash, chain.count + 1};
      }
    }
    EXPECT_EQ(chain, agent_.state.local) << "step " << step;
    // A plan's call stays running until its one result or refusal.
    for (auto it = running_.begin(); it != running_.end();) {
      const bool inflight = std::ranges::any_of(agent_.state.inflight, [&](const Inflight& f) { return f.call_id == it->first; });
      if (inflight) {
        EXPECT_EQ(it->second, 0) << "step " << step << ": a running call answered already: " << it->first;
        ++it;
      } else {
        // A call may leave the in-flight list by finishing, revocation or any other operation, but
        // it needs exactly one answer by the end of that step. Erasing it then frees the id for a
        // later plan.
        EXPECT_EQ(it->second, 1) << "step " << step << ": a plan ended without exactly one answer: " << it->first;
        it = running_.erase(it);
      }
    }
    local_ = agent_.state.local;
    for (const Held& h : agent_.state.held) {
      const auto running = std::ranges::count_if(agent_.state.inflight,
                                                 [&](const Inflight& f) { return f.consent_id == h.consent.consent_id; });
      // The counter on the consent and the list of running calls are two records of one fact and
      // must agree.
      EXPECT_EQ(static_cast<std::uint64_t>(running), h.inflight) << "step " << step;
      EXPECT_LE(h.usage.bytes, h.consent.max_bytes);
      // What is charged and what running calls keep never passes the budget.
      std::uint64_t kept = h.usage.bytes;
      // Running calls reserve bytes in advance. With a budget of 100, 60 used and 30 reserved
      // pass, while a further 20 reserved would make 110 and fail.
      for (const Inflight& f : agent_.state.inflight)
        if (f.consent_id == h.consent.consent_id) kept += f.reserved;
      EXPECT_LE(kept, h.consent.max_bytes) << "step " << step;
      // Running calls count against max_calls before they finish: with a limit of 2, one used and
      // one running leave no room. The sum is widened to 64 bits so it cannot wrap.
      EXPECT_LE(std::uint64_t{h.usage.calls} + h.inflight, std::uint64_t{h.consent.max_calls}) << "step " << step;
    }
  }

  // One reply at most per request sent in; one answer per plan; no result under a withdrawn consent.
  void check_sent(const Frame& frame, int step) {
    if (const auto* reply = std::get_if<frame::ConsentReply>(&frame.body)) {
      EXPECT_LE(++replies_[reply->request_id], requests_[reply->request_id]) << "step " << step << ": " << frame;
    } else if (const auto* result = std::get_if<frame::CallResult>(&frame.body)) {
      answered(result->call_id, step);
      // Looked up in the state after the step, so the consent must still be held and unrevoked
      // once the result has gone out.
      const auto held = std::ranges::find_if(agent_.state.held, [&](const Held& h) {
        return h.consent.consent_id == consent_of_[result->call_id];
      });
      EXPECT_TRUE(held != agent_.state.held.end() && !held->revoked) << "step " << step << ": a result under a withdrawn consent";
      ++results_;
    } else if (const auto* refused = std::get_if<frame::CallRefused>(&frame.body)) {
      // Operation 2 begins calls. A refusal there concerns a call that never started, and its id
      // may equal that of a running one, so it must not count as that call's answer.
      if (op_ != 2) answered(refused->call_id, step);
    }
  }
  void answered(const std::string& call_id, int step) {
    const auto it = running_.find(call_id);
    if (it == running_.end()) ADD_FAILURE() << "step " << step << ": an answer for no running call " << call_id;
    else ++it->second;
  }

 public:
  // Raised inside `run`, so a plan counts once for the agent and once for its copy.
  int plans_ = 0;
  int results_ = 0;  // counted over both runs of each step

 private:
  std::mt19937 rng_;
  Agent agent_;
  Chain local_;
  // The ordinary clock; it never goes backwards.
  std::int64_t base_ = 1'700'000'000;
  std::int64_t now_ = 0;
  unsigned op_ = 0;
  std::uint32_t arg_ = 0;
  std::optional<std::string> plan_;
  int step_ = 0;
  std::string last_request_id_;
  std::map<std::string, int> requests_, replies_;
  std::map<std::string, int> running_;  // call id → answers so far
  std::map<std::string, std::string> consent_of_;
};

TEST(CapabilityAgentWalk, InvariantsHoldOverSeededWalks) {
  int plans = 0, results = 0;
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    // Each seed starts with a new agent and empty books, for 20 walks of 300 steps.
    Walk walk(seed);
    for (int i = 0; i < 300; ++i) walk.step(i);
    plans += walk.plans_;
    results += walk.results_;
    // Stops after the first seed that fails, so the messages come from one walk.
    if (::testing::Test::HasFailure()) break;
  }
  // Without these floors the walk could pass by having every call refused, leaving the checks on
  // running calls and results with nothing to look at.
  EXPECT_GT(plans, 20) << "the walk should reach running calls";
  EXPECT_GE(results, 8) << "the walk should finish running calls with results";
}

}  // namespace
}  // namespace vesk::kit::device_caps
