/*
 * Checks the resources a request can name, and the rules that clean them up or refuse them. A
 * resource travels as a tag or as JSON, and both forms must read back to the same value. Paths,
 * links and texts have checks of their own, and check_shape brings them together for one function:
 * it tests the kind, rewrites paths in place and asks the deny policy. Most tests are tables that
 * put success and refusal into one text column, so the order of the checks is pinned by which
 * refusal comes first.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kit/device-caps/resource.h"
#include "kit/json/json.h"
#include "tests/kit/device-caps/helpers.h"
#include "tests/support/error_detail.h"

namespace vesk::kit::device_caps {
namespace {

using testing::outcome;
using Strings = std::vector<std::string>;

// `n` copies of a character written as UTF-8.
std::string repeat(std::string_view ch, std::size_t n) {
  // The fill constructor of std::string repeats a single char, while these characters take two to
  // four bytes each.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += ch;
  return out;
}

TEST(DeviceCapsResource, TagFormRoundTripsAndMalformedTagsAreRefused) {
  // Both folder forms are here because an empty query must survive the trip as an empty text.
  const Resource all[] = {Resource::Folder{"/data", "report"}, Resource::Folder{"/data", ""},
                          Resource::Url{"https://example.com/a"}, Resource::Text{"a \"text\"\n"},
                          Resource::File{"/data/a.txt"}, Resource::Clipboard{}};
  for (const auto& r : all) {
    const auto back = Resource::from_tag(r.to_tag());
    ASSERT_TRUE(back) << r.subject();
    EXPECT_EQ(*back, r) << r.subject();
  }
  // The empty query is still written as a fourth element, so the written form of a folder has a
  // fixed length.
  EXPECT_EQ(Resource(Resource::Folder{"/data", ""}).to_tag(), (Strings{"res", "folder", "/data", ""}));
  EXPECT_EQ(Resource(Resource::Clipboard{}).to_tag(), (Strings{"res", "clipboard"}));

  // Reading is looser than writing: a folder without its query element gets an empty one, and
  // elements past the expected ones are ignored.
  EXPECT_EQ(*Resource::from_tag(Strings{"res", "folder", "/x"}), Resource(Resource::Folder{"/x", ""}));
  EXPECT_EQ(*Resource::from_tag(Strings{"res", "clipboard", "more"}), Resource(Resource::Clipboard{}));
  EXPECT_EQ(*Resource::from_tag(Strings{"res", "file", "/x", "ignored"}), Resource(Resource::File{"/x"}));
  // Names are compared with their case, so "FILE" and "RES" are refused, as are an unknown kind
  // and a kind whose value is missing.
  const Strings malformed[] = {{}, {"res"}, {"res", "FILE", "/x"}, {"res", "url"}, {"RES", "url", "https://a"},
                               {"x", "clipboard"}, {"res", "folder"}, {"res", "screen", "x"}};
  for (const auto& tag : malformed)
    EXPECT_EQ(outcome(Resource::from_tag(tag)), "bad_resource: res tag is malformed") << tag.size();
}

TEST(DeviceCapsResource, SubjectTexts) {
  EXPECT_EQ(Resource(Resource::Folder{"/data", "report"}).subject(), "/data ? report");
  // The separator stays even when the query is empty, so a folder's subject differs from that of a
  // file at the same path.
  EXPECT_EQ(Resource(Resource::Folder{"/data", ""}).subject(), "/data ? ");
  EXPECT_EQ(Resource(Resource::Url{"https://a/b"}).subject(), "https://a/b");
  EXPECT_EQ(Resource(Resource::File{"/a/b"}).subject(), "/a/b");
  EXPECT_EQ(Resource(Resource::Clipboard{}).subject(), "clipboard");
  // A text is described by its length and never quoted. The length counts characters: 3000 times
  // "é" is 6000 bytes but reads as 3000.
  EXPECT_EQ(Resource(Resource::Text{repeat("\xC3\xA9", 3000)}).subject(), "text (3000 characters)");
  EXPECT_EQ(Resource(Resource::Text{""}).subject(), "text (0 characters)");
}

TEST(DeviceCapsResource, JsonForm) {
  const std::pair<Resource, std::string> forms[] = {
      {Resource::Folder{"/d", ""}, R"({"kind":"folder","root":"/d","query":""})"},
      {Resource::Url{"https://a"}, R"({"kind":"url","url":"https://a"})"},
      {Resource::Text{"t\n"}, R"({"kind":"text","text":"t\n"})"},
      {Resource::File{"/f"}, R"({"kind":"file","path":"/f"})"},
      {Resource::Clipboard{}, R"({"kind":"clipboard"})"},
  };
  for (const auto& [res, text] : forms) {
    EXPECT_EQ(json::to_text(res), text);
    EXPECT_EQ(json::from_text<Resource>(text), res) << text;
  }
  // `kind` may come last, and fields that do not belong to it are ignored whatever their type,
  // such as the number in `root`. The reader therefore cannot refuse a field before it knows the
  // kind.
  EXPECT_EQ(json::from_text<Resource>(R"({"path":"/f","root":7,"x":[1],"kind":"file"})"),
            Resource(Resource::File{"/f"}));

  // A missing field is reported at the closing brace, a wrong type or unknown kind at the value,
  // and a duplicate at its second key. In the first row the brace is column 29. An array or a bare
  // string is refused at column 1, before any field is looked at.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"kind":"folder","root":"/d"})", "missing field `query` at line 1, column 29"},
      {R"({"root":"/d","query":""})", "missing field `kind` at line 1, column 24"},
      {R"({"kind":"File","path":"/f"})",
       "unknown variant, expected one of `folder`, `url`, `text`, `file`, `clipboard` at line 1, column 9"},
      {R"({"kind":"file","path":"/f","kind":"file"})", "duplicate field `kind` at line 1, column 28"},
      {R"({"kind":"file","path":5})", "invalid type: integer, expected a string at line 1, column 23"},
      {R"(["file","/f"])", "invalid type: sequence, expected struct Resource at line 1, column 1"},
      {R"("clipboard")", "invalid type: string, expected struct Resource at line 1, column 1"},
  };
  for (const auto& [text, detail] : refused)
    EXPECT_EQ(kestrin_test::kit_error_detail([&, &text = text] { json::from_text<Resource>(text); }), detail) << text;
}

// Normalising works on the text alone: it drops empty and "." segments and lets ".." remove the
// segment before it. "/a//./b/../c/" becomes "/a/c", and a ".." with nothing left to remove is
// refused rather than held at the root.
TEST(DeviceCapsResource, CanonicalPaths) {
  // Only exact "." and ".." are special, so "..." and ".. " with a blank are ordinary names. The
  // limit is 1024 with the slash counted: 1 + 1023 passes and 1 + 1024 does not. Controls include
  // the range that UTF-8 writes in two bytes, up to U+009F, while U+00A0 just after it passes.
  const std::pair<std::string, std::string> rows[] = {
      {"/", "/"},
      {"/a/..", "/"},
      {"/a//./b/../c/", "/a/c"},
      {"//a///b//", "/a/b"},
      {"/a/...", "/a/..."},
      {"/.. ", "/.. "},
      {"/..", "bad_path: path climbs above /"},
      {"/a/../..", "bad_path: path climbs above /"},
      {"a/b", "bad_path: path must be absolute"},
      {"", "bad_path: path must be absolute"},
      {"/" + std::string(1024, 'a'), "bad_path: path has control characters or is too long"},
      {"/" + std::string(1023, 'a'), "/" + std::string(1023, 'a')},
      {"/a\x01" "b", "bad_path: path has control characters or is too long"},
      {"/a\x7f", "bad_path: path has control characters or is too long"},
      {"/a\xC2\x85", "bad_path: path has control characters or is too long"},
      {"/a\xC2\x9F", "bad_path: path has control characters or is too long"},
      {"/a\xC2\xA0", "/a\xC2\xA0"},
      {"/a\tb", "bad_path: path has control characters or is too long"},
  };
  for (const auto& [path, want] : rows) {
    const auto got = resource::normalise(path);
    // A canonical path starts with "/" and a refusal starts with its code, so one column can hold
    // both without confusion.
    EXPECT_EQ(got ? *got : outcome(got), want) << path.substr(0, 40);
  }

  // A folder contains itself and whatever follows it after a separator. Comparing the bare prefix
  // would let "/data/boxes" pass as part of "/data/box".
  EXPECT_TRUE(resource::under("/data/box", "/data/box"));
  EXPECT_TRUE(resource::under("/data/box/x", "/data/box"));
  EXPECT_FALSE(resource::under("/data/boxes", "/data/box"));
  EXPECT_FALSE(resource::under("/data", "/data/box"));
  EXPECT_TRUE(resource::under("/anything", "/"));
  EXPECT_TRUE(resource::under("/", "/"));
}

// check_real_path takes the path as asked and the path it really leads to, and returns the real
// one in canonical form. The caller should go on with that result, since the asked path may be a
// link to somewhere else.
TEST(DeviceCapsResource, RealPaths) {
  const DenyPolicy deny("/Users/ana");
  struct Row {
    std::string asked, real;
    // With no root, the real path may lie anywhere the deny policy allows.
    std::optional<std::string> root;
    std::string want;
  };
  // The rows fix the order: the asked path meets the deny policy, then the folder, and after that
  // the real path meets the same two. So "/etc/passwd" is denied as a system folder although it is
  // also outside the box, and a link to "/etc/hosts" gives that denial and not symlink_escape.
  // Messages name the canonical paths, "/data/box" even when the root was given as "/data//box".
  const Row rows[] = {
      {"/data/box/notes.txt", "/data/box/notes.txt", "/data/box", "/data/box/notes.txt"},
      {"/data/box/./notes.txt", "/data/box/real/../notes.txt", "/data/box/", "/data/box/notes.txt"},
      {"/data/box/notes.txt", "/tmp/x", "/data/box", "symlink_escape: /data/box/notes.txt leads outside /data/box"},
      {"/data/box/./n.txt", "/tmp/x", "/data/box/", "symlink_escape: /data/box/n.txt leads outside /data/box"},
      {"/data/box/notes.txt", "/etc/hosts", "/data/box", "denied_system: /etc is a system folder"},
      {"/data/other.txt", "/data/other.txt", "/data/box", "outside_folder: /data/other.txt is not under /data/box"},
      {"/data/other.txt", "/tmp/x", "/data//box", "outside_folder: /data/other.txt is not under /data/box"},
      {"/etc/passwd", "/data/box/x", "/data/box", "denied_system: /etc is a system folder"},
      {"/data/box/x", "relative", "/data/box", "bad_path: path must be absolute"},
      {"/data/box/x", "/data/box/x", "box", "bad_path: path must be absolute"},
      {"/data/a/../b", "/data/b", std::nullopt, "/data/b"},
      {"/data/b", "/tmp/anywhere", std::nullopt, "/tmp/anywhere"},
      {"/data/b", "/Users/ana/.ssh/id", std::nullopt, "denied_credentials: ~/.ssh holds keys, logins or wallets"},
      {"/x", "/y", "/", "/y"},
  };
  for (const auto& row : rows) {
    const auto root = row.root ? std::optional<std::string_view>(*row.root) : std::nullopt;
    const auto got = check_real_path(row.asked, row.real, root, deny);
    EXPECT_EQ(got ? *got : outcome(got), row.want) << row.asked << " -> " << row.real;
  }
}

TEST(DeviceCapsResource, Links) {
  // 20 characters long, so the two length rows add 2028 and 2029 letters to reach 2048, which
  // passes, and 2049, which does not.
  const std::string host = "https://example.com/";
  // The scheme must match in lower case. An "@" is refused only in the part before the path, so
  // "/a@b" passes while "example.com@/" counts as a login. Spaces and controls are judged by
  // Unicode, which also rules out U+3000 and the line separator U+2028.
  const std::pair<std::string, std::string> rows[] = {
      {"https://example.com/a/b?q=1&r=2#frag", "pass"},
      {"https://:443", "pass"},
      {"https://h?x", "pass"},
      {host + std::string(2048 - host.size(), 'a'), "pass"},
      {host + std::string(2049 - host.size(), 'a'), "bad_resource: link has spaces, control characters or is too long"},
      {"http://example.com/", "bad_resource: only https links open"},
      {"HTTPS://example.com/", "bad_resource: only https links open"},
      {"ftp://x", "bad_resource: only https links open"},
      {"https://", "bad_resource: link has no host, or carries a login in it"},
      {"https:///path", "bad_resource: link has no host, or carries a login in it"},
      {"https://?q", "bad_resource: link has no host, or carries a login in it"},
      {"https://user:pw@example.com/", "bad_resource: link has no host, or carries a login in it"},
      {"https://example.com@/", "bad_resource: link has no host, or carries a login in it"},
      {"https://example.com/a b", "bad_resource: link has spaces, control characters or is too long"},
      {"https://example.com/a\xC2\xA0" "b", "bad_resource: link has spaces, control characters or is too long"},
      {"https://example.com/\xE3\x80\x80", "bad_resource: link has spaces, control characters or is too long"},
      {"https://example.com/\xC2\x85", "bad_resource: link has spaces, control characters or is too long"},
      {"https://example.com/\x7f", "bad_resource: link has spaces, control characters or is too long"},
      {"https://example.com/\xE2\x80\xA8", "bad_resource: link has spaces, control characters or is too long"},
      {"https://example.com/a@b", "pass"},
  };
  for (const auto& [link, want] : rows) EXPECT_EQ(outcome(check_url(link)), want) << link.substr(0, 60);
}

TEST(DeviceCapsResource, PlainTexts) {
  struct Row {
    std::string text;
    std::size_t max;
    std::string name, want;
  };
  // Limits count characters, so 8000 emoji pass although they take 32000 bytes. Tab and newline
  // are allowed but carriage return is not. The line separator U+2028 passes here, unlike in a
  // link.
  const Row rows[] = {
      {repeat("\xC3\xA9", 200), 200, "query", "pass"},
      {repeat("\xC3\xA9", 201), 200, "query", "bad_resource: query is longer than 200 characters"},
      {repeat("\xF0\x9F\x98\x80", 8000), 8000, "text", "pass"},
      {repeat("\xF0\x9F\x98\x80", 8001), 8000, "text", "bad_resource: text is longer than 8000 characters"},
      {"a\tb\nc", 200, "query", "pass"},
      {"a\rb", 200, "query", "bad_resource: query has control characters"},
      {std::string("a\0b", 3), 200, "text", "bad_resource: text has control characters"},
      {"a\xC2\x85", 200, "text", "bad_resource: text has control characters"},
      {"a\x7f", 200, "text", "bad_resource: text has control characters"},
      {"\xE2\x80\xA8 separators are not controls", 200, "text", "pass"},
      {"", 200, "query", "pass"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(outcome(plain_text_ok(row.text, row.max, row.name)), row.want) << row.text.substr(0, 20);
}

TEST(DeviceCapsResource, ShapeOfEveryOfferedFunctionAgainstEveryKind) {
  // Paths carry a "/./" so that a successful check visibly rewrites them. The folder comes with
  // and without a query because some functions accept only the one without.
  const Resource kinds[] = {Resource::Folder{"/data/./x", "q"}, Resource::Folder{"/data/./x", ""},
                            Resource::Url{"https://example.com/a"}, Resource::Text{"hello"},
                            Resource::File{"/data/./f.txt"}, Resource::Clipboard{}};
  // Lined up with `kinds` by index: the subject each resource must have after its check has
  // passed.
  const std::string canonical[] = {"/data/x ? q", "/data/x ? ", "https://example.com/a", "text (5 characters)",
                                   "/data/f.txt", "clipboard"};
  // Which kinds each function takes, by index into `kinds`.
  const std::pair<std::string_view, std::vector<int>> takes[] = {
      {"device.files.search", {0, 1}},  {"device.link.open", {2}},    {"device.clipboard.write", {3}},
      {"device.files.read", {1, 4}},    {"device.clipboard.read", {5}}, {"device.recordings.fetch", {1, 4}},
      {"device.index.query", {0, 1}},   {"device.files.write", {1, 4}}, {"device.mail.read", {}},
      {"device.screen.view", {}},
  };
  const DenyPolicy deny("/Users/ana");
  for (const auto& [name, fits] : takes) {
    const Function& f = *function::function(name);
    for (int k = 0; k < static_cast<int>(std::size(kinds)); ++k) {
      // check_shape changes the resource it is given, so each pair of function and kind needs a
      // fresh copy.
      Resource res = kinds[k];
      const auto got = check_shape(f, res, deny);
      const bool fit = std::ranges::find(fits, k) != fits.end();
      const std::string want =
          fit ? "pass"
              : "bad_resource: " + std::string(name) + " does not take a " + std::string(res.kind()) + " resource";
      EXPECT_EQ(outcome(got), want) << name << " with " << kinds[k].subject();
      if (fit) {
        EXPECT_EQ(res.subject(), canonical[k]) << name;
      }
    }
  }
  // The same refusal once more as a fixed text, since the expected text above is put together from
  // name() and kind() like the message itself may be.
  Resource url = Resource::Url{"https://a"};
  EXPECT_EQ(outcome(check_shape(*function::function("device.files.read"), url, deny)),
            "bad_resource: device.files.read does not take a url resource");
}

// A refused resource is checked too: once its path was made canonical it keeps that form, even
// when a later check fails.
TEST(DeviceCapsResource, ShapeChecksInOrderAndKeepWhatTheyMadeCanonical) {
  const DenyPolicy deny("/Users/ana");
  const Function& search = *function::function("device.files.search");
  const Function& read = *function::function("device.files.read");
  const Function& open = *function::function("device.link.open");
  const Function& copy = *function::function("device.clipboard.write");
  // Taken from the policy's own list, so the test still holds when the words in that list change.
  const std::string word(deny::legal_case_words()[0]);
  const std::string legal = "denied_legal: matches legal term \"" + word +
                            "\". This belongs to the legal evidence process; use the evidence protocol, not a device read.";
  struct Row {
    const Function& f;
    Resource res;
    std::string want, subject_after;
  };
  // In the first row "/data/./x" is already "/data/x" when the query of 201 characters is refused,
  // so the path is handled before the query. Where normalising itself fails, as with "data" or
  // "/a/../..", the resource stays as it was.
  const Row rows[] = {
      {search, Resource::Folder{"/data/./x", std::string(201, 'q')},
       "bad_resource: query is longer than 200 characters", "/data/x ? " + std::string(201, 'q')},
      {search, Resource::Folder{"/etc/./x", "q"}, "denied_system: /etc is a system folder", "/etc/x ? q"},
      {search, Resource::Folder{"/data", "a " + word}, legal, "/data ? a " + word},
      {search, Resource::Folder{"data", "q"}, "bad_path: path must be absolute", "data ? q"},
      {read, Resource::File{"/Users/ana/./.ssh/id"}, "denied_credentials: ~/.ssh holds keys, logins or wallets",
       "/Users/ana/.ssh/id"},
      {read, Resource::Folder{"/a/../..", ""}, "bad_path: path climbs above /", "/a/../.. ? "},
      {open, Resource::Url{"https://example.com/" + word}, legal, "https://example.com/" + word},
      {open, Resource::Url{"https://example.com/./a"}, "pass", "https://example.com/./a"},
      {copy, Resource::Text{"about " + word}, "pass", "text (" + std::to_string(6 + word.size()) + " characters)"},
  };
  for (const auto& row : rows) {
    // The rows are const, and the check needs a resource it can rewrite.
    Resource res = row.res;
    EXPECT_EQ(outcome(check_shape(row.f, res, deny)), row.want) << row.res.subject();
    EXPECT_EQ(res.subject(), row.subject_after);
  }
}

}  // namespace
}  // namespace vesk::kit::device_caps
