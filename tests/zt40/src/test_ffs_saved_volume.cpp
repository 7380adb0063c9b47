// A volume saved by an earlier build of the file system: a small NOR chip
// image (fixtures/saved_volume_4k.img) must keep mounting and reading the
// same, and keep taking writes.
//
// How the image was made: the test FfsSavedVolume.MakeImage below, run
// with KV_FFS_SAVE_VOLUME=<path>, formats a chip of 10 blocks of 4 KiB
// ("mmf1" spans it) and, with the clock fixed at kImageTime, applies
// Recipe() through the file interface, checks that a reclaim ran (a block
// erased twice), unmounts and saves the chip. The checking tests never
// read the expected contents from the image: they apply the same recipe to
// a model of names and bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"
#include "tests/zt40/src/ffs_test_support.h"
#include "tests/zt40/src/ffs_volume_support.h"
#include "tests/zt40/src/test_mfm_files_support.h"

namespace test_ffs_saved_volume_test {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlockSize = 0x1000;
constexpr uint16_t kBlocks = 10;
constexpr uint64_t kImageSize = uint64_t{kBlockSize} * kBlocks;
constexpr uint32_t kImageTime = 0x61000000;  // the files' time stamp in the image

std::string FixturePath() { return std::string(KV_FFS_FIXTURE_DIR) + "/saved_volume_4k.img"; }

// The bytes a recipe step writes: a pattern of the seed that differs from
// one 256-byte run to the next.
Bytes Content(uint32_t size, uint32_t seed) {
  Bytes b(size);
  for (uint32_t i = 0; i < size; ++i) {
    b[i] = static_cast<uint8_t>((i * 13 + seed * 101 + (i >> 8) * 7) & 0xFF);
  }
  return b;
}

struct Step {
  enum Kind { kMkdir, kCreate, kOverwrite, kTruncate, kAppend, kDelete };
  Kind kind;
  std::string path;
  uint32_t at;      // kOverwrite: offset; kTruncate: new size
  uint32_t length;  // bytes written
  uint32_t seed;
};

// What the saved image holds: files of several sizes (one empty, one over
// a block long and so in several fragments), one in a directory, an
// overwrite in the middle, a truncate, an append, a deleted file, and a file
// rewritten often enough that the volume had to reclaim.
std::vector<Step> Recipe() {
  std::vector<Step> r = {
      {Step::kMkdir, "/logs", 0, 0, 0},
      {Step::kCreate, "/small.txt", 0, 100, 1},
      {Step::kCreate, "/empty.bin", 0, 0, 0},
      {Step::kCreate, "/multi.bin", 0, 6000, 2},
      {Step::kCreate, "/mid.bin", 0, 3000, 3},
      {Step::kOverwrite, "/mid.bin", 1000, 500, 4},
      {Step::kCreate, "/trunc.bin", 0, 2500, 5},
      {Step::kTruncate, "/trunc.bin", 1200, 0, 0},
      {Step::kCreate, "/append.bin", 0, 700, 6},
      {Step::kAppend, "/append.bin", 0, 900, 7},
      {Step::kCreate, "/gone.bin", 0, 1500, 8},
      {Step::kCreate, "/logs/day1.log", 0, 1800, 9},
  };
  for (uint32_t round = 0; round < 10; ++round) {
    r.push_back({Step::kCreate, "/churn.bin", 0, 1500, 20 + round});
    if (round == 4) r.push_back({Step::kDelete, "/gone.bin", 0, 0, 0});
  }
  return r;
}

// Names and bytes as the recipe leaves them.
struct Model {
  std::map<std::string, Bytes> files;
  std::map<std::string, bool> directories;

  void Apply(const Step& s) {
    switch (s.kind) {
      case Step::kMkdir:
        directories[s.path] = true;
        break;
      case Step::kCreate:
        files[s.path] = Content(s.length, s.seed);
        break;
      case Step::kOverwrite: {
        Bytes& f = files.at(s.path);
        const Bytes data = Content(s.length, s.seed);
        if (f.size() < s.at + s.length) f.resize(s.at + s.length);
        std::memcpy(f.data() + s.at, data.data(), data.size());
        break;
      }
      case Step::kTruncate:
        files.at(s.path).resize(s.at, 0xFF);
        break;
      case Step::kAppend: {
        Bytes& f = files.at(s.path);
        const Bytes data = Content(s.length, s.seed);
        f.insert(f.end(), data.begin(), data.end());
        break;
      }
      case Step::kDelete:
        files.erase(s.path);
        break;
    }
  }
};

Model ModelOf(const std::vector<Step>& steps) {
  Model m;
  for (const Step& s : steps) m.Apply(s);
  return m;
}

// The small chip, its volume driven through the file interface only.
class SmallVolume : public kvtest::MountedVolume {
 public:
  SmallVolume() : MountedVolume(kBlockSize, kBlocks, 3, kUnmounted) {}

  // Applies one recipe step; 0 or the first failure.
  uint32_t Apply(const Step& s) {
    if (s.kind == Step::kMkdir) {
      return MFM_Open(instance(), get(), s.path.c_str(), MFM_OPEN_DIRECTORY, 0) == 1
                 ? 0
                 : last_status();
    }
    if (s.kind == Step::kDelete) return MFM_Delete(instance(), get(), s.path.c_str(), 0);
    const uint32_t flags = s.kind == Step::kCreate   ? kvtest::kOpenCreateTruncate
                           : s.kind == Step::kAppend ? kvtest::kOpenAppend
                                                     : kvtest::kOpenUpdate;
    const uint16_t stream = MFM_Open(instance(), get(), s.path.c_str(), flags, 0);
    if (stream == 0) return last_status() ? last_status() : 1;
    uint32_t status = 0;
    if (s.kind == Step::kTruncate) {
      status = MFM_Truncate(instance(), get(), stream, s.at);
    } else {
      if (s.kind == Step::kOverwrite &&
          MFM_Seek(get(), stream, static_cast<int32_t>(s.at), 0) != static_cast<int32_t>(s.at)) {
        status = 2;
      }
      const Bytes data = Content(s.length, s.seed);
      uint32_t written = 0;
      if (status == 0 && !data.empty()) {
        status = MFM_Write(instance(), get(), data.data(), &written,
                           static_cast<uint32_t>(data.size()), stream);
        if (status == 0 && written != data.size()) status = 3;
      }
    }
    const uint32_t closed = MFM_Close(instance(), get(), stream);
    return status != 0 ? status : closed;
  }

  // Names in the directory `dir` ("" for the root) with their size, a
  // directory's size as -1.
  std::map<std::string, int64_t> List(const std::string& dir) {
    std::map<std::string, int64_t> out;
    uint8_t info[MFM_FILE_INFO_SIZE];
    MFM_SearchRecord search{};
    uint32_t size = 0;
    const std::string pattern = dir + "/*";
    uint32_t status =
        MFM_FindFirst(instance(), get(), pattern.c_str(), info, &search, &size);
    while (status == 0 && out.size() < 100) {
      MFM_FileInfo fi;
      MFM_DecodeFileInfo(info, &fi);
      const std::string name(fi.name, strnlen(fi.name, sizeof(fi.name)));
      out[name] = (fi.attributes & MFM_ATTR_DIRECTORY) != 0 ? -1 : int64_t{size};
      status = MFM_FindNext(instance(), get(), info, &search, &size);
    }
    return out;
  }

};

// The mounted volume holds exactly the model: the same names in every
// directory with the same sizes, and every file's bytes.
void ExpectHolds(SmallVolume& v, const Model& m) {
  // Directory ("" the root) -> name -> size, a directory's size -1.
  std::map<std::string, std::map<std::string, int64_t>> expected;
  expected[""];
  auto place = [&expected](const std::string& path, int64_t size) {
    const size_t slash = path.rfind('/');
    expected[path.substr(0, slash)][path.substr(slash + 1)] = size;
  };
  for (const auto& [dir, unused] : m.directories) {
    expected[dir];
    place(dir, -1);
  }
  for (const auto& [path, bytes] : m.files) place(path, static_cast<int64_t>(bytes.size()));
  for (const auto& [dir, names] : expected) {
    SCOPED_TRACE("directory \"" + dir + "\"");
    EXPECT_EQ(v.List(dir), names);
  }
  for (const auto& [path, bytes] : m.files) {
    SCOPED_TRACE(path);
    uint32_t status = 0;
    const Bytes read = v.Slurp(path, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(read.size(), bytes.size());
    EXPECT_TRUE(read == bytes) << "the bytes differ";
  }
}

bool LoadFixture(SmallVolume& v) {
  uint64_t loaded = 0;
  if (!v.flash().LoadImage(FixturePath(), &loaded)) return false;
  return loaded == kImageSize;
}

TEST(FfsSavedVolume, EveryFileReadsBackWithItsNameSizeAndBytes) {
  SmallVolume v;
  ASSERT_TRUE(LoadFixture(v)) << FixturePath() << " must hold " << kImageSize << " bytes";
  ASSERT_EQ(v.Mount(), 0u);
  const Model m = ModelOf(Recipe());
  ASSERT_EQ(m.files.count("/gone.bin"), 0u);
  ExpectHolds(v, m);
  for (const auto& [path, bytes] : m.files) {
    MFM_FileStatus stat{};
    ASSERT_EQ(MFM_Stat(v.instance(), v.get(), path.c_str(), &stat), 0u) << path;
    EXPECT_EQ(stat.size, bytes.size()) << path;
    EXPECT_EQ(stat.time, kImageTime) << path;
    EXPECT_EQ(stat.attributes & MFM_ATTR_DIRECTORY, 0) << path;
  }
  uint32_t status = 0;
  EXPECT_TRUE(v.Slurp("/gone.bin", &status).empty());
  EXPECT_NE(status, 0u) << "the deleted file must stay deleted";
  MFM_FileStatus stat{};
  EXPECT_NE(MFM_Stat(v.instance(), v.get(), "/gone.bin", &stat), 0u);
}

TEST(FfsSavedVolume, TakesMoreWritesAndReclaimsAndStillMounts) {
  SmallVolume v;
  ASSERT_TRUE(LoadFixture(v));
  ASSERT_EQ(v.Mount(), 0u);
  std::vector<Step> more = {
      {Step::kCreate, "/new.bin", 0, 5000, 40},
      {Step::kAppend, "/append.bin", 0, 1300, 41},
      {Step::kOverwrite, "/multi.bin", 4000, 2500, 42},  // across the old end
      {Step::kTruncate, "/mid.bin", 10, 0, 0},
      {Step::kDelete, "/small.txt", 0, 0, 0},
      {Step::kCreate, "/logs/day2.log", 0, 900, 43},
  };
  // Rewrites enough that the old blocks are reclaimed under today's code.
  for (uint32_t round = 0; round < 12; ++round) {
    more.push_back({Step::kCreate, "/churn.bin", 0, 1700, 50 + round});
  }
  Model m = ModelOf(Recipe());
  std::vector<uint32_t> erases_before(kBlocks);
  for (uint16_t b = 0; b < kBlocks; ++b) erases_before[b] = v.flash().erase_count(b);
  for (const Step& s : more) {
    SCOPED_TRACE(s.path);
    ASSERT_EQ(v.Apply(s), 0u);
    m.Apply(s);
  }
  bool reclaimed = false;
  for (uint16_t b = 0; b < kBlocks; ++b) reclaimed |= v.flash().erase_count(b) > erases_before[b];
  EXPECT_TRUE(reclaimed) << "the writes must have reclaimed a block of the saved volume";
  ExpectHolds(v, m);
  ASSERT_EQ(v.Remount(), 0u);
  ExpectHolds(v, m);
  EXPECT_EQ(v.flash().violations(), 0u);
}

// Makes the saved image when KV_FFS_SAVE_VOLUME names the file to write.
TEST(FfsSavedVolume, MakeImage) {
  const char* path = std::getenv("KV_FFS_SAVE_VOLUME");
  if (path == nullptr || *path == '\0') GTEST_SKIP() << "set KV_FFS_SAVE_VOLUME=<file> to make the image";
  // A fixed clock: the same recipe makes the same image.
  kvtest::ScopedOsHooks hooks;
  g_OS_Hooks.get_time = [](uint32_t* seconds) -> uint32_t {
    *seconds = kImageTime;
    return OS_HOOK_SUCCESS;
  };
  SmallVolume v;
  ASSERT_EQ(v.Format(), 0u);
  ASSERT_EQ(v.Mount(), 0u);
  for (const Step& s : Recipe()) {
    SCOPED_TRACE(s.path);
    ASSERT_EQ(v.Apply(s), 0u);
  }
  bool reclaimed = false;
  for (uint16_t b = 0; b < kBlocks; ++b) reclaimed |= v.flash().erase_count(b) > 1;
  ASSERT_TRUE(reclaimed) << "the recipe must make the volume reclaim";
  ExpectHolds(v, ModelOf(Recipe()));
  ASSERT_EQ(MFM_Terminate(v.instance(), v.get()), 0u);
  ASSERT_EQ(v.flash().violations(), 0u);
  ASSERT_TRUE(v.flash().SaveImage(path));
  ASSERT_EQ(v.Mount(), 0u);  // the destructor unmounts
}

}  // namespace

}  // namespace test_ffs_saved_volume_test
