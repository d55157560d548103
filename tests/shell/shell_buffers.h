/* The library's buffers seen from a shell test: a zeroed call status, the library's own buffer functions, buffers
 * made from bytes and text, their comparisons, and the typed error check. Include "kestrin_core.h" first. */
#ifndef KESTRIN_SHELL_BUFFERS_H
#define KESTRIN_SHELL_BUFFERS_H

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "shell_support.h"

static inline KestrinCallStatus fresh(void) {
  KestrinCallStatus st;
  memset(&st, 0, sizeof st);
  return st;
}

/* The library's kestrin_core_buffer_from_bytes and kestrin_core_buffer_free, once loaded. */
static KestrinBuffer (*make_buffer)(KestrinByteView, KestrinCallStatus*);
static void (*release_buffer)(KestrinBuffer, KestrinCallStatus*);

static inline void load_buffer_functions(void) {
  *(void**)(&make_buffer) = load_symbol("kestrin_ffi_kestrin_core_buffer_from_bytes");
  *(void**)(&release_buffer) = load_symbol("kestrin_ffi_kestrin_core_buffer_free");
}

/* Loads the library at `path` into `lib` with its buffer functions; the test ends when it cannot be loaded. */
static inline void open_library(const char* path) {
  lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    exit(1);
  }
  load_buffer_functions();
}

static inline KestrinBuffer bytes_buffer(const void* bytes, size_t n) {
  KestrinCallStatus st = fresh();
  return make_buffer((KestrinByteView){(int32_t)n, (const uint8_t*)bytes}, &st);
}
static inline KestrinBuffer text_buffer(const char* s) { return bytes_buffer(s, strlen(s)); }
/* A serialised value (a Bytes) as a buffer. */
#define MAKE(b) bytes_buffer((b).bytes, (b).n)

static inline void drop(KestrinBuffer b) {
  KestrinCallStatus st = fresh();
  if (b.data) release_buffer(b, &st);
}

static inline int buffer_is(KestrinBuffer b, const void* bytes, size_t n) {
  return b.length == n && (n == 0 || memcmp(b.data, bytes, n) == 0);
}
static inline int starts_with(KestrinBuffer b, const char* text) {
  return b.length >= strlen(text) && memcmp(b.data, text, strlen(text)) == 0;
}
/* Whether `text` appears in the buffer. */
static inline int buffer_holds(KestrinBuffer b, const char* text) {
  const size_t n = strlen(text);
  for (size_t i = 0; i + n <= b.length; ++i) {
    if (memcmp(b.data + i, text, n) == 0) return 1;
  }
  return 0;
}

/* A typed error is its variant (i32, from 1), then its fields: a status (u16) where `status` is not negative, and
 * the detail. Checks and releases the error buffer, and leaves the status fresh. */
static inline void expect_error(KestrinCallStatus* st, uint32_t variant, int status, const char* detail) {
  Bytes want = {{0}, 0};
  put_be(&want, variant, 4);
  if (status >= 0) put_be(&want, (uint64_t)status, 2);
  put_str(&want, detail);
  int same =
      st->code == 1 && st->error_buffer.length == want.n && memcmp(st->error_buffer.data, want.bytes, want.n) == 0;
  if (!same) {
    fprintf(stderr, "code %d, error %.*s; want %s\n", st->code, (int)st->error_buffer.length,
            (const char*)st->error_buffer.data, detail);
  }
  CHECK(same);
  drop(st->error_buffer);
  *st = fresh();
}

#endif
