// The recovery area's base64 reading.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/recover/b64.h"

namespace kestrin::recover {
namespace {

TEST(RecoverBase64, TrimsThenDecodesStrictly) {
  using Bytes = std::vector<std::uint8_t>;
  struct Row {
    std::string text;
    std::optional<Bytes> want;
  };
  // White space is trimmed at the ends only, Unicode kinds such as U+3000 included, so blank text
  // decodes to no bytes while an inner space is refused. AQJ= fails because J leaves a non-zero
  // bit after the second byte; AQI= leaves none.
  const Row rows[] = {
      {"AQID", Bytes{1, 2, 3}},
      {"  AQID\n", Bytes{1, 2, 3}},
      {"\u3000AQID\u00a0", Bytes{1, 2, 3}},
      {"", Bytes{}},
      {" \t ", Bytes{}},
      {"AQI", std::nullopt},
      {"AQ ID", std::nullopt},
      {"AQI=", Bytes{1, 2}},
      {"AQI==", std::nullopt},
      {"AQJ=", std::nullopt},
      {"-_8=", std::nullopt},
      {"+/8=", Bytes{0xfb, 0xff}},
  };
  for (const auto& row : rows) EXPECT_EQ(b64_decode(row.text), row.want) << "[" << row.text << "]";
}

}  // namespace
}  // namespace kestrin::recover
