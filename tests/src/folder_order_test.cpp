// The folders of src/ include each other in one direction: no folder reaches itself through the folders it includes.
// Every include form counts: `"src/…"`, `<src/…>`, a name from the including file's own folder (`"../store/…"`), and
// a top-level header followed to what it includes; and the glue generated from the declarations counts with the
// sources it belongs to.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// An include of another folder: the including file, by which the edge is shown.
using Edges = std::map<std::string, std::map<std::string, std::string>>;

// The generated glue of the one object whose methods belong to several folders: `KestrinApi`, declared in `api/`,
// takes and returns records of `notify/` and `signing/`, which build on `api/`. Its glue is one pair of files.
const std::set<std::string> kExempt = {"src/api/kestrin_api.api.cpp", "src/api/kestrin_api.api.h"};

// The files of src/ under several roots (the sources, the generated glue), each named by its path from its root.
class SrcTrees {
 public:
  SrcTrees(std::vector<fs::path> roots, std::set<std::string> exempt)
      : roots_(std::move(roots)), exempt_(std::move(exempt)) {}

  Edges folder_includes() const {
    Edges edges;
    for (const fs::path& root : roots_) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(root / "src", ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string file = it->path().lexically_relative(root).generic_string();
        const auto folder = folder_of(file);
        if (!folder || exempt_.contains(file)) continue;
        std::set<std::string> seen;
        add_edges(edges, *folder, file, file, seen);
      }
    }
    return edges;
  }

 private:
  // "model" for "src/model/…"; none for a top-level file.
  static std::optional<std::string> folder_of(const std::string& file) {
    const fs::path p(file);
    if (std::distance(p.begin(), p.end()) < 3) return std::nullopt;
    return std::next(p.begin())->string();
  }

  bool exists(const std::string& file) const {
    return std::any_of(roots_.begin(), roots_.end(), [&](const fs::path& root) { return fs::is_regular_file(root / file); });
  }

  // The src/ file an include names, or none when it names no file of src/.
  std::optional<std::string> target(const std::string& from, const std::string& name, bool angled) const {
    if (!angled) {
      const std::string beside = (fs::path(from).parent_path() / name).lexically_normal().generic_string();
      if (beside.starts_with("src/") && exists(beside)) return beside;
    }
    const std::string rooted = fs::path(name).lexically_normal().generic_string();
    if (rooted.starts_with("src/")) return rooted;
    return std::nullopt;
  }

  std::vector<std::string> includes_of(const std::string& file) const {
    static const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::vector<std::string> out;
    for (const fs::path& root : roots_) {
      std::ifstream in(root / file);
      std::smatch match;
      for (std::string line; std::getline(in, line);) {
        if (!std::regex_search(line, match, include)) continue;
        if (auto t = target(file, match[2], match[1] == "<")) out.push_back(*t);
      }
    }
    return out;
  }

  // The edges from `folder` that `file` makes, following top-level headers; `shown` names the including file.
  void add_edges(Edges& edges, const std::string& folder, const std::string& file, const std::string& shown,
                 std::set<std::string>& seen) const {
    for (const std::string& included : includes_of(file)) {
      if (const auto to = folder_of(included)) {
        if (*to != folder) edges[folder].emplace(*to, shown);
      } else if (seen.insert(included).second) {
        add_edges(edges, folder, included, shown + " via " + included, seen);
      }
    }
  }

  std::vector<fs::path> roots_;
  std::set<std::string> exempt_;
};

// A loop as its folders, each with the file that includes the next; empty when there is none.
std::vector<std::string> find_loop(const Edges& edges) {
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::vector<std::string> loop;
  auto visit = [&](auto&& self, const std::string& folder) -> bool {
    state[folder] = 1;
    path.push_back(folder);
    if (const auto it = edges.find(folder); it != edges.end()) {
      for (const auto& [next, file] : it->second) {
        path.back() = folder + " (" + file + ")";
        if (state[next] == 1) {
          const std::string opening = next + " (";
          const auto start = std::find_if(path.begin(), path.end(),
                                          [&](const std::string& p) { return p.rfind(opening, 0) == 0; });
          loop.assign(start, path.end());
          loop.push_back(next);
          return true;
        }
        if (state[next] == 0 && self(self, next)) return true;
      }
    }
    path.pop_back();
    state[folder] = 2;
    return false;
  };
  for (const auto& [folder, _] : edges)
    if (state[folder] == 0 && visit(visit, folder)) break;
  return loop;
}

std::string joined(const std::vector<std::string>& loop) {
  std::string text;
  for (const auto& step : loop) text += (text.empty() ? "" : " -> ") + step;
  return text;
}

const fs::path kGlue = fs::path(KESTRIN_BINARY_DIR) / "gen" / "shipped";

TEST(FolderOrder, NoFolderOfSrcReachesItselfThroughItsIncludes) {
  for (const std::string& file : kExempt) ASSERT_TRUE(fs::is_regular_file(kGlue / file)) << "no longer generated: " << file;
  const Edges edges = SrcTrees({KESTRIN_SOURCE_DIR, kGlue}, kExempt).folder_includes();
  ASSERT_GE(edges.size(), 5u) << "read no includes between the folders";
  const auto loop = find_loop(edges);
  EXPECT_TRUE(loop.empty()) << "the folders include each other in a loop: " << joined(loop);
  // The glue is read: the owner screens' glue includes the notes' records.
  ASSERT_TRUE(edges.contains("owner"));
  EXPECT_EQ(edges.at("owner").count("notify"), 1u);
}

// The exemption is exactly the glue of that one object: without it the loop is there.
TEST(FolderOrder, TheKestrinApiGlueIsTheOneExemption) {
  const auto loop = find_loop(SrcTrees({KESTRIN_SOURCE_DIR, kGlue}, {}).folder_includes());
  EXPECT_NE(joined(loop).find("src/api/kestrin_api.api."), std::string::npos) << joined(loop);
}

// The check itself: a loop through three folders is found and named; a folder's own includes, names outside src/
// and commented-out lines are no edges.
TEST(FolderOrder, ALoopThroughLongerPathsIsFound) {
  testing_support::TempFolder dir;
  const fs::path src = dir.path() / "src";
  fs::create_directories(src / "a");
  fs::create_directories(src / "b" / "inner");
  fs::create_directories(src / "c");
  testing_support::put(src / "top.h", "#include \"kit/x.h\"\n");
  testing_support::put(src / "a" / "x.cpp",
                       "#include \"src/a/y.h\"\n#include \"y.h\"\n#include \"src/top.h\"\n  #include \"src/b/z.h\"\n");
  testing_support::put(src / "a" / "y.h", "#include <vector>\n#include \"kit/json/json.h\"\n");
  testing_support::put(src / "b" / "inner" / "z.cpp", "#include \"src/c/w.h\"\n");
  testing_support::put(src / "c" / "w.h", "// #include \"src/a/x.h\"\n");
  EXPECT_TRUE(find_loop(SrcTrees({dir.path()}, {}).folder_includes()).empty());

  testing_support::put(src / "c" / "w.cpp", "#include \"src/a/x.h\"\n");
  EXPECT_EQ(joined(find_loop(SrcTrees({dir.path()}, {}).folder_includes())),
            "a (src/a/x.cpp) -> b (src/b/inner/z.cpp) -> c (src/c/w.cpp) -> a");
}

// One case per include form: each closes the loop a -> b -> a, where b includes a plainly.
TEST(FolderOrder, EveryIncludeFormIsRead) {
  struct Case {
    std::string form;
    std::vector<std::pair<std::string, std::string>> files;  // path from a root, content; "gen:" for the glue's root
    std::string loop;
  };
  const std::vector<Case> cases = {
      {"\"src/…\"", {{"src/a/x.cpp", "#include \"src/b/y.h\"\n"}}, "a (src/a/x.cpp) -> b (src/b/z.cpp) -> a"},
      {"\"../b/…\"", {{"src/a/x.cpp", "#include \"../b/y.h\"\n"}}, "a (src/a/x.cpp) -> b (src/b/z.cpp) -> a"},
      {"\"../../b/…\" from a deeper folder",
       {{"src/a/deep/x.cpp", "#include \"../../b/y.h\"\n"}},
       "a (src/a/deep/x.cpp) -> b (src/b/z.cpp) -> a"},
      {"<src/…>", {{"src/a/x.cpp", "#include <src/b/y.h>\n"}}, "a (src/a/x.cpp) -> b (src/b/z.cpp) -> a"},
      {"through top-level headers",
       {{"src/a/x.cpp", "#include \"src/bridge.h\"\n"},
        {"src/bridge.h", "#include \"src/error.h\"\n#include \"src/bridge.h\"\n"},
        {"src/error.h", "#include \"b/y.h\"\n"}},
       "a (src/a/x.cpp via src/bridge.h via src/error.h) -> b (src/b/z.cpp) -> a"},
      {"generated glue", {{"gen:src/a/x.api.cpp", "#include \"src/b/y.h\"\n"}},
       "a (src/a/x.api.cpp) -> b (src/b/z.cpp) -> a"},
      {"a generated header included by a source",
       {{"src/a/x.cpp", "#include \"src/a/x.api.h\"\n"}, {"gen:src/a/x.api.h", "#include \"../b/y.h\"\n"}},
       "a (src/a/x.api.h) -> b (src/b/z.cpp) -> a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    testing_support::TempFolder dir;
    const fs::path sources = dir.path() / "sources";
    const fs::path glue = dir.path() / "glue";
    const auto put = [&](const std::string& path, const std::string& text) {
      const bool generated = path.starts_with("gen:");
      const fs::path file = (generated ? glue : sources) / path.substr(generated ? 4 : 0);
      fs::create_directories(file.parent_path());
      testing_support::put(file, text);
    };
    put("src/b/y.h", "");
    put("src/b/z.cpp", "#include \"src/a/w.h\"\n");
    put("src/a/w.h", "");
    fs::create_directories(glue / "src");
    EXPECT_TRUE(find_loop(SrcTrees({sources, glue}, {}).folder_includes()).empty());
    for (const auto& [path, text] : c.files) put(path, text);
    EXPECT_EQ(joined(find_loop(SrcTrees({sources, glue}, {}).folder_includes())), c.loop);
    // Exempting the files that close the loop, and only those, opens it again.
    std::set<std::string> closing;
    for (const auto& [path, text] : c.files) {
      const std::string file = path.substr(path.starts_with("gen:") ? 4 : 0);
      if (file.starts_with("src/a/")) closing.insert(file);
    }
    EXPECT_TRUE(find_loop(SrcTrees({sources, glue}, closing).folder_includes()).empty());
  }
}

}  // namespace
