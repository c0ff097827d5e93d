/*
 * brel.h - the node file-transfer engine: the one public header (plain C11).
 *
 * Conventions
 *  1. Prefix. Exported functions are named brel_<verb> (brel_open, brel_setOpt). A few helpers
 *     keep their historical names: sha1_str, authorize, std_storage_*, dummy_storage_*.
 *  2. Handles. A BrelHandle is created by brel_open or brel_accept and released by a successful
 *     brel_close. Applications treat it as opaque: its layout is shown only so that backends and
 *     the authorization path can build temporary handles with brel_backend_init/brel_backend_set.
 *  3. Errors. Every operation returns a signed 32-bit status: 0 (SALK_SUCCESS) on success,
 *     otherwise one of the negative BREL_E* codes below (brel_strerror names them). Functions that
 *     create objects return the object, or NULL on failure. Nothing else crosses this surface:
 *     no exceptions, no errno contract.
 *  4. Ownership.
 *     - The engine owns handles, sessions, bitmaps, I/O buffers and cipher contexts, and frees
 *       them in brel_close. A handle whose close failed stays valid; the caller may retry.
 *     - The caller owns the StorageOps record it passes to brel_setCallbacks (the engine copies
 *       it) and every buffer it passes in. A storage made by std_storage_new/dummy_storage_new is
 *       freed by the caller with std_storage_free/dummy_storage_free after the handle is closed.
 *     - Strings passed in are read during the call only.
 *  5. Threads. Call brel_global_init once, before anything else. One thread runs a transfer
 *     (brel_putFile/brel_getFile/brel_wait); brel_stopPutFile, brel_getOpt and brel_getLastError
 *     may be called from another thread meanwhile. brel_close must not race any other call on
 *     the same handle.
 *  6. Engine settings. The authentication salt, the key-derivation texts and the default key
 *     material are supplied by the host with brel_setSecrets; operations that need a missing
 *     setting fail with BREL_EINVAL. The engine never logs them.
 *  7. Units. Rates are bits per second in options and statistics; sizes and offsets are 64-bit.
 */
#ifndef BREL_H
#define BREL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(__GNUC__) || defined(__clang__)
#define BREL_EXPORT __attribute__((visibility("default")))
#else
#define BREL_EXPORT
#endif

#ifdef __cplusplus
#define BREL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define BREL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- Version ---------------------------------------------------------------------------- */

#define BREL_VERSION_MAJOR 3
#define BREL_VERSION_MINOR 0
#define BREL_VERSION_PATCH 8

/* ---- Status codes ----------------------------------------------------------------------- */

#define SALK_SUCCESS 0
#define BREL_EINVAL (-500)    /* invalid argument: null pointer, bad length, size or value */
#define BREL_ENET (-499)      /* connection lost: no usable channel, send failure, peer reset */
#define BREL_ENOMEM (-498)    /* out of memory, fixed table full, thread could not start */
#define BREL_ESOCK (-497)     /* socket failure */
#define BREL_EIFACE (-496)    /* socket could not be tied to the named interface or port */
#define BREL_ESTALE (-495)    /* acknowledgement older than the last one processed */
#define BREL_EPROTO (-494)    /* malformed packet or handshake, or a reply for another file */
#define BREL_ENOTFOUND (-493) /* not found or not supported (unknown option, missing source) */
#define BREL_ESTOPPED (-490)  /* stopped locally (brel_stopPutFile) or by the peer's FIN */
#define BREL_EBUSY (-486)     /* already done or in that state; server at its session limit */
#define BREL_EBIND (-485)     /* binding the socket to the given address and port failed */
#define BREL_EIO (-484)       /* storage failure: target file could not be created or written */
#define BREL_ETIMEOUT (-483)  /* handshake or keep-alive timeout */
#define BREL_ECHECK (-482)    /* a length or authentication check failed */
#define BREL_ECRC (-480)      /* checksum mismatch in a resume file */
#define BREL_EAUTH (-479)     /* the server's authorization callback refused the transfer */
#define BREL_ERANGE (-478)    /* bitmap range outside the file */
#define BREL_ENOSYS                                                            \
  (-477) /* no handle, no backend object, operation absent, value out of range \
          */
/* The peer refused the handshake; the remote code travels in the handshake's status byte. */
#define BREL_EREMOTE (-400)          /* another reason (remote code 3, 6 or unknown) */
#define BREL_EREMOTE_NOTFOUND (-399) /* its source file was not found (remote code 1) */
#define BREL_EREMOTE_IO (-398)       /* it could not create or write the file (remote code 2) */
#define BREL_EREMOTE_BUSY (-397)     /* busy (remote code 4) */
#define BREL_EREMOTE_AUTH (-396)     /* authorization denied (remote code 5) */

/* Text for a status code ("unknown status" for codes this engine never returns). */
BREL_EXPORT const char* brel_strerror(int code);

/* ---- Roles, backends, end events ------------------------------------------------------- */

#define BREL_ROLE_CLIENT 0 /* initiates transfers */
#define BREL_ROLE_SERVER 1 /* binds, listens and accepts */

#define BREL_BACKEND_UDP 0
#define BREL_BACKEND_WS 1
#define BREL_BACKEND_COUNT 2

#define BREL_EVENT_NONE 0       /* never returned by a completed brel_wait */
#define BREL_EVENT_COMPLETE 1   /* the whole file arrived or was acknowledged */
#define BREL_EVENT_INCOMPLETE 2 /* ended without completing: error, timeout, stop */

/* ---- Storage operations record --------------------------------------------------------- */

/* Flags given to the storage: the low four bits are the open mode, plus STORAGE_PLAIN. */
#define STORAGE_MODE_MASK 0x0Fu
#define STORAGE_MODE_READ 0u  /* read an existing file */
#define STORAGE_MODE_WRITE 1u /* write, creating or truncating */
#define STORAGE_MODE_RDWR 2u  /* read and write an existing file */
#define STORAGE_PLAIN 0x100u  /* the name is a plain file name, never a segment of a larger file */

/* Seek origins. */
#define STORAGE_SEEK_SET 0
#define STORAGE_SEEK_CUR 1
#define STORAGE_SEEK_END 2

/*
 * Every file access of a transfer goes through this record; the engine passes user_data as the
 * last argument of each call. Offsets and sizes are 64-bit; for a segment of a larger file they
 * are relative to the segment's start.
 */
typedef struct StorageOps {
  /* 0 on success (also when the file exists already), -1 on failure. */
  int (*create)(const char* name, int64_t size, uint32_t flags, void* ctx);
  /* 0 on success, -1 on failure. */
  int (*remove)(const char* name, uint32_t flags, void* ctx);
  /* 0 and *size on success, -1 on failure. */
  int (*stat)(const char* name, uint32_t flags, int64_t* size, void* ctx);
  /* An opaque file handle, or NULL on failure. */
  void* (*open)(const char* name, uint32_t flags, void* ctx);
  /* 0. */
  int (*close)(void* handle, void* ctx);
  /* Bytes read (fewer at end of file), -1 for an absent handle. */
  int (*read)(void* handle, void* buffer, uint32_t length, void* ctx);
  /* Bytes written, -1 for an absent handle. */
  int (*write)(void* handle, const void* data, uint32_t length, void* ctx);
  /* origin: STORAGE_SEEK_*. 0 on success, -1 on failure. */
  int (*seek)(void* handle, int64_t offset, int origin, void* ctx);
  /* Bytes read at offset, -1 for an absent handle. */
  int (*read_at)(void* handle, int64_t offset, void* buffer, uint32_t length, void* ctx);
  /* Bytes written at offset, -1 for an absent handle. */
  int (*write_at)(void* handle, int64_t offset, const void* data, uint32_t length, void* ctx);
  void* user_data;
} StorageOps;

BREL_STATIC_ASSERT(sizeof(StorageOps) == 11 * sizeof(void*), "StorageOps is eleven words");

/* Context of the standard storage: files under root, optionally segments of one file. */
typedef struct StdStorageContext {
  char root[256];     /* directory under which all files lie */
  int32_t segmented;  /* non-zero: names are segments ("<x>-<n>") of the one file fileName */
  char fileName[256]; /* the file that holds all segments (segmented mode) */
  int32_t mode;       /* permission bits applied to fileName by std_storage_free; 0 = as is */
  int64_t fileSize;   /* size of the whole file (segmented mode) */
  int64_t segSize;    /* size of every segment but the last */
  int32_t segStartNo; /* number of the first segment */
  int32_t segCount;   /* number of segments */
} StdStorageContext;

/*
 * Standard storage: maps names to files under root. Names containing ".." components or starting
 * with "/" are refused (the operation fails), so a peer's file name cannot leave root.
 * Returns a new record holding a copy of *param, or NULL. Free with std_storage_free.
 */
BREL_EXPORT StorageOps* std_storage_new(const StdStorageContext* param);
/* Copies *param into the storage's context. -1 when either pointer is NULL, else 0. */
BREL_EXPORT int std_storage_set(StorageOps* storage, const StdStorageContext* param);
/* Applies mode (segmented storages) and frees the storage. NULL is ignored. */
BREL_EXPORT void std_storage_free(StorageOps* storage);
/* Dummy storage: moves no data; stat reports size. Measures the network path alone. */
BREL_EXPORT StorageOps* dummy_storage_new(int64_t size);
BREL_EXPORT void dummy_storage_free(StorageOps* storage);

/* ---- Options (brel_setOpt / brel_getOpt: value by address, length in bytes) ------------ */

#define BREL_OPT_MAX_BITRATE 0 /* int32, bits per second: sending-rate ceiling */
#define BREL_OPT_BITRATE 1     /* int32, bits per second: rate to start sending at */
#define BREL_OPT_STATS 4       /* BrelStats (get) */
#define BREL_OPT_BLOCK_SIZE 5  /* int32: payload bytes per data packet */
#define BREL_OPT_ENCRYPT 6     /* int32, 0..5: encryption type */
#define BREL_OPT_MTU 7         /* int32: 1052 -> block 980, 1024 -> 992, other -> 1316 */
#define BREL_OPT_AUTH 8        /* BrelAuthData: authentication data a client sends */
#define BREL_OPT_AUTHORIZE 9   /* the BrelAuthorizeFn pointer itself, not its address */
#define BREL_OPT_IO_BLOCKS 11  /* int32 >= 0: packets per storage I/O block (default 128) */

#define BREL_AUTH_DATA_MAX 128

/* Value of BREL_OPT_AUTH: 128 data bytes followed by their count (1..128). */
typedef struct BrelAuthData {
  unsigned char data[BREL_AUTH_DATA_MAX];
  int32_t length;
} BrelAuthData;

BREL_STATIC_ASSERT(sizeof(BrelAuthData) == 132, "BrelAuthData is 132 bytes");

/* Statistics record (BREL_OPT_STATS). The engine reads ifName, then zeroes all 136 bytes. */
typedef struct BrelStats {
  char ifName[84];      /* in: UDP client interface whose channel is wanted; "" = all */
  uint32_t bitrate;     /* bits per second over the selected channels' last one-second window */
  int32_t state;        /* session state */
  uint8_t reserved[20]; /* zero */
  int64_t bytesDone;    /* bytes of the file that are complete */
  int64_t bytesMoved;   /* payload bytes sent or received so far, repeats included */
  int64_t bytesWritten; /* payload bytes of newly written blocks (receiver); 0 on a sender */
} BrelStats;

BREL_STATIC_ASSERT(sizeof(BrelStats) == 136, "BrelStats is 136 bytes");
BREL_STATIC_ASSERT(offsetof(BrelStats, bitrate) == 84, "BrelStats.bitrate at 84");
BREL_STATIC_ASSERT(offsetof(BrelStats, state) == 88, "BrelStats.state at 88");
BREL_STATIC_ASSERT(offsetof(BrelStats, bytesDone) == 112, "BrelStats.bytesDone at 112");
BREL_STATIC_ASSERT(offsetof(BrelStats, bytesMoved) == 120, "BrelStats.bytesMoved at 120");
BREL_STATIC_ASSERT(offsetof(BrelStats, bytesWritten) == 128, "BrelStats.bytesWritten at 128");

/* ---- Handles, callbacks and the backend interface ------------------------------------- */

typedef struct BrelBackendOps BrelBackendOps;

typedef struct BrelHandle {
  int32_t backendType;       /* BREL_BACKEND_UDP or BREL_BACKEND_WS */
  void* backend;             /* the backend's own object */
  const BrelBackendOps* ops; /* that backend's operations table */
} BrelHandle;

/*
 * Authorization callback (BREL_OPT_AUTHORIZE, server handles). handle is temporary, valid only
 * during the call; brel_getName on it gives the requested file name. authData holds the
 * client's BREL_OPT_AUTH bytes (authLength 0..128). Return 0 to accept, anything else refuses.
 */
typedef int (*BrelAuthorizeFn)(BrelHandle* handle, const void* authData, int authLength);

/* Notifier codes. */
#define BREL_NOTIFY_SLOW_STORAGE 4 /* *value = measured write speed, bytes per second */

/* Notifier (brel_registNotifier, UDP): session is the transfer's backend object. */
typedef void (*BrelNotifier)(void* session, int code, const int32_t* value, void* context);

/*
 * Operations table of a backend: 17 slots in this order. Every operation but open takes the
 * backend object first. A NULL slot makes the matching brel_ call return BREL_ENOSYS.
 */
struct BrelBackendOps {
  void* (*open)(int role);
  int (*close)(void* backend);
  int (*setCallbacks)(void* backend, const StorageOps* storage);
  int (*addInterface)(void* backend, const char* name);
  int (*addInterface2)(void* backend, const char* name, uint16_t port);
  int (*bind)(void* backend, const char* address, uint16_t port);
  int (*listen)(void* backend, int maxSessions);
  void* (*accept)(void* backend, int64_t timeoutUsec);
  int (*putFile)(void* backend, const char* address, uint16_t port, const char* fileName,
                 int64_t offset, int64_t fileSize);
  int (*getFile)(void* backend, const char* address, uint16_t port, const char* fileName);
  int (*setOpt)(void* backend, int id, const void* value, int length);
  int (*getOpt)(void* backend, int id, void* value, int length);
  int (*stopFile)(void* backend);
  int (*getName)(void* backend, char* buffer, int length);
  int (*getLastError)(void* backend);
  int (*wait)(void* backend);
  int (*registNotifier)(void* backend, BrelNotifier fn, void* context);
};

BREL_STATIC_ASSERT(sizeof(struct BrelBackendOps) == 17 * sizeof(void*), "17 operation slots");

/* ---- Lifecycle ------------------------------------------------------------------------- */

/* Once per process, before any other call: registers the built-in backends, sets up ciphers. */
BREL_EXPORT void brel_global_init(void);
/* Fills registry slot index (0..1). -1: ops NULL or index > 1; -2: slot taken; 0: stored. */
BREL_EXPORT int brel_backend_register(uint32_t index, const BrelBackendOps* ops);
/* Zeroes a caller-provided handle; returns it (NULL for NULL). */
BREL_EXPORT BrelHandle* brel_backend_init(BrelHandle* handle);
/* Stores backend, type and the registry's table for type. BREL_EINVAL: NULL handle, bad type. */
BREL_EXPORT int brel_backend_set(BrelHandle* handle, void* backend, int type);

/* Opens a handle (role BREL_ROLE_*, type BREL_BACKEND_*), or NULL (reason in the log). */
BREL_EXPORT BrelHandle* brel_open(int role, int type);
/* Closes the backend object; frees the handle only when the result is 0. */
BREL_EXPORT int brel_close(BrelHandle* handle);
/* Waits up to timeoutUsec microseconds for an incoming transfer; its new handle, or NULL. */
BREL_EXPORT BrelHandle* brel_accept(BrelHandle* handle, int64_t timeoutUsec);

/* ---- Forwarding functions: BREL_ENOSYS for a NULL handle, table or slot ---------------- */

BREL_EXPORT int brel_setCallbacks(BrelHandle* handle, const StorageOps* storage);
BREL_EXPORT int brel_addInterface(BrelHandle* handle, const char* name);
BREL_EXPORT int brel_addInterface2(BrelHandle* handle, const char* name, uint16_t port);
BREL_EXPORT int brel_bind(BrelHandle* handle, const char* address, uint16_t port);
BREL_EXPORT int brel_listen(BrelHandle* handle, int maxSessions);
/* Upload; runs the whole transfer. offset is ignored; fileSize <= 0 asks the storage. */
BREL_EXPORT int brel_putFile(BrelHandle* handle, const char* address, uint16_t port,
                             const char* fileName, int64_t offset, int64_t fileSize);
/* Download; runs the whole transfer. */
BREL_EXPORT int brel_getFile(BrelHandle* handle, const char* address, uint16_t port,
                             const char* fileName);
BREL_EXPORT int brel_setOpt(BrelHandle* handle, int id, const void* value, int length);
BREL_EXPORT int brel_getOpt(BrelHandle* handle, int id, void* value, int length);
/* Stops an upload or a download alike. */
BREL_EXPORT int brel_stopPutFile(BrelHandle* handle);
/* BREL_EVENT_COMPLETE or BREL_EVENT_INCOMPLETE, or a negative status. */
BREL_EXPORT int brel_wait(BrelHandle* handle);
BREL_EXPORT int brel_registNotifier(BrelHandle* handle, BrelNotifier fn, void* context);
/* Copies the transfer's file name (terminated only when shorter than length). */
BREL_EXPORT int brel_getName(BrelHandle* handle, char* buffer, int length);
/* The transfer's last error code, 0 if none. */
BREL_EXPORT int brel_getLastError(BrelHandle* handle);

/* ---- Other functions ------------------------------------------------------------------- */

/* The handle's backend type, or BREL_EINVAL for NULL. */
BREL_EXPORT int brel_get_backend(const BrelHandle* handle);
/* Stores 3, 0, 8 through the non-NULL pointers. */
BREL_EXPORT void brel_getVersion(int32_t* major, int32_t* minor, int32_t* patch);
/* Log level 0 (silent) .. 4 (debug); other values are ignored. Starts at 0. */
BREL_EXPORT void brel_setLogLevel(int level);
/* Log stream (flushed after each line); NULL restores standard error. Not closed by the engine. */
BREL_EXPORT void brel_setLogFile(FILE* stream);

/* SHA-1 of the NUL-terminated input as 40 lowercase hex digits and a NUL (output: 41 bytes).
   0, or -1 for a NULL pointer. */
BREL_EXPORT int sha1_str(const char* input, char* output);
/* Peer-authentication digest: sha1_str(sha1_str(input) ":" salt) into output (41 bytes).
   -1 for a NULL pointer, BREL_EINVAL when the salt is not set, else 0. */
BREL_EXPORT int brel_gen_auth(const char* input, char* output);
/*
 * Derives session key material from the file name. Types 1, 2, 5: key[0..15] = MD5(fileName
 * followed by the key-derivation text); iv (>= 64 bytes) = the IV text, zero-filled to byte 62.
 * Types 0, 3: nothing written, 0. Type 4, other types, NULL or empty fileName: BREL_EINVAL.
 */
BREL_EXPORT int brel_generate_encrypt_key(int type, const char* fileName, unsigned char* key,
                                          unsigned char* iv);
/*
 * Standard authorization callback: accepts when authData is brel_gen_auth(requested file name),
 * 40 characters, optionally followed by its NUL (authLength 40 or 41). BREL_EINVAL for a NULL
 * pointer or authLength outside 1..128; BREL_ECHECK for any other mismatch.
 */
BREL_EXPORT int authorize(BrelHandle* handle, const void* authData, int authLength);

/* ---- Engine settings (host-supplied secrets) ------------------------------------------- */

#define BREL_AUTH_SALT_LEN 88   /* Base64 text, same on every interoperating node */
#define BREL_KEY_TEXT_LEN 48    /* key-derivation text */
#define BREL_IV_TEXT_LEN 16     /* IV text of derived key material */
#define BREL_DEFAULT_KEY_LEN 15 /* default key text */
#define BREL_DEFAULT_IV_LEN 14  /* default IV text */

#define BREL_SECRET_AUTH_SALT 0x01u
#define BREL_SECRET_KEY_TEXT 0x02u
#define BREL_SECRET_IV_TEXT 0x04u
#define BREL_SECRET_DEFAULT_KEY 0x08u
#define BREL_SECRET_DEFAULT_IV 0x10u
#define BREL_SECRET_ALL 0x1Fu

/* NUL-terminated texts of exactly the lengths above; a NULL member leaves that setting as is. */
typedef struct BrelSecrets {
  const char* authSalt;
  const char* keyText;
  const char* ivText;
  const char* defaultKey;
  const char* defaultIv;
} BrelSecrets;

/* Sets the given settings (copied). BREL_EINVAL, changing nothing, when secrets is NULL or any
   given text has the wrong length. */
BREL_EXPORT int brel_setSecrets(const BrelSecrets* secrets);
/* 1 when every setting named in mask (BREL_SECRET_*) is set, else 0. */
BREL_EXPORT int brel_hasSecrets(uint32_t mask);
/* Wipes and forgets every setting. */
BREL_EXPORT void brel_clearSecrets(void);

#ifdef __cplusplus
}
#endif

#endif /* BREL_H */
