// The sign-link scanner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/signing/sign_requests.h"

namespace kestrin::sign_requests {
namespace {

TEST(SignRequestIds, ScansLeftToRight) {
  const std::string p = "zizizirirav://sign/";
  const std::string id = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string caps = "0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
  const std::string hex40(40, 'A');
  struct Row {
    std::string text;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"", {}},
      {"no link here", {}},
      {p + id, {id}},
      {"see " + p + caps + " and " + p + id, {id}},
      {"ZIZIZIRIRAV://sign/" + id, {}},
      {p + std::string(35, 'a') + " ", {}},
      {p + hex40, {std::string(36, 'a')}},
      {p + std::string(36, '-'), {std::string(36, '-')}},
      {p + "b" + p + id, {id}},
      {p + std::string(36, 'b') + p + id + "," + p + std::string(36, 'b'), {std::string(36, 'b'), id}},
  };
  for (const auto& row : rows) EXPECT_EQ(ids(row.text), row.want) << row.text;
}

}  // namespace
}  // namespace kestrin::sign_requests
