// The reducer is a pure function: none of its files reaches for a clock, a thread,
// a file or the network.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

TEST(ReducerPurity, NoClockThreadFileOrNetworkInclude) {
  // The list is written out by hand, so a file added to the directory is checked once its name is
  // added here too.
  const char* files[] = {
      "actions.h",      "close_rules.cpp",  "effect.cpp",          "effect.h",          "frame_rules.cpp",
      "model.cpp",      "model.h",          "notice_rules.cpp",    "operations.cpp",    "operations.h",
      "panes.cpp",      "panes.h",          "print.cpp",           "print.h",           "reduce.cpp",
      "reduce.h",       "rules.h",          "selection_rules.cpp", "selection_rules.h", "stamps.h",
      "texts.h",        "view_rules.cpp",
  };
  // These are substrings: "<sys/" catches each header under that directory, and the entries that
  // open with a quote match the start of a project path.
  const char* banned[] = {"<chrono>", "<ctime>",    "<thread>",       "<mutex>",        "<condition_variable>",
                          "<future>", "<fstream>",  "<filesystem>",   "<cstdio>",       "<sys/",
                          "<unistd.h>", "clock.h\"", "\"kit/net/",    "\"kit/files/",   "\"src/api/"};
  for (const char* name : files) {
    std::ifstream in(std::string(KESTRIN_SOURCE_DIR) + "/src/store/" + name);
    // A listed file that was renamed or removed ends the test here, instead of passing because it
    // has no lines to read.
    ASSERT_TRUE(in) << name;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("#include")) continue;
      for (const char* b : banned) EXPECT_EQ(line.find(b), std::string::npos) << name << ": " << line;
    }
  }
}

}  // namespace
