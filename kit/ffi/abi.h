/* The C layout shared by every export of both namespaces. */
#ifndef KESTRIN_FFI_ABI_H
#define KESTRIN_FFI_ABI_H

#include <stdint.h>

#if defined(__GNUC__)
#define KESTRIN_API __attribute__((visibility("default")))
#else
#define KESTRIN_API
#endif

/* Every function is declared noexcept for C++ callers but the operations (constructors, methods, free functions and
 * the call-throughs of callback methods): no failure leaves them but through their status, except a thread that the
 * shell's runtime ends inside a callback they call (pthread_exit, cancellation), which unwinds on through them. */
#ifdef __cplusplus
#define KESTRIN_NOEXCEPT noexcept
#else
#define KESTRIN_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint64_t capacity;
  uint64_t length;
  uint8_t *data;
} KestrinBuffer;

typedef struct {
  int32_t length;
  const uint8_t *data;
} KestrinByteView;

typedef struct {
  int8_t code;
  KestrinBuffer error_buffer;
} KestrinCallStatus;

/* Continuation of the asynchronous-call functions; no operation returns a future. */
typedef void (*KestrinFutureContinuation)(uint64_t data, int8_t poll_result);

#ifdef __cplusplus
}
#endif

#endif
