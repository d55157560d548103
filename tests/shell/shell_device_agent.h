/* A device agent driven from a shell test: the keys of its owner, person and device, its platform's slots, the
 * owner's signed grant, the agent's config, and the frames that ask for a consent and make a call under it.
 * Include "shell_listeners.h" first. */
#ifndef KESTRIN_SHELL_DEVICE_AGENT_H
#define KESTRIN_SHELL_DEVICE_AGENT_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static const char kOwnerSecret[] = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
static const char kDeviceSecret[] = "c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c9";
static const char kDeviceKey[] = "dd308afec5777e13121fa72b9cc1b7cc0139715309b086c960e18fd969774eb8";
static const char kPersonKey[] = "25d1dff95105f5253c4022f628a996ad3a0d95fbf21d468a1b33f8c160d8f517";

static inline void show_prompt_slot(uint64_t handle, KestrinBuffer id, KestrinBuffer prompt, void* result,
                                    KestrinCallStatus* status) {
  two_buffers(handle, id, prompt, result, status);
}
static inline void clip_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle, (void)status;
  *result = text_buffer("clip");
}
static inline void platform_buffer(uint64_t handle, KestrinBuffer b, void* result, KestrinCallStatus* status) {
  (void)handle, (void)result, (void)status;
  drop(b);
}
static inline void no_permissions(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle, (void)status;
  *result = bytes_buffer("\0\0\0\0", 4);
}

/* The platform: a clipboard that holds "clip", no permissions, everything else taken and dropped. */
static inline void register_device_platform(void) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_init_callback_deviceplatform);
  static const KestrinCallbackTable_vesk_client_kit_DevicePlatform platform = {clip_slot, platform_buffer,
                                                                              platform_buffer, no_permissions,
                                                                              free_nothing};
  p_kestrin_ffi_vesk_client_kit_fn_init_callback_deviceplatform(&platform);
}

/* A text as a JSON string's contents: the signed events here hold nothing but quotes to escape. */
static inline void json_escape(const char* text, char* out, size_t size) {
  size_t at = 0;
  for (; *text && at + 2 < size; ++text) {
    if (*text == '"' || *text == '\\') out[at++] = '\\';
    out[at++] = *text;
  }
  out[at] = 0;
}

/* The owner's grant, signed with the owner's key through the library's own signer, escaped into `out`; 0 when the
 * signer failed or the event does not fit (`out` is then empty). */
static inline int signed_grant(char* out, size_t size) {
  LOAD(kestrin_ffi_vesk_client_kit_fn_constructor_devicekey_from_hex);
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_devicekey_signer);
  LOAD(kestrin_ffi_vesk_client_kit_fn_method_nostrsigner_sign_event);
  const long now = (long)time(NULL);
  char event[1024];
  snprintf(event, sizeof event,
           "{\"kind\":30078,\"created_at\":%ld,\"tags\":[[\"purpose\",\"vesk-grant\"],[\"d\",\"grant:g-1\"],"
           "[\"p\",\"%s\"],[\"state\",\"active\"],[\"exp\",\"%ld\"],[\"cap\",\"device.request\"],"
           "[\"cap\",\"device.family:files\"]],\"content\":\"\"}",
           now - 100, kPersonKey, now + 100000);
  KestrinCallStatus st = fresh();
  void* owner = p_kestrin_ffi_vesk_client_kit_fn_constructor_devicekey_from_hex(text_buffer(kOwnerSecret), &st);
  void* signer = p_kestrin_ffi_vesk_client_kit_fn_method_devicekey_signer(owner, &st);
  KestrinBuffer grant = p_kestrin_ffi_vesk_client_kit_fn_method_nostrsigner_sign_event(signer, text_buffer(event), &st);
  char text[1024] = {0};
  const int signed_ok = st.code == 0 && grant.length > 0 && grant.length < sizeof text;
  if (signed_ok) memcpy(text, grant.data, grant.length);
  drop(grant);
  json_escape(text, out, size);
  return signed_ok;
}

/* The agent's config: offline, the person's and the owner's keys, named "Mac", `home` its one root. */
static inline Bytes agent_config(const char* home, const char* state_dir) {
  Bytes config = {{0}, 0};
  put_str(&config, "http://127.0.0.1:9");
  put_str(&config, kPersonKey);
  put_str(&config, "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659"); /* the owner's key */
  put_str(&config, "Mac");
  put_str(&config, home);
  put_be(&config, 0, 4); /* legal_roots */
  put_str(&config, "D");
  put_str(&config, state_dir);
  put_str(&config, "1.0");
  put_str(&config, "linux");
  return config;
}

/* The frame that asks for a search of `home` under the owner's `grant` (request "r1"). */
static inline void consent_request(char* out, size_t size, const char* home, const char* grant) {
  snprintf(out, size,
           "{\"v\":1,\"type\":\"consent_request\",\"request\":{\"request_id\":\"r1\",\"principal_hex\":\"%s\","
           "\"acting_device\":\"%s\",\"acting_name\":\"Mac\",\"requesting_name\":null,\"session\":\"claude7\","
           "\"session_label\":\"Tidy notes\",\"class\":\"owner_interactive\",\"task\":\"t\","
           "\"why_source\":\"task_title\",\"why\":\"find the notes\",\"cap\":\"device.files.search\","
           "\"res\":{\"kind\":\"folder\",\"root\":\"%s\",\"query\":\"a\"},\"ceiling_event_json\":\"%s\"}}",
           kPersonKey, kDeviceKey, home, grant);
}

/* The frame of a search of `home` under `consent`. */
static inline void search_call(char* out, size_t size, const char* call_id, const char* consent, const char* home) {
  snprintf(out, size,
           "{\"v\":1,\"type\":\"call\",\"call_id\":\"%s\",\"consent_id\":\"%s\",\"cap\":\"device.files.search\","
           "\"res\":{\"kind\":\"folder\",\"root\":\"%s\",\"query\":\"a\"},\"session\":\"claude7\",\"task\":\"t\","
           "\"view_as\":false}",
           call_id, consent, home);
}

/* The live consents are a sequence of rows, the first row's first field its consent id: copied into `out` (with
 * its end), 0 when there is none or it does not fit. */
static inline int first_consent_id(KestrinBuffer rows, char* out, size_t size) {
  const uint32_t length = rows.length >= 8 ? (uint32_t)rows.data[4] << 24 | (uint32_t)rows.data[5] << 16 |
                                                 (uint32_t)rows.data[6] << 8 | rows.data[7]
                                           : 0;
  if (length == 0 || length >= size || 8 + length > rows.length) return 0;
  memcpy(out, rows.data + 8, length);
  out[length] = 0;
  return 1;
}

/* An agent's UI that is no row's listener: its slots count nothing and read no handle. */
static inline void ui_prompt(uint64_t handle, KestrinBuffer id, KestrinBuffer prompt, void* result,
                             KestrinCallStatus* status) {
  (void)handle, (void)result, (void)status;
  drop(id);
  drop(prompt);
}
static inline void ui_text(uint64_t handle, KestrinBuffer text, void* result, KestrinCallStatus* status) {
  (void)handle, (void)result, (void)status;
  drop(text);
}
static inline void ui_flag(uint64_t handle, int8_t flag, void* result, KestrinCallStatus* status) {
  (void)handle, (void)flag, (void)result, (void)status;
}

#endif
