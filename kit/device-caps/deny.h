// The deny policy: the built-in places no device function ever reaches,
// whatever a consent says (keys, passwords, wallets and browser data; other
// people's homes; the system's folders; the legal evidence process). Its
// refusals are final. It compares texts only and never touches the file system.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/device-caps/device_caps.h"
#include "kit/keyed_hash.h"

namespace vesk::kit::device_caps {

// The folders of the legal evidence process as configured, each also case-folded, and both forms indexed by their
// text: made once when a policy is taken, so that a path check costs the path's depth, not the number of roots.
struct LegalRoots {
  std::vector<std::string> listed;
  std::vector<std::string> folded;
  // A root's text with trailing "/" removed, in either form, to the first position that has it.
  vesk::kit::KeyedMap<std::string, std::size_t> listed_at;  // the box names the roots: keyed, so none collide
  vesk::kit::KeyedMap<std::string, std::size_t> folded_at;

  static std::shared_ptr<const LegalRoots> make(std::vector<std::string> roots);
};

struct DenyPolicy {
  std::string home;  // the person's home folder, no trailing "/"; empty when unknown

  // The empty policy: no home, no legal roots.
  DenyPolicy() = default;
  // `home` with every trailing "/" removed, and no legal roots.
  explicit DenyPolicy(std::string_view home);
  // The same with these legal roots, shared as they were made.
  DenyPolicy(std::string_view home, std::shared_ptr<const LegalRoots> roots);

  // The folders of the legal evidence process, as configured.
  const std::vector<std::string>& legal_roots() const;

  // Refuses a path (normally canonical) that a rule names. Each rule fires
  // when it fires on the texts as they are, or on their Unicode case-folded
  // forms: the common Mac and Windows volumes ignore letter case, so
  // /Users/ana/.SSH is ~/.ssh there. The messages name folders as listed
  // and roots as configured.
  Check check_path(std::string_view path) const;
  // Refuses a free text (a search query or a link) holding a legal case word.
  Check check_text(std::string_view text) const;

  bool operator==(const DenyPolicy& other) const { return home == other.home && legal_roots() == other.legal_roots(); }

 private:
  std::shared_ptr<const LegalRoots> roots_;  // none: no legal roots
};

namespace deny {

// The path is `folder` (trailing "/" removed) or lies inside it.
bool under(std::string_view path, std::string_view folder);

// The legal case words, lower case, in the order they are looked for.
std::span<const std::string_view> legal_case_words();

}  // namespace deny

// The first legal case word found anywhere in the text with its ASCII
// capitals folded to lower case, or none.
std::optional<std::string_view> legal_evidence_term(std::string_view text);

}  // namespace vesk::kit::device_caps
