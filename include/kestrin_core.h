/* The kestrin_core namespace of libkestrin_core.
 * Generated from the export declarations by scripts/exportgen.py. Do not edit. */
#ifndef KESTRIN_FFI_KESTRIN_CORE_H
#define KESTRIN_FFI_KESTRIN_CORE_H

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

#ifdef __cplusplus
extern "C" {
#endif

uint32_t kestrin_ffi_kestrin_core_contract_version(void) KESTRIN_NOEXCEPT;
KestrinBuffer kestrin_ffi_kestrin_core_buffer_alloc(uint64_t size, KestrinCallStatus *status) KESTRIN_NOEXCEPT;
KestrinBuffer kestrin_ffi_kestrin_core_buffer_from_bytes(KestrinByteView bytes, KestrinCallStatus *status) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_buffer_free(KestrinBuffer buffer, KestrinCallStatus *status) KESTRIN_NOEXCEPT;
KestrinBuffer kestrin_ffi_kestrin_core_buffer_reserve(KestrinBuffer buffer, uint64_t additional, KestrinCallStatus *status) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_poll_u8(uint64_t handle, KestrinFutureContinuation continuation, uint64_t data) KESTRIN_NOEXCEPT;
uint8_t kestrin_ffi_kestrin_core_future_complete_u8(uint64_t handle, KestrinCallStatus *status) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_cancel_u8(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_free_u8(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_poll_i8(uint64_t handle, KestrinFutureContinuation continuation, uint64_t data) KESTRIN_NOEXCEPT;
int8_t kestrin_ffi_kestrin_core_future_complete_i8(uint64_t handle, KestrinCallStatus *status) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_cancel_i8(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_free_i8(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_poll_u16(uint64_t handle, KestrinFutureContinuation continuation, uint64_t data) KESTRIN_NOEXCEPT;
uint16_t kestrin_ffi_kestrin_core_future_complete_u16(uint64_t handle, KestrinCallStatus *status) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_cancel_u16(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_free_u16(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_poll_i16(uint64_t handle, KestrinFutureContinuation continuation, uint64_t data) KESTRIN_NOEXCEPT;
int16_t kestrin_ffi_kestrin_core_future_complete_i16(uint64_t handle, KestrinCallStatus *status) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_cancel_i16(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_free_i16(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_poll_u32(uint64_t handle, KestrinFutureContinuation continuation, uint64_t data) KESTRIN_NOEXCEPT;
uint32_t kestrin_ffi_kestrin_core_future_complete_u32(uint64_t handle, KestrinCallStatus *status) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_cancel_u32(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_free_u32(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_poll_i32(uint64_t handle, KestrinFutureContinuation continuation, uint64_t data) KESTRIN_NOEXCEPT;
int32_t kestrin_ffi_kestrin_core_future_complete_i32(uint64_t handle, KestrinCallStatus *status) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_cancel_i32(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_free_i32(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_poll_u64(uint64_t handle, KestrinFutureContinuation continuation, uint64_t data) KESTRIN_NOEXCEPT;
uint64_t kestrin_ffi_kestrin_core_future_complete_u64(uint64_t handle, KestrinCallStatus *status) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_cancel_u64(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_free_u64(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_poll_i64(uint64_t handle, KestrinFutureContinuation continuation, uint64_t data) KESTRIN_NOEXCEPT;
int64_t kestrin_ffi_kestrin_core_future_complete_i64(uint64_t handle, KestrinCallStatus *status) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_cancel_i64(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_free_i64(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_poll_f32(uint64_t handle, KestrinFutureContinuation continuation, uint64_t data) KESTRIN_NOEXCEPT;
float kestrin_ffi_kestrin_core_future_complete_f32(uint64_t handle, KestrinCallStatus *status) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_cancel_f32(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_free_f32(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_poll_f64(uint64_t handle, KestrinFutureContinuation continuation, uint64_t data) KESTRIN_NOEXCEPT;
double kestrin_ffi_kestrin_core_future_complete_f64(uint64_t handle, KestrinCallStatus *status) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_cancel_f64(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_free_f64(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_poll_pointer(uint64_t handle, KestrinFutureContinuation continuation, uint64_t data) KESTRIN_NOEXCEPT;
void * kestrin_ffi_kestrin_core_future_complete_pointer(uint64_t handle, KestrinCallStatus *status) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_cancel_pointer(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_free_pointer(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_poll_buffer(uint64_t handle, KestrinFutureContinuation continuation, uint64_t data) KESTRIN_NOEXCEPT;
KestrinBuffer kestrin_ffi_kestrin_core_future_complete_buffer(uint64_t handle, KestrinCallStatus *status) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_cancel_buffer(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_free_buffer(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_poll_void(uint64_t handle, KestrinFutureContinuation continuation, uint64_t data) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_complete_void(uint64_t handle, KestrinCallStatus *status) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_cancel_void(uint64_t handle) KESTRIN_NOEXCEPT;
void kestrin_ffi_kestrin_core_future_free_void(uint64_t handle) KESTRIN_NOEXCEPT;
extern const KestrinByteView kestrin_ffi_kestrin_core_meta_namespace;

extern const KestrinByteView kestrin_ffi_kestrin_core_meta_error_kestrinerror;

#ifdef __cplusplus
}
#endif

#endif /* KESTRIN_FFI_KESTRIN_CORE_H */
