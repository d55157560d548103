/*
 * Compares the exact JSON text of a client report, first with empty fields and then with
 * characters that need care.
 */
#include <gtest/gtest.h>

#include "kit/net/client_report.h"

namespace vesk::kit {
namespace {

TEST(ClientReport, WritesTheEightKeysInOrder) {
  EXPECT_EQ(client_report_json(ClientReport{}),
            R"({"client":"","kind":"","message":"","detail":"","screen":"","app_version":"","device":"","window":""})");
  ClientReport r{"mac", "crash", "boom \"x\"\n", "at /a\x01", "sessions", "1.2", "Mac\xC3\xA9", "w"};
  EXPECT_EQ(client_report_json(r),
            R"({"client":"mac","kind":"crash","message":"boom \"x\"\n","detail":"at /a\u0001","screen":"sessions",)"
            "\"app_version\":\"1.2\",\"device\":\"Mac\xC3\xA9\",\"window\":\"w\"}");
}

}  // namespace
}  // namespace vesk::kit
