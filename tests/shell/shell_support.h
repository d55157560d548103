/* What every shell test shares: a failure counter, CHECK, and symbol loading through dlsym. */
#ifndef KESTRIN_SHELL_SUPPORT_H
#define KESTRIN_SHELL_SUPPORT_H

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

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

#endif
