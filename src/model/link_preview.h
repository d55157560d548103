// Link cards: whether a link may be fetched, and the card parsed from the
// first part of a page that the shell fetched. Pure; no network access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/model/link_preview.api.h"

namespace kestrin::link_preview {

// The host as the URL writes it, case unchanged, read as a fetch reads it
// (`url_host::as_written`); none when the URL has no host.
std::optional<std::string> host_raw(std::string_view url);
// The host to show: `host_raw` without a leading "www.", or the URL itself.
std::string host_of(std::string_view url);
// The host a fetch of the URL would reach (`url_host::for_fetch`), or empty.
std::string fetch_host(std::string_view url);
bool previewable(std::string_view url);
bool is_public(const std::vector<std::uint8_t>& address);
std::optional<LinkMeta> parse(std::string_view url, std::string_view html);
std::string clean(std::string_view text);
std::string absolute(std::string_view base, std::string_view reference);

}  // namespace kestrin::link_preview

namespace kestrin {

bool link_previewable(const std::string& url);
bool address_is_public(const std::vector<std::uint8_t>& address);
std::optional<LinkMeta> link_preview_parse(const std::string& url, const std::string& html);
std::string link_host_of(const std::string& url);

}  // namespace kestrin
