// The families' correction of the current frame through ztCorrectBadPixels:
// opened cameras of the zt, zf, za and zk families, small synthetic frames as
// the current frame, lists parsed by ztParseBadPixelsList (so the neighbours
// are the library's choice). A listed pixel on a linear ramp must get back
// the ramp's value at the frame position its family maps it to, and no other
// pixel may change.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/BadPixels.h"
#include "legacy/comModeRecord.h"
#include "legacy/w5api.h"
#include "legacy/zfEntrySet.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_frame_buffer.h"
#include "tests/support/legacy_recording_sensor.h"
#include "tests/support/legacy_za_profile.h"
#include "tests/support/legacy_zf_profile.h"
#include "tests/support/legacy_zt_profile.h"

namespace bad_pixels_correct_test {

constexpr uint32_t kZtCode = ('Z' << 24) | ('T' << 16) | ('0' << 8) | '3';
constexpr uint32_t kZfCode = ('Z' << 24) | ('F' << 16) | ('0' << 8) | '1';
constexpr uint32_t kZkCode = 0x5A4B3032;  // "ZK02"

// The frames: 16 pixels per line (half a line is 8), 12 lines.
constexpr uint32_t kWidth = 16;
constexpr uint32_t kLines = 12;
// What a listed pixel holds before the correction.
constexpr uint16_t kPoison = 1000;
constexpr uint8_t kPoison8 = 250;

struct Position {
  int32_t x;
  int32_t y;
};

// The frame pixels as bytes, to compare whole frames.
std::vector<uint8_t> Bytes(const uint8_t* data, size_t size) {
  return std::vector<uint8_t>(data, data + size);
}

// A camera of one family, its frame and its parsed list. Derived fixtures
// open the camera and say how the frame's pixels are laid out.
class CorrectionCamera : public ::testing::Test {
 protected:
  void TearDown() override {
    std::free(list_.entries);
    list_ = BADPIXELSTATISTICS{};
    if (handle_ == nullptr) return;
    ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
    state->current_frame = nullptr;
    state->frame_processed = 0;
    zf_SetBadPixelModels(nullptr, nullptr, 0);
    EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    handle_ = nullptr;
  }

  // Opens and initialises the camera, then gives the current mode a
  // neighbour map (64 x 64 unbinned cells) large enough for every listed
  // position of the tests.
  void Open() {
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
    ZtModeRecord& current = *comModeRecordOf(camera_, ztSettingsStateOf(camera_)->mode);
    current.Htotal = 64;
    current.total_lines = 64;
    current.dwBinX = 1;
    current.dwBinY = 1;
    ASSERT_EQ(0u, ztAcquisitionStateOf(camera_)->auto_bad_pixel_correction);
  }

  // Parses a list of dark points into list_ (colour: the parser's flag).
  void Parse(const std::vector<Position>& points, uint32_t colour = 0) {
    std::free(list_.entries);
    list_ = BADPIXELSTATISTICS{};
    std::string text = "Kodak KAI-2020 CCD Image Sensor\nSerial Number 12\n";
    if (active_area_) text += "Active area\n";
    text += "POINTS total : " + std::to_string(points.size()) + "\n";
    for (const Position& p : points) {
      text += "Dark Point at " + std::to_string(p.x) + ", " + std::to_string(p.y) + "\n";
    }
    ASSERT_EQ(KV_OK, ztParseBadPixelsList(handle_, text.c_str(), &list_, colour));
    ASSERT_EQ(points.size() + 1, list_.entry_count);
    for (uint32_t i = 0; i + 1 < list_.entry_count; ++i) {
      ASSERT_GT(list_.entries[i].correction_count, 0u) << "entry " << i << " has no neighbours";
    }
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  BADPIXELSTATISTICS list_{};
  // The lists parsed say "Active area" (the parser sets the context's flag).
  bool active_area_ = false;
};

// ---- the frame buffer set of the zf, za and zk lines ----------------------------------

// A linear ramp, flat in a direction whose neighbours an edge cuts off (the
// mean of the remaining ones is then still the ramp's value).
struct Ramp {
  uint32_t sx = 4;
  uint32_t sy = 64;
  uint16_t operator()(uint32_t x, uint32_t y) const {
    return static_cast<uint16_t>(100 + sx * x + sy * y);
  }
};
Ramp RampFor(Position at) {
  Ramp r;
  if (at.x <= 0 || at.x >= static_cast<int32_t>(kWidth) - 1) r.sx = 0;
  if (at.y <= 0 || at.y >= static_cast<int32_t>(kLines) - 1) r.sy = 0;
  return r;
}
// Values that no mean of neighbours reproduces: any write shows.
uint16_t Bumpy(uint32_t x, uint32_t y) {
  return static_cast<uint16_t>(300 + ((x * 7 + y * 13) % 11) * 20);
}

class BufferCamera : public CorrectionCamera {
 protected:
  // A 16 x 12 frame of `bits` data as the current frame, unprocessed (split
  // lines); `value` gives the pixels.
  ZTFRAMEBUFFER* MakeFrame(const kvtest::LegacyFrameValue& value, uint32_t bits = 12) {
    shape_ = kvtest::LegacyFrameShape{};
    shape_.width = kWidth;
    shape_.lines = kLines;
    shape_.bits = bits;
    frame_ = kvtest::MakeLegacyFrameBuffer(shape_, value);
    ztAcquisitionStateOf(camera_)->current_frame = &frame_->head;
    ztAcquisitionStateOf(camera_)->frame_processed = 0;
    return frame_.get();
  }
  TGModeDescriptor& Field() { return ztCurrentFieldRecord(frame_.get())->descriptor; }
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(const_cast<uint16_t*>(frame_->head.data)); }
  size_t DataSize() const { return size_t{frame_->head.line_pitch} * kLines; }
  std::vector<uint8_t> Pixels() { return Bytes(Data(), DataSize()); }
  // Puts the poison at frame position p (split lines).
  void PoisonAt(Position p) {
    uint8_t* at = Data() + kvtest::LegacySampleOffset(shape_, static_cast<uint32_t>(p.x),
                                                      static_cast<uint32_t>(p.y));
    if (kvtest::LegacyBytesPerSample(shape_) == 1) {
      *at = kPoison8;
    } else {
      std::memcpy(at, &kPoison, sizeof(kPoison));
    }
  }

  // One listed sensor position; `expected` is the frame position it must
  // correct, or none: then nothing may change.
  struct MappingCase {
    const char* what;
    std::function<void()> setup;  // writes the mode record copy, window, scalars
    Position listed;
    bool corrects;
    Position expected;
  };
  void CheckMapping(const MappingCase& c, uint32_t colour = 0) {
    SCOPED_TRACE(c.what);
    if (c.corrects) {
      MakeFrame(RampFor(c.expected));
    } else {
      MakeFrame(Bumpy);
    }
    c.setup();
    Parse({c.listed}, colour);
    const std::vector<uint8_t> clean = Pixels();
    if (c.corrects) PoisonAt(c.expected);
    ASSERT_EQ(KV_OK, ztCorrectBadPixels(handle_, &list_));
    EXPECT_EQ(clean, Pixels());
  }

  // What every handler answers when there is nothing to correct: 11, and the
  // frame stays as it was.
  void ExpectNothingToCorrect() {
    const uint32_t opened = camera_->open_count;
    ZTFRAMEBUFFER* frame = MakeFrame(Bumpy);
    const std::vector<uint8_t> before = Pixels();
    BADPIXELSTATISTICS empty{};
    EXPECT_EQ(KV_INVALID_ARG, ztCorrectBadPixels(handle_, &empty)) << "a list without entries";
    ASSERT_EQ(KV_OK, ztReleaseBadPixelsList(handle_, ztBadPixelsListOf(camera_)));
    EXPECT_EQ(KV_INVALID_ARG, ztCorrectBadPixels(handle_, nullptr)) << "the context's, empty";
    EXPECT_EQ(before, Pixels());
    Parse({{5, 5}});
    const uint16_t* data = frame->head.data;
    frame->head.data = nullptr;
    EXPECT_EQ(KV_INVALID_ARG, ztCorrectBadPixels(handle_, &list_)) << "no pixel data";
    frame->head.data = data;
    ztAcquisitionStateOf(camera_)->current_frame = nullptr;
    EXPECT_EQ(KV_INVALID_ARG, ztCorrectBadPixels(handle_, &list_)) << "no frame";
    EXPECT_EQ(opened, camera_->open_count) << "the context is given back";
  }

  kvtest::LegacyFrameShape shape_;
  kvtest::LegacyFrameBufferPtr frame_;
};

// ---- the za line ----------------------------------------------------------------------

class ZaCorrection : public BufferCamera {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
        kvtest::LegacyHarnessCamera::kKitUsb2, kvtest::LegacyCameraHarness::kKitUsb2ModelCode);
    kvtest::ZaTestMode mode;
    mode.width = 64;
    mode.height = 16;
    harness_->UseZaFamily(kvtest::ZaOneModeProfile(mode));
    Open();
  }
};

TEST_F(ZaCorrection, SensorPositionsDividedBySkippingLessTheRowOrigin) {
  auto skip = [this](int32_t sx, int32_t sy, uint32_t first_row) {
    return [this, sx, sy, first_row] {
      Field().row.dwSkpX = sx;
      Field().row.dwSkpY = sy;
      Field().first_row = first_row;
    };
  };
  const MappingCase cases[] = {
      {"unskipped", skip(1, 1, 0), {5, 4}, true, {5, 4}},
      {"skipped by 2", skip(2, 2, 0), {11, 9}, true, {5, 4}},
      {"skipped by 3 and 2", skip(3, 2, 0), {17, 7}, true, {5, 3}},
      {"row origin 3", skip(1, 1, 3), {5, 7}, true, {5, 4}},
      {"no column skip: column 0", skip(0, 1, 0), {9, 7}, true, {0, 7}},
      {"above the row origin", skip(1, 1, 3), {5, 1}, false, {}},
      {"beyond the last line", skip(1, 1, 0), {5, 12}, false, {}},
      {"beyond the line", skip(1, 1, 0), {16, 4}, false, {}},
  };
  for (const MappingCase& c : cases) CheckMapping(c);
}

TEST_F(ZaCorrection, NeighboursOfValueZeroAreLeftOut) {
  // A ramp flat along the lines: the three non-zero neighbours' mean is the
  // ramp's value; with the zero counted it would be three quarters of it.
  MakeFrame([](uint32_t, uint32_t y) { return static_cast<uint16_t>(100 + 64 * y); });
  Field().row.dwSkpX = 1;
  Field().row.dwSkpY = 1;
  Parse({{5, 4}});
  ASSERT_EQ(4u, list_.entries[0].correction_count);
  const std::vector<uint8_t> clean = Pixels();
  PoisonAt({5, 4});
  auto zero_at = [this](Position p) {
    std::memset(Data() + kvtest::LegacySampleOffset(shape_, p.x, p.y), 0, 2);
  };
  zero_at({6, 4});
  std::vector<uint8_t> expected = Pixels();
  std::memcpy(expected.data() + kvtest::LegacySampleOffset(shape_, 5, 4),
              clean.data() + kvtest::LegacySampleOffset(shape_, 5, 4), 2);
  ASSERT_EQ(KV_OK, ztCorrectBadPixels(handle_, &list_));
  EXPECT_EQ(expected, Pixels());

  // All four neighbours 0: the pixel keeps its value.
  PoisonAt({5, 4});
  for (Position p : {Position{4, 4}, Position{5, 3}, Position{5, 5}}) zero_at(p);
  const std::vector<uint8_t> before = Pixels();
  ASSERT_EQ(KV_OK, ztCorrectBadPixels(handle_, &list_));
  EXPECT_EQ(before, Pixels());
}

TEST_F(ZaCorrection, NothingToCorrectAnswers11) { ExpectNothingToCorrect(); }

// ---- the zk family --------------------------------------------------------------------

class ZkCorrection : public BufferCamera {
 protected:
  ZkCorrection() : sensor_(kvtest::LegacyCameraHarness::kKitSalType) {}
  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
        kvtest::LegacyHarnessCamera::kKitUsb3, kZkCode);
    kvtest::ZaTestMode mode;
    mode.width = 64;
    mode.height = 32;
    harness_->UseZkFamily(kvtest::ZaProfile({mode}, "-Sensor = CMV\n"));
    Open();
  }

  // The first-bank record copy: binning, vertical layout, window and origin.
  std::function<void()> FirstBank(int32_t bin_x, int32_t bin_y, int32_t vorigin = 0,
                                  int32_t vgap = 0, int32_t vblack = 0, uint32_t offset_x = 0,
                                  uint32_t first_row = 0, int32_t min_gap = 0) {
    return [=, this] {
      ZtModeRecord& P = Field().row;
      P.dwRDO = 0;
      P.HW_BinX = bin_x;
      P.HW_BinY = bin_y;
      P.Vorigin = vorigin;
      P.VgapT = vgap;
      P.VblackT = vblack;
      Field().offset_x = offset_x;
      Field().first_row = first_row;
      comStateOf(camera_)->MinGap = min_gap;
    };
  }
  std::function<void()> SecondBank(int32_t bin_x, int32_t bin_y, int32_t hs, int32_t vs,
                                   uint32_t offset_x = 0, uint32_t first_row = 0) {
    return [=, this] {
      ZtModeRecord& P = Field().row;
      P.dwRDO = kZtRdoSecondBank;
      P.HW_BinX = bin_x;
      P.HW_BinY = bin_y;
      P.HactvStart = hs;
      P.VactvStart = vs;
      // The first bank's vertical layout plays no part here.
      P.Vorigin = 30;
      P.VgapT = 7;
      Field().offset_x = offset_x;
      Field().first_row = first_row;
    };
  }

  kvtest::RecordingSensorType sensor_;
};

TEST_F(ZkCorrection, FirstAndSecondBankPositions) {
  const MappingCase cases[] = {
      {"first bank, unbinned", FirstBank(1, 1), {5, 4}, true, {5, 4}},
      {"first bank, binned by 2", FirstBank(2, 2), {11, 9}, true, {5, 4}},
      // Y = 6 + 4 - max(1, 2) - 1 - 1; X = 7 - 2.
      {"first bank, vertical layout and window", FirstBank(1, 1, 6, 2, 1, 2, 1, 1), {7, 4}, true,
       {5, 6}},
      // The MinGap scalar above the gap: Y = 6 + 4 - 3 - 1 - 1.
      {"first bank, MinGap above VgapT", FirstBank(1, 1, 6, 2, 1, 2, 1, 3), {7, 4}, true,
       {5, 5}},
      {"first bank, left of the window", FirstBank(1, 1, 0, 0, 0, 6), {5, 4}, false, {}},
      {"second bank, unbinned", SecondBank(1, 1, 4, 3), {9, 7}, true, {5, 4}},
      {"second bank, binned by 2", SecondBank(2, 2, 4, 3), {14, 11}, true, {5, 4}},
      {"second bank, window and row origin", SecondBank(1, 1, 4, 3, 2, 2), {11, 9}, true,
       {5, 4}},
      {"second bank, left of the active start", SecondBank(1, 1, 4, 3), {2, 7}, false, {}},
  };
  for (const MappingCase& c : cases) CheckMapping(c);
}

TEST_F(ZkCorrection, ActiveAreaListsAreShiftedByTheModesOrigin) {
  ASSERT_EQ(0u, ztSalStateOf(camera_)->second_mode_set);
  active_area_ = true;
  const MappingCase cases[] = {
      // X = 3 + 2; Y = Vorigin 2 + 1 + Oy 2.
      {"first bank", [this] {
         FirstBank(1, 1, 2)();
         Field().row.Horigin = 3;
       },
       {2, 1}, true, {5, 5}},
      // X = 3 + (6 - 4); Y = (7 - 3) + 2.
      {"second bank", [this] {
         SecondBank(1, 1, 4, 3)();
         Field().row.Horigin = 3;
         Field().row.Vorigin = 2;
       },
       {6, 7}, true, {5, 6}},
  };
  for (const MappingCase& c : cases) {
    CheckMapping(c);
    EXPECT_EQ(1u, ztProfileStateOf(camera_)->bpl_active_area);
  }
}

TEST_F(ZkCorrection, FirstAndSecondColumnOfAnUnprocessedLine) {
  // Column 0 of row 4 is element 0 of the line, column 1 element 8 (half of
  // 16); the ramp is flat along the lines, as column 0 has no left neighbour.
  const uint16_t row4 = 100 + 64 * 4;
  for (int32_t column : {0, 1}) {
    SCOPED_TRACE(column);
    MakeFrame([](uint32_t, uint32_t y) { return static_cast<uint16_t>(100 + 64 * y); });
    FirstBank(1, 1)();
    Parse({{column, 4}});
    auto* line = reinterpret_cast<uint16_t*>(Data() + 4 * frame_->head.line_pitch);
    const std::vector<uint8_t> clean = Pixels();
    const size_t element = column == 0 ? 0 : kWidth / 2;
    line[element] = kPoison;
    ASSERT_EQ(KV_OK, ztCorrectBadPixels(handle_, &list_));
    EXPECT_EQ(row4, line[element]);
    EXPECT_EQ(clean, Pixels());
  }
}

TEST_F(ZkCorrection, AProcessedFrameIsInNaturalOrder) {
  MakeFrame(Bumpy);
  FirstBank(1, 1)();
  // Rewrite the pixels as a ramp in natural order.
  const Ramp ramp;
  auto* pixels = reinterpret_cast<uint16_t*>(Data());
  const uint32_t per_line = frame_->head.line_pitch / 2;
  for (uint32_t y = 0; y < kLines; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) pixels[y * per_line + x] = ramp(x, y);
  }
  ztAcquisitionStateOf(camera_)->frame_processed = 1;
  Parse({{5, 4}, {2, 9}});
  const std::vector<uint8_t> clean = Pixels();
  pixels[4 * per_line + 5] = kPoison;
  pixels[9 * per_line + 2] = kPoison;
  ASSERT_EQ(KV_OK, ztCorrectBadPixels(handle_, &list_));
  EXPECT_EQ(clean, Pixels());
}

TEST_F(ZkCorrection, EightBitSecondBankFramesAreWrittenOneBytePerPixel) {
  // 8-bit data: the line pitch is the pixels per line; a 16-bit write would
  // change the pixel's neighbour in its half line.
  MakeFrame([](uint32_t x, uint32_t y) { return static_cast<uint16_t>(10 + 2 * x + 16 * y); }, 8);
  ASSERT_EQ(kWidth, frame_->head.line_pitch);
  SecondBank(1, 1, 0, 0)();
  Field().row.dwRDO = kZtRdoSecondBank | kZtRdo8Bit;
  Parse({{5, 4}, {10, 7}});
  const std::vector<uint8_t> clean = Pixels();
  PoisonAt({5, 4});
  PoisonAt({10, 7});
  ASSERT_EQ(KV_OK, ztCorrectBadPixels(handle_, &list_));
  EXPECT_EQ(clean, Pixels());
}

TEST_F(ZkCorrection, WithoutAListTheContextsOwnIsUsed) {
  MakeFrame(RampFor({5, 4}));
  FirstBank(1, 1)();
  BADPIXELSTATISTICS* own = ztBadPixelsListOf(camera_);
  ASSERT_EQ(KV_OK,
            ztParseBadPixelsList(handle_,
                                 "Kodak KAI-2020 CCD Image Sensor\nSerial Number 12\n"
                                 "POINTS total : 1\nDark Point at 5, 4\n",
                                 own, 0));
  const std::vector<uint8_t> clean = Pixels();
  PoisonAt({5, 4});
  EXPECT_EQ(KV_OK, ztCorrectBadPixels(handle_, nullptr));
  EXPECT_EQ(clean, Pixels());
  EXPECT_EQ(KV_OK, ztReleaseBadPixelsList(handle_, own));
}

TEST_F(ZkCorrection, NothingToCorrectAnswers11) { ExpectNothingToCorrect(); }

// ---- the zf line ----------------------------------------------------------------------

class ZfCorrection : public BufferCamera {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
        kvtest::LegacyHarnessCamera::kKitUsb3, kZfCode);
    harness_->UseRealFamily(
        ZtModelRow{{kZfCode, 0, 0}, "ZF01.TM", 0, zf_InitFtbl, 1, kZtModelChoiceNone});
    harness_->UseLibraryEntrySet(kEntrySetCommon);
    harness_->UseLibraryEntrySet(kEntrySetZt);
    kvtest::ZfTestMode mode;
    harness_->AddFile("ZF01.TM", kvtest::ZfOneModeProfile(mode));
    harness_->UseDirectPort();
    Open();
    ASSERT_EQ(kZfCode, *ztctx::model_code(camera_));
  }

  // The target record copy without binning, layout or window (the frame's
  // own size), the reference records 0 and 1 with no offsets.
  void Plain() {
    ZtModeRecord& P = Field().row;
    P.dwCx = kWidth;
    P.dwCy = kLines;
    P.dwFields = 1;
    P.HW_BinX = 1;
    P.HW_BinY = 1;
    P.RD_BinY = 0;
    P.HW_Aux = 0;
    P.SynPos = 0;
    P.Vskip = 0;
    P.Vorigin = 0;
    P.VgapT = 0;
    P.VblackT = 0;
    P.ztMosaic = 0;
    for (uint32_t r : {0u, 1u}) {
      comModeRecordOf(camera_, r)->SynPos = 0;
      comModeRecordOf(camera_, r)->Vskip = 0;
    }
    comStateOf(camera_)->MinGap = 0;
  }
  // Installs the camera's model code as one of the six (with or without
  // the rounding rule).
  void InstallModel(bool rounding) {
    const uint32_t codes[] = {0x11111111u, kZfCode};
    const uint32_t rules[] = {1, rounding ? 1u : 0u};
    ASSERT_EQ(2u, zf_SetBadPixelModels(codes, rules, 2));
  }
};

TEST_F(ZfCorrection, HorizontalPositionFromSynPosAndBinning) {
  auto with = [this](int32_t ref_synpos, int32_t synpos, int32_t bin, uint32_t aux,
                     int32_t mosaic) {
    return [=, this] {
      Plain();
      comModeRecordOf(camera_, 1)->SynPos = ref_synpos;
      Field().row.SynPos = synpos;
      Field().row.HW_BinX = bin;
      Field().row.HW_Aux = aux;
      Field().row.ztMosaic = mosaic;
    };
  };
  const MappingCase cases[] = {
      {"plain", with(0, 0, 1, 0, 0), {5, 4}, true, {5, 4}},
      {"reference SynPos 10, target 3", with(10, 3, 1, 0, 0), {5, 4}, true, {12, 4}},
      // (13 - 3 x 1) / 2 and (13 - 4 x 1) / 2.
      {"binned by 2, J 3", with(0, 0, 2, 0, 0), {13, 4}, true, {5, 4}},
      {"binned by 2, J 4", with(0, 0, 2, 0x2, 0), {13, 4}, true, {4, 4}},
      // Colour: the parity of the sensor column. (14 - 3) / 2 = 5 -> 4;
      // (13 - 3) / 2 = 5 stays odd; (15 - 3) / 2 = 6 -> 7.
      {"colour, even column", with(0, 0, 2, 0, 1), {14, 4}, true, {4, 4}},
      {"colour, odd column", with(0, 0, 2, 0, 1), {13, 5}, true, {5, 5}},
      {"colour, odd column rounds up", with(0, 0, 2, 0, 1), {15, 5}, true, {7, 5}},
      {"left of the line", with(0, 6, 1, 0, 0), {5, 4}, false, {}},
  };
  for (const MappingCase& c : cases) CheckMapping(c);
}

TEST_F(ZfCorrection, VerticalPositionOfColourModes) {
  // Y = (H + (R.Vskip - P.Vskip) x fields) / M + Vorigin - max(VgapT, MinGap)
  // - VblackT, with the parity of H, less the row origin with a window.
  auto with = [this](int32_t fields, int32_t bin_y, int32_t rd_bin_y, int32_t min_gap,
                     bool window) {
    return [=, this] {
      Plain();
      ZtModeRecord& P = Field().row;
      P.ztMosaic = 1;
      comModeRecordOf(camera_, 1)->Vskip = 6;
      P.Vskip = 2;
      P.dwFields = fields;
      P.HW_BinY = bin_y;
      P.RD_BinY = rd_bin_y;
      P.Vorigin = 3;
      P.VgapT = 2;
      P.VblackT = 1;
      comStateOf(camera_)->MinGap = min_gap;
      Field().first_row = 2;
      if (window) P.dwCy = kLines + 4;
    };
  };
  const MappingCase cases[] = {
      // (5 + 4) / 1 + 3 - 2 - 1 = 9, odd.
      {"one field", with(1, 1, 0, 0, false), {4, 5}, true, {4, 9}},
      // (5 + 8) / 2 = 6, + 0 = 6 -> 7 for the odd row.
      {"two fields, binned by 2", with(2, 2, 1, 0, false), {4, 5}, true, {4, 7}},
      {"RD_BinY the larger", with(2, 1, 2, 0, false), {4, 5}, true, {4, 7}},
      // (6 + 8) / 2 = 7 + 0 -> 6 for the even row.
      {"even row", with(2, 2, 0, 0, false), {4, 6}, true, {4, 6}},
      // MinGap 3: 6 + 3 - 3 - 1 = 5, odd.
      {"MinGap above VgapT", with(2, 2, 0, 3, false), {4, 5}, true, {4, 5}},
      // A window: 7 - 2.
      {"window", with(2, 2, 0, 0, true), {4, 5}, true, {4, 5}},
  };
  for (const MappingCase& c : cases) CheckMapping(c, 1);
}

TEST_F(ZfCorrection, MonochromeRowsAndTheRoundingRule) {
  // y' = (R.Vskip + H - P.Vskip) / M + Vorigin - max(MinGap, VgapT) - VblackT
  // with R.Vskip 6, P.Vskip 2, Vorigin 3, VgapT 2, VblackT 1:
  // H 5, M 2: 4.5; H 7, M 4: 2.75; H 6, M 2: 5.0.
  struct Case {
    const char* what;
    bool model;      // the camera's code is one of the six
    bool rounding;   // ... and one of the five
    int32_t bin_x;   // K
    int32_t bin_y;   // M
    int32_t h;
    int32_t expected_y;
  } cases[] = {
      {"not a listed model", false, false, 4, 2, 5, 4},
      {"listed model without the rule", true, false, 4, 2, 5, 4},
      {"K 1", true, true, 1, 2, 5, 4},
      {"K 2, fraction 0.5", true, true, 2, 2, 5, 5},
      {"K 2, fraction 0.75", true, true, 2, 4, 7, 4},
      {"K 2, whole", true, true, 2, 2, 6, 6},
      {"K 4, fraction 0.5", true, true, 4, 2, 5, 6},
      {"K 4, fraction 0.75", true, true, 4, 4, 7, 4},
      {"K 4, whole", true, true, 4, 2, 6, 6},
  };
  for (const Case& c : cases) {
    // X = (x - 3 (K - 1)) / K: 3 for every K.
    const int32_t x = 3 * c.bin_x + 3 * (c.bin_x - 1);
    const MappingCase m{c.what,
                        [&] {
                          Plain();
                          if (c.model) {
                            InstallModel(c.rounding);
                            comModeRecordOf(camera_, 0)->Vskip = 6;
                          } else {
                            zf_SetBadPixelModels(nullptr, nullptr, 0);
                            comModeRecordOf(camera_, 1)->Vskip = 6;
                          }
                          ZtModeRecord& P = Field().row;
                          P.HW_BinX = c.bin_x;
                          P.HW_BinY = c.bin_y;
                          P.Vskip = 2;
                          P.Vorigin = 3;
                          P.VgapT = 2;
                          P.VblackT = 1;
                        },
                        {x, c.h},
                        true,
                        {3, c.expected_y}};
    CheckMapping(m);
  }
}

TEST_F(ZfCorrection, ListedModelsReferToModeRecordZero) {
  auto setup = [this](bool listed) {
    return [=, this] {
      Plain();
      comModeRecordOf(camera_, 0)->SynPos = 6;
      comModeRecordOf(camera_, 1)->SynPos = 2;
      if (listed) {
        InstallModel(false);
      } else {
        zf_SetBadPixelModels(nullptr, nullptr, 0);
      }
    };
  };
  const MappingCase cases[] = {
      {"other models: record 1", setup(false), {3, 4}, true, {5, 4}},
      {"the six: record 0", setup(true), {3, 4}, true, {9, 4}},
  };
  for (const MappingCase& c : cases) CheckMapping(c);
}

TEST_F(ZfCorrection, ActiveAreaListsStartAtTheContextsOrigin) {
  active_area_ = true;
  const MappingCase c{"origin (2, 1)",
                      [this] {
                        Plain();
                        *ztctx::horigin(camera_) = 2;
                        *ztctx::vorigin(camera_) = 1;
                      },
                      {3, 4},
                      true,
                      {5, 5}};
  CheckMapping(c);
  EXPECT_EQ(1u, ztProfileStateOf(camera_)->bpl_active_area);
}

TEST_F(ZfCorrection, MapBadPixelToModeHasNoRowOriginNorRounding) {
  InstallModel(true);
  ZtModeRecord& R = *comModeRecordOf(camera_, 2);
  ZtModeRecord& P = *comModeRecordOf(camera_, 3);
  struct Case {
    const char* what;
    int32_t mosaic;
    int32_t bin_x;
    int32_t bin_y;
    int32_t x, y;
    int32_t expected_x, expected_y;
  } cases[] = {
      // Mono: X = (21 + 10 - 9 - 4) / 4 = 4; y' = (6 + 7 - 2) / 4 + 3 - 2 - 1
      // = 2.75, truncated although the camera's model takes the rounding rule.
      {"mono, K 4", 0, 4, 4, 21, 7, 4, 2},
      // X = 5 + 10 - 4; y' = (6 + 5 - 2) / 2 = 4.5.
      {"mono, K 1", 0, 1, 2, 5, 5, 11, 4},
      // Colour: (14 + 10 - 3 - 4) / 2 = 8 -> 8 (even column);
      // (5 + 4) / 2 = 4 + 0 -> 5 (odd row).
      {"colour", 1, 2, 2, 14, 5, 8, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    R = ZtModeRecord{};
    P = ZtModeRecord{};
    R.SynPos = 10;
    R.Vskip = 6;
    P.SynPos = 4;
    P.Vskip = 2;
    P.dwFields = 1;
    P.HW_BinX = c.bin_x;
    P.HW_BinY = c.bin_y;
    P.Vorigin = 3;
    P.VgapT = 2;
    P.VblackT = 1;
    P.ztMosaic = c.mosaic;
    int32_t x = -1;
    int32_t y = -1;
    ASSERT_EQ(KV_OK, zf_MapBadPixelToMode(handle_, camera_, 2, 3, c.x, c.y, &x, &y));
    EXPECT_EQ(c.expected_x, x);
    EXPECT_EQ(c.expected_y, y);
  }
}

TEST_F(ZfCorrection, NothingToCorrectAnswers11) { ExpectNothingToCorrect(); }

// ---- the zt family --------------------------------------------------------------------

// The zt frame record: the pixel data after the record, unprocessed lines.
struct ZtFrameFree {
  void operator()(ZtztFrameRecord* frame) const { std::free(frame); }
};
using ZtFramePtr = std::unique_ptr<ZtztFrameRecord, ZtFrameFree>;

class ZtCorrection : public CorrectionCamera {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
        kvtest::LegacyHarnessCamera::kKitUsb3, kZtCode);
    harness_->UseZtFamily(kvtest::ZtProfileText(kvtest::ZtTestGeometry{}));
    Open();
    ASSERT_EQ(2, *ztctx::fields(camera_));
    // The zt family keeps no common mode records: the neighbours are chosen
    // on the sensor's own size.
    ASSERT_EQ(0u, *ztctx::mode_count(camera_));
    ASSERT_EQ(KV_OK, ztSetMode(handle_, 1000, 1, 0, 0, 0, 0));
  }

  // A 16 x 12 frame of `mode` with the window and row origin given.
  void MakeFrame(const kvtest::LegacyFrameValue& value, uint32_t mode, uint32_t offset_x,
                 uint32_t offset_y, uint32_t start_line) {
    const size_t bytes = size_t{kWidth} * kLines * 2;
    frame_.reset(static_cast<ZtztFrameRecord*>(std::calloc(1, bytes + kZtztFrameExtraBytes)));
    ASSERT_NE(nullptr, frame_);
    ZtztFrameRecord* f = frame_.get();
    f->head.data = ztztFramePixels(f);
    f->head.width = kWidth;
    f->head.height = kLines;
    f->head.line_pitch = kWidth * 2;
    f->description.mode = mode;
    f->description.offset_x = offset_x;
    f->description.offset_y = offset_y;
    f->description.line_length = kWidth;
    f->description.lines_per_field = kLines;
    f->description.start_line = start_line;
    for (uint32_t y = 0; y < kLines; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) *At({int32_t(x), int32_t(y)}) = value(x, y);
    }
    ztAcquisitionStateOf(camera_)->current_frame = &f->head;
    ztAcquisitionStateOf(camera_)->frame_processed = 0;
  }
  // Frame position p in the split lines.
  uint16_t* At(Position p) {
    auto* data = const_cast<uint16_t*>(frame_->head.data);
    return data + p.y * kWidth + p.x / 2 + (p.x % 2) * (kWidth / 2);
  }
  std::vector<uint8_t> Pixels() {
    return Bytes(reinterpret_cast<const uint8_t*>(frame_->head.data), size_t{kWidth} * kLines * 2);
  }

  ZtFramePtr frame_;
};

TEST_F(ZtCorrection, RowsDividedByTheModesBinningWithTheSensorRowsParity) {
  // The zt modes' vertical binning: mode 1 none, mode 0 2, mode 5 4. The
  // window's row origin (its bit 0 cleared) counts Fields (2) lines a row.
  struct Case {
    const char* what;
    uint32_t mode;
    uint32_t offset_x, offset_y, start_line;
    uint32_t colour;
    Position listed;
    bool corrects;
    Position expected;
  } cases[] = {
      {"unbinned", 1, 0, 0, 0, 0, {5, 4}, true, {5, 4}},
      {"binned by 2, even row", 0, 0, 0, 0, 0, {5, 8}, true, {5, 4}},
      {"binned by 2, odd row stays odd", 0, 0, 0, 0, 1, {6, 9}, true, {6, 5}},
      {"binned by 4, odd row made odd", 5, 0, 0, 0, 1, {6, 13}, true, {6, 3}},
      {"binned by 4, even row made even", 5, 0, 0, 0, 1, {6, 14}, true, {6, 2}},
      // (19 - 4 x 2) / 2 = 5; (20 - 8) / 2 = 6.
      {"window, odd row", 0, 2, 0, 5, 1, {6, 19}, true, {6, 5}},
      {"window, even row", 0, 0, 3, 5, 1, {6, 20}, true, {6, 6}},
      {"window, above the row origin", 1, 2, 0, 5, 0, {6, 3}, false, {}},
      {"beyond the last line", 1, 0, 0, 0, 0, {6, 12}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.corrects) {
      MakeFrame(RampFor(c.expected), c.mode, c.offset_x, c.offset_y, c.start_line);
    } else {
      MakeFrame(Bumpy, c.mode, c.offset_x, c.offset_y, c.start_line);
    }
    Parse({c.listed}, c.colour);
    const std::vector<uint8_t> clean = Pixels();
    if (c.corrects) *At(c.expected) = kPoison;
    ASSERT_EQ(KV_OK, ztCorrectBadPixels(handle_, &list_));
    EXPECT_EQ(clean, Pixels());
  }
}

TEST_F(ZtCorrection, NothingToCorrectAnswers11) {
  MakeFrame(Bumpy, 1, 0, 0, 0);
  const std::vector<uint8_t> before = Pixels();
  BADPIXELSTATISTICS empty{};
  EXPECT_EQ(KV_INVALID_ARG, ztCorrectBadPixels(handle_, &empty));
  EXPECT_EQ(before, Pixels());
  Parse({{5, 4}});
  const uint16_t* data = frame_->head.data;
  frame_->head.data = nullptr;
  EXPECT_EQ(KV_INVALID_ARG, ztCorrectBadPixels(handle_, &list_));
  frame_->head.data = data;
  ztAcquisitionStateOf(camera_)->current_frame = nullptr;
  EXPECT_EQ(KV_INVALID_ARG, ztCorrectBadPixels(handle_, &list_));
}

// ---- the context ----------------------------------------------------------------------

TEST(BadPixelsCorrectContext, HandlersWithoutAContextAnswer20) {
  ZTDEVICEHANDLE no_context{};
  BADPIXELSTATISTICS list{};
  using Handler = int32_t (*)(ZTDEVICEHANDLE*, BADPIXELSTATISTICS*);
  for (Handler handler : {&zt_CorrectBadPixels, &zf_CorrectBadPixels, &za_CorrectBadPixels,
                          &zk_CorrectBadPixels}) {
    EXPECT_EQ(KV_ERRORCAMCONTEXT, handler(&no_context, &list));
    EXPECT_EQ(KV_ERRORCAMCONTEXT, handler(nullptr, &list));
  }
}

}  // namespace bad_pixels_correct_test
