/* What every shell test shares: a failure counter, CHECK, symbol loading through dlsym, the checksum check, a
 * writer of serialised values and a short sleep. */
#ifndef KESTRIN_SHELL_SUPPORT_H
#define KESTRIN_SHELL_SUPPORT_H

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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

/* A checksum export and the value the shells were built against. */
typedef struct {
  const char* symbol;
  uint16_t value;
} Checksum;

/* Each checksum export asked once; every one that differs is told and counted as a failure. */
static inline void check_checksums(const Checksum* sums, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint16_t (*sum)(void);
    *(void**)(&sum) = load_symbol(sums[i].symbol);
    const uint16_t got = sum();
    if (got != sums[i].value) {
      fprintf(stderr, "%s: 0x%04x, want 0x%04x\n", sums[i].symbol, got, sums[i].value);
      ++failures;
    }
  }
}
#define CHECK_CHECKSUMS(table) check_checksums((table), sizeof(table) / sizeof((table)[0]))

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
static inline void put_f32(Bytes* b, float f) {
  uint32_t bits;
  memcpy(&bits, &f, sizeof bits);
  put_be(b, bits, 4);
}

static inline void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

#endif
