/* What a shell's objects were called with, as the library called them: "slot(hex of the argument bytes)" per
 * call, in order, beside the same record built from what the test expects. Include "shell_buffers.h" first. */
#ifndef KESTRIN_SHELL_CALLS_H
#define KESTRIN_SHELL_CALLS_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

static char calls[16384];

static inline void note(const char* slot, const uint8_t* data, size_t n) {
  size_t at = strlen(calls);
  at += (size_t)snprintf(calls + at, sizeof calls - at, "%s(", slot);
  for (size_t i = 0; i < n && at + 3 < sizeof calls; ++i) {
    at += (size_t)snprintf(calls + at, sizeof calls - at, "%02x", data[i]);
  }
  snprintf(calls + at, sizeof calls - at, ")");
}
/* Notes an argument the library handed over, and releases it. */
static inline void note_arg(const char* slot, KestrinBuffer arg) {
  note(slot, arg.data, arg.length);
  drop(arg);
}
/* Appends to `expected` the call the library should have made. */
static inline void expect_call(char* expected, const char* slot, const Bytes* arg) {
  size_t before = strlen(calls);
  note(slot, arg ? arg->bytes : NULL, arg ? arg->n : 0);
  strcat(expected, calls + before);
  calls[before] = 0;
}
/* The calls noted against those expected; a difference is told and counted as a failure. */
static inline void check_calls(const char* expected) {
  if (strcmp(calls, expected) != 0) {
    fprintf(stderr, "calls:    %s\nexpected: %s\n", calls, expected);
    ++failures;
  }
}

#endif
