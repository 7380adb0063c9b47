// The ze family's calibration in camera memory on the kit's USB 3.0 camera
// opened as a ze camera: the calibration slots, VSUB slots and high-speed
// timing blocks written as records 9, 10 and 11 into the zk record area of
// flash sector 5 (the SaveCameraProfile slot, ztSaveCameraProfile) and read
// back from it (the ParseProfileNFFS slot).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/zeFamily.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFlashFiles.h"
#include "legacy/ztProfile.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/support/fake_hw/zk_profile_area.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_ze_profile.h"

namespace ze_camera_profile_test {

using fakehw::ZkAreaRecord;
using fakehw::ZkWords32;
using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;

constexpr uint32_t kModel = 0x5A453031;  // "ZE01"
constexpr uint32_t kArea = fakehw::kZkAreaAddress;
constexpr uint32_t kSector = fakehw::kZkAreaSectorAddress;
constexpr uint32_t kSectorSize = fakehw::kZkAreaSectorSize;
// A block is 84 int32 words (five location tables of 4 x 3 and HDS of 4 x 6) and one double, so 84
// * 4 + 8 = 344 bytes. The record sizes and offsets used below rest on this.
constexpr uint32_t kBlockBytes = sizeof(ZtClockEntry4);

// The timing blocks' HS_TG_Freq of the test profile; a calibration record
// names its block by four times that.
const std::vector<double> kFourBlocks = {5e6, 10e6, 20e6, 2.5e6};
int32_t RecordFrequency(double block_frequency) {
  // 5e6 becomes 20000000 and 2.5e6 becomes 10000000. The product has to fit an int32_t, so a block
  // clock must stay below about 536 MHz.
  return static_cast<int32_t>(block_frequency * 4);
}

// Copies the object as it lies in memory, padding included, since the records carry the structs in
// that form. T must be trivially copyable.
template <typename T>
std::vector<uint8_t> BytesOf(const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  return std::vector<uint8_t>(p, p + sizeof(T));
}

// FNV-1a in 64 bits: each byte is mixed in before the multiplication, so the order of the bytes
// counts as well as their values. A mismatch between two flash ranges then prints as two numbers
// instead of thousands of bytes.
uint64_t Digest(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3ull;
  }
  return h;
}

// A calibration slot whose every value is distinct (seed picks the set).
ZeCalibrationSlot Calibration(float seed, int32_t freq) {
  // The steps of 1/8, 1/2 and 1 are exact in binary, so the values survive the "%f" style text
  // unrounded: seed 1.5 gives mult 1.5, 1.625, 1.75, 1.875, offset -1.5 to -4.5 and vga_gain_mult
  // 3.0 to 4.5.
  ZeCalibrationSlot s{};
  for (uint32_t c = 0; c < kZeChannels; ++c) {
    s.mult[c] = seed + 0.125f * static_cast<float>(c);
    s.offset[c] = -seed - static_cast<float>(c);
    s.vga_gain_mult[c] = 2.0f * seed + 0.5f * static_cast<float>(c);
  }
  s.freq = freq;
  return s;
}

// The neutral slot that a newly initialised camera is expected to hold: factors of 1, offsets of 0
// and frequency 0. Tests use it both to reset slots and to recognise one that no record has
// touched.
ZeCalibrationSlot Preset() {
  ZeCalibrationSlot s{};
  for (uint32_t c = 0; c < kZeChannels; ++c) s.mult[c] = s.vga_gain_mult[c] = 1.0f;
  return s;
}

// A timing block whose locations all differ, at the given clock.
ZtClockEntry4 Block(int32_t seed, double frequency) {
  ZtClockEntry4 b{};
  auto* words = reinterpret_cast<int32_t*>(&b);
  // Fills the integer words in front of the clock with seed * 1000 + index. With 84 words, two
  // seeds never share a value, and a number found in the output names its place: 4078 is word 78
  // of seed 4, the first entry of HDS[3].
  for (size_t i = 0; i < offsetof(ZtClockEntry4, HS_TG_Freq) / 4; ++i) {
    words[i] = seed * 1000 + static_cast<int32_t>(i);
  }
  b.HS_TG_Freq = frequency;
  return b;
}

// Compares raw bytes, so floats must agree bit for bit (0.0f and -0.0f differ) and padding would
// count too. The helpers above value-initialise their structs before filling them.
bool Same(const void* a, const void* b, size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

// Fixture that holds one opened camera and reaches its calibration through the live context. A
// test fills or clears the slots, runs Save or Parse through the camera's function table, and then
// checks the context on one side and the fake flash on the other. CloseCamera followed by
// OpenCamera gives a new context on the same harness, so the flash content outlives the context.
class ZeCameraProfile : public ::testing::Test {
 public:
  // A ze camera whose profile has four timing blocks, opened and initialised.
  void SetUp() override {
    harness_ = std::make_unique<LegacyCameraHarness>(LegacyHarnessCamera::kKitUsb3, kModel, true,
                                                     /*color*/ 0, /*cooled*/ 1);
    harness_->UseZeFamily(kvtest::ZeProfile({kvtest::ZeTestMode{}}, kFourBlocks));
    OpenCamera();
  }
  void TearDown() override {
    // The handle is uninitialised while the harness that supplies its camera still exists;
    // resetting the harness first would take the camera away underneath it.
    CloseCamera();
    harness_.reset();
  }
  // Returns void because the ASSERT_ macros leave the function with a plain return. The two table
  // checks make sure that later calls through camera_ftbl reach the ze functions and not those of
  // another family.
  void OpenCamera() {
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
    ASSERT_EQ(&ze_SaveCameraProfile, camera_->camera_ftbl.SaveCameraProfile);
    ASSERT_EQ(&ze_ParseProfileNFFS, camera_->camera_ftbl.ParseProfileNFFS);
  }
  void CloseCamera() {
    // A null handle is accepted, so TearDown also works after a failed Open. The check inside is
    // an EXPECT, so both pointers are cleared even when ztUninitialize reports an error.
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    handle_ = nullptr;
    camera_ = nullptr;
  }
  fakehw::LegacyUsb3Camera& Kit() { return *harness_->kit_camera(); }
  kvtest::NorFlash& Flash() { return Kit().flash(); }

  // This and the next three accessors look the data up through camera_ on each call. Pointers
  // taken from them belong to the current context and must not be kept across CloseCamera.
  ZeCalibrationSlot* Slots() { return zeCalibrationSlots(camera_); }
  ZeVsubSlot* Vsub() { return zeVsubSlots(camera_); }
  ZtClockEntry4* Blocks() { return zeTimingBlocks(camera_); }
  // Returns a reference, so a test can set the number of valid blocks as well as read it.
  int32_t& BlockCount() { return *ztctx::hs_block_count(camera_); }

  int32_t Parse() { return camera_->camera_ftbl.ParseProfileNFFS(handle_, nullptr); }
  // A walk that never ends aborts the run instead of hanging it.
  int32_t ParseWithin(std::chrono::seconds limit) {
    // The launch policy is explicit because a deferred task would not start until get(), and
    // wait_for could then never report a timeout.
    std::future<int32_t> walk = std::async(std::launch::async, &ZeCameraProfile::Parse, this);
    if (walk.wait_for(limit) == std::future_status::timeout) {
      // Returning here would not help: the destructor of a future made by std::async waits for its
      // task, so a walk without end would still block. The fatal log entry aborts the process
      // instead.
      GTEST_LOG_(FATAL) << "the record walk did not end";
    }
    return walk.get();
  }
  // The save slot on a text that holds *text first; *text becomes the whole
  // text after the save.
  int32_t Save(std::string* text) {
    std::vector<char> room(text->begin(), text->end());
    // The zero fill terminates the incoming text and leaves room for what the save appends. The
    // text passed in must be shorter than 1 MiB, or the resize would cut off its end and the
    // terminator with it.
    room.resize(1 << 20, '\0');
    const int32_t answer = camera_->camera_ftbl.SaveCameraProfile(handle_, camera_, room.data());
    text->assign(room.data());
    return answer;
  }
  // Reads the record types straight from the fake flash in stored order, without the parser, so a
  // save can be judged independently of Parse.
  std::vector<uint16_t> StoredTypes() {
    std::vector<uint16_t> types;
    for (const ZkAreaRecord& r : fakehw::ZkAreaRecords(Flash())) types.push_back(r.type);
    return types;
  }

  void FailReadAt(uint32_t address) { fakehw::FailZkReadAt(Kit().spi(), address); }

  std::unique_ptr<LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  // Taken from handle_ and valid between OpenCamera and CloseCamera, which set and clear the two
  // together.
  _CAMERA* camera_ = nullptr;
};

// ---- save, then parse on a fresh context ---------------------------------------------------

TEST_F(ZeCameraProfile, TheSavedCalibrationComesBackOnAFreshContext) {
  ASSERT_EQ(4, BlockCount());
  ASSERT_EQ(1.0f, Slots()[3].mult[kZeChannelRT]) << "the set-up presets the slots";
  // Slot i gets the frequency of block i, which is how the parser finds the slot again. The seeds
  // differ per slot, so a swap would show: slot 3 has a VSUB absolute value of 7.5 + 3 = 10.5, the
  // number looked for in the text below.
  for (uint32_t i = 0; i < 4; ++i) {
    Slots()[i] = Calibration(1.5f + static_cast<float>(i), RecordFrequency(kFourBlocks[i]));
    Vsub()[i] = ZeVsubSlot{0.25f * static_cast<float>(i + 1), 7.5f + static_cast<float>(i),
                           RecordFrequency(kFourBlocks[i])};
    Blocks()[i] = Block(static_cast<int32_t>(i + 1), kFourBlocks[i]);
  }
  // An earlier profile's bytes in the area, and other data in the rest of
  // the sector: the records end at their end marker, the rest is kept.
  const std::vector<uint8_t> stale(0x3000, 0x5A);
  Flash().Put(kArea, stale.data(), stale.size());
  std::vector<uint8_t> rest(kSectorSize - 0x4000);
  for (size_t i = 0; i < rest.size(); ++i) rest[i] = static_cast<uint8_t>(i * 13 + 1);
  Flash().Put(kSector + 0x4000, rest.data(), rest.size());
  // Each record starts with a 4-byte header: 56 = 4 + 52 for a calibration slot, 16 = 4 + 12 for a
  // VSUB slot, and 8 = 4 + a 4-byte count in front of the blocks. The total is 224 + 64 + 8 + 1376
  // = 1672 bytes.
  const uint32_t written = 4 * 56 + 4 * 16 + 8 + 4 * kBlockBytes;
  // Both digests are taken before the save. The second starts 4 bytes behind the records because
  // the end marker replaces those bytes; it covers the stale rest of the area as well as the data
  // behind it.
  const uint64_t below = Digest(Flash().Bytes(kSector, kArea - kSector));
  const uint64_t above = Digest(Flash().Bytes(kArea + written + 4, kSector + kSectorSize - kArea -
                                                                        written - 4));

  ASSERT_EQ(KV_OK, kvWriteFileFFS(handle_, kZtFlashPartitionName, nullptr, 0));
  ASSERT_EQ(KV_OK, ztSaveCameraProfile(handle_));
  // One record per calibration slot comes first, then one per VSUB slot, and a single record 11
  // carries all the timing blocks.
  EXPECT_EQ((std::vector<uint16_t>{9, 9, 9, 9, 10, 10, 10, 10, 11}), StoredTypes());
  EXPECT_EQ(std::vector<uint8_t>(4, 0xFF), Flash().Bytes(kArea + written, 4)) << "end marker";
  EXPECT_EQ(below, Digest(Flash().Bytes(kSector, kArea - kSector)));
  EXPECT_EQ(above, Digest(Flash().Bytes(kArea + written + 4, kSector + kSectorSize - kArea -
                                                                  written - 4)));
  // The lines went into the camera's profile file.
  char name[32];
  std::snprintf(name, sizeof(name), "%08X.txt", camera_->context_id);
  std::vector<char> file(1 << 16, '\0');
  // Goes in as the capacity of the buffer and comes back as the length of the file, which bounds
  // the string built from it.
  uint32_t size = static_cast<uint32_t>(file.size());
  ASSERT_EQ(KV_OK, kvReadFileFFS(handle_, name, file.data(), &size));
  const std::string lines(file.data(), size);
  // Position 0 means that the file begins with this line; the rfind check further down likewise
  // pins the last line to the end of the file.
  EXPECT_EQ(0u, lines.find("MULT_LB[0]=1.500000\n")) << lines;
  EXPECT_NE(std::string::npos, lines.find("VSUB Absolute[3]=10.500000\n")) << lines;
  EXPECT_NE(std::string::npos, lines.find(":\t\tHDS[3]=4078 4079 4080 4081 4082 4083\n"))
      << lines;
  EXPECT_EQ(lines.size() - std::strlen(": HScnt=4\n"), lines.rfind(": HScnt=4\n")) << lines;

  // Copies are needed because the originals go away with the context that is closed next.
  std::vector<ZeCalibrationSlot> slots(Slots(), Slots() + 4);
  std::vector<ZeVsubSlot> vsub(Vsub(), Vsub() + 4);
  std::vector<ZtClockEntry4> blocks(Blocks(), Blocks() + 4);
  CloseCamera();
  OpenCamera();
  const ZeCalibrationSlot preset = Preset();
  // Shows that the saved values are gone before Parse runs, so that the comparisons after it can
  // succeed only through what was read from flash.
  ASSERT_TRUE(Same(&preset, &Slots()[0], sizeof(preset))) << "a fresh context";
  // The saved blocks contain no 1, since their smallest word is 1 * 1000 + 0, so this value cannot
  // be a leftover of them.
  ASSERT_EQ(1, Blocks()[0].H1LOC[0][0]) << "the profile's blocks";

  ASSERT_EQ(KV_OK, Parse());
  EXPECT_TRUE(Same(slots.data(), Slots(), 4 * sizeof(ZeCalibrationSlot)));
  EXPECT_TRUE(Same(vsub.data(), Vsub(), 4 * sizeof(ZeVsubSlot)));
  EXPECT_EQ(4, BlockCount());
  EXPECT_TRUE(Same(blocks.data(), Blocks(), 4 * kBlockBytes));
}

// The text form of every record, byte for byte: one timing block, slot 0
// calibrated, VSUB slot 2 set.
TEST_F(ZeCameraProfile, TheSaveAppendsTheTextOfItsRecords) {
  // With a count of 1, the save must write block 0 alone, although the other three still hold the
  // profile's data.
  BlockCount() = 1;
  ZtClockEntry4& block = Blocks()[0];
  block = ZtClockEntry4{};
  block.H1LOC[0][0] = 1;
  block.H1LOC[0][1] = 2;
  block.H1LOC[0][2] = 3;
  for (int32_t k = 0; k < 6; ++k) block.HDS[0][k] = k + 1;
  block.RGLOC[2][1] = -7;
  block.HS_TG_Freq = 5e6;
  Slots()[0] = Calibration(1.5f, 20000000);
  // One slot with a value is enough for all four VSUB records and their lines to be written. The
  // slot is saved although no block 2 is counted: the match with a block matters when parsing, not
  // when saving.
  Vsub()[2] = ZeVsubSlot{1.25f, -3.5f, 20000000};
  std::string text = "before\n";
  ASSERT_EQ(KV_OK, Save(&text));
  std::string want = "before\n";
  want +=
      "MULT_LB[0]=1.500000\nMULT_RB[0]=1.625000\nMULT_LT[0]=1.750000\nMULT_RT[0]=1.875000\n"
      "OFFSET_LB[0]=-1.500000\nOFFSET_RB[0]=-2.500000\nOFFSET_LT[0]=-3.500000\n"
      "OFFSET_RT[0]=-4.500000\n"
      "VGA_GAIN_MULT_LB[0]=3.000000\nVGA_GAIN_MULT_RB[0]=3.500000\n"
      "VGA_GAIN_MULT_LT[0]=4.000000\nVGA_GAIN_MULT_RT[0]=4.500000\n"
      "Freq[0]=20000000\n";
  // Slots 1 to 3 were not touched, so their preset values are expected; the save writes them too.
  for (const char* i : {"1", "2", "3"}) {
    for (const char* key : {"MULT_LB", "MULT_RB", "MULT_LT", "MULT_RT"}) {
      want += std::string(key) + "[" + i + "]=1.000000\n";
    }
    for (const char* key : {"OFFSET_LB", "OFFSET_RB", "OFFSET_LT", "OFFSET_RT"}) {
      want += std::string(key) + "[" + i + "]=0.000000\n";
    }
    for (const char* key :
         {"VGA_GAIN_MULT_LB", "VGA_GAIN_MULT_RB", "VGA_GAIN_MULT_LT", "VGA_GAIN_MULT_RT"}) {
      want += std::string(key) + "[" + i + "]=1.000000\n";
    }
    want += std::string("Freq[") + i + "]=0\n";
  }
  // The two frequencies are printed differently: a calibration slot's as an integer (20000000), a
  // VSUB slot's with six decimals (20000000.000000). The first HScnt line carries the index of the
  // block that follows, the last one the number of blocks.
  want +=
      "VSUB Offset[0]=0.000000\nVSUB Absolute[0]=0.000000\nFrequency[0]=0.000000\n"
      "VSUB Offset[1]=0.000000\nVSUB Absolute[1]=0.000000\nFrequency[1]=0.000000\n"
      "VSUB Offset[2]=1.250000\nVSUB Absolute[2]=-3.500000\nFrequency[2]=20000000.000000\n"
      "VSUB Offset[3]=0.000000\nVSUB Absolute[3]=0.000000\nFrequency[3]=0.000000\n"
      "\n"
      ": HScnt=0\n"
      ":\t\tHS_TG_Freq=5000000.000000\n"
      ":\t\tH1LOC[0]=1 2 3\n:\t\tH2LOC[0]=0 0 0\n:\t\tHLLOC[0]=0 0 0\n"
      ":\t\tRGLOC[0]=0 0 0\n:\t\tSHLOC[0]=0 0 0\n:\t\tHDS[0]=1 2 3 4 5 6\n";
  for (const char* c : {"1", "2", "3"}) {
    for (const char* key : {"H1LOC", "H2LOC", "HLLOC", "RGLOC", "SHLOC"}) {
      // RGLOC[2][1] was set to -7, so row 2 of RGLOC reads "0 -7 0" and the other location rows
      // here are zeros.
      const bool set = std::string(key) == "RGLOC" && std::string(c) == "2";
      want += std::string(":\t\t") + key + "[" + c + "]=" + (set ? "0 -7 0" : "0 0 0") + "\n";
    }
    want += std::string(":\t\tHDS[") + c + "]=0 0 0 0 0 0\n";
  }
  want += ": HScnt=1\n";
  EXPECT_EQ(want, text);
  EXPECT_EQ((std::vector<uint16_t>{9, 9, 9, 9, 10, 10, 10, 10, 11}), StoredTypes());

  // Without any VSUB value: no VSUB records and no VSUB lines.
  Vsub()[2] = ZeVsubSlot{};
  text.clear();
  ASSERT_EQ(KV_OK, Save(&text));
  EXPECT_EQ((std::vector<uint16_t>{9, 9, 9, 9, 11}), StoredTypes());
  EXPECT_EQ(std::string::npos, text.find("VSUB")) << text;
  EXPECT_NE(std::string::npos, text.find("Freq[3]=0\n\n: HScnt=0\n")) << text;
}

// ---- reading records ---------------------------------------------------------------------

TEST_F(ZeCameraProfile, RecordsGoToTheirBlocksSlotsAndBadOnesAreIgnoredOrEndTheWalk) {
  const std::vector<ZtClockEntry4> profile_blocks(Blocks(), Blocks() + 4);
  const ZeCalibrationSlot preset = Preset();
  // The frequency alone decides the slot: 40000000 / 4 = 10e6 is block 1, 10000000 / 4 = 2.5e6 is
  // block 3, and 80000000 / 4 = 20e6 is block 2.
  const ZeCalibrationSlot for_block1 = Calibration(3.0f, RecordFrequency(10e6));
  const ZeCalibrationSlot for_block3 = Calibration(5.0f, RecordFrequency(2.5e6));
  const ZeVsubSlot vsub_block2{0.5f, 9.0f, RecordFrequency(20e6)};
  const std::vector<ZtClockEntry4> three = {Block(7, 1e6), Block(8, 2e6), Block(9, 3e6)};
  // Takes the count apart from the blocks so that a case can make them disagree, such as a count
  // of 2 followed by one block.
  const auto blocks_record = [](uint32_t count, const std::vector<ZtClockEntry4>& blocks) {
    std::vector<uint8_t> data = ZkWords32({count});
    for (const ZtClockEntry4& b : blocks) {
      const std::vector<uint8_t> bytes = BytesOf(b);
      data.insert(data.end(), bytes.begin(), bytes.end());
    }
    return ZkAreaRecord{11, data};
  };
  struct Case {
    const char* name;
    std::vector<ZkAreaRecord> records;
    // What the parse must return. An error here does not mean that nothing was taken: records in
    // front of the bad one keep their effect.
    int32_t answer;
    // Slots expected to hold something other than the preset (-1: none).
    int calibrated;
    ZeCalibrationSlot calibration;
    int vsub_set;
    ZeVsubSlot vsub;
    std::vector<ZtClockEntry4> blocks;  // empty: the profile's four
    // Runs after the common reset and before the parse. Setting it also skips the final check of
    // the timing table, since the hook may have changed that table.
    std::function<void(ZeCameraProfile&)> before = nullptr;
  };
  // The unmatched calibration frequency is 40000004, whose quarter is 10000001, one off block 1;
  // adding 4 moves the quotient by a whole unit. The count of 33 comes with 33 real blocks, so the
  // count itself is the reason for ignoring it. Where a valid record follows, it tells the two
  // outcomes apart: it is taken after an ignored record and left out after one that ends the walk.
  const std::vector<Case> cases = {
      {"records 9 and 10 go to the slot of their block",
       {{9, BytesOf(for_block1)}, {10, BytesOf(vsub_block2)}},
       KV_OK, 1, for_block1, 2, vsub_block2, {}},
      {"a frequency / 4 that matches no block is ignored",
       {{9, BytesOf(Calibration(4.0f, RecordFrequency(10e6) + 4))},
        {10, BytesOf(ZeVsubSlot{1.0f, 2.0f, 12345678})},
        {9, BytesOf(for_block3)}},
       KV_OK, 3, for_block3, -1, {}, {}},
      {"a block beyond the four slots has none",
       {{9, BytesOf(Calibration(6.0f, RecordFrequency(1e6)))},
        {10, BytesOf(ZeVsubSlot{1.0f, 2.0f, RecordFrequency(1e6)})}},
       KV_OK, -1, {}, -1, {}, {},
       [](ZeCameraProfile& t) {
         // Index 4 is a valid block but has no slot. Its 1e6 occurs in none of the first four
         // blocks, so the records can match nothing else.
         t.Blocks()[4] = Block(5, 1e6);
         t.BlockCount() = 5;
       }},
      {"record 11 replaces the timing table", {blocks_record(3, three)}, KV_OK, -1, {}, -1, {},
       three},
      {"record 11 with a count of 33 is ignored",
       {blocks_record(33, std::vector<ZtClockEntry4>(33, Block(6, 4e6))),
        {9, BytesOf(for_block1)}},
       KV_OK, 1, for_block1, -1, {}, {}},
      {"record 11 with fewer blocks than its count is ignored",
       {blocks_record(2, {Block(6, 4e6)}), {9, BytesOf(for_block1)}}, KV_OK, 1, for_block1, -1,
       {}, {}},
      {"an unknown type answers 34 and ends the walk",
       {{9, BytesOf(for_block1)}, {12, ZkWords32({1, 2})}, {9, BytesOf(for_block3)}},
       KV_INVALID_PROFILE, 1, for_block1, -1, {}, {}},
      {"a record shorter than its header answers 34",
       {{9, BytesOf(for_block1)}, {9, {}, 2}, {9, BytesOf(for_block3)}}, KV_INVALID_PROFILE, 1,
       for_block1, -1, {}, {}},
      {"a record of length 0 answers 34",
       {{9, BytesOf(for_block1)}, {10, {}, 0}}, KV_INVALID_PROFILE, 1, for_block1, -1, {}, {}},
      {"a record past offset 0x2FFF answers 34",
       {{9, BytesOf(for_block1)}, {9, BytesOf(for_block3), 0x3000}}, KV_INVALID_PROFILE, 1,
       for_block1, -1, {}, {}},
      {"an end record past offset 0x2FFF ends the walk with 0",
       {{9, BytesOf(for_block1)}, {0xFFFF, {}, 0x3000}, {9, BytesOf(for_block3)}}, KV_OK, 1,
       for_block1, -1, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one context, so slots, blocks and count are put back each time. The VSUB
    // slots get nines instead of zeros, because a parse that forgot to clear them would otherwise
    // go unnoticed.
    for (uint32_t i = 0; i < 4; ++i) {
      Slots()[i] = preset;
      Vsub()[i] = ZeVsubSlot{9.0f, 9.0f, 9};  // cleared by every parse
    }
    std::copy(profile_blocks.begin(), profile_blocks.end(), Blocks());
    BlockCount() = 4;
    if (c.before) c.before(*this);
    fakehw::PutZkArea(Flash(), c.records, /*end_marker*/ true);
    // The time limit matters most for the record of length 0, which would not move a careless walk
    // forward.
    EXPECT_EQ(c.answer, ParseWithin(std::chrono::seconds(10)));
    // All four slots are compared, not just the expected one, so a record that lands in a wrong
    // slot is caught as well.
    for (int i = 0; i < 4; ++i) {
      const ZeCalibrationSlot& want = i == c.calibrated ? c.calibration : preset;
      EXPECT_TRUE(Same(&want, &Slots()[i], sizeof(want))) << "calibration slot " << i;
      const ZeVsubSlot want_vsub = i == c.vsub_set ? c.vsub : ZeVsubSlot{};
      EXPECT_TRUE(Same(&want_vsub, &Vsub()[i], sizeof(want_vsub))) << "VSUB slot " << i;
    }
    const std::vector<ZtClockEntry4>& blocks = c.blocks.empty() ? profile_blocks : c.blocks;
    // A case with a hook has five blocks in the table, which neither the profile's four nor an
    // empty c.blocks describes.
    if (!c.before) {
      EXPECT_EQ(static_cast<int32_t>(blocks.size()), BlockCount());
      EXPECT_TRUE(Same(blocks.data(), Blocks(), blocks.size() * kBlockBytes));
    }
    fakehw::ClearZkFault(Kit().spi());
  }
}

// A record whose data cannot be read answers 2, keeps its slot as it was,
// and the records behind it are still taken.
TEST_F(ZeCameraProfile, AFailedDataReadAnswers2AndTheWalkGoesOn) {
  const ZeCalibrationSlot preset = Preset();
  const ZeCalibrationSlot for_block0 = Calibration(2.0f, RecordFrequency(5e6));
  const ZeCalibrationSlot for_block1 = Calibration(3.0f, RecordFrequency(10e6));
  // The clocks equal those of profile blocks 0 and 1, so the last record finds slot 1 whether or
  // not this table replaces the profile's.
  const std::vector<ZtClockEntry4> two = {Block(7, 5e6), Block(8, 10e6)};
  std::vector<uint8_t> blocks_data = ZkWords32({2});
  for (const ZtClockEntry4& b : two) {
    const std::vector<uint8_t> bytes = BytesOf(b);
    blocks_data.insert(blocks_data.end(), bytes.begin(), bytes.end());
  }
  struct Case {
    const char* name;
    uint32_t address;
    // Whether the first record reaches slot 0; if not, the slot must still hold the preset.
    bool slot0_taken;
    bool blocks_taken;
  };
  // Record 9 at 0x51000 (data at +4), record 11 at +56 (count at +60,
  // blocks at +64), record 9 at +56 + 8 + 688.
  const std::vector<Case> cases = {
      {"a calibration record", kArea + 4, false, true},
      {"the timing blocks", kArea + 64, true, false},
  };
  const std::vector<ZtClockEntry4> profile_blocks(Blocks(), Blocks() + 4);
  // Written once for both cases, since parsing leaves the flash as it is; only the context is
  // reset in the loop.
  fakehw::PutZkArea(Flash(),
                    {{9, BytesOf(for_block0)}, {11, blocks_data}, {9, BytesOf(for_block1)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t i = 0; i < 4; ++i) Slots()[i] = preset;
    std::copy(profile_blocks.begin(), profile_blocks.end(), Blocks());
    BlockCount() = 4;
    FailReadAt(c.address);
    // The error has to be remembered across the rest of the walk: the last record is read
    // successfully afterwards and must not turn the answer into KV_OK.
    EXPECT_EQ(KV_READREG, Parse());
    const ZeCalibrationSlot& slot0 = c.slot0_taken ? for_block0 : preset;
    EXPECT_TRUE(Same(&slot0, &Slots()[0], sizeof(slot0)));
    EXPECT_TRUE(Same(&for_block1, &Slots()[1], sizeof(for_block1))) << "the last record";
    // In the second case the count at +60 is readable and only the blocks at +64 fail. The count
    // must still stay 4, or it would describe blocks that were never taken.
    EXPECT_EQ(c.blocks_taken ? 2 : 4, BlockCount());
    EXPECT_TRUE(Same(c.blocks_taken ? two.data() : profile_blocks.data(), Blocks(),
                     (c.blocks_taken ? 2 : 4) * kBlockBytes));
    fakehw::ClearZkFault(Kit().spi());
  }
}

// ---- rewriting sector 5 ------------------------------------------------------------------

// The sector is erased only after it was read whole; every failure of the
// rewrite is answered, and once the erase was asked for the sector's old
// content is put back.
TEST_F(ZeCameraProfile, AFailedRewriteIsAnsweredAndSector5KeepsItsContent) {
  struct Case {
    const char* name;
    // Plants one fault in the flash or its SPI access just before the save.
    std::function<void(fakehw::UsbSpiFlash&, kvtest::NorFlash&)> plan;
    int32_t answer;
    // True when the rewrite's erase goes through, so that the restore has to erase a second time.
    bool erased;
  };
  using Spi = fakehw::UsbSpiFlash;
  // The read-back case lets one read of the sector start pass, the one made before the erase, and
  // fails the next, which checks the written data. A lost bit is answered with KV_WRITEREG and not
  // KV_READREG, since the read itself worked and the comparison failed.
  const std::vector<Case> cases = {
      // A chunk in the middle of the sector (reads go in 960-byte chunks).
      {"the sector read",
       [](Spi& spi, kvtest::NorFlash&) { fakehw::FailZkReadAt(spi, kSector + 30 * 960); },
       KV_READREG, false},
      {"the erase", [](Spi& spi, kvtest::NorFlash&) { fakehw::FailZkSectorErase(spi); },
       KV_WRITEREG, false},
      {"the write", [](Spi& spi, kvtest::NorFlash&) { fakehw::FailZkProgram(spi); }, KV_WRITEREG,
       true},
      {"the read-back",
       [](Spi& spi, kvtest::NorFlash&) { fakehw::FailZkReadAt(spi, kSector, /*before*/ 1); },
       KV_READREG, true},
      {"a cell that did not keep its value",
       [](Spi& spi, kvtest::NorFlash& chip) {
         // Offset 60 is behind the first 56-byte record and the header of the second, so the bit
         // is lost in the data of calibration slot 1.
         fakehw::LoseZkBitOnReadBack(spi, chip, kArea + 60, 2);
       },
       KV_WRITEREG, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> old(kSectorSize);
    for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 7 + 3);
    Flash().Put(kSector, old.data(), old.size());
    // The counter runs on over the cases, so each one is measured from its own starting value.
    const uint32_t erases = Flash().erase_count(kSector / kSectorSize);
    Slots()[0] = Calibration(2.0f, RecordFrequency(5e6));
    c.plan(Kit().spi(), Flash());
    std::string text;
    EXPECT_EQ(c.answer, Save(&text));
    // The rewrite's erase (refused in the erase case) and the restore's.
    EXPECT_EQ(c.erased ? erases + 2 : (c.answer == KV_WRITEREG ? erases + 1 : erases),
              Flash().erase_count(kSector / kSectorSize));
    // Compared inside EXPECT_TRUE so that a failure does not print two whole sectors.
    EXPECT_TRUE(old == Flash().Bytes(kSector, kSectorSize)) << "sector 5 as it was";
    // Removed before the next case, which must meet its own fault and no other.
    fakehw::ClearZkFault(Kit().spi());
  }
}

// The profile API hears the family's failed rewrite instead of success (the
// profile file itself is still written).
TEST_F(ZeCameraProfile, TheProfileApiReportsAFailedRewrite) {
  ASSERT_EQ(KV_OK, kvWriteFileFFS(handle_, kZtFlashPartitionName, nullptr, 0));
  Slots()[0] = Calibration(2.0f, RecordFrequency(5e6));
  fakehw::FailZkSectorErase(Kit().spi());
  EXPECT_EQ(KV_WRITEREG, ztSaveCameraProfile(handle_));
  fakehw::ClearZkFault(Kit().spi());
  // With the fault gone, the same call succeeds, so a failed rewrite must leave no state behind
  // that blocks a later save.
  EXPECT_EQ(KV_OK, ztSaveCameraProfile(handle_));
}

}  // namespace ze_camera_profile_test
