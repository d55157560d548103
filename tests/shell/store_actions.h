/* What the store's shell tests share: a token source that always answers, and the Select action. Include after
 * shell_buffers.h. */
#pragma once

static inline void token(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  *result = text_buffer("token");
}
static inline void no_free(uint64_t handle) { (void)handle; }

static KestrinBuffer select_action(const char* session) {
  Bytes b = {{0}, 0};
  put_be(&b, 1, 4); /* Select */
  put_be(&b, 1, 1);
  put_str(&b, session);
  put_be(&b, 0, 1); /* write_focus */
  return MAKE(b);
}
