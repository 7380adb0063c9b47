// The ZV USB family's general-purpose handlers that reach the camera, on the
// kit's ZV camera with the GP fill: binning and decimation (the factor in
// the control word, the region reset to full size, the sizes read back),
// their refusals, reverse Y and the multi-slope mode in the control word,
// the gain selector's range per sensor type, gain in hundredths, the pixel
// format rules and tap codes, the binning selector, Initialize and where a
// failure stops it, and the handlers' guards.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_USB_ZV_GP.h"
#include "platform/kv_log.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zv_usb_camera.h"

namespace sal_usb_zv_gp_handlers_test {

namespace {

using fakehw::McuPersonality;
using MemoryWrite = McuPersonality::MemoryWrite;

constexpr uint16_t kFullWidth = 2048;
constexpr uint16_t kFullHeight = 1024;
// 2048 * 1024 = 2097152 pixels. A format with two bytes per pixel therefore has a payload of
// 4194304 bytes.
constexpr uint32_t kPixels = uint32_t{kFullWidth} * kFullHeight;

// Word addresses of the leader fields in the microcontroller's memory, and
// the flags of an applied write.
constexpr uint16_t kControlWord = 0x400E;  // bytes 28-31
// The address is 0x4000 plus half the leader byte offset: bytes 28-31 start at 0x400E, the width
// at byte 32 is 0x4010, and the gain at byte 60 is 0x401E.
constexpr uint16_t kWidthWord = 0x4010;
constexpr uint16_t kHeightWord = 0x4012;
constexpr uint16_t kOffsetXWord = 0x4014;
constexpr uint16_t kOffsetYWord = 0x4016;
constexpr uint16_t kGainWord = 0x401E;  // bytes 60-61
constexpr uint8_t kApply = 0x81;
// The request numbers the tests hand to FailCommand to make memory writes or leader reads fail.
constexpr uint8_t kMcuMemoryWrite = 0xEA;
constexpr uint8_t kMcuLeaderRead = 0xE9;

// Leader bytes and bits the handlers write.
constexpr size_t kBinningByte = 29;
// Inside a control-word write the index is the leader byte less 28, so bytes 29, 30 and 31 are
// data[1], data[2] and data[3].
constexpr size_t kVerticalByte = 30;
constexpr size_t kFormatByte = 31;
// Expected in byte 29 of every subsampling write, vertical factors included.
constexpr uint8_t kBinningWritten = 0x10;
constexpr uint8_t kReverseYBit = 0x20;
constexpr uint8_t kMultiSlopeBit = 0x80;

constexpr uint32_t kMono16 = 0x01100007;
constexpr uint32_t kTwoValues16 = 0x80004010;
constexpr uint32_t kArranged33 = 0x80310010;
constexpr uint32_t kArranged34 = 0x80320010;
constexpr uint32_t kMono12 = 0x8100100C;
constexpr uint32_t kArranged33p = 0x8131000C;
constexpr uint32_t kArranged34p = 0x8132000C;

struct Model {
  uint32_t id;
  uint32_t sensor_type;
};
constexpr Model kType26 = {219, 26};
constexpr Model kType33 = {499, 33};
constexpr Model kType34 = {500, 34};
constexpr Model kOtherZv = {888, 39};  // of the family, none of the three types

int32_t Accept(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }
int32_t AcceptF(SAL_Context*, float) { return GC_ERR_SUCCESS; }
// Answers a code the handlers' own parameter checks do not give in these tests, so a test can tell
// that the refusal was passed on from the check slot.
int32_t Refuse(SAL_Context*, uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; }
int32_t RefuseF(SAL_Context*, float) { return KVGC_ERR_PARAM_NOT_SETTABLE; }

// The acquisition stops Initialize asked for, and the answer it gets.
struct StopLog {
  int calls = 0;
  int32_t answer = GC_ERR_SUCCESS;
};
// Global because the stop slot is a plain function pointer. SetUp resets it once per test, so a
// test that loops over rows has to reset it itself.
StopLog g_stops;
int32_t RecordStop(SAL_Context*) {
  ++g_stops.calls;
  return g_stops.answer;
}

// Reads a little-endian value: DC 05 gives 0x05DC = 1500. Both at and at + 1 must lie inside the
// vector.
uint16_t Le16(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
// Low byte first, as the camera's words are sent: 9999 is 0x270F and becomes 0F 27.
std::vector<uint8_t> Bytes16(uint16_t value) {
  return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}

// A ZV camera of the kit whose microcontroller settles the leader as the
// camera does (9999 becomes the full size), its leader copy read, a fresh
// data-path table, the GP fill, the value checks a camera's default table
// carries (accepting) and all subsampling factors at 1. The table is freed
// at the end.
class ZvGpHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    g_stops = StopLog{};
    Build(kType34);
  }
  void TearDown() override { Release(); }

  // Tests call this once per row to start from a fresh camera. Pointers and references taken
  // through copy(), def() or ctx() belong to the old camera and must not be used after it.
  void Build(const Model& model) {
    Release();
    cam_ = std::make_unique<fakehw::ZvUsbCamera>(model.id, model.sensor_type, kFullWidth,
                                                 kFullHeight);
    cam_->ApplyLeaderLikeCamera();
    ASSERT_EQ(cam_->ReadLeaderCopy(), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_USB_ZV_GP_CreateSpecContext(ctx()), GC_ERR_SUCCESS);
    // The fill supplies its own pixel format check but none of the check slots set below. The
    // data-path checks stay unset too, so a test that needs them puts them in.
    SAL_USB_ZV_GP_Fill_Handlers(ctx());
    SAL_Handlers& h = ctx()->handlers;
    h.IsBinningHorizontal_Settable = Accept;
    h.IsBinningVertical_Settable = Accept;
    h.IsDecimationVertical_Settable = Accept;
    h.IsBinningSelector_Settable = Accept;
    h.IsReverseY_Settable = Accept;
    h.IsGain_Settable = AcceptF;
    // The handlers work with the factors held in the definition, so these must start at the
    // neutral 1; a 0 would not be a valid factor.
    for (SAL_FeatureRangeU32* f : {&def().BinningHorizontal, &def().BinningVertical,
                                   &def().DecimationHorizontal, &def().DecimationVertical}) {
      f->value = 1;
    }
  }
  // Does nothing without a camera, which is the case on the first Build. The table has to be freed
  // before the camera, because the only pointer to it is in the camera's context.
  void Release() {
    if (cam_ == nullptr) return;
    std::free(ctx()->spec_contexts.spec_context2.ptr);
    ctx()->spec_contexts.spec_context2 = {nullptr, 0};
    cam_.reset();
  }

  SAL_Context* ctx() { return cam_->sal(); }
  DAL_Context* dal() { return cam_->ctx(); }
  SAL_CameraDefinition& def() { return ctx()->definition; }
  McuPersonality& mcu() { return cam_->mcu(); }
  // Points at the live leader copy, so a byte changed here is part of the next control word a
  // handler sends.
  uint8_t* copy() { return dal()->zv_leader_template; }
  // The control word as the copy holds it (what a control-word write sends).
  std::vector<uint8_t> CopyControlWord() { return {copy() + 28, copy() + 32}; }
  // Stores entry (1, 1, 1) directly. None of the rules of SetDPParamValue apply and no multi-slope
  // command runs, so a test can set up any combination.
  void SetChMux(uint32_t value) { SAL_USB_ZV_GP_SetDPValue(ctx(), 1, 1, 1, value); }

  fakehw::VirtualClock clock_{1000};
  // Held by pointer so that Build can replace the camera within one test.
  std::unique_ptr<fakehw::ZvUsbCamera> cam_;
};

// ---------------------------------------------------------------------------
// Binning and decimation.

TEST_F(ZvGpHandlers, SubsamplingWritesTheFactorResetsTheRegionAndReadsTheSizesBack) {
  struct Row {
    const char* what;
    std::function<void(SAL_CameraDefinition&)> before;
    std::function<int32_t(SAL_Context*)> call;
    size_t byte;           // the leader byte of the factor
    uint8_t nibble;        // its low nibble as written
    uint32_t horizontal;   // GetBinningHorizontal afterwards
    uint32_t vertical;     // GetBinningVertical afterwards
    uint32_t decimation;   // GetDecimationVertical afterwards
    uint32_t width, height;  // the camera's binned full size, read back
  };
  const auto none = [](SAL_CameraDefinition&) {};
  // The factor goes into the low nibble of its byte. 16 does not fit in four bits and is written
  // as 0, for which the kit's camera divides nothing. Vertical binning and decimation share one
  // nibble that holds their product: 2 * 4 = 8 makes the height 1024 / 8 = 128.
  const Row rows[] = {
      {"horizontal binning 2", none,
       [](SAL_Context* c) { return SAL_USB_ZV_GP_SetBinningHorizontal(c, 2); }, kBinningByte, 2, 2,
       1, 1, kFullWidth / 2, kFullHeight},
      {"horizontal binning 16 is written as 0", none,
       [](SAL_Context* c) { return SAL_USB_ZV_GP_SetBinningHorizontal(c, 16); }, kBinningByte, 0,
       16, 1, 1, kFullWidth, kFullHeight},
      {"vertical binning 2", none,
       [](SAL_Context* c) { return SAL_USB_ZV_GP_SetBinningVertical(c, 2); }, kVerticalByte, 2, 1,
       2, 1, kFullWidth, kFullHeight / 2},
      {"vertical binning 16 is written as 0 and read as 16", none,
       [](SAL_Context* c) { return SAL_USB_ZV_GP_SetBinningVertical(c, 16); }, kVerticalByte, 0, 1,
       16, 1, kFullWidth, kFullHeight},
      {"decimation 4 over binning 2 writes the product",
       [](SAL_CameraDefinition& d) { d.BinningVertical.value = 2; },
       [](SAL_Context* c) { return SAL_USB_ZV_GP_SetDecimationVertical(c, 4); }, kVerticalByte, 8,
       1, 2, 4, kFullWidth, kFullHeight / 8},
      {"decimation 4 without binning in multi-slope mode",
       [](SAL_CameraDefinition& d) { d.MultiSlopeMode.value = 1; },
       [](SAL_Context* c) { return SAL_USB_ZV_GP_SetDecimationVertical(c, 4); }, kVerticalByte, 4,
       1, 1, 4, kFullWidth, kFullHeight / 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Build(kType34);
    row.before(def());
    // Bits that do not belong to the factor are set beforehand, so a handler that rebuilt the byte
    // instead of changing its own bits would be caught.
    copy()[kBinningByte] = 0x40;  // the trigger bit stays
    copy()[kVerticalByte] = 0xA1;
    // Zeroed so that the sizes checked below can only come from the read-back after the change.
    def().Width.value = 0;
    def().Height.value = 0;
    def().PayloadSize.value = 0;
    mcu().ClearRequests();

    ASSERT_EQ(row.call(ctx()), GC_ERR_SUCCESS);

    const std::vector<MemoryWrite> writes = mcu().memory_writes();
    // One control word, then width, height and both offsets. The factor has to go first, because
    // the full size the camera settles on depends on it.
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[0].address, kControlWord);
    EXPECT_EQ(writes[0].flags, kApply);
    ASSERT_EQ(writes[0].data.size(), 4u);
    // The data starts at leader byte 28, so the row's byte number becomes an index by taking 28
    // off.
    const uint8_t sent = writes[0].data[row.byte - 28];
    EXPECT_EQ(sent & 0x0F, row.nibble);
    EXPECT_EQ(writes[0].data[kBinningByte - 28] & (kBinningWritten | 0x40),
              kBinningWritten | 0x40);
    EXPECT_EQ(writes[0].data[kVerticalByte - 28] & 0xF0, 0xA0) << "the high nibble stays";
    // 9999 lies above both full sizes, so the camera cuts it down to the largest region under the
    // new factors. The handler need not work out that size itself.
    const std::vector<MemoryWrite> region = {{kWidthWord, kApply, Bytes16(9999)},
                                             {kHeightWord, kApply, Bytes16(9999)},
                                             {kOffsetXWord, kApply, Bytes16(0)},
                                             {kOffsetYWord, kApply, Bytes16(0)}};
    EXPECT_EQ(std::vector<MemoryWrite>(writes.begin() + 1, writes.end()), region);

    // The camera made the region its full size under the factors in force
    // (a nibble of 0 divides nothing); the sizes are read back.
    const std::vector<uint8_t> image = mcu().Leader();
    EXPECT_EQ(image[row.byte] & 0x0F, row.nibble);
    EXPECT_EQ(Le16(image, 32), row.width);
    EXPECT_EQ(def().Width.value, row.width);
    EXPECT_EQ(def().Height.value, row.height);
    // Two bytes per pixel: horizontal binning 2 gives 1024 * 1024 * 2 = 2097152 bytes. The
    // definition and the DAL context must agree on it.
    EXPECT_EQ(def().PayloadSize.value, row.width * row.height * 2);
    EXPECT_EQ(dal()->payload_size, row.width * row.height * 2);

    uint32_t out = 0;
    ASSERT_EQ(SAL_USB_ZV_GP_GetBinningHorizontal(ctx(), &out), GC_ERR_SUCCESS);
    EXPECT_EQ(out, row.horizontal);
    // With decimation 4 over binning 2 the leader holds only the product 8, so the getters cannot
    // tell 2 from 4 by the leader alone.
    ASSERT_EQ(SAL_USB_ZV_GP_GetBinningVertical(ctx(), &out), GC_ERR_SUCCESS);
    EXPECT_EQ(out, row.vertical);
    ASSERT_EQ(SAL_USB_ZV_GP_GetDecimationVertical(ctx(), &out), GC_ERR_SUCCESS);
    EXPECT_EQ(out, row.decimation);
  }
}

TEST_F(ZvGpHandlers, RefusedSubsamplingReachesNeitherTheCameraNorTheDefinition) {
  struct Row {
    const char* what;
    std::function<void(SAL_Context*)> before;
    std::function<int32_t(SAL_Context*)> call;
    int32_t code;
  };
  const auto none = [](SAL_Context*) {};
  // These build the call for one factor. The factor is captured by value, because the inner lambda
  // outlives the argument.
  const auto bin_h = [](uint32_t f) {
    return [f](SAL_Context* c) { return SAL_USB_ZV_GP_SetBinningHorizontal(c, f); };
  };
  const auto bin_v = [](uint32_t f) {
    return [f](SAL_Context* c) { return SAL_USB_ZV_GP_SetBinningVertical(c, f); };
  };
  const auto dec_v = [](uint32_t f) {
    return [f](SAL_Context* c) { return SAL_USB_ZV_GP_SetDecimationVertical(c, f); };
  };
  // A factor must be a power of two up to 16, and so must the vertical product: 16 over binning 2
  // would be 32. Decimation needs vertical binning or multi-slope mode, and binning cannot be
  // raised while decimation is on. Setting binning to the 1 it already has is the one success
  // here, and it sends nothing.
  const Row rows[] = {
      {"horizontal 3", none, bin_h(3), GC_ERR_INVALID_PARAMETER},
      {"horizontal 0", none, bin_h(0), GC_ERR_INVALID_PARAMETER},
      {"vertical 32", none, bin_v(32), GC_ERR_INVALID_PARAMETER},
      {"vertical 6", none, bin_v(6), GC_ERR_INVALID_PARAMETER},
      {"decimation 3", [](SAL_Context* c) { c->definition.BinningVertical.value = 2; }, dec_v(3),
       GC_ERR_INVALID_PARAMETER},
      {"decimation 2 without binning outside multi-slope mode", none, dec_v(2),
       GC_ERR_INVALID_PARAMETER},
      {"decimation 16 over binning 2: the product passes 16",
       [](SAL_Context* c) { c->definition.BinningVertical.value = 2; }, dec_v(16),
       GC_ERR_INVALID_PARAMETER},
      {"vertical binning 2 under decimation",
       [](SAL_Context* c) { c->definition.DecimationVertical.value = 2; }, bin_v(2),
       GC_ERR_INVALID_PARAMETER},
      {"vertical binning 1 under decimation passes unwritten",
       [](SAL_Context* c) { c->definition.DecimationVertical.value = 2; }, bin_v(1),
       GC_ERR_SUCCESS},
      {"the check refuses",
       [](SAL_Context* c) { c->handlers.IsBinningHorizontal_Settable = Refuse; }, bin_h(2),
       KVGC_ERR_PARAM_NOT_SETTABLE},
      {"no check", [](SAL_Context* c) { c->handlers.IsBinningVertical_Settable = nullptr; },
       bin_v(2), GC_ERR_NOT_IMPLEMENTED},
      {"no decimation check",
       [](SAL_Context* c) { c->handlers.IsDecimationVertical_Settable = nullptr; }, dec_v(2),
       GC_ERR_NOT_IMPLEMENTED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Build(kType34);
    row.before(ctx());
    // Taken after the row's own setup, so only changes made by the refused call count.
    const SAL_CameraDefinition before = def();
    // These 64 bytes take in the control word at 28-31, the region that starts at 32, and the gain
    // at 60-61.
    const std::vector<uint8_t> leader(copy(), copy() + 64);
    mcu().ClearRequests();
    EXPECT_EQ(row.call(ctx()), row.code);
    // No request at all may go out, not even a read, so the refusal has to come before any camera
    // access.
    EXPECT_TRUE(mcu().requests().empty());
    EXPECT_EQ(std::vector<uint8_t>(copy(), copy() + 64), leader);
    EXPECT_EQ(def().BinningHorizontal.value, before.BinningHorizontal.value);
    EXPECT_EQ(def().BinningVertical.value, before.BinningVertical.value);
    EXPECT_EQ(def().DecimationVertical.value, before.DecimationVertical.value);
  }
}

// ---------------------------------------------------------------------------
// Reverse Y and the multi-slope mode: bits of the control word.

TEST_F(ZvGpHandlers, ReverseYAndMultiSlopeSetOrClearTheirBitAndKeepTheOthers) {
  struct Row {
    const char* what;
    uint8_t byte_before;
    std::function<int32_t(SAL_Context*)> call;
    uint8_t byte_after;
    std::function<uint32_t(const SAL_CameraDefinition&)> stored;
    uint32_t expected;
  };
  const auto reverse = [](const SAL_CameraDefinition& d) { return d.ReverseY.value; };
  const auto slope = [](const SAL_CameraDefinition& d) { return d.MultiSlopeMode.value; };
  // Starting from 0x42, reverse Y sets 0x20 and gives 0x62, and multi-slope sets 0x80 and gives
  // 0xC2. The bits 0x40 and 0x02 must survive both ways.
  const Row rows[] = {
      {"reverse Y on", 0x42, [](SAL_Context* c) { return SAL_USB_ZV_GP_SetReverseY(c, 1); },
       0x62, reverse, 1},
      {"reverse Y off", 0x62, [](SAL_Context* c) { return SAL_USB_ZV_GP_SetReverseY(c, 0); },
       0x42, reverse, 0},
      {"multi-slope on", 0x42, [](SAL_Context* c) { return SAL_USB_ZV_GP_SetMultiSlopeMode(c, 1); },
       0xC2, slope, 1},
      {"multi-slope off", 0xC2,
       [](SAL_Context* c) { return SAL_USB_ZV_GP_SetMultiSlopeMode(c, 0); }, 0x42, slope, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Build(kType34);
    copy()[kBinningByte] = row.byte_before;
    mcu().ClearRequests();
    ASSERT_EQ(row.call(ctx()), GC_ERR_SUCCESS);
    const std::vector<MemoryWrite> writes = mcu().memory_writes();
    // Just one write: unlike a change of binning, neither bit resets the region.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, kControlWord);
    EXPECT_EQ(writes[0].flags, kApply);
    ASSERT_EQ(writes[0].data.size(), 4u);
    EXPECT_EQ(writes[0].data[1], row.byte_after);
    // Checks the camera's own leader too, so the write was applied and not merely sent.
    EXPECT_EQ(mcu().Leader()[kBinningByte], row.byte_after);
    EXPECT_EQ(row.stored(def()), row.expected);
  }
}

TEST_F(ZvGpHandlers, MultiSlopeModeSetsTheReadoutTheMaximaAndTheGainRange) {
  // A gain above the multi-slope maximum of 0, so that the forced reset of the value can be seen.
  def().Gain.value = 6.0f;
  // Turning the mode on carries other settings with it: the pixel sequencer and channel muxer
  // entries, the gain selector and range, and the vertical maxima. Binning is held at 1 while
  // decimation may go up to 16.
  ASSERT_EQ(SAL_USB_ZV_GP_SetMultiSlopeMode(ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_USB_ZV_GP_GetPixSeq(ctx()), SAL_USB_ZV_PIXSEQ_TWO_VALUES);
  EXPECT_EQ(SAL_USB_ZV_GP_GetChMux(ctx()), SAL_USB_ZV_CHMUX_MERGED);
  EXPECT_EQ(def().GainSelector.value, 1u);
  EXPECT_EQ(def().Gain.max, 0.0f);
  EXPECT_EQ(def().Gain.value, 0.0f) << "multi-slope mode has no gain";
  EXPECT_EQ(def().BinningVertical.max, 1u);
  EXPECT_EQ(def().DecimationVertical.max, 16u);

  // Turning it off restores the gain range of the sensor type and the maxima 2 and 8, whose
  // product is again the limit of 16.
  ASSERT_EQ(SAL_USB_ZV_GP_SetMultiSlopeMode(ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(def().Gain.max, 40.0f);  // sensor type 34
  EXPECT_EQ(def().BinningVertical.max, 2u);
  EXPECT_EQ(def().DecimationVertical.max, 8u);

  mcu().ClearRequests();
  // The mode is 0 or 1. Anything else is refused before a request is sent, and the stored mode
  // stays 0.
  EXPECT_EQ(SAL_USB_ZV_GP_SetMultiSlopeMode(ctx(), 2), GC_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(mcu().requests().empty());
  EXPECT_EQ(def().MultiSlopeMode.value, 0u);
}

// A write the camera refuses: the handler answers the failure, the
// definition keeps its values, the leader copy stays as the camera holds it,
// and what the handler would set beside it (the data-path entries of the
// multi-slope mode, the gain range of channels 1+2, the oversampling of CMS)
// as it was: the next write of the control word carries no refused change
// and no getter reports one.
TEST_F(ZvGpHandlers, ARefusedWriteLeavesTheDefinitionTheLeaderCopyAndTheSettingsBesideIt) {
  struct Row {
    const char* what;
    std::function<void(SAL_Context*)> before;
    std::function<int32_t(SAL_Context*)> call;
  };
  const auto none = [](SAL_Context*) {};
  // Unit 1's CMux entry selected, after the sensor setting it needs.
  const auto cmux = [](float pix_seq) {
    return [pix_seq](SAL_Context* c) {
      // Stored straight into the table because the value handler checks this entry: channels 1+2
      // need 5, CMS needs 6. The selectors then point at the entry that is about to be changed.
      SAL_USB_ZV_GP_SetDPValue(c, 0, 2, 4, static_cast<uint32_t>(pix_seq));
      c->definition.DPUnitSelector.value = 1;
      c->definition.DPProcSelector.value = 1;
      c->definition.DPParamSelector.value = 1;
    };
  };
  // Each call would succeed if the camera took the write, so the failure can only come from there.
  // The multi-slope row starts with the sequencer at 5, since turning the mode on would make it 6.
  const Row rows[] = {
      {"reverse Y", none, [](SAL_Context* c) { return SAL_USB_ZV_GP_SetReverseY(c, 1); }},
      {"multi-slope on", [](SAL_Context* c) { SAL_USB_ZV_GP_SetDPValue(c, 0, 2, 4, 5); },
       [](SAL_Context* c) { return SAL_USB_ZV_GP_SetMultiSlopeMode(c, 1); }},
      {"gain", none, [](SAL_Context* c) { return SAL_USB_ZV_GP_SetGain(c, 3.0f); }},
      {"exposure", none, [](SAL_Context* c) { return SAL_USB_ZV_GP_SetExposureTime(c, 777.0f); }},
      {"horizontal binning", none,
       [](SAL_Context* c) { return SAL_USB_ZV_GP_SetBinningHorizontal(c, 2); }},
      {"vertical binning", none,
       [](SAL_Context* c) { return SAL_USB_ZV_GP_SetBinningVertical(c, 2); }},
      {"decimation", [](SAL_Context* c) { c->definition.MultiSlopeMode.value = 1; },
       [](SAL_Context* c) { return SAL_USB_ZV_GP_SetDecimationVertical(c, 2); }},
      {"pixel format", none,
       [](SAL_Context* c) { return SAL_USB_ZV_GP_SetPixelFormat(c, kMono12); }},
      {"channels 1+2", cmux(5.0f),
       [](SAL_Context* c) { return SAL_USB_ZV_GP_SetDPParamValue(c, 2.0f); }},
      {"CMS", cmux(6.0f), [](SAL_Context* c) { return SAL_USB_ZV_GP_SetDPParamValue(c, 4.0f); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Build(kType34);
    ctx()->handlers.IsDPParamSelector_Settable = Accept;
    ctx()->handlers.IsDPParamValue_Settable = AcceptF;
    copy()[kBinningByte] = 0x42;
    copy()[kVerticalByte] = 0x01;
    // A range that no handler sets by itself, so a gain range updated too early would show as 0 to
    // 40 or 0 to 0.
    def().Gain.min = 1.0f;
    def().Gain.max = 12.0f;
    def().ImageOversampling.value = 0;
    def().PixelFormat.value = kMono16;
    // The two data-path rows would change this entry to 2 or 4, so it must still read as merged
    // after the refused write.
    SetChMux(SAL_USB_ZV_CHMUX_MERGED);
    row.before(ctx());
    // The snapshots come after the setup and before the failure is armed, so they show the state
    // the refused call has to leave behind.
    const SAL_CameraDefinition before = def();
    const std::vector<uint8_t> copy_before(copy(), copy() + McuPersonality::kLeaderBytes);
    const uint32_t pix_seq = SAL_USB_ZV_GP_GetPixSeq(ctx());
    float gain_before = 0.0f;
    ASSERT_EQ(SAL_USB_ZV_GP_GetGain(ctx(), &gain_before), GC_ERR_SUCCESS);

    // Armed only now, since the setup, including the gain read above, must work normally.
    mcu().FailCommand(kMcuMemoryWrite);
    {
      // Keeps the log quiet for the failure that is provoked on purpose; the scope ends before the
      // checks.
      KvLogQuietScope quiet;
      EXPECT_NE(row.call(ctx()), GC_ERR_SUCCESS);
    }
    mcu().ClearFailures();

    EXPECT_TRUE(mcu().memory_writes().empty());
    EXPECT_EQ(def().ReverseY.value, before.ReverseY.value);
    EXPECT_EQ(def().MultiSlopeMode.value, before.MultiSlopeMode.value);
    EXPECT_EQ(def().Gain.value, before.Gain.value);
    EXPECT_EQ(def().BinningHorizontal.value, before.BinningHorizontal.value);
    EXPECT_EQ(def().BinningVertical.value, before.BinningVertical.value);
    EXPECT_EQ(def().DecimationVertical.value, before.DecimationVertical.value);
    EXPECT_EQ(def().PixelFormat.value, kMono16);
    // The copy is the source of the next control word. A refused change left in it would reach the
    // camera with some later, unrelated setting.
    EXPECT_EQ(std::vector<uint8_t>(copy(), copy() + McuPersonality::kLeaderBytes), copy_before);
    EXPECT_EQ(SAL_USB_ZV_GP_GetPixSeq(ctx()), pix_seq);
    EXPECT_EQ(SAL_USB_ZV_GP_GetChMux(ctx()), SAL_USB_ZV_CHMUX_MERGED);
    EXPECT_EQ(def().Gain.min, 1.0f);
    EXPECT_EQ(def().Gain.max, 12.0f);
    EXPECT_EQ(def().ImageOversampling.value, 0u);
    float gain_after = -1.0f;
    ASSERT_EQ(SAL_USB_ZV_GP_GetGain(ctx(), &gain_after), GC_ERR_SUCCESS);
    EXPECT_EQ(gain_after, gain_before);

    // The next control word goes out as the camera held it.
    mcu().ClearRequests();
    // Any handler that writes the control word would do as a probe. This one changes just the low
    // nibble of byte 31, so a leftover from the refused call would show in the rest of the word.
    ASSERT_EQ(SAL_USB_ZV_GP_SetPixelFormat(ctx(), kMono16), GC_ERR_SUCCESS);
    const std::vector<MemoryWrite> writes = mcu().memory_writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0].address, kControlWord);
    std::vector<uint8_t> word(copy_before.begin() + 28, copy_before.begin() + 32);
    // 4 is the low nibble sent for Mono16; the high nibble and the other three bytes must be those
    // of the earlier copy.
    word[kFormatByte - 28] = static_cast<uint8_t>((word[kFormatByte - 28] & 0xF0) | 4);
    EXPECT_EQ(writes[0].data, word);
  }
}

// The camera took the control word of a change but a step after it fails
// (the region reset of a binning, the payload read after reverse Y): the
// setting is the camera's, in the copy and the definition, and the failure
// is the answer.
TEST_F(ZvGpHandlers, ASettingTheCameraTookIsKeptWhenAStepAfterItFails) {
  struct Row {
    const char* what;
    uint8_t command;  // refused after the first request of it
    std::function<int32_t(SAL_Context*)> call;
    std::function<uint32_t(SAL_Context*)> stored;
    uint32_t expected;             // what stored() answers
    uint8_t copy_mask, copy_bits;  // of leader byte 29
  };
  // Binning fails at the second memory write, the first one of the region reset. Reverse Y fails
  // at the leader read that follows its only write. In both cases the control word has already
  // been applied.
  const Row rows[] = {
      {"horizontal binning 4", kMcuMemoryWrite,
       [](SAL_Context* c) { return SAL_USB_ZV_GP_SetBinningHorizontal(c, 4); },
       [](SAL_Context* c) {
         uint32_t factor = 0;
         EXPECT_EQ(SAL_USB_ZV_GP_GetBinningHorizontal(c, &factor), GC_ERR_SUCCESS);
         return factor;
       },
       4, 0x0F, 4},
      {"reverse Y", kMcuLeaderRead, [](SAL_Context* c) { return SAL_USB_ZV_GP_SetReverseY(c, 1); },
       [](SAL_Context* c) { return c->definition.ReverseY.value; }, 1, kReverseYBit,
       kReverseYBit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Build(kType34);
    copy()[kBinningByte] = 0x01;
    // The second argument is how many requests of this command still pass: one memory write, so
    // that the control word gets through, or no leader read at all.
    mcu().FailCommand(row.command, row.command == kMcuMemoryWrite ? 1 : 0);
    {
      KvLogQuietScope quiet;
      EXPECT_NE(row.call(ctx()), GC_ERR_SUCCESS);
    }
    mcu().ClearFailures();
    // Camera, copy and definition are checked in turn. If one of them were rolled back, a later
    // control word or getter would disagree with the camera.
    EXPECT_EQ(mcu().Leader()[kBinningByte] & row.copy_mask, row.copy_bits);
    EXPECT_EQ(copy()[kBinningByte] & row.copy_mask, row.copy_bits);
    EXPECT_EQ(row.stored(ctx()), row.expected);
  }
}

// ---------------------------------------------------------------------------
// Gain.

TEST_F(ZvGpHandlers, TheGainSelectorSetsTheRangeOfTheSensorType) {
  struct Row {
    Model model;
    uint32_t multi_slope;
    float maximum;
  };
  // Type 26 allows 25, types 33 and 34 allow 40, and any other model of the family gets 24.
  // Multi-slope mode overrides the sensor type with 0.
  const Row rows[] = {
      {kType26, 0, 25.0f}, {kType33, 0, 40.0f}, {kType34, 0, 40.0f},
      {kOtherZv, 0, 24.0f}, {kType26, 1, 0.0f},  {kType34, 1, 0.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "model " << row.model.id << " multi-slope "
                                    << row.multi_slope);
    Build(row.model);
    def().MultiSlopeMode.value = row.multi_slope;
    // An odd minimum shows that the selector sets both ends of the range. The gain of 7 lies
    // inside each normal range, so only multi-slope mode may change it.
    def().Gain.min = -5.0f;
    def().Gain.value = 7.0f;
    ASSERT_EQ(SAL_USB_ZV_GP_SetGainSelector(ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(def().GainSelector.value, 1u);
    EXPECT_EQ(def().Gain.min, 0.0f);
    EXPECT_EQ(def().Gain.max, row.maximum);
    EXPECT_EQ(def().Gain.value, row.multi_slope != 0 ? 0.0f : 7.0f);
  }
  // Values the handler would not set itself, so a refused selector 2 that still touched the
  // selector or the range would be caught.
  def().GainSelector.value = 0;
  def().Gain.max = 12.0f;
  EXPECT_EQ(SAL_USB_ZV_GP_SetGainSelector(ctx(), 2), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(def().GainSelector.value, 0u);
  EXPECT_EQ(def().Gain.max, 12.0f);
}

TEST_F(ZvGpHandlers, GainIsWrittenInHundredthsAndReadBackFromTheLeader) {
  mcu().ClearRequests();
  ASSERT_EQ(SAL_USB_ZV_GP_SetGain(ctx(), 12.5f), GC_ERR_SUCCESS);
  // 12.5 * 100 = 1250 = 0x04E2, sent as E2 04 in the two bytes at leader byte 60.
  const std::vector<MemoryWrite> expected = {{kGainWord, kApply, Bytes16(1250)}};
  EXPECT_EQ(mcu().memory_writes(), expected);
  EXPECT_EQ(Le16(mcu().Leader(), 60), 1250);
  EXPECT_EQ(def().Gain.value, 12.5f);
  float gain = 0.0f;
  ASSERT_EQ(SAL_USB_ZV_GP_GetGain(ctx(), &gain), GC_ERR_SUCCESS);
  EXPECT_EQ(gain, 12.5f);

  // A gain the leader holds is answered as it is there.
  copy()[60] = 0x2C;  // 300
  copy()[61] = 0x01;
  ASSERT_EQ(SAL_USB_ZV_GP_GetGain(ctx(), &gain), GC_ERR_SUCCESS);
  EXPECT_EQ(gain, 3.0f);
}

TEST_F(ZvGpHandlers, GainRefusalsSendNothing) {
  struct Row {
    const char* what;
    std::function<void(SAL_Context*)> before;
    int32_t set_code;
    int32_t get_code;  // GetGain's answer in the same state
  };
  // The check slot guards only the setter, so reading still works in the second row. An unknown
  // selector or missing register access stops both.
  const Row rows[] = {
      {"unknown gain selector", [](SAL_Context* c) { c->definition.GainSelector.value = 2; },
       GC_ERR_NOT_IMPLEMENTED, GC_ERR_NOT_IMPLEMENTED},
      {"the check refuses", [](SAL_Context* c) { c->handlers.IsGain_Settable = RefuseF; },
       KVGC_ERR_PARAM_NOT_SETTABLE, GC_ERR_SUCCESS},
      {"no register access", [](SAL_Context* c) { c->DAL_context->handlers.SetReg = nullptr; },
       GC_ERR_NOT_IMPLEMENTED, GC_ERR_NOT_IMPLEMENTED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Build(kType34);
    def().Gain.value = 1.5f;
    row.before(ctx());
    mcu().ClearRequests();
    EXPECT_EQ(SAL_USB_ZV_GP_SetGain(ctx(), 9.0f), row.set_code);
    EXPECT_TRUE(mcu().requests().empty());
    EXPECT_EQ(def().Gain.value, 1.5f);
    float out = -1.0f;
    EXPECT_EQ(SAL_USB_ZV_GP_GetGain(ctx(), &out), row.get_code);
    if (row.get_code != GC_ERR_SUCCESS) {
      // On failure the caller's variable must keep its old value.
      EXPECT_EQ(out, -1.0f);
    }
  }
}

// ---------------------------------------------------------------------------
// Pixel format.

TEST_F(ZvGpHandlers, PixelFormatSettabilityFollowsTheChannelMuxerAndTheSensorType) {
  struct Row {
    const char* what;
    Model model;
    uint32_t format;
    uint32_t ch_mux;
    uint32_t binning;  // horizontal binning in the definition
    int32_t code;
  };
  // Channel muxer 2 stands for channels 1+2 and 3 for merged. Two-value formats need merged,
  // arranged formats need channels 1+2 and the matching sensor type, and type 26 refuses even the
  // plain formats with channels 1+2. Binning under an arranged format is a parameter error and not
  // a refusal to set, hence the other code.
  const Row rows[] = {
      {"Mono16, channels 1+2, type 26", kType26, kMono16, 2, 1, KVGC_ERR_PARAM_NOT_SETTABLE},
      {"Mono12, channels 1+2, type 26", kType26, kMono12, 2, 1, KVGC_ERR_PARAM_NOT_SETTABLE},
      {"Mono16, merged, type 26", kType26, kMono16, 3, 1, GC_ERR_SUCCESS},
      {"Mono16, channels 1+2, type 34", kType34, kMono16, 2, 1, GC_ERR_SUCCESS},
      {"two values, channels 1+2, any type", kType34, kTwoValues16, 2, 1,
       KVGC_ERR_PARAM_NOT_SETTABLE},
      {"two values, merged", kType34, kTwoValues16, 3, 4, GC_ERR_SUCCESS},
      {"arranged 33, channels 1+2, type 33", kType33, kArranged33, 2, 1, GC_ERR_SUCCESS},
      {"arranged 33 packed, channels 1+2, type 33", kType33, kArranged33p, 2, 1, GC_ERR_SUCCESS},
      {"arranged 33 on type 34", kType34, kArranged33, 2, 1, KVGC_ERR_PARAM_NOT_SETTABLE},
      {"arranged 34, channels 1+2, type 34", kType34, kArranged34, 2, 1, GC_ERR_SUCCESS},
      {"arranged 34 packed, merged", kType34, kArranged34p, 3, 1, KVGC_ERR_PARAM_NOT_SETTABLE},
      {"arranged 34 with binning", kType34, kArranged34, 2, 2, GC_ERR_INVALID_PARAMETER},
      {"unknown format", kType34, 0x01080001, 3, 1, KVGC_ERR_PARAM_NOT_SETTABLE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Build(row.model);
    // Goes straight into the table, so types and muxer settings can be paired freely without the
    // sequencer value the data-path handler would ask for.
    SetChMux(row.ch_mux);
    def().BinningHorizontal.value = row.binning;
    EXPECT_EQ(SAL_USB_ZV_GP_IsPixelFormat_Settable(ctx(), row.format), row.code);
  }
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_USB_ZV_GP_IsPixelFormat_Settable(nullptr, kMono16), GC_ERR_INVALID_PARAMETER);
}

TEST_F(ZvGpHandlers, PixelFormatWritesItsTapCodeAndTheCameraReportsThePayload) {
  struct Row {
    uint32_t format;
    uint32_t ch_mux;
    uint8_t byte31;    // the format byte sent (high nibble kept)
    uint32_t payload;  // as the camera's format code gives it
  };
  // The low nibble of byte 31 carries the format code and the high nibble 1 stays, so 0x1F becomes
  // 0x14 for Mono16. The payload follows the code: Mono12 at one and a half bytes per pixel gives
  // 2097152 * 3 / 2 = 3145728.
  const Row rows[] = {
      {kMono16, 3, 0x14, kPixels * 2},
      {kMono12, 3, 0x12, kPixels * 3 / 2},
      {kTwoValues16, 3, 0x16, kPixels * 2},
      {kArranged34p, 2, 0x11, kPixels},  // one tap, 8-bit pack
      {kArranged34, 2, 0x15, kPixels * 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.format);
    Build(kType34);
    // The fill's own format check is in force here, so the muxer must suit the format: 2 for the
    // arranged ones, 3 for two values.
    SetChMux(row.ch_mux);
    copy()[kFormatByte] = 0x1F;
    def().PayloadSize.value = 0;
    mcu().ClearRequests();
    ASSERT_EQ(SAL_USB_ZV_GP_SetPixelFormat(ctx(), row.format), GC_ERR_SUCCESS);
    const std::vector<MemoryWrite> writes = mcu().memory_writes();
    // A format change leaves the region alone, so there are no width, height or offset writes, but
    // the sizes and the payload are still read back.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, kControlWord);
    ASSERT_EQ(writes[0].data.size(), 4u);
    EXPECT_EQ(writes[0].data[3], row.byte31);
    EXPECT_EQ(mcu().Leader()[kFormatByte], row.byte31);
    EXPECT_EQ(def().PixelFormat.value, row.format);
    EXPECT_EQ(def().PayloadSize.value, row.payload);
    EXPECT_EQ(def().Width.value, kFullWidth);
    EXPECT_EQ(def().Height.value, kFullHeight);
  }
}

TEST_F(ZvGpHandlers, ARefusedOrUnknownPixelFormatIsNotSent) {
  def().PixelFormat.value = kMono16;
  // Channels 1+2 rule out the two-value format, which makes the fill's check refuse the first
  // call.
  SetChMux(2);
  mcu().ClearRequests();
  // Two values with channels 1+2: the fill's check refuses it.
  EXPECT_EQ(SAL_USB_ZV_GP_SetPixelFormat(ctx(), kTwoValues16), KVGC_ERR_PARAM_NOT_SETTABLE);
  // A check that lets an unknown format through: the handler refuses it.
  ctx()->handlers.IsPixelFormat_Settable = Accept;
  EXPECT_EQ(SAL_USB_ZV_GP_SetPixelFormat(ctx(), 0x01080001), GC_ERR_INVALID_PARAMETER);
  // Covers both attempts above: whether the check or the handler refuses, nothing may have been
  // sent.
  EXPECT_TRUE(mcu().requests().empty());
  EXPECT_EQ(def().PixelFormat.value, kMono16);
}

// ---------------------------------------------------------------------------
// Selectors.

TEST_F(ZvGpHandlers, BinningSelectorIsStoredWithoutRegisterAccessWhenTheCheckAllows) {
  // This selector only picks what later calls refer to and is kept in the definition, so it has to
  // work without a register slot.
  dal()->handlers.SetReg = nullptr;
  ASSERT_EQ(SAL_USB_ZV_GP_SetBinningSelector(ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(def().BinningSelector.value, 1u);
  ctx()->handlers.IsBinningSelector_Settable = Refuse;
  EXPECT_EQ(SAL_USB_ZV_GP_SetBinningSelector(ctx(), 0), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(def().BinningSelector.value, 1u);
  EXPECT_TRUE(mcu().requests().empty());
}

TEST_F(ZvGpHandlers, TheUnitSelectorIsAnsweredFromTheDefinition) {
  // The fixture leaves this check unset because the fill does not supply it.
  ctx()->handlers.IsDPUnitSelector_Settable = Accept;
  ASSERT_EQ(SAL_USB_ZV_GP_SetDPUnitSelector(ctx(), 1), GC_ERR_SUCCESS);
  // Starts at a value that is neither unit, so the 1 below must have been written by the getter.
  uint32_t unit = 7;
  ASSERT_EQ(SAL_USB_ZV_GP_GetDPUnitSelector(ctx(), &unit), GC_ERR_SUCCESS);
  EXPECT_EQ(unit, 1u);
  EXPECT_EQ(SAL_USB_ZV_GP_GetDPUnitSelector(ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_USB_ZV_GP_GetDPUnitSelector(nullptr, &unit), GC_ERR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Initialize.

// The camera's leader with an exposure of 1500 us and a gain of 3.50.
std::vector<uint8_t> SeededLeader() {
  // The first argument is the format code. 4 is the one sent for Mono16, which fits the two bytes
  // per pixel expected after Initialize.
  std::vector<uint8_t> leader = McuPersonality::MakeLeader(4, kFullWidth, kFullHeight);
  leader[56] = 0xDC;  // 1500
  leader[57] = 0x05;
  leader[60] = 0x5E;  // 350
  leader[61] = 0x01;
  return leader;
}

TEST_F(ZvGpHandlers, InitializeReadsTheCameraAndStartsInTheMergedMode) {
  // Replaces the leader after SetUp has already read its copy, so the exposure found below shows
  // that Initialize reads the camera again.
  mcu().SetLeaders({SeededLeader()});
  // The fill has no acquisition stop, so the recorder takes the slot that Initialize calls.
  ctx()->handlers.AcquisitionStop = RecordStop;
  def().Width.value = 0;
  def().Height.value = 0;
  int32_t code = GC_ERR_ERROR;
  {
    KvLogQuietScope quiet;
    // Called through the slot, as a user of the handler table would, so the fill's entry is tested
    // along with the function.
    code = ctx()->handlers.Initialize(ctx());
  }
  ASSERT_EQ(code, GC_ERR_SUCCESS);
  EXPECT_EQ(g_stops.calls, 1);
  EXPECT_EQ(def().ExposureTime.value, 1500.0f);
  EXPECT_EQ(def().DeviceClockFrequency.value, 26000000.0f);
  EXPECT_EQ(def().Width.value, kFullWidth);
  EXPECT_EQ(def().Height.value, kFullHeight);
  EXPECT_EQ(def().PayloadSize.value, kPixels * 2);

  // The table of the merged two-value readout, selected on unit 0's pixel
  // sequencer; unit 1 remembers its channel muxer.
  EXPECT_EQ(SAL_USB_ZV_GP_GetPixSeq(ctx()), SAL_USB_ZV_PIXSEQ_TWO_VALUES);
  EXPECT_EQ(SAL_USB_ZV_GP_GetChMux(ctx()), SAL_USB_ZV_CHMUX_MERGED);
  EXPECT_EQ(SAL_USB_ZV_GP_GetChannelTiming(ctx(), SAL_USB_ZV_DP_PROC_CHANNEL_1),
            SAL_USB_ZV_CHTIM_HIGH_GAIN);
  EXPECT_EQ(SAL_USB_ZV_GP_GetChannelTiming(ctx(), SAL_USB_ZV_DP_PROC_CHANNEL_2),
            SAL_USB_ZV_CHTIM_LOW_GAIN);
  // The selectors must end on the pixel sequencer although the channel muxer was set as well.
  // Selecting a unit resets the lower selectors, so the final selection has to come last.
  EXPECT_EQ(def().DPUnitSelector.value, SAL_USB_ZV_DP_UNIT_SENSOR);
  EXPECT_EQ(def().DPProcSelector.value, SAL_USB_ZV_DP_PROC_PIXEL_SEQUENCER);
  EXPECT_EQ(def().DPParamSelector.value, SAL_USB_ZV_DP_PARAM_PIXSEQ_SELECTOR);
  const SAL_USB_ZV_SpecContext* table = SAL_USB_ZV_GP_GetSpecContext(ctx());
  ASSERT_NE(table, nullptr);
  // Unit 1's choice lives only in the table while unit 0 is selected; the definition shows the
  // current unit's selection.
  EXPECT_EQ(table->proc_selector[1], SAL_USB_ZV_DP_PROC_CHANNEL_MUXER);
  EXPECT_EQ(table->param_selector[1][SAL_USB_ZV_DP_PROC_CHANNEL_MUXER],
            SAL_USB_ZV_DP_PARAM_CHMUX_CHANNEL_SELECTOR);
  EXPECT_EQ(def().DPParamValue.min, 0.0f);
  EXPECT_EQ(def().DPParamValue.max, 6.0f);

  // The merged mode is multi-slope: its bit reached the camera, the maxima
  // and the gain range follow.
  EXPECT_EQ(def().MultiSlopeMode.value, 1u);
  // Read from the camera's leader and not from the copy, so the bit really arrived.
  EXPECT_NE(mcu().Leader()[kBinningByte] & kMultiSlopeBit, 0);
  EXPECT_EQ(def().Gain.max, 0.0f);
  EXPECT_EQ(def().BinningVertical.max, 1u);
  EXPECT_EQ(def().DecimationVertical.max, 16u);
}

TEST_F(ZvGpHandlers, InitializeStopsAtTheFirstFailure) {
  struct Row {
    const char* what;
    std::function<void()> before;
    int32_t code;  // 0: any failure
    int stops;     // acquisition stops asked for
  };
  // The number of stops shows the order. Missing register access and a failed leader read end
  // Initialize before the stop is asked for, while a failed stop comes after the read and still
  // before the readout table is set up.
  const Row rows[] = {
      {"the acquisition stop fails", [] { g_stops.answer = GC_ERR_BUSY; }, GC_ERR_BUSY, 1},
      {"the leader cannot be read", [this] { mcu().FailCommand(kMcuLeaderRead); }, 0, 0},
      {"no register access", [this] { dal()->handlers.GetReg = nullptr; },
       GC_ERR_NOT_IMPLEMENTED, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Build(kType34);
    // SetUp runs once for all rows, so the count of the previous row has to be cleared here.
    g_stops = StopLog{};
    ctx()->handlers.AcquisitionStop = RecordStop;
    // Has to follow Build: the lambdas look up mcu() and dal() when they run, and a failure armed
    // earlier would go with the old camera.
    row.before();
    int32_t code = GC_ERR_SUCCESS;
    {
      KvLogQuietScope quiet;
      code = SAL_USB_ZV_GP_Initialize(ctx());
    }
    if (row.code != 0) {
      EXPECT_EQ(code, row.code);
    } else {
      EXPECT_NE(code, GC_ERR_SUCCESS);
    }
    EXPECT_EQ(g_stops.calls, row.stops);
    EXPECT_EQ(SAL_USB_ZV_GP_GetChMux(ctx()), 0u) << "the readout table is not set";
    EXPECT_EQ(def().MultiSlopeMode.value, 0u);
    // The value range is set late in Initialize, so a maximum of 0 shows that the run ended before
    // that step.
    EXPECT_EQ(def().DPParamValue.max, 0.0f);
  }
}

// ---------------------------------------------------------------------------
// Guards.

TEST_F(ZvGpHandlers, HandlersThatReachTheCameraNeedRegisterAccessAndAContext) {
  struct Row {
    const char* what;
    std::function<int32_t(SAL_Context*)> call;
  };
  const Row rows[] = {
      {"pixel format", [](SAL_Context* c) { return SAL_USB_ZV_GP_SetPixelFormat(c, kMono16); }},
      {"horizontal binning",
       [](SAL_Context* c) { return SAL_USB_ZV_GP_SetBinningHorizontal(c, 2); }},
      {"vertical binning", [](SAL_Context* c) { return SAL_USB_ZV_GP_SetBinningVertical(c, 2); }},
      {"decimation", [](SAL_Context* c) { return SAL_USB_ZV_GP_SetDecimationVertical(c, 2); }},
      {"reverse Y", [](SAL_Context* c) { return SAL_USB_ZV_GP_SetReverseY(c, 1); }},
      {"multi-slope", [](SAL_Context* c) { return SAL_USB_ZV_GP_SetMultiSlopeMode(c, 1); }},
      {"gain", [](SAL_Context* c) { return SAL_USB_ZV_GP_SetGain(c, 1.0f); }},
      {"initialize", [](SAL_Context* c) { return SAL_USB_ZV_GP_Initialize(c); }},
  };
  // Saved because the gain check at the end needs register access back.
  const auto previous_set_reg = dal()->handlers.SetReg;
  dal()->handlers.SetReg = nullptr;
  mcu().ClearRequests();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The arguments are otherwise acceptable or never looked at, so the missing slot decides the
    // answer. For Initialize this means the slot is checked before the camera is read.
    EXPECT_EQ(row.call(ctx()), GC_ERR_NOT_IMPLEMENTED);
    // Declared after the first call, so only the null-context call in each round runs with the log
    // quiet.
    KvLogQuietScope quiet;
    EXPECT_EQ(row.call(nullptr), GC_ERR_INVALID_PARAMETER);
  }
  EXPECT_TRUE(mcu().requests().empty());
  // A handler that stored its value before checking for register access would leave a trace in one
  // of these fields.
  EXPECT_EQ(def().PixelFormat.value, 0u);
  EXPECT_EQ(def().BinningHorizontal.value, 1u);
  EXPECT_EQ(def().BinningVertical.value, 1u);
  EXPECT_EQ(def().DecimationVertical.value, 1u);
  EXPECT_EQ(def().ReverseY.value, 0u);
  EXPECT_EQ(def().MultiSlopeMode.value, 0u);
  EXPECT_EQ(def().Gain.value, 0.0f);

  // The getters refuse a missing output.
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_USB_ZV_GP_GetBinningHorizontal(ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_USB_ZV_GP_GetBinningVertical(ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_USB_ZV_GP_GetDecimationVertical(ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  // The gain read too, with and without register access (it reads the
  // camera's leader, so a null output must be refused before that).
  EXPECT_EQ(SAL_USB_ZV_GP_GetGain(ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  // With access restored, the null output is the only thing left to refuse, so the second call
  // shows that the refusal does not depend on the missing slot.
  dal()->handlers.SetReg = previous_set_reg;
  EXPECT_EQ(SAL_USB_ZV_GP_GetGain(ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
}

}  // namespace

}  // namespace sal_usb_zv_gp_handlers_test
