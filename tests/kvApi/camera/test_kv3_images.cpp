// Images of a legacy zk camera of the kit (USB 3.0) through the camera API's
// public entry points: kvStartAcquisition, kvGetImage, kvStopAcquisition and
// kvCloseDevice, with the recording test family for the modes and the frame
// entries of the test family for the images. Every transfer the camera sends
// carries a counter; the frame entries put it into the image lines.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvTypedParams.h"
#include "USB30/transport/Usb30Transport.h"
#include "kvApi/kv3Acquisition.h"
#include "kvApi/kv3ImageDelivery.h"
#include "kvApi/kv3State.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztSalBridgeFtbl.h"
#include "legacy/ztSalBridgeGpio.h"
#include "platform/kv_log.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/kv3_kit_camera.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_frame_family.h"
#include "tests/support/legacy_recording_family.h"

namespace test_kv3_images_test {
namespace {

using kvtest::FrameFamily;
using kvtest::LegacyCameraHarness;
using kvtest::LegacyWorker;
using kvtest::RecordingFamily;
using kvtest::frame_family::CounterOfLine;
using kvtest::frame_family::kPaddingByte;

constexpr uint32_t kZkCode = 0x4B4F4B31;  // "KOK1"
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 16;
constexpr uint32_t kPatientMs = 5000;
// Field records of the ring: more than any test takes, so none is lost.
constexpr uint32_t kRingRecords = 520;


// An image record of `size` bytes inside a larger block whose bytes beyond
// the record are guards.
struct GuardedRecord {
  explicit GuardedRecord(uint32_t size) {
    std::memset(&block, kGuard, sizeof(block));
    std::memset(&block.img, 0, size);
    block.img.size = size;
  }
  KV_IMG* get() { return &block.img; }
  // Whether every byte from `offset` on still holds the guard.
  bool UntouchedFrom(size_t offset) const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&block);
    for (size_t i = offset; i < sizeof(block); ++i) {
      if (bytes[i] != kGuard) return false;
    }
    return true;
  }
  static constexpr uint8_t kGuard = 0xA5;
  struct {
    KV_IMG img;
    uint8_t tail[16];
  } block;
};

class Kv3Images : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::RecordingFamily() = kvtest::RecordingFamilyScript{};
    camera_ = std::make_unique<kvtest::Kv3KitCamera>(
        kZkCode, kvtest::Kv3KitImageModes(kWidth, kHeight),
        kvtest::Kv3KitOptions{.color = 0, .images = true});
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, kvCloseDevice(handle_));
    }
    camera_.reset();
  }

  // Opens the kit camera through the public interface and gives it the
  // field ring and the frame entries.
  void Open() {
    handle_ = kvtest::Kv3KitCamera::Open();
    ASSERT_NE(nullptr, handle_);
    legacy_ = static_cast<ZTDEVICEHANDLE*>(handle_);
    camera_->PrepareImages(handle_, kRingRecords);
  }

  kv3API_State* state() { return kv3API_GetState(legacy_); }
  LegacyCameraHarness* harness() { return &camera_->harness(); }

  // Starts an acquisition whose camera sends `transfers` counted transfers.
  void Start(uint32_t transfers) { ASSERT_EQ(KV_OK, camera_->Start(handle_, transfers)); }

  std::unique_ptr<kvtest::Kv3KitCamera> camera_;
  KVHANDLE handle_ = nullptr;
  ZTDEVICEHANDLE* legacy_ = nullptr;
};

// --- Streaming: every frame, in order, under both buffer policies ---------

TEST_F(Kv3Images, EveryFrameArrivesInOrderUnderBothBufferPolicies) {
  constexpr uint32_t kImages = 500;
  kv3API_NewProcessChainEnable = 0;  // the legacy bitmap path
  ASSERT_NO_FATAL_FAILURE(Open());
  for (uint32_t policy : {0u, 1u}) {
    SCOPED_TRACE(policy);
    ASSERT_EQ(KV_OK, kvSetParamInt(handle_, "buffer_policy", static_cast<int32_t>(policy)));
    Start(kImages);
    KV_IMG img{};
    img.size = sizeof(KV_IMG);
    void* first_buffer = nullptr;
    for (uint32_t n = 0; n < kImages; ++n) {
      ASSERT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, &img)) << n;
      ASSERT_NE(nullptr, img.image_data);
      ASSERT_EQ(n, img.frame_number) << "a frame was lost or repeated";
      ASSERT_EQ(img.frame_number, CounterOfLine(img.image_data));
      ASSERT_EQ(n + 1, img.acquisition_frame_number);
      if (policy == 1) {
        // The first image gets a buffer of the image's size, which the
        // later images reuse.
        if (n == 0) first_buffer = img.image_data;
        ASSERT_EQ(first_buffer, img.image_data);
        ASSERT_EQ(kWidth * kHeight, img.image_data_size);
      }
    }
    EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
    EXPECT_EQ(0u, state()->AcquisitionRunning);
    EXPECT_EQ(0u, harness()->kit_camera()->frame_source().dropped());
  }
  // The close frees the bitmap and the caller buffer (the sanitizer's leak
  // check fails the run otherwise).
}

// --- The record's size decides which fields are written -------------------

TEST_F(Kv3Images, RecordGetsOnlyTheFieldsItsSizeCovers) {
  ASSERT_NO_FATAL_FAILURE(Open());  // the processing path
  Start(3);
  struct Case {
    uint32_t size;
    bool format_and_areas;
    bool exposure;
  } cases[] = {{36, false, false}, {180, true, false}, {312, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    GuardedRecord record(c.size);
    KV_IMG* img = record.get();
    ASSERT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, img));
    EXPECT_EQ(static_cast<uint32_t>(KV_MONO8), img->frm);
    EXPECT_EQ(kWidth, img->width);
    EXPECT_EQ(kHeight, img->height);
    EXPECT_EQ(img->frame_number, CounterOfLine(img->image_data));
    EXPECT_TRUE(record.UntouchedFrom(c.size)) << "a field beyond the record was written";
    if (c.format_and_areas) {
      EXPECT_EQ(0x01080001u, img->format);  // Mono8
      EXPECT_EQ(kWidth, img->ActiveAreaWidth);
      EXPECT_EQ(kHeight, img->ActiveAreaHeight);
    }
    if (c.exposure) {
      EXPECT_EQ(state()->Exposure, img->exposure_us);
      EXPECT_EQ(img->frame_number + 1, img->acquisition_frame_number);
      EXPECT_EQ(255.0, img->saturation);
      EXPECT_EQ(1.0f, img->downsampling_x_ratio);
    }
    // The last image's record is kept, as far as its size goes.
    EXPECT_EQ(0, std::memcmp(state()->LastImage, img, c.size));
  }
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

// --- Line padding under buffer policy 1 -----------------------------------

TEST_F(Kv3Images, ProcessingPathRemovesPaddingBitmapPathKeepsIt) {
  constexpr uint32_t kPadding = 4;
  struct Case {
    const char* path;
    int32_t process_chain;
    uint32_t padding_x;
    uint32_t stride;
  } cases[] = {{"processing", 1, 0, kWidth}, {"bitmap", 0, kPadding, kWidth + kPadding}};
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(KV_OK, kvSetParamInt(handle_, "buffer_policy", 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    kv3API_NewProcessChainEnable = c.process_chain;
    FrameFamily().padding_pixels = kPadding;
    Start(1);
    KV_IMG img{};
    img.size = sizeof(KV_IMG);
    ASSERT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, &img));
    EXPECT_EQ(kWidth, img.width);
    EXPECT_EQ(c.padding_x, img.padding_x);
    ASSERT_EQ(c.stride * kHeight, img.image_data_size);
    const auto* data = static_cast<const uint8_t*>(img.image_data);
    for (uint32_t y = 0; y < kHeight; ++y) {
      EXPECT_EQ(img.frame_number, CounterOfLine(data + y * c.stride)) << y;
    }
    if (c.padding_x != 0) {
      EXPECT_EQ(kPaddingByte, data[kWidth]) << "the bitmap's padding is kept";
    }
    EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
  }
}

// --- Mosaic images of the legacy path and their pixel formats -------------

TEST_F(Kv3Images, MosaicImagesReportTheirBayerFormat) {
  constexpr uint32_t kFlag8Bit = 1u << 3;
  constexpr uint32_t kFlagMosaic = 1u << 4;
  constexpr uint32_t kBggr = 4;
  struct Case {
    uint32_t format;
    uint32_t flags;
    uint32_t family;
    uint32_t bits;
    uint32_t pfnc;
  } cases[] = {
      {KV_MONO8, kFlag8Bit | kFlagMosaic, 5, 8, 0x0108000B},  // BayerBG8
      {KV_MONO8, kFlag8Bit | kFlagMosaic, 2, 8, 0x01080008},  // BGGR as BayerGR8
      {KV_MONO16, kFlagMosaic, 5, 12, 0x01100013},            // BayerBG12
      {KV_RAW16, kFlagMosaic, 2, 12, 0x01100010},             // BGGR as BayerGR12
      {KV_RAW16, kFlagMosaic, 2, 14, 0x0110010C},             // BayerBG14 stays
  };
  kv3API_NewProcessChainEnable = 0;
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.format << " family " << c.family << " bits "
                                      << c.bits);
    RecordingFamily().descriptors[0].flags = c.flags;
    state()->ImageFormat = c.format;
    state()->Family = c.family;
    FrameFamily().color_filter = kBggr;
    FrameFamily().data_bits = c.bits;
    Start(1);
    KV_IMG img{};
    img.size = sizeof(KV_IMG);
    ASSERT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, &img));
    EXPECT_EQ(c.format, img.frm);
    EXPECT_EQ(c.pfnc, img.format);
    EXPECT_EQ(kWidth, img.width);
    EXPECT_EQ(img.frame_number, CounterOfLine(img.image_data));
    EXPECT_EQ(0u, FrameFamily().bitmap_calls) << "a mosaic needs no bitmap";
    EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
  }
}

// --- Frame numbers and skipped fields -------------------------------------

TEST_F(Kv3Images, AcquisitionFrameNumberKeepsRisingOverCounterRestarts) {
  ASSERT_NO_FATAL_FAILURE(Open());
  FrameFamily().counter_restart = 4;
  Start(10);
  KV_IMG img{};
  img.size = sizeof(KV_IMG);
  for (uint32_t n = 0; n < 10; ++n) {
    ASSERT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, &img)) << n;
    EXPECT_EQ(n % 4, img.frame_number);
    EXPECT_EQ(n + 1, img.acquisition_frame_number);
  }
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

TEST_F(Kv3Images, FieldsOfOldSettingsAreSkippedAndCounted) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(0u, state()->AeAgEnable);
  FrameFamily().stale_fields = 3;
  Start(4);
  KV_IMG img{};
  img.size = sizeof(KV_IMG);
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, &img));
  EXPECT_EQ(3u, img.frame_number) << "the first matching field";
  EXPECT_EQ(3u, state()->SkippedFrames);
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));

  // With automatic exposure on, such fields are delivered, marked for the
  // automatic exposure to pass by.
  state()->AeAgEnable = 1;
  FrameFamily().stale_fields = FrameFamily().fields_reported + 1;
  Start(1);
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, &img));
  EXPECT_EQ(0u, img.frame_number);
  EXPECT_EQ(0u, state()->SkippedFrames);
  EXPECT_EQ(1u, state()->AeSkipFrame);
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
  state()->AeAgEnable = 0;
}

// --- Input levels ------------------------------------------------------------

// Every image carries the input levels the camera answers for line -1 (the
// level of the current input that the bridge keeps with the mode record),
// on the processing path and on the bitmap path. A zk camera answers GPIO
// reads through the sensor-layer bridge, which its table takes when a
// sensor layer is present; this program has none, so the test puts the
// bridge's entry in. The product has no writer of the level record yet, so
// the test sets it where the bridge reads it.
TEST_F(Kv3Images, ImagesCarryTheCurrentInputLevel) {
  ASSERT_NO_FATAL_FAILURE(Open());
  legacy_->camera->camera_ftbl.GetGPIO = &SAL_w5API_DevGetGPIO;
  ZtSalGpioState* gpio = ztSalGpioStateOf(legacy_->camera);
  ASSERT_NE(nullptr, gpio);
  for (const int32_t chain : {1, 0}) {
    kv3API_NewProcessChainEnable = chain;
    for (const uint32_t level : {1u, 0u}) {
      SCOPED_TRACE(testing::Message() << "process chain " << chain << " level " << level);
      gpio->gpi_level = level;
      Start(1);
      KV_IMG img{};
      img.size = sizeof(KV_IMG);
      img.input_levels = 0xA5A5A5A5u;
      ASSERT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, &img));
      EXPECT_EQ(level, img.input_levels);
      EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
    }
  }
}

// --- Black level ------------------------------------------------------------

// The image's black level is the camera's in the units of the delivered
// samples: a large level is carried over, not wrapped in 32 bits.
TEST_F(Kv3Images, LargeBlackLevelIsNotWrapped) {
  ASSERT_NO_FATAL_FAILURE(Open());  // the processing path, Mono8 from Mono8
  Start(1);
  ztAcquisitionStateOf(legacy_->camera)->black_level = 0x01000000;
  KV_IMG img{};
  img.size = sizeof(KV_IMG);
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, &img));
  EXPECT_EQ(0x01000000u, img.black_level);
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

// --- Transport data --------------------------------------------------------

TEST_F(Kv3Images, TransportDataOnFamilyTwoTakesTheProcessingPath) {
  kv3API_NewProcessChainEnable = 0;
  ASSERT_NO_FATAL_FAILURE(Open());
  state()->Family = 2;
  state()->ImageFormat = KV_FRM_TRANSPORT_DATA;
  ASSERT_EQ(KV_OK, kvSetParamInt(handle_, "buffer_policy", 1));
  Start(1);
  KV_IMG img{};
  img.size = sizeof(KV_IMG);
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, &img));
  EXPECT_EQ(static_cast<uint32_t>(KV_FRM_TRANSPORT_DATA), img.frm);
  EXPECT_EQ(0u, FrameFamily().bitmap_calls);
  EXPECT_NE(0u, FrameFamily().last_process_flags & kKv3ProcessTransportData);
  // The payload of a Mono8 transport frame, copied whole.
  EXPECT_EQ(kWidth * kHeight, img.image_data_size);
  EXPECT_EQ(img.frame_number, CounterOfLine(img.image_data));
  EXPECT_EQ(kWidth, img.ActiveAreaWidth);
  EXPECT_EQ(kHeight, img.ActiveAreaHeight);
  EXPECT_EQ(img.transport_frm, img.format);
  EXPECT_EQ(0u, img.black_level);
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

TEST_F(Kv3Images, RgbImagesTakeAnAnalysisPassBeforeTheFinalOne) {
  ASSERT_NO_FATAL_FAILURE(Open());  // the processing path
  state()->ImageFormat = KV_RGB24;
  FrameFamily().bytes_per_pixel = 3;
  ASSERT_EQ(KV_OK, kvSetParamInt(handle_, "buffer_policy", 1));
  Start(1);
  KV_IMG img{};
  img.size = sizeof(KV_IMG);
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, &img));
  EXPECT_EQ(2u, FrameFamily().process_calls);
  EXPECT_EQ(1u, FrameFamily().analysis_calls);
  EXPECT_EQ(0u, FrameFamily().last_process_flags & kKv3ProcessAnalysis) << "final pass";
  EXPECT_EQ(static_cast<uint32_t>(KV_RGB24), img.frm);
  EXPECT_EQ(0x02180015u, img.format);  // BGR8
  EXPECT_EQ(kWidth * kHeight * 3, img.image_data_size);
  EXPECT_EQ(img.frame_number, CounterOfLine(img.image_data));
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

// --- Errors ----------------------------------------------------------------

TEST_F(Kv3Images, GetImageRefusals) {
  ASSERT_NO_FATAL_FAILURE(Open());
  KV_IMG small{};
  small.size = 35;
  KV_IMG img{};
  img.size = sizeof(KV_IMG);
  EXPECT_EQ(KV_ACQUISITION_STOPED, kvGetImage(handle_, 0, &img)) << "not started";
  Start(1);
  EXPECT_EQ(KV_INVALID_ARG, kvGetImage(handle_, 0, &small));
  EXPECT_EQ(KV_INVALID_ARG, kvGetImage(handle_, 0, nullptr));
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, &img));
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

TEST_F(Kv3Images, ListedBufferGrowsCallersOwnShortBufferIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Open());  // the processing path
  ASSERT_EQ(KV_OK, kvSetParamInt(handle_, "buffer_policy", 1));
  Start(3);
  KV_IMG img{};
  img.size = sizeof(KV_IMG);
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, &img));
  ASSERT_EQ(kWidth * kHeight, img.image_data_size);
  // A larger image goes into the same listed buffer, grown.
  FrameFamily().width = 2 * kWidth;
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, &img));
  EXPECT_EQ(2 * kWidth * kHeight, img.image_data_size);
  EXPECT_TRUE(kv3API_IsCallerBuffer(state(), img.image_data));
  const auto* data = static_cast<const uint8_t*>(img.image_data);
  EXPECT_EQ(img.frame_number, CounterOfLine(data + (kHeight - 1) * 2 * kWidth));
  // The caller's own buffer is never grown.
  std::vector<uint8_t> own(2 * kWidth * kHeight - 1);
  img.image_data = own.data();
  img.image_data_size = static_cast<uint32_t>(own.size());
  EXPECT_EQ(KV_BUFFER_TOO_SMALL, kvGetImage(handle_, kPatientMs, &img));
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

TEST_F(Kv3Images, UnpluggedCameraAnswers49) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Start(2);
  KV_IMG img{};
  img.size = sizeof(KV_IMG);
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, &img));
  harness()->usb_bus()->Remove(harness()->kit_camera()->device());
  EXPECT_EQ(KV_DEVICE_NOT_READY, kvGetImage(handle_, kPatientMs, &img));
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

TEST_F(Kv3Images, StartWhoseModeNeverCompletesFailsWithoutAWorker) {
  ASSERT_NO_FATAL_FAILURE(Open());
  RecordingFamily().incomplete_polls = -1;
  LegacyWorker().fields = 1;
  {
    fakehw::VirtualClock clock;  // the 1000 sleeps of the mode wait
    EXPECT_EQ(KV_TIMEOUT, kvStartAcquisition(handle_));
  }
  EXPECT_EQ(0, LegacyWorker().started.load());
  EXPECT_EQ(0u, state()->AcquisitionRunning);
  // Both mutexes were released: a start whose mode completes goes through.
  RecordingFamily().incomplete_polls = 0;
  RecordingFamily().polls = 0;
  Start(1);
  KV_IMG img{};
  img.size = sizeof(KV_IMG);
  EXPECT_EQ(KV_OK, kvGetImage(handle_, kPatientMs, &img));
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

}  // namespace
}  // namespace test_kv3_images_test
