// The zk family's frames on the opened kit USB 3.0 zk camera: the
// input-image features of a timing set (and through the product path with
// the transport payload size), the processing of a received frame through
// the context's real unpacking and bad-pixel processors (reached with
// ztProcess), and the three frame updates. The frames are the kit's zk
// stream: the 16-byte header, the payload in the frame's depth and packing,
// the end marker.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "kvApi/kv3Transport.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProcessing.h"
#include "legacy/w5api.h"
#include "legacy/zfSequence.h"
#include "legacy/zkFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/za_camera_stream.h"
#include "tests/support/legacy_bpl_updates.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_frame_buffer.h"
#include "tests/support/legacy_recording_sensor.h"
#include "tests/support/legacy_za_profile.h"

namespace zk_frames_test {

constexpr uint32_t kZkCode = 0x5A4B3032;  // "ZK02"
constexpr uint32_t kPacket = 1024;

// The kit camera's modes: 64 x 32 pixels, and the same binned by 2.
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;

// ---- frames ----------------------------------------------------------------------------

struct Shape {
  uint32_t width = kWidth;
  uint32_t height = kHeight;
  uint8_t bits = 12;
  bool packed = true;
  int32_t mosaic = 0;
  int32_t bin = 1;
};

// A smooth source: a bad-pixel neighbourhood averages to the centre value.
uint16_t Smooth(uint32_t x, uint32_t y, uint32_t frame, uint8_t bits) {
  return static_cast<uint16_t>((100 + 3 * x + 7 * y + frame) & ((1u << bits) - 1));
}

// A source of distinct values within the depth.
uint16_t Distinct(uint32_t x, uint32_t y, uint32_t frame, uint8_t bits) {
  return static_cast<uint16_t>((1 + 37 * x + 101 * y + 13 * frame) & ((1u << bits) - 1));
}

// The kit's zk stream of a shape whose transfers each hold one whole frame.
std::unique_ptr<fakehw::ZaCameraStream> StreamOf(const Shape& s, uint8_t timing_set,
                                                 fakehw::ZaCameraStream::Source source) {
  const fakehw::ZaStreamFrame frame =
      fakehw::ZkStreamFrame(s.width, s.height, s.bits, timing_set, s.packed);
  const fakehw::ZaCameraStream probe(kPacket, 1, frame, source);
  const uint32_t packets = (kZkHeaderSize + probe.payload_bytes() + 2 + kPacket - 1) / kPacket;
  return std::make_unique<fakehw::ZaCameraStream>(kPacket, packets, frame, std::move(source));
}

std::unique_ptr<fakehw::ZaCameraStream> StreamOf(const Shape& s, uint8_t timing_set = 0) {
  const uint8_t bits = s.bits;
  return StreamOf(s, timing_set, [bits](uint32_t x, uint32_t y, uint32_t f) {
    return Distinct(x, y, f, bits);
  });
}

using kvtest::FieldPtr;

// One received frame: the transfer (header, payload, marker), the source
// pixels and the field record pointing into the transfer.
struct Received {
  std::vector<uint8_t> transfer;
  std::vector<uint16_t> pixels;
  FieldPtr field;
};

// The timing set of a shape as the bridge would make it.
TGModeDescriptor SetOf(const Shape& s) {
  TGModeDescriptor d{};
  d.row.dwFields = 1;
  d.row.dwBinX = s.bin;
  d.row.dwBinY = s.bin;
  d.row.dwSkpX = 1;
  d.row.dwSkpY = 1;
  d.row.ztMosaic = s.mosaic;
  d.row.dwRDO = s.bits == 8 ? kZtRdo8Bit : 0;
  d.width = s.width;
  d.height = s.height;
  d.effective_bits = s.bits;
  d.packed_data = s.packed ? 1 : 0;
  d.exposure_us = 2500;
  return d;
}

// The next frame of the stream with a field record filled by hand as the
// worker fills it (timing set `set`): the payload in place, an unpack buffer
// of 128 + W x H x 2 bytes for a packed frame.
Received ReceiveByHand(fakehw::ZaCameraStream& stream, const TGModeDescriptor& set) {
  Received r;
  const uint32_t index = stream.frames_sent();
  r.pixels = stream.Pixels(index);
  r.transfer = stream.NextTransfer(stream.transfer_bytes());
  ZkFrameHeader header{};
  std::memcpy(&header, r.transfer.data(), sizeof(header));
  auto* field = static_cast<ZtFieldRecord*>(GlobalAlloc(GMEM_ZEROINIT, kZkFieldRecordBytes));
  r.field.reset(field);
  if ((header.format & kZkFormatPacked) != 0) {
    field->unpack_size = kZkUnpackExtraBytes + set.width * set.height * 2;
    field->unpacked = static_cast<uint16_t*>(GlobalAlloc(GMEM_ZEROINIT, field->unpack_size));
  }
  field->data = r.transfer.data() + kZkHeaderSize;
  field->field_counter = header.frame_number;
  field->format = header.format;
  std::memcpy(&field->header_word, r.transfer.data(), 4);
  field->payload_bytes = stream.payload_bytes() + kZkHeaderSize;
  field->descriptor = set;
  return r;
}

// The next frame of the stream with its field record made by the family's
// preparation (the timing set the header names) and the payload pointer and
// size the worker adds.
Received ReceiveFromCamera(_CAMERA* camera, fakehw::ZaCameraStream& stream) {
  Received r;
  const uint32_t index = stream.frames_sent();
  r.pixels = stream.Pixels(index);
  r.transfer = stream.NextTransfer(stream.transfer_bytes());
  ZtFieldRecord* field = nullptr;
  const int32_t prepared = zk_PrepareFrameSlot(camera, &field, r.transfer.data());
  r.field.reset(field);
  EXPECT_EQ(KV_OK, prepared);
  if (field != nullptr) {
    field->data = r.transfer.data() + kZkHeaderSize;
    field->payload_bytes = stream.payload_bytes() + kZkHeaderSize;
  }
  return r;
}

// ---- the bad-pixel processor's list and updates ------------------------------------------

// Command selectors of the processor's "image_correction_selector" /
// "image_correction_value" pair.
constexpr uint32_t kCursorType = 3;
constexpr uint32_t kCursorKind = 4;
constexpr uint32_t kCursorX = 5;
constexpr uint32_t kCursorY = 6;
constexpr uint32_t kAddDefect = 7;
constexpr uint32_t kUpdateCurrent = 9;
constexpr uint32_t kEnableList = 13;

bool Command(ImageProcessor* p, uint32_t selector, uint32_t value) {
  return p->SetParamDouble("image_correction_selector", selector) == KVPR_OK &&
         p->SetParamDouble("image_correction_value", value) == KVPR_OK;
}

// Gives the processor these bad points (absolute sensor coordinates) and
// switches its current list on.
::testing::AssertionResult GivePoints(ImageProcessor* p,
                                      const std::vector<std::pair<uint32_t, uint32_t>>& points) {
  for (const auto& [x, y] : points) {
    if (!Command(p, kCursorType, kBplTypePoint) || !Command(p, kCursorKind, 0) ||
        !Command(p, kCursorX, x) || !Command(p, kCursorY, y) || !Command(p, kAddDefect, 1)) {
      return ::testing::AssertionFailure() << "point " << x << "," << y << " refused";
    }
  }
  if (!Command(p, kUpdateCurrent, 1) || !Command(p, kEnableList, 1)) {
    return ::testing::AssertionFailure() << "the list was not brought up and enabled";
  }
  return ::testing::AssertionSuccess();
}

// ---- the camera ------------------------------------------------------------------------

// The kit zk camera, initialised with two modes (64 x 32, and the same binned
// by 2). Its SAL type is the recording sensor table.
class ZkKit : public ::testing::Test {
 protected:
  ZkKit()
      : harness_(kvtest::LegacyHarnessCamera::kKitUsb3, kZkCode),
        sensor_(kvtest::LegacyCameraHarness::kKitSalType) {}

  void SetUp() override {
    kvtest::ZaTestMode mode;
    mode.width = kWidth;
    mode.height = kHeight;
    kvtest::ZaTestMode binned = mode;
    binned.width = kWidth / 2;
    binned.height = kHeight / 2;
    binned.bin = 2;
    harness_.UseZkFamily(kvtest::ZaProfile({mode, binned}, "-Sensor = CMV\n"));
    handle_ = harness_.Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
    ASSERT_EQ(nullptr, ztAcquisitionStateOf(camera_)->current_frame);
  }

  void TearDown() override {
    if (hooked_ != nullptr) hooked_->slots.OnParameterChange = kvtest::BplUpdates().forward;
    if (handle_ == nullptr) return;
    ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
    // The frame record is the worker's to free; no worker ran.
    std::free(state->current_frame);
    state->current_frame = nullptr;
    *ztctx::frame_is_bayer(camera_) = 0;
    EXPECT_EQ(KV_OK, ztUninitialize(handle_));
  }

  // The timing set the bridge made last and its ring index.
  const TGModeDescriptor& Current() { return ztSalStateOf(camera_)->current; }
  uint8_t CurrentIndex() { return Current().ring_slot; }

  ZtFrameRecord** Slot() { return &ztAcquisitionStateOf(camera_)->current_frame; }
  ZTFRAMEBUFFER* Frame() { return ztFrameBufferOf(*Slot()); }

  ImageProcessor* BadPixels() { return static_cast<ImageProcessor*>(camera_->processors[3]); }
  void CountUpdateTexts() {
    hooked_ = BadPixels();
    kvtest::BplUpdates() = kvtest::BplUpdateCount{0, hooked_->slots.OnParameterChange};
    hooked_->slots.OnParameterChange = kvtest::CountingBplChange;
  }

  // Line y of the frame record (y = -1 is the row above the frame).
  const uint16_t* Line(int32_t y) {
    const auto* data = reinterpret_cast<const uint8_t*>(Frame()->head.data);
    return reinterpret_cast<const uint16_t*>(data + int64_t{y} * Frame()->head.line_pitch);
  }

  kvtest::LegacyCameraHarness harness_;
  kvtest::RecordingSensorType sensor_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  ImageProcessor* hooked_ = nullptr;
};

using ZkFeatures = ZkKit;
using ZkProcess = ZkKit;
using ZkFrames = ZkKit;

// ---- the features ----------------------------------------------------------------------

TEST_F(ZkFeatures, DarkMarginsFollowTheFlipsAndOffsetsTheActiveAreaFlag) {
  TGModeDescriptor d = SetOf(Shape{});
  d.row.HblackL = 4;
  d.row.HblackR = 2;
  d.row.VblackT = 3;
  d.row.VblackB = 1;
  d.row.Horigin = 10;
  d.row.Vorigin = 20;
  d.offset_x = 5;
  d.offset_y = 6;
  struct Case {
    uint32_t h_flip, v_flip;
    int32_t bin_x, bin_y;  // 0 counts as 1
    uint32_t flags;
    uint32_t left, right, top, bottom;
    uint32_t x, y;
  };
  const Case cases[] = {
      {0, 0, 1, 1, 0x00, 4, 2, 3, 1, 10 + 5, 20 + 6},
      {0, 0, 1, 1, 0x20, 4, 2, 3, 1, 10 + (4 + 5), 20 + (3 + 6)},
      {1, 0, 1, 1, 0x20, 2, 4, 3, 1, 10 + (2 + 5), 20 + (3 + 6)},
      {0, 1, 1, 1, 0x20, 4, 2, 1, 3, 10 + (4 + 5), 20 + (1 + 6)},
      {1, 1, 2, 3, 0x00, 2, 4, 1, 3, 10 + 2 * 5, 20 + 3 * 6},
      {1, 1, 2, 3, 0x22, 2, 4, 1, 3, 10 + 2 * (2 + 5), 20 + 3 * (1 + 6)},
      {0, 0, 0, 0, 0x20, 4, 2, 3, 1, 10 + (4 + 5), 20 + (3 + 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flips " << c.h_flip << c.v_flip << " bin " << c.bin_x
                                    << "x" << c.bin_y << " flags " << c.flags);
    d.horizontal_flip = c.h_flip;
    d.vertical_flip = c.v_flip;
    d.row.dwBinX = c.bin_x;
    d.row.dwBinY = c.bin_y;
    ZtInputImageFeatures f{};
    std::memset(&f, 0xAB, sizeof(f));
    ASSERT_EQ(KV_OK, zk_GetInputImageFeatures(camera_, &f, &d, c.flags));
    const uint32_t h[9] = {0, c.left, 0, 0, kWidth - c.left - c.right, 0, 0, c.right, 0};
    const uint32_t v[9] = {0, c.top, 0, 0, kHeight - c.top - c.bottom, 0, 0, c.bottom, 0};
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(h[i], f.horizontal[i]) << "horizontal " << i;
      EXPECT_EQ(v[i], f.vertical[i]) << "vertical " << i;
    }
    EXPECT_EQ(kWidth, f.total_width);
    EXPECT_EQ(kHeight, f.total_height);
    EXPECT_EQ(c.x, f.absolute_x);
    EXPECT_EQ(c.y, f.absolute_y);
    EXPECT_EQ(static_cast<uint32_t>(std::max(c.bin_x, 1)), f.binning_x);
    EXPECT_EQ(static_cast<uint32_t>(std::max(c.bin_y, 1)), f.binning_y);
  }
}

TEST_F(ZkFeatures, PixelFormatByFilterDepthAndPacking) {
  struct Row {
    int32_t filter;
    uint32_t plain[4];   // 8, 10, 12, 14 bits
    uint32_t packed[3];  // 10, 12, 14 bits packed
  };
  const Row rows[] = {
      {0, {0x01080001, 0x01100003, 0x01100005, 0x01100025}, {0x8200000A, 0x8200000C, 0x8200000E}},
      {1, {0x01080009, 0x0110000D, 0x01100011, 0x0110010A}, {0x8200040A, 0x8200040C, 0x8200040E}},
      {4, {0x0108000B, 0x0110000F, 0x01100013, 0x0110010C}, {0x8200010A, 0x8200010C, 0x8200010E}},
      {5, {0x01080008, 0x0110000C, 0x01100010, 0x01100109}, {0x8200030A, 0x8200030C, 0x8200030E}},
      {6, {0x0108000A, 0x0110000E, 0x01100012, 0x0110010B}, {0x8200020A, 0x8200020C, 0x8200020E}},
  };
  for (const Row& row : rows) {
    for (uint32_t column = 0; column < 4; ++column) {
      const uint8_t bits = static_cast<uint8_t>(8 + 2 * column);
      // The packed code only for a packed set with flag 2 clear (never at 8
      // bits).
      struct Ask {
        bool packed_set;
        uint32_t flags;
        bool packed_code;
      };
      for (const Ask& a : {Ask{true, 0x00, column > 0}, Ask{true, 0x02, false},
                           Ask{true, 0x20, column > 0}, Ask{false, 0x00, false}}) {
        SCOPED_TRACE(testing::Message() << "filter " << row.filter << ", " << int{bits}
                                        << " bits, packed set " << a.packed_set << ", flags "
                                        << a.flags);
        Shape s;
        s.bits = bits;
        s.mosaic = row.filter;
        s.packed = a.packed_set;
        TGModeDescriptor d = SetOf(s);
        ZtInputImageFeatures f{};
        ASSERT_EQ(KV_OK, zk_GetInputImageFeatures(camera_, &f, &d, a.flags));
        EXPECT_EQ(a.packed_code ? row.packed[column - 1] : row.plain[column], f.pixel_format);
      }
    }
  }
  Shape odd;
  odd.bits = 9;
  TGModeDescriptor d = SetOf(odd);
  ZtInputImageFeatures f{};
  EXPECT_EQ(KV_CANT_PROCESS, zk_GetInputImageFeatures(camera_, &f, &d, 0));
}

TEST_F(ZkFeatures, ProductPathPayloadFollowsTheCurrentFrameElseTheBridgeSetAndPacking) {
  // No frame yet: the set the bridge made (64 x 32, 12 bits) with the
  // acquisition's packing.
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
  ASSERT_EQ(kWidth, Current().width);
  ASSERT_EQ(kHeight, Current().height);
  ASSERT_EQ(12u, Current().effective_bits);
  // The image is the active area between the set's dark margins (the
  // profile's rows leave dark columns on the right).
  const ZtModeRecord& row = Current().row;
  const uint32_t active_width = kWidth - row.HblackL - row.HblackR;
  const uint32_t active_height = kHeight - row.VblackT - row.VblackB;
  ASSERT_GT(active_width, 0u);
  ASSERT_LT(active_width, kWidth) << "the check needs dark margins";
  struct Case {
    uint32_t packing;
    uint32_t format;
    uint32_t payload;
  };
  for (const Case& c : {Case{1, 0x8200000C, kWidth * kHeight * 3 / 2},
                        Case{0, 0x01100005, kWidth * kHeight * 2}}) {
    SCOPED_TRACE(c.packing);
    state->data_packing = c.packing;
    Kv3InputImageFeatures f{};
    ASSERT_EQ(KV_OK, ztGetInputImageFeatures(handle_, reinterpret_cast<ZtInputImageFeatures*>(&f)));
    EXPECT_EQ(c.format, f.words[kKv3FeaturePixelFormat]);
    EXPECT_EQ(active_width, f.words[kKv3FeatureImageWidth]);
    EXPECT_EQ(active_height, f.words[kKv3FeatureImageHeight]);
    EXPECT_EQ(kWidth, f.words[kKv3FeatureFullWidth]);
    EXPECT_EQ(kHeight, f.words[kKv3FeatureFullHeight]);
    EXPECT_EQ(c.payload, GetTransportPayloadSize(handle_, &f));
  }

  // A frame of another set (32 x 8, packed) is the current one: its field
  // copy decides, whatever the acquisition's packing says.
  Shape s;
  s.width = 32;
  s.height = 8;
  auto stream = StreamOf(s);
  Received r = ReceiveByHand(*stream, SetOf(s));
  ASSERT_EQ(KV_OK, zk_UpdateBayerFrame(camera_, Slot(), r.field.get()));
  Kv3InputImageFeatures f{};
  ASSERT_EQ(KV_OK, ztGetInputImageFeatures(handle_, reinterpret_cast<ZtInputImageFeatures*>(&f)));
  EXPECT_EQ(0x8200000Cu, f.words[kKv3FeaturePixelFormat]);
  EXPECT_EQ(32u, f.words[kKv3FeatureFullWidth]);
  EXPECT_EQ(8u, f.words[kKv3FeatureFullHeight]);
  EXPECT_EQ(32u * 8 * 3 / 2, GetTransportPayloadSize(handle_, &f));
}

// ---- the processing --------------------------------------------------------------------

TEST_F(ZkProcess, ListedBadPointsAreCorrectedInTheDeliveredFrame) {
  // Two bad points with a spike in the source: the delivered frame (the
  // active area between the set's dark margins) holds the mean of their
  // neighbours (the smooth source's own value there), every other pixel the
  // source.
  const TGModeDescriptor set = *tgRingDescriptor(camera_, CurrentIndex());
  ASSERT_EQ(kWidth, zkFrameWidth(&set));
  const uint32_t left = set.row.HblackL;
  const uint32_t top = set.row.VblackT;
  const uint32_t active_width = kWidth - left - set.row.HblackR;
  const uint32_t active_height = kHeight - top - set.row.VblackB;
  const std::vector<std::pair<uint32_t, uint32_t>> bad = {{left + 10, top + 5},
                                                          {left + 21, top + 20}};
  ASSERT_LT(21u, active_width);
  ASSERT_LT(20u, active_height);
  const auto sensor = [&](uint32_t x, uint32_t y) {
    const int32_t bin = std::max(set.row.dwBinX, 1);
    return std::make_pair(set.row.Horigin + bin * (set.offset_x + x),
                          set.row.Vorigin + bin * (set.offset_y + y));
  };
  std::vector<std::pair<uint32_t, uint32_t>> absolute;
  for (const auto& [x, y] : bad) absolute.push_back(sensor(x, y));
  ASSERT_TRUE(GivePoints(BadPixels(), absolute));
  const auto is_bad = [&](uint32_t x, uint32_t y) {
    return std::find(bad.begin(), bad.end(), std::make_pair(x, y)) != bad.end();
  };

  for (const bool packed : {true, false}) {
    SCOPED_TRACE(packed ? "packed" : "unpacked");
    Shape s;
    s.packed = packed;
    auto stream = StreamOf(s, CurrentIndex(), [&](uint32_t x, uint32_t y, uint32_t f) {
      return is_bad(x, y) ? uint16_t{4000} : Smooth(x, y, f, 12);
    });
    Received r = ReceiveFromCamera(camera_, *stream);
    ASSERT_NE(nullptr, r.field);
    ZtProcessRequest request{};
    request.flags = 0x01;  // unpack and correct only
    ASSERT_EQ(KV_OK, ztProcess(handle_, r.field.get(), &request));
    EXPECT_EQ(0x01u | 0x02u | 0x04u, request.flags);
    // The unpacked, corrected frame is the second buffer: the unpack buffer
    // of a packed frame, the payload itself of an unpacked one.
    const auto* unpacked = static_cast<const uint16_t*>(request.second_data);
    ASSERT_NE(nullptr, unpacked);
    EXPECT_EQ(packed ? static_cast<const void*>(r.field->unpacked)
                     : static_cast<const void*>(r.field->data),
              request.second_data);

    // Then finished through the image processors into Mono12.
    request.flags &= ~0x01u;
    request.output_format = 0x01100005;
    ASSERT_EQ(KV_OK, ztProcess(handle_, r.field.get(), &request));
    ASSERT_NE(nullptr, request.result);
    ASSERT_EQ(active_width, request.result_words[0]);
    ASSERT_EQ(active_height, request.result_words[1]);
    const auto* result = static_cast<const uint16_t*>(request.result);
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const uint16_t expected = Smooth(x, y, 0, 12);
        ASSERT_EQ(is_bad(x, y) ? expected : r.pixels[y * kWidth + x], unpacked[y * kWidth + x])
            << x << "," << y;
      }
    }
    for (uint32_t y = 0; y < active_height; ++y) {
      for (uint32_t x = 0; x < active_width; ++x) {
        ASSERT_EQ(Smooth(left + x, top + y, 0, 12), result[y * active_width + x])
            << x << "," << y;
      }
    }
    EXPECT_EQ(1, ztAcquisitionStateOf(camera_)->frame_processed);
    ztAcquisitionStateOf(camera_)->frame_processed = 0;
  }
}

TEST_F(ZkProcess, BadPixelGeometryChangesOnlyWhenTheModeDoes) {
  struct Recorded {
    double binning[2];
    double decimation[2];
    double offset[2];
    int texts;
  };
  CountUpdateTexts();
  ImageProcessor* p = BadPixels();
  const auto param = [&](const char* name) {
    double value = -1;
    EXPECT_EQ(KVPR_OK, p->GetParamDouble(name, &value)) << name;
    return value;
  };
  const auto process = [&](const Shape& s) -> Recorded {
    auto stream = StreamOf(s, CurrentIndex());
    Received r = ReceiveFromCamera(camera_, *stream);
    kvtest::BplUpdates().count = 0;
    ZtProcessRequest request{};
    request.flags = 0x01;
    EXPECT_EQ(KV_OK, ztProcess(handle_, r.field.get(), &request));
    return Recorded{{param("BinningHorizontal"), param("BinningVertical")},
                    {param("DecimationHorizontal"), param("DecimationVertical")},
                    {param("BadPixelsCorrectionAbsoluteOffsetX"),
                     param("BadPixelsCorrectionAbsoluteOffsetY")},
                    kvtest::BplUpdates().count};
  };

  const Recorded first = process(Shape{});
  EXPECT_EQ(1.0, first.binning[0]);
  EXPECT_EQ(1.0, first.decimation[0]);
  const Recorded second = process(Shape{});
  EXPECT_EQ(0, second.texts) << "the same mode again changes nothing";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(first.binning[i], second.binning[i]);
    EXPECT_EQ(first.decimation[i], second.decimation[i]);
    EXPECT_EQ(first.offset[i], second.offset[i]);
  }

  // The binned mode with a region 8 columns and 4 rows in: binning 2 and the
  // region's sensor position, each change told.
  ASSERT_EQ(KV_OK, ztSetMode(handle_, 1000, 1, 8, 4, 16, 8));
  const TGModeDescriptor& binned = Current();
  ASSERT_EQ(2, binned.row.dwBinX);
  ASSERT_EQ(16u, binned.width);
  Shape half;
  half.width = 16;
  half.height = 8;
  half.bin = 2;
  const Recorded third = process(half);
  EXPECT_EQ(2.0, third.binning[0]);
  EXPECT_EQ(2.0, third.binning[1]);
  EXPECT_EQ(1.0, third.decimation[0]);
  EXPECT_EQ(1.0, third.decimation[1]);
  EXPECT_EQ(binned.row.Horigin + 2.0 * binned.offset_x, third.offset[0]);
  EXPECT_EQ(binned.row.Vorigin + 2.0 * binned.offset_y, third.offset[1]);
  EXPECT_NE(first.offset[0], third.offset[0]);
  EXPECT_EQ(2, third.texts) << "one for the binning, one for the offsets";
}

TEST_F(ZkProcess, FlagEightStoresOnlyTheFlagsAfterTheBlackLevel) {
  // The frame's black level comes from the CalculateBlackLevel slot and is
  // taken into the acquisition state before the flags-only answer.
  camera_->camera_ftbl.CalculateBlackLevel = [](ZTDEVICEHANDLE*, _CAMERA*, ZtFrameRecord* f) {
    f->black_level = 77.9;
    return int32_t{KV_OK};
  };
  auto stream = StreamOf(Shape{});
  Received r = ReceiveByHand(*stream, SetOf(Shape{}));
  ZtProcessRequest request{};
  request.flags = 0x08;
  request.frame_counter = r.field->field_counter;
  ASSERT_EQ(KV_OK, ztProcess(handle_, r.field.get(), &request));
  EXPECT_EQ(0x08u, request.flags);
  EXPECT_EQ(0x08u, Frame()->field_flags);
  EXPECT_EQ(77u, ztAcquisitionStateOf(camera_)->black_level);
  EXPECT_EQ(r.field->field_counter, Frame()->field_counter);
  // Nothing was unpacked.
  const std::vector<uint16_t> zeros(kWidth * kHeight, 0);
  EXPECT_EQ(0, std::memcmp(zeros.data(), r.field->unpacked, zeros.size() * 2));
}

TEST_F(ZkProcess, UnsupportedDepthAnswers44) {
  auto stream = StreamOf(Shape{});
  Received r = ReceiveByHand(*stream, SetOf(Shape{}));
  r.field->format = 9;
  ZtProcessRequest request{};
  request.output_format = 0x01100005;
  EXPECT_EQ(KV_CANT_PROCESS, ztProcess(handle_, r.field.get(), &request));
  EXPECT_EQ(0, ztAcquisitionStateOf(camera_)->frame_processed);
  for (const auto update : {zk_UpdateFrame, zk_UpdateBayerFrame}) {
    EXPECT_EQ(KV_CANT_PROCESS, update(camera_, Slot(), r.field.get()));
  }
}

// ---- the frame updates -----------------------------------------------------------------

TEST_F(ZkFrames, UpdatedLinesEqualTheSourceWithTheRowsAroundRepeatingTheEdges) {
  struct Case {
    uint8_t bits;
    bool packed;
    uint32_t width;
    uint32_t pitch;  // W x 2 raised to a multiple of 128
  };
  const Case cases[] = {
      {8, false, 64, 128}, {12, true, 100, 256}, {12, false, 64, 128}, {10, true, 48, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.bits} << " bits " << (c.packed ? "packed " : "")
                                    << c.width);
    Shape s;
    s.bits = c.bits;
    s.packed = c.packed;
    s.width = c.width;
    s.height = 12;
    auto stream = StreamOf(s);
    Received r = ReceiveByHand(*stream, SetOf(s));
    ASSERT_EQ(KV_OK, zk_UpdateFrame(camera_, Slot(), r.field.get()));
    const ZTFRAMEBUFFER* frame = Frame();
    ASSERT_EQ(c.width, frame->head.width);
    ASSERT_EQ(s.height, frame->head.height);
    ASSERT_EQ(c.pitch, frame->head.line_pitch);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(frame->head.data) % 128);
    EXPECT_GE(frame->allocated_size, kZtFrameBufferHeaderSize + (s.height + 2) * c.pitch);
    EXPECT_EQ(r.field->field_counter, frame->field_counter);
    EXPECT_EQ(r.field->format, frame->head.format);
    EXPECT_EQ(r.field->header_word, ztCurrentFieldRecord(frame)->header_word);
    const int32_t last = static_cast<int32_t>(s.height) - 1;
    for (int32_t y = -1; y <= last + 1; ++y) {
      // The rows around the frame repeat its first and last line.
      const uint32_t from = static_cast<uint32_t>(std::clamp<int32_t>(y, 0, last));
      for (uint32_t x = 0; x < c.width; ++x) {
        ASSERT_EQ(r.pixels[from * c.width + x], Line(y)[x]) << x << "," << y;
      }
    }
    std::free(*Slot());
    *Slot() = nullptr;
  }
}

TEST_F(ZkFrames, ShadingIsAppliedOnlyWithBothTables) {
  Shape s;
  s.height = 8;
  const size_t pixels = size_t{s.width} * s.height;
  const std::vector<uint16_t> offsets(pixels, 5);
  const std::vector<uint16_t> gains(pixels, 8192);  // x 2
  for (const bool both : {true, false}) {
    SCOPED_TRACE(both);
    auto stream = StreamOf(s);
    Received r = ReceiveByHand(*stream, SetOf(s));
    ASSERT_EQ(KV_OK, zk_UpdateFrameShading(camera_, Slot(), r.field.get(), offsets.data(),
                                           both ? gains.data() : nullptr));
    for (uint32_t y = 0; y < s.height; ++y) {
      for (uint32_t x = 0; x < s.width; ++x) {
        const uint32_t v = r.pixels[y * s.width + x];
        const uint32_t expected = both ? (v > 5 ? (v - 5) * 2 : 0) : v;
        ASSERT_EQ(expected, Line(static_cast<int32_t>(y))[x]) << x << "," << y;
      }
    }
  }
}

TEST_F(ZkFrames, SecondBankSetsAreRefusedAndAnEmptyFrameIsNotNew) {
  Shape s;
  TGModeDescriptor second_bank = SetOf(s);
  second_bank.row.dwRDO = kZtRdoSecondBank;
  auto stream = StreamOf(s);
  Received r = ReceiveByHand(*stream, second_bank);
  EXPECT_EQ(KV_CANT_PROCESS, zk_UpdateFrame(camera_, Slot(), r.field.get()));
  EXPECT_EQ(KV_CANT_PROCESS, zk_UpdateFrameShading(camera_, Slot(), r.field.get(), nullptr,
                                                   nullptr));
  EXPECT_EQ(nullptr, *Slot());
  const std::vector<uint16_t> zeros(s.width * s.height, 0);
  EXPECT_EQ(0, std::memcmp(zeros.data(), r.field->unpacked, zeros.size() * 2))
      << "refused before unpacking";

  TGModeDescriptor empty = SetOf(s);
  empty.height = 0;
  Received none = ReceiveByHand(*stream, empty);
  for (const bool shading : {false, true}) {
    *ztctx::frame_is_bayer(camera_) = 1;
    ASSERT_EQ(KV_OK, shading ? zk_UpdateFrameShading(camera_, Slot(), none.field.get(), nullptr,
                                                     nullptr)
                             : zk_UpdateFrame(camera_, Slot(), none.field.get()));
    EXPECT_EQ(0u, *ztctx::frame_is_bayer(camera_));
  }
}

TEST_F(ZkFrames, BayerFramePointsAtTheFrameDataWithoutACopy) {
  struct Case {
    uint8_t bits;
    bool packed;
    uint32_t pitch;
  };
  for (const Case& c : {Case{12, false, kWidth * 2}, Case{12, true, kWidth * 2},
                        Case{8, false, kWidth}}) {
    SCOPED_TRACE(testing::Message() << int{c.bits} << (c.packed ? " packed" : ""));
    Shape s;
    s.bits = c.bits;
    s.packed = c.packed;
    s.mosaic = 1;
    auto stream = StreamOf(s);
    Received r = ReceiveByHand(*stream, SetOf(s));
    *ztctx::frame_is_bayer(camera_) = 0;
    ASSERT_EQ(KV_OK, zk_UpdateBayerFrame(camera_, Slot(), r.field.get()));
    const ZTFRAMEBUFFER* frame = Frame();
    EXPECT_EQ(kZtFrameBufferHeaderSize, frame->allocated_size);
    EXPECT_EQ(1u, *ztctx::frame_is_bayer(camera_));
    EXPECT_EQ(c.pitch, frame->head.line_pitch);
    EXPECT_EQ(r.field->field_counter, frame->field_counter);
    EXPECT_EQ(r.field->field_counter, ztCurrentFieldRecord(frame)->field_counter);
    // An unpacked frame is the payload itself; a packed one its unpack
    // buffer, filled with the source.
    const void* expected = c.packed ? static_cast<const void*>(r.field->unpacked)
                                    : static_cast<const void*>(r.field->data);
    ASSERT_EQ(expected, static_cast<const void*>(frame->head.data));
    for (size_t i = 0; i < r.pixels.size(); ++i) {
      const uint32_t sample = c.bits == 8 ? r.field->data[i] : frame->head.data[i];
      ASSERT_EQ(r.pixels[i], sample) << i;
    }
  }
  // The larger record of a plain update is given up for a header-only one.
  Shape s;
  auto stream = StreamOf(s);
  Received r = ReceiveByHand(*stream, SetOf(s));
  ASSERT_EQ(KV_OK, zk_UpdateFrame(camera_, Slot(), r.field.get()));
  ASSERT_NE(kZtFrameBufferHeaderSize, Frame()->allocated_size);
  ASSERT_EQ(KV_OK, zk_UpdateBayerFrame(camera_, Slot(), r.field.get()));
  EXPECT_EQ(kZtFrameBufferHeaderSize, Frame()->allocated_size);
}

}  // namespace zk_frames_test
