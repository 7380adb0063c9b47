// The zf family's frames through the frame API on an opened camera whose
// table holds the zf entries: field buffers built by hand in the family's
// layout (header, then the pixels of "Htotal"-pixel lines at a 64-byte
// boundary) go through ztUpdateFrame / ztUpdateBayerFrame /
// ztUpdateFrameShading, and the woven frame is read back through the
// retrievals (the split layout decoded here), the raw-pixel and time stamp
// calls, the input-image features, the bitmap path and the field
// processing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProcessing.h"
#include "legacy/w5api.h"
#include "legacy/zfEntrySet.h"
#include "legacy/zfFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztBitmap.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "platform/os_layer.h"
#include "tests/support/legacy_camera_harness.h"

namespace zf_frames_test {

constexpr uint32_t kZfCode = ('Z' << 24) | ('F' << 16) | ('0' << 8) | '1';

// ---- the mode and the field buffers ----------------------------------------------------

// The mode of the fields: a descriptor with its mode row.
struct Mode {
  int32_t htotal = 11;
  int32_t fields = 2;
  int32_t rdo = 0;
  int32_t vblack_t = 0;
  int32_t vgap_t = 1;  // no top gap
  int32_t vorigin = 0;
  int32_t vgap_b = 1;  // no bottom gap
  int32_t horigin = 0;
  uint32_t rows = 12;
  uint32_t columns = 11;
  uint32_t frame_lines = 12;
  uint32_t total_lines = 12;
  uint32_t lines_per_field = 6;
  uint32_t bits = 12;
};

TGModeDescriptor DescriptorOf(const Mode& m) {
  TGModeDescriptor d{};
  ZtModeRecord& row = d.row;
  row.dwCx = static_cast<int32_t>(m.columns);
  row.dwCy = static_cast<int32_t>(m.rows);
  row.dwFields = m.fields;
  row.dwBinX = 1;
  row.dwBinY = 1;
  row.swBinX = 1;
  row.swBinY = 1;
  row.dwRDO = m.rdo;
  row.Htotal = m.htotal;
  row.total_lines = static_cast<int32_t>(m.total_lines);
  row.VblackT = m.vblack_t;
  row.VgapT = m.vgap_t;
  row.Vorigin = m.vorigin;
  row.VgapB = m.vgap_b;
  row.Horigin = m.horigin;
  d.columns = m.columns;
  d.rows = m.rows;
  d.width = m.columns;
  d.height = m.rows;
  d.frame_lines = m.frame_lines;
  d.lines_per_field = m.lines_per_field;
  d.effective_bits = m.bits;
  d.exposure_us = 2500;
  return d;
}

struct FieldFree {
  void operator()(ZtFieldRecord* field) const { std::free(field); }
};
using FieldPtr = std::unique_ptr<ZtFieldRecord, FieldFree>;

// A field buffer as the worker makes it: "Hfield" x "Vfield" x 2 +
// kZfFieldExtraBytes zero-filled bytes, the header at the start, the pixels
// at the first 64-byte boundary at least kZfFieldDataOffset bytes in. Line
// j, column x holds value(x, j); `held_lines` limits the lines the buffer
// has room for (default: the mode's lines per field).
using FieldValue = std::function<uint16_t(uint32_t, uint32_t)>;
FieldPtr MakeField(const Mode& m, uint32_t number, const FieldValue& value,
                   uint32_t held_lines = 0) {
  const uint32_t lines = held_lines != 0 ? held_lines : m.lines_per_field;
  const size_t size = size_t{static_cast<uint32_t>(m.htotal)} * lines * 2 + kZfFieldExtraBytes;
  auto* field = static_cast<ZtFieldRecord*>(GlobalAlloc(GMEM_ZEROINIT, size));
  const uintptr_t start = reinterpret_cast<uintptr_t>(field) + kZfFieldDataOffset;
  auto* pixels = reinterpret_cast<uint16_t*>((start + 63) & ~uintptr_t{63});
  field->data = reinterpret_cast<const uint8_t*>(pixels);
  field->unpacked = pixels;
  field->allocated_size = static_cast<uint32_t>(size);
  field->field_counter = number;
  field->format = m.bits;
  field->descriptor = DescriptorOf(m);
  for (uint32_t j = 0; j < lines; ++j) {
    for (uint32_t x = 0; x < static_cast<uint32_t>(m.htotal); ++x) {
      pixels[size_t{j} * m.htotal + x] = value(x, j);
    }
  }
  return FieldPtr(field);
}

// The source image: distinct, non-zero values.
uint16_t Source(uint32_t x, uint32_t y) { return static_cast<uint16_t>(1000 + 64 * y + x); }

// Field lines taken from the source by a list of frame lines.
FieldValue LinesOf(std::vector<uint32_t> frame_lines) {
  return [frame_lines](uint32_t x, uint32_t j) {
    return j < frame_lines.size() ? Source(x, frame_lines[j]) : uint16_t{0xDEAD};
  };
}

// ---- the camera ----------------------------------------------------------------------

class ZfFramesCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(kZfCode);
    // The library's zf entries over the test family, but the test family's
    // profile parse and worker, and no status polling: the frames need
    // neither a loaded timing generator nor streamed packets.
    entries_ = *zfFamilyEntrySet();
    entries_.ParseProfile = nullptr;
    entries_.PollStatus = nullptr;
    entries_.PollCooler = nullptr;
    entries_.WorkerThread = nullptr;
    const ZtModelRow row{{kZfCode, 0, 0}, "ZF01.TM", 0, zf_InitFtbl, 1, kZtModelChoiceNone};
    harness_->UseLibraryEntriesOverTestFamily(row, kEntrySetZf, &entries_);
    harness_->UseLibraryEntrySet(kEntrySetCommon);
    harness_->AddFile("ZF01.TM", "; zf frames\n");
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
    ASSERT_EQ(&zf_UpdateFrame, camera_->camera_ftbl.UpdateFrame);
    ASSERT_EQ(&zf_GetRawPixel, camera_->camera_ftbl.GetRawPixel);
    ASSERT_NE(nullptr, camera_->camera_ftbl.RetrieveFrameEx);
    comStateOf(camera_)->MinGap = 0;
    *ztctx::frame_is_bayer(camera_) = 0;
    harness_->InstallFieldRing(camera_, 4);
    ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
  }

  void TearDown() override {
    if (handle_ != nullptr) kvtest::CloseAfterTestWorker(handle_);
    handle_ = nullptr;
    harness_.reset();
  }

  ZTFRAMEBUFFER* Frame() { return ztFrameBufferOf(ztAcquisitionStateOf(camera_)->current_frame); }

  // Sample (x, y) of the frame in the split layout, from a retrieval.
  static uint16_t SplitAt(const ZTGETFRAMEEX& frame, uint32_t x, uint32_t y) {
    const uint32_t half = frame.words[11];  // pitch in samples
    const auto* data = static_cast<const uint16_t*>(frame.data);
    return data[size_t{y} * half + (x % 2 == 0 ? 0 : half / 2) + x / 2];
  }

  ZTGETFRAMEEX Retrieve() {
    ZTGETFRAMEEX frame{};
    EXPECT_EQ(KV_OK, ztRetrieveFrameEx(handle_, &frame));
    return frame;
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  CameraFtbl entries_{};
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
};

// ---- weaving ----------------------------------------------------------------------------

TEST_F(ZfFramesCamera, TwoFieldsWeaveIntoTheSourceImage) {
  const Mode m;  // 2 fields of 6 lines, 11 columns (an odd count)
  FieldPtr even = MakeField(m, 4, LinesOf({0, 2, 4, 6, 8, 10}));
  FieldPtr odd = MakeField(m, 5, LinesOf({1, 3, 5, 7, 9, 11}));

  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, even.get()));
  EXPECT_EQ(0, ztIsFrameComplete(handle_));
  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, odd.get()));
  EXPECT_EQ(1, ztIsFrameComplete(handle_));

  const ZTGETFRAMEEX frame = Retrieve();
  ASSERT_NE(nullptr, frame.data);
  EXPECT_EQ(128u / 2, frame.words[11]);  // (2 x 11 + 127) & ~127 bytes
  EXPECT_EQ(12u, frame.words[13]);       // the frame's lines
  EXPECT_EQ(5u, frame.words[18]);        // the last field's number
  for (uint32_t y = 0; y < 12; ++y) {
    for (uint32_t x = 0; x < 11; ++x) {
      ASSERT_EQ(Source(x, y), SplitAt(frame, x, y)) << x << "," << y;
    }
  }
  EXPECT_EQ(0u, *ztctx::frame_is_bayer(camera_));
  EXPECT_EQ(12u, Frame()->head.format);
  EXPECT_EQ(2500u, Frame()->head.exposure);
}

TEST_F(ZfFramesCamera, LinePairsOfBothRdoBitsAlternateTheirSteps) {
  // dwRDO bits 0-1 set, 2 fields: field 0 holds frame lines 0, 1, 4, 5, 8,
  // 9 and field 1 lines 2, 3, 6, 7, 10, 11. Bit 0 or bit 1 alone weaves
  // line by line.
  struct Case {
    int32_t rdo;
    std::vector<uint32_t> first;
    std::vector<uint32_t> second;
  };
  const Case cases[] = {
      {3, {0, 1, 4, 5, 8, 9}, {2, 3, 6, 7, 10, 11}},
      {1, {0, 2, 4, 6, 8, 10}, {1, 3, 5, 7, 9, 11}},
      {2, {0, 2, 4, 6, 8, 10}, {1, 3, 5, 7, 9, 11}},
  };
  for (const Case& c : cases) {
    Mode m;
    m.rdo = c.rdo;
    FieldPtr first = MakeField(m, 0, LinesOf(c.first));
    FieldPtr second = MakeField(m, 1, LinesOf(c.second));
    ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, first.get()));
    ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, second.get()));
    const ZTGETFRAMEEX frame = Retrieve();
    for (uint32_t y = 0; y < 12; ++y) {
      for (uint32_t x = 0; x < 11; ++x) {
        ASSERT_EQ(Source(x, y), SplitAt(frame, x, y)) << "rdo " << c.rdo << " " << x << "," << y;
      }
    }
  }
}

TEST_F(ZfFramesCamera, MinGapShiftsLinesAtBothGapsAndClearsTheirNeighbours) {
  // One field of 9 lines; a top gap at "VblackT" 2 ("VgapT" 0) and a bottom
  // gap at "Vorigin" + rows = 3 + 4 = 7 ("VgapB" 0), each "MinGap" 2 lines.
  Mode m;
  m.fields = 1;
  m.htotal = 8;
  m.columns = 8;
  m.vgap_t = 0;
  m.vblack_t = 2;
  m.vgap_b = 0;
  m.vorigin = 3;
  m.rows = 4;
  m.lines_per_field = 9;
  m.frame_lines = 13;
  m.total_lines = 13;
  comStateOf(camera_)->MinGap = 2;
  FieldPtr field = MakeField(m, 0, Source);
  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, field.get()));

  // Frame line -> field line (-1: zero). Line 2 of the field follows the
  // top gap and line 6 precedes the bottom one: both are cleared.
  const int expected[13] = {0, 1, -1, -1, -1, 3, 4, 5, -1, -1, -1, 7, 8};
  const ZTGETFRAMEEX frame = Retrieve();
  for (uint32_t y = 0; y < 13; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      const uint16_t want = expected[y] < 0 ? 0 : Source(x, static_cast<uint32_t>(expected[y]));
      ASSERT_EQ(want, SplitAt(frame, x, y)) << x << "," << y;
    }
  }
}

TEST_F(ZfFramesCamera, NothingIsWrittenPastTheFrameLines) {
  // Fields of 8 lines for a frame of 5: slot 0 stops after frame line 4, and
  // slot 1's first line lies beyond a 1-line frame. The record's two spare
  // lines stay zero.
  Mode m;
  m.fields = 1;
  m.lines_per_field = 8;
  m.frame_lines = 5;
  m.total_lines = 5;
  FieldPtr field = MakeField(m, 0, Source);
  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, field.get()));
  ZTFRAMEBUFFER* record = Frame();
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(5u, record->head.height);
  const ZTGETFRAMEEX frame = Retrieve();
  for (uint32_t y = 0; y < 7; ++y) {
    for (uint32_t x = 0; x < 11; ++x) {
      ASSERT_EQ(y < 5 ? Source(x, y) : 0, SplitAt(frame, x, y)) << x << "," << y;
    }
  }
  // The same through the Bayer update (natural order).
  ASSERT_EQ(KV_OK, ztUpdateBayerFrame(handle_, field.get()));
  const auto* data = Frame()->head.data;
  const uint32_t half = Frame()->head.line_pitch / 2;
  for (uint32_t y = 0; y < 7; ++y) {
    for (uint32_t x = 0; x < 11; ++x) {
      ASSERT_EQ(y < 5 ? Source(x, y) : 0, data[y * half + x]) << x << "," << y;
    }
  }

  Mode tiny = m;
  tiny.fields = 2;
  tiny.frame_lines = 1;
  tiny.total_lines = 1;
  FieldPtr late = MakeField(tiny, 1, Source);
  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, late.get()));
  EXPECT_EQ(1, Frame()->current_field);
  EXPECT_EQ(1u, Frame()->head.height);
  // Frame line 1 still holds what the Bayer update put there.
  for (uint32_t x = 0; x < 11; ++x) EXPECT_EQ(Source(x, 1), Frame()->head.data[half + x]) << x;
}

TEST_F(ZfFramesCamera, AFieldBufferShorterThanItsModeIsReadOnlyAsFarAsItGoes) {
  // The mode says 6 lines per field; the buffer holds 3 (the address
  // sanitizer meets any read past them).
  Mode m;
  m.fields = 1;
  FieldPtr field = MakeField(m, 0, Source, 3);
  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, field.get()));
  const ZTGETFRAMEEX frame = Retrieve();
  for (uint32_t y = 0; y < 12; ++y) {
    ASSERT_EQ(y < 3 ? Source(4, y) : 0, SplitAt(frame, 4, y)) << y;
  }
}

TEST_F(ZfFramesCamera, ShadingCorrectsEachSampleBeforeTheConversion) {
  Mode m;
  m.fields = 1;
  FieldPtr field = MakeField(m, 0, Source);
  const size_t count = size_t{11} * 6;
  std::vector<uint16_t> offsets(count, 100);
  std::vector<uint16_t> gains(count, 2 * 4096);  // gains in units of 1/4096
  const ZtShadingRecord shading{offsets.data(), gains.data()};
  ASSERT_EQ(KV_OK, ztUpdateFrameShading(handle_, field.get(), &shading));
  ZTGETFRAMEEX frame = Retrieve();
  for (uint32_t y = 0; y < 6; ++y) {
    for (uint32_t x = 0; x < 11; ++x) {
      ASSERT_EQ(2 * (Source(x, y) - 100), SplitAt(frame, x, y)) << x << "," << y;
    }
  }
  // Without tables the lines go in as they are.
  const ZtShadingRecord none{nullptr, nullptr};
  ASSERT_EQ(KV_OK, ztUpdateFrameShading(handle_, field.get(), &none));
  frame = Retrieve();
  EXPECT_EQ(Source(3, 2), SplitAt(frame, 3, 2));
}

TEST_F(ZfFramesCamera, BayerUpdateKeepsNaturalColumnOrderAndMarksTheFrame) {
  const Mode m;
  FieldPtr even = MakeField(m, 0, LinesOf({0, 2, 4, 6, 8, 10}));
  FieldPtr odd = MakeField(m, 1, LinesOf({1, 3, 5, 7, 9, 11}));
  ASSERT_EQ(KV_OK, ztUpdateBayerFrame(handle_, even.get()));
  ASSERT_EQ(KV_OK, ztUpdateBayerFrame(handle_, odd.get()));
  EXPECT_EQ(1u, *ztctx::frame_is_bayer(camera_));

  ZTGETFRAMEEX frame{};
  ASSERT_EQ(KV_OK, ztRetrieveFrameBayerEx(handle_, &frame));
  const auto* data = static_cast<const uint16_t*>(frame.data);
  const uint32_t half = frame.words[11];
  for (uint32_t y = 0; y < 12; ++y) {
    for (uint32_t x = 0; x < 11; ++x) {
      ASSERT_EQ(Source(x, y), data[size_t{y} * half + x]) << x << "," << y;
    }
  }
  // A converted update clears the mark.
  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, even.get()));
  EXPECT_EQ(0u, *ztctx::frame_is_bayer(camera_));
}

// ---- the frame record's slots and lost packets ------------------------------------------

TEST_F(ZfFramesCamera, TheSlotIsTheFieldNumberModuloTheFieldsAtMostTwo) {
  struct Case {
    int32_t fields;
    uint32_t number;
    int32_t slot;
  };
  const Case cases[] = {{2, 4, 0}, {2, 5, 1}, {3, 5, 2}, {1, 9, 0}, {0, 1, 1}, {0, 7, 2}};
  for (const Case& c : cases) {
    Mode m;
    m.fields = c.fields;
    FieldPtr field = MakeField(m, c.number, Source);
    ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, field.get()));
    ZTFRAMEBUFFER* frame = Frame();
    EXPECT_EQ(c.slot, frame->current_field) << c.fields << " " << c.number;
    EXPECT_EQ(c.number, frame->field_counter);
    EXPECT_EQ(c.number, frame->fields[c.slot].field_counter);
    EXPECT_EQ(field->unpacked, frame->fields[c.slot].unpacked);
  }
}

TEST_F(ZfFramesCamera, LostPacketsAddUpOverTheFramesFieldsAndLeaveTheField) {
  const Mode m;
  FieldPtr first = MakeField(m, 0, Source);
  FieldPtr second = MakeField(m, 1, Source);
  first->packets_lost = 3;
  second->packets_lost = 2;
  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, first.get()));
  EXPECT_EQ(3u, Frame()->head.packets_lost);
  EXPECT_EQ(0u, first->packets_lost);
  EXPECT_EQ(0, ztIsBufferOK(handle_));
  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, second.get()));
  EXPECT_EQ(5u, Frame()->head.packets_lost);
  EXPECT_EQ(0u, second->packets_lost);

  // The next frame's first field starts the count again.
  first->field_counter = 2;
  first->packets_lost = 0;
  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, first.get()));
  EXPECT_EQ(0u, Frame()->head.packets_lost);
  EXPECT_EQ(1, ztIsBufferOK(handle_));
}

// ---- input-image features -------------------------------------------------------------

TEST_F(ZfFramesCamera, FeaturesDescribeTheCurrentFramesMode) {
  ZtInputImageFeatures features{};
  EXPECT_EQ(KV_INVALID_BUFFER, ztGetInputImageFeatures(handle_, &features));

  Mode m;
  FieldPtr field = MakeField(m, 0, Source);
  TGModeDescriptor& d = field->descriptor;
  ZtModeRecord& row = d.row;
  row.HblackL = 2;
  row.HgarbL = 3;
  row.HgapL = 4;
  row.HgapR = 5;
  row.HgarbR = 6;
  row.HblackR = 7;
  row.dwCx = 40;
  row.VblackT = 8;
  row.VgarbT = 9;
  row.VgapT = 10;
  row.VgapB = 11;
  row.VgarbB = 12;
  row.VblackB = 13;
  row.dwBinX = 1;
  row.dwSkpX = 2;  // binning x is the larger: 2
  row.dwBinY = 3;
  row.dwSkpY = 1;  // binning y: 3
  row.SynPos = 5;
  row.Vskip = 6;
  row.ztMosaic = 4;
  comStateOf(camera_)->PX0pos = 100;
  d.offset_x = 6;
  d.width = 20;
  d.offset_y = 2;
  d.height = 16;
  d.first_column = 10;
  d.first_row = 4;
  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, field.get()));

  ASSERT_EQ(KV_OK, ztGetInputImageFeatures(handle_, &features));
  const uint32_t horizontal[9] = {0, 2, 3, 4 + 6, 20, 40 + 5 - 6 - 20, 6, 7, 0};
  const uint32_t vertical[9] = {0, 8, 9, 10, 16, 11, 12, 13, 0};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(horizontal[i], features.horizontal[i]) << i;
    EXPECT_EQ(vertical[i], features.vertical[i]) << i;
  }
  EXPECT_EQ(2u + 3 + 10 + 20 + 19 + 6 + 7, features.total_width);
  EXPECT_EQ(8u + 9 + 10 + 16 + 11 + 12 + 13, features.total_height);
  EXPECT_EQ(100u + 5 + 2 * 10, features.absolute_x);
  EXPECT_EQ(4u * 3 + 2 * 6, features.absolute_y);
  EXPECT_EQ(2u, features.binning_x);
  EXPECT_EQ(3u, features.binning_y);
  EXPECT_EQ(0x01100013u, features.pixel_format);  // BayerBG12

  // With the finished flag the position counts the areas before the image.
  ASSERT_EQ(KV_OK, zf_GetInputImageFeatures(camera_, &features, &d, kZfProcessFinished));
  EXPECT_EQ(100u + 5 + 2 * (2 + 3 + 4 + 6 + 10), features.absolute_x);
  EXPECT_EQ(2u * 6 + (8 + 9 + 10 + 4) * 3, features.absolute_y);
}

TEST_F(ZfFramesCamera, PixelFormatByMosaicAndBits) {
  struct Case {
    int32_t mosaic;
    uint32_t bits;
    int32_t result;
    uint32_t format;
  };
  constexpr uint32_t kUntouched = 0x12345678;
  const Case cases[] = {
      {0, 8, KV_OK, 0x01080001},  {0, 10, KV_OK, 0x01100003}, {0, 12, KV_OK, 0x01100005},
      {0, 14, KV_OK, 0x01100025}, {1, 8, KV_OK, 0x01080009},  {1, 10, KV_OK, 0x0110000D},
      {1, 12, KV_OK, 0x01100011}, {1, 14, KV_OK, 0x0110010A}, {3, 8, KV_OK, 0x01080009},
      {3, 14, KV_OK, 0x0110010A}, {4, 8, KV_OK, 0x0108000B},  {4, 10, KV_OK, 0x0110000F},
      {4, 12, KV_OK, 0x01100013}, {4, 14, KV_OK, 0x0110010C}, {5, 8, KV_OK, 0x01080008},
      {5, 10, KV_OK, 0x0110000C}, {5, 12, KV_OK, 0x01100010}, {5, 14, KV_OK, 0x01100109},
      {6, 8, KV_OK, 0x0108000A},  {6, 10, KV_OK, 0x0110000E}, {6, 12, KV_OK, 0x01100012},
      {6, 14, KV_OK, 0x0110010B}, {2, 12, KV_OK, kUntouched}, {7, 8, KV_OK, kUntouched},
      {0, 9, KV_CANT_PROCESS, kUntouched}, {1, 16, KV_CANT_PROCESS, kUntouched},
  };
  for (const Case& c : cases) {
    Mode m;
    m.bits = c.bits;
    TGModeDescriptor d = DescriptorOf(m);
    d.row.ztMosaic = c.mosaic;
    ZtInputImageFeatures features{};
    features.pixel_format = kUntouched;
    EXPECT_EQ(c.result, zf_GetInputImageFeatures(camera_, &features, &d, 0))
        << c.mosaic << " " << c.bits;
    EXPECT_EQ(c.format, features.pixel_format) << c.mosaic << " " << c.bits;
  }
}

// ---- bitmaps --------------------------------------------------------------------------

TEST_F(ZfFramesCamera, ProcessFrameAnswers) {
  EXPECT_EQ(KV_INVALID_BUFFER, ztProcessFrame(handle_));

  const Mode m;
  FieldPtr field = MakeField(m, 0, Source);
  ASSERT_EQ(KV_OK, ztUpdateBayerFrame(handle_, field.get()));
  EXPECT_EQ(KV_CANT_PROCESS, ztProcessFrame(handle_));

  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, field.get()));
  ZtFilterRecord* filter = ztOutputFilterOf(camera_);
  filter->output_format = 7;
  EXPECT_EQ(KV_INVALID_ARG, ztProcessFrame(handle_));

  filter->output_format = 3;
  filter->output_bits = 16;
  ASSERT_EQ(KV_OK, ztProcessFrame(handle_));
  ASSERT_NE(nullptr, ztAcquisitionStateOf(camera_)->bitmap_context);

  // The full-frame bitmap covers the frame's "Htotal" columns and lines.
  ZTGETBITMAP bitmap{};
  ZTGETBITMAPOPT options{};
  options.words[0] = 1;
  ASSERT_EQ(KV_OK, ztRetrieveBitmapDn(handle_, &bitmap, &options, nullptr));
  ASSERT_NE(nullptr, bitmap.data);
  EXPECT_EQ(11u, bitmap.width);
  EXPECT_EQ(12u, bitmap.rows);
  EXPECT_EQ(2u, bitmap.bytes_per_pixel);
  EXPECT_EQ(KV_OK, ztFreeBitmap(handle_, &bitmap.data));
}

// ---- pixels and time ------------------------------------------------------------------

TEST_F(ZfFramesCamera, RawPixelsAreReadFromTheImageWindow) {
  uint16_t value = 0;
  EXPECT_EQ(KV_INVALID_ARG, ztGetRawPixel(handle_, 0, 0, &value));  // no frame

  Mode m;
  m.htotal = 16;
  m.horigin = 3;
  m.vorigin = 2;
  m.columns = 10;
  m.rows = 8;
  FieldPtr even = MakeField(m, 0, LinesOf({0, 2, 4, 6, 8, 10}));
  FieldPtr odd = MakeField(m, 1, LinesOf({1, 3, 5, 7, 9, 11}));
  even->descriptor.offset_x = 2;
  even->descriptor.offset_y = 1;
  odd->descriptor.offset_x = 2;
  odd->descriptor.offset_y = 1;
  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, even.get()));
  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, odd.get()));

  // Image pixel (x, y) is frame sample (x + 3 + 2, y + 2 + 1).
  const uint32_t points[][2] = {{0, 0}, {1, 0}, {4, 3}, {9, 7}};
  for (const auto& p : points) {
    ASSERT_EQ(KV_OK, ztGetRawPixel(handle_, p[0], p[1], &value));
    EXPECT_EQ(Source(p[0] + 5, p[1] + 3), value) << p[0] << "," << p[1];
  }
  EXPECT_EQ(KV_INVALID_ARG, ztGetRawPixel(handle_, 10, 0, &value));  // x = columns
  EXPECT_EQ(KV_INVALID_ARG, ztGetRawPixel(handle_, 0, 8, &value));   // y = rows

  // Absolute coordinates, bounded by "Htotal" and the frame lines.
  ASSERT_EQ(KV_OK, ztGetRawPixelEx(handle_, 15, 11, &value));
  EXPECT_EQ(Source(15, 11), value);
  ASSERT_EQ(KV_OK, ztGetRawPixelEx(handle_, 0, 0, &value));
  EXPECT_EQ(Source(0, 0), value);
  EXPECT_EQ(KV_INVALID_ARG, ztGetRawPixelEx(handle_, 16, 0, &value));
  EXPECT_EQ(KV_INVALID_ARG, ztGetRawPixelEx(handle_, 0, 12, &value));
}

TEST_F(ZfFramesCamera, TimestampIsTheCurrentFieldsHostTime) {
  uint32_t seconds = 1;
  uint32_t microseconds = 1;
  EXPECT_EQ(KV_INVALID_BUFFER, ztGetTimestamp(handle_, &seconds, &microseconds));

  const Mode m;
  FieldPtr first = MakeField(m, 0, Source);
  FieldPtr second = MakeField(m, 1, Source);
  first->host_time = 100.5;
  second->host_time = 12345.25;
  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, first.get()));
  ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, second.get()));
  ASSERT_EQ(KV_OK, ztGetTimestamp(handle_, &seconds, &microseconds));
  EXPECT_EQ(12345u, seconds);
  EXPECT_EQ(250000u, microseconds);
}

// ---- processing -----------------------------------------------------------------------

TEST_F(ZfFramesCamera, ProcessRefusesPixelCodesOutsideTheFour) {
  Mode m;
  FieldPtr field = MakeField(m, 0, Source);
  field->format = 9;
  ZtProcessRequest request{};
  EXPECT_EQ(KV_CANT_PROCESS, ztProcess(handle_, field.get(), &request));
}

TEST_F(ZfFramesCamera, ProcessStoreOnlyPointsTheRequestAtFieldAndFrame) {
  Mode m;
  FieldPtr field = MakeField(m, 7, Source);
  ZtProcessRequest request{};
  request.frame_counter = 6;  // another field: its processing flags go
  request.flags = kZfProcessStoreOnly | kZfProcessWoven | kZfProcessCorrected |
                  kZfProcessFinished;
  ASSERT_EQ(KV_OK, ztProcess(handle_, field.get(), &request));
  ZTFRAMEBUFFER* frame = Frame();
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ(field->unpacked, request.data);
  EXPECT_EQ(frame->head.data, request.second_data);
  EXPECT_EQ(7u, request.frame_counter);
  EXPECT_EQ(kZfProcessStoreOnly, request.flags);
  EXPECT_EQ(kZfProcessStoreOnly, frame->field_flags);
  EXPECT_EQ(1, frame->current_field);
  EXPECT_EQ(11u, ztRequestFeatures(&request)->total_width);
  EXPECT_EQ(0x01100005u, request.source_format);  // Mono12
}

TEST_F(ZfFramesCamera, ProcessWeavesSecondBankModesAsTheyAre) {
  // dwRDO bit 1 with two fields: the field goes into the frame in natural
  // order and the request reads the frame from then on.
  Mode m;
  m.rdo = 2;
  FieldPtr field = MakeField(m, 1, LinesOf({1, 3, 5, 7, 9, 11}));
  ZtProcessRequest request{};
  request.frame_counter = 1;
  request.flags = kZfProcessNoFinish;
  const int32_t result = ztProcess(handle_, field.get(), &request);
  ASSERT_EQ(KV_OK, result);
  EXPECT_EQ(kZfProcessNoFinish | kZfProcessWoven | kZfProcessCorrected, request.flags);
  EXPECT_EQ(1u, *ztctx::frame_is_bayer(camera_));
  const ZTFRAMEBUFFER* frame = Frame();
  const uint32_t half = frame->head.line_pitch / 2;
  for (uint32_t y = 1; y < 12; y += 2) {
    for (uint32_t x = 0; x < 11; ++x) {
      ASSERT_EQ(Source(x, y), frame->head.data[size_t{y} * half + x]) << x << "," << y;
    }
  }
}

TEST_F(ZfFramesCamera, ProcessFinishesThroughTheImageProcessors) {
  // A single-field mode without gaps (the features' image is the whole
  // field): the field's own pixels are corrected, then cropped into the
  // scratch buffer as Mono12.
  Mode m;
  m.fields = 1;
  m.lines_per_field = 12;
  m.vgap_t = 0;
  m.vgap_b = 0;
  FieldPtr field = MakeField(m, 0, Source);
  ZtProcessRequest request{};
  request.output_format = 0x01100005;
  ASSERT_EQ(KV_OK, ztProcess(handle_, field.get(), &request));
  EXPECT_EQ(kZfProcessCorrected | kZfProcessFinished, request.flags);
  EXPECT_EQ(1, ztAcquisitionStateOf(camera_)->frame_processed);
  EXPECT_EQ(0u, *ztctx::frame_is_bayer(camera_));
  ASSERT_NE(nullptr, request.result);
  EXPECT_EQ(11u, request.result_words[0]);
  EXPECT_EQ(12u, request.result_words[1]);
  const auto* result = static_cast<const uint16_t*>(request.result);
  for (uint32_t y = 0; y < 12; ++y) {
    for (uint32_t x = 0; x < 11; ++x) {
      ASSERT_EQ(Source(x, y), result[size_t{y} * 11 + x]) << x << "," << y;
    }
  }
}

TEST_F(ZfFramesCamera, ProcessRefusesAnImageLargerThanItsField) {
  // One field of a two-field mode that is not woven holds 6 of the image's
  // 12 lines: the processors are not let past its buffer.
  const Mode m;
  FieldPtr field = MakeField(m, 0, Source);
  ZtProcessRequest request{};
  request.output_format = 0x01100005;
  EXPECT_EQ(KV_CANT_PROCESS, ztProcess(handle_, field.get(), &request));
  EXPECT_EQ(0, ztAcquisitionStateOf(camera_)->frame_processed);
}

}  // namespace zf_frames_test
