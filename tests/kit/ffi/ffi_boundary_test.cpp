// The boundary machinery, through the test-only exports, called the way a shell calls them.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <thread>

#include "tests/support/ffi_support.h"
#include "kit/ffi/callback.h"
#include "kit/kit_error.h"
#include "src/error.h"
#include "tests/ffi/probe.h"

using namespace vesk::kit;
using namespace kestrin_test;
using namespace vesk::kit::ffi;
using probe::ProbeColor;
using probe::ProbeRecord;
using probe::ProbeShape;
using Bytes = std::vector<uint8_t>;

// The byte comparisons fix the wire form. A byte string has a four-byte big-endian length in
// front, so {1, 2} becomes 0, 0, 0, 2, 1, 2. An optional has a flag byte and then its value, here
// an int64 in eight big-endian bytes.
TEST(Boundary, ValuesOfEveryKindRoundTrip) {
  auto st = fresh_status();
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_fn_func_probe_echo_bool(1, &st), 1);
  EXPECT_EQ(text_of(kestrin_ffi_vesk_client_kit_fn_func_probe_echo_string(buffer_of(std::string("h\xc3\xa9llo")), &st)),
            "h\xc3\xa9llo");
  EXPECT_EQ(bytes_of(kestrin_ffi_vesk_client_kit_fn_func_probe_echo_bytes(encoded(Bytes{1, 2}), &st)),
            (Bytes{0, 0, 0, 2, 1, 2}));
  EXPECT_EQ(bytes_of(kestrin_ffi_vesk_client_kit_fn_func_probe_echo_optional(encoded(std::optional<int64_t>(5)), &st)),
            (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 5}));
  // The values sit at edges where a codec tends to slip: the largest uint64, a negative number, a
  // two-byte character, the bytes 0 and 255, an empty list item and an enum that carries fields.
  ProbeRecord record{true, -3, std::numeric_limits<uint64_t>::max(), 1.5f, "n\xc3\xa9", {0, 255},
                     {"a", ""}, {{"x", -1}, {"y", 7}}, ProbeColor::Blue, ProbeShape{ProbeShape::Label{"t", 12}}};
  auto echoed = decoded<ProbeRecord>(kestrin_ffi_vesk_client_kit_fn_func_probe_echo_record(encoded(record), 0, &st));
  EXPECT_EQ(echoed, record);
  EXPECT_EQ(decoded<ProbeColor>(kestrin_ffi_vesk_client_kit_fn_func_probe_echo_color(encoded(ProbeColor::Red), &st)),
            ProbeColor::Red);
  EXPECT_EQ(st.code, 0);
}

// A bad argument is a fault, code 2, and not a declared error, and its text names the parameter,
// so a shell can tell which of several was wrong.
TEST(Boundary, ArgumentsThatFailToDecodeNameTheArgument) {
  struct Case {
    const char* what;
    std::function<void(KestrinCallStatus*)> call;
    std::string text;
  };
  // The cases keep plain bytes and build a buffer inside each call, because the export takes over
  // the buffers it is given. The longer copy has one byte after a complete record. The shorter one
  // runs out just where the last byte is due, hence "0 < 1" in its text.
  auto record_bytes = bytes_of(encoded(ProbeRecord{}));
  auto longer = record_bytes;
  longer.push_back(0);
  auto shorter = record_bytes;
  shorter.pop_back();
  // Enum values are four big-endian bytes that count from 1, so with three colours both 0 and 4
  // lie outside. The lone 0xff fails as bad UTF-8 and not as a short length, which shows that a
  // string argument crosses as bare text with no length in front.
  const Case cases[] = {
      {"boolean 2", [](auto* st) { kestrin_ffi_vesk_client_kit_fn_func_probe_echo_bool(2, st); },
       "Failed to convert arg 'value': unexpected byte for Boolean"},
      {"record with a byte too many",
       [&](auto* st) { free_buffer(kestrin_ffi_vesk_client_kit_fn_func_probe_echo_record(buffer_of(longer), 1, st)); },
       "Failed to convert arg 'value': 1 byte left over in buffer after reading the value"},
      {"record with a byte too few",
       [&](auto* st) { free_buffer(kestrin_ffi_vesk_client_kit_fn_func_probe_echo_record(buffer_of(shorter), 1, st)); },
       "Failed to convert arg 'value': not enough bytes remaining in buffer (0 < 1)"},
      {"second argument", [&](auto* st) {
         // The record is intact here, so decoding gets past it and stops at the second argument,
         // where 5 is no boolean.
         free_buffer(kestrin_ffi_vesk_client_kit_fn_func_probe_echo_record(buffer_of(record_bytes), 5, st)); },
       "Failed to convert arg 'tail': unexpected byte for Boolean"},
      {"enum value 0", [](auto* st) { free_buffer(kestrin_ffi_vesk_client_kit_fn_func_probe_echo_color(buffer_of(Bytes{0, 0, 0, 0}), st)); },
       "Failed to convert arg 'value': Invalid ProbeColor enum value: 0"},
      {"enum value count + 1", [](auto* st) { free_buffer(kestrin_ffi_vesk_client_kit_fn_func_probe_echo_color(buffer_of(Bytes{0, 0, 0, 4}), st)); },
       "Failed to convert arg 'value': Invalid ProbeColor enum value: 4"},
      {"string not utf-8", [](auto* st) { free_buffer(kestrin_ffi_vesk_client_kit_fn_func_probe_echo_string(buffer_of(Bytes{0xff}), st)); },
       "Failed to convert arg 'value': invalid utf-8 sequence at byte 0"},
  };
  for (const auto& c : cases) {
    auto st = fresh_status();
    c.call(&st);
    // Has to stop the test: fault_text below reads the error buffer, which holds a fault text just
    // when the code is 2.
    ASSERT_EQ(st.code, 2) << c.what;
    EXPECT_EQ(fault_text(st), c.text) << c.what;
  }
}

TEST(Boundary, RepeatedMapKeyKeepsTheLaterValue) {
  // Count 2, then the entry length 1, 'k', value 1 and the entry length 1, 'k', value 2. A reader
  // that used std::map::insert would keep the 1, since insert leaves an existing key alone.
  Bytes raw{0, 0, 0, 2, 0, 0, 0, 1, 'k', 0, 0, 0, 1, 0, 0, 0, 1, 'k', 0, 0, 0, 2};
  auto st = fresh_status();
  auto map = decoded<std::map<std::string, int32_t>>(kestrin_ffi_vesk_client_kit_fn_func_probe_echo_map(buffer_of(raw), &st));
  EXPECT_EQ(map, (std::map<std::string, int32_t>{{"k", 2}}));
}

// Three outcomes are told apart by the code: 0 for success, 1 for a declared error that crosses as
// a serialised value, and 2 for a fault that crosses as plain text.
TEST(Boundary, FailuresInsideTheBodyAndWhileWritingTheResult) {
  auto st = fresh_status();
  kestrin_ffi_vesk_client_kit_fn_func_probe_fail(0, &st);
  EXPECT_EQ(st.code, 0);

  kestrin_ffi_vesk_client_kit_fn_func_probe_fail(1, &st);
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(decoded<KitError>(st.error_buffer), (KitError{KitError::Api{409, "x"}}));

  struct Case {
    uint8_t how;
    std::string text;
  };
  for (const auto& c : {Case{2, "boom"}, Case{3, "unknown"}}) {
    st = fresh_status();
    kestrin_ffi_vesk_client_kit_fn_func_probe_fail(c.how, &st);
    ASSERT_EQ(st.code, 2);
    EXPECT_EQ(fault_text(st), c.text);
  }

  st = fresh_status();
  // The failure comes while the result is being written, after the body has run. The caller must
  // then get an empty buffer, not a half-written one that it would have to free.
  KestrinBuffer result = kestrin_ffi_vesk_client_kit_fn_func_probe_unwritable(&st);
  ASSERT_EQ(st.code, 2);
  EXPECT_EQ(fault_text(st), "cannot write ProbeUnwritable");
  EXPECT_EQ(result.data, nullptr);
  EXPECT_EQ(result.length, 0u);
}

// Compares raw bytes instead of decoding them, which pins the variant numbers themselves. A
// decoder from the same library would still agree after a renumbering, while a shell with the old
// numbers would not.
TEST(Boundary, CoreDeclaredErrorsCrossAsSerialisedValues) {
  auto st = fresh_status();
  kestrin_ffi_kestrin_core_fn_func_probe_core_fail(1, &st);
  ASSERT_EQ(st.code, 1);
  // Variant number 6 in four bytes, the status 0x0199 = 409 in two, then the text length 1 and
  // 0x78, which is 'x'.
  EXPECT_EQ(bytes_of(st.error_buffer), (Bytes{0, 0, 0, 6, 1, 0x99, 0, 0, 0, 1, 0x78}));
  st = fresh_status();
  kestrin_ffi_kestrin_core_fn_func_probe_core_fail(2, &st);
  ASSERT_EQ(st.code, 1);
  // A variant without fields is its number and nothing more.
  EXPECT_EQ(bytes_of(st.error_buffer), (Bytes{0, 0, 0, 7}));
}

TEST(Boundary, BufferFunctions) {
  auto st = fresh_status();
  KestrinBuffer b = kestrin_ffi_vesk_client_kit_buffer_alloc(3, &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(b.length, 3u);
  EXPECT_GE(b.capacity, 3u);
  // The call takes over the old buffer and returns its successor, so b has to be overwritten. The
  // 100 is room beyond the present length, hence at least 3 + 100 = 103. The buffer is allocated
  // through one namespace and freed through the other, so both must use the same allocator.
  b = kestrin_ffi_kestrin_core_buffer_reserve(b, 100, &st);  // grown through the other namespace
  EXPECT_GE(b.capacity, 103u);
  EXPECT_EQ(b.length, 3u);
  kestrin_ffi_kestrin_core_buffer_free(b, &st);
  EXPECT_EQ(st.code, 0);

  // A buffer without memory is the ordinary empty value, and freeing it is no fault.
  kestrin_ffi_vesk_client_kit_buffer_free(KestrinBuffer{0, 0, nullptr}, &st);
  EXPECT_EQ(st.code, 0);

  const uint8_t data[] = {9, 8};
  b = kestrin_ffi_vesk_client_kit_buffer_from_bytes(KestrinByteView{2, data}, &st);
  EXPECT_EQ(bytes_of(b), (Bytes{9, 8}));
  // A null pointer is accepted as long as the length is 0; the same pointer with length 1 is among
  // the failing cases below.
  b = kestrin_ffi_vesk_client_kit_buffer_from_bytes(KestrinByteView{0, nullptr}, &st);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(st.code, 0);

  struct Case {
    const char* what;
    std::function<KestrinBuffer(KestrinCallStatus*)> call;
  };
  // Gives two of the bad inputs a real address, so they fail for their lengths and not for a null
  // pointer.
  uint8_t byte = 0;
  // KestrinBuffer lists capacity, length and data in that order: {0, 4, nullptr} claims 4 bytes
  // without memory, and {1, 2, &byte} claims more bytes than it has room for.
  const Case failing[] = {
      {"alloc 2^63", [](auto* st) { return kestrin_ffi_vesk_client_kit_buffer_alloc(uint64_t{1} << 63, st); }},
      {"negative view", [&](auto* st) { return kestrin_ffi_vesk_client_kit_buffer_from_bytes(KestrinByteView{-1, &byte}, st); }},
      {"null view with length", [](auto* st) { return kestrin_ffi_vesk_client_kit_buffer_from_bytes(KestrinByteView{1, nullptr}, st); }},
      {"reserve null with length", [](auto* st) { return kestrin_ffi_vesk_client_kit_buffer_reserve(KestrinBuffer{0, 4, nullptr}, 1, st); }},
      {"free length past capacity", [&](auto* st) {
         // Freeing returns no buffer, so the case hands back an empty one to fit the shared
         // signature; its real check is the code.
         kestrin_ffi_vesk_client_kit_buffer_free(KestrinBuffer{1, 2, &byte}, st);
         return KestrinBuffer{0, 0, nullptr}; }},
  };
  for (const auto& c : failing) {
    st = fresh_status();
    KestrinBuffer out = c.call(&st);
    EXPECT_EQ(st.code, 2) << c.what;
    EXPECT_EQ(out.data, nullptr) << c.what;
    EXPECT_EQ(out.capacity, 0u) << c.what;
    // The text of a fault belongs to the caller, who has to free it even when nobody reads it.
    free_buffer(st.error_buffer);
  }
}

TEST(Boundary, ObjectHandlesCountReferences) {
  // The counter is shared by the whole process, so the test compares with the value at its start
  // instead of with zero.
  const int live_before = probe::ProbeCounter::live.load();
  auto st = fresh_status();
  void* counter = kestrin_ffi_vesk_client_kit_fn_constructor_probecounter_new(10, &st);
  ASSERT_NE(counter, nullptr);
  void* clone = kestrin_ffi_vesk_client_kit_fn_clone_probecounter(counter, &st);
  EXPECT_EQ(clone, counter);  // a plain object's clone is the same handle
  // 10 + 5 = 15. The call uses up one reference, and the original handle keeps the object alive
  // for the steps below.
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_fn_method_probecounter_add(clone, 5, &st), 15);  // consumes the clone
  void* other = kestrin_ffi_vesk_client_kit_fn_constructor_probecounter_new(1, &st);
  // Takes two handles and uses up both: a fresh clone of the counter and the other object. 15 + 1
  // = 16.
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_fn_method_probecounter_merge(
                kestrin_ffi_vesk_client_kit_fn_clone_probecounter(counter, &st), other, &st),
            16);
  EXPECT_EQ(probe::ProbeCounter::live.load(), live_before + 1);  // `other` was consumed by the call
  // Gives back the last reference, so the object itself goes and the count returns to its start.
  kestrin_ffi_vesk_client_kit_fn_free_probecounter(counter, &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(probe::ProbeCounter::live.load(), live_before);

  // A null handle is a fault, unlike an empty buffer, whose release is accepted.
  kestrin_ffi_vesk_client_kit_fn_free_probecounter(nullptr, &st);
  EXPECT_EQ(st.code, 2);
  free_buffer(st.error_buffer);
}

TEST(Boundary, ObjectHandlesAreSafeAcrossThreads) {
  auto st = fresh_status();
  void* counter = kestrin_ffi_vesk_client_kit_fn_constructor_probecounter_new(0, &st);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Cloned before the thread starts, so each thread owns a reference from its first moment and
    // does not depend on how long the others run.
    void* mine = kestrin_ffi_vesk_client_kit_fn_clone_probecounter(counter, &st);
    threads.emplace_back([mine] {
      auto local = fresh_status();
      for (int i = 0; i < 1000; ++i) {
        // The method uses up the handle it gets, so each round passes a new clone and the thread's
        // own handle stays valid for the next one.
        kestrin_ffi_vesk_client_kit_fn_method_probecounter_add(kestrin_ffi_vesk_client_kit_fn_clone_probecounter(mine, &local), 1, &local);
      }
      kestrin_ffi_vesk_client_kit_fn_free_probecounter(mine, &local);
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 1000 rounds give 4000; a lost update would show as less. Adding 0 just reads
  // the value, and as the call uses up the last reference, no free follows.
  EXPECT_EQ(kestrin_ffi_vesk_client_kit_fn_method_probecounter_add(counter, 0, &st), 4000);
}

// ---- callbacks: a shell table whose behaviour depends on the handle

namespace {

// The fake shell keeps no objects; the number alone picks the behaviour. Only core_fallible acts
// on kEndsItsThread. A handle that is really the address of a library object matches none of these
// values.
enum Handle : uint64_t {
  kAnswers = 1,
  kFailsBoom = 2,
  kDeclaredError = 3,
  kBadUtf8Failure = 4,
  kBadResult = 5,
  kEndsItsThread = 6,  // its runtime ends the calling thread, as CPython's finalization does with pthread_exit
};
// Counts the calls of shell_free per handle, for both tables. It is read and changed under
// frees_mutex, since a callback may be released on a thread that a test started.
std::map<uint64_t, int> frees;
std::mutex frees_mutex;

void fill_text(KestrinBuffer* slot, const std::string& text) { *slot = buffer_from_text(text); }

// Plays a method that declares no error. kDeclaredError still answers with code 1, which such a
// method may not do, and the library has to cope with it. kBadResult leaves the status alone, so
// it reports success, but its text is 0xc3, the first byte of a two-byte UTF-8 character with the
// second one absent.
void shell_plain(uint64_t handle, KestrinBuffer input, KestrinBuffer* result, KestrinCallStatus* status) {
  std::string in = text_of(input);
  switch (handle) {
    case kAnswers: return fill_text(result, "shell:" + in);
    case kFailsBoom: status->code = 2; status->error_buffer = buffer_from_text("boom"); return;
    case kDeclaredError: status->code = 1; status->error_buffer = encoded(KitError{KitError::Io{"x"}}); return;
    case kBadUtf8Failure: status->code = 2; status->error_buffer = buffer_from_bytes(Bytes{0xff}); return;
    case kBadResult: *result = buffer_from_bytes(Bytes{0xc3}); return;
  }
}

// Plays a method that may fail with a KitError. Here kBadResult fails in another way than in
// shell_plain: it announces a declared error with code 1, but the variant number 99 cannot be read
// as a KitError.
void shell_fallible(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  switch (handle) {
    case kAnswers: return fill_text(result, "ok");
    case kFailsBoom: status->code = 2; status->error_buffer = buffer_from_text("boom"); return;
    case kDeclaredError: status->code = 1; status->error_buffer = encoded(KitError{KitError::Api{401, "no"}}); return;
    case kBadUtf8Failure: status->code = 2; status->error_buffer = buffer_from_bytes(Bytes{0xff}); return;
    case kBadResult: status->code = 1; status->error_buffer = buffer_from_bytes(Bytes{0, 0, 0, 99}); return;
  }
}

void shell_free(uint64_t handle) {
  std::lock_guard lock(frees_mutex);
  ++frees[handle];
}

const KestrinCallbackTable_vesk_client_kit_ProbeCallback kShellTable{shell_plain, shell_fallible, shell_free};

void core_fallible(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  if (handle == kAnswers) return fill_text(result, "ok");
  // Does not return, so neither the result nor the status is written. With glibc it unwinds the
  // stack of the calling thread, through the library's frames as well.
  if (handle == kEndsItsThread) pthread_exit(nullptr);
  status->code = 2;
  status->error_buffer = buffer_from_text("boom");
}
const KestrinCallbackTable_kestrin_core_ProbeCoreCallback kCoreTable{core_fallible, shell_free};

class Callbacks : public ::testing::Test {
 protected:
  // Registers both tables before each test, because another test in this file clears the core one
  // and the order of tests can change. The counts start empty, so a test sees just its own
  // releases.
  void SetUp() override {
    kestrin_ffi_vesk_client_kit_fn_init_callback_probecallback(&kShellTable);
    kestrin_ffi_kestrin_core_fn_init_callback_probecorecallback(&kCoreTable);
    std::lock_guard lock(frees_mutex);
    frees.clear();
  }
  static int frees_of(uint64_t handle) {
    std::lock_guard lock(frees_mutex);
    // Looking up a handle that was never freed adds an entry with 0, so the answer is 0 without a
    // special case.
    return frees[handle];
  }
};

}  // namespace

// Where the method declares an error, each shell failure below arrives as code 1: a readable
// declared error passes through as it is, and the others become Network with the reason in the
// text. Where it declares none, there is no type to carry the failure, so the same shell answers
// end as code 2 with plain text.
TEST_F(Callbacks, MethodResultsAndFailuresFollowTheCodeRules) {
  auto st = fresh_status();
  EXPECT_EQ(text_of(kestrin_ffi_vesk_client_kit_fn_func_probe_call_fallible(kAnswers, &st)), "ok");
  EXPECT_EQ(text_of(kestrin_ffi_vesk_client_kit_fn_func_probe_call_plain(kAnswers, buffer_of(std::string("a")), &st)),
            "shell:a");

  struct Case {
    const char* what;
    uint64_t handle;
    bool declared;
    int8_t code;
    std::string expected;  // display text of the KitError for code 1, fault text for code 2
  };
  const Case cases[] = {
      {"code 2 in a declaring method", kFailsBoom, true, 1, "network: callback failed: boom"},
      {"code 1 in a declaring method", kDeclaredError, true, 1, "http 401: no"},
      {"unreadable failure text", kBadUtf8Failure, true, 1,
       "network: callback failed: callback failure text is not valid UTF-8: invalid utf-8 sequence at byte 0"},
      {"unreadable declared error", kBadResult, true, 1,
       "network: callback failed: Invalid KitError enum value: 99"},
      {"code 1 without a declared error", kDeclaredError, false, 2,
       "Callback interface method returned unexpected error"},
      {"code 2 without a declared error", kFailsBoom, false, 2, "Callback interface failure: boom"},
      {"unreadable result without a declared error", kBadResult, false, 2,
       "Callback interface failure: invalid utf-8 sequence at byte 0"},
  };
  for (const auto& c : cases) {
    st = fresh_status();
    KestrinBuffer out = c.declared
                            ? kestrin_ffi_vesk_client_kit_fn_func_probe_call_fallible(c.handle, &st)
                            : kestrin_ffi_vesk_client_kit_fn_func_probe_call_plain(c.handle, buffer_of(std::string("a")), &st);
    EXPECT_EQ(out.data, nullptr) << c.what;
    ASSERT_EQ(st.code, c.code) << c.what;
    // The code decides how the error buffer is to be read: a serialised KitError for 1, plain text
    // for 2. Reading it the wrong way would fail or give garbage.
    if (c.code == 1) {
      EXPECT_EQ(decoded<KitError>(st.error_buffer).display(), c.expected) << c.what;
    } else {
      EXPECT_EQ(fault_text(st), c.expected) << c.what;
    }
  }
}

// The core's export declares the core's own error type, so the same shell failure has to be
// decoded as a KestrinError here.
TEST_F(Callbacks, CoreCallbackFailureBecomesNetwork) {
  auto st = fresh_status();
  free_buffer(kestrin_ffi_kestrin_core_fn_func_probe_core_call(kFailsBoom, &st));
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(decoded<kestrin::KestrinError>(st.error_buffer),
            (kestrin::KestrinError{kestrin::KestrinError::Network{"callback failed: boom"}}));
}

// A thread that the shell's runtime ends inside a callback unwinds through the library and the exported call, and is
// never called into again: the callback object it held is not freed on it (the process does not abort).
TEST_F(Callbacks, AThreadItsRuntimeEndsInACallbackUnwindsOutAndIsNotCalledAgain) {
  // Set after the exported call, so it stays false if the thread ends inside that call.
  std::atomic<bool> returned{false};
  // With glibc, a catch-all that swallows the unwinding of pthread_exit instead of passing it on
  // makes the process abort. Getting past the join is therefore part of the check.
  std::thread shell_thread([&] {
    auto st = fresh_status();
    free_buffer(kestrin_ffi_kestrin_core_fn_func_probe_core_call(kEndsItsThread, &st));
    returned = true;
  });
  shell_thread.join();
  EXPECT_FALSE(returned);
  EXPECT_EQ(frees_of(kEndsItsThread), 0);
  auto st = fresh_status();  // other threads call on as before
  EXPECT_EQ(text_of(kestrin_ffi_kestrin_core_fn_func_probe_core_call(kAnswers, &st)), "ok");
  // The normal path still releases its callback, so the missing release above belongs to the ended
  // thread alone.
  EXPECT_EQ(frees_of(kAnswers), 1);
}

// A callback handle passes to the library with the call, and from then on the library has to
// release it, once. When that happens depends on its use: by the end of the call if it is not
// kept, or when the last holder lets go.
TEST_F(Callbacks, ShellObjectIsFreedExactlyOnce) {
  auto st = fresh_status();
  free_buffer(kestrin_ffi_vesk_client_kit_fn_func_probe_call_fallible(kAnswers, &st));
  EXPECT_EQ(frees_of(kAnswers), 1);

  // The library holds on to this callback after the call returns, so the count must stay 0 until
  // it is dropped.
  kestrin_ffi_vesk_client_kit_fn_func_probe_keep_callback(kFailsBoom, &st);
  EXPECT_EQ(frees_of(kFailsBoom), 0);
  kestrin_ffi_vesk_client_kit_fn_func_probe_drop_kept(&st);
  EXPECT_EQ(frees_of(kFailsBoom), 1);

  // An argument that fails to decode still releases the callback handed over before it.
  free_buffer(kestrin_ffi_vesk_client_kit_fn_func_probe_call_plain(kDeclaredError, buffer_of(Bytes{0xff}), &st));
  EXPECT_EQ(st.code, 2);
  free_buffer(st.error_buffer);
  EXPECT_EQ(frees_of(kDeclaredError), 1);
}

// Here the roles are swapped: the library made the implementation and the shell calls it through
// handles. Each method call uses up the handle it is given, so the test passes clones and keeps
// the first handle to free at the end.
TEST_F(Callbacks, LibraryMadeImplementationsAreCalledThroughTheirExports) {
  auto st = fresh_status();
  void* made = kestrin_ffi_vesk_client_kit_fn_func_probe_make_callback(&st);
  void* clone = kestrin_ffi_vesk_client_kit_fn_clone_probecallback(made, &st);
  EXPECT_NE(clone, made);  // a library-made implementation gets a new handle per reference
  EXPECT_EQ(text_of(kestrin_ffi_vesk_client_kit_fn_method_probecallback_plain(clone, buffer_of(std::string("q")), &st)),
            "library:q");
  // This implementation refuses, and its KitError crosses as a declared error, just as one from an
  // ordinary function does.
  free_buffer(kestrin_ffi_vesk_client_kit_fn_method_probecallback_fallible(
      kestrin_ffi_vesk_client_kit_fn_clone_probecallback(made, &st), &st));
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(decoded<KitError>(st.error_buffer), (KitError{KitError::Signer{"refused"}}));
  st = fresh_status();
  kestrin_ffi_vesk_client_kit_fn_free_probecallback(made, &st);
  EXPECT_EQ(st.code, 0);
}

TEST_F(Callbacks, LibraryMadeImplementationHandedBackIsCalledDirectly) {
  // The baseline for the checks below: after each round the count must be back here, or a box was
  // leaked or released twice.
  const std::size_t boxes_before = boxes::live_count();
  // A shell names callbacks by a 64-bit number, so the pointer from the library travels back as
  // its numeric value.
  auto handed_back = [](void* made) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(made)); };
  auto st = fresh_status();

  // Used as an argument: the library's own implementation answers; the shell's table is neither called nor freed.
  void* made = kestrin_ffi_vesk_client_kit_fn_func_probe_make_callback(&st);
  EXPECT_EQ(text_of(kestrin_ffi_vesk_client_kit_fn_func_probe_call_plain(handed_back(made), buffer_of(std::string("q")),
                                                                         &st)),
            "library:q");
  EXPECT_EQ(st.code, 0);
  // The handle is used up by now. Its number serves as a key for the count, and nothing is read
  // through it.
  EXPECT_EQ(frees_of(handed_back(made)), 0);
  EXPECT_EQ(boxes::live_count(), boxes_before);  // the call took over the handle's reference

  // Kept by the library, then dropped: released once, by the library.
  made = kestrin_ffi_vesk_client_kit_fn_func_probe_make_callback(&st);
  kestrin_ffi_vesk_client_kit_fn_func_probe_keep_callback(handed_back(made), &st);
  // The count has already dropped although the callback is still kept: the library has given up
  // the box and holds the implementation without it.
  EXPECT_EQ(boxes::live_count(), boxes_before);
  kestrin_ffi_vesk_client_kit_fn_func_probe_drop_kept(&st);
  EXPECT_EQ(frees_of(handed_back(made)), 0);

  // Handed back beside an argument that fails to decode: the box is released, not passed to the shell's free.
  made = kestrin_ffi_vesk_client_kit_fn_func_probe_make_callback(&st);
  free_buffer(kestrin_ffi_vesk_client_kit_fn_func_probe_call_plain(handed_back(made), buffer_of(Bytes{0xff}), &st));
  EXPECT_EQ(st.code, 2);
  free_buffer(st.error_buffer);
  EXPECT_EQ(frees_of(handed_back(made)), 0);
  EXPECT_EQ(boxes::live_count(), boxes_before);

  // A box of another interface is no box of this one: the handle stays the shell's, and so does the box.
  st = fresh_status();
  made = kestrin_ffi_vesk_client_kit_fn_func_probe_make_callback(&st);
  // The handle was made for ProbeCallback but goes in as a ProbeCoreCallback. It is therefore
  // treated as a shell handle: core_fallible finds no match for the number and answers "boom" with
  // code 2, which the declaring method turns into code 1. After that the shell's free is called
  // for it.
  free_buffer(kestrin_ffi_kestrin_core_fn_func_probe_core_call(handed_back(made), &st));
  EXPECT_EQ(st.code, 1);
  free_buffer(st.error_buffer);
  EXPECT_EQ(frees_of(handed_back(made)), 1);
  EXPECT_EQ(boxes::live_count(), boxes_before + 1);
  st = fresh_status();
  // shell_free just counts and releases nothing, so the box is still alive and the test has to
  // free it through the interface that made it.
  kestrin_ffi_vesk_client_kit_fn_free_probecallback(made, &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(boxes::live_count(), boxes_before);
}

// Clears the slot for the rest of the process; tests that need the table get it back from the
// SetUp of Callbacks.
TEST(CallbackRegistration, MethodOfAnUnregisteredInterfaceIsAFault) {
  // The core probe interface is registered by the fixture above only; a fresh table slot is simulated by a null table.
  kestrin_ffi_kestrin_core_fn_init_callback_probecorecallback(nullptr);
  auto st = fresh_status();
  free_buffer(kestrin_ffi_kestrin_core_fn_func_probe_core_call(kAnswers, &st));
  // Code 2, although a failure reported by this callback gives code 1: with no table the shell was
  // never asked, so there is no failure of its own to pass on as a Network error.
  ASSERT_EQ(st.code, 2);
  EXPECT_EQ(fault_text(st), "no callback table registered for ProbeCoreCallback");
}
