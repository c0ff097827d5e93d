/* A host program in plain C11 that sees nothing but brel.h: registers a tiny backend, opens,
 * drives and closes a handle, uses the storages and the digest helpers. Exit status 0 = all good.
 */
#define _POSIX_C_SOURCE 200809L /* mkdtemp, rmdir */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "brel.h"

static int failures = 0;

/* Counts a failure and prints the failing expression instead of aborting, so every later check
   still runs; the do-while(0) wrapper makes the macro act as one statement, even after a bare if. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* A backend object: counts calls and remembers the options it got. */
typedef struct HostBackend {
  int role;
  /* Written only by host_set_opt and echoed back by host_get_opt as the stats bitrate. */
  int32_t maxBitrate;
  /* Set by host_stop; once it is nonzero, host_wait reports incomplete. */
  int stopped;
} HostBackend;

static void* host_open(int role) {
  /* calloc zeroes maxBitrate and stopped, so a fresh backend reports bitrate 0 and a completed
     wait; on allocation failure null becomes the open result. */
  HostBackend* b = calloc(1, sizeof *b);
  if (b)
    b->role = role;
  return b;
}

static int host_close(void* backend) {
  free(backend);
  return SALK_SUCCESS;
}

/* Accepts only the max-bitrate option with exactly four bytes; any other id is reported as not
   found before the value is looked at. */
static int host_set_opt(void* backend, int id, const void* value, int length) {
  HostBackend* b = backend;
  if (id != BREL_OPT_MAX_BITRATE)
    return BREL_ENOTFOUND;
  if (!value || length != (int)sizeof(int32_t))
    return BREL_EINVAL;
  memcpy(&b->maxBitrate, value, sizeof(int32_t));
  return SALK_SUCCESS;
}

static int host_get_opt(void* backend, int id, void* value, int length) {
  HostBackend* b = backend;
  /* Serves only a stats request of exactly sizeof(BrelStats); the struct is zeroed first so only
     bitrate carries data, e.g. after a set of 8000 the caller reads 8000. */
  if (id != BREL_OPT_STATS || length != (int)sizeof(BrelStats))
    return BREL_ENOTFOUND;
  memset(value, 0, sizeof(BrelStats));
  ((BrelStats*)value)->bitrate = (uint32_t)b->maxBitrate;
  return SALK_SUCCESS;
}

static int host_stop(void* backend) {
  ((HostBackend*)backend)->stopped = 1;
  return SALK_SUCCESS;
}

static int host_wait(void* backend) {
  /* Before host_stop the wait reports complete and afterwards incomplete, which check_backend uses
     to see that brel_stopPutFile reached this backend. */
  return ((HostBackend*)backend)->stopped ? BREL_EVENT_INCOMPLETE : BREL_EVENT_COMPLETE;
}

static int host_get_name(void* backend, char* buffer, int length) {
  (void)backend;
  if (!buffer || length <= 0)
    return BREL_EINVAL;
  /* strncpy copies at most length bytes of the fixed name. */
  strncpy(buffer, "report.bin", (size_t)length);
  return SALK_SUCCESS;
}

static void check_backend(void) {
  /* Static storage leaves every op not assigned below as null and keeps the table's address valid
     after this function returns. */
  static BrelBackendOps ops;
  ops.open = host_open;
  ops.close = host_close;
  ops.setOpt = host_set_opt;
  ops.getOpt = host_get_opt;
  ops.stopFile = host_stop;
  ops.wait = host_wait;
  ops.getName = host_get_name;
  CHECK(brel_backend_register(BREL_BACKEND_WS, &ops) == 0);
  /* A second registration under the same backend id must be refused with -2. */
  CHECK(brel_backend_register(BREL_BACKEND_WS, &ops) == -2);

  BrelHandle* h = brel_open(BREL_ROLE_CLIENT, BREL_BACKEND_WS);
  CHECK(h != NULL);
  if (!h)
    return;
  CHECK(brel_get_backend(h) == BREL_BACKEND_WS);
  int32_t rate = 8000;
  /* The value must reach host_set_opt unchanged, because the following getOpt reads it back
     through host_get_opt as the stats bitrate. */
  CHECK(brel_setOpt(h, BREL_OPT_MAX_BITRATE, &rate, sizeof rate) == SALK_SUCCESS);
  BrelStats stats;
  memset(&stats, 0, sizeof stats);
  CHECK(brel_getOpt(h, BREL_OPT_STATS, &stats, sizeof stats) == SALK_SUCCESS);
  CHECK(stats.bitrate == 8000u);
  CHECK(brel_addInterface(h, "eth0") == BREL_ENOSYS); /* empty slot */
  /* Order matters: wait reports complete before the stop and incomplete after it. */
  CHECK(brel_wait(h) == BREL_EVENT_COMPLETE);
  CHECK(brel_stopPutFile(h) == SALK_SUCCESS);
  CHECK(brel_wait(h) == BREL_EVENT_INCOMPLETE);
  CHECK(brel_close(h) == SALK_SUCCESS);
}

static void check_auth(void) {
  /* 40 hex characters plus the terminating zero. */
  char digest[41];
  CHECK(sha1_str("abc", digest) == 0);
  CHECK(strcmp(digest, "a9993e364706816aba3e25717850c26c9cd0d89d") == 0);
  /* With no salt installed, the auth digest can't be generated. */
  CHECK(brel_gen_auth("report.bin", digest) == BREL_EINVAL); /* no salt yet */

  BrelSecrets secrets;
  memset(&secrets, 0, sizeof secrets);
  secrets.authSalt =
      "BwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFCQ0RFRkdI";
  CHECK(brel_setSecrets(&secrets) == SALK_SUCCESS);
  CHECK(brel_hasSecrets(BREL_SECRET_AUTH_SALT) == 1);
  /* Only the auth salt field is set, so asking for all secrets must report 0. */
  CHECK(brel_hasSecrets(BREL_SECRET_ALL) == 0);
  CHECK(brel_gen_auth("report.bin", digest) == 0);
  CHECK(strcmp(digest, "4a7e4b12de1e59096baf7c910a1ac3b2846d86fa") == 0);

  BrelHandle* h = brel_open(BREL_ROLE_SERVER, BREL_BACKEND_WS);
  CHECK(h != NULL);
  if (h) {
    /* The full 40-character digest passes, while a one-character prefix of it is rejected. */
    CHECK(authorize(h, digest, 40) == SALK_SUCCESS);
    CHECK(authorize(h, digest, 1) == BREL_ECHECK);
    CHECK(brel_close(h) == SALK_SUCCESS);
  }
  /* Removes the installed secrets so nothing after this function sees the salt. */
  brel_clearSecrets();
}

static void check_storage(void) {
  char root[] = "/tmp/brel-c-host-XXXXXX";
  /* mkdtemp replaces the six X characters in place, so root then names the directory it created. */
  CHECK(mkdtemp(root) != NULL);
  StdStorageContext ctx;
  memset(&ctx, 0, sizeof ctx);
  /* snprintf truncates to the size of ctx.root and always terminates the string. */
  snprintf(ctx.root, sizeof ctx.root, "%s", root);
  StorageOps* storage = std_storage_new(&ctx);
  CHECK(storage != NULL);
  if (!storage)
    return;
  /* Every storage op takes the storage's user_data as its last argument. */
  void* f = storage->open("host.bin", STORAGE_MODE_WRITE, storage->user_data);
  CHECK(f != NULL);
  CHECK(storage->write(f, "hello", 5, storage->user_data) == 5);
  CHECK(storage->close(f, storage->user_data) == 0);
  int64_t size = 0;
  CHECK(storage->stat("host.bin", 0, &size, storage->user_data) == 0 && size == 5);
  /* A path leading out of the root must not open. */
  CHECK(storage->open("../escape", STORAGE_MODE_WRITE, storage->user_data) == NULL);
  CHECK(storage->remove("host.bin", 0, storage->user_data) == 0);
  std_storage_free(storage);
  /* rmdir can succeed only because host.bin was removed first and the directory is empty. */
  rmdir(root);

  /* The size is above the 32-bit range, so the stat check shows that a 64-bit size passes through
     unchanged. */
  StorageOps* dummy = dummy_storage_new(INT64_C(6000000000));
  CHECK(dummy != NULL);
  if (dummy) {
    CHECK(dummy->stat("x", 0, &size, dummy->user_data) == 0 && size == INT64_C(6000000000));
    dummy_storage_free(dummy);
  }
}

int main(void) {
  int32_t major = 0, minor = 0, patch = 0;
  brel_getVersion(&major, &minor, &patch);
  CHECK(major == 3 && minor == 0 && patch == 8);
  /* Guards that the struct layout this C compiler sees has the expected 136 bytes. */
  CHECK(sizeof(BrelStats) == 136);
  CHECK(strcmp(brel_strerror(BREL_EINVAL), "invalid argument") == 0);
  brel_setLogLevel(1);
  brel_setLogFile(stdout);
  /* This host brings its own backend and needs no built-in transport, so it registers it
     directly instead of calling brel_global_init. */
  check_backend();
  check_auth();
  check_storage();
  /* Detaches stdout from logging before the program returns. */
  brel_setLogFile(NULL);
  if (failures == 0)
    printf("c_host: all checks passed\n");
  /* Any failed check gives exit status 1. */
  return failures == 0 ? 0 : 1;
}
