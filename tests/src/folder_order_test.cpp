// The folders of src/ include each other in one direction: no folder reaches itself through the folders it includes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// An include of another folder: the including file, by which the edge is shown.
using Edges = std::map<std::string, std::map<std::string, std::string>>;

// Every `#include "src/<folder>/…"` of a file under src/<another folder>/.
Edges folder_includes(const fs::path& root) {
  static const std::regex include(R"(^\s*#\s*include\s*"src/([A-Za-z0-9_-]+)/)");
  Edges edges;
  const fs::path src = root / "src";
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = entry.path().lexically_relative(src);
    if (std::distance(relative.begin(), relative.end()) < 2) continue;  // the top level
    const std::string folder = relative.begin()->string();
    std::ifstream in(entry.path());
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
      if (!std::regex_search(line, match, include) || match[1] == folder) continue;
      edges[folder].emplace(match[1], "src/" + relative.generic_string());
    }
  }
  return edges;
}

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

TEST(FolderOrder, NoFolderOfSrcReachesItselfThroughItsIncludes) {
  const Edges edges = folder_includes(KESTRIN_SOURCE_DIR);
  ASSERT_GE(edges.size(), 5u) << "read no includes between the folders";
  const auto loop = find_loop(edges);
  EXPECT_TRUE(loop.empty()) << "the folders include each other in a loop: " << joined(loop);
}

// The check itself: a loop through three folders is found and named, a top-level header and a folder's own
// includes are no edges.
TEST(FolderOrder, ALoopThroughLongerPathsIsFound) {
  testing_support::TempFolder dir;
  const fs::path src = dir.path() / "src";
  fs::create_directories(src / "a");
  fs::create_directories(src / "b" / "inner");
  fs::create_directories(src / "c");
  testing_support::put(src / "top.h", "#include \"src/a/x.h\"\n");
  testing_support::put(src / "a" / "x.cpp",
                       "#include \"src/a/y.h\"\n#include \"src/error.h\"\n  #include \"src/b/z.h\"\n");
  testing_support::put(src / "b" / "inner" / "z.cpp", "#include \"src/c/w.h\"\n");
  testing_support::put(src / "c" / "w.h", "// #include \"src/a/x.h\"\n");
  EXPECT_TRUE(find_loop(folder_includes(dir.path())).empty());

  testing_support::put(src / "c" / "w.cpp", "#include \"src/a/x.h\"\n");
  EXPECT_EQ(joined(find_loop(folder_includes(dir.path()))),
            "a (src/a/x.cpp) -> b (src/b/inner/z.cpp) -> c (src/c/w.cpp) -> a");
}

}  // namespace
