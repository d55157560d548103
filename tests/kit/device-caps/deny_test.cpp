/*
 * Checks which paths and texts a deny policy refuses and which rule it names in doing so. Small
 * builders at the top put together the expected refusals, and check_rows holds a list of paths
 * against one policy. The tests differ in the home and legal roots they configure and in the
 * spelling of the paths. Many paths break several rules at once, so the expected text also fixes
 * the order in which rules are tried.
 */
#include <gtest/gtest.h>

#include "kit/device-caps/deny.h"
#include "tests/kit/device-caps/helpers.h"

namespace vesk::kit::device_caps {
namespace {

using testing::outcome;

// Both kinds of legal refusal end with this sentence, so it is kept once and the two builders
// append it.
constexpr std::string_view kSentence =
    "This belongs to the legal evidence process; use the evidence protocol, not a device read.";
const std::string kOtherHome = "denied_other_user: another person's home folder";

// The folder is given relative to a home and shown behind "~/", whoever's home it lies in.
std::string credentials(std::string_view folder) {
  return "denied_credentials: ~/" + std::string(folder) + " holds keys, logins or wallets";
}
// Takes the name as the policy reports it, with ASCII capitals lowered: /tmp/Key.PEM is reported
// as key.pem.
std::string credential_file(std::string_view name) {
  return "denied_credentials: " + std::string(name) + " holds keys or credentials";
}
std::string system(std::string_view folder) { return "denied_system: " + std::string(folder) + " is a system folder"; }
// The root is quoted as it was configured, including a trailing slash and capitals, not as the
// checked path spells it.
std::string legal_root(std::string_view root) {
  return "denied_legal: under legal folder " + std::string(root) + ". " + std::string(kSentence);
}
std::string legal_term(std::string_view word) {
  return "denied_legal: matches legal term \"" + std::string(word) + "\". " + std::string(kSentence);
}

// A legal case word with its first "s" spelt as the long s (U+017F).
std::pair<std::string, std::string> long_s_word() {
  for (auto word : deny::legal_case_words()) {
    const auto s = word.find('s');
    if (s != std::string_view::npos)
      return {std::string(word), std::string(word.substr(0, s)) + "\xC5\xBF" + std::string(word.substr(s + 1))};
  }
  return {};
}

struct Row {
  std::string path;
  std::string want;
};

void check_rows(const DenyPolicy& policy, std::initializer_list<Row> rows) {
  // Uses EXPECT, so one wrong path does not hide the others, and prints the path because all rows
  // fail on this line.
  for (const auto& row : rows) EXPECT_EQ(outcome(policy.check_path(row.path)), row.want) << row.path;
}

TEST(DeviceCapsDeny, PathRulesWithAHome) {
  // A credential file is named before a credential folder, and both before the rule on other
  // homes: id_ed25519 in bob's .ssh is reported by its file name. Folders match by whole names, so
  // .sshx and /etcetera pass. /Users itself belongs to nobody and passes, while /home/ana is
  // refused because the home here is /Users/ana.
  check_rows(DenyPolicy("/Users/ana"), {
      {"/Users/ana/Documents/plan.txt", "pass"},
      {"/Users/ana/.ssh/config", credentials(".ssh")},
      {"/Users/ana/.ssh", credentials(".ssh")},
      {"/Users/ana/.sshx/config", "pass"},
      {"/Users/ana/Library/Keychains/login.keychain-db", credential_file("login.keychain-db")},
      {"/Users/ana/Library/Keychains/other", credentials("Library/Keychains")},
      {"/Users/ana/Library/Application Support/Google/Chrome/Default", credentials("Library/Application Support/Google/Chrome")},
      {"/Users/bob/notes.txt", kOtherHome},
      {"/Users/bob/.ssh/id_ed25519", credential_file("id_ed25519")},
      {"/Users/bob/.gnupg/x", credentials(".gnupg")},
      {"/Users", "pass"},
      {"/Users/Shared/x", kOtherHome},
      {"/home/ana/x", kOtherHome},
      {"/tmp/ID_RSA", credential_file("id_rsa")},
      {"/tmp/Key.PEM", credential_file("key.pem")},
      {"/tmp/.env.local", "pass"},
      {"/tmp/.env", credential_file(".env")},
      {"/tmp/", "pass"},
      {"/etc/hosts", system("/etc")},
      {"/var/folders/x", system("/var")},
      {"/private/tmp/x", system("/private")},
      {"/Library/Preferences", system("/Library")},
      {"/tmp/x", "pass"},
      {"/Volumes/disk/x", "pass"},
      {"/etcetera", "pass"},
  });
}

TEST(DeviceCapsDeny, PathRulesWithoutAHome) {
  // Without a home nobody can be told apart as another person, so bob's notes pass. Credential
  // folders are still found under any user's folder in /Users or /home.
  check_rows(DenyPolicy(""), {
      {"/Users/bob/notes.txt", "pass"},
      {"/Users/bob/.aws/credentials", credentials(".aws")},
      {"/home/bob/.config/google-chrome/x", credentials(".config/google-chrome")},
      {"/home/bob", "pass"},
      {"/home/", "pass"},
  });
}

TEST(DeviceCapsDeny, LegalRootsAndWords) {
  // The legal rules come before the others: a key file under /srv/hold is reported by its root,
  // and a word below /etc by the word, not as a system folder.
  const DenyPolicy policy("/Users/ana", LegalRoots::make({"/Users/ana/Cases/", "/srv/hold"}));
  const std::string word(deny::legal_case_words()[0]);
  std::string capitals = word;
  for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A legal word counts in any letter case and also inside a longer name, hence the letters x and
  // y around it.
  check_rows(policy, {
      {"/Users/ana/Cases", legal_root("/Users/ana/Cases/")},
      {"/Users/ana/Cases/2024/a.txt", legal_root("/Users/ana/Cases/")},
      {"/Users/ana/Casesx", "pass"},
      {"/srv/hold/.ssh/id_rsa", legal_root("/srv/hold")},
      {"/etc/" + capitals, legal_term(word)},
      {"/tmp/x" + word + "y.txt", legal_term(word)},
  });
  // The root "/" covers every path, itself included, although it already ends in the slash that
  // separates folders.
  const DenyPolicy everything("", LegalRoots::make({"/"}));
  check_rows(everything, {{"/tmp/x", legal_root("/")}, {"/", legal_root("/")}});
  // Roots inside one another: the first in the configured order is named, whichever lies deeper; a root given
  // twice or with and without its slash is one root.
  const DenyPolicy nested("/Users/ana", LegalRoots::make({"/srv/hold/inner", "/srv", "/srv/hold/", "/srv/hold"}));
  check_rows(nested, {{"/srv/hold/inner/a", legal_root("/srv/hold/inner")},
                      {"/srv/hold/a", legal_root("/srv")},
                      {"/srv", legal_root("/srv")},
                      {"/srvx/a", "pass"},
                      {"/SRV/HOLD/INNER/a", legal_root("/srv/hold/inner")}});
  // An exact match on any root comes before a match that ignores case. /data/case/x lies exactly
  // under /data, so that is named although /Data/Case stands first. /DATA/CASE/x matches neither
  // exactly, and then the configured order decides.
  const DenyPolicy folded_order("", LegalRoots::make({"/Data/Case", "/data"}));
  check_rows(folded_order, {{"/data/case/x", legal_root("/data")},
                            {"/DATA/CASE/x", legal_root("/Data/Case")},
                            {"/DATA/other", legal_root("/data")}});

  EXPECT_EQ(outcome(policy.check_text("find the " + capitals + " notes")), legal_term(word));
  // Texts are searched for legal words only; folder and file names that would be refused in a path
  // mean nothing here.
  EXPECT_EQ(outcome(policy.check_text("https://example.com/etc/.ssh/id_rsa")), "pass");
  const auto words = deny::legal_case_words();
  ASSERT_GE(words.size(), 2u);
  // The word that comes first in the list is returned, not the one that comes first in the text,
  // which is why the two are given in reverse.
  EXPECT_EQ(legal_evidence_term(std::string(words[1]) + " " + std::string(words[0])), words[0]);
  EXPECT_EQ(legal_evidence_term("nothing here"), std::nullopt);
  // An empty word would match every text, and one with capitals could never be found in text that
  // has been lowered. The examples below are used in tests that expect another result, so no legal
  // word may occur in them.
  for (auto w : words) {
    EXPECT_FALSE(w.empty());
    EXPECT_EQ(ascii_lower(w), w);
    for (std::string_view example : {"/Users/ana/Cases/", "/data/box/notes.txt", "/Users/ana/Documents/plan.txt",
                                     "report", "/Volumes/disk/x", "login.keychain-db", "/etcetera"})
      EXPECT_EQ(ascii_lower(example).find(w), std::string::npos) << w << " in " << example;
  }
}

TEST(DeviceCapsDeny, HomeLosesItsTrailingSlashes) {
  EXPECT_EQ(DenyPolicy("/Users/ana/").home, "/Users/ana");
  EXPECT_EQ(DenyPolicy("/Users/ana//").home, "/Users/ana");
  // A home of "/" shrinks to an empty string, which is the same as having no home.
  EXPECT_EQ(DenyPolicy("/").home, "");
  EXPECT_TRUE(DenyPolicy("/Users/ana").legal_roots().empty());
  // A folder counts as under itself, and slashes at the end of the second argument are ignored.
  // The match must end at a slash, so boxes is not inside box.
  EXPECT_TRUE(deny::under("/data/box", "/data/box//"));
  EXPECT_FALSE(deny::under("/data/boxes", "/data/box"));
  EXPECT_TRUE(deny::under("/x", "/"));
}

// Volumes that ignore letter case open the same file under any spelling.
TEST(DeviceCapsDeny, RulesAlsoFireOnCaseFoldedPaths) {
  const DenyPolicy policy("/Users/ana", LegalRoots::make({"/Users/ana/Cases/"}));
  const auto [word, long_s] = long_s_word();
  // With an empty word the row built from it would check only "/tmp/" and prove nothing.
  ASSERT_FALSE(word.empty());
  // The long s and the Kelvin sign, U+212A, fold to s and k, so these spellings reach .ssh and
  // .kube. The refusal for the key file still shows the long s as given. That literal is split in
  // two because the "a" would otherwise be read as another hex digit of the escape.
  check_rows(policy, {
      {"/users/ana/.SSH/config", credentials(".ssh")},
      {"/Users/ana/.\xC5\xBFsh/x", credentials(".ssh")},
      {"/Users/ana/.\xE2\x84\xAAube/config", credentials(".kube")},
      {"/USERS/bob/notes.txt", kOtherHome},
      {"/ETC/hosts", system("/etc")},
      {"/Users/ana/Library/KEYCHAINS/a", credentials("Library/Keychains")},
      {"/users/ana/cases/x", legal_root("/Users/ana/Cases/")},
      {"/tmp/id_r\xC5\xBF" "a", credential_file("id_r\xC5\xBF" "a")},
      {"/tmp/" + long_s, legal_term(word)},
      {"/users/ana/Documents/plan.txt", "pass"},
      {"/USERS/ANA/notes.txt", "pass"},
  });
  // Texts keep ASCII folding: they name no folder.
  EXPECT_EQ(outcome(policy.check_text("/tmp/" + long_s)), "pass");
  // On Linux a home of another spelling is another person's.
  check_rows(DenyPolicy("/home/bob"), {{"/home/Bob/x", kOtherHome}, {"/home/bob/x", "pass"}});
}

}  // namespace
}  // namespace vesk::kit::device_caps
