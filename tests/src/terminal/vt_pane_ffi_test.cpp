// The pane's exported surface, called as a shell calls it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/terminal/vt_pane.h"
#include "tests/support/ffi_support.h"

namespace kestrin {
namespace {

using namespace kestrin_test;
using Bytes = std::vector<uint8_t>;

// Each call consumes one reference to the pane, as a shell's calls do: the shell clones first.
void* use(void* pane) {
  // The clone reports into a status of its own, so the caller's status carries only the outcome of
  // the call that takes the reference.
  auto st = fresh_status();
  return kestrin_ffi_kestrin_core_fn_clone_vtpane(pane, &st);
}

TEST(VtPaneExports, AvailableAndConstructed) {
  auto st = fresh_status();
  EXPECT_EQ(kestrin_ffi_kestrin_core_fn_func_vt_available(&st), 1);
  // Both sizes are the largest a uint16_t holds; the constructor lowers them to 1000 without an
  // error, as the two reads below show.
  void* pane = kestrin_ffi_kestrin_core_fn_constructor_vtpane_new(65535, 65535, &st);
  ASSERT_EQ(st.code, 0);
  EXPECT_EQ(kestrin_ffi_kestrin_core_fn_method_vtpane_cols(use(pane), &st), 1000);
  EXPECT_EQ(kestrin_ffi_kestrin_core_fn_method_vtpane_rows(use(pane), &st), 1000);
  // Three columns by two rows, so a blank row comes back as a run of exactly three spaces.
  kestrin_ffi_kestrin_core_fn_method_vtpane_resize(use(pane), 3, 2, 8, 16, &st);
  const auto frame = decoded<VtFrame>(kestrin_ffi_kestrin_core_fn_method_vtpane_frame(use(pane), 0, &st));
  EXPECT_EQ(frame.cols, 3);
  EXPECT_EQ(frame.rows, 2);
  EXPECT_TRUE(frame.full);
  ASSERT_EQ(frame.lines.size(), 2u);
  EXPECT_EQ(frame.lines[1].runs.at(0).text, "   ");
  // Gives up the constructor's own reference; the calls above took clones made by use.
  kestrin_ffi_kestrin_core_fn_free_vtpane(pane, &st);
  EXPECT_EQ(st.code, 0);
}

TEST(VtPaneExports, TypedTextReachesTheRecorder) {
  auto st = fresh_status();
  void* pane = kestrin_ffi_kestrin_core_fn_constructor_vtpane_new(80, 24, &st);
  kestrin_ffi_kestrin_core_fn_method_vtpane_record_input(use(pane), &st);
  // The 1 is the enter flag, which adds the '\r' after "ls"; the 1 returned says the bytes were
  // sent, which needs the recorder set just before.
  EXPECT_EQ(kestrin_ffi_kestrin_core_fn_method_vtpane_type_text(use(pane), buffer_of(std::string("ls")), 1, &st), 1);
  EXPECT_EQ(decoded<Bytes>(kestrin_ffi_kestrin_core_fn_method_vtpane_recorded(use(pane), &st)), (Bytes{'l', 's', '\r'}));
  EXPECT_EQ(st.code, 0);
  kestrin_ffi_kestrin_core_fn_free_vtpane(pane, &st);
}

TEST(VtPaneExports, ArgumentsThatFailToLiftNameTheArgument) {
  auto st = fresh_status();
  void* pane = kestrin_ffi_kestrin_core_fn_constructor_vtpane_new(80, 24, &st);
  // An enum crosses as four bytes, highest first, so {0, 0, 0, 4} reads as 4, a value no key
  // action has.
  kestrin_ffi_kestrin_core_fn_method_vtpane_key(use(pane), buffer_of(std::string("KeyA")), buffer_of(Bytes{0, 0, 0, 4}), 0,
                                                buffer_of(std::string("a")), &st);
  ASSERT_EQ(st.code, 2);
  EXPECT_EQ(fault_text(st), "Failed to convert arg 'action': Invalid VtKeyAction enum value: 4");
  // Each case starts from a new status, so the code 2 left by the last failure can't satisfy the
  // next check.
  st = fresh_status();
  // Here the action reads as 0, which is refused too. The single zero byte after it is an absent
  // button.
  kestrin_ffi_kestrin_core_fn_method_vtpane_mouse(use(pane), buffer_of(Bytes{0, 0, 0, 0}), buffer_of(Bytes{0}), 0, 0, 0,
                                                  0, &st);
  ASSERT_EQ(st.code, 2);
  EXPECT_EQ(fault_text(st), "Failed to convert arg 'action': Invalid VtMouseAction enum value: 0");
  st = fresh_status();
  // A boolean crosses as 0 or 1; the 2 is refused, not taken as true.
  kestrin_ffi_kestrin_core_fn_method_vtpane_type_text(use(pane), buffer_of(std::string("x")), 2, &st);
  ASSERT_EQ(st.code, 2);
  EXPECT_EQ(fault_text(st), "Failed to convert arg 'enter': unexpected byte for Boolean");
  st = fresh_status();
  kestrin_ffi_kestrin_core_fn_free_vtpane(pane, &st);
}

TEST(VtPaneExports, SpriteShapesCross) {
  auto st = fresh_status();
  // The shade comes back as one rectangle over the whole 10 by 20 cell at half alpha.
  const auto shapes = decoded<std::vector<VtShape>>(
      kestrin_ffi_kestrin_core_fn_func_vt_sprite(buffer_of(std::string("\u2592")), 10, 20, &st));
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0], (VtShape{VtShape::Rect{0, 0, 10, 20, 0.5f}}));
  // An ordinary letter is no error: the list is just empty.
  EXPECT_TRUE(decoded<std::vector<VtShape>>(
                  kestrin_ffi_kestrin_core_fn_func_vt_sprite(buffer_of(std::string("a")), 7, 15, &st))
                  .empty());
}

}  // namespace
}  // namespace kestrin
