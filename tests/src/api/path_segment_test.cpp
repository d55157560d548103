// Ids placed in request paths.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/api/path_segment.h"
#include "src/error.h"

namespace kestrin::principals {
namespace {

// Gives the refusal's detail, or nullopt when the id is accepted. Another kind of KestrinError
// becomes a fixed text, so it cannot pass for the expected refusal.
std::optional<std::string> refusal(const std::string& id) {
  try {
    path_segment("id", id);
    return std::nullopt;
  } catch (const KestrinError& e) {
    const auto* invalid = std::get_if<KestrinError::InvalidInput>(&e.value);
    return invalid ? invalid->detail : "another error";
  }
}

// In "../end" only the slash is encoded: once it is "%2F", the dots are no longer a segment of
// their own. "é" is encoded byte by byte in UTF-8.
TEST(PathSegment, EncodesEverythingThatCouldLeaveTheSegment) {
  struct Row {
    std::string id, want;
  };
  const Row rows[] = {
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"a/b", "a%2Fb"},
      {"x?everything=true", "x%3Feverything%3Dtrue"},
      {"#top", "%23top"},
      {"../end", "..%2Fend"},
      {"...", "..."},
      {"é", "%C3%A9"},
      {"a b", "a%20b"},
  };
  for (const auto& row : rows) EXPECT_EQ(path_segment("id", row.id), row.want) << row.id;
}

TEST(PathSegment, RefusesIdsThatNameTheCollectionOrItsParent) {
  // Encoding cannot help here, because dots stay as they are and an empty id adds no segment, so
  // these must be refused.
  for (const std::string id : {"", ".", ".."}) EXPECT_EQ(refusal(id), "id: not a path segment") << id;
  try {
    path_segment("env_id", "");
    FAIL();
  } catch (const KestrinError& e) {
    EXPECT_EQ(std::get<KestrinError::InvalidInput>(e.value).detail, "env_id: not a path segment");
  }
}

}  // namespace
}  // namespace kestrin::principals
