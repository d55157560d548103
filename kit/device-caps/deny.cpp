/*
 * Decides from text alone whether a path or a free text touches a place that is refused whatever a
 * consent allows. check_path builds two forms of the path, as given and case-folded, and runs an
 * ordered table of rules over both; the first refusal is returned, and an empty result means that
 * no rule matched. The built-in folder lists are folded once, on first use, and the configured
 * legal roots are indexed once, in LegalRoots::make. Refusals name folders and roots in their
 * listed spelling, whichever form matched.
 */
#include "kit/device-caps/deny.h"

#include <array>

#include "kit/process/lasting.h"
#include "kit/text/unicode.h"

namespace vesk::kit::device_caps {

namespace {

// None of these may occur in an ordinary path the rules' own examples use.
constexpr std::array<std::string_view, 5> kLegalCaseWords{"subpoena", "litigation", "legal-hold", "evidence",
                                                          "deposition"};
constexpr std::string_view kLegalSentence =
    "This belongs to the legal evidence process; use the evidence protocol, not a device read.";

// Compared with the lowered final component of a path, so an entry here or among the endings must
// be in lower case or it never matches.
constexpr std::array<std::string_view, 8> kCredentialNames{"global.conf", "tcc.db", "wallet.dat", "id_rsa",
                                                           "id_ecdsa",    "id_ed25519", ".netrc", ".env"};
constexpr std::array<std::string_view, 8> kCredentialEndings{".wallet", ".kdbx", ".keychain", ".keychain-db",
                                                             ".pem",    ".p12",  ".age",      ".ovpn"};
constexpr std::array<std::string_view, 2> kHomeRoots{"/Users", "/home"};
// Relative to a home, with no "/" at either end: under_home_folder checks the separators on both
// sides itself. A new entry also changes the size here and in List<36>.
constexpr std::array<std::string_view, 36> kCredentialFolders{
    ".ssh",
    ".gnupg",
    ".age",
    ".secrets",
    ".config/age",
    ".password-store",
    ".bisq",
    ".electrum",
    ".sparrow",
    ".btcpayserver",
    ".bitcoin",
    ".aws",
    ".kube",
    ".docker",
    "Library/Keychains",
    "Library/Cookies",
    "Library/Safari",
    "Library/LaunchAgents",
    "Library/Application Support/com.apple.TCC",
    "Library/Application Support/Google/Chrome",
    "Library/Application Support/Chromium",
    "Library/Application Support/BraveSoftware",
    "Library/Application Support/Microsoft Edge",
    "Library/Application Support/Firefox",
    "Library/Application Support/Arc",
    "Library/Application Support/1Password",
    "Library/Group Containers/2BUA8C4S2C.com.1password",
    "Library/Application Support/Bitwarden",
    "Library/Application Support/Bisq",
    "Library/Application Support/Electrum",
    "Library/Application Support/Sparrow",
    "Library/Application Support/Bitcoin",
    ".mozilla",
    ".config/google-chrome",
    ".config/chromium",
    ".config/BraveSoftware",
};
constexpr std::array<std::string_view, 13> kSystemFolders{"/System", "/Library", "/private", "/etc", "/var",
                                                          "/usr",    "/bin",     "/sbin",    "/opt", "/root",
                                                          "/proc",   "/sys",     "/dev"};

// A built-in list as listed (for messages) and as compared in one form.
template <std::size_t N>
struct List {
  const std::array<std::string_view, N>& listed;
  std::array<std::string, N> folded;

  explicit List(const std::array<std::string_view, N>& l) : listed(l) {
    for (std::size_t i = 0; i < N; ++i) folded[i] = unicode::fold_case(l[i]);
  }
  // Returns a view into the built-in text or into `folded`, so the list must outlive the
  // comparison. One index serves both forms, which lets a rule match folded text and still name
  // the folder as listed.
  std::string_view compared(std::size_t i, bool fold) const { return fold ? std::string_view(folded[i]) : listed[i]; }
};

const List<2>& home_roots() {
  static const List<2>& list = *make_lasting<List<2>>(kHomeRoots);
  return list;
}
const List<36>& credential_folders() {
  static const List<36>& list = *make_lasting<List<36>>(kCredentialFolders);
  return list;
}
const List<13>& system_folders() {
  static const List<13>& list = *make_lasting<List<13>>(kSystemFolders);
  return list;
}

// One form of the texts a path check compares: as they are, or case-folded.
struct Form {
  bool folded = false;
  // Views only: the texts belong to check_path, its policy and its caller, and must outlive the
  // form. Path and home must be in the same form, since the rules compare them byte by byte.
  std::string_view path;
  std::string_view lowered;  // the path with ASCII capitals lowered (the folded path is already)
  std::string_view home;
  const LegalRoots* legal_roots = nullptr;  // none: no legal roots
};

// The first legal case word in a text already lowered.
std::optional<std::string_view> first_case_word(std::string_view lowered) {
  // Goes by the order of the list, not of the text: "evidence for a subpoena" gives "subpoena".
  // The result views the constant list, so legal_evidence_term may pass a temporary and still
  // return it.
  for (auto word : kLegalCaseWords)
    if (lowered.find(word) != std::string_view::npos) return word;
  return std::nullopt;
}

Refusal legal_word(std::string_view word) {
  return Refusal("denied_legal", "matches legal term \"" + std::string(word) + "\". " + std::string(kLegalSentence));
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether `path` lies under `home` + "/" + `folder` (`folder` has no trailing "/").
bool under_home_folder(std::string_view path, std::string_view home, std::string_view folder) {
  // The size test comes first to keep the index in range. The byte after the home must be "/", or
  // home "/Users/ana" would also claim "/Users/anabel/.ssh".
  if (path.size() <= home.size() || !path.starts_with(home) || path[home.size()] != '/') return false;
  const std::string_view rest = path.substr(home.size() + 1);
  // Matches whole components: ".ssh" covers ".ssh" and ".ssh/config" but not ".sshrc".
  return rest.starts_with(folder) && (rest.size() == folder.size() || rest[folder.size()] == '/');
}

// The home a path lies in by its own text: a home root, "/" and the next component.
std::optional<std::string_view> own_home(const Form& f) {
  const auto& roots = home_roots();
  for (std::size_t i = 0; i < kHomeRoots.size(); ++i) {
    const std::string_view root = roots.compared(i, f.folded);
    if (f.path.size() <= root.size() || !f.path.starts_with(root) || f.path[root.size()] != '/') continue;
    // For "/Users/ana/x" the search starts at 7 and finds the "/" at 10, giving "/Users/ana". With
    // no further "/", substr keeps the whole path.
    const std::size_t end = f.path.find('/', root.size() + 1);
    return f.path.substr(0, end);
  }
  return std::nullopt;
}

Check legal_term_rule(const Form& f, const DenyPolicy&, std::string_view) {
  if (const auto word = first_case_word(f.lowered)) return legal_word(*word);
  return std::nullopt;
}

// The first root, in the configured order, that the path is or lies under: each folder the path names (itself,
// and its text before each "/") looked up once.
std::optional<std::size_t> first_root_over(std::string_view path,
                                           const vesk::kit::KeyedMap<std::string, std::size_t>& at) {
  std::optional<std::size_t> first;
  const auto consider = [&](std::string_view folder) {
    const auto found = at.find(folder);
    // Keeps the lowest configured position, not the deepest folder: with roots "/a" then "/a/b",
    // the path "/a/b/c" reports "/a".
    if (found != at.end() && (!first || found->second < *first)) first = found->second;
  };
  consider(path);
  // For "/a/b" this looks up "" and then "/a". The empty text matters: a root "/" is indexed as ""
  // and so covers every absolute path.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    consider(path.substr(0, slash));
  return first;
}

Check legal_root_rule(const Form& f, const DenyPolicy& policy, std::string_view) {
  if (!f.legal_roots) return std::nullopt;
  const auto first = first_root_over(f.path, f.folded ? f.legal_roots->folded_at : f.legal_roots->listed_at);
  if (!first) return std::nullopt;
  return Refusal("denied_legal",
                 "under legal folder " + policy.legal_roots()[*first] + ". " + std::string(kLegalSentence));
}

Check credential_file_rule(const Form& f, const DenyPolicy&, std::string_view exact_path) {
  const std::string_view name = file_name(f.lowered);
  bool listed = false;
  for (auto n : kCredentialNames) listed = listed || name == n;
  for (auto e : kCredentialEndings) listed = listed || name.ends_with(e);
  if (!listed) return std::nullopt;
  return Refusal("denied_credentials", ascii_lower(file_name(exact_path)) + " holds keys or credentials");
}

Check credential_folder_rule(const Form& f, const DenyPolicy&, std::string_view) {
  std::array<std::string_view, 2> homes;
  std::size_t count = 0;
  // Two homes are tried: the configured one, which may lie outside the home roots, and the one the
  // path's own text names, which still applies when the configured home is unknown or another
  // person's.
  if (!f.home.empty()) homes[count++] = f.home;
  if (const auto h = own_home(f)) homes[count++] = *h;
  const auto& folders = credential_folders();
  for (std::size_t h = 0; h < count; ++h)
    for (std::size_t i = 0; i < kCredentialFolders.size(); ++i)
      if (under_home_folder(f.path, homes[h], folders.compared(i, f.folded)))
        return Refusal("denied_credentials",
                       "~/" + std::string(kCredentialFolders[i]) + " holds keys, logins or wallets");
  return std::nullopt;
}

Check other_home_rule(const Form& f, const DenyPolicy&, std::string_view) {
  const auto& roots = home_roots();
  for (std::size_t i = 0; i < kHomeRoots.size(); ++i) {
    const std::string_view root = roots.compared(i, f.folded);
    if (!deny::under(f.path, root)) continue;
    // Refuses "/Users/bob/x" for home "/Users/ana". The bare root "/Users" passes, and with an
    // unknown home nothing is refused here, as there is nothing to compare with.
    if (!f.home.empty() && !deny::under(f.path, f.home) && f.path != root)
      return Refusal("denied_other_user", "another person's home folder");
    return std::nullopt;
  }
  return std::nullopt;
}

Check system_folder_rule(const Form& f, const DenyPolicy&, std::string_view) {
  const auto& folders = system_folders();
  for (std::size_t i = 0; i < kSystemFolders.size(); ++i)
    if (deny::under(f.path, folders.compared(i, f.folded)))
      return Refusal("denied_system", std::string(kSystemFolders[i]) + " is a system folder");
  return std::nullopt;
}

using Rule = Check (*)(const Form&, const DenyPolicy&, std::string_view);
// The order decides which code is reported: with home "/home/ana", "/home/bob/.ssh/id_rsa" is
// refused as denied_credentials, because the credential rules run before other_home_rule.
constexpr std::array<Rule, 6> kPathRules{legal_term_rule,        legal_root_rule,  credential_file_rule,
                                         credential_folder_rule, other_home_rule, system_folder_rule};

}  // namespace

std::shared_ptr<const LegalRoots> LegalRoots::make(std::vector<std::string> roots) {
  auto made = std::make_shared<LegalRoots>();
  made->folded.reserve(roots.size());
  made->listed_at.reserve(roots.size());
  made->folded_at.reserve(roots.size());
  const auto index = [](vesk::kit::KeyedMap<std::string, std::size_t>& at, std::string_view root, std::size_t i) {
    while (root.ends_with('/')) root.remove_suffix(1);
    at.try_emplace(std::string(root), i);  // the first position keeps it
  };
  for (std::size_t i = 0; i < roots.size(); ++i) {
    made->folded.push_back(unicode::fold_case(roots[i]));
    index(made->listed_at, roots[i], i);
    index(made->folded_at, made->folded.back(), i);
  }
  // Moved last, because the loop still reads `roots`; the map keys are copies of their own.
  made->listed = std::move(roots);
  return made;
}

DenyPolicy::DenyPolicy(std::string_view home_) {
  while (home_.ends_with('/')) home_.remove_suffix(1);
  // A home of "/" becomes empty here and so counts as unknown.
  home = std::string(home_);
}

DenyPolicy::DenyPolicy(std::string_view home_, std::shared_ptr<const LegalRoots> roots) : DenyPolicy(home_) {
  // An empty list is stored as none, so legal_root_rule needs only a null test.
  if (roots && !roots->listed.empty()) roots_ = std::move(roots);
}

const std::vector<std::string>& DenyPolicy::legal_roots() const {
  static const std::vector<std::string>& none = *make_lasting<std::vector<std::string>>();
  return roots_ ? roots_->listed : none;
}

Check DenyPolicy::check_path(std::string_view path) const {
  const std::string lowered = ascii_lower(path);
  const Form exact{false, path, lowered, home, roots_.get()};

  // Folding goes beyond ASCII lowering: a long s (U+017F) in "id_rsa" becomes a plain "s", so
  // credential_file_rule matches that name only in this form.
  const std::string folded_path = unicode::fold_case(path);
  const std::string folded_home = unicode::fold_case(home);
  const Form folded{true, folded_path, folded_path, folded_home, roots_.get()};

  for (Rule rule : kPathRules) {
    // Both forms go through one rule before the next rule starts, so rule order outranks the form
    // that matched.
    if (auto refusal = rule(exact, *this, path)) return refusal;
    if (auto refusal = rule(folded, *this, path)) return refusal;
  }
  return std::nullopt;
}

Check DenyPolicy::check_text(std::string_view text) const {
  if (const auto word = legal_evidence_term(text)) return legal_word(*word);
  return std::nullopt;
}

namespace deny {

bool under(std::string_view path, std::string_view folder) {
  while (folder.ends_with('/')) folder.remove_suffix(1);
  // Trimming turns "/" into the empty text, so every absolute path is under it. Otherwise a "/"
  // must follow the folder: "/etcetera" is not under "/etc".
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

std::span<const std::string_view> legal_case_words() { return kLegalCaseWords; }

}  // namespace deny

std::optional<std::string_view> legal_evidence_term(std::string_view text) {
  return first_case_word(ascii_lower(text));
}

}  // namespace vesk::kit::device_caps
