/* What every shell test shares: a failure counter, CHECK, symbol loading through dlsym, and a writer of
 * serialised values. */
#ifndef KESTRIN_SHELL_SUPPORT_H
#define KESTRIN_SHELL_SUPPORT_H

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

static void* lib;
static void* load_symbol(const char* name) {
  void* s = dlsym(lib, name);
  if (!s) {
    fprintf(stderr, "missing symbol %s\n", name);
    exit(1);
  }
  return s;
}
/* POSIX's way of turning dlsym's answer into a function pointer. */
#define LOAD(name)            \
  __typeof__(&name) p_##name; \
  *(void**)(&p_##name) = load_symbol(#name)

/* A serialised value being built: big-endian numbers, length-prefixed strings. */
typedef struct {
  uint8_t bytes[512];
  size_t n;
} Bytes;

static inline void put_be(Bytes* b, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) b->bytes[b->n++] = (uint8_t)(v >> (8 * i));
}
static inline void put_str(Bytes* b, const char* s) {
  put_be(b, strlen(s), 4);
  memcpy(b->bytes + b->n, s, strlen(s));
  b->n += strlen(s);
}

#endif
