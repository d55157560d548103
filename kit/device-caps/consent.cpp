/*
 * Carries a device consent from signed event to spent budget. from_event checks only the form of
 * the tags; verify_consent then applies the scope rules and compares the consent with the live
 * devices and the grant it names. For each call, check_call decides whether the consent covers it,
 * and charge books the size of the result. The two share a Usage that the caller keeps: check_call
 * reads it and charge alone changes it. Refusals come back at the first failed step, so the order
 * of the checks decides which code is reported.
 */
#include "kit/device-caps/consent.h"

#include <limits>

#include "kit/text/unicode.h"

namespace vesk::kit::device_caps {

namespace {

constexpr std::string_view kConsentPrefix = "consent:";
constexpr std::size_t kMaxEgressBytes = 100;

// bad_consent stands for a tag that is absent or unreadable, bad_scope for a readable consent that
// breaks a limit.
Refusal bad_consent(std::string message) { return Refusal("bad_consent", std::move(message)); }
Refusal bad_scope(std::string message) { return Refusal("bad_scope", std::move(message)); }

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

// The span from signing to expiry in seconds, exactly, or none when it is below 1.
std::optional<std::uint64_t> span_of(const Consent& c) {
  // Equal times give none as well, so a span is at least 1. Converting before subtracting avoids
  // signed overflow: with created_at -5 and expires_at 10 the unsigned result wraps round to 15.
  if (c.expires_at <= c.created_at) return std::nullopt;
  // Both are i64, so the difference of two in this order fits a u64 exactly.
  return static_cast<std::uint64_t>(c.expires_at) - static_cast<std::uint64_t>(c.created_at);
}

std::string_view act_word(const Function& f) { return f.acts ? "act" : "read"; }

// Steps 1 to 4 of reading: the identifiers and keys.
Check read_keys(const VerifiedEvent& event, Consent& out) {
  const auto d = event.tag1("d");
  if (!d || !d->starts_with(kConsentPrefix) || !valid_id(std::string_view(*d).substr(kConsentPrefix.size())))
    return bad_consent("d must be consent:<id>");
  out.consent_id = d->substr(kConsentPrefix.size());
  for (auto [name, member] : {std::pair{"p", &out.principal_hex}, std::pair{"dev", &out.device_hex}}) {
    auto value = event.tag1(name);
    if (!value || !is_key_hex(*value)) return bad_consent(std::string(name) + " must be 64 lowercase hex");
    *member = std::move(*value);
  }
  auto req = event.tag1("req");
  // No req tag and "none" both leave requesting_hex empty, and to_tags writes "none" for either.
  if (req && *req != "none") {
    if (!is_key_hex(*req)) return bad_consent("req must be a device key or none");
    out.requesting_hex = std::move(*req);
  }
  return std::nullopt;
}

// Step 5: texts that must be present and not blank; kept as they are.
Check read_texts(const VerifiedEvent& event, Consent& out) {
  for (auto [name, member] : {std::pair{"ceiling", &out.ceiling}, std::pair{"session", &out.session},
                              std::pair{"task", &out.task}, std::pair{"cap", &out.cap}}) {
    auto value = event.tag1(name);
    if (!value || blank(*value)) return bad_consent("missing " + std::string(name));
    *member = std::move(*value);
  }
  return std::nullopt;
}

// Steps 7 and 8: the tier and the act word must repeat the function's.
Check read_tier_and_act(const VerifiedEvent& event, const Function& f, Consent& out) {
  const auto tier_text = event.tag1("tier");
  if (!tier_text || blank(*tier_text)) return bad_consent("missing tier");
  const auto tier = parse_tier(*tier_text);
  if (!tier) return bad_consent("tier must be R0..R3");
  // The tag cannot raise or lower the tier; it only has to agree with the function's own.
  if (*tier != f.tier)
    return bad_consent(std::string(f.name) + " is " + std::string(as_str(f.tier)) + ", not " + *tier_text);
  out.tier = *tier;
  // A missing act tag compares unequal to the word and gets this same refusal.
  if (event.tag1("act") != act_word(f)) return bad_consent(std::string(f.name) + " is act=" + std::string(act_word(f)));
  return std::nullopt;
}

// Steps 11 to 13: the budgets and the end.
Check read_numbers(const VerifiedEvent& event, Consent& out) {
  auto number = [&](const char* name) -> std::optional<std::uint64_t> {
    // An absent tag and an unreadable number both give none, so they share one message.
    const auto text = event.tag1(name);
    return text ? parse_unsigned_decimal(*text) : std::nullopt;
  };
  const auto n = number("n");
  if (!n) return bad_consent("n must be a number");
  // Checked before the cast, which would otherwise cut 4294967297 down to 1. Zero passes here and
  // is refused by check_scope_rules.
  if (*n > std::numeric_limits<std::uint32_t>::max()) return bad_consent("n is too large");
  out.max_calls = static_cast<std::uint32_t>(*n);
  const auto bytes = number("bytes");
  if (!bytes) return bad_consent("bytes must be a number");
  out.max_bytes = *bytes;
  const auto exp = number("exp");
  if (!exp) return bad_consent("exp must be a number");
  // Without this bound, a value above the i64 range would turn negative in the cast.
  if (*exp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return bad_consent("exp is too large");
  out.expires_at = static_cast<std::int64_t>(*exp);
  return std::nullopt;
}

Refusal call_refusal(const char* code, const char* message) { return Refusal(code, message); }

// The folder a file consent's file lies in.
std::string_view folder_of(std::string_view path) {
  // "/docs/a.txt" gives "/docs", while "/a.txt" and a path without a slash give "/".
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Step 10 of a call check: the call's resource against the consent's.
Result<CallAllowed> check_call_resource(const Consent& consent, const Function& f, const CallCheck& call) {
  // Each pointer is null when the resource is of another kind. Three pairings get rules of their
  // own: a file under an allowed folder, a search under an allowed folder, and a file against a
  // file. Any other pairing must match the consent's resource exactly.
  const auto* allowed_folder = consent.res.as<Resource::Folder>();
  const auto* allowed_file = consent.res.as<Resource::File>();
  const auto* asked_folder = call.res.as<Resource::Folder>();
  const auto* asked_file = call.res.as<Resource::File>();

  if (allowed_folder && asked_file && f.res_kind == ResKind::Path) {
    // The asked path stands in when the call carries no real path. The path that comes back goes
    // to the caller in CallAllowed.
    auto real = check_real_path(asked_file->path, call.real_path.value_or(asked_file->path), allowed_folder->root,
                                call.deny);
    if (!real) return real.refusal();
    return CallAllowed{std::move(real).value()};
  }
  if (allowed_folder && asked_folder && f.res_kind == ResKind::FolderSearch) {
    auto root = resource::normalise(asked_folder->root);
    if (!root) return root.refusal();
    if (auto r = call.deny.check_path(*root)) return *r;
    if (auto r = call.deny.check_text(asked_folder->query)) return *r;
    // A once consent also fixes the query. If "tax" in /docs was allowed, "rent" in /docs is
    // refused under once but passes this test under task or always.
    const bool inside = resource::under(*root, allowed_folder->root) &&
                        (consent.scope != Scope::once || asked_folder->query == allowed_folder->query);
    if (!inside) return call_refusal("outside_consent", "that search is not what was allowed");
    return CallAllowed{};
  }
  if (allowed_file && asked_file) {
    auto asked = resource::normalise(asked_file->path);
    if (!asked) return asked.refusal();
    // Only the asked path is normalised here; the consent's must already be canonical, which
    // check_scope_rules demands.
    if (*asked != allowed_file->path) return call_refusal("outside_consent", "that file is not the one allowed");
    auto real = check_real_path(*asked, call.real_path.value_or(*asked), folder_of(allowed_file->path), call.deny);
    if (!real) return real.refusal();
    // The folder check alone would let through a link to a neighbour: if /docs/a.txt now leads to
    // /docs/b.txt, the real path is still under /docs but differs from the one asked for.
    if (*real != *asked)
      return call_refusal("symlink_escape", "the file has changed into a link since it was allowed");
    return CallAllowed{std::move(real).value()};
  }
  if (call.res != consent.res) return call_refusal("outside_consent", "that is not what was allowed");
  // The URL equals the consented one, yet it is still tested, because verify_consent ran with a
  // default policy and the call brings its own.
  if (const auto* url = call.res.as<Resource::Url>())
    if (auto r = call.deny.check_text(url->url)) return *r;
  return CallAllowed{};
}

}  // namespace

namespace consent {

Result<Consent> from_event(const VerifiedEvent& event) {
  Consent out;
  if (auto r = read_keys(event, out)) return *r;
  if (auto r = read_texts(event, out)) return *r;
  // The function has to be known before the next step, which compares the tier and act tags with
  // it.
  const auto function = function::offered(out.cap);
  if (!function) return function.refusal();
  if (auto r = read_tier_and_act(event, **function, out)) return *r;

  // The whole tag is taken, not just its first value, since from_tag rebuilds the resource from
  // it.
  const auto* res_tag = event.tag("res");
  if (!res_tag) return bad_consent("missing res");
  auto res = Resource::from_tag(*res_tag);
  if (!res) return res.refusal();
  out.res = std::move(res).value();

  const auto scope_text = event.tag1("scope");
  if (!scope_text || blank(*scope_text)) return bad_consent("missing scope");
  const auto scope = parse_scope(*scope_text);
  if (!scope) return bad_consent("scope must be once, task or always");
  out.scope = *scope;

  if (auto r = read_numbers(event, out)) return *r;
  // No egress tag at all is accepted, but one blank name refuses the whole consent. The limit
  // counts bytes, so 51 two-byte characters are already too many.
  out.egress = event.tag_values("egress");
  for (const auto& name : out.egress)
    if (blank(name) || name.size() > kMaxEgressBytes) return bad_consent("egress names must be short and non-empty");

  out.signer_hex = ascii_lower(event.pubkey);
  out.created_at = event.created_at;
  out.event_id = event.id;
  return out;
}

Tags to_tags(const Consent& c) {
  // A function that is unknown or not offered is written as "read"; from_event would refuse such a
  // consent anyway.
  const Function* f = function::function(c.cap);
  const bool acts = f && f->offered && f->acts;
  // The counterpart of from_event, so names and formats must change in both. The signer, signing
  // time and event id are left out, as from_event takes them from the event itself.
  Tags tags{
      {"purpose", "vesk-device-consent"},
      {"d", std::string(kConsentPrefix) + c.consent_id},
      {"p", c.principal_hex},
      {"dev", c.device_hex},
      {"req", c.requesting_hex.value_or("none")},
      {"ceiling", c.ceiling},
      {"session", c.session},
      {"task", c.task},
      {"cap", c.cap},
      {"tier", std::string(as_str(c.tier))},
      {"act", acts ? "act" : "read"},
      c.res.to_tag(),
      {"scope", std::string(as_str(c.scope))},
      {"n", std::to_string(c.max_calls)},
      {"bytes", std::to_string(c.max_bytes)},
      {"exp", std::to_string(c.expires_at)},
  };
  for (const auto& name : c.egress) tags.push_back({"egress", name});
  return tags;
}

Check check_scope_rules(const Consent& c, const DenyPolicy& deny) {
  const auto found = function::offered(c.cap);
  if (!found) return found.refusal();
  const Function& f = **found;
  const auto span = span_of(c);
  if (!span) return bad_scope("expires before it was signed");
  if (c.max_calls < 1 || c.max_calls > kMaxConsentCalls)
    return bad_scope("n must be 1.." + std::to_string(kMaxConsentCalls));
  if (c.max_bytes < 1 || c.max_bytes > kMaxConsentBytes)
    return bad_scope("bytes must be 1.." + std::to_string(kMaxConsentBytes));

  switch (c.scope) {
    case Scope::once:
      if (*span > kOnceSpan || c.max_calls != 1) return bad_scope("once means one call within 10 minutes");
      break;
    case Scope::task:
      if (*span > kTaskSpan) return bad_scope("a task consent lasts 24 hours at most");
      break;
    case Scope::always:
      // Always needs all three: a function that permits it, a span within the limit and a folder
      // as its resource.
      if (!f.always_allowed()) return bad_scope(std::string(f.name) + " can never be allowed always");
      if (*span > kAlwaysSpan) return bad_scope("always lasts 90 days at most, then one tap renews it");
      if (!c.res.as<Resource::Folder>()) return bad_scope("always is set on a folder the person named");
      break;
  }

  // check_shape gets a copy that it may rewrite. Any difference means the consent was not
  // canonical, and it is refused instead of repaired, because check_call_resource compares calls
  // with the stored form.
  Resource checked = c.res;
  if (auto r = check_shape(f, checked, deny)) return r;
  if (checked != c.res) return Refusal("bad_resource", "res is not in canonical form");
  // Together with the always case above, this means a path function has a folder consent only
  // under always.
  if (f.res_kind == ResKind::Path && c.scope != Scope::always && !c.res.as<Resource::File>())
    return bad_scope("a file read names one file unless it is set to always");
  return std::nullopt;
}

}  // namespace consent

Check verify_consent(const Consent& c, const View& view) {
  // The deny policy of a particular call is applied later, in check_call_resource.
  if (auto r = consent::check_scope_rules(c, DenyPolicy{})) return r;
  const auto found = function::offered(c.cap);
  if (!found) return found.refusal();
  if (!equal_ignoring_ascii_case(c.signer_hex, c.device_hex))
    return Refusal("not_authorised", "in this release only the acting device signs its consents");
  if (!view.device_live(c.principal_hex, c.device_hex))
    return Refusal("device_not_live", "the acting device is not a live device of this person");
  const auto ceiling = view.ceiling(c.ceiling, c.principal_hex);
  if (!ceiling) return Refusal("no_ceiling", "no grant " + c.ceiling + " for this person");
  if (!ceiling->live) return Refusal("ceiling_not_live", "grant " + c.ceiling + " is not live");
  const Family family = (*found)->family;
  if (!function::ceiling_allows(ceiling->capabilities, family))
    return Refusal("outside_ceiling", "grant " + c.ceiling + " does not allow " + std::string(as_str(family)));
  // Equal ends are accepted: under a grant that ends at 5000, a consent may end at 5000 but not at
  // 5001.
  if (ceiling->expires_at < c.expires_at) return Refusal("outside_ceiling", "the consent outlives its grant");
  return std::nullopt;
}

namespace session_class {

SessionClass from_session_name(std::string_view name) {
  name = unicode::trim(name);
  constexpr std::string_view kOwner = "claude";
  // The name must be longer than kOwner and the rest all ASCII digits. The bare word, or the word
  // followed by "-7", falls through to the checks below.
  if (name.size() > kOwner.size() && name.starts_with(kOwner)) {
    bool digits = true;
    for (char c : name.substr(kOwner.size())) digits = digits && c >= '0' && c <= '9';
    if (digits) return SessionClass::owner_interactive;
  }
  for (std::string_view prefix : {"chat-pw-", "support-", "pall-"})
    if (name.starts_with(prefix)) return SessionClass::client_facing;
  // Any other name lands here, an empty one included. This method does not return owner_chat or
  // principal, so those must be set elsewhere.
  return SessionClass::autonomous;
}

bool may_use(SessionClass cls, const Function& f, Scope scope) {
  switch (cls) {
    case SessionClass::owner_interactive:
    case SessionClass::owner_chat:
    case SessionClass::principal: return true;
    case SessionClass::client_facing: return false;
    case SessionClass::autonomous:
      // R0 is open to autonomous sessions at any scope. Above it they get just the two functions
      // named below, and only under always, where check_scope_rules has required a folder.
      if (f.tier == Tier::R0) return true;
      return scope == Scope::always && (f.name == "device.files.read" || f.name == "device.recordings.fetch");
  }
  // Reached only by a value outside the enumerators, which is refused.
  return false;
}

}  // namespace session_class

Result<CallAllowed> check_call(const Consent& consent, const CallCheck& call, const Usage& usage, bool revoked) {
  // Looked up again for each call, so a consent stops working once its function is no longer
  // offered.
  const auto found = function::offered(consent.cap);
  if (!found) return found.refusal();
  const Function& f = **found;
  if (revoked) return call_refusal("revoked", "this consent was withdrawn");
  if (call.view_as) return call_refusal("view_as", "viewing as someone never acts on a device");
  if (!equal_ignoring_ascii_case(call.principal_hex, consent.principal_hex))
    return call_refusal("not_your_device", "a session acts only on its own person's devices");
  if (call.cap != consent.cap) return call_refusal("wrong_function", "the consent is for a different function");
  // The end is exclusive: a consent that expires at 2000 still serves a call at 1999 and refuses
  // one at 2000.
  if (call.now >= consent.expires_at) return call_refusal("expired", "the consent has expired");
  // now + skew < created_at, without passing the top of the i64 range.
  if (call.now <= std::numeric_limits<std::int64_t>::max() - kClockSkew && call.now + kClockSkew < consent.created_at)
    return call_refusal("not_yet_valid", "the consent is dated in the future");
  if (!session_class::may_use(call.session_class, f, consent.scope))
    return call_refusal("needs_you", "this kind of session cannot use that; open it on your device");
  // An always consent serves other sessions and tasks; for the other scopes both must match.
  if (consent.scope != Scope::always && (call.session != consent.session || call.task != consent.task))
    return call_refusal("other_task", "the consent belongs to another session or task");
  // With max_calls 3, calls pass while 0, 1 or 2 have been charged.
  if (usage.calls >= consent.max_calls) return call_refusal("used_up", "the consent has no calls left");
  // One byte left is enough to start a call, since the size is not known yet; charge settles it
  // afterwards.
  if (usage.bytes >= consent.max_bytes) return call_refusal("used_up", "the consent has no bytes left");
  return check_call_resource(consent, f, call);
}

Check charge(const Consent& consent, Usage& usage, std::uint64_t size) {
  // room is what can be added without overflow. A larger size makes the total the u64 maximum
  // instead of wrapping to a small number that would pass the limit.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - usage.bytes;
  const std::uint64_t total = size > room ? std::numeric_limits<std::uint64_t>::max() : usage.bytes + size;
  // With max_bytes 1000 and 900 used, a result of 100 is accepted and one of 101 refused. A
  // refusal returns before either counter changes.
  if (total > consent.max_bytes) return call_refusal("too_large", "the result is larger than allowed");
  if (usage.calls < std::numeric_limits<std::uint32_t>::max()) ++usage.calls;
  usage.bytes = total;
  return std::nullopt;
}

}  // namespace vesk::kit::device_caps
