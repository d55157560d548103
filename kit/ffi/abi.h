/* The C layout shared by every export of both namespaces. */
#ifndef KESTRIN_FFI_ABI_H
#define KESTRIN_FFI_ABI_H

#include <stdint.h>

#if defined(__GNUC__)
#define KESTRIN_API __attribute__((visibility("default")))
#else
#define KESTRIN_API
#endif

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
