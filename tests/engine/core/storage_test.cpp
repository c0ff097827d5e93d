// The standard storage (plain and segmented), its path rules, and the dummy storage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "storage.h"
#include "test_support.h"

namespace {

using brel_test::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr int64_t kGiB = 1024ll * 1024 * 1024;

// The temporary stream truncates the file, writes and closes at the end of the statement, so the
// content is on disk when the call returns.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns -1 when the path does not exist, which the tests use as an existence check.
int64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// A standard storage over a scratch directory; segment layout set per test.
class StdStorageTest : public ::testing::Test {
 protected:
  // Each test starts with a plain storage rooted at its own scratch directory.
  void SetUp() override { Make(StdStorageContext{}); }
  void TearDown() override { std_storage_free(storage_); }

  // The root is always the scratch directory. The previous storage is freed before the new one is
  // made, and std_storage_free accepts the null pointer of the first call.
  void Make(StdStorageContext ctx) {
    std::snprintf(ctx.root, sizeof ctx.root, "%s", dir_.path().c_str());
    std_storage_free(storage_);
    storage_ = std_storage_new(&ctx);
    ASSERT_NE(storage_, nullptr);
  }

  // Maps segment names onto the single file fileName: segCount segments numbered from segStart,
  // each segSize bytes, within fileSize in all.
  void Segmented(const char* fileName, int64_t segSize, int segStart, int segCount,
                 int64_t fileSize, int mode = 0) {
    StdStorageContext ctx{};
    ctx.segmented = 1;
    std::snprintf(ctx.fileName, sizeof ctx.fileName, "%s", fileName);
    ctx.segSize = segSize;
    ctx.segStartNo = segStart;
    ctx.segCount = segCount;
    ctx.fileSize = fileSize;
    ctx.mode = mode;
    Make(ctx);
  }

  // The ops are plain function pointers that take the context as their last argument, so these
  // helpers pass storage_->user_data on each call.
  void* Open(const char* name, uint32_t flags) {
    return storage_->open(name, flags, storage_->user_data);
  }
  int Close(void* h) { return storage_->close(h, storage_->user_data); }
  int64_t Stat(const char* name, uint32_t flags = 0) {
    int64_t size = -1;
    // A failed stat yields -1 instead of the untouched size.
    return storage_->stat(name, flags, &size, storage_->user_data) == 0 ? size : -1;
  }

  TempDir dir_;
  StorageOps* storage_ = nullptr;
};

struct SegNoCase {
  const char* name;
  int expected;
};

TEST(GetSegNo, ReadsTheNumberAfterTheFirstDashOrAtPosition28) {
  // The number follows the first dash, with leading blanks and a sign accepted. A 32-character
  // name without a dash is read from position 28. Anything that does not parse or does not fit an
  // int gives -1.
  const SegNoCase cases[] = {
      {"f1-7", 7},
      {"f1-x", -1},
      {"0123456789abcdef0123456789ab0012", 12},  // 32 characters, no dash
      {"0123456789abcdef0123456789abxxxx", -1},
      {"abc", -1},
      {"a- 5", 5},  // leading blanks skipped
      {"a-+3", 3},
      {"a--2", -2},
      {"a-4-9", 4},           // first dash wins
      {"a-99999999999", -1},  // does not fit an int
  };
  for (const SegNoCase& c : cases) EXPECT_EQ(get_seg_no(c.name), c.expected) << c.name;
  EXPECT_EQ(get_seg_no(nullptr), -1);
}

TEST(GetSegOffset, SixtyFourBitPositions) {
  // The position is (segment number - start) * segment size: (3 - 1) * 100 = 200, and 5 * 3 GiB =
  // 15 GiB, which needs 64 bits. A number before the start gives 0, and a product that overflows
  // gives -1.
  EXPECT_EQ(get_seg_offset(3, 1, 100), 200);
  EXPECT_EQ(get_seg_offset(0, 1, 100), 0);  // before the first segment
  EXPECT_EQ(get_seg_offset(5, 0, 3 * kGiB), 15 * kGiB);
  EXPECT_EQ(get_seg_offset(2147483647, 0, 8 * kGiB), -1);  // overflow is refused
}

struct NameCase {
  const char* name;
  bool safe;
};

TEST(StorageNames, PeerNamesCannotLeaveTheRoot) {
  const NameCase cases[] = {
      {"file.bin", true},   {"dir/file.bin", true}, {".file.bin.qbm", true}, {"..a", true},
      {"a..b", true},       {"./a", true},          {"..", false},           {"../x", false},
      {"a/../../b", false}, {"a/..", false},        {"/etc/passwd", false},  {"", false},
  };
  // A name is refused when empty, absolute, or containing .. as a whole path component. Dots
  // inside a component, as in ..a or a..b, are allowed.
  for (const NameCase& c : cases) EXPECT_EQ(StorageNameIsSafe(c.name), c.safe) << c.name;
  EXPECT_FALSE(StorageNameIsSafe(nullptr));
}

// A name that escapes the root fails create, remove, stat and open, and an absolute path fails
// open. The refusal is logged, and the file outside the storage keeps its content.
TEST_F(StdStorageTest, UnsafeNamesFailEveryOperation) {
  WriteFile(dir_.File("victim"), "keep");
  const char* name = "../victim";
  int64_t size = 0;
  CaptureStderr();
  EXPECT_EQ(storage_->create(name, 10, 0, storage_->user_data), -1);
  EXPECT_EQ(storage_->remove(name, STORAGE_PLAIN, storage_->user_data), -1);
  EXPECT_EQ(storage_->stat(name, 0, &size, storage_->user_data), -1);
  EXPECT_EQ(Open(name, STORAGE_MODE_READ), nullptr);
  EXPECT_EQ(Open("/etc/hostname", STORAGE_MODE_READ), nullptr);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("refused name outside the storage root: ../victim"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_.File("victim")), "keep");
}

TEST_F(StdStorageTest, PathLongerThan255CharactersFails) {
  // The name is sized so that root, separator and name together exceed 255 characters, and path
  // building then fails.
  std::string name(300 - dir_.path().size(), 'n');
  char path[kStoragePathMax];
  StdStorageContext ctx{};
  std::snprintf(ctx.root, sizeof ctx.root, "%s", dir_.path().c_str());
  EXPECT_EQ(get_filename(name.c_str(), STORAGE_PLAIN, &ctx, path), -1);
  EXPECT_EQ(Open(name.c_str(), STORAGE_MODE_WRITE | STORAGE_PLAIN), nullptr);
}

TEST_F(StdStorageTest, CreateReservesTheSizeAndLeavesAnExistingFileAlone) {
  // Create reserves the full requested size on a new file and leaves an existing file's content as
  // it was.
  EXPECT_EQ(storage_->create("new.bin", 4096, 0, storage_->user_data), 0);
  EXPECT_EQ(SizeOf(dir_.File("new.bin")), 4096);

  WriteFile(dir_.File("old.bin"), "content");
  EXPECT_EQ(storage_->create("old.bin", 4096, 0, storage_->user_data), 0);
  EXPECT_EQ(ReadFile(dir_.File("old.bin")), "content");
}

TEST_F(StdStorageTest, PlainFileRoundTrip) {
  void* h = Open("plain.bin", STORAGE_MODE_WRITE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(storage_->write(h, "hello world", 11, storage_->user_data), 11);
  // write_at replaces bytes 6-10 without growing the 11-byte file.
  EXPECT_EQ(storage_->write_at(h, 6, "WORLD", 5, storage_->user_data), 5);
  EXPECT_EQ(Close(h), 0);
  EXPECT_EQ(Stat("plain.bin"), 11);

  h = Open("plain.bin", STORAGE_MODE_READ);
  ASSERT_NE(h, nullptr);
  char buf[16] = {};
  EXPECT_EQ(storage_->seek(h, 6, STORAGE_SEEK_SET, storage_->user_data), 0);
  EXPECT_EQ(storage_->read(h, buf, 16, storage_->user_data), 5);  // short at end of file
  EXPECT_EQ(std::string(buf, 5), "WORLD");
  // read_at reads from its own position regardless of where the stream stands.
  EXPECT_EQ(storage_->read_at(h, 0, buf, 5, storage_->user_data), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(Close(h), 0);

  EXPECT_EQ(storage_->remove("plain.bin", 0, storage_->user_data), 0);
  EXPECT_EQ(SizeOf(dir_.File("plain.bin")), -1);
  CaptureStderr();
  // Removing a file that is already gone fails and logs errno 2, the POSIX value for a missing
  // file.
  EXPECT_EQ(storage_->remove("plain.bin", 0, storage_->user_data), -1);
  EXPECT_NE(GetCapturedStderr().find("errno:2\n"), std::string::npos);
}

TEST_F(StdStorageTest, ReadWriteStreamSwitchesDirectionSafely) {
  WriteFile(dir_.File("rw.bin"), "0123456789");
  void* h = Open("rw.bin", STORAGE_MODE_RDWR);
  ASSERT_NE(h, nullptr);
  char buf[4] = {};
  // Reads and writes on one read-write handle must share a single position, which the final file
  // content confirms.
  EXPECT_EQ(storage_->read(h, buf, 3, storage_->user_data), 3);
  EXPECT_EQ(storage_->write(h, "abc", 3, storage_->user_data), 3);  // at position 3
  EXPECT_EQ(storage_->read(h, buf, 2, storage_->user_data), 2);     // at position 6
  EXPECT_EQ(std::string(buf, 2), "67");
  Close(h);
  EXPECT_EQ(ReadFile(dir_.File("rw.bin")), "012abc6789");
}

TEST_F(StdStorageTest, OpenWithAnUnknownModeFails) {
  CaptureStderr();
  // Mode 3 is not a known mode, so the open fails with a log naming the full path. Read and
  // read-write opens do not create a missing file.
  EXPECT_EQ(Open("x.bin", 3), nullptr);
  std::string expected = "open " + dir_.File("x.bin") + " with mode:3 failed\n";
  EXPECT_NE(GetCapturedStderr().find(expected), std::string::npos);
  EXPECT_EQ(Open("missing.bin", STORAGE_MODE_READ), nullptr);
  EXPECT_EQ(Open("missing.bin", STORAGE_MODE_RDWR), nullptr);
}

TEST_F(StdStorageTest, MissingHandleOrStreamIsRefused) {
  char buf[4];
  // Without a handle, every data call returns -1, while closing null succeeds; a stat of a missing
  // file also fails.
  EXPECT_EQ(storage_->read(nullptr, buf, 4, storage_->user_data), -1);
  EXPECT_EQ(storage_->write(nullptr, buf, 4, storage_->user_data), -1);
  EXPECT_EQ(storage_->seek(nullptr, 0, 0, storage_->user_data), -1);
  EXPECT_EQ(storage_->read_at(nullptr, 0, buf, 4, storage_->user_data), -1);
  EXPECT_EQ(storage_->write_at(nullptr, 0, buf, 4, storage_->user_data), -1);
  EXPECT_EQ(Close(nullptr), 0);
  EXPECT_EQ(Stat("missing.bin"), -1);
}

TEST_F(StdStorageTest, SegmentsMapIntoTheOneFile) {
  // Three 100-byte segments numbered from 1 cover a 250-byte file, and creating any one segment
  // reserves the whole file.
  Segmented("big.dat", 100, 1, 3, 250);
  EXPECT_EQ(storage_->create("big-2", 0, 0, storage_->user_data), 0);
  EXPECT_EQ(SizeOf(dir_.File("big.dat")), 250);  // reserved at the whole file's size

  // The last segment holds 250 - 2 * 100 = 50 bytes; the earlier ones hold the full segment size.
  EXPECT_EQ(Stat("big-3"), 50);  // the last of several segments
  EXPECT_EQ(Stat("big-1"), 100);
  EXPECT_EQ(Stat("big-2"), 100);

  void* h = Open("big-3", STORAGE_MODE_RDWR);
  ASSERT_NE(h, nullptr);
  // Segment 3 starts at (3 - 1) * 100 = 200, and every position on the handle, seeks included, is
  // relative to that start.
  EXPECT_EQ(static_cast<StdFileHandle*>(h)->offset, 200);
  EXPECT_EQ(storage_->write(h, "xyz", 3, storage_->user_data), 3);       // at 200
  EXPECT_EQ(storage_->write_at(h, 10, "Q", 1, storage_->user_data), 1);  // at 210
  char buf[3];
  EXPECT_EQ(storage_->seek(h, 0, STORAGE_SEEK_SET, storage_->user_data), 0);
  EXPECT_EQ(storage_->read(h, buf, 3, storage_->user_data), 3);
  EXPECT_EQ(std::string(buf, 3), "xyz");
  Close(h);
  std::string content = ReadFile(dir_.File("big.dat"));
  ASSERT_EQ(content.size(), 250u);
  EXPECT_EQ(content.substr(200, 3), "xyz");
  EXPECT_EQ(content[210], 'Q');
}

TEST_F(StdStorageTest, SingleSegmentStatGivesTheSegmentSize) {
  // With one segment, stat returns the segment size of 100, not the 250 of the file.
  Segmented("one.dat", 100, 5, 1, 250);
  EXPECT_EQ(Stat("one-5"), 100);
}

TEST_F(StdStorageTest, PlainNamesBypassSegmentsWithoutTrace) {
  Segmented("big.dat", 100, 1, 3, 250);
  CaptureStderr();
  // With STORAGE_PLAIN the name is a path of its own, starting at offset 0, and no segment mapping
  // is logged. A segment name without the flag logs the file it maps to.
  void* h = Open(".big-2.qbm", STORAGE_MODE_WRITE | STORAGE_PLAIN);
  std::string err = GetCapturedStderr();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(static_cast<StdFileHandle*>(h)->offset, 0);
  Close(h);
  EXPECT_GE(SizeOf(dir_.File(".big-2.qbm")), 0);
  EXPECT_EQ(err.find("get_filename"), std::string::npos);

  CaptureStderr();
  EXPECT_EQ(Stat("big-1"), 100);
  EXPECT_NE(GetCapturedStderr().find("StdStorage, get_filename: " + dir_.File("big.dat") + "\n"),
            std::string::npos);
}

// Positions and sizes beyond 4 GiB: a sparse file stands in for a large transfer.
TEST_F(StdStorageTest, SegmentsBeyondFourGiB) {
  // 3 GiB segments cover 10 GiB, so huge-3 starts at 6 GiB. A write at 100 there makes the sparse
  // file 6 GiB + 104 bytes long, and the last segment holds what remains after three full ones.
  Segmented("huge.dat", 3 * kGiB, 1, 4, 10 * kGiB);
  WriteFile(dir_.File("huge.dat"), "");
  void* h = Open("huge-3", STORAGE_MODE_RDWR);  // starts at 6 GiB
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(storage_->write_at(h, 100, "tail", 4, storage_->user_data), 4);
  char buf[4] = {};
  EXPECT_EQ(storage_->read_at(h, 100, buf, 4, storage_->user_data), 4);
  EXPECT_EQ(std::string(buf, 4), "tail");
  Close(h);
  EXPECT_EQ(Stat("huge.dat", STORAGE_PLAIN), 6 * kGiB + 104);
  EXPECT_EQ(Stat("huge-4"), kGiB);  // 10 GiB - 9 GiB
  EXPECT_EQ(Stat("huge-2"), 3 * kGiB);
}

TEST_F(StdStorageTest, FreeAppliesTheModeToTheAssembledFile) {
  // The mode given in the context, 0640, is set on the assembled file when the storage is freed,
  // replacing the 0600 set here.
  Segmented("perm.dat", 100, 1, 1, 100, 0640);
  WriteFile(dir_.File("perm.dat"), "x");
  chmod(dir_.File("perm.dat").c_str(), 0600);
  std_storage_free(storage_);
  storage_ = nullptr;
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("perm.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(StdStorage, SetCopiesTheContextAndRejectsMissingPointers) {
  StdStorageContext first{};
  std::strcpy(first.root, "/first");
  StorageOps* storage = std_storage_new(&first);
  ASSERT_NE(storage, nullptr);
  StdStorageContext second{};
  std::strcpy(second.root, "/second");
  second.segSize = 42;
  // Set copies the new context into the one user_data points to; a null storage or null context
  // gives -1.
  EXPECT_EQ(std_storage_set(storage, &second), 0);
  auto* ctx = static_cast<StdStorageContext*>(storage->user_data);
  EXPECT_STREQ(ctx->root, "/second");
  EXPECT_EQ(ctx->segSize, 42);
  EXPECT_EQ(std_storage_set(nullptr, &second), -1);
  EXPECT_EQ(std_storage_set(storage, nullptr), -1);
  std_storage_free(storage);
  std_storage_free(nullptr);
}

TEST(DummyStorage, MovesNoDataAndReportsItsSize) {
  // The dummy storage reports the size it was made with and accepts every call. Reads report the
  // full count but leave the buffer untouched, and positions past the size are accepted.
  StorageOps* storage = dummy_storage_new(5 * kGiB);
  ASSERT_NE(storage, nullptr);
  void* ctx = storage->user_data;
  int64_t size = 0;
  EXPECT_EQ(storage->stat("any", 0, &size, ctx), 0);
  EXPECT_EQ(size, 5 * kGiB);
  void* h = storage->open("any", STORAGE_MODE_READ, ctx);
  EXPECT_NE(h, nullptr);
  char buf[1000];
  std::memset(buf, 0x7E, sizeof buf);
  EXPECT_EQ(storage->read(h, buf, 1000, ctx), 1000);
  EXPECT_EQ(storage->read_at(h, 6 * kGiB, buf, 1000, ctx), 1000);
  for (char c : buf) ASSERT_EQ(c, 0x7E);  // untouched
  EXPECT_EQ(storage->write(h, buf, 10, ctx), 10);
  EXPECT_EQ(storage->write_at(h, 6 * kGiB, buf, 10, ctx), 10);
  EXPECT_EQ(storage->seek(h, 6 * kGiB, STORAGE_SEEK_SET, ctx), 0);
  EXPECT_EQ(storage->create("any", 1, 0, ctx), 0);
  EXPECT_EQ(storage->remove("any", 0, ctx), 0);
  EXPECT_EQ(storage->close(h, ctx), 0);
  dummy_storage_free(storage);
  dummy_storage_free(nullptr);
}

}  // namespace
