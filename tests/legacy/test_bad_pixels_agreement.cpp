// The family's own correction of the current frame (zk, za, the zf line and
// zt) and the bad-pixel processor fed with the context's list
// (ParseBadPixelsListAndCreateNewFormat) agree: on a smooth ramp with random
// points, one column and one row at full resolution both change exactly the
// listed pixels, both give isolated defects away from the edges the ramp's
// value back, and neither touches another pixel.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "kvApi/kv3Modes.h"
#include "kvApi/kv3State.h"
#include "legacy/BadPixels.h"
#include "legacy/BadPixelsConvert.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProcessing.h"
#include "legacy/comStuff.h"
#include "legacy/zfEntrySet.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSettings.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_frame_buffer.h"
#include "tests/support/legacy_recording_sensor.h"
#include "tests/support/legacy_za_profile.h"
#include "tests/support/legacy_zf_profile.h"
#include "tests/support/legacy_zt_profile.h"

namespace bad_pixels_agreement_test {

constexpr uint32_t kZkCode = 0x5A4B3032;  // "ZK02"
constexpr uint32_t kZfCode = ('Z' << 24) | ('F' << 16) | ('0' << 8) | '1';
constexpr uint32_t kZtCode = ('Z' << 24) | ('T' << 16) | ('0' << 8) | '3';
constexpr uint32_t kWidth = 48;
constexpr uint32_t kLines = 32;
constexpr uint16_t kPoison = 4000;
// An isolated defect: no other listed pixel within this distance.
constexpr int32_t kIsolation = 4;

using Pixel = std::pair<int32_t, int32_t>;

// A ramp both corrections restore at an isolated defect: linear in x and y.
uint16_t Ramp(uint32_t x, uint32_t y) { return static_cast<uint16_t>(200 + 3 * x + 40 * y); }

enum class Family { kZk, kZa, kZf, kZt };

class BadPixelsAgreement : public ::testing::Test {
 protected:
  // The kit camera's sensor type answers from the kit's recording sensor.
  BadPixelsAgreement() : sensor_(kvtest::LegacyCameraHarness::kKitSalType) {}
  // The kit USB 3.0 camera with the zk family, the kit USB 2.0 camera with
  // the za family, the kit USB 3.0 camera with the zf line's own entry sets,
  // or the kit USB 3.0 camera with the zt family.
  void OpenCamera(Family family) {
    family_ = family;
    kvtest::ZaTestMode mode;
    mode.width = 64;
    mode.height = 32;
    switch (family) {
      case Family::kZk:
        harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
            kvtest::LegacyHarnessCamera::kKitUsb3, kZkCode);
        harness_->UseZkFamily(kvtest::ZaProfile({mode}, "-Sensor = CMV\n"));
        break;
      case Family::kZa:
        harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
            kvtest::LegacyHarnessCamera::kKitUsb2,
            kvtest::LegacyCameraHarness::kKitUsb2ModelCode);
        harness_->UseZaFamily(kvtest::ZaOneModeProfile(mode));
        break;
      case Family::kZf:
        harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
            kvtest::LegacyHarnessCamera::kKitUsb3, kZfCode);
        harness_->UseRealFamily(
            ZtModelRow{{kZfCode, 0, 0}, "ZF01.TM", 0, zf_InitFtbl, 1, kZtModelChoiceNone});
        harness_->UseLibraryEntrySet(kEntrySetCommon);
        harness_->UseLibraryEntrySet(kEntrySetZt);
        harness_->AddFile("ZF01.TM", kvtest::ZfOneModeProfile(kvtest::ZfTestMode{}));
        harness_->UseDirectPort();
        break;
      case Family::kZt: {
        harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
            kvtest::LegacyHarnessCamera::kKitUsb3, kZtCode);
        // The sensor is the frame: lines of kWidth pixels, two fields of
        // half the frame's lines each.
        kvtest::ZtTestGeometry geometry;
        geometry.htotal = kWidth;
        geometry.vtotal = kLines / 2;
        geometry.fields = 2;
        geometry.hrecord = kWidth - 8;
        geometry.vrecord = kLines / 2 - 2;
        geometry.horigin = 2;
        geometry.vorigin = 1;
        harness_->UseZtFamily(kvtest::ZtProfileText(geometry));
        break;
      }
    }
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
    uint8_t full_resolution_mode = 0;
    switch (family) {
      case Family::kZk:
      case Family::kZa:
        SetUpZkZaModes();
        break;
      case Family::kZf:
        full_resolution_mode = static_cast<uint8_t>(ztSettingsStateOf(camera_)->mode);
        // The camera's status thread loads the TG from the mode records:
        // they are rewritten under the TG load lock, as a mode change does.
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ztTgLoadLock(camera_), 5000));
        SetUpZfModes(full_resolution_mode);
        ReleaseMutex(ztTgLoadLock(camera_));
        break;
      case Family::kZt: {
        // Mode 1: no binning, both fields woven into the full frame, so the
        // handler's Y = y / 1 with y's parity is y. Its positions are the
        // processor's: the zt family gets AZC (0, 0) and unmapped points.
        ASSERT_EQ(0u, *ztctx::mode_count(camera_));
        // The neighbours are chosen in the current mode, and the
        // conversion's "W" and "H" are the sensor's (Htotal wide, Vtotal x
        // Fields high: a zt camera has no common mode records).
        ASSERT_EQ(KV_OK, ztSetMode(handle_, 1000, 1, 0, 0, 0, 0));
        ASSERT_EQ(1u, ztSettingsStateOf(camera_)->mode);
        full_resolution_mode = 1;
        break;
      }
    }
    auto* state = reinterpret_cast<kv3API_State*>(camera_->v3api_state);
    std::memset(state->DownsampleTable, kKv3NoMode, sizeof(state->DownsampleTable));
    state->DownsampleTable[kRow_B_ANY][1] = full_resolution_mode;
    state->BinningMax = 1;
    state->SkippingMax = 1;
    state->Taps = 1;
    ztProfileStateOf(camera_)->bpl_active_area = 0;
    comStateOf(camera_)->VactvStart = 0;
    comStateOf(camera_)->MinGap = 0;
  }

  // zk and za: the neighbour map of the current mode covers the frame;
  // binning 1 in mode 0, whose active pixels (the frame) start at (3, 2) of
  // its full size.
  void SetUpZkZaModes() {
    ZtModeRecord& current = *comModeRecordOf(camera_, ztSettingsStateOf(camera_)->mode);
    current.Htotal = kWidth;
    current.total_lines = kLines;
    current.dwBinX = 1;
    current.dwBinY = 1;
    ZtModeRecord& zero = *comModeRecordOf(camera_, 0);
    zero.HactvStart = 3;
    zero.VactvStart = 2;
    zero.Htotal = kWidth + 3;
    zero.VblackT = 2;
    zero.VgapT = zero.VgapB = zero.VblackB = 0;
    zero.dwCy = kLines;
  }

  // The zf line: the current mode M (0 after the open) is the full-resolution
  // one. The handler maps a sensor position with the reference record R
  // (record 1: the camera's model is not one of the six) and the frame's
  // copy of M; the
  // processor gets the position mapped by zf_MapBadPixelToMode(R, M) plus
  // M's first active pixel AZC = (M.SynPos + PX0pos, M.Vskip x M.dwFields)
  // and takes AZC off again. Both land on the listed pixel when M and R
  // share SynPos and Vskip (the horizontal shift R.SynPos - M.SynPos and the
  // vertical one (R.Vskip - M.Vskip) x Fields are 0), nothing is binned
  // (HW_BinX = HW_BinY = 1, RD_BinY = 0) and Vorigin = max(VgapT, MinGap) +
  // VblackT: here SynPos 5, Vskip 3, two fields, PX0pos 4, so AZC = (9, 6),
  // and Vorigin 3 = VgapT 1 + VblackT 2. The mode's full size ("W", "H" of
  // the processor's text) holds AZC plus the frame.
  void SetUpZfModes(uint32_t current_mode) {
    const uint32_t model_codes[] = {0x11111111u};
    const uint32_t rounding[] = {1};
    ASSERT_EQ(1u, zf_SetBadPixelModels(model_codes, rounding, 1));
    ASSERT_FALSE(zf_BadPixelModelUsesRecordZero(kZfCode, nullptr));
    comStateOf(camera_)->PX0pos = 4;
    for (uint32_t r : {1u, current_mode}) {
      ZtModeRecord& m = *comModeRecordOf(camera_, r);
      m.SynPos = 5;
      m.Vskip = 3;
      m.dwFields = 2;
    }
    ZtModeRecord& m = *comModeRecordOf(camera_, current_mode);
    m.Htotal = kWidth + 16;
    m.total_lines = kLines + 16;
    m.dwCx = kWidth;
    m.dwCy = kLines;
    m.dwBinX = m.dwBinY = 1;
    m.dwSkpX = m.dwSkpY = 0;
    m.HW_BinX = m.HW_BinY = 1;
    m.RD_BinY = 0;
    m.HW_Aux = 0;
    m.Vorigin = 3;
    m.VgapT = 1;
    m.VblackT = 2;
    m.VgapB = 8;
    m.VblackB = 0;
    m.Horigin = 0;
    zf_mode_ = current_mode;
  }
  void TearDown() override {
    if (camera_ != nullptr) {
      ztAcquisitionStateOf(camera_)->current_frame = nullptr;
      ztAcquisitionStateOf(camera_)->frame_processed = 0;
      ztReleaseBadPixelsList(handle_, ztBadPixelsListOf(camera_));
    }
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    zf_SetBadPixelModels(nullptr, nullptr, 0);
    harness_.reset();
  }

  // The context's list: the points, then the column's and the row's pixels
  // over the whole frame, the end marker, and the neighbours for `colour`.
  void MakeList(const std::vector<Pixel>& points, int32_t column, int32_t row, uint32_t colour) {
    BADPIXELSTATISTICS* list = ztBadPixelsListOf(camera_);
    ztReleaseBadPixelsList(handle_, list);
    for (const Pixel& p : points) {
      ASSERT_EQ(KV_OK, ztAddBadPixelEntry(0, 0, &list->entry_count, &list->entries, p.first,
                                          p.second, kBplDarkPoint));
    }
    ASSERT_EQ(KV_OK, ztAddBadColumn(camera_, list, column, kLines));
    ASSERT_EQ(KV_OK, ztAddBadRow(camera_, list, row, kWidth));
    ASSERT_EQ(KV_OK,
              ztAddBadPixelEntry(0, 0, &list->entry_count, &list->entries, 0, 0, kBplEnd));
    list->points = static_cast<int32_t>(points.size());
    list->columns = 1;
    list->rows = 1;
    ASSERT_EQ(KV_OK, ztEvaluateCorrectionPixels(handle_, list, colour));
  }

  // The ramp with the listed pixels poisoned, in natural order.
  std::vector<uint16_t> PoisonedRamp(const std::set<Pixel>& listed) {
    std::vector<uint16_t> image(size_t{kWidth} * kLines);
    for (uint32_t y = 0; y < kLines; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const bool bad = listed.count({static_cast<int32_t>(x), static_cast<int32_t>(y)}) != 0;
        image[size_t{y} * kWidth + x] = bad ? kPoison : Ramp(x, y);
      }
    }
    return image;
  }

  // The family's handler on the image as the current frame (processed, in
  // natural order, but for zt with split_lines_), read back in natural
  // order.
  std::vector<uint16_t> CorrectByFamily(const std::vector<uint16_t>& image, int32_t mosaic) {
    if (family_ == Family::kZt) return CorrectByZt(image);
    kvtest::LegacyFrameShape shape;
    shape.width = kWidth;
    shape.lines = kLines;
    shape.bits = 12;
    shape.mosaic = mosaic;
    kvtest::LegacyFrameBufferPtr frame = kvtest::MakeLegacyFrameBuffer(shape, nullptr);
    auto* data = const_cast<uint16_t*>(frame->head.data);
    std::memcpy(data, image.data(), image.size() * sizeof(uint16_t));
    TGModeDescriptor& d = ztCurrentFieldRecord(frame.get())->descriptor;
    if (family_ == Family::kZf) {
      // The frame was taken in the full-resolution mode: its record's copy.
      d.row = *comModeRecordOf(camera_, zf_mode_);
      d.row.ztMosaic = mosaic;
      comModeRecordOf(camera_, zf_mode_)->ztMosaic = mosaic;
    } else {
      d.row.HW_BinX = 1;
      d.row.HW_BinY = 1;
      d.row.dwSkpX = 1;
      d.row.dwSkpY = 1;
    }
    ztAcquisitionStateOf(camera_)->current_frame = &frame->head;
    ztAcquisitionStateOf(camera_)->frame_processed = 1;
    int32_t result = KV_OK;
    switch (family_) {
      case Family::kZk:
        result = zk_CorrectBadPixels(handle_, nullptr);
        break;
      case Family::kZa:
        result = za_CorrectBadPixels(handle_, nullptr);
        break;
      default:
        result = zf_CorrectBadPixels(handle_, nullptr);
        break;
    }
    EXPECT_EQ(KV_OK, result);
    ztAcquisitionStateOf(camera_)->current_frame = nullptr;
    ztAcquisitionStateOf(camera_)->frame_processed = 0;
    return std::vector<uint16_t>(data, data + image.size());
  }

  // zt: the woven frame record of mode 1 without a window; unprocessed, a
  // line holds its even columns in the first half and its odd columns in
  // the second.
  std::vector<uint16_t> CorrectByZt(const std::vector<uint16_t>& image) {
    const size_t bytes = image.size() * sizeof(uint16_t);
    std::unique_ptr<ZtztFrameRecord, decltype(&std::free)> frame(
        static_cast<ZtztFrameRecord*>(std::calloc(1, bytes + kZtztFrameExtraBytes)), &std::free);
    EXPECT_NE(nullptr, frame);
    if (frame == nullptr) return image;
    ZtztFrameRecord* f = frame.get();
    uint16_t* data = ztztFramePixels(f);
    f->head.data = data;
    f->head.width = kWidth;
    f->head.height = kLines;
    f->head.line_pitch = kWidth * 2;
    f->description.mode = 1;
    f->description.line_length = kWidth;
    f->description.lines_per_field = kLines;
    const auto element = [this](uint32_t x, uint32_t y) {
      const uint32_t column = split_lines_ ? x / 2 + (x % 2) * (kWidth / 2) : x;
      return size_t{y} * kWidth + column;
    };
    for (uint32_t y = 0; y < kLines; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) data[element(x, y)] = image[size_t{y} * kWidth + x];
    }
    ztAcquisitionStateOf(camera_)->current_frame = &f->head;
    ztAcquisitionStateOf(camera_)->frame_processed = split_lines_ ? 0 : 1;
    EXPECT_EQ(KV_OK, zt_CorrectBadPixels(handle_, nullptr));
    ztAcquisitionStateOf(camera_)->current_frame = nullptr;
    ztAcquisitionStateOf(camera_)->frame_processed = 0;
    std::vector<uint16_t> natural(image.size());
    for (uint32_t y = 0; y < kLines; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) natural[size_t{y} * kWidth + x] = data[element(x, y)];
    }
    return natural;
  }

  // The bad-pixel processor, fed by the conversion, on the image.
  std::vector<uint16_t> CorrectByProcessor(std::vector<uint16_t> image, int32_t mosaic) {
    ztCameraIdentityOf(camera_)->color_mosaic = static_cast<uint32_t>(mosaic);
    EXPECT_EQ(KV_OK, ParseBadPixelsListAndCreateNewFormat(handle_));
    ImageProcessor* processor = com_ProcessorAt(camera_, kComBadPixelProcessor);
    EXPECT_NE(nullptr, processor);
    if (processor == nullptr) return image;
    EXPECT_EQ(0, processor->SetParamDouble("image_correction_selector", 13));
    EXPECT_EQ(0, processor->SetParamDouble("image_correction_value", 1));
    ImageBuffer input;
    ImageBuffer output;
    const uint32_t format = com_PixelFormatOf(mosaic, 12, false);
    EXPECT_EQ(0, input.SetFormat(format));
    EXPECT_EQ(0, output.SetFormat(format));
    EXPECT_EQ(0, input.SetDimensionsSimple(kWidth, kLines, 0));
    EXPECT_EQ(0, output.SetDimensionsSimple(kWidth, kLines, 0));
    input.data = reinterpret_cast<uint8_t*>(image.data());
    input.data_offset = 0;
    EXPECT_EQ(KV_OK, com_CorrectInPlace(processor, &input, &output));
    input.data = nullptr;
    output.data = nullptr;
    return image;
  }

  // Compares both corrections on the camera opened for two seeds of
  // monochrome and RGGB frames.
  void CheckAgreement();

  kvtest::RecordingSensorType sensor_;
  Family family_ = Family::kZk;
  // zf: the full-resolution (current) mode.
  uint32_t zf_mode_ = 0;
  // zt: the frame record holds unprocessed (split) lines.
  bool split_lines_ = false;
  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
};

// Random points at least two pixels from the frame's edges and more than
// kIsolation pixels from each other, the column and the row.
std::vector<Pixel> RandomPoints(std::mt19937* random, int32_t column, int32_t row, size_t n) {
  std::uniform_int_distribution<int32_t> xs(2, kWidth - 3);
  std::uniform_int_distribution<int32_t> ys(2, kLines - 3);
  std::vector<Pixel> points;
  for (int tries = 0; points.size() < n && tries < 1000; ++tries) {
    const Pixel p{xs(*random), ys(*random)};
    bool apart = std::abs(p.first - column) > kIsolation && std::abs(p.second - row) > kIsolation;
    for (const Pixel& q : points) {
      apart = apart && (std::abs(p.first - q.first) > kIsolation ||
                        std::abs(p.second - q.second) > kIsolation);
    }
    if (apart) points.push_back(p);
  }
  return points;
}

void BadPixelsAgreement::CheckAgreement() {
  for (const int32_t mosaic : {0, 1}) {
    for (const uint32_t seed : {7u, 1234u}) {
      SCOPED_TRACE(::testing::Message() << "mosaic " << mosaic << " seed " << seed);
      std::mt19937 random(seed);
      const int32_t column = 6 + static_cast<int32_t>(random() % (kWidth - 12));
      const int32_t row = 6 + static_cast<int32_t>(random() % (kLines - 12));
      const std::vector<Pixel> points = RandomPoints(&random, column, row, 6);
      std::set<Pixel> listed(points.begin(), points.end());
      for (uint32_t y = 0; y < kLines; ++y) listed.insert({column, static_cast<int32_t>(y)});
      for (uint32_t x = 0; x < kWidth; ++x) listed.insert({static_cast<int32_t>(x), row});
      ASSERT_NO_FATAL_FAILURE(MakeList(points, column, row, mosaic != 0 ? 1u : 0u));

      const std::vector<uint16_t> image = PoisonedRamp(listed);
      const std::vector<uint16_t> by_family = CorrectByFamily(image, mosaic);
      const std::vector<uint16_t> by_processor = CorrectByProcessor(image, mosaic);
      int isolated_checked = 0;

      for (uint32_t y = 0; y < kLines; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
          const Pixel at{static_cast<int32_t>(x), static_cast<int32_t>(y)};
          const size_t i = size_t{y} * kWidth + x;
          const bool family_changed = by_family[i] != image[i];
          const bool processor_changed = by_processor[i] != image[i];
          EXPECT_EQ(family_changed, processor_changed) << "pixel " << x << "," << y;
          if (listed.count(at) == 0) {
            EXPECT_FALSE(family_changed) << "unlisted pixel " << x << "," << y;
            EXPECT_FALSE(processor_changed) << "unlisted pixel " << x << "," << y;
            continue;
          }
          bool isolated = x >= kIsolation && x + kIsolation < kWidth && y >= kIsolation &&
                          y + kIsolation < kLines;
          for (int32_t dy = -kIsolation; isolated && dy <= kIsolation; ++dy) {
            for (int32_t dx = -kIsolation; isolated && dx <= kIsolation; ++dx) {
              if ((dx != 0 || dy != 0) && listed.count({at.first + dx, at.second + dy}) != 0) {
                isolated = false;
              }
            }
          }
          if (isolated) {
            ++isolated_checked;
            EXPECT_EQ(Ramp(x, y), by_family[i]) << "pixel " << x << "," << y;
            EXPECT_EQ(Ramp(x, y), by_processor[i]) << "pixel " << x << "," << y;
          }
        }
      }
      EXPECT_GT(isolated_checked, 0) << "no isolated defect was checked";
    }
  }
}

TEST_F(BadPixelsAgreement, ZkHandlerAndProcessorChangeTheSamePixels) {
  ASSERT_NO_FATAL_FAILURE(OpenCamera(Family::kZk));
  CheckAgreement();
}

TEST_F(BadPixelsAgreement, ZaHandlerAndProcessorChangeTheSamePixels) {
  ASSERT_NO_FATAL_FAILURE(OpenCamera(Family::kZa));
  CheckAgreement();
}

TEST_F(BadPixelsAgreement, ZfHandlerAndProcessorChangeTheSamePixels) {
  ASSERT_NO_FATAL_FAILURE(OpenCamera(Family::kZf));
  CheckAgreement();
}

TEST_F(BadPixelsAgreement, ZtHandlerAndProcessorChangeTheSamePixels) {
  ASSERT_NO_FATAL_FAILURE(OpenCamera(Family::kZt));
  for (const bool split : {true, false}) {
    SCOPED_TRACE(split ? "unprocessed, split lines" : "processed, natural order");
    split_lines_ = split;
    CheckAgreement();
  }
}

}  // namespace bad_pixels_agreement_test
