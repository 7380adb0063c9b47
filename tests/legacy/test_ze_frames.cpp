// The ze family's frames on the opened kit USB 3.0 ze camera: the pixel
// formats of the tap layouts, the processing of a received frame through
// the context's real tap, bad-pixel and black-level processors (reached
// with ztProcess), the frame update from the tap streams and the bitmap
// retrieval. The frames are the kit's ze tap layouts of a source image; the
// field records are built as the ze worker builds them (the mode record
// copy of the bridge's current mode, the payload, the flags byte).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comProcessing.h"
#include "legacy/w5api.h"
#include "legacy/zeFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztSalBridge.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/ze_tap_layout.h"
#include "tests/support/legacy_bpl_updates.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_frame_buffer.h"
#include "tests/support/legacy_ze_profile.h"

namespace ze_frames_test {

constexpr uint32_t kZeCode = 0x5A453031;  // "ZE01"

// A source of distinct values within the depth.
uint16_t Distinct(uint32_t x, uint32_t y, uint32_t bits) {
  return static_cast<uint16_t>((1 + 37 * x + 101 * y) & ((1u << bits) - 1));
}

std::vector<uint16_t> SourceImage(uint32_t width, uint32_t height, uint32_t bits) {
  std::vector<uint16_t> image(uint64_t{width} * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) image[uint64_t{y} * width + x] = Distinct(x, y, bits);
  }
  return image;
}

using kvtest::FieldPtr;

// One received field: the payload as the camera sent it and the field
// record over it.
struct Received {
  std::vector<uint16_t> payload;
  FieldPtr field;
};

// The field record of a payload as the worker fills it: the mode record
// copy, the payload, the block id as field number and the flags byte (above
// the depth in the format word).
Received Receive(const TGModeDescriptor& mode, std::vector<uint16_t> payload, uint32_t number,
                 uint32_t flags) {
  Received r;
  r.payload = std::move(payload);
  auto* field = static_cast<ZtFieldRecord*>(GlobalAlloc(GMEM_ZEROINIT, kZeFieldRecordBytes));
  r.field.reset(field);
  field->descriptor = mode;
  field->data = reinterpret_cast<const uint8_t*>(r.payload.data());
  field->field_counter = number;
  field->format = flags | (mode.effective_bits & 0x0F);
  field->timestamp_us = 1000;
  return r;
}

// ---- the camera ------------------------------------------------------------------------------

// The kit ze camera (cooled; mono unless a colour fixture asks), initialised
// with the synthetic profile's 64 x 16 mode read out by four taps.
class ZeKit : public ::testing::Test {
 protected:
  explicit ZeKit(uint32_t color = 0)
      : harness_(kvtest::LegacyHarnessCamera::kKitUsb3, kZeCode, true, color, 1) {}

  void SetUp() override {
    kvtest::ZeTestMode mode;
    mode.ch_rev = 0x80;
    harness_.UseZeFamily(kvtest::ZeProfile({mode}));
    handle_ = harness_.Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
  }

  void TearDown() override {
    if (hooked_ != nullptr) hooked_->slots.OnParameterChange = kvtest::BplUpdates().forward;
    if (handle_ == nullptr) return;
    ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
    // The frame record is the worker's to free; no worker ran.
    std::free(state->current_frame);
    state->current_frame = nullptr;
    EXPECT_EQ(KV_OK, ztUninitialize(handle_));
  }

  const ZtModeRecord& ProfileRow() {
    return *reinterpret_cast<const ZtModeRecord*>(ztModeRowOf(camera_, 0));
  }

  // The profile's mode record copy, as a field of `width` x `height`
  // pixels of `bits` bits, `ch_rev` taps and Bayer phase `phase`.
  TGModeDescriptor Mode(uint32_t width, uint32_t height, uint32_t bits, uint32_t ch_rev,
                        int32_t phase) {
    TGModeDescriptor d{};
    d.row = ProfileRow();
    d.width = width;
    d.height = height;
    d.offset_x = 0;
    d.offset_y = 0;
    d.effective_bits = bits;
    d.row.CH_REV = ch_rev;
    d.row.ztMosaic = phase;
    d.row.HblackL = d.row.HblackR = d.row.VblackT = d.row.VblackB = 0;
    d.row.dwBinX = d.row.dwBinY = 1;
    d.row.dwSkpX = d.row.dwSkpY = 1;
    d.row.dwFields = 1;
    return d;
  }

  ZtFrameRecord** Slot() { return &ztAcquisitionStateOf(camera_)->current_frame; }
  ZTFRAMEBUFFER* Frame() { return ztFrameBufferOf(*Slot()); }
  ImageProcessor* Processor(uint32_t place) {
    return static_cast<ImageProcessor*>(camera_->processors[place]);
  }
  double Param(uint32_t place, const char* name) {
    double value = -1;
    Processor(place)->GetParamDouble(name, &value);
    return value;
  }
  void CountUpdateTexts() {
    hooked_ = Processor(kComBadPixelProcessor);
    kvtest::BplUpdates() = kvtest::BplUpdateCount{0, hooked_->slots.OnParameterChange};
    hooked_->slots.OnParameterChange = kvtest::CountingBplChange;
  }

  kvtest::LegacyCameraHarness harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  ImageProcessor* hooked_ = nullptr;
};

class ZeColourKit : public ZeKit {
 protected:
  ZeColourKit() : ZeKit(1) {}
};

using ZeFeatures = ZeKit;
using ZeProcess = ZeKit;
using ZeUpdateFrame = ZeKit;
using ZeBitmap = ZeKit;

// ---- the pixel formats -----------------------------------------------------------------------

TEST_F(ZeFeatures, PixelFormatOfEveryDepthPhaseAndTapLayout) {
  struct Row {
    uint32_t bits;
    uint32_t standard[5];  // mono, RG, BG, GR, GB
    uint32_t two[5];
    uint32_t four[5];
  };
  const Row rows[] = {
      {12,
       {0x01100005, 0x01100011, 0x01100013, 0x01100010, 0x01100012},
       {0x8001000C, 0x8001040C, 0x8001010C, 0x8001030C, 0x8001020C},
       {0x8003000C, 0x8003040C, 0x8003010C, 0x8003030C, 0x8003020C}},
      {14,
       {0x01100025, 0x0110010A, 0x0110010C, 0x01100109, 0x0110010B},
       {0x8001000E, 0x8001040E, 0x8001010E, 0x8001030E, 0x8001020E},
       {0x8003000E, 0x8003040E, 0x8003010E, 0x8003030E, 0x8003020E}},
      {10,
       {0x01100003, 0x0110000D, 0x0110000F, 0x0110000C, 0x0110000E},
       {0x8001000A, 0x8001040A, 0x8001010A, 0x8001030A, 0x8001020A},
       {0x8003000A, 0x8003040A, 0x8003010A, 0x8003030A, 0x8003020A}},
  };
  const int32_t phases[5] = {0, 1, 4, 5, 6};
  auto features = camera_->camera_ftbl.GetInputImageFeatures;
  ASSERT_EQ(&ze_GetInputImageFeatures, features);
  for (const Row& row : rows) {
    for (int p = 0; p < 5; ++p) {
      struct Layout {
        uint32_t ch_rev;
        const uint32_t* formats;
      };
      // Bit 7 wins over bit 6.
      for (const Layout& l : {Layout{0x00, row.standard}, Layout{0x40, row.two},
                              Layout{0x80, row.four}, Layout{0xC0, row.four}}) {
        SCOPED_TRACE(testing::Message() << row.bits << " bits, phase " << phases[p]
                                        << ", CH_REV " << l.ch_rev);
        TGModeDescriptor d = Mode(64, 16, row.bits, l.ch_rev, phases[p]);
        ZtInputImageFeatures f{};
        ASSERT_EQ(KV_OK, features(camera_, &f, &d, 0));
        EXPECT_EQ(l.formats[p], f.pixel_format);
        // Once the taps are combined the frame has the standard format.
        ASSERT_EQ(KV_OK, features(camera_, &f, &d, kZtProcessSecondData));
        EXPECT_EQ(row.standard[p], f.pixel_format);
      }
    }
  }
  for (const uint32_t bits : {8u, 9u, 16u}) {
    SCOPED_TRACE(bits);
    TGModeDescriptor d = Mode(64, 16, bits, 0x80, 1);
    ZtInputImageFeatures f{};
    EXPECT_EQ(KV_CANT_PROCESS, features(camera_, &f, &d, 0));
  }
  // A phase without a format.
  EXPECT_EQ(0u, ze_SelectInputPixelFormat(12, 2, 4));
  EXPECT_EQ(0u, ze_SelectInputPixelFormat(12, 1, 3));
}

TEST_F(ZeFeatures, ProductPathReportsTheTapLayoutOfTheCurrentFramesMode) {
  // The profile's mode reads out by four taps (CH_REV 0x80): a Bayer RG
  // frame of it, once the current frame, is reported with the four-tap
  // format; a two-tap mode's frame afterwards with the two-tap one.
  struct Case {
    uint32_t ch_rev;
    uint32_t format;
  };
  for (const Case& c : {Case{0x80, 0x8003040C}, Case{0x40, 0x8001040C}}) {
    SCOPED_TRACE(c.ch_rev);
    TGModeDescriptor d = Mode(64, 16, 12, c.ch_rev, 1);
    ASSERT_EQ(0x80u, ProfileRow().CH_REV) << "the profile's mode has four taps";
    if (c.ch_rev == 0x80) d.row.CH_REV = ProfileRow().CH_REV;
    Received r = Receive(d, SourceImage(64, 16, 12), 1, 0);
    ZtProcessRequest request{};
    request.flags = kZtProcessStoreOnly;
    ASSERT_EQ(KV_OK, ztProcess(handle_, r.field.get(), &request));
    ZtInputImageFeatures f{};
    ASSERT_EQ(KV_OK, ztGetInputImageFeatures(handle_, &f));
    EXPECT_EQ(c.format, f.pixel_format);
    EXPECT_EQ(64u, f.total_width);
    EXPECT_EQ(16u, f.total_height);
  }
}

// ---- the processing --------------------------------------------------------------------------

TEST_F(ZeProcess, TapReadoutsComeBackAsTheSourceImage) {
  struct Case {
    uint32_t ch_rev;
    uint32_t taps;
    int32_t phase;
    uint32_t width, height;
    uint32_t tapped_format;
  };
  const Case cases[] = {
      {0x80, 4, 1, 64, 16, 0x8003040C},  // four taps, Bayer RG
      {0x80, 4, 0, 33, 7, 0x8003000C},   // odd size: a middle column and line
      {0x40, 2, 0, 64, 16, 0x8001000C},  // two taps
      {0x40, 2, 6, 31, 5, 0x8001020C},
      {0x00, 1, 0, 64, 16, 0x01100005},  // one tap: sent as it is
  };
  uint32_t number = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.taps << " taps, phase " << c.phase << ", " << c.width
                                    << " x " << c.height);
    const std::vector<uint16_t> source = SourceImage(c.width, c.height, 12);
    const std::vector<uint16_t> sent = fakehw::ZeTapReadout(source, c.width, c.height, c.taps);
    ASSERT_EQ(source.size(), sent.size());
    if (c.taps > 1) {
      ASSERT_NE(source, sent) << "the kit must scramble the image";
    }
    Received r = Receive(Mode(c.width, c.height, 12, c.ch_rev, c.phase), sent, ++number, 0);

    // Flag bit 3: only the formats are set.
    ZtProcessRequest request{};
    request.flags = kZtProcessStoreOnly;
    ASSERT_EQ(KV_OK, ztProcess(handle_, r.field.get(), &request));
    EXPECT_EQ(c.tapped_format, ztRequestFeatures(&request)->pixel_format);
    EXPECT_EQ(nullptr, request.second_data);
    EXPECT_EQ(kZtProcessStoreOnly, request.flags);
    EXPECT_EQ(kZtProcessStoreOnly, Frame()->field_flags);

    // Flag bit 0: the raw image, taps combined and bad pixels corrected.
    request.flags = kZtProcessNoFinish;
    ASSERT_EQ(KV_OK, ztProcess(handle_, r.field.get(), &request));
    EXPECT_EQ(kZtProcessNoFinish | kZtProcessSecondData | kZtProcessCorrected, request.flags);
    EXPECT_EQ(request.flags, Frame()->field_flags);
    ASSERT_NE(nullptr, request.second_data);
    const auto* combined = static_cast<const uint16_t*>(request.second_data);
    ASSERT_EQ(0, std::memcmp(source.data(), combined, source.size() * 2))
        << "the combined image differs from the source";
    EXPECT_EQ(0, ztAcquisitionStateOf(camera_)->frame_processed);
    if (c.phase != 0) continue;  // the camera is mono: no Bayer output

    // The frame finished through the image processors into Mono12.
    request.flags &= ~kZtProcessNoFinish;
    request.output_format = 0x01100005;
    ASSERT_EQ(KV_OK, ztProcess(handle_, r.field.get(), &request));
    ASSERT_EQ(c.width, request.result_words[0]);
    ASSERT_EQ(c.height, request.result_words[1]);
    const auto* result = static_cast<const uint16_t*>(request.result);
    ASSERT_NE(nullptr, result);
    const uint32_t pitch = c.width + request.result_words[2];
    for (uint32_t y = 0; y < c.height; ++y) {
      ASSERT_EQ(0, std::memcmp(&source[uint64_t{y} * c.width], result + uint64_t{y} * pitch,
                               c.width * 2))
          << "line " << y;
    }
    EXPECT_EQ(1, ztAcquisitionStateOf(camera_)->frame_processed);
    ztAcquisitionStateOf(camera_)->frame_processed = 0;
  }
}

TEST_F(ZeProcess, UnsupportedDepthIsRefused) {
  Received r = Receive(Mode(64, 16, 8, 0x80, 0), SourceImage(64, 16, 8), 1, 0);
  ZtProcessRequest request{};
  request.flags = kZtProcessNoFinish;
  EXPECT_EQ(KV_CANT_PROCESS, ztProcess(handle_, r.field.get(), &request));
  EXPECT_EQ(nullptr, request.second_data);
}

TEST_F(ZeProcess, BadPixelProcessorFollowsTapsAndBinningChanges) {
  CountUpdateTexts();
  const double pattern = Param(kComBadPixelProcessor, "BinningHorizontalPattern");
  struct Step {
    uint32_t ch_rev;
    int32_t bin_x, bin_y;
    double taps;
    bool update;  // the processor hears one "update_current_bpl"
  };
  const Step steps[] = {
      {0x80, 1, 1, 4, true},   // first frame: four taps
      {0x80, 1, 1, 4, false},  // nothing changed
      {0x80, 2, 3, 4, true},   // binning
      {0x80, 2, 3, 4, false},
      {0x40, 2, 3, 2, true},   // taps only
      {0x00, 1, 1, 1, true},   // both
  };
  uint32_t number = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "CH_REV " << s.ch_rev << " bin " << s.bin_x << "x"
                                    << s.bin_y);
    TGModeDescriptor d = Mode(32, 8, 12, s.ch_rev, 0);
    d.row.dwBinX = s.bin_x;
    d.row.dwBinY = s.bin_y;
    const uint32_t taps = static_cast<uint32_t>(s.taps);
    Received r = Receive(d, fakehw::ZeTapReadout(SourceImage(32, 8, 12), 32, 8, taps), ++number,
                         0);
    const int before = kvtest::BplUpdates().count;
    ZtProcessRequest request{};
    request.flags = kZtProcessNoFinish;
    ASSERT_EQ(KV_OK, ztProcess(handle_, r.field.get(), &request));
    EXPECT_EQ(s.taps, Param(kComBadPixelProcessor, "ProcessInputNumberImageTaps"));
    EXPECT_EQ(s.bin_x, Param(kComBadPixelProcessor, "BinningHorizontal"));
    EXPECT_EQ(s.bin_y, Param(kComBadPixelProcessor, "BinningVertical"));
    EXPECT_EQ(1.0, Param(kComBadPixelProcessor, "DecimationHorizontal"));
    EXPECT_EQ(1.0, Param(kComBadPixelProcessor, "DecimationVertical"));
    EXPECT_EQ(s.update ? before + 1 : before, kvtest::BplUpdates().count);
  }
  // A mono camera's binning pattern is left as it was.
  EXPECT_EQ(pattern, Param(kComBadPixelProcessor, "BinningHorizontalPattern"));
}

TEST_F(ZeColourKit, BinningChangeSetsTheColourBinningPattern) {
  TGModeDescriptor d = Mode(32, 8, 12, 0x80, 1);
  d.row.dwBinX = d.row.dwBinY = 2;
  Received r = Receive(d, fakehw::ZeTapReadout(SourceImage(32, 8, 12), 32, 8, 4), 1, 0);
  ZtProcessRequest request{};
  request.flags = kZtProcessNoFinish;
  ASSERT_EQ(KV_OK, ztProcess(handle_, r.field.get(), &request));
  EXPECT_EQ(2.0, Param(kComBadPixelProcessor, "BinningHorizontal"));
  EXPECT_EQ(2.0, Param(kComBadPixelProcessor, "BinningHorizontalPattern"));
}

TEST_F(ZeProcess, BlackLevelIsMeasuredInTheDarkColumns) {
  // Four dark columns left of 200, the image brighter: the context's black
  // level is the dark columns' level, for every tap layout.
  for (const uint32_t ch_rev : {0x00u, 0x40u, 0x80u}) {
    SCOPED_TRACE(ch_rev);
    TGModeDescriptor d = Mode(32, 8, 12, ch_rev, 0);
    d.row.HblackL = 4;
    std::vector<uint16_t> source = SourceImage(32, 8, 12);
    for (uint32_t y = 0; y < 8; ++y) {
      for (uint32_t x = 0; x < 32; ++x) source[y * 32 + x] = x < 4 ? 200 : 1000 + x;
    }
    const uint32_t taps = ch_rev == 0x80 ? 4 : ch_rev == 0x40 ? 2 : 1;
    Received r = Receive(d, fakehw::ZeTapReadout(source, 32, 8, taps), 5, 0);
    ztAcquisitionStateOf(camera_)->black_level = 0;
    ZtProcessRequest request{};
    request.flags = kZtProcessNoFinish;
    ASSERT_EQ(KV_OK, ztProcess(handle_, r.field.get(), &request));
    EXPECT_EQ(200u, ztAcquisitionStateOf(camera_)->black_level);
  }
}

// ---- the frame update ------------------------------------------------------------------------

TEST_F(ZeUpdateFrame, TapStreamsAreRebuiltIntoTheSourceLines) {
  struct Case {
    const char* name;
    uint32_t flags;
    uint32_t width, height;
  };
  const Case cases[] = {
      {"four streams a line", 0x40, 64, 16},
      {"four streams a line, narrow", 0x40, 8, 3},
      {"double lines of 4 x 64 bytes", 0x80, 64, 16},
      {"double lines of 4 x 40 bytes", 0x80, 40, 6},
      {"no streams: copied line by line", 0x00, 36, 5},
  };
  ASSERT_EQ(&ze_UpdateFrame, camera_->camera_ftbl.UpdateFrame);
  uint32_t number = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint16_t> source = SourceImage(c.width, c.height, 14);
    const std::vector<uint16_t> sent = fakehw::ZeTapStreams(source, c.width, c.height, c.flags);
    ASSERT_EQ(source.size(), sent.size());
    if (c.flags != 0) {
      ASSERT_NE(source, sent);
    }
    TGModeDescriptor d = Mode(c.width, c.height, 14, 0, 0);
    d.row.dwFields = 2;
    Received r = Receive(d, sent, ++number, c.flags);
    ASSERT_EQ(KV_OK, camera_->camera_ftbl.UpdateFrame(camera_, Slot(), r.field.get()));
    ZTFRAMEBUFFER* frame = Frame();
    ASSERT_NE(nullptr, frame);
    const uint32_t pitch = (c.width * 2 + 127) / 128 * 128;
    EXPECT_EQ(pitch, frame->head.line_pitch);
    EXPECT_EQ(c.width, frame->head.width);
    EXPECT_EQ(c.height, frame->head.height);
    EXPECT_EQ(static_cast<int32_t>(number % 2), frame->current_field);
    EXPECT_EQ(number, frame->field_counter);
    EXPECT_EQ(number, ztCurrentFieldRecord(frame)->field_counter);
    const auto* data = reinterpret_cast<const uint8_t*>(frame->head.data);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(data) % 64);
    for (uint32_t y = 0; y < c.height; ++y) {
      ASSERT_EQ(0, std::memcmp(&source[uint64_t{y} * c.width], data + uint64_t{y} * pitch,
                               c.width * 2))
          << "line " << y;
    }
    // The rows just outside repeat the first and the last line.
    EXPECT_EQ(0, std::memcmp(data - pitch, data, c.width * 2));
    EXPECT_EQ(0, std::memcmp(data + uint64_t{c.height} * pitch,
                             data + uint64_t{c.height - 1} * pitch, c.width * 2));
  }
}

// ---- the bitmap ------------------------------------------------------------------------------

TEST_F(ZeBitmap, RetrievalNeedsTheBitmapContextAndAnOutputDepthOf8Or16) {
  ASSERT_EQ(&ze_RetrieveBitmapAdv, camera_->camera_ftbl.RetrieveBitmapAdv);
  ZTGETBITMAP bitmap{};
  ZTGETBITMAPOPT options{};
  EXPECT_EQ(KV_INVALID_BUFFER, ztRetrieveBitmapAdv(handle_, &bitmap, &options));

  const std::vector<uint16_t> source = SourceImage(64, 16, 12);
  Received r = Receive(Mode(64, 16, 12, 0, 0), source, 3, 0);
  ASSERT_EQ(KV_OK, camera_->camera_ftbl.UpdateFrame(camera_, Slot(), r.field.get()));
  ZtFilterRecord* filter = ztOutputFilterOf(camera_);
  filter->output_format = 3;  // one channel
  filter->output_bits = 16;
  ASSERT_EQ(KV_OK, ztProcessFrame(handle_));
  ASSERT_NE(nullptr, ztAcquisitionStateOf(camera_)->bitmap_context);

  for (const int32_t bits : {12, 10, 0, 14}) {
    filter->output_bits = bits;
    // Also the raw output, and an output format without a converter, which
    // the shared retrieval hands over as they are.
    for (const int32_t format : {3, 4}) {
      filter->output_format = format;
      for (const uint32_t raw : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << bits << " bits, format " << format << ", raw " << raw);
        options.words[2] = raw;
        EXPECT_EQ(KV_INVALID_ARG, ztRetrieveBitmapAdv(handle_, &bitmap, &options));
        EXPECT_EQ(nullptr, bitmap.data);
      }
    }
  }
  // 8 and 16 bits are delivered.
  filter->output_format = 3;
  options.words[2] = 0;
  for (const int32_t bits : {8, 16}) {
    SCOPED_TRACE(bits);
    filter->output_bits = bits;
    ASSERT_EQ(KV_OK, ztRetrieveBitmapAdv(handle_, &bitmap, &options));
    ASSERT_NE(nullptr, bitmap.data);
    EXPECT_EQ(static_cast<uint32_t>(bits / 8), bitmap.bytes_per_pixel);
    ztFreeBitmap(handle_, &bitmap.data);
    bitmap = ZTGETBITMAP{};
  }
}

TEST_F(ZeBitmap, WholeSensorOrTheRecordedAreaBetweenTheDarkMargins) {
  // A 64 x 16 frame with 4 dark columns left, 2 right, 3 dark rows on top
  // and 1 below: the whole sensor is the frame, the recorded area the image
  // between the margins.
  TGModeDescriptor d = Mode(64, 16, 12, 0, 0);
  d.row.HblackL = 4;
  d.row.HblackR = 2;
  d.row.VblackT = 3;
  d.row.VblackB = 1;
  Received r = Receive(d, SourceImage(64, 16, 12), 3, 0);
  ASSERT_EQ(KV_OK, camera_->camera_ftbl.UpdateFrame(camera_, Slot(), r.field.get()));
  ZtFilterRecord* filter = ztOutputFilterOf(camera_);
  filter->output_format = 3;
  filter->output_bits = 16;
  ASSERT_EQ(KV_OK, ztProcessFrame(handle_));
  struct Case {
    uint32_t whole;
    uint32_t column, row, width, height;
  };
  std::vector<uint16_t> pixels[2];
  for (const Case& c : {Case{1, 0, 0, 64, 16}, Case{0, 4, 3, 58, 12}}) {
    SCOPED_TRACE(c.whole);
    ZTGETBITMAP bitmap{};
    ZTGETBITMAPOPT options{};
    options.words[0] = c.whole;
    ASSERT_EQ(KV_OK, ztRetrieveBitmapAdv(handle_, &bitmap, &options));
    ASSERT_NE(nullptr, bitmap.data);
    EXPECT_EQ(2u, bitmap.bytes_per_pixel);
    EXPECT_EQ(c.column, bitmap.source_column);
    EXPECT_EQ(c.row, bitmap.source_row);
    EXPECT_EQ(c.width, bitmap.width);
    EXPECT_EQ(c.height, bitmap.rows);
    const auto* data = static_cast<const uint16_t*>(bitmap.data);
    pixels[c.whole].assign(data, data + uint64_t{bitmap.pitch} * bitmap.rows);
    pixels[c.whole].push_back(static_cast<uint16_t>(bitmap.pitch));
    ztFreeBitmap(handle_, &bitmap.data);
  }
  // The recorded area's first pixel is the whole sensor's pixel (4, 3).
  const uint32_t whole_pitch = pixels[1].back();
  ASSERT_FALSE(pixels[0].empty());
  EXPECT_EQ(pixels[1][3 * whole_pitch + 4], pixels[0][0]);
  EXPECT_NE(pixels[1][0], pixels[0][0]);
}

TEST_F(ZeColourKit, ColourOutputGoesThroughTheConverters) {
  const std::vector<uint16_t> source = SourceImage(64, 16, 12);
  Received r = Receive(Mode(64, 16, 12, 0, 1), source, 3, 0);
  ASSERT_EQ(KV_OK, camera_->camera_ftbl.UpdateFrame(camera_, Slot(), r.field.get()));
  ZtFilterRecord* filter = ztOutputFilterOf(camera_);
  filter->output_format = 1;  // colour
  struct Case {
    int32_t bits;
    uint32_t bitmap_format;  // 1 packed colour, 2 planar colour
    uint32_t bytes_per_pixel;
  };
  for (const Case& c : {Case{8, 1, 3}, Case{16, 1, 6}, Case{8, 2, 3}}) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, colour mode " << c.bitmap_format);
    filter->output_bits = c.bits;
    ztAcquisitionStateOf(camera_)->frame_processed = 0;
    ASSERT_EQ(KV_OK, ztProcessFrame(handle_));
    ztAcquisitionStateOf(camera_)->bitmap_format = c.bitmap_format;
    ZTGETBITMAP bitmap{};
    ZTGETBITMAPOPT options{};
    options.words[0] = 1;
    ASSERT_EQ(KV_OK, ztRetrieveBitmapAdv(handle_, &bitmap, &options));
    ASSERT_NE(nullptr, bitmap.data);
    EXPECT_EQ(c.bytes_per_pixel, bitmap.bytes_per_pixel);
    EXPECT_EQ(64u, bitmap.width);
    // The colour image is not all zero.
    const auto* bytes = static_cast<const uint8_t*>(bitmap.data);
    bool any = false;
    for (uint32_t i = 0; i < 64u * 16 * c.bytes_per_pixel && !any; ++i) any = bytes[i] != 0;
    EXPECT_TRUE(any);
    ztFreeBitmap(handle_, &bitmap.data);
  }
}

}  // namespace ze_frames_test
