// A seeded, bounded random walk over the agent's operations, checking after
// every step the invariants that no sequence of inputs may break.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kit/device-caps/agent.h"
#include "kit/json/json.h"
#include "tests/kit/device-caps/helpers.h"

namespace vesk::kit::device_caps {
namespace {

using namespace testing;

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
    Agent copy = agent_;
    if (i % 5 == 0) copy.state = json::from_text<AgentState>(json::to_text(agent_.state));
    const auto effects = apply(agent_);
    EXPECT_EQ(apply_again(copy), effects) << "step " << i;
    check(effects, i);
  }

 private:
  std::int64_t pick_time() {
    switch (rng_() % 16) {
      case 0:
        if (rng_() % 8 == 0) return std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(rng_() % 100);
        return std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(rng_() % 100);
      default: return base_ += static_cast<std::int64_t>(rng_() % 200);
    }
  }
  std::uint64_t pick_size() {
    return rng_() % 3 == 0 ? std::numeric_limits<std::uint64_t>::max() - rng_() % 3 : rng_() % 40'000'000;
  }
  std::string pick(std::initializer_list<const char*> options) {
    return *(options.begin() + rng_() % options.size());
  }

  Request request() {
    Request r;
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
    if (r.cap == "device.files.search") r.res = Resource::Folder{pick({"/home/ana", "/home/ana/../ana/x"}), ""};
    else if (r.cap == "device.files.read") r.res = Resource::File{pick({"/home/ana/a", "/home/ana//b"})};
    else r.res = Resource::Url{"https://example.org/"};
    return r;
  }

  VerifiedEvent grant() {
    return VerifiedEvent{"g", std::string(kOwnerKey), base_ - 100, kAppDataKind,
                         {{"purpose", "vesk-grant"}, {"d", "grant:g-1"}, {"p", std::string(kPersonKey)},
                          {"state", "active"}, {"exp", std::to_string(base_ + 100000)}, {"cap", "device.request"},
                          {"cap", "device.family:files"}, {"cap", "device.family:link"}}};
  }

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
    op_ = rng_() % 12;
    if (op_ >= 9) op_ = op_ == 9 ? 0 : op_ == 10 ? 1 : 2;  // requests, answers and calls more often
    arg_ = rng_();
    return run(a);
  }
  agent::Effects apply_again(Agent& a) { return run(a); }

  agent::Effects run(Agent& a) {
    std::mt19937 r(arg_);
    std::swap(r, rng_);
    agent::Effects out;
    switch (op_) {
      case 0: out = a.on_consent_request(request(), rng_() % 4 ? std::optional(grant()) : std::nullopt, now_); break;
      case 1: {
        const std::string id = pick({"r1", "r2", "r3"});
        const auto choice = static_cast<Choice>(rng_() % 4);
        out = a.answer(id, choice, "c-" + std::to_string(rng_() % 5), now_, signer(static_cast<int>(rng_() % 3)));
        break;
      }
      case 2: {
        // Mostly a call that fits a held consent, sometimes one that does not.
        const Held* held = a.state.held.empty() ? nullptr : &a.state.held[rng_() % a.state.held.size()];
        CallRequest call{pick({"k1", "k2", "k3"}), held ? held->consent.consent_id : "none", "device.files.search",
                         Resource::Folder{"/home/ana", ""}, "claude1", "t", false, std::nullopt};
        if (held && rng_() % 4) {
          call.cap = held->consent.cap;
          call.session = held->consent.session;
          call.task = held->consent.task;
          call.res = held->consent.res;
          if (const auto* f = held->consent.res.as<Resource::File>()) call.resolved = f->path;
        }
        auto begun = a.begin_call(call, now_);
        if (auto* e = std::get_if<agent::Effects>(&begun)) {
          out = *e;
        } else {
          EXPECT_TRUE(std::ranges::any_of(a.live(now_), [&](const Held* h) { return h->consent.consent_id == call.consent_id; }))
              << "a plan for a consent that is not live";
          ++plans_;
        }
        break;
      }
      case 3: {
        CallOutcome outcome{CallOutcome::Result{std::string(64, 'a'), std::nullopt, pick_size(), rng_() % 2 == 0}};
        if (rng_() % 4 == 0) outcome.value = CallOutcome::Failure{"platform_failed"};
        out = a.finish_call(pick({"k1", "k2", "k3"}), outcome, now_);
        break;
      }
      case 4: out = a.tick(now_); break;
      case 5:
        out = a.revoke(a.state.held.empty() ? "x" : a.state.held[rng_() % a.state.held.size()].consent.consent_id, now_,
                       signer(static_cast<int>(rng_() % 2)));
        break;
      case 6: out = a.stop_everything(now_, signer(static_cast<int>(rng_() % 2))); break;
      case 7: out = a.on_frame(Frame{1, frame::Revoked{a.state.held.empty() ? "x" : a.state.held[0].consent.consent_id, std::nullopt}}, now_); break;
      default: out = a.on_frame(Frame{1, frame::Ping{now_}}, now_); break;
    }
    std::swap(r, rng_);
    return out;
  }

  void check(const agent::Effects& effects, int step) {
    Chain chain = local_;
    for (const auto& e : effects) {
      if (const auto* s = std::get_if<agent::Send>(&e)) {
        const auto back = Frame::from_json(s->frame.to_json());
        EXPECT_TRUE(back && *back == s->frame) << "step " << step << ": " << s->frame;
      } else if (const auto* k = std::get_if<agent::KillSwitch>(&e)) {
        EXPECT_EQ(k->visible, agent_.kill_switch_visible(now_)) << "step " << step;
      } else if (const auto* row = std::get_if<agent::Audit>(&e)) {
        EXPECT_EQ(row->row.prev_hash, chain.head) << "step " << step;
        chain = Chain{row->row.hash, chain.count + 1};
      }
    }
    EXPECT_EQ(chain, agent_.state.local) << "step " << step;
    local_ = agent_.state.local;
    for (const Held& h : agent_.state.held) {
      const auto running = std::ranges::count_if(agent_.state.inflight,
                                                 [&](const Inflight& f) { return f.consent_id == h.consent.consent_id; });
      EXPECT_EQ(static_cast<std::uint64_t>(running), h.inflight) << "step " << step;
      EXPECT_LE(h.usage.bytes, h.consent.max_bytes);
      EXPECT_LE(std::uint64_t{h.usage.calls} + h.inflight, std::uint64_t{h.consent.max_calls}) << "step " << step;
    }
  }


 public:
  int plans_ = 0;  // counted over both runs of each step

 private:
  std::mt19937 rng_;
  Agent agent_;
  Chain local_;
  std::int64_t base_ = 1'700'000'000;
  std::int64_t now_ = 0;
  unsigned op_ = 0;
  std::uint32_t arg_ = 0;
};

TEST(CapabilityAgentWalk, InvariantsHoldOverSeededWalks) {
  int plans = 0;
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    Walk walk(seed);
    for (int i = 0; i < 300; ++i) walk.step(i);
    plans += walk.plans_;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(plans, 0) << "the walk should reach running calls";
}

}  // namespace
}  // namespace vesk::kit::device_caps
