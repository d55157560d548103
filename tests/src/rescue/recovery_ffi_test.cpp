// Box recovery, rebuild progress and disk pairing as a shell calls them: typed failures, absent disks and an
// optional report handed back and forth.
#include <gtest/gtest.h>

#include "kit/ffi/object.h"
#include "kit/json/json.h"
#include "src/error.h"
#include "src/rescue/net_restore.h"
#include "src/rescue/restore_progress.h"
#include "tests/support/ffi_support.h"

namespace {

using kestrin_test::buffer_of;
using kestrin_test::decoded;
using kestrin_test::encoded;
using kestrin_test::fresh_status;
using vesk::kit::ffi::Ref;

// Code 1 marks a failure of the declared error type, whose value is then decoded from
// error_buffer. The returned buffer is freed even though the call failed, and the code is asserted
// before the error is decoded.
TEST(RecoveryExports, AnUnknownBoxActionIsATypedInvalidInput) {
  auto st = fresh_status();
  vesk::kit::ffi::free_buffer(kestrin_ffi_kestrin_core_fn_func_box_unsigned_action(
      buffer_of(std::string("pk")), buffer_of(std::string("reboot")), buffer_of(std::string("192.0.2.10")),
      buffer_of(std::string("c1")), 1700000000, 0, &st));
  ASSERT_EQ(st.code, 1) << kestrin_test::fault_text(st);
  // The typed value carries the bare reason; the "invalid input: " prefix belongs to the rendered
  // text only.
  EXPECT_EQ(decoded<kestrin::KestrinError>(st.error_buffer),
            (kestrin::KestrinError{kestrin::KestrinError::InvalidInput{"unknown action reboot"}}));
}

// With both disks absent the target is asked for first. A pair problem is an ordinary return
// value, so the status code stays 0.
TEST(RecoveryExports, APairWithAbsentDisksGetsItsWords) {
  auto st = fresh_status();
  const auto none = std::optional<kestrin::Disk>();
  EXPECT_EQ(decoded<std::optional<std::string>>(
                kestrin_ffi_kestrin_core_fn_func_net_pair_problem(encoded(none), encoded(none), 1, &st)),
            std::optional<std::string>("Pick the disk to restore onto."));
  const auto target = std::optional<kestrin::Disk>(kestrin::Disk{"/dev/sda", 16'000'000'000, "m", "T1", false});
  EXPECT_EQ(decoded<std::optional<std::string>>(
                kestrin_ffi_kestrin_core_fn_func_net_pair_problem(encoded(target), encoded(none), 1, &st)),
            std::optional<std::string>("Pick the disk that holds the restore image while it installs."));
  EXPECT_EQ(st.code, 0);
}

// An absent report is a normal state with its own headline and isn't flagged as a problem.
TEST(RecoveryExports, DescribeTakesNoReportOrAHeldOne) {
  auto st = fresh_status();
  const auto nothing = decoded<kestrin::ProgressLines>(kestrin_ffi_kestrin_core_fn_func_restore_progress_describe(
      encoded(std::optional<Ref<kestrin::RestoreReport>>()), 100, &st));
  EXPECT_EQ(nothing.headline, "No rebuild has reported yet.");
  EXPECT_FALSE(nothing.problem);
  // Received at 1000 and described at 1200, the report is 200 seconds old, which is shown as 3
  // full minutes.
  auto report = vesk::kit::ffi::make_ref<kestrin::RestoreReport>(
      vesk::kit::json::parse(R"({"step":"repos","status":"failed"})"), 1000);
  // The optional gets its own copy of the Ref, so report still holds the object for the call after
  // this one.
  const auto failed = decoded<kestrin::ProgressLines>(kestrin_ffi_kestrin_core_fn_func_restore_progress_describe(
      encoded(std::optional<Ref<kestrin::RestoreReport>>(report)), 1200, &st));
  EXPECT_EQ(failed.headline, "Downloading the code FAILED 3 min ago.");
  EXPECT_TRUE(failed.problem);
  // Reads back the time given at construction, which shows that describing the report didn't use
  // it up.
  EXPECT_EQ(kestrin_ffi_kestrin_core_fn_method_restorereport_received_at(
                vesk::kit::ffi::to_handle(Ref<kestrin::RestoreReport>(report)), &st),
            1000);
  EXPECT_EQ(st.code, 0);
}

}  // namespace
