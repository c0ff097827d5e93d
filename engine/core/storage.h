// Storages shipped with the engine: the standard storage (files under a root directory, with an
// optional segmented mode that maps "<x>-<n>" names to slices of one large file) and the dummy
// storage (moves no data). Public entry points are in brel.h; these are the pieces the engine
// and its tests use directly.
#pragma once

#include <cstdint>
#include <cstdio>

#include "brel.h"

constexpr int kStoragePathMax = 256;  // paths are at most 255 characters

// An open file of the standard storage.
struct StdFileHandle {
  FILE* fp;
  int64_t offset;  // segment base in the file; 0 for a plain file
  uint32_t flags;  // flags given to open
  char name[kStoragePathMax];
  int lastOp;  // 0 none, 1 read, 2 write: an update stream needs a seek between the two
};

extern const StorageOps default_std_storage;
extern const StorageOps default_dummy_storage;

// Segment number in a name: decimal digits after the first "-", or, for a 32-character name
// without "-", from position 28. -1 when there is none (or it does not fit an int).
int get_seg_no(const char* name);

// Byte position of segment segNo: segSize * (segNo - segStartNo), 0 when that difference is
// negative, -1 when the product overflows 64 bits.
int64_t get_seg_offset(int segNo, int segStartNo, int64_t segSize);

// Builds the path of name into out (kStoragePathMax bytes): root "/" name with STORAGE_PLAIN,
// otherwise root "/" (segmented ? fileName : name), writing the "get_filename" trace line.
// 0; -1 when the path would exceed 255 characters; BREL_EINVAL when a name that would become
// part of the path is empty, absolute or has a ".." component (so a peer cannot leave root).
int get_filename(const char* name, uint32_t flags, const StdStorageContext* ctx, char* out);

// True when name is a non-empty relative path without ".." components.
bool StorageNameIsSafe(const char* name);
