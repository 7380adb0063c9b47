// Damaged archives: cut archives, flipped data bytes, sizes and CRC-32s that
// do not match, cut deflate streams and entries too large to allocate. None
// of them may ever read as data.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "tests/Libs/zip/zip_test_support.h"
#include "tests/support/temp_dir.h"

// Allocations that cannot be satisfied answer null here as they do without
// the address sanitizer, so that the out-of-memory path can be tested.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

using namespace ziptest;

namespace {

// A copy of an archive in a heap block of exactly its size, so that any read
// past its end is caught by the sanitizer.
class ExactCopy {
 public:
  // Size may be smaller than the vector, which gives a prefix, but never larger, as the copy would
  // read past its end. Size 0 still allocates one byte, so data() is not null.
  ExactCopy(const Bytes& bytes, size_t size) : data_(new uint8_t[size == 0 ? 1 : size]), size_(size) {
    if (size > 0) memcpy(data_.get(), bytes.data(), size);
  }
  // Points into the block this object owns, so the copy has to stay in scope while a zip handle
  // reads from it.
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
};

// Whether an entry of a possibly damaged archive reads as data (a size
// above 0, or a buffer handed out); an empty name means any entry.
bool EntryReads(zip_t* zip, const std::string& name = "") {
  bool reads = false;
  // A negative answer skips the loop, so an archive whose entries cannot be counted reads as
  // nothing.
  const int64_t count = zip_entry_count(zip);
  for (int64_t i = 0; i < count; ++i) {
    // An entry that does not open gives no data, which is an accepted outcome for a damaged
    // archive.
    if (zip_entry_open_by_index(zip, i) != 0) continue;
    if (!name.empty() && name != zip_entry_get_name(zip)) continue;
    void* data = nullptr;
    size_t size = 0;
    const int64_t n = zip_entry_read_to_heap(zip, &data, &size);
    // Either sign is enough: a buffer handed out together with an answer of 0 counts as data too.
    if (n > 0 || data != nullptr) reads = true;
    // The caller owns the buffer; free accepts the null left by a refused read.
    free(data);
    zip_entry_finish(zip);
  }
  return reads;
}

const std::vector<NamedData>& Entries() {
  static const std::vector<NamedData> entries = {
      {"log.txt", TextBytes(300)},
      {"noise.bin", NoiseBytes(200, 3)},
  };
  return entries;
}

// Builds the same two entries once per compression level, 0 for stored and 6 for deflated. Every
// test starts from the intact archive and the offsets in its central records, damages a copy and
// reads it back.
class DamagedArchive : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    archive_ = MemoryArchive(GetParam(), Entries());
    ASSERT_FALSE(archive_.empty());
    // These records give the position of each entry's data and header fields, so the tests can aim
    // at single bytes without fixed offsets.
    records_ = ReadCentral(archive_);
    ASSERT_EQ(records_.size(), 2u);
  }

  // Opens a damaged copy from memory and expects it to open to null or the
  // entry to read nothing.
  void ExpectNoData(const Bytes& damaged, const std::string& entry, const std::string& what) {
    ExactCopy copy(damaged, damaged.size());
    zip_t* zip = zip_memory_open(copy.data(), copy.size(), 0, 'r');
    // Refusing the whole archive is as good as refusing the entry.
    if (zip == nullptr) return;
    EXPECT_FALSE(EntryReads(zip, entry)) << entry << ": " << what;
    zip_archive_close(zip);
  }

  Bytes archive_;
  std::vector<CentralRecord> records_;
};

// The counterpart to the damage tests: they expect nothing to be read, and would also pass if
// EntryReads found no data in any archive.
TEST_P(DamagedArchive, IntactArchiveReads) {
  ExactCopy copy(archive_, archive_.size());
  zip_t* zip = zip_memory_open(copy.data(), copy.size(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  EXPECT_TRUE(EntryReads(zip));
  zip_archive_close(zip);
}

TEST_P(DamagedArchive, EveryPrefixFromMemoryReadsNothing) {
  // Each proper prefix loses at least the last byte of the end record, which a zip reader needs to
  // find the central directory. The loop stops before the full size, since the whole archive does
  // read.
  for (size_t n = 1; n < archive_.size(); ++n) {
    ExactCopy copy(archive_, n);
    zip_t* zip = zip_memory_open(copy.data(), copy.size(), 0, 'r');
    if (zip == nullptr) continue;
    EXPECT_FALSE(EntryReads(zip)) << "prefix of " << n << " bytes";
    zip_archive_close(zip);
  }
}

TEST_P(DamagedArchive, EveryPrefixFromFileReadsNothing) {
  kvtest::TempDir dir("zipdamage");
  const std::string path = dir.Path("cut.zip");
  // Starts at 0, unlike the memory test, because an empty file can still be opened by path.
  for (size_t n = 0; n < archive_.size(); ++n) {
    WriteFile(path, Bytes(archive_.begin(), archive_.begin() + ptrdiff_t(n)));
    zip_t* zip = zip_archive_open(path.c_str(), 0, 'r');
    if (zip == nullptr) continue;
    EXPECT_FALSE(EntryReads(zip)) << "prefix of " << n << " bytes";
    zip_archive_close(zip);
  }
}

TEST_P(DamagedArchive, EveryFlippedDataByteReadsNothing) {
  for (const CentralRecord& r : records_) {
    for (size_t at = r.data; at < r.data + r.compressed; ++at) {
      Bytes damaged = archive_;
      // Inverts all eight bits of one byte. The headers stay intact, so the archive and the entry
      // must still open and the damage may only show in the read. In a stored entry the CRC-32 is
      // certain to differ, as it detects any error confined to 32 neighbouring bits.
      damaged[at] ^= 0xFF;
      ExactCopy copy(damaged, damaged.size());
      zip_t* zip = zip_memory_open(copy.data(), copy.size(), 0, 'r');
      ASSERT_NE(zip, nullptr);
      ASSERT_EQ(zip_entry_open(zip, r.name.c_str()), 0);
      void* data = nullptr;
      // Starts at 1 so that the 0 expected below must have been written by the call.
      size_t size = 1;
      EXPECT_EQ(zip_entry_read_to_heap(zip, &data, &size), 0) << r.name << " byte " << at;
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(size, 0u);
      zip_archive_close(zip);
    }
  }
}

TEST_P(DamagedArchive, MismatchedRecordsReadNothing) {
  struct Change {
    const char* what;
    // Offset of a 32-bit field inside the central record; the local header keeps its original
    // value.
    size_t field;
    int64_t delta;
  };
  // Each change contradicts either the data or the local header. For noise.bin with its 200 bytes,
  // "size halved" claims 100; for log.txt with 300 it claims 200. The last offset, 1 << 20, moves
  // the header a full mebibyte on, far past such a small archive.
  const std::vector<Change> changes = {
      {"crc32 off by one", CentralRecord::kCrcAt, 1},
      {"size one larger", CentralRecord::kSizeAt, 1},
      {"size one smaller", CentralRecord::kSizeAt, -1},
      {"size halved", CentralRecord::kSizeAt, -100},
      {"data cut by one byte", CentralRecord::kCompressedAt, -1},
      {"data cut in half", CentralRecord::kCompressedAt, -60},
      {"data claims more bytes than the archive has", CentralRecord::kCompressedAt, 100000},
      {"local header past the end", CentralRecord::kLocalOffsetAt, 1 << 20},
  };
  for (const CentralRecord& r : records_) {
    for (const Change& c : changes) {
      Bytes damaged = archive_;
      // The sum is formed in 64 bits and then cut to 32, so negative deltas work and a CRC-32 of
      // 0xFFFFFFFF plus 1 wraps to 0.
      Set32(&damaged, r.record + c.field, uint32_t(int64_t(Get32(damaged, r.record + c.field)) + c.delta));
      // Asks for the damaged entry by name, because the other one is intact and may still read.
      ExpectNoData(damaged, r.name, c.what);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StoredAndDeflated, DamagedArchive, ::testing::Values(0, 6),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 0 ? "Stored" : "Deflated");
                         });

TEST(ZipDamage, DamagedEntryIsNeverExtracted) {
  Bytes archive = MemoryArchive(6, {{"log.txt", TextBytes(70000)}});
  const std::vector<CentralRecord> records = ReadCentral(archive);
  ASSERT_EQ(records.size(), 1u);
  // Hits the third byte from the end of the stream, so nearly all of the entry can be unpacked
  // before the damage is reached. That makes partial output the thing to look for.
  archive[records[0].data + records[0].compressed - 3] ^= 0xFF;
  zip_t* zip = zip_memory_open(archive.data(), archive.size(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_entry_open(zip, "log.txt"), 0);

  std::vector<uint8_t> buffer(70000, 0xAA);
  EXPECT_EQ(zip_entry_read_to_buffer(zip, buffer.data(), buffer.size()), 0);
  // The 0xAA fill is gone, so the call must clear the buffer instead of leaving the unpacked part
  // in it.
  EXPECT_EQ(buffer, std::vector<uint8_t>(70000, 0));

  kvtest::TempDir dir("zipdamage");
  EXPECT_EQ(zip_entry_extract_to_file(zip, dir.Path("log.txt").c_str()), -28);
  // No partly written file may remain after the failure.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("log.txt")));

  size_t delivered = 0;
  // Accepts each block in full, so the -28 cannot come from the callback turning data away.
  auto count = [](void* context, uint64_t, const void*, size_t size) {
    *static_cast<size_t*>(context) += size;
    return size;
  };
  EXPECT_EQ(zip_entry_extract_with_callback(zip, count, &delivered), -28);
  zip_archive_close(zip);

  EXPECT_EQ(zip_extract_archive_memory(archive.data(), archive.size(), dir.Path("out").c_str(), nullptr, nullptr),
            -28);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("out/log.txt")));
}

// A size no buffer can hold answers -21 at once; a size that could be held
// is read as far as the data goes and found damaged, the claimed size never
// allocated.
TEST(ZipDamage, EntryClaimingAHugeSizeIsRefusedOrDamaged) {
  const struct {
    uint64_t claimed;
    // 1 << 62 is still a size to try, and the read answers 0 once the four bytes of data fall
    // short. The other claim is 2 to the power of 64 minus 16 and answers -21.
    int64_t answer;
  } cases[] = {{uint64_t(1) << 62, 0}, {~uint64_t(0) - 15, -21}};
  for (const auto& c : cases) {
    const Bytes archive = BuildArchive({{"huge.bin", "tiny", 0x81A40000u, 3, c.claimed}});
    ExactCopy copy(archive, archive.size());
    zip_t* zip = zip_memory_open(copy.data(), copy.size(), 0, 'r');
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(zip_entry_open(zip, "huge.bin"), 0);
    EXPECT_EQ(zip_entry_get_size(zip), c.claimed);
    // Values that are neither null nor 0, so the checks below prove that both outputs are reset on
    // either answer. The pointer is never followed.
    void* data = reinterpret_cast<void*>(1);
    size_t size = 7;
    EXPECT_EQ(zip_entry_read_to_heap(zip, &data, &size), c.answer) << c.claimed;
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    char small[16];
    // Sixteen bytes are fewer than either claim, so the size check answers before any data counts.
    EXPECT_EQ(zip_entry_read_to_buffer(zip, small, sizeof small), -18);
    zip_archive_close(zip);
  }
}

// The sanitizer runtime's allocation hooks (absent without it).
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*on_malloc)(const volatile void*, size_t), void (*on_free)(const volatile void*));

// Atomic because the hooks run on whichever thread allocates.
std::atomic<bool> g_watch_allocations{false};
std::atomic<size_t> g_largest_allocation{0};

// Called from inside the allocator, so it must not allocate itself, or it would enter itself
// again.
void NoteAllocation(const volatile void*, size_t size) {
  if (!g_watch_allocations.load()) return;
  size_t largest = g_largest_allocation.load();
  // A failed exchange reloads the current maximum into largest, so the loop ends as soon as
  // another thread has stored a size at least as big.
  while (size > largest && !g_largest_allocation.compare_exchange_weak(largest, size)) {
  }
}
void NoteFree(const volatile void*) {}

TEST(ZipDamage, EntryClaimingMoreThanItHoldsCostsOnlyWhatItHolds) {
  if (__sanitizer_install_malloc_and_free_hooks == nullptr) {
    GTEST_SKIP() << "needs the sanitizer runtime's allocation hooks (a sanitizer build)";
  }
  // Static, so a repeated run of the test in the same process does not install the hooks again.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(NoteAllocation, NoteFree) != 0;
  ASSERT_TRUE(installed);
  // A deflated entry of 1000 bytes whose records claim 0xF0000000.
  Bytes archive = MemoryArchive(6, {{"log.txt", TextBytes(1000)}});
  const std::vector<CentralRecord> records = ReadCentral(archive);
  ASSERT_EQ(records.size(), 1u);
  // Close to 4 GiB, yet below 0xFFFFFFFF, which the zip format reserves to point to a zip64 size.
  constexpr uint32_t kClaimed = 0xF0000000u;
  // Offset of the uncompressed size in a local header: 14 bytes up to the CRC-32, 4 for it and 4
  // for the compressed size.
  constexpr size_t kLocalSizeAt = 22;
  Set32(&archive, records[0].record + CentralRecord::kSizeAt, kClaimed);
  // Both records now make the same claim, so comparing them reveals nothing and the shortfall only
  // shows while unpacking. The local header is found through the offset in the central record.
  Set32(&archive, Get32(archive, records[0].record + CentralRecord::kLocalOffsetAt) + kLocalSizeAt, kClaimed);

  zip_t* zip = zip_memory_open(archive.data(), archive.size(), 0, 'r');
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_entry_open(zip, "log.txt"), 0);
  ASSERT_EQ(zip_entry_get_size(zip), kClaimed);
  void* data = nullptr;
  size_t size = 0;
  g_largest_allocation = 0;
  // Switched on just around the read, so building and opening the archive do not count towards the
  // maximum.
  g_watch_allocations = true;
  const int64_t answer = zip_entry_read_to_heap(zip, &data, &size);
  g_watch_allocations = false;
  EXPECT_EQ(answer, 0) << "damaged";
  EXPECT_EQ(data, nullptr);
  // The limit is 2 MiB, which leaves room for working buffers around the 1000 real bytes but is
  // far below the claimed size.
  EXPECT_LE(g_largest_allocation.load(), size_t(2) << 20) << "allocated for the claimed size";
  zip_archive_close(zip);
}

}  // namespace
