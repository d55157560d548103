// The one rule for a URL that the server hands out to PUT bytes to: https, or plain http to a loopback host
// (the rule of the instance bases). A presigned URL comes from the server, so a cleartext URL elsewhere would hand
// the upload to whoever sits on the path; it is refused before anything is sent.
#pragma once

#include <string_view>

namespace kestrin {

// Nothing when the URL may be used as it stands (its query kept: it holds the signature); otherwise throws
// KestrinError::InvalidInput "upload URL: must be an https URL".
void check_upload_url(std::string_view url);

}  // namespace kestrin
