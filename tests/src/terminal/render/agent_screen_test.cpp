// A hand-written agent screen renders to its reviewed golden blocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "src/terminal/render/palette.h"
#include "src/terminal/render/renderer.h"
#include "tests/src/terminal/render/render_dump.h"

namespace {

std::string data_path(const std::string& name) { return std::string(KESTRIN_SOURCE_DIR) + "/tests/data/" + name; }

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AgentScreen, RendersToTheReviewedGolden) {
  const std::string raw = read(data_path("agent_screen.txt"));
  ASSERT_FALSE(raw.empty());
  const std::string got =
      kestrin_test::dump(kestrin::terminal_render::render(raw, kestrin::terminal_render::palette_dark()));
  // KESTRIN_WRITE_GOLDEN=1 rewrites the golden; review the difference before committing it.
  if (std::getenv("KESTRIN_WRITE_GOLDEN")) std::ofstream(data_path("agent_screen.golden"), std::ios::binary) << got;
  EXPECT_EQ(got, read(data_path("agent_screen.golden")));
}

}  // namespace
