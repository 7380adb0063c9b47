// The za family's frames on an opened za camera whose table holds the za
// (and zy) frame slots: field records built as the acquisition worker builds
// them (the 16-byte frame header, then the payload packed by the kit and
// scrambled packet by packet with the product's sequence, then the end
// marker) go through the frame updates, the processing, the input-image
// features and the per-packet frame hook.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comFrames.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProcessing.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/zaFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/zfSequence.h"
#include "legacy/ztHardwareInit.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/zf_packets.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_za_profile.h"

namespace za_frames_test {

constexpr uint32_t kZaModel = 0x5A413033;  // "ZA03"

// ---- the frames ------------------------------------------------------------------------

struct Shape {
  uint32_t columns = 32;  // the readout window (W' x H' without decimation)
  uint32_t rows = 8;
  uint32_t bits = 12;
  int32_t mosaic = 0;
  int32_t bin_x = 1;
  int32_t fields = 1;
};

TGModeDescriptor SetOf(const Shape& s) {
  TGModeDescriptor d{};
  d.row.dwCx = static_cast<int32_t>(s.columns);
  d.row.dwCy = static_cast<int32_t>(s.rows);
  d.row.dwFields = s.fields;
  d.row.dwBinX = s.bin_x;
  d.row.dwBinY = 1;
  d.row.dwSkpX = 1;
  d.row.dwSkpY = 1;
  d.row.ztMosaic = s.mosaic;
  d.row.swBinX = 1;
  d.columns = s.columns;
  d.rows = s.rows;
  d.width = s.columns;
  d.height = s.rows;
  d.effective_bits = s.bits;
  d.exposure_us = 1500;
  return d;
}

// The source image: distinct values within the depth, never 0.
uint16_t Source(uint32_t x, uint32_t y, uint32_t bits) {
  return static_cast<uint16_t>((1 + 37 * x + 101 * y) & ((1u << bits) - 1));
}

std::vector<uint16_t> SourcePixels(const Shape& s) {
  std::vector<uint16_t> pixels;
  for (uint32_t y = 0; y < s.rows; ++y) {
    for (uint32_t x = 0; x < s.columns; ++x) pixels.push_back(Source(x, y, s.bits));
  }
  return pixels;
}

// The payload bytes as the camera sends them before scrambling: packed 10
// and 12 bits, one byte a pixel (and two spare bytes) for 8 bits, two bytes
// a pixel for 14 bits.
std::vector<uint8_t> PlainPayload(const Shape& s, const TGModeDescriptor& d) {
  const std::vector<uint16_t> pixels = SourcePixels(s);
  std::vector<uint8_t> payload(zaExpectedPayload(&d), 0);
  if (s.bits == 10 || s.bits == 12) {
    const std::vector<uint8_t> packed = fakehw::ZfPackPixels(s.bits, pixels);
    std::memcpy(payload.data(), packed.data(), std::min(packed.size(), payload.size()));
  } else if (s.bits == 8) {
    for (size_t i = 0; i < pixels.size(); ++i) payload[i] = static_cast<uint8_t>(pixels[i]);
  } else {
    std::memcpy(payload.data(), pixels.data(), pixels.size() * 2);
  }
  return payload;
}

// Scrambles a payload as the camera's packets of `packet` bytes carry it:
// the first packet's bytes after the header, then every packet's bytes.
void ScramblePerPacket(uint8_t* payload, size_t bytes, uint32_t packet) {
  size_t at = std::min<size_t>((packet - kZaHeaderSize) & ~1u, bytes);
  zaDescrambleSegment(payload, at);
  while (at < bytes) {
    const size_t segment = std::min<size_t>(packet, bytes - at);
    zaDescrambleSegment(payload + at, segment);
    at += segment;
  }
}

struct BlockFree {
  void operator()(void* block) const { std::free(block); }
};

// One received frame: the transfer bytes (header, payload, end marker) and
// the field record the worker makes of them.
struct Received {
  std::vector<uint8_t> transfer;
  std::vector<uint8_t> plain;  // the payload before scrambling
  std::unique_ptr<ZtFieldRecord, BlockFree> field;
  std::unique_ptr<uint16_t, BlockFree> unpacked;
};

// `set`: the timing set the frame names (default: one made from the shape).
Received Receive(const Shape& s, uint32_t frame_number, bool scrambled, uint32_t packet = 512,
                 uint32_t format_bits = 0, const TGModeDescriptor* set = nullptr) {
  Received r;
  const TGModeDescriptor d = set != nullptr ? *set : SetOf(s);
  r.plain = PlainPayload(s, d);
  const uint32_t payload = static_cast<uint32_t>(r.plain.size());
  r.transfer.assign(kZaHeaderSize + payload + 2, 0);
  ZaFrameHeader header{};
  header.version = 0x1234;
  header.time_high = 0x0002;
  header.time_low = 0x89ABCDEF;
  header.format = static_cast<uint8_t>((format_bits != 0 ? format_bits : s.bits) |
                                       (scrambled ? kZaFormatPacked : 0));
  header.timing_set = 0;
  header.magic = kZaMagicFrame;
  header.frame_number = frame_number;
  std::memcpy(r.transfer.data(), &header, sizeof(header));
  uint8_t* data = r.transfer.data() + kZaHeaderSize;
  std::memcpy(data, r.plain.data(), payload);
  if (scrambled) ScramblePerPacket(data, payload, packet);
  const uint16_t marker = kZaEndMarker;
  std::memcpy(data + payload, &marker, 2);

  // The record: sensor maximum x 2 + 1456 zero-filled bytes, the unpack
  // buffer of 128 + W' x H' x 2 bytes apart.
  const size_t record_size = size_t{s.columns} * s.rows * 2 + kZaFieldExtraBytes;
  auto* field = static_cast<ZtFieldRecord*>(GlobalAlloc(GMEM_ZEROINIT, record_size));
  const uint32_t unpack_size = 128 + zaFrameWidth(&d) * zaFrameHeight(&d) * 2;
  auto* unpacked = static_cast<uint16_t*>(GlobalAlloc(GMEM_ZEROINIT, unpack_size));
  field->data = data;
  field->unpacked = unpacked;
  field->unpack_size = unpack_size;
  field->allocated_size = static_cast<uint32_t>(record_size);
  field->field_counter = frame_number;
  field->format = header.format;
  std::memcpy(&field->header_word, r.transfer.data(), 4);
  field->payload_bytes = payload + kZaHeaderSize;
  field->timestamp_us = (uint64_t{header.time_high} << 32) | header.time_low;
  field->descriptor = d;
  field->image_width = zaFrameWidth(&d);
  field->image_height = zaFrameHeight(&d);
  field->data_bytes = payload;
  r.field.reset(field);
  r.unpacked.reset(unpacked);
  return r;
}

// ---- the camera ------------------------------------------------------------------------

class ZaFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(kZaModel);
    harness_->UseZaFrameFamily(kZaModel);
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
    CameraFtbl& table = camera_->camera_ftbl;
    table.UpdateFrame = za_UpdateFrame;
    table.UpdateBayerFrame = za_UpdateBayerFrame;
    table.UpdateFrameShading = za_UpdateFrameShading;
    table.Process = za_Process;
    table.GetInputImageFeatures = za_GetInputImageFeatures;
    table.CalculateBlackLevel = nullptr;
    *ztctx::za_large_packets(camera_) = 0;
    *ztctx::za_first_packet_payload(camera_) = 0;
    *ztctx::za_profile_applied(camera_) = 1;
    *ztctx::last_packet_number(camera_) = -16;
    *ztctx::za_carry_bytes(camera_) = 0;
    *ztctx::extension_1402(camera_) = 0;
    *ztctx::extension_1404(camera_) = 0;
    harness_->InstallFieldRing(camera_, 4);
    ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
  }

  void TearDown() override {
    if (handle_ != nullptr) kvtest::CloseAfterTestWorker(handle_);
    handle_ = nullptr;
    harness_.reset();
  }

  ZtFrameRecord** Slot() { return &ztAcquisitionStateOf(camera_)->current_frame; }
  ZTFRAMEBUFFER* Frame() { return ztFrameBufferOf(*Slot()); }

  // Line y of the frame record (y = -1 is the row above the window).
  const uint16_t* Line(int32_t y) {
    const ZTFRAMEBUFFER* frame = Frame();
    const auto* data = reinterpret_cast<const uint8_t*>(frame->head.data);
    return reinterpret_cast<const uint16_t*>(data + int64_t{y} * frame->head.line_pitch);
  }

  void ExpectWindowIsSource(const Shape& s) {
    const ZTFRAMEBUFFER* frame = Frame();
    ASSERT_NE(nullptr, frame);
    ASSERT_EQ(s.columns, frame->head.width);
    ASSERT_EQ(s.rows, frame->head.height);
    for (uint32_t y = 0; y < s.rows; ++y) {
      for (uint32_t x = 0; x < s.columns; ++x) {
        ASSERT_EQ(Source(x, y, s.bits), Line(static_cast<int32_t>(y))[x]) << x << "," << y;
      }
    }
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
};

using UpdateSlot = int32_t (*)(_CAMERA*, ZtFrameRecord**, ZtFieldRecord*);

// ---- the frame updates -----------------------------------------------------------------

TEST_F(ZaFrames, UpdatedLinesEqualTheSourceForEveryDepth) {
  struct Case {
    const char* slot_name;
    UpdateSlot slot;
    uint32_t bits;
    uint32_t columns;
    bool large_packets;
  };
  // 100 columns x 2 bytes is not a multiple of 128: the pitch is raised.
  const Case cases[] = {
      {"za", za_UpdateFrame, 8, 32, false},   {"za", za_UpdateFrame, 10, 32, false},
      {"za", za_UpdateFrame, 12, 100, true},  {"za", za_UpdateFrame, 14, 32, false},
      {"zy", zy_UpdateFrame, 8, 100, false},  {"zy", zy_UpdateFrame, 10, 32, true},
      {"zy", zy_UpdateFrame, 12, 32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slot_name << " " << c.bits << " bits, " << c.columns);
    *ztctx::za_large_packets(camera_) = c.large_packets ? 1 : 0;
    Shape s;
    s.bits = c.bits;
    s.columns = c.columns;
    s.rows = 40;  // more than one packet of payload
    Received r = Receive(s, 7, true, c.large_packets ? 1024 : 512);
    ASSERT_EQ(KV_OK, c.slot(camera_, Slot(), r.field.get()));
    ExpectWindowIsSource(s);
    const ZTFRAMEBUFFER* frame = Frame();
    EXPECT_EQ(0u, frame->head.line_pitch % 128);
    EXPECT_GE(frame->head.line_pitch, s.columns * 2);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(frame->head.data) % 128);
    EXPECT_EQ(7u, frame->field_counter);
    EXPECT_EQ(1500u, frame->head.exposure);
    EXPECT_EQ(c.bits, frame->head.format & 0xF);
    // The line's bytes after its pixels are cleared.
    const auto* tail = reinterpret_cast<const uint8_t*>(Line(0)) + s.columns * 2;
    for (uint32_t i = 0; i < frame->head.line_pitch - s.columns * 2; ++i) EXPECT_EQ(0, tail[i]);
    std::free(*Slot());
    *Slot() = nullptr;
  }
}

TEST_F(ZaFrames, TheProductPathDescramblesOnceForTheUpdateAndTheProcessing) {
  // ztUpdateFrame, then ztProcess, on the same field: the payload is made
  // plain by the first and taken as it is by the second.
  Shape s;
  s.bits = 12;
  s.rows = 40;
  Received r = Receive(s, 3, true);
  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, r.field.get()));
  ExpectWindowIsSource(s);
  EXPECT_EQ(0u, r.field->format & kZaFormatPacked);
  EXPECT_EQ(0, std::memcmp(r.plain.data(), r.field->data, r.plain.size()));

  std::memset(r.unpacked.get(), 0, r.field->unpack_size);
  ZtProcessRequest request{};
  request.flags = 0x01;  // unpack and correct, do not finish
  ASSERT_EQ(KV_OK, ztProcess(handle_, r.field.get(), &request));
  EXPECT_EQ(0, std::memcmp(r.plain.data(), r.field->data, r.plain.size()));
  const std::vector<uint16_t> pixels = SourcePixels(s);
  EXPECT_EQ(0, std::memcmp(pixels.data(), r.unpacked.get(), pixels.size() * 2));

  // A second update of the same field does not scramble it again.
  ASSERT_EQ(KV_OK, za_UpdateFrame(camera_, Slot(), r.field.get()));
  ExpectWindowIsSource(s);
}

TEST_F(ZaFrames, RowsAroundTheWindowTakeTheFirstLineOnlyOnceTheProfileIsApplied) {
  Shape s;
  s.bits = 10;
  for (const UpdateSlot slot : {za_UpdateFrame, zy_UpdateFrame}) {
    // Applied first, so that the second update must clear what is there.
    for (const uint32_t applied : {1u, 0u}) {
      SCOPED_TRACE(testing::Message() << "applied " << applied);
      *ztctx::za_profile_applied(camera_) = applied;
      Received r = Receive(s, 1, true);
      ASSERT_EQ(KV_OK, slot(camera_, Slot(), r.field.get()));
      ExpectWindowIsSource(s);
      const uint32_t pitch_samples = Frame()->head.line_pitch / 2;
      for (const int32_t y : {-1, static_cast<int32_t>(s.rows)}) {
        for (uint32_t x = 0; x < pitch_samples; ++x) {
          const uint16_t expected = applied != 0 && x < s.columns ? Source(x, 0, s.bits) : 0;
          ASSERT_EQ(expected, Line(y)[x]) << "row " << y << " column " << x;
        }
      }
    }
  }
}

TEST_F(ZaFrames, ShadingCorrectsEachPixelBeforeItsLineIsPlaced) {
  Shape s;
  s.bits = 12;
  Received r = Receive(s, 1, true);
  const size_t pixels = size_t{s.columns} * s.rows;
  std::vector<uint16_t> offsets(pixels, 5);
  std::vector<uint16_t> gains(pixels, 8192);  // x 2
  ASSERT_EQ(KV_OK, za_UpdateFrameShading(camera_, Slot(), r.field.get(), offsets.data(),
                                         gains.data()));
  for (uint32_t y = 0; y < s.rows; ++y) {
    for (uint32_t x = 0; x < s.columns; ++x) {
      const uint32_t v = Source(x, y, s.bits);
      ASSERT_EQ(v > 5 ? (v - 5) * 2 : 0u, Line(static_cast<int32_t>(y))[x]) << x << "," << y;
    }
  }
}

TEST_F(ZaFrames, UpdatesRefuseUnknownDepthsAndSecondBankModes) {
  Shape s;
  Received odd = Receive(s, 1, false, 512, 9);
  EXPECT_EQ(KV_CANT_PROCESS, za_UpdateFrame(camera_, Slot(), odd.field.get()));
  EXPECT_EQ(KV_CANT_PROCESS, zy_UpdateFrame(camera_, Slot(), odd.field.get()));
  EXPECT_EQ(KV_CANT_PROCESS, za_UpdateBayerFrame(camera_, Slot(), odd.field.get()));
  Received second_bank = Receive(s, 1, true);
  second_bank.field->descriptor.row.dwRDO = kZtRdoSecondBank;
  EXPECT_EQ(KV_CANT_PROCESS, za_UpdateFrame(camera_, Slot(), second_bank.field.get()));
  EXPECT_EQ(KV_CANT_PROCESS, zy_UpdateFrame(camera_, Slot(), second_bank.field.get()));
  // Refused before anything is touched: the payload is still scrambled.
  EXPECT_NE(0u, second_bank.field->format & kZaFormatPacked);
}

TEST_F(ZaFrames, BayerFrameRepairsTheTapSeamOnceTheProfileIsApplied) {
  Shape s;
  s.bits = 12;
  s.mosaic = 1;
  const uint32_t half = s.columns / 2;
  for (const uint32_t applied : {0u, 1u}) {
    SCOPED_TRACE(testing::Message() << "applied " << applied);
    *ztctx::za_profile_applied(camera_) = applied;
    Received r = Receive(s, 1, true);
    ASSERT_EQ(KV_OK, ztUpdateBayerFrame(handle_, r.field.get()));
    EXPECT_EQ(1u, *ztctx::frame_is_bayer(camera_));
    for (uint32_t y = 0; y < s.rows; ++y) {
      for (uint32_t x = 0; x < s.columns; ++x) {
        uint32_t from = x;
        if (applied != 0 && x == half - 1) from = half - 2;
        if (applied != 0 && x == half) from = half + 1;
        ASSERT_EQ(Source(from, y, s.bits), Line(static_cast<int32_t>(y))[x]) << x << "," << y;
      }
    }
  }
}

TEST_F(ZaFrames, BayerFrameShiftsTheSecondFieldBandByTheFieldCount) {
  Shape s;
  s.bits = 8;
  s.fields = 2;  // bands of 4 lines
  *ztctx::za_profile_applied(camera_) = 0;
  Received r = Receive(s, 2, true);
  ASSERT_EQ(KV_OK, za_UpdateBayerFrame(camera_, Slot(), r.field.get()));
  for (uint32_t y = 0; y < s.rows; ++y) {
    const int32_t row = static_cast<int32_t>(y < 4 ? y : y + 2);
    for (uint32_t x = 0; x < s.columns; ++x) {
      ASSERT_EQ(Source(x, y, s.bits), Line(row)[x]) << x << "," << y;
    }
  }
}

TEST_F(ZaFrames, ZyBayerFramePointsAtThePayloadWithItsPitch) {
  struct Case {
    bool scrambled;
    int32_t bin_x;
    uint32_t pitch;
  };
  // Scrambled: the readout width over the binning, 2 bytes a pixel; plain:
  // the frame's line of W' pixels.
  const Case cases[] = {{true, 2, 32}, {true, 1, 64}, {false, 2, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scrambled << " bin " << c.bin_x);
    Shape s;
    s.bits = 14;
    s.bin_x = c.bin_x;
    Received r = Receive(s, 4, c.scrambled);
    ASSERT_EQ(KV_OK, zy_UpdateBayerFrame(camera_, Slot(), r.field.get()));
    const ZTFRAMEBUFFER* frame = Frame();
    EXPECT_EQ(kZtFrameBufferHeaderSize, frame->allocated_size);
    EXPECT_EQ(static_cast<const void*>(r.field->data), static_cast<const void*>(frame->head.data));
    EXPECT_EQ(c.pitch, frame->head.line_pitch);
    EXPECT_EQ(4u, frame->field_counter);
    EXPECT_EQ(4u, ztCurrentFieldRecord(frame)->field_counter);
    EXPECT_EQ(1u, *ztctx::frame_is_bayer(camera_));
    EXPECT_EQ(0, std::memcmp(r.plain.data(), r.field->data, r.plain.size()));
  }
}

// Packed 10- and 12-bit frames and 8-bit frames reach the zy Bayer frame as
// 16-bit pixels: unpacked first, the frame's lines then W' pixels apart.
TEST_F(ZaFrames, ZyBayerFrameUnpacksEveryDepthBelow14Bits) {
  camera_->camera_ftbl.UpdateBayerFrame = zy_UpdateBayerFrame;
  struct Case {
    uint32_t bits;
    bool scrambled;
  };
  const Case cases[] = {{8, true}, {10, true}, {12, true}, {12, false}, {10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, scrambled " << c.scrambled);
    Shape s;
    s.bits = c.bits;
    s.rows = 40;  // more than one packet of payload
    Received r = Receive(s, 5, c.scrambled);
    ASSERT_EQ(KV_OK, ztUpdateBayerFrame(handle_, r.field.get()));
    const ZTFRAMEBUFFER* frame = Frame();
    ASSERT_NE(nullptr, frame);
    EXPECT_EQ(s.columns * 2, frame->head.line_pitch);
    EXPECT_EQ(1u, *ztctx::frame_is_bayer(camera_));
    ExpectWindowIsSource(s);
  }
  // A depth the za stream does not carry is refused.
  Shape s;
  Received odd = Receive(s, 1, false, 512, 9);
  EXPECT_EQ(KV_CANT_PROCESS, ztUpdateBayerFrame(handle_, odd.field.get()));
}

// A decimated mode's field counts sensor lines (rows x decimation), but its
// frame holds only the H' lines read out: the planes come from those lines.
TEST_F(ZaFrames, PlanesOfADecimatedFrameStayWithinItsLines) {
  camera_->camera_ftbl.RetrieveFramePlaneEx = com_RetrieveFramePlaneEx;
  Shape s;  // the frame: W' x H' = 16 x 8
  s.columns = 16;
  s.rows = 8;
  s.bits = 12;
  s.mosaic = 1;
  TGModeDescriptor set = SetOf(s);
  set.row.dwSkpX = 2;  // decimation 2: a sensor window of 32 x 16
  set.row.dwSkpY = 2;
  set.columns = 32;
  set.rows = 16;
  set.lines_per_field = 16;
  ASSERT_EQ(16u, zaFrameWidth(&set));
  ASSERT_EQ(8u, zaFrameHeight(&set));
  Received r = Receive(s, 2, true, 512, 0, &set);
  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, r.field.get()));
  ExpectWindowIsSource(s);
  const uint32_t pitch = Frame()->head.line_pitch;
  for (uint32_t plane = 0; plane < 4; ++plane) {
    SCOPED_TRACE(testing::Message() << "plane " << plane);
    ZTGETFRAMEEX ex{};
    ASSERT_EQ(KV_OK, ztRetrieveFramePlaneEx(handle_, &ex, plane));
    EXPECT_EQ(s.rows / 2, ex.words[3]);
    EXPECT_EQ(s.rows / 2, ex.words[13]);
    // RGGB: planes 0 and 1 from the even lines, 2 and 3 from the odd ones,
    // each from its half of the line's pitch.
    const auto* out = static_cast<const uint8_t*>(ex.data);
    ASSERT_NE(nullptr, out);
    for (uint32_t k = 0; k < s.rows / 2; ++k) {
      const auto* line = reinterpret_cast<const uint8_t*>(Line(static_cast<int32_t>(2 * k + plane / 2)));
      ASSERT_EQ(0, std::memcmp(line + (plane % 2) * (pitch / 2), out + uint64_t{k} * (pitch / 2),
                               pitch / 2))
          << "line " << k;
    }
  }
}

// ---- the features ----------------------------------------------------------------------

TEST_F(ZaFrames, FeaturesDescribeTheMarginsAndTheActiveAreaPosition) {
  Shape s;
  s.bits = 10;
  s.mosaic = 4;
  s.bin_x = 2;
  TGModeDescriptor d = SetOf(s);
  d.row.dwBinY = 3;
  d.row.HblackL = 4;
  d.row.HgapL = 2;
  d.row.HgapR = 2;
  d.row.VblackT = 2;
  d.row.VgapT = 1;
  d.row.VgapB = 1;
  d.first_row = 10;
  d.offset_y = 3;
  struct Case {
    uint32_t flags;
    uint32_t x;
    uint32_t y;
    uint32_t format;
  };
  const Case cases[] = {
      {0x00, 0, 10 + 3 * 3, 0x8200010A},                  // packed BayerBG10
      {0x02, 0, 10 + 3 * 3, 0x0110000F},                  // unpacked
      {0x20, (4 + 2) * 2, 10 + 3 * (2 + 1 + 3), 0x8200010A},
      {0x22, (4 + 2) * 2, 10 + 3 * (2 + 1 + 3), 0x0110000F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags);
    ZtInputImageFeatures f{};
    ASSERT_EQ(KV_OK, za_GetInputImageFeatures(camera_, &f, &d, c.flags));
    const uint32_t h[9] = {0, 4, 0, 2, 32 - 8, 2, 0, 0, 0};
    const uint32_t v[9] = {0, 2, 0, 1, 8 - 4, 1, 0, 0, 0};
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(h[i], f.horizontal[i]) << i;
      EXPECT_EQ(v[i], f.vertical[i]) << i;
    }
    EXPECT_EQ(32u, f.total_width);
    EXPECT_EQ(8u, f.total_height);
    EXPECT_EQ(c.x, f.absolute_x);
    EXPECT_EQ(c.y, f.absolute_y);
    EXPECT_EQ(2u, f.binning_x);
    EXPECT_EQ(3u, f.binning_y);
    EXPECT_EQ(c.format, f.pixel_format);
  }
  d.effective_bits = 9;
  ZtInputImageFeatures f{};
  EXPECT_EQ(KV_CANT_PROCESS, za_GetInputImageFeatures(camera_, &f, &d, 0));
}

// ---- the processing --------------------------------------------------------------------

TEST_F(ZaFrames, ProcessingGivesTheSourceImageAndTheFirstLineColumnBlackLevel) {
  struct Case {
    uint32_t bits;
    uint32_t output_format;
  };
  const Case cases[] = {{8, 0x01080001}, {10, 0x01100003}, {12, 0x01100005}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits");
    Shape s;
    s.bits = c.bits;
    s.rows = 24;
    Received r = Receive(s, 5, true);
    ZtProcessRequest request{};
    request.output_format = c.output_format;
    ztAcquisitionStateOf(camera_)->black_level = 12345;
    ASSERT_EQ(KV_OK, ztProcess(handle_, r.field.get(), &request));
    EXPECT_EQ(0x02u | 0x04u | 0x20u, request.flags);
    EXPECT_EQ(5u, request.frame_counter);
    EXPECT_EQ(1, ztAcquisitionStateOf(camera_)->frame_processed);

    // min(mean of line 0, mean of column 0), integer means.
    uint64_t line = 0;
    for (uint32_t x = 0; x < s.columns; ++x) line += Source(x, 0, s.bits);
    uint64_t column = 0;
    for (uint32_t y = 0; y < s.rows; ++y) column += Source(0, y, s.bits);
    const uint64_t level = std::min(line / s.columns, column / s.rows);
    ASSERT_NE(line / s.columns, column / s.rows);
    EXPECT_EQ(level, ztAcquisitionStateOf(camera_)->black_level);

    ASSERT_NE(nullptr, request.result);
    ASSERT_EQ(s.columns, request.result_words[0]);
    ASSERT_EQ(s.rows, request.result_words[1]);
    for (uint32_t y = 0; y < s.rows; ++y) {
      for (uint32_t x = 0; x < s.columns; ++x) {
        const size_t at = size_t{y} * s.columns + x;
        const uint32_t value = c.bits == 8 ? static_cast<const uint8_t*>(request.result)[at]
                                           : static_cast<const uint16_t*>(request.result)[at];
        ASSERT_EQ(Source(x, y, s.bits), value) << x << "," << y;
      }
    }
    const ZTFRAMEBUFFER* frame = Frame();
    ASSERT_NE(nullptr, frame);
    EXPECT_EQ(5u, frame->field_counter);
    EXPECT_EQ(request.flags, frame->field_flags);
  }
}

TEST_F(ZaFrames, ProcessingRefusesAnUnsupportedDepth) {
  Shape s;
  Received r = Receive(s, 1, true, 512, 9);
  ZtProcessRequest request{};
  request.output_format = 0x01100005;
  EXPECT_EQ(KV_CANT_PROCESS, ztProcess(handle_, r.field.get(), &request));
  EXPECT_EQ(0, ztAcquisitionStateOf(camera_)->frame_processed);
}

TEST_F(ZaFrames, ProcessingOnlyStoresTheFlagsWhenAskedTo) {
  Shape s;
  Received r = Receive(s, 1, true);
  ZtProcessRequest request{};
  request.flags = 0x08;
  request.frame_counter = 1;
  ASSERT_EQ(KV_OK, ztProcess(handle_, r.field.get(), &request));
  EXPECT_EQ(0x08u, Frame()->field_flags);
  // Nothing was unpacked nor descrambled.
  EXPECT_NE(0u, r.field->format & kZaFormatPacked);
  EXPECT_EQ(r.field->data, request.data);
  EXPECT_EQ(static_cast<void*>(r.field->unpacked), request.second_data);
}

// ---- the frame hook --------------------------------------------------------------------

TEST_F(ZaFrames, FrameHookDescramblesEachPacketAndCarriesASplitGroup) {
  // 10 bits, 512-byte packets: the first packet's 496 payload bytes end 16
  // bytes into a 20-byte group, the second packet's 512 bytes finish it and
  // end 8 bytes into another.
  Shape s;
  s.bits = 10;
  s.rows = 40;
  Received r = Receive(s, 1, true);
  uint8_t* transfer = r.transfer.data();
  ASSERT_EQ(-16, *ztctx::last_packet_number(camera_));

  ASSERT_EQ(KV_OK, za_WorkerFrameHook(camera_, r.field.get(), transfer));
  EXPECT_EQ(0, *ztctx::last_packet_number(camera_));
  EXPECT_EQ(0, std::memcmp(r.plain.data(), transfer + 16, 496));
  ASSERT_EQ(16u, *ztctx::za_carry_bytes(camera_));
  EXPECT_EQ(0, std::memcmp(r.plain.data() + 480, ztctx::za_carry(camera_), 16));
  // The next packet is still scrambled until the hook sees it.
  EXPECT_NE(0, std::memcmp(r.plain.data() + 496, transfer + 512, 512));

  ASSERT_EQ(KV_OK, za_WorkerFrameHook(camera_, r.field.get(), transfer + 512));
  EXPECT_EQ(1, *ztctx::last_packet_number(camera_));
  EXPECT_EQ(0, std::memcmp(r.plain.data() + 496, transfer + 512, 512));
  ASSERT_EQ(8u, *ztctx::za_carry_bytes(camera_));
  EXPECT_EQ(0, std::memcmp(r.plain.data() + 1000, ztctx::za_carry(camera_), 8));

  // The last packet ends the frame: the next one starts the count again.
  const uint32_t payload = static_cast<uint32_t>(r.plain.size());
  uint32_t at = 16 + 496 + 512;
  while (at < 16 + payload) {
    ASSERT_EQ(KV_OK, za_WorkerFrameHook(camera_, r.field.get(), transfer + at));
    at += 512;
  }
  EXPECT_EQ(-16, *ztctx::last_packet_number(camera_));
  EXPECT_EQ(0, std::memcmp(r.plain.data(), transfer + 16, payload));
  EXPECT_EQ(0u, *ztctx::za_carry_bytes(camera_));  // 1600 bytes: whole groups
}

// ---- the product path on the kit camera ------------------------------------------------

class ZaFramesKit : public ::testing::Test {
 protected:
  ZaFramesKit()
      : harness_(kvtest::LegacyHarnessCamera::kKitUsb2,
                 kvtest::LegacyCameraHarness::kKitUsb2ModelCode) {}

  void TearDown() override {
    if (handle_ == nullptr) return;
    ZtAcquisitionState* state = ztAcquisitionStateOf(handle_->camera);
    if (started_) {
      EXPECT_EQ(KV_OK, ztStopAcquisition(handle_));
    }
    kvtest::LegacyWorker().release = true;
    std::free(state->current_frame);
    state->current_frame = nullptr;
    EXPECT_EQ(KV_OK, ztUninitialize(handle_));
  }

  kvtest::LegacyCameraHarness harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  bool started_ = false;
};

TEST_F(ZaFramesKit, UpdateAndProcessOfAFrameOfTheParsedTimingSet) {
  // The kit USB 2.0 camera initialised with a one-mode za profile: a frame
  // taken with the timing set the profile's mode prepared goes through
  // ztUpdateFrame and ztProcess with the camera's own processors.
  kvtest::ZaTestMode mode;
  mode.width = 64;
  mode.height = 16;
  harness_.UseZaFamily(kvtest::ZaOneModeProfile(mode));
  handle_ = harness_.Open();
  ASSERT_NE(nullptr, handle_);
  ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
  _CAMERA* camera = handle_->camera;
  TGModeDescriptor* set = nullptr;
  for (uint32_t i = 0; i < 256 && set == nullptr; ++i) {
    if (tgRingDescriptor(camera, i)->sequence != -1) set = tgRingDescriptor(camera, i);
  }
  ASSERT_NE(nullptr, set);
  Shape s;
  s.columns = zaFrameWidth(set);
  s.rows = zaFrameHeight(set);
  s.bits = set->effective_bits;
  EXPECT_EQ(64u, s.columns);
  EXPECT_EQ(16u, s.rows);
  EXPECT_EQ(12u, s.bits);
  harness_.InstallFieldRing(camera, 4);
  ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
  started_ = true;

  Received r = Receive(s, 11, true, zaPacketSize(camera), 0, set);
  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, r.field.get()));
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  const ZTFRAMEBUFFER* frame = ztFrameBufferOf(state->current_frame);
  ASSERT_NE(nullptr, frame);
  ASSERT_EQ(s.columns, frame->head.width);
  ASSERT_EQ(s.rows, frame->head.height);
  for (uint32_t y = 0; y < s.rows; ++y) {
    const auto* line = reinterpret_cast<const uint16_t*>(
        reinterpret_cast<const uint8_t*>(frame->head.data) + size_t{y} * frame->head.line_pitch);
    for (uint32_t x = 0; x < s.columns; ++x) {
      ASSERT_EQ(Source(x, y, s.bits), line[x]) << x << "," << y;
    }
  }

  // The result is the active area between the set's margins.
  ZtInputImageFeatures f{};
  ASSERT_EQ(KV_OK, za_GetInputImageFeatures(camera, &f, set, 0x22));
  const uint32_t left = f.horizontal[1] + f.horizontal[2] + f.horizontal[3];
  const uint32_t top = f.vertical[1] + f.vertical[2] + f.vertical[3];
  ZtProcessRequest request{};
  request.output_format = 0x01100005;  // Mono12
  ASSERT_EQ(KV_OK, ztProcess(handle_, r.field.get(), &request));
  ASSERT_NE(nullptr, request.result);
  ASSERT_EQ(f.horizontal[4], request.result_words[0])
      << left << " " << set->row.HblackL << " " << set->row.HgarbL << " " << set->row.HgapL;
  ASSERT_EQ(f.vertical[4], request.result_words[1]);
  const auto* result = static_cast<const uint16_t*>(request.result);
  for (uint32_t y = 0; y < f.vertical[4]; ++y) {
    for (uint32_t x = 0; x < f.horizontal[4]; ++x) {
      ASSERT_EQ(Source(left + x, top + y, s.bits), result[size_t{y} * f.horizontal[4] + x])
          << x << "," << y;
    }
  }
}

}  // namespace za_frames_test
