// Every test process keeps the library's state in a folder of its own, never in the user's: XDG_STATE_HOME (where
// earlier versions kept the sealed channel's numbers, still read) points at a fresh temporary folder, which the tests
// also hand the channel as the shell's storage folder (tests/support/rescue_support.h), removed as the process ends. Child processes a test
// starts inherit it, so that a second process shares the first one's state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::string made_state_home() {
  const char* inherited = std::getenv("KESTRIN_TEST_STATE_HOME");
  if (inherited != nullptr) return {};  // a second process of a test: it shares its parent's
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrin-state-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  ::setenv("XDG_STATE_HOME", pattern.c_str(), 1);
  ::setenv("KESTRIN_TEST_STATE_HOME", pattern.c_str(), 1);
  return pattern;
}

class StateHome final : public ::testing::Environment {
 public:
  void TearDown() override {
    if (folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::string folder_ = made_state_home();
};

[[maybe_unused]] auto* const state_home = ::testing::AddGlobalTestEnvironment(new StateHome);

}  // namespace
