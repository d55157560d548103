/* Acts as an app shell for the recovery media: dlopen and the generated headers only. Part one writes a restore
 * stick as a shell's StickWriter does (a plain file stands in for the disk): it lists one target, grants access,
 * streams PatchedImage into the target in reads of 8 MiB while reporting through StickProgress, flushes, reads
 * back and compares the SHA-256 with stick_composed_sha256; the target must equal a `dd conv=notrunc` copy of the
 * record laid over the image. Part two offers a temporary folder as a volume through an InstallerHost and copies
 * both installers from the scripted server (argv[2], on 127.0.0.1), told through an OfferNotify. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kestrin_core.h"
#include "peer_server.h"
#include "shell_buffers.h"

/* Reads a big-endian number, the order put_be writes: the bytes 0, 0, 0, 31 at width 4 give 31.
   The caller makes sure that `width` bytes are there; above 8 the first ones would be shifted out. */
static uint64_t get_be(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

/* The first line a shell command prints, in `out`; its exit status. */
static int run(const char* command, char* out, size_t size) {
  /* The status is the one pclose gives, so 0 means the command ran and succeeded, and -1 also
     stands for a pipe that could not be opened. `out` may be NULL when the status is enough; a
     command that prints nothing leaves it empty. */
  FILE* p = popen(command, "r");
  if (!p) return -1;
  if (out) {
    out[0] = 0;
    if (!fgets(out, (int)size, p)) out[0] = 0;
    out[strcspn(out, "\n")] = 0;
  }
  char sink[256];
  /* The rest of the output is read and thrown away, so that a command with more to say is not cut
     off by a closed pipe and its status stays its own. */
  while (fgets(sink, sizeof sink, p)) {
  }
  return pclose(p);
}

/* ---- part one: the stick */

#define STEP (8u << 20)
static char dir[256];
static char image[300], target_path[300];
/* The encoded patch, kept as plain bytes because a buffer handed to the library or to the writer
   is used up: the hash and the write each get a new buffer made from these. */
static uint8_t patch_bytes[8192];
static size_t patch_len;
static int64_t image_bytes;

typedef struct {
  float seen[64];
  int n;
} Fractions;
static Fractions fractions;

static void progress_slot(uint64_t handle, float fraction, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  /* Reports past the 64th are not kept, and n then stays at 64. */
  if (fractions.n < 64) fractions.seen[fractions.n++] = fraction;
}
static void free_progress(uint64_t handle) { (void)handle; }
static const KestrinCallbackTable_kestrin_core_StickProgress progress_table = {progress_slot, free_progress};

static void targets_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  Bytes b = {{0}, 0};
  /* A list is a 4-byte count and then its records. This one record holds two strings, the size in
     8 bytes and a flag byte; stick_part cuts the count off to get the target alone. */
  put_be(&b, 1, 4);
  put_str(&b, "file-disk");
  put_str(&b, "Test stick");
  put_be(&b, (uint64_t)image_bytes, 8);
  put_be(&b, 1, 1);
  *result = MAKE(b);
}

static int access_asked;
static void access_slot(uint64_t handle, KestrinBuffer target, int8_t* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  ++access_asked;
  /* A string is led by its length in 4 bytes, so the target's first string starts at offset 4; 9
     is the length of "file-disk". */
  CHECK(target.length > 8 && memcmp(target.data + 4, "file-disk", 9) == 0);
  drop(target);
  *result = 1;
}

/* write_slot's signature is fixed by the callback table, so it reaches the library through these
   pointers. stick_part fills them in before it calls the writer. */
static void* (*open_image)(KestrinBuffer, KestrinBuffer, KestrinCallStatus*);
static KestrinBuffer (*read_image)(void*, uint32_t, KestrinCallStatus*);
static void* (*clone_image)(void*, KestrinCallStatus*);
static void (*free_image)(void*, KestrinCallStatus*);
static KestrinBuffer (*composed_sha256)(KestrinBuffer, KestrinBuffer, KestrinCallStatus*);

/* The writer: zero the target, stream the patched image into it, flush, read back, compare. */
static void write_slot(uint64_t handle, KestrinBuffer target, KestrinBuffer image_path, int64_t bytes,
                       KestrinBuffer sha256, void* progress, KestrinBuffer patch, KestrinBuffer* result,
                       KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  drop(target);
  char path[300];
  /* Buffers carry a length and no closing zero, hence the "%.*s"; the text is copied out before
     its buffer is dropped. */
  snprintf(path, sizeof path, "%.*s", (int)image_path.length, (const char*)image_path.data);
  drop(image_path);
  char wanted[65];
  snprintf(wanted, sizeof wanted, "%.*s", (int)sha256.length, (const char*)sha256.data);
  drop(sha256);
  const uint64_t progress_handle = (uint64_t)(uintptr_t)progress;

  FILE* out = fopen(target_path, "wb");
  CHECK(out != NULL);
  if (!out) return;
  /* Opening with "wb" emptied the file; this stretches it to its full size with zeroes while the
     stream stays at offset 0. */
  CHECK(ftruncate(fileno(out), bytes) == 0); /* erased: zeroes */
  KestrinCallStatus st = fresh();
  /* The patch goes over to the image here, which is why it is not dropped like the other
     arguments. */
  void* reader = open_image(text_buffer(path), patch, &st);
  CHECK(st.code == 0 && reader != NULL);
  int64_t done = 0;
  /* The limit keeps a reader that never reports its end from looping for ever. The 20 MiB image
     needs three reads with data and a fourth that comes back empty. */
  for (int rounds = 0; rounds < 1000; ++rounds) {
    /* A method call takes over the handle it is given, so every read gets a clone; the reader
       itself is freed once, after the loop. */
    KestrinBuffer chunk = read_image(clone_image(reader, &st), STEP, &st);
    CHECK(st.code == 0 && chunk.length >= 4);
    /* A chunk is a 4-byte length and then the data. For this image the lengths are 8388608,
       8388608, 4194304 and then 0, which marks the end. */
    const uint32_t n = (uint32_t)get_be(chunk.data, 4);
    CHECK(n <= STEP && chunk.length == 4 + n);
    if (n > 0) CHECK(fwrite(chunk.data + 4, 1, n, out) == n);
    drop(chunk);
    if (n == 0) break;
    done += n;
    /* Divided as doubles and narrowed last: 8388608 of 20971520 gives 0.4, then 0.8, and at the
       end done equals bytes, so the last report is exactly 1, as stick_part demands. */
    progress_table.progress(progress_handle, (float)((double)done / (double)bytes), NULL, &st);
  }
  free_image(reader, &st);
  /* The read-back is done by another process, which cannot see what still sits in the stream's
     buffer. As the file already has its full length, unwritten data would read as zeroes and not
     as a short file. */
  CHECK(fflush(out) == 0 && fsync(fileno(out)) == 0);
  fclose(out);
  CHECK(done == bytes);

  char command[700], got[128];
  snprintf(command, sizeof command, "sha256sum '%s'", target_path);
  run(command, got, sizeof got);
  /* sha256sum prints 64 hex digits and then the file name, so the comparison stops after 64. */
  const int same = strncmp(got, wanted, 64) == 0;
  *result = bytes_buffer(same ? "\0" : "\1", 1); /* none: written and checked */
}
static void free_writer(uint64_t handle) { (void)handle; }

static void stick_part(void) {
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_stickprogress);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_stickwriter);
  LOAD(kestrin_ffi_kestrin_core_fn_func_stick_new_seed);
  LOAD(kestrin_ffi_kestrin_core_fn_func_stick_public_hex);
  LOAD(kestrin_ffi_kestrin_core_fn_func_stick_record);
  LOAD(kestrin_ffi_kestrin_core_fn_func_stick_patch_for);
  LOAD(kestrin_ffi_kestrin_core_fn_func_stick_composed_sha256);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_patchedimage_open);
  LOAD(kestrin_ffi_kestrin_core_fn_method_patchedimage_read);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_patchedimage);
  LOAD(kestrin_ffi_kestrin_core_fn_free_patchedimage);
  /* LOAD's pointers are local to this function; write_slot needs these five, or may be reached
     only once they are set. */
  open_image = p_kestrin_ffi_kestrin_core_fn_constructor_patchedimage_open;
  read_image = p_kestrin_ffi_kestrin_core_fn_method_patchedimage_read;
  clone_image = p_kestrin_ffi_kestrin_core_fn_clone_patchedimage;
  free_image = p_kestrin_ffi_kestrin_core_fn_free_patchedimage;
  composed_sha256 = p_kestrin_ffi_kestrin_core_fn_func_stick_composed_sha256;
  p_kestrin_ffi_kestrin_core_fn_init_callback_stickprogress(&progress_table);
  static const KestrinCallbackTable_kestrin_core_StickWriter writer = {targets_slot, access_slot, write_slot,
                                                                       free_writer};
  p_kestrin_ffi_kestrin_core_fn_init_callback_stickwriter(&writer);

  /* A 20 MiB image of random bytes with an empty VESKCFG partition of 1 MiB at sector 2048. */
  snprintf(image, sizeof image, "%s/image.img", dir);
  snprintf(target_path, sizeof target_path, "%s/stick.img", dir);
  char command[2048];
  /* The order matters: the random bytes come first, then the partition table, then zeroes over the
     first partition, which would otherwise hold random data. Without notrunc, dd would cut the
     image off at the end of its own output, 2 MiB in. */
  snprintf(command, sizeof command,
           "head -c 20971520 /dev/urandom > '%s' && sgdisk -n 1:2048:+1M -c 1:VESKCFG -n 2:0:0 -c 2:root '%s' "
           ">/dev/null && dd if=/dev/zero of='%s' bs=512 seek=2048 count=2048 conv=notrunc status=none",
           image, image, image);
  CHECK(run(command, NULL, 0) == 0);
  /* The same number as in the head command above. targets_slot reports it as the disk's size, so
     it is set before the writer is asked for its targets. */
  image_bytes = 20971520;

  KestrinCallStatus st = fresh();
  KestrinBuffer seed = p_kestrin_ffi_kestrin_core_fn_func_stick_new_seed(&st);
  /* A byte array comes with its length in front: 4 bytes that say 32, then the 32 bytes of the
     seed. */
  CHECK(st.code == 0 && seed.length == 36 && get_be(seed.data, 4) == 32);
  uint8_t seed_bytes[36];
  /* The call below takes the seed's buffer, and stick_record needs the same seed later, so the
     bytes are copied first, length included. */
  memcpy(seed_bytes, seed.data, 36);
  KestrinBuffer pub = p_kestrin_ffi_kestrin_core_fn_func_stick_public_hex(seed, &st);
  CHECK(st.code == 0 && pub.length == 64);
  drop(pub);

  /* 31 bytes: a typed InvalidInput. */
  uint8_t short_seed[35] = {0, 0, 0, 31};
  KestrinBuffer none = p_kestrin_ffi_kestrin_core_fn_func_stick_public_hex(bytes_buffer(short_seed, 35), &st);
  CHECK(none.length == 0);
  static const char why[] = "the stick seed must be 32 bytes";
  /* The error is a 4-byte variant number, here 1, four more bytes, and the message from offset 8.
     The message has 31 characters, so the buffer must be 39 long. */
  CHECK(st.code == 1 && st.error_buffer.length == 8 + strlen(why) && get_be(st.error_buffer.data, 4) == 1 &&
        memcmp(st.error_buffer.data + 8, why, strlen(why)) == 0);
  drop(st.error_buffer);
  /* A new status, so that the checks below cannot read the failure provoked here. */
  st = fresh();

  KestrinBuffer record = p_kestrin_ffi_kestrin_core_fn_func_stick_record(
      bytes_buffer(seed_bytes, 36), text_buffer("{\"content\":\"\",\"kind\":27303}"), &st);
  CHECK(st.code == 0 && record.length > 4);
  const size_t record_len = record.length - 4;
  uint8_t record_bytes[4096];
  CHECK(record_len <= sizeof record_bytes);
  /* The record's buffer is given to stick_patch_for next. This copy, without the 4-byte length, is
     what dd later lays over the reference image. */
  memcpy(record_bytes, record.data + 4, record_len);
  KestrinBuffer patch = p_kestrin_ffi_kestrin_core_fn_func_stick_patch_for(text_buffer(image), record, &st);
  /* The patch is optional, so a byte 1 for "present" leads, followed by the offset in 8 bytes, the
     record's length in 4 and the record: 13 bytes more than the record. The offset, 2048 * 512 =
     1048576, is the first byte of the VESKCFG partition. */
  CHECK(st.code == 0 && patch.length == 1 + 8 + 4 + record_len && patch.data[0] == 1);
  CHECK(get_be(patch.data + 1, 8) == 2048 * 512);
  patch_len = patch.length;
  memcpy(patch_bytes, patch.data, patch.length);
  drop(patch);

  KestrinBuffer sha = composed_sha256(text_buffer(image), bytes_buffer(patch_bytes, patch_len), &st);
  CHECK(st.code == 0 && sha.length == 64);
  char composed[65];
  snprintf(composed, sizeof composed, "%.*s", (int)sha.length, (const char*)sha.data);
  drop(sha);

  /* The shell's steps, through the writer's entries. */
  KestrinBuffer listed = {0, 0, NULL};
  writer.targets(7, &listed, &st);
  CHECK(listed.length > 4 && get_be(listed.data, 4) == 1);
  int8_t granted = 0;
  /* Skipping the 4-byte count leaves the single target. access_slot and write_slot both drop the
     target they receive, so each gets a buffer of its own and `listed` is dropped after the
     second. */
  writer.request_access(7, bytes_buffer(listed.data + 4, listed.length - 4), &granted, &st);
  CHECK(granted == 1 && access_asked == 1);
  KestrinBuffer outcome = {0, 0, NULL};
  /* The 9 is a handle dressed as a pointer: write_slot turns it back into a number and never
     follows it. */
  writer.write(7, bytes_buffer(listed.data + 4, listed.length - 4), text_buffer(image), image_bytes,
               text_buffer(composed), (void*)(uintptr_t)9, bytes_buffer(patch_bytes, patch_len), &outcome, &st);
  drop(listed);
  CHECK(outcome.length == 1 && outcome.data[0] == 0);
  drop(outcome);

  /* Every fraction as reported: rising, one per 8 MiB at least, ending at exactly 1. */
  CHECK(fractions.n == 3);
  for (int i = 1; i < fractions.n; ++i) CHECK(fractions.seen[i] > fractions.seen[i - 1]);
  CHECK(fractions.n > 0 && fractions.seen[fractions.n - 1] == 1.0f);

  /* The target is the image with the record laid over it by dd. */
  char record_file[300], reference[300];
  snprintf(record_file, sizeof record_file, "%s/record.bin", dir);
  snprintf(reference, sizeof reference, "%s/reference.img", dir);
  FILE* f = fopen(record_file, "wb");
  CHECK(f && fwrite(record_bytes, 1, record_len, f) == record_len);
  if (f) fclose(f);
  /* The reference is built without the library, so a wrong offset or a damaged record in
     PatchedImage shows up as a difference. notrunc keeps the image's bytes behind the record. */
  snprintf(command, sizeof command,
           "cp '%s' '%s' && dd if='%s' of='%s' bs=512 seek=2048 conv=notrunc status=none && cmp -s '%s' '%s'", image,
           reference, record_file, reference, reference, target_path);
  CHECK(run(command, NULL, 0) == 0);
}

/* ---- part two: the installer offer */

static char mount_dir[300];
static int notified;
static char note_title[128], note_body[256];
static int frees[8];
static void free_handle(uint64_t handle) {
  if (handle < 8) ++frees[handle];
}

static void volumes_slot(uint64_t handle, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  /* Laid out like the list in targets_slot: a count of 1, three strings, a flag byte and an 8-byte
     number, here -1, which is written as eight bytes of 255. mount_dir is read at the time of the
     call, so offer_part sets it before the offerer exists. */
  Bytes b = {{0}, 0};
  put_be(&b, 1, 4);
  put_str(&b, "0A1B-2C3D");
  put_str(&b, "USB DISK");
  put_str(&b, mount_dir);
  put_be(&b, 1, 1);
  put_be(&b, (uint64_t)-1, 8);
  *result = MAKE(b);
}

static void notify_slot(uint64_t handle, KestrinBuffer title, KestrinBuffer body, void* result,
                        KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  ++notified;
  /* The texts are copied because both buffers are dropped below; offer_part compares the copies
     once the copying is done. */
  snprintf(note_title, sizeof note_title, "%.*s", (int)title.length, (const char*)title.data);
  snprintf(note_body, sizeof note_body, "%.*s", (int)body.length, (const char*)body.data);
  drop(title);
  drop(body);
}

static void get_slot(uint64_t handle, KestrinBuffer key, KestrinBuffer* result, KestrinCallStatus* status) {
  (void)handle;
  (void)status;
  /* Whatever the key, the answer is the single byte 0, an absent value. put_slot keeps nothing, so
     the offerer finds no stored preference. */
  drop(key);
  *result = bytes_buffer("\0", 1);
}
static void put_slot(uint64_t handle, KestrinBuffer key, KestrinBuffer value, void* result, KestrinCallStatus* status) {
  (void)handle;
  (void)result;
  (void)status;
  drop(key);
  drop(value);
}

static void script(const char* path, const char* body) {
  char request[4096], escaped[2048];
  size_t o = 0;
  /* The body travels inside a JSON string, so a quote or a backslash gets a backslash before it:
     url="x" becomes url=\"x\". Line breaks are not escaped, so a body must not hold one. The bound
     leaves room for an escaped pair and the closing zero. */
  for (const char* c = body; *c && o + 2 < sizeof escaped; ++c) {
    if (*c == '"' || *c == '\\') escaped[o++] = '\\';
    escaped[o++] = *c;
  }
  escaped[o] = 0;
  snprintf(request, sizeof request, "{\"method\":\"GET\",\"path\":\"%s\",\"answers\":[{\"body\":\"%s\"}]}", path,
           escaped);
  CHECK(strstr(peer_body(peer_request("PUT", "/_peer/script", request)), "\"ok\":true") != NULL);
}

static void sha_of(const char* text, char out[65]) {
  char command[512];
  /* printf %s adds no line break, so the hash covers exactly the text. The text sits in single
     quotes and must not contain one. */
  snprintf(command, sizeof command, "printf %%s '%s' | sha256sum", text);
  char line[128];
  run(command, line, sizeof line);
  snprintf(out, 65, "%.64s", line);
}

/* The state's variant number (1 Idle, 2 Offered, 3 Copying, 4 Done, 5 Failed). */
static int32_t state_of(void* offerer, KestrinBuffer (*state)(void*, KestrinCallStatus*),
                        void* (*clone)(void*, KestrinCallStatus*)) {
  KestrinCallStatus st = fresh();
  KestrinBuffer b = state(clone(offerer, &st), &st);
  /* The variant leads the encoded state in 4 bytes, and whatever follows is ignored. A buffer too
     short to hold it gives -1, which matches no state. */
  const int32_t variant = b.length >= 4 ? (int32_t)get_be(b.data, 4) : -1;
  drop(b);
  return variant;
}

static void offer_part(void) {
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_installerhost);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_offernotify);
  LOAD(kestrin_ffi_kestrin_core_fn_init_callback_keyvaluestore);
  LOAD(kestrin_ffi_kestrin_core_fn_func_instance_parse);
  LOAD(kestrin_ffi_kestrin_core_fn_func_instance_select);
  LOAD(kestrin_ffi_kestrin_core_fn_constructor_installerofferer_new);
  LOAD(kestrin_ffi_kestrin_core_fn_clone_installerofferer);
  LOAD(kestrin_ffi_kestrin_core_fn_free_installerofferer);
  LOAD(kestrin_ffi_kestrin_core_fn_method_installerofferer_tick);
  LOAD(kestrin_ffi_kestrin_core_fn_method_installerofferer_state);
  LOAD(kestrin_ffi_kestrin_core_fn_method_installerofferer_copy);
  LOAD(kestrin_ffi_kestrin_core_fn_method_installerofferer_stop);
  static const KestrinCallbackTable_kestrin_core_InstallerHost host = {volumes_slot, free_handle};
  static const KestrinCallbackTable_kestrin_core_OfferNotify notify = {notify_slot, free_handle};
  static const KestrinCallbackTable_kestrin_core_KeyValueStore prefs = {get_slot, put_slot, free_handle};
  p_kestrin_ffi_kestrin_core_fn_init_callback_installerhost(&host);
  p_kestrin_ffi_kestrin_core_fn_init_callback_offernotify(&notify);
  p_kestrin_ffi_kestrin_core_fn_init_callback_keyvaluestore(&prefs);

  /* The feeds and both installers on the scripted server, reached as the current instance's installers base. */
  char base[64], text[1024], mac_sha[65], apk_sha[65];
  snprintf(base, sizeof base, "http://127.0.0.1:%d", peer_port);
  /* The hashes come first because the feeds below quote them. The same two texts are served as the
     installers and compared with the copied files at the end, so they must change together, along
     with the feed's length of 19 for the mac text. */
  sha_of("mac installer bytes", mac_sha);
  sha_of("android installer bytes", apk_sha);
  snprintf(text, sizeof text,
           "<rss><enclosure url=\"%s/vesk-kestrin-mac/vesk-kestrin-mac-2.dmg\" vesk:sha256=\"%s\" length=\"19\"/></rss>",
           base, mac_sha);
  script("/vesk-kestrin-mac/appcast.xml", text);
  snprintf(text, sizeof text,
           "{\"packages\":{\"net.vesk.kestrin.native\":{\"versions\":[{\"manifest\":{\"versionCode\":5},"
           "\"file\":{\"name\":\"/vesk-kestrin-native-5.apk\",\"sha256\":\"%s\"}}]}}}",
           apk_sha);
  script("/vesk-kestrin-native/index-v2.json", text);
  script("/vesk-kestrin-mac/vesk-kestrin-mac-2.dmg", "mac installer bytes");
  script("/vesk-kestrin-native/vesk-kestrin-native-5.apk", "android installer bytes");
  snprintf(text, sizeof text, "{\"api\":\"%s\",\"installers_base\":\"%s\"}", base, base);
  KestrinCallStatus st = fresh();
  KestrinBuffer manifest = p_kestrin_ffi_kestrin_core_fn_func_instance_parse(text_buffer(text), &st);
  CHECK(st.code == 0);
  /* Selecting takes over the manifest's buffer. It has to happen before the tick, since the
     selected instance is what leads the offerer to the scripted server. */
  p_kestrin_ffi_kestrin_core_fn_func_instance_select(manifest, &st);
  CHECK(st.code == 0);

  snprintf(mount_dir, sizeof mount_dir, "%s/volume", dir);
  CHECK(mkdir(mount_dir, 0700) == 0);
  char storage[300];
  snprintf(storage, sizeof storage, "%s/storage", dir);
  Bytes with_notify = {{0}, 0};
  /* An optional callback is a byte 1 and then its handle in 8 bytes, here 3; the handles 1 and 2
     go to the constructor as plain numbers. */
  put_be(&with_notify, 1, 1);
  put_be(&with_notify, 3, 8);
  void* offerer = p_kestrin_ffi_kestrin_core_fn_constructor_installerofferer_new(
      1, 2, text_buffer(storage), MAKE(with_notify), &st);
  CHECK(st.code == 0 && offerer != NULL);
/* Each use makes a new clone for the method to take over, leaving `offerer` itself valid until it
   is freed at the end. */
#define OFFERER p_kestrin_ffi_kestrin_core_fn_clone_installerofferer(offerer, &st)
  KestrinBuffer (*state)(void*, KestrinCallStatus*) = p_kestrin_ffi_kestrin_core_fn_method_installerofferer_state;
  void* (*clone)(void*, KestrinCallStatus*) = p_kestrin_ffi_kestrin_core_fn_clone_installerofferer;

  CHECK(state_of(offerer, state, clone) == 1);
  p_kestrin_ffi_kestrin_core_fn_method_installerofferer_tick(OFFERER, &st);
  /* The state is checked with no wait, so the tick must have found the volume and the installers
     by the time it returns. The copy below is polled instead. */
  CHECK(state_of(offerer, state, clone) == 2);
  p_kestrin_ffi_kestrin_core_fn_method_installerofferer_copy(OFFERER, &st);
  int32_t now = 3;
  /* Waits up to 400 * 25 ms = 10 s, and leaves at the first state that is not Copying, so a
     failure shows at once. It also means the offerer must have left Offered by the first look, 25
     ms after the call. */
  for (int i = 0; i < 400 && now == 3; ++i) {
    struct timespec pause = {0, 25 * 1000 * 1000};
    nanosleep(&pause, NULL);
    now = state_of(offerer, state, clone);
  }
  CHECK(now == 4);
  CHECK(notified == 1 && strcmp(note_title, "Installers copied") == 0 &&
        strcmp(note_body, "VESK Kestrin installers are on USB DISK.") == 0);
  char command[2048];
  /* cmp reads the expected text from the pipe and fails on a differing byte or length; of
     installers.json only the existence is tested. */
  snprintf(command, sizeof command,
           "cd '%s/VESK Kestrin installers' && printf %%s 'mac installer bytes' | cmp -s - vesk-kestrin-mac-2.dmg && "
           "printf %%s 'android installer bytes' | cmp -s - vesk-kestrin-native-5.apk && test -f installers.json",
           mount_dir);
  CHECK(run(command, NULL, 0) == 0);
  p_kestrin_ffi_kestrin_core_fn_method_installerofferer_stop(OFFERER, &st);
  /* The free call gets the original handle and not a clone, so nothing may use `offerer` after it. */
  p_kestrin_ffi_kestrin_core_fn_free_installerofferer(offerer, &st);
  CHECK(st.code == 0);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s libkestrin_core.so api_server.js\n", argv[0]);
    return 2;
  }
  snprintf(dir, sizeof dir, "/tmp/kestrin-media-XXXXXX");
  /* mkdtemp writes the name it chose into `dir`, so this comes before any path is built from it. */
  if (!mkdtemp(dir)) return 1;
  /* The server script is passed first and the library second, the reverse of the command line. A
     status other than 0 becomes the test's own exit status. */
  int started = peer_and_library_start(argv[2], argv[1]);
  if (started != 0) return started;
  /* Needs the library open, and comes before both parts because they make and drop buffers
     throughout. */
  load_buffer_functions();

  stick_part();
  offer_part();

  char command[400];
  snprintf(command, sizeof command, "rm -rf '%s'", dir);
  run(command, NULL, 0);
  /* Every pointer into the library is dead from here on, so both parts must be finished with their
     objects and buffers. */
  dlclose(lib);
  peer_stop();
  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
