// The GPE variant's handler table, Initialize and image geometry on the
// kit's ZV camera: the fill over the family's slots, the state Initialize
// leaves and where a failure stops it, binning and decimation with their
// maxima, the image area, width, reverse Y, the test pattern and the
// device id.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Common.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/CHF/CHF_USB.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_USB_ZV150_GP.h"
#include "Layers/SAL/B/SAL_USB_ZV_GP.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE_Table.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "tests/Layers/FAL/fal_ffs_support.h"
#include "tests/Layers/SAL/sal_test_support.h"
#include "tests/Layers/SAL/slot_table_support.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zv_usb_camera.h"
#include "tests/support/log_capture.h"

namespace sal_usb_zv_gpe_table_test {
namespace {

using fakehw::McuPersonality;
using MemoryWrite = McuPersonality::MemoryWrite;

constexpr uint8_t kMcuMemoryWrite = 0xEA;
constexpr uint16_t kFullWidth = 2048;
constexpr uint16_t kFullHeight = 1024;

struct Model {
  uint32_t id;
  uint32_t sensor_type;
};
constexpr Model kType34 = {500, 34};
constexpr Model kType39 = {888, 39};
constexpr Model kType4 = {887, 4};

// The value of a 2-byte memory write.
uint32_t Word(const MemoryWrite& w) {
  return w.data.size() >= 2 ? static_cast<uint32_t>(w.data[0] | w.data[1] << 8) : 0xFFFFFFFFu;
}

// A GPE camera of the model with the family's and the variant's table, its
// feature layer answering the absolute offsets and its microcontroller
// settling the leader as the camera does (9999 becomes the full size).
class ZvGpeTable : public ::testing::Test {
 protected:
  void TearDown() override { Release(); }

  void Build(const Model& model) {
    Release();
    cam_ = std::make_unique<fakehw::ZvUsbCamera>(model.id, model.sensor_type, kFullWidth,
                                                 kFullHeight);
    ASSERT_TRUE(cam_->PutCalibrationPage({{"T_OFFS", 0}}));
    CHF_Context* chf = cam_->chf();
    chf->handlers.GetImageAbsoluteOffsetX = CHF_USB_GetImageAbsoluteOffsetX;
    chf->handlers.GetImageAbsoluteOffsetY = CHF_USB_GetImageAbsoluteOffsetY;
    cam_->ApplyLeaderLikeCamera();
    SAL_USB_ZV_Fill_Handlers(ctx());
    ASSERT_EQ(cam_->ReadLeaderCopy(), GC_ERR_SUCCESS);
  }
  void Release() {
    if (cam_ == nullptr) return;
    // The camera's close frees the table.
    std::free(ctx()->spec_contexts.spec_context2.ptr);
    ctx()->spec_contexts.spec_context2 = {};
    cam_.reset();
  }
  int32_t Initialize() {
    fakehw::VirtualClock clock;
    KvLogQuietScope quiet;
    return ctx()->handlers.Initialize(ctx());
  }
  void ClearLogs() {
    mcu().ClearRequests();
    cam_->fpga().ClearWrites();
  }

  SAL_Context* ctx() { return cam_->sal(); }
  DAL_Context* dal() { return cam_->ctx(); }
  SAL_CameraDefinition& def() { return ctx()->definition; }
  McuPersonality& mcu() { return cam_->mcu(); }
  fakehw::ZvFpgaRegisters& fpga() { return cam_->fpga(); }
  uint8_t* leader() { return dal()->zv_leader_template; }
  // The FPGA register writes of one register, in order.
  std::vector<uint32_t> WritesTo(uint32_t reg) {
    std::vector<uint32_t> values;
    for (const auto& [r, v] : fpga().writes()) {
      if (r == reg) values.push_back(v);
    }
    return values;
  }
  std::vector<MemoryWrite> WritesAt(uint16_t address) {
    std::vector<MemoryWrite> found;
    for (const MemoryWrite& w : mcu().memory_writes()) {
      if (w.address == address) found.push_back(w);
    }
    return found;
  }

  std::unique_ptr<fakehw::ZvUsbCamera> cam_;
};

// ---------------------------------------------------------------------------
// The fill.

// A camera's handler table as the USB enumerator has the family entry fill
// it (device attributes recorded, contexts linked).
struct EntryTable {
  std::unique_ptr<CAL_Context> cal = std::make_unique<CAL_Context>();
  EntryTable(uint32_t model_id, uint32_t sensor_type) {
    const DAL_CameraAttributes attributes = {model_id, sensor_type, 3, 5, 0, 0};
    DAL_SetAttributes(&cal->DAL_ctx, &attributes);
    CAL_InitContext(cal.get());
    SAL_USB_ZV_Fill_Handlers(&cal->SAL_ctx);
  }
  const SAL_Handlers& h() const { return cal->SAL_ctx.handlers; }
};

// The family entry runs the variant's fill for the GPE models only: their
// table is the family's (a model without definition) with the variant's 53
// slots over it; a 150 GP model has its own variant's fill instead.
TEST(ZvGpeTableFill, GpeModelsHoldTheVariantSlotsOverTheFamilyTable) {
  SAL_Context bare{};
  SAL_USB_ZV_GPE_Fill_Handlers(&bare);
  const EntryTable family(4242, 34);
  for (const Model& m : {Model{499, 33}, kType34, kType4, kType39, Model{1553, 39}}) {
    SCOPED_TRACE(m.id);
    const EntryTable gpe(m.id, m.sensor_type);
    uint32_t written = 0;
    for (uint32_t slot = 0; slot < SAL_SLOT_COUNT; ++slot) {
      const void* variant = slot_table_test::SlotAt(bare.handlers, slot);
      written += variant != nullptr;
      EXPECT_EQ(slot_table_test::SlotAt(gpe.h(), slot),
                variant != nullptr ? variant : slot_table_test::SlotAt(family.h(), slot))
          << SAL_HandlerSlotNames[slot];
    }
    EXPECT_EQ(written, SAL_USB_ZV_GPE_SLOT_COUNT);
    EXPECT_EQ(gpe.h().Initialize, SAL_USB_ZV_GPE_Initialize);
  }
  // A 150 GP model: the family's table with its variant's fill over it.
  SAL_Context expected{};
  expected.handlers = family.h();
  SAL_USB_ZV150_GP_Fill_Handlers(&expected);
  const EntryTable gp150(219, 26);
  EXPECT_EQ(std::memcmp(&gp150.h(), &expected.handlers, sizeof(SAL_Handlers)), 0);
}

// ---------------------------------------------------------------------------
// Initialize.

// Each sensor type ends merged (channel 1 high gain, channel 2 low gain),
// with trigger, corrections and test pattern off, shutter mode 1, binning
// 1, the full size and the 132-byte streaming leader; low power 2 only
// outside types 33/34.
TEST_F(ZvGpeTable, InitializeLeavesTheCameraMergedAndFullSize) {
  for (const Model& model : {kType34, kType39, kType4}) {
    SCOPED_TRACE(model.id);
    Build(model);
    ClearLogs();
    ASSERT_EQ(Initialize(), GC_ERR_SUCCESS);

    EXPECT_EQ(SAL_USB_ZV_GP_GetPixSeq(ctx()), SAL_USB_ZV_PIXSEQ_TWO_VALUES);
    EXPECT_EQ(SAL_USB_ZV_GP_GetChMux(ctx()), SAL_USB_ZV_CHMUX_MERGED);
    EXPECT_EQ(SAL_USB_ZV_GP_GetChannelTiming(ctx(), SAL_USB_ZV_DP_PROC_CHANNEL_1), 7u);
    EXPECT_EQ(SAL_USB_ZV_GP_GetChannelTiming(ctx(), SAL_USB_ZV_DP_PROC_CHANNEL_2), 8u);
    EXPECT_TRUE(SAL_USB_ZV_GPE_IsCMuxMergedMode(ctx()));
    EXPECT_EQ(def().MultiSlopeMode.value, 1u);
    EXPECT_EQ(def().DPUnitSelector.value + def().DPProcSelector.value +
                  def().DPParamSelector.value,
              0u);
    EXPECT_FLOAT_EQ(def().DPParamValue.max, 8.0f);

    const std::vector<uint8_t> camera = mcu().Leader();
    EXPECT_EQ(camera[29] & 0x40, 0) << "trigger on";
    EXPECT_EQ(def().TriggerMode.value, 0u);
    EXPECT_EQ(camera[29] & 0x1F, 0x11) << "horizontal binning 1 and its bit";
    EXPECT_EQ(camera[30] & 0x3F, 0x01) << "vertical binning 1, shutter bit, decimation";
    uint32_t on = 9;
    ASSERT_EQ(USB_ZV_GetColumnCorrection(dal(), &on), GC_ERR_SUCCESS);
    EXPECT_EQ(on, 0u);
    ASSERT_EQ(USB_ZV_GetRowCorrection(dal(), &on), GC_ERR_SUCCESS);
    EXPECT_EQ(on, 0u);
    const std::vector<uint32_t> control = WritesTo(SAL_USB_ZV_REG_CONTROL);
    ASSERT_FALSE(control.empty());
    EXPECT_EQ(control[0], SAL_USB_ZV_GPE_CONTROL_AT_INITIALIZE);
    EXPECT_EQ(fpga().Get(SAL_USB_ZV_REG_CONTROL) & SAL_USB_ZV_GPE_TEST_PATTERN_ON, 0u);
    EXPECT_EQ(def().TestPattern.value, 0u);
    EXPECT_EQ(def().TestPatternGeneratorSelector.value, 1u);
    EXPECT_EQ(def().SensorShutterMode.value, 1u);
    // Only the type-39 definition has a low-power mode.
    EXPECT_EQ(def().SensorLowPowerMode.value, model.sensor_type == 39 ? 2u : 0u);

    EXPECT_EQ(def().Width.value, kFullWidth);
    EXPECT_EQ(def().WidthMax.value, kFullWidth);
    EXPECT_EQ(def().Height.value, kFullHeight);
    EXPECT_EQ(dal()->leader_size, SAL_USB_ZV_GPE_STREAM_LEADER_SIZE);
    EXPECT_EQ(def().PayloadSize.value % 1024, 0u);
    EXPECT_GE(def().PayloadSize.value, dal()->payload_size);
    EXPECT_EQ(ctx()->spec_contexts.spec_context2.size, SAL_USB_ZV_SPEC_CONTEXT_SIZE);
  }
}

// A second Initialize frees the first table (the leak check sees it) and
// starts from a fresh one.
TEST_F(ZvGpeTable, SecondInitializeStartsFromAFreshTable) {
  Build(kType39);
  ASSERT_EQ(Initialize(), GC_ERR_SUCCESS);
  SAL_USB_ZV_GP_SetDPValue(ctx(), SAL_USB_ZV_DP_UNIT_FPGA, SAL_USB_ZV_DP_PROC_CHANNEL_MUXER,
                           SAL_USB_ZV_DP_PARAM_CHMUX_CHANNEL_SELECTOR, SAL_USB_ZV_CHMUX_CMS);
  SAL_USB_ZV_GP_SetDPValue(ctx(), 1, 4, 5, 77);
  ASSERT_EQ(Initialize(), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_USB_ZV_GP_GetChMux(ctx()), SAL_USB_ZV_CHMUX_MERGED);
  EXPECT_EQ(SAL_USB_ZV_GP_GetDPValue(ctx(), 1, 4, 5), 0u);
  EXPECT_EQ(ctx()->spec_contexts.spec_context2.size, SAL_USB_ZV_SPEC_CONTEXT_SIZE);
}

// A microcontroller that takes no memory write stops Initialize at the
// control word with the host's code: register 2, the stop command and
// everything after never happen; the table stays allocated.
TEST_F(ZvGpeTable, InitializeStopsAtTheFirstFailingStep) {
  Build(kType39);
  ClearLogs();
  mcu().FailCommand(kMcuMemoryWrite);
  EXPECT_EQ(Initialize(), GC_ERR_TIMEOUT);
  EXPECT_TRUE(mcu().memory_writes().empty());
  EXPECT_TRUE(fpga().writes().empty()) << "a step after the control word ran";
  EXPECT_TRUE(fpga().vendor_commands().empty()) << "acquisition stop ran";
  EXPECT_EQ(dal()->leader_size, SAL_USB_ZV_GPE_STREAM_LEADER_SIZE);  // step 5 ran
  EXPECT_NE(SAL_USB_ZV_GP_GetSpecContext(ctx()), nullptr);
}

// ---------------------------------------------------------------------------
// Binning and decimation.

// A factor reaches the leader's control word (flags 0x81), the full size is
// read back and, for the vertical factors, the maxima follow the table;
// odd factors are refused before anything is written and 0 passes.
TEST_F(ZvGpeTable, BinningAndDecimationWithTheirMaxima) {
  enum Handler { kBinH, kBinV, kDecV };
  constexpr uint32_t kUnset = 77;  // maxima the handler must leave
  struct Case {
    const char* what;
    Handler handler;
    uint32_t bin_v, dec_v;  // before
    uint32_t factor;
    int32_t code;
    uint32_t bin_v_max, dec_v_max;
    uint8_t byte29, byte30;  // masks 0x1F and 0x2F of the written control word
  };
  const Case cases[] = {
      {"binning 2, decimation 1", kBinV, 1, 1, 2, 0, 4, 1, 0x11, 0x02},
      {"binning 1, decimation 1", kBinV, 2, 1, 1, 0, 4, 4, 0x11, 0x01},
      {"binning 1, decimation 2", kBinV, 2, 2, 1, 0, 1, 4, 0x11, 0x01},
      {"binning 2, decimation 2: maxima stay", kBinV, 1, 2, 2, 0, kUnset, kUnset, 0x11, 0x02},
      {"binning 0 passes, maxima stay", kBinV, 1, 1, 0, 0, kUnset, kUnset, 0x11, 0x00},
      {"binning 3 refused", kBinV, 1, 1, 3, GC_ERR_INVALID_PARAMETER, kUnset, kUnset, 0, 0},
      {"decimation 2, binning 1", kDecV, 1, 1, 2, 0, 1, 4, 0x01, 0x22},
      {"decimation 1, binning 2", kDecV, 2, 2, 1, 0, 4, 1, 0x01, 0x21},
      {"decimation 1, binning 1", kDecV, 1, 2, 1, 0, 4, 4, 0x01, 0x21},
      {"decimation 5 refused", kDecV, 1, 1, 5, GC_ERR_INVALID_PARAMETER, kUnset, kUnset, 0, 0},
      {"horizontal binning 2", kBinH, 1, 1, 2, 0, kUnset, kUnset, 0x12, 0x01},
      {"horizontal binning 3 refused", kBinH, 1, 1, 3, GC_ERR_INVALID_PARAMETER, kUnset, kUnset,
       0, 0},
  };
  Build(kType39);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    leader()[29] = 0x01;
    leader()[30] = 0x01;
    SAL_CameraDefinition& d = def();
    d.BinningHorizontal.value = 1;
    d.BinningVertical.value = c.bin_v;
    d.DecimationVertical.value = c.dec_v;
    d.BinningVertical.max = kUnset;
    d.DecimationVertical.max = kUnset;
    d.BinningVertical.min = 0;  // the range lets 0 through to the odd-factor test
    d.DecimationVertical.min = 0;
    d.Width.value = 1;  // stale until read back
    ClearLogs();
    const uint32_t reads = mcu().leader_reads();
    int32_t r = 0;
    switch (c.handler) {
      case kBinH: r = SAL_USB_ZV_GPE_SetBinningHorizontal(ctx(), c.factor); break;
      case kBinV: r = SAL_USB_ZV_GPE_SetBinningVertical(ctx(), c.factor); break;
      case kDecV: r = SAL_USB_ZV_GPE_SetDecimationVertical(ctx(), c.factor); break;
    }
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(d.BinningVertical.max, c.bin_v_max);
    EXPECT_EQ(d.DecimationVertical.max, c.dec_v_max);
    if (c.code != GC_ERR_SUCCESS) {
      EXPECT_TRUE(mcu().memory_writes().empty());
      EXPECT_EQ(d.BinningVertical.value, c.bin_v);
      EXPECT_EQ(d.DecimationVertical.value, c.dec_v);
      continue;
    }
    const std::vector<MemoryWrite> control = WritesAt(0x400E);
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(control[0].flags, SAL_USB_ZV_LEADER_APPLY);
    ASSERT_EQ(control[0].data.size(), 4u);
    EXPECT_EQ(control[0].data[1] & 0x1F, c.byte29);
    EXPECT_EQ(control[0].data[2] & 0x2F, c.byte30);
    EXPECT_EQ(WritesAt(0x4010).size(), 1u) << "full-size request";
    EXPECT_GT(mcu().leader_reads(), reads);
    // The camera answers the full-size request with its width over the
    // factor across (byte 29's low four bits).
    const uint32_t across = c.byte29 & 0x0F;
    EXPECT_EQ(d.Width.value, across > 1 ? kFullWidth / across : kFullWidth) << "sizes read back";
    const uint32_t stored = c.handler == kBinH   ? d.BinningHorizontal.value
                            : c.handler == kBinV ? d.BinningVertical.value
                                                 : d.DecimationVertical.value;
    EXPECT_EQ(stored, c.factor);
  }
}

// A change the camera took is recorded even when the leader read-back after
// it fails: the handler answers the read's failure, and the stored value
// (with the vertical maxima) is the one the camera now uses, so the getters
// and the checks built on it do not report the factor or size it left.
TEST_F(ZvGpeTable, AChangeTheCameraTookIsRecordedWhenTheReadBackFails) {
  constexpr uint8_t kLeaderRead = 0xE9;
  enum Handler { kBinH, kBinV, kDecV, kWidth, kHeight, kReverseY, kPixelFormat };
  struct Case {
    const char* what;
    Handler handler;
    uint32_t value;
  };
  const Case cases[] = {
      {"horizontal binning 2", kBinH, 2},   {"vertical binning 2", kBinV, 2},
      {"vertical decimation 2", kDecV, 2},  {"width 1024", kWidth, 1024},
      {"height 128", kHeight, 128},         {"reverse Y", kReverseY, 1},
      {"pixel format Mono16", kPixelFormat, 0x01100007u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(kType39);
    ASSERT_EQ(Initialize(), GC_ERR_SUCCESS);
    SAL_CameraDefinition& d = def();
    d.BinningVertical.max = 77;
    d.DecimationVertical.max = 77;
    d.PixelFormat.value = 0;
    ClearLogs();
    int32_t r = GC_ERR_SUCCESS;
    {
      fakehw::VirtualClock clock;  // the host's retries wait on it
      KvLogQuietScope quiet;
      mcu().FailCommand(kLeaderRead);
      switch (c.handler) {
        case kBinH: r = SAL_USB_ZV_GPE_SetBinningHorizontal(ctx(), c.value); break;
        case kBinV: r = SAL_USB_ZV_GPE_SetBinningVertical(ctx(), c.value); break;
        case kDecV: r = SAL_USB_ZV_GPE_SetDecimationVertical(ctx(), c.value); break;
        case kWidth: r = SAL_USB_ZV_GPE_SetWidth(ctx(), c.value); break;
        case kHeight: r = SAL_USB_ZV_GPE_SetHeight(ctx(), c.value); break;
        case kReverseY: r = SAL_USB_ZV_GPE_SetReverseY(ctx(), c.value); break;
        case kPixelFormat: r = SAL_USB_ZV_GPE_SetPixelFormat(ctx(), c.value); break;
      }
      mcu().ClearFailures();
    }
    EXPECT_NE(r, GC_ERR_SUCCESS);
    ASSERT_FALSE(mcu().memory_writes().empty()) << "the camera took the change";
    const std::vector<uint8_t> camera = mcu().Leader();
    switch (c.handler) {
      case kBinH:
        EXPECT_EQ(camera[29] & 0x0F, 2);
        EXPECT_EQ(d.BinningHorizontal.value, 2u);
        break;
      case kBinV:
        EXPECT_EQ(camera[30] & 0x2F, 0x02);
        EXPECT_EQ(d.BinningVertical.value, 2u);
        EXPECT_EQ(d.BinningVertical.max, 4u);
        EXPECT_EQ(d.DecimationVertical.max, 1u);
        break;
      case kDecV:
        EXPECT_EQ(camera[30] & 0x2F, 0x22);
        EXPECT_EQ(d.DecimationVertical.value, 2u);
        EXPECT_EQ(d.BinningVertical.max, 1u);
        EXPECT_EQ(d.DecimationVertical.max, 4u);
        break;
      case kWidth: EXPECT_EQ(d.Width.value, 1024u); break;
      case kHeight: EXPECT_EQ(d.Height.value, 128u); break;
      case kReverseY:
        EXPECT_EQ(camera[29] & 0x20, 0x20);
        EXPECT_EQ(d.ReverseY.value, 1u);
        break;
      case kPixelFormat: EXPECT_EQ(d.PixelFormat.value, c.value); break;
    }
    uint32_t factor = 0;
    if (c.handler == kBinH) {
      ASSERT_EQ(SAL_USB_ZV_GPE_GetBinningHorizontal(ctx(), &factor), GC_ERR_SUCCESS);
      EXPECT_EQ(factor, 2u);
    }
  }
}

// ---------------------------------------------------------------------------
// Image area, width, reverse Y.

// With the row correction on, a type-39 camera's read-out starts 24 columns
// in; ImageArea 1 asks for absolute offsets 0 and 0 and gets the full width.
TEST_F(ZvGpeTable, ImageAreaOneWritesAbsoluteOffsetsZero) {
  Build(kType39);
  ASSERT_EQ(USB_ZV_SetRowCorrection(dal(), 1), GC_ERR_SUCCESS);
  struct Case {
    uint32_t area;
    uint32_t x;
    uint32_t width;
  };
  for (const Case& c : {Case{0, 24, kFullWidth - 24u}, Case{1, 0, kFullWidth}}) {
    SCOPED_TRACE(c.area);
    ClearLogs();
    ASSERT_EQ(SAL_USB_ZV_GPE_SetImageArea(ctx(), c.area), GC_ERR_SUCCESS);
    EXPECT_EQ(def().ImageArea.value, c.area);
    const std::vector<MemoryWrite> x = WritesAt(0x4011);
    const std::vector<MemoryWrite> y = WritesAt(0x4013);
    ASSERT_EQ(x.size(), 1u);
    ASSERT_EQ(y.size(), 1u);
    EXPECT_EQ(Word(x[0]), c.x);
    EXPECT_EQ(Word(y[0]), 0u);
    EXPECT_EQ(def().Width.value, c.width);
    EXPECT_EQ(def().WidthMax.value, c.width);
  }
}

// An image area whose full-resolution update fails before any field
// reached the camera is not kept: the camera still reads out the old area,
// and the next update (here a binning change) asks for the old area's
// absolute offset, not the refused one's. Once fields went out, they belong
// to the new area and the value stays with them.
TEST_F(ZvGpeTable, AnImageAreaTheCameraNeverGotIsNotKept) {
  struct Case {
    const char* what;
    uint32_t writes_passing;  // memory writes the camera takes before refusing
    uint32_t area_after;
    uint32_t offset_x_next;  // absolute X of the next update
  };
  const Case cases[] = {
      {"first field refused", 0, 0, 24},
      {"width refused after both absolute offsets", 2, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(kType39);
    ASSERT_EQ(USB_ZV_SetRowCorrection(dal(), 1), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_USB_ZV_GPE_SetImageArea(ctx(), 0), GC_ERR_SUCCESS);
    ClearLogs();
    int32_t r = GC_ERR_SUCCESS;
    {
      fakehw::VirtualClock clock;  // the host's retries wait on it
      KvLogQuietScope quiet;
      mcu().FailCommand(kMcuMemoryWrite, c.writes_passing);
      r = SAL_USB_ZV_GPE_SetImageArea(ctx(), 1);
      mcu().ClearFailures();
    }
    EXPECT_NE(r, GC_ERR_SUCCESS);
    EXPECT_EQ(def().ImageArea.value, c.area_after);
    ClearLogs();
    ASSERT_EQ(SAL_USB_ZV_GPE_SetBinningHorizontal(ctx(), 2), GC_ERR_SUCCESS);
    const std::vector<MemoryWrite> x = WritesAt(0x4011);
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(Word(x[0]), c.offset_x_next);
  }
}

// Width and height: the range check first; the field with flags 0x81, read
// back, stored, and the payload range rounded up to 1024 bytes.
TEST_F(ZvGpeTable, WidthAndHeightReachTheLeaderAndThePayload) {
  Build(kType39);
  ASSERT_EQ(Initialize(), GC_ERR_SUCCESS);
  ClearLogs();
  ASSERT_EQ(SAL_USB_ZV_GPE_SetWidth(ctx(), 1024), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_USB_ZV_GPE_SetHeight(ctx(), 128), GC_ERR_SUCCESS);
  const std::vector<MemoryWrite> writes = mcu().memory_writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].address, 0x4010);
  EXPECT_EQ(Word(writes[0]), 1024u);
  EXPECT_EQ(writes[1].address, 0x4012);
  EXPECT_EQ(Word(writes[1]), 128u);
  EXPECT_EQ(writes[1].flags, SAL_USB_ZV_LEADER_APPLY);
  EXPECT_EQ(def().Width.value, 1024u);
  EXPECT_EQ(def().Height.value, 128u);
  const SAL_FeatureRangeU32& payload = def().PayloadSize;
  EXPECT_EQ(payload.value, (dal()->payload_size + 1023) / 1024 * 1024);
  EXPECT_EQ(payload.min, payload.value);
  EXPECT_EQ(payload.max, payload.value);
  EXPECT_EQ(payload.inc, 0u);

  ClearLogs();
  EXPECT_NE(SAL_USB_ZV_GPE_SetWidth(ctx(), def().Width.max + 8), GC_ERR_SUCCESS);
  EXPECT_TRUE(mcu().memory_writes().empty());
  EXPECT_EQ(def().Width.value, 1024u);
}

TEST_F(ZvGpeTable, ReverseYIsByte29Bit5) {
  Build(kType4);
  for (const uint32_t r : {1u, 0u}) {
    SCOPED_TRACE(r);
    ClearLogs();
    ASSERT_EQ(SAL_USB_ZV_GPE_SetReverseY(ctx(), r), GC_ERR_SUCCESS);
    const std::vector<MemoryWrite> control = WritesAt(0x400E);
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(control[0].flags, SAL_USB_ZV_LEADER_APPLY);
    EXPECT_EQ(control[0].data[1] & 0x20, r != 0 ? 0x20 : 0);
    EXPECT_EQ(def().ReverseY.value, r);
  }
}

// A control word the camera refuses leaves the leader copy as the camera
// holds it: the next handler's write of the control word does not carry the
// refused reverse bit, and a refused gain is not what the copy reports.
TEST_F(ZvGpeTable, AWriteTheCameraRefusesLeavesTheLeaderCopyAsTheCameraHoldsIt) {
  Build(kType4);
  ASSERT_EQ(leader()[SAL_USB_ZV_GPE_HORIZONTAL_BYTE] & 0x20, 0);
  float gain_before = 0.0f;
  ASSERT_EQ(SAL_USB_ZV_GPE_GetGain(ctx(), &gain_before), GC_ERR_SUCCESS);
  std::vector<uint8_t> copy_before(leader(), leader() + McuPersonality::kLeaderBytes);
  {
    fakehw::VirtualClock clock;  // the host's retries wait on it
    KvLogQuietScope quiet;
    mcu().FailCommand(kMcuMemoryWrite);
    EXPECT_NE(SAL_USB_ZV_GPE_SetReverseY(ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_NE(SAL_USB_ZV_GPE_SetGain(ctx(), gain_before + 3.0f), GC_ERR_SUCCESS);
    mcu().ClearFailures();
  }
  EXPECT_EQ(std::vector<uint8_t>(leader(), leader() + McuPersonality::kLeaderBytes), copy_before);
  EXPECT_EQ(def().ReverseY.value, 0u);
  float gain_after = 0.0f;
  ASSERT_EQ(SAL_USB_ZV_GPE_GetGain(ctx(), &gain_after), GC_ERR_SUCCESS);
  EXPECT_EQ(gain_after, gain_before);

  ClearLogs();
  ASSERT_EQ(SAL_USB_ZV_GPE_SetBinningHorizontal(ctx(), 2), GC_ERR_SUCCESS);
  const std::vector<MemoryWrite> control = WritesAt(0x400E);
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0].data[1] & 0x20, 0) << "the refused reverse went out with the binning";
  EXPECT_EQ(mcu().Leader()[SAL_USB_ZV_GPE_HORIZONTAL_BYTE] & 0x20, 0);
}

// ---------------------------------------------------------------------------
// Test pattern.

// Each pattern sets register 2 bit 6 and the kind in register 56 bits 0-1
// (other bits kept), with the pattern's size in 57 and 58 (14 bits).
TEST_F(ZvGpeTable, TestPatternsProgramTheFpga) {
  struct Case {
    uint32_t pattern;
    int32_t code;
    bool on;
    uint32_t kind;  // register 56 after
  };
  const Case cases[] = {
      {3, 0, true, 0xF3}, {4, 0, true, 0xF2}, {11, 0, true, 0xF0}, {0, 0, false, 0xF1},
      {5, GC_ERR_NOT_IMPLEMENTED, false, 0xF1},
  };
  Build(kType39);
  def().Width.value = 0x4123;
  def().Height.value = 0x0200;
  def().TestPatternGeneratorSelector.value = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    fpga().Set(SAL_USB_ZV_REG_CONTROL, 0x10);
    fpga().Set(SAL_USB_ZV_GPE_REG_TEST_PATTERN_KIND, 0xF1);
    ClearLogs();
    EXPECT_EQ(SAL_USB_ZV_GPE_SetTestPattern(ctx(), c.pattern), c.code);
    if (c.code != GC_ERR_SUCCESS) {
      EXPECT_TRUE(fpga().writes().empty());
      continue;
    }
    EXPECT_EQ(fpga().Get(SAL_USB_ZV_REG_CONTROL), c.on ? 0x50u : 0x10u);
    EXPECT_EQ(fpga().Get(SAL_USB_ZV_GPE_REG_TEST_PATTERN_KIND), c.kind);
    EXPECT_EQ(WritesTo(57), c.on ? std::vector<uint32_t>{0x0123} : std::vector<uint32_t>{});
    EXPECT_EQ(WritesTo(58), c.on ? std::vector<uint32_t>{0x0200} : std::vector<uint32_t>{});
    EXPECT_EQ(def().TestPattern.value, c.pattern);
  }
}

// Refusals touch no register: acquisition running (-1005), a generator
// other than the FPGA's (-1019 at the selector, -1003 at the pattern).
TEST_F(ZvGpeTable, TestPatternRefusals) {
  Build(kType34);
  def().TestPatternGeneratorSelector.value = 1;
  ClearLogs();
  ctx()->acquisition_running = 1;
  EXPECT_EQ(SAL_USB_ZV_GPE_SetTestPattern(ctx(), 3), GC_ERR_ACCESS_DENIED);
  ctx()->acquisition_running = 0;
  EXPECT_EQ(SAL_USB_ZV_GPE_SetTestPatternGeneratorSelector(ctx(), 2), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(def().TestPatternGeneratorSelector.value, 1u);
  def().TestPatternGeneratorSelector.value = 0;
  EXPECT_EQ(SAL_USB_ZV_GPE_SetTestPattern(ctx(), 3), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(fpga().writes().empty());
  EXPECT_EQ(def().TestPattern.value, 0u);
}

// Without microcontroller writes the leader copy goes into the FPGA's
// leader port (registers 11-13, a word per 4 bytes) with the pattern.
TEST_F(ZvGpeTable, TestPatternUploadsTheLeaderWhenWritesAreSkipped) {
  Build(kType39);
  def().TestPatternGeneratorSelector.value = 1;
  dal()->sensor_init_disabled = 1;
  ClearLogs();
  ASSERT_EQ(SAL_USB_ZV_GPE_SetTestPattern(ctx(), 4), GC_ERR_SUCCESS);
  EXPECT_EQ(WritesTo(11).size(), 32u);
  ClearLogs();
  ASSERT_EQ(SAL_USB_ZV_GPE_SetTestPattern(ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_TRUE(WritesTo(11).empty());
  dal()->sensor_init_disabled = 0;
}

// ---------------------------------------------------------------------------
// Device id.

// The camera's flash holding the device id text as file 2006 (no file when
// text is null).
void StoreDeviceId(kvtest::FfsCamera& flash, const char* text) {
  flash.OpenFormatted();
  if (text != nullptr) {
    ASSERT_EQ(flash.Key(FAL_ACCESS_LEVEL_2), GC_ERR_SUCCESS);
    ASSERT_EQ(flash.SelectAndWrite(SAL_USB_ZV_GPE_DEVICE_ID_FILE,
                                   std::vector<uint8_t>(text, text + std::strlen(text))),
              GC_ERR_SUCCESS);
  }
  ASSERT_EQ(flash.Open(), GC_ERR_SUCCESS);
}

// The first word, always terminated inside the caller's length; nothing
// past the length is written.
TEST_F(ZvGpeTable, DeviceIdIsTheFirstWordWithinTheLength) {
  struct Case {
    const char* what;
    const char* file;  // null: no file
    size_t length;
    int32_t code;
    const char* id;
  };
  const Case cases[] = {
      {"first word", "ABC 123", 16, GC_ERR_SUCCESS, "ABC"},
      {"length 2", "ABC 123", 2, GC_ERR_SUCCESS, "A"},
      {"word and zero fill it", "ABC 123", 4, GC_ERR_SUCCESS, "ABC"},
      {"no blank", "ZV-0042", 16, GC_ERR_SUCCESS, "ZV-0042"},
      {"missing file", nullptr, 16, GC_ERR_NO_DATA, nullptr},
      {"null text", "ABC", 16, GC_ERR_INVALID_PARAMETER, nullptr},
      {"length 0", "ABC", 0, GC_ERR_INVALID_PARAMETER, nullptr},
  };
  Build(kType39);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::FfsCamera flash;
    StoreDeviceId(flash, c.file);
    ctx()->FAL_context = &flash.universal;
    std::string text(24, '#');
    const bool null_text = std::string(c.what) == "null text";
    EXPECT_EQ(SAL_USB_ZV_GPE_GetDeviceID(ctx(), null_text ? nullptr : text.data(), c.length),
              c.code);
    if (c.id != nullptr) {
      EXPECT_STREQ(text.c_str(), c.id);
    }
    EXPECT_EQ(text.substr(c.length), std::string(24 - c.length, '#'));
    ctx()->FAL_context = nullptr;
  }
}

// The device id file's size from a damaged partition table.
TEST_F(ZvGpeTable, DeviceIdFileSizeFromADamagedTableIsRefused) {
  Build(kType39);
  sal_shared_test::ExpectDamagedFileSizeRefused(
      "device id", SAL_USB_ZV_GPE_DEVICE_ID_FILE, [&](FAL_Context* fal, char* text, size_t length) {
        ctx()->FAL_context = fal;
        const int32_t r = SAL_USB_ZV_GPE_GetDeviceID(ctx(), text, length);
        ctx()->FAL_context = nullptr;
        return r;
      });
}

}  // namespace
}  // namespace sal_usb_zv_gpe_table_test
