// The cache and fixture exports as a shell calls them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/temp_folder.h"
#include "vesk_client_kit.h"

namespace {

using testing_support::TempFolder;

// Passes the text as a pointer and an explicit length, so zero bytes inside it are kept. The
// length is an int32_t, which bounds how long the text may be.
KestrinBuffer buffer(const std::string& s) {
  KestrinCallStatus status{0, {0, 0, nullptr}};
  return kestrin_ffi_vesk_client_kit_buffer_from_bytes(
      {static_cast<int32_t>(s.size()), reinterpret_cast<const uint8_t*>(s.data())}, &status);
}

// Copies the bytes out first, because b must not be read once it has been freed. Taking the size
// from b.length keeps results that contain zero bytes whole.
std::string take(KestrinBuffer b) {
  std::string s(reinterpret_cast<const char*>(b.data), b.length);
  KestrinCallStatus status{0, {0, 0, nullptr}};
  kestrin_ffi_vesk_client_kit_buffer_free(b, &status);
  return s;
}

// The expected numbers are literals, so a checksum that moves on the library side fails here by
// value.
TEST(FilesExports, ChecksumsAreTheShellsValues) {
  struct Case {
    uint16_t (*fn)();
    uint16_t value;
  } cases[] = {
      {kestrin_ffi_vesk_client_kit_checksum_func_fixture_text, 44099},
      {kestrin_ffi_vesk_client_kit_checksum_func_cache_instance_key, 42141},
      {kestrin_ffi_vesk_client_kit_checksum_constructor_kitcache_new, 27563},
      {kestrin_ffi_vesk_client_kit_checksum_method_kitcache_read, 11094},
      {kestrin_ffi_vesk_client_kit_checksum_method_kitcache_write, 51524},
      {kestrin_ffi_vesk_client_kit_checksum_method_kitcache_write_if_changed, 51181},
      {kestrin_ffi_vesk_client_kit_checksum_method_kitcache_remove, 13221},
      {kestrin_ffi_vesk_client_kit_checksum_method_kitcache_keys, 52571},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(), c.value);
}

TEST(FilesExports, KitCacheThroughTheBoundary) {
  TempFolder tmp;
  KestrinCallStatus status{0, {0, 0, nullptr}};
  void* cache = kestrin_ffi_vesk_client_kit_fn_constructor_kitcache_new(buffer(tmp.path().string()), &status);
  ASSERT_EQ(status.code, 0);
  ASSERT_NE(cache, nullptr);

  // Each call clones its own handle and leaves cache for the next one. The result pairs the status
  // code with text: the returned flag on success, or the raw error bytes on failure, so both
  // outcomes compare the same way.
  auto write_if_changed = [&](const std::string& key, const std::string& text) {
    KestrinCallStatus st{0, {0, 0, nullptr}};
    void* handle = kestrin_ffi_vesk_client_kit_fn_clone_kitcache(cache, &st);
    int8_t wrote = kestrin_ffi_vesk_client_kit_fn_method_kitcache_write_if_changed(handle, buffer(key), buffer(text), &st);
    return std::pair{st.code, st.code == 0 ? std::to_string(wrote) : take(st.error_buffer)};
  };
  EXPECT_EQ(write_if_changed("k", "v"), (std::pair<int8_t, std::string>{0, "1"}));
  // The same text a second time changes nothing, so the flag is 0.
  EXPECT_EQ(write_if_changed("k", "v"), (std::pair<int8_t, std::string>{0, "0"}));
  // Declared error: InvalidInput (variant 1) with its detail.
  const std::string detail = "bad cache key \"a/b\"";
  // The literal holds zeros, so its length of 7 is given by hand: four bytes for variant 1, then
  // the first three bytes of the length. The last length byte is detail.size(), here 19, which
  // fits in one byte.
  std::string expected = std::string("\0\0\0\1\0\0\0", 7) + static_cast<char>(detail.size()) + detail;
  EXPECT_EQ(write_if_changed("a/b", "v"), (std::pair<int8_t, std::string>{1, expected}));

  void* handle = kestrin_ffi_vesk_client_kit_fn_clone_kitcache(cache, &status);
  // A present optional string: tag 1, then the length-prefixed bytes.
  EXPECT_EQ(take(kestrin_ffi_vesk_client_kit_fn_method_kitcache_read(handle, buffer("k"), &status)),
            std::string("\1\0\0\0\1v", 6));
  kestrin_ffi_vesk_client_kit_fn_free_kitcache(cache, &status);
  EXPECT_EQ(status.code, 0);

  // The space and the dot turn into underscores, which leaves "~" and the last "." as separators.
  EXPECT_EQ(take(kestrin_ffi_vesk_client_kit_fn_func_cache_instance_key(buffer("p"), buffer("build 7"), buffer("x.y"),
                                                                        buffer("json"), &status)),
            "p-build_7~x_y.json");
}

}  // namespace
