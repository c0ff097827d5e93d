// The QBM resume file: the unfinished part of a receiver's bitmap, kept beside the target file so
// that a later attempt asks only for the missing blocks. All integers are big-endian:
//
//   0  "QBM"            3  version 2         4  length n + 24 (= file length - 12)
//   8  block size (16)  10 six zero bytes    16 file size (signed 64)
//   24 offset (signed 64): byte offset of the block that bit 0 stands for, a multiple of the
//      block size
//   32 n bitmap bytes, most significant bit first
//   32 + n  brel_crc32 of bytes 0 .. 32 + n - 1
//
// A 36-byte file (n = 0) is valid and carries only a resume offset. Every file access goes
// through the transfer's StorageOps with STORAGE_PLAIN. None of these functions locks the list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitmap.h"
#include "brel.h"

constexpr int kQbmNameBufferSize = 4096;  // buffer callers use for GetBitmapFilename
constexpr size_t kQbmHeaderBytes = 32;
constexpr size_t kQbmMinFileBytes = kQbmHeaderBytes + 4;

// Writes the QBM file name of a transfer's file name: ".x.qbm" for "x", and beside the file for a
// name with folders ("sub/.x.qbm" for "sub/x"). BREL_EINVAL when strlen(name) + 6 >=
// bufferLength, else 0.
int GetBitmapFilename(const char* name, char* buffer, int bufferLength);

// Removes the QBM file of the named transfer. BREL_EINVAL when the name is too long, else 0 (the
// removal's own result is not reported).
int DeleteQBMFile(const StorageOps* storage, const char* name);

// A new list built from the QBM file of the named transfer, or nothing (missing, empty, short,
// wrong magic or version, bad CRC, malformed header, no memory); the caller then starts afresh.
BitmapList* LoadQBMFile(const StorageOps* storage, const char* name);

// Fills an empty list (CreateBitmapList(0, 0, 0, 0)) from a whole version-2 file image. 0, or
// BREL_ECHECK (malformed), BREL_ECRC (checksum mismatch), BREL_ENOMEM, BREL_EINVAL (list not
// empty).
int ParseQBMVer2(BitmapList* list, const uint8_t* data, size_t length);

// Writes the list's unfinished part (bytes posFirst .. validLen - 1; the last byte when every
// byte is complete) to the QBM file. 0, or
// BREL_EINVAL (name too long, block size that the 16-bit field cannot hold), BREL_ENOMEM,
// BREL_EIO (open failed, or the write fell short: the file is then removed so that no partial
// file is left behind). Callers save when nothing else changes the list.
int SaveQBMFile(BitmapList* list, const StorageOps* storage, const char* name);
