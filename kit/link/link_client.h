// The device-linking client of one backend: every call is one blocking exchange followed by a check of the
// answer. Claims and enrolments are refused unless the host proves its key over the session token it issues.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/ffi/object.h"
#include "kit/json/value.h"
#include "kit/kit_error.h"
#include "kit/link/link.api.h"
#include "kit/nostr/signer.h"

namespace vesk::kit {

class LinkClient final : public ffi::Object {
 public:
  static ffi::Ref<LinkClient> create(std::string base_url) { return ffi::make_ref<LinkClient>(std::move(base_url)); }
  explicit LinkClient(std::string base_url) : base_url_(std::move(base_url)) {}

  // Secrets and tokens are taken by reference (the caller's copy is the one that gets zeroed); every copy made
  // on the way to the server and back is zeroed before it is freed.
  ClaimResult claim(std::shared_ptr<NostrSigner> key, const std::string& secret, std::optional<std::string> name,
                    std::optional<std::string> kind, std::optional<std::string> device_id,
                    std::optional<std::string> expect_host);
  LinkResult enrol(const std::string& root_token, std::shared_ptr<NostrSigner> key, std::optional<std::string> name,
                   std::optional<std::string> kind, std::optional<std::string> device_id);
  LinkQr ticket(std::shared_ptr<NostrSigner> creator, std::optional<std::string> public_url);
  void approve(std::shared_ptr<NostrSigner> approver, const LinkQr& qr);
  LinkedDevices devices(const std::string& token, bool all);
  void revoke(const std::string& token, std::string pubkey);
  bool verify_host(std::string pinned_host_pubkey);

  struct Reply {
    std::uint16_t status = 0;
    std::optional<json::Value> object;  // the body, when it is a JSON object
  };

 private:
  Reply call(std::string_view method, std::string_view path, const std::optional<json::Value>& body,
             NostrSigner* signer, const std::string* token) const;

  const std::string base_url_;
};

namespace link {

inline constexpr std::uint32_t kHostProofKind = 27236;

// True only for a kind 27236 event of exactly this host key and content whose id and signature verify.
bool verify_proof(const json::Value& event, std::string_view host_pubkey, std::string_view content);
// The same for event JSON text; text that is not JSON is false.
bool verify_proof_text(std::string event_json, std::string host_pubkey, std::string content);

}  // namespace link

}  // namespace vesk::kit
