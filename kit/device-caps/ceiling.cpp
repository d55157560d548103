/*
 * Reads a verified grant event into a ceiling, refusing at the first rule it breaks. The signer
 * and the grantee are settled first, then the state and the dates, then the capabilities. The
 * result holds for the `now` it was given.
 */
#include "kit/device-caps/ceiling.h"

#include <algorithm>

namespace vesk::kit::device_caps::ceiling {

namespace {

Refusal no_ceiling(std::string message) { return Refusal("no_ceiling", std::move(message)); }

}  // namespace

Result<GrantCeiling> from_grant(const VerifiedEvent& event, std::string_view owner_hex, std::string_view person_hex,
                                std::int64_t now) {
  if (event.kind != kAppDataKind || event.tag1("purpose") != "vesk-grant") return no_ceiling("not a grant");
  // The empty check keeps an unset owner key from matching an event whose pubkey is empty too.
  if (owner_hex.empty() || !equal_ignoring_ascii_case(event.pubkey, owner_hex))
    return no_ceiling("the grant is not signed by the owner key");

  const auto d = event.tag1("d");
  constexpr std::string_view kGrantPrefix = "grant:";
  if (!d || !d->starts_with(kGrantPrefix) || !valid_id(std::string_view(*d).substr(kGrantPrefix.size())))
    return no_ceiling("d must be grant:<id>");
  std::string grant_id = d->substr(kGrantPrefix.size());

  // Without a p tag the grant is for the owner, so person_hex must then be the owner's key.
  std::string grantee = ascii_lower(owner_hex);
  if (auto p = event.tag1("p")) {
    if (!is_key_hex(*p)) return no_ceiling("p must be 64 lowercase hex");
    grantee = std::move(*p);
  }
  if (!equal_ignoring_ascii_case(grantee, person_hex)) return no_ceiling("the grant is for someone else");
  // An absent tag compares unequal to the text, so it is refused as well.
  if (event.tag1("state") != "active") return no_ceiling("the grant is not active");

  const auto exp_tag = event.tag1("exp");
  const auto exp = exp_tag ? parse_signed_decimal(*exp_tag) : std::nullopt;
  if (!exp) return no_ceiling("every grant expires");
  const auto nbf_tag = event.tag1("nbf");
  const auto nbf = nbf_tag ? parse_signed_decimal(*nbf_tag) : std::nullopt;
  const std::int64_t start = nbf.value_or(event.created_at);
  // The start is included and the end is not: with nbf 1000 and exp 2000, `now` passes from 1000
  // to 1999.
  if (now >= *exp || now < start) return no_ceiling("the grant is not in date");

  std::vector<std::string> capabilities = event.tag_values("cap");
  if (std::ranges::find(capabilities, "device.request") == capabilities.end())
    return no_ceiling("the grant does not let sessions ask your devices");
  return GrantCeiling{std::move(grant_id), Ceiling{true, std::move(capabilities), *exp}};
}

}  // namespace vesk::kit::device_caps::ceiling
