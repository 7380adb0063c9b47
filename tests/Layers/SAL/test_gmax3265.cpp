// The GMAX3265 sensor handlers on a kit board with the kit's GMAX chip behind
// the sensor interface, the context built by the product's model selects:
// the stacked readout regions (the overlap rule, the packing of the active
// regions into the sensor's slots, the line count of the camera logic),
// the line period in sensor clocks, the exposure words in whole
// microseconds, the gain code of register 181, the bit depth with its
// clocks, the sensor's test pattern and Initialize with the power-up rails
// and register 236 of models 1987 and 1988.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GMAX.h"
#include "Layers/SAL/B/SAL_GMAX3265_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/gmax_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/gmax_chip.h"
#include "tests/support/log_capture.h"

namespace test_gmax3265_test {
namespace {

using fakehw::GmaxChip;

constexpr uint32_t kModel = 858;
constexpr uint32_t kRegions = 16;
constexpr uint32_t kLinesRegister = 70;
constexpr uint32_t kPowerRegister = 76;
constexpr uint32_t kClockCommandRegister = 17;  // the clock manager's port

// The sensor's region slot k: first line at 19 + 4k, height at 21 + 4k, each
// a 16-bit register pair.
uint32_t SlotStart(uint32_t k) { return 19 + 4 * k; }
uint32_t SlotHeight(uint32_t k) { return 21 + 4 * k; }

// A GMAX3265 camera of a model of the device table: the family's test camera
// (the GMAX chip on the sensor interface, locking when register 17 holds the
// configuration word's channel mode and aligning when the camera logic was
// told 10 lines), the clock manager's port, an idle transport and a stopped
// stream, the model id in the device attributes; the product's select of
// the row builds the context. The operation timer is never armed: the
// waits use their own bound on the virtual clock.
class Gmax3265Camera {
 public:
  explicit Gmax3265Camera(uint32_t model = kModel) : gmax_(Setup()) {
    const CameraDeviceDefinition* row = FindCameraDeviceDefinition(model);
    EXPECT_NE(row, nullptr) << model;
    clock_port_ = fakehw::InstallClockManagerPort(cam().board(), sal_common_test::kUnit, {});
    DAL_Context* dal = cam().dal();
    dal->attributes.model_id = model;
    dal->handlers.HasCapability = &cmv_test::EnhancedTraining;
    dal->handlers.DataStreamGetInfo = &cmv_test::TransportIdle;
    dal->handlers.SetActualHeaderSize = &cmv_test::StoreHeaderSize;
    dal->handlers.SetActualImageSize = &cmv_test::StoreImageSize;
    cam().SetReg(SAL_REG_STREAM_CONTROL, 1);
    if (row != nullptr) row->FillSalHandlers(ctx());
    // The sensor register window of Initialize, for the tests that do not
    // run it.
    ctx()->sensor_register_addr_max = 256;
  }
  ~Gmax3265Camera() {
    std::free(ctx()->spec_contexts.spec_context1.ptr);
    ctx()->spec_contexts.spec_context1.ptr = nullptr;
  }
  Gmax3265Camera(const Gmax3265Camera&) = delete;
  Gmax3265Camera& operator=(const Gmax3265Camera&) = delete;

  int32_t Initialize() {
    cmv_test::Quiet quiet;
    return slots().Initialize(ctx());
  }
  // Regions straight into the context: {height, offset, active}.
  void SetRegions(const std::vector<SAL_RegionRow>& rows) {
    for (uint32_t k = 0; k < kRegions; ++k) {
      ctx()->regions[k] = k < rows.size() ? rows[k] : SAL_RegionRow{2, 0, 0};
    }
  }
  // The slots as the sensor holds them: {height, first line}.
  std::vector<std::pair<uint32_t, uint32_t>> Slots() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t k = 0; k < kRegions; ++k) {
      out.emplace_back(chip().Wide(SlotHeight(k)), chip().Wide(SlotStart(k)));
    }
    return out;
  }

  SAL_Context* ctx() { return gmax_.ctx(); }
  SAL_CameraDefinition& def() { return gmax_.def(); }
  SAL_Handlers& slots() { return gmax_.ctx()->handlers; }
  sal_common_test::BoardCamera& cam() { return gmax_.cam(); }
  GmaxChip& chip() { return gmax_.chip(); }
  fakehw::ClockManagerPort& clock_port() { return *clock_port_; }

 private:
  static gmax_test::CameraSetup Setup() {
    gmax_test::CameraSetup setup;
    setup.sensor_type = SAL_GMAX_SENSOR_TYPE_3265;
    return setup;
  }

  gmax_test::GmaxCamera gmax_;
  std::shared_ptr<fakehw::ClockManagerPort> clock_port_;
};

// ---------------------------------------------------------------------------
// Selects

// Both selects build the GMAX3265 table over the family's handlers; models
// 1987 and 1988 share the selects of 858 and 859.
TEST(Gmax3265Select, EveryModelBuildsTheGmax3265Table) {
  for (uint32_t model : {858u, 859u, 1987u, 1988u}) {
    SCOPED_TRACE(model);
    Gmax3265Camera camera(model);
    const SAL_Handlers& s = camera.slots();
    EXPECT_EQ(s.Initialize, &SAL_GMAX3265_Initialize);
    EXPECT_EQ(s.UpdateSensorMode, &SAL_GMAX3265_UpdateSensorMode);
    EXPECT_EQ(s.SetHeight, &SAL_GMAX3265_SetHeight);
    EXPECT_EQ(s.GetHeightTotal, &SAL_GMAX3265_GetHeightTotal);
    EXPECT_EQ(s.SetRegionMode, &SAL_GMAX3265_SetRegionMode);
    EXPECT_EQ(s.SetGain, &SAL_GMAX3265_SetGain);
    EXPECT_EQ(s.SetSensorRegister, &SAL_GMAX_SetSensorRegister);
    EXPECT_EQ(s.SetReverseY, &SAL_GMAX_SetReverseY);
    EXPECT_EQ(s.SetTestPatternGeneratorSelector, &SAL_GMAX_SetTestPatternGeneratorSelector);
    EXPECT_NE(s.SetBinningVertical, nullptr);
    EXPECT_NE(s.FillSalHandlers, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Regions: the overlap rule

// Active regions lie top to bottom in index order (they may touch); a change
// that breaks the order is refused with -1005 and the message naming the
// changed region and the first one it overlaps, before anything is stored
// or written. An inactive region is not checked.
TEST(Gmax3265Regions, AChangeThatBreaksTheOrderIsRefused) {
  enum Change { kOffset, kHeight, kActivate };
  struct Case {
    uint32_t region;
    Change change;
    uint32_t value;
    int32_t code;
    const char* message;  // null: none
  };
  const Case cases[] = {
      {1, kOffset, 50, GC_ERR_ACCESS_DENIED, "current region 1 overlaps with region 0\n"},
      {1, kOffset, 100, GC_ERR_SUCCESS, nullptr},  // touching region 0
      {0, kHeight, 152, GC_ERR_ACCESS_DENIED, "current region 0 overlaps with region 1\n"},
      {0, kHeight, 150, GC_ERR_SUCCESS, nullptr},
      {0, kOffset, 60, GC_ERR_ACCESS_DENIED, "current region 0 overlaps with region 1\n"},
      {2, kOffset, 0, GC_ERR_SUCCESS, nullptr},  // inactive: not checked
      {2, kActivate, 1, GC_ERR_ACCESS_DENIED, "current region 2 overlaps with region 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "region " << c.region << ", change " << c.change << ", "
                                    << c.value);
    Gmax3265Camera camera;
    SAL_Context* ctx = camera.ctx();
    camera.SetRegions({{100, 0, 1}, {100, 150, 1}, {100, 120, 0}});
    ASSERT_EQ(camera.slots().SetRegionSelector(ctx, c.region), GC_ERR_SUCCESS);
    const SAL_RegionRow before = ctx->regions[c.region];
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] {
      switch (c.change) {
        case kOffset: r = camera.slots().SetOffsetY(ctx, c.value); break;
        case kHeight: r = camera.slots().SetHeight(ctx, c.value); break;
        case kActivate: r = camera.slots().SetRegionMode(ctx, c.value); break;
      }
    });
    EXPECT_EQ(r, c.code);
    const SAL_RegionRow& after = ctx->regions[c.region];
    if (c.message != nullptr) {
      EXPECT_NE(log.find(std::string("SAL_GMAX3265_AreMultipleROIs_Valid ERROR: ") + c.message),
                std::string::npos)
          << log;
      EXPECT_EQ(after.height, before.height);
      EXPECT_EQ(after.offset_y, before.offset_y);
      EXPECT_EQ(after.mode, before.mode);
      EXPECT_TRUE(camera.chip().writes().empty());
      continue;
    }
    EXPECT_EQ(log.find("overlaps"), std::string::npos) << log;
    EXPECT_EQ(c.change == kOffset ? after.offset_y : after.height, c.value);
  }
}

// Region 0 cannot be switched off; a selector past the sixteenth region is
// refused; while acquisition runs no region changes. Nothing is written.
TEST(Gmax3265Regions, RefusalsLeaveTheRegionsAlone) {
  Gmax3265Camera camera;
  SAL_Context* ctx = camera.ctx();
  camera.SetRegions({{100, 0, 1}, {100, 150, 1}});
  int32_t r = 0;
  std::string log = kvtest::LoggedAt(4, [&] { r = camera.slots().SetRegionMode(ctx, 0); });
  EXPECT_EQ(r, GC_ERR_ACCESS_DENIED);
  EXPECT_NE(log.find("SAL_GMAX3265_SetRegionMode ERROR: unable to disable region 0. It has to be "
                     "always active.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(ctx->regions[0].mode, 1u);

  log = kvtest::LoggedAt(4, [&] { r = camera.slots().SetRegionSelector(ctx, 16); });
  EXPECT_EQ(r, GC_ERR_INVALID_VALUE);
  EXPECT_NE(log.find("SAL_GMAX3265_SetRegionSelector Error: Invalid region selected\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(camera.def().RegionSelector.value, 0u);
  EXPECT_EQ(camera.slots().SetRegionSelector(ctx, 15), GC_ERR_SUCCESS);

  ASSERT_EQ(camera.slots().SetRegionSelector(ctx, 1), GC_ERR_SUCCESS);
  ctx->acquisition_running = 1;
  cmv_test::Quiet quiet;
  EXPECT_EQ(camera.slots().SetHeight(ctx, 50), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(camera.slots().SetOffsetY(ctx, 400), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(camera.slots().SetRegionMode(ctx, 0), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(ctx->regions[1].height, 100u);
  EXPECT_EQ(ctx->regions[1].offset_y, 150u);
  EXPECT_EQ(ctx->regions[1].mode, 1u);
  EXPECT_TRUE(camera.chip().writes().empty());
}

// ---------------------------------------------------------------------------
// Regions: the sensor's slots and the camera logic's line count

// Two regions of 100 and 200 lines built through the setters: Height is
// their sum and the camera logic gets 314 lines; the sensor holds them in
// slots 0 and 1 (first line offset + 4), every other slot 0; the getters
// answer the selected region and the sum.
TEST(Gmax3265Regions, HeightsOfTheActiveRegionsAddUp) {
  Gmax3265Camera camera;
  SAL_Context* ctx = camera.ctx();
  SAL_Handlers& s = camera.slots();
  camera.SetRegions({{50, 0, 1}});
  cmv_test::Quiet quiet;
  ASSERT_EQ(s.SetHeight(ctx, 100), GC_ERR_SUCCESS);
  ASSERT_EQ(s.SetRegionSelector(ctx, 1), GC_ERR_SUCCESS);
  ASSERT_EQ(s.SetOffsetY(ctx, 150), GC_ERR_SUCCESS);
  ASSERT_EQ(s.SetHeight(ctx, 200), GC_ERR_SUCCESS);
  ASSERT_EQ(s.SetRegionMode(ctx, 1), GC_ERR_SUCCESS);

  EXPECT_EQ(camera.def().Height.value, 300u);
  EXPECT_EQ(camera.def().OffsetY.value, 0u);
  EXPECT_EQ(camera.cam().Reg(kLinesRegister), 314u);
  std::vector<std::pair<uint32_t, uint32_t>> want(kRegions, {0, 0});
  want[0] = {100, 4};
  want[1] = {200, 154};
  EXPECT_EQ(camera.Slots(), want);
  EXPECT_EQ(ctx->sensor_register_value_bits, 8u);

  uint32_t value = 0;
  ASSERT_EQ(s.GetHeightTotal(ctx, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 300u);
  ASSERT_EQ(s.GetHeight(ctx, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 200u);
  ASSERT_EQ(s.GetOffsetY(ctx, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 150u);
  ASSERT_EQ(s.GetRegionMode(ctx, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 1u);
  ASSERT_EQ(s.SetRegionSelector(ctx, 0), GC_ERR_SUCCESS);
  ASSERT_EQ(s.GetHeight(ctx, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 100u);
}

// The slots a sensor must hold once region `gone` is off, worked out apart
// from the product: the active regions in index order, each {height, first
// line}; then empty slots.
std::vector<std::pair<uint32_t, uint32_t>> ModelSlots(const std::vector<SAL_RegionRow>& rows,
                                                      uint32_t gone, uint32_t* sum) {
  std::vector<std::pair<uint32_t, uint32_t>> slots;
  *sum = 0;
  for (uint32_t i = 0; i < rows.size(); ++i) {
    if (i == gone || rows[i].mode == 0) continue;
    slots.emplace_back(rows[i].height, rows[i].offset_y + 4);
    *sum += rows[i].height;
  }
  slots.resize(kRegions, {0, 0});
  return slots;
}

// Regions the sensor refuses (a write to its slots) are answered, the
// region is given back and the regions in force written again: the list,
// the slots, the line count and Height agree; the retry takes the change.
TEST(Gmax3265Regions, ARefusedSlotWriteGivesTheRegionBack) {
  enum class What { kHeight, kOffsetY, kOn, kOff };
  for (What what : {What::kHeight, What::kOffsetY, What::kOn, What::kOff}) {
    SCOPED_TRACE(static_cast<int>(what));
    Gmax3265Camera camera;
    SAL_Context* ctx = camera.ctx();
    SAL_Handlers& s = camera.slots();
    camera.SetRegions({{100, 0, 1}, {100, 150, 1}, {50, 400, 0}});
    cmv_test::Quiet quiet;
    ASSERT_EQ(s.SetRegionSelector(ctx, 1), GC_ERR_SUCCESS);
    ASSERT_EQ(s.SetHeight(ctx, 100), GC_ERR_SUCCESS);  // the sensor holds the list
    const auto before_slots = camera.Slots();
    ASSERT_EQ(before_slots[1], (std::pair<uint32_t, uint32_t>{100, 154}));
    const uint32_t selected = what == What::kOn ? 2 : 1;
    ASSERT_EQ(s.SetRegionSelector(ctx, selected), GC_ERR_SUCCESS);
    const auto change = [&] {
      switch (what) {
        case What::kHeight:
          return s.SetHeight(ctx, 80);
        case What::kOffsetY:
          return s.SetOffsetY(ctx, 300);
        case What::kOn:
          return s.SetRegionMode(ctx, 1);
        default:
          return s.SetRegionMode(ctx, 0);
      }
    };
    const SAL_RegionRow region = ctx->regions[selected];
    camera.chip().FailNextSensorWrite(SlotHeight(1));
    EXPECT_NE(change(), GC_ERR_SUCCESS);
    EXPECT_EQ(ctx->regions[selected].height, region.height);
    EXPECT_EQ(ctx->regions[selected].offset_y, region.offset_y);
    EXPECT_EQ(ctx->regions[selected].mode, region.mode);
    EXPECT_EQ(camera.Slots(), before_slots);
    EXPECT_EQ(camera.def().Height.value, 200u);
    EXPECT_EQ(camera.cam().WritesTo(kLinesRegister).back(), 214u);

    ASSERT_EQ(change(), GC_ERR_SUCCESS);
    const uint32_t height = what == What::kHeight ? 180
                            : what == What::kOn   ? 250
                            : what == What::kOff  ? 100
                                                  : 200;
    EXPECT_EQ(camera.def().Height.value, height);
    EXPECT_EQ(camera.cam().WritesTo(kLinesRegister).back(), height + 14);
  }
}

// Switching region 3 off over a few hundred random stacks of regions (a
// fixed seed; inactive regions hold random values that must not show)
// repacks the remaining active regions into slots 0, 1, ... in index order
// with 16-bit transfers, clears every other slot, and sets the line count,
// Height and OffsetY. One camera serves every stack, so a slot left from the
// stack before shows too.
TEST(Gmax3265Regions, SwitchingARegionOffRepacksTheRest) {
  Gmax3265Camera camera;
  SAL_Context* ctx = camera.ctx();
  for (uint32_t a = 19; a < SlotHeight(kRegions); ++a) camera.chip().SetReg(a, 0xA5);
  std::mt19937 random(3265);
  for (int set = 0; set < 300; ++set) {
    SCOPED_TRACE(set);
    std::vector<SAL_RegionRow> rows(kRegions);
    uint32_t top = 2 * (random() % 8);
    for (uint32_t i = 0; i < kRegions; ++i) {
      const bool active = i == 0 || i == 3 || random() % 2 == 0;
      const uint32_t height = 2 * (1 + random() % 60);
      if (!active) {
        rows[i] = {height, 2 * static_cast<uint32_t>(random() % 500), 0};
        continue;
      }
      const uint32_t offset = top + 2 * (random() % 6);
      rows[i] = {height, offset, 1};
      top = offset + height;
    }
    camera.SetRegions(rows);
    camera.chip().ClearLog();
    ASSERT_EQ(camera.slots().SetRegionSelector(ctx, 3), GC_ERR_SUCCESS);
    ASSERT_EQ(camera.slots().SetRegionMode(ctx, 0), GC_ERR_SUCCESS);

    uint32_t sum = 0;
    EXPECT_EQ(camera.Slots(), ModelSlots(rows, 3, &sum));
    EXPECT_EQ(camera.cam().Reg(kLinesRegister), sum + 14);
    EXPECT_EQ(camera.def().Height.value, sum);
    EXPECT_EQ(camera.def().OffsetY.value, rows[0].offset_y);
    EXPECT_EQ(ctx->regions[3].mode, 0u);
    for (const GmaxChip::RegWrite& w : camera.chip().writes()) {
      ASSERT_EQ(w.bits, 16u) << w.address;
    }
    EXPECT_EQ(ctx->sensor_register_value_bits, 8u);
  }
}

// A new vertical decimation resets the regions to one of the sensor's
// height over the factor and restarts the sensor; a factor the family has
// no mode for is refused with the regions unchanged.
TEST(Gmax3265Regions, ADecimationChangeResetsTheRegions) {
  Gmax3265Camera camera;
  ASSERT_EQ(camera.Initialize(), GC_ERR_SUCCESS);
  SAL_Context* ctx = camera.ctx();
  cmv_test::Quiet quiet;
  camera.SetRegions({{100, 0, 1}, {100, 150, 1}});
  ctx->definition.RegionSelector.value = 1;
  const int trainings = camera.chip().trainings();
  camera.def().DecimationVertical.value = 2;
  ASSERT_EQ(camera.slots().UpdateSensorMode(ctx), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.def().RegionSelector.value, 0u);
  EXPECT_EQ(ctx->regions[0].height, camera.def().SensorHeight.value / 2);
  EXPECT_EQ(ctx->regions[0].offset_y, 0u);
  EXPECT_EQ(ctx->regions[0].mode, 1u);
  for (uint32_t k = 1; k < kRegions; ++k) EXPECT_EQ(ctx->regions[k].mode, 0u) << k;
  EXPECT_EQ(camera.def().Height.value, camera.def().SensorHeight.value / 2);
  EXPECT_GT(camera.chip().trainings(), trainings);
  EXPECT_TRUE(camera.chip().running());

  camera.SetRegions({{100, 0, 1}, {100, 150, 1}});
  camera.def().DecimationVertical.value = 3;
  EXPECT_EQ(camera.slots().UpdateSensorMode(ctx), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(ctx->regions[1].mode, 1u);
  EXPECT_EQ(ctx->regions[0].height, 100u);
}

// A decimation change whose restart fails keeps the regions, the selected
// region and the height in force, whether the restart failed at its first
// word or at its running word (after the training's height slots ran); the
// retry resets the regions.
TEST(Gmax3265Regions, ARefusedRestartKeepsTheRegionsInForce) {
  struct Case {
    const char* what;
    int skip;  // configuration words accepted before the refused one
  };
  // One attempt: reset, enable, start, train, trained, align, enable; then
  // the running word.
  const Case cases[] = {{"reset word", 0}, {"running word", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gmax3265Camera camera;
    ASSERT_EQ(camera.Initialize(), GC_ERR_SUCCESS);
    SAL_Context* ctx = camera.ctx();
    SAL_CameraDefinition& d = camera.def();
    cmv_test::Quiet quiet;
    camera.SetRegions({{100, 0, 1}, {100, 150, 1}});
    ASSERT_EQ(camera.slots().SetRegionSelector(ctx, 1), GC_ERR_SUCCESS);
    ASSERT_EQ(camera.slots().SetHeight(ctx, 120), GC_ERR_SUCCESS);
    std::vector<std::pair<uint32_t, uint32_t>> regions;
    for (const SAL_RegionRow& row : ctx->regions) regions.emplace_back(row.height, row.mode);
    ASSERT_EQ(d.Height.value, 220u);

    camera.cam().board().FailAfter(sal_common_test::kUnit, SAL_GMAX_REG_CONFIG,
                                   fakehw::Board::Access::kWrite, c.skip);
    d.DecimationVertical.value = 2;
    EXPECT_NE(camera.slots().UpdateSensorMode(ctx), GC_ERR_SUCCESS);
    d.DecimationVertical.value = 1;  // what the mode search gives back
    std::vector<std::pair<uint32_t, uint32_t>> after;
    for (const SAL_RegionRow& row : ctx->regions) after.emplace_back(row.height, row.mode);
    EXPECT_EQ(after, regions);
    EXPECT_EQ(ctx->regions[1].offset_y, 150u);
    EXPECT_EQ(d.RegionSelector.value, 1u);
    EXPECT_EQ(d.Height.value, 220u);

    d.DecimationVertical.value = 2;
    ASSERT_EQ(camera.slots().UpdateSensorMode(ctx), GC_ERR_SUCCESS);
    EXPECT_EQ(d.RegionSelector.value, 0u);
    EXPECT_EQ(ctx->regions[0].height, d.SensorHeight.value / 2);
    EXPECT_EQ(ctx->regions[1].mode, 0u);
    EXPECT_EQ(d.Height.value, d.SensorHeight.value / 2);
    EXPECT_TRUE(camera.chip().running());
  }
}

// ---------------------------------------------------------------------------
// Line period

// The line length in clocks (f = 1 of 0.011111111 us at 10 bits, f = 2 of
// 0.0125 us at 12), a multiple of 4 held to 180..1020, written to register
// 160 with 16-bit transfers; the period read back from the sensor, the
// exposure applied again, PreciseFOT = clk x 6 x ticks. Below the minimum
// the period is raised with a warning; more than 1 us above the maximum it
// is refused with nothing written.
TEST(Gmax3265LinePeriod, TicksFollowTheClockOfTheBitDepth) {
  struct Case {
    uint32_t depth;
    float period_us;
    int32_t code;
    uint32_t ticks;
    bool warning;
  };
  const Case cases[] = {
      {10, 3.0f, GC_ERR_SUCCESS, 268, false},  // 270.0 -> 268
      {10, 1.0f, GC_ERR_SUCCESS, 180, true},   // raised to 2 us
      {10, 12.0f, GC_ERR_SUCCESS, 1020, false},
      {12, 10.0f, GC_ERR_SUCCESS, 400, false},
      {12, 26.4f, GC_ERR_SUCCESS, 1020, false},  // within max + 1
      {12, 30.0f, GC_ERR_INVALID_VALUE, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " bits, " << c.period_us << " us");
    Gmax3265Camera camera;
    SAL_Context* ctx = camera.ctx();
    SAL_CameraDefinition& d = camera.def();
    d.SensorBitDepth.value = c.depth;
    d.Height.value = 100;
    float bound = 0.0f;
    ASSERT_EQ(camera.slots().GetSensorLinePeriod_Min(ctx, &bound), GC_ERR_SUCCESS);
    EXPECT_NEAR(bound, c.depth == 12 ? 4.5 : 2.0, 1e-5);
    ASSERT_EQ(camera.slots().GetSensorLinePeriod_Max(ctx, &bound), GC_ERR_SUCCESS);
    EXPECT_NEAR(bound, c.depth == 12 ? 25.5 : 11.333333, 1e-5);
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(2, [&] { r = camera.slots().SetSensorLinePeriod(ctx, c.period_us); });
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(log.find("SAL_GMAX3265_SetSensorLinePeriod Warning") != std::string::npos, c.warning)
        << log;
    EXPECT_EQ(ctx->sensor_register_value_bits, 8u);
    if (c.code != GC_ERR_SUCCESS) {
      EXPECT_NE(log.find("SAL_GMAX3265_SetSensorLinePeriod ERROR: Line period"), std::string::npos)
          << log;
      EXPECT_TRUE(camera.chip().writes().empty());
      continue;
    }
    EXPECT_EQ(camera.chip().writes().front(), (GmaxChip::RegWrite{160, c.ticks, 16}));
    EXPECT_EQ(camera.chip().Wide(160), c.ticks);
    const double clk = c.depth == 12 ? 0.0125 : 0.011111111;
    const double f = c.depth == 12 ? 2 : 1;
    EXPECT_NEAR(d.SensorLinePeriod.value, f * c.ticks * clk, 1e-4);
    EXPECT_NEAR(d.PreciseFOT.value, clk * 6 * c.ticks, 1e-4);
    EXPECT_FALSE(camera.cam().WritesTo(SAL_GMAX3265_REG_EXPOSURE).empty());  // re-applied
  }
}

// A line length whose read-back fails is answered, and the sensor gets the
// line length of the stored period back; the retry takes the new one.
TEST(Gmax3265LinePeriod, AFailedReadBackGivesTheSensorTheStoredLineBack) {
  Gmax3265Camera camera;
  SAL_Context* ctx = camera.ctx();
  SAL_CameraDefinition& d = camera.def();
  d.SensorBitDepth.value = 10;
  float bound = 0.0f;
  ASSERT_EQ(camera.slots().GetSensorLinePeriod_Min(ctx, &bound), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.slots().GetSensorLinePeriod_Max(ctx, &bound), GC_ERR_SUCCESS);
  cmv_test::Quiet quiet;
  ASSERT_EQ(camera.slots().SetSensorLinePeriod(ctx, 3.0f), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.chip().Wide(160), 268u);
  const float stored = d.SensorLinePeriod.value;
  camera.chip().FailNextSensorRead(160);
  EXPECT_NE(camera.slots().SetSensorLinePeriod(ctx, 6.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().Wide(160), 268u);
  EXPECT_EQ(d.SensorLinePeriod.value, stored);

  ASSERT_EQ(camera.slots().SetSensorLinePeriod(ctx, 6.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().Wide(160), 540u);  // 540.00005 ticks
}

// ---------------------------------------------------------------------------
// Exposure

// The time counts in whole microseconds: E = t x 250 - 2993 (10 bits) or
// - 7979 (12 bits) into register 66, X = F + 4980 (11082) - E into 67, or 0
// when negative, with F = Height x line period x 250. Below the minimum (17
// or 42 us) the time is raised with a warning; above the maximum it is
// refused and nothing is written.
TEST(Gmax3265Exposure, WordsCountWholeMicroseconds) {
  struct Case {
    uint32_t depth;
    uint32_t height;
    float time_us;
    int32_t code;
    uint32_t e;
    uint32_t x;
    float stored;
    uint32_t lines;
  };
  constexpr float kLine = 2.0f;  // F = height x 500
  const Case cases[] = {
      {10, 1000, 17.9f, GC_ERR_SUCCESS, 17 * 250 - 2993, 500000 + 4980 - 1257, 17.9f, 1024},
      {12, 1000, 17.9f, GC_ERR_SUCCESS, 42 * 250 - 7979, 500000 + 11082 - 2521, 42.0f, 1029},
      {10, 1000, 100.5f, GC_ERR_SUCCESS, 22007, 500000 + 4980 - 22007, 100.5f, 1024},
      {10, 10, 1000.0f, GC_ERR_SUCCESS, 247007, 0, 1000.0f, 34},  // X below 0
      {10, 1000, 2000000.0f, GC_ERR_INVALID_VALUE, 0, 0, 0.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " bits, " << c.time_us << " us");
    Gmax3265Camera camera;
    SAL_CameraDefinition& d = camera.def();
    d.SensorBitDepth.value = c.depth;
    d.Height.value = c.height;
    d.SensorLinePeriod.value = kLine;
    d.ExposureTime.max = 1000000.0f;
    d.ExposureTime.value = 0.0f;
    d.LinesPerFrame.value = 0;
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(2, [&] { r = camera.slots().SetExposureTime(camera.ctx(), c.time_us); });
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(log.find("SAL_GMAX3265_SetExposureTime Warning: Exposure time is limited by min") !=
                  std::string::npos,
              c.stored != c.time_us && c.code == GC_ERR_SUCCESS)
        << log;
    EXPECT_FLOAT_EQ(d.ExposureTime.min, c.depth == 12 ? 42.0f : 17.0f);
    if (c.code != GC_ERR_SUCCESS) {
      EXPECT_TRUE(camera.cam().WritesTo(SAL_GMAX3265_REG_EXPOSURE).empty());
      EXPECT_TRUE(camera.cam().WritesTo(SAL_GMAX3265_REG_FRAME_REST).empty());
      EXPECT_EQ(d.ExposureTime.value, 0.0f);
      continue;
    }
    EXPECT_EQ(camera.cam().WritesTo(SAL_GMAX3265_REG_EXPOSURE), std::vector<uint32_t>{c.e});
    EXPECT_EQ(camera.cam().WritesTo(SAL_GMAX3265_REG_FRAME_REST), std::vector<uint32_t>{c.x});
    EXPECT_FLOAT_EQ(d.ExposureTime.value, c.stored);
    EXPECT_EQ(d.LinesPerFrame.value, c.lines);
  }
}

// When register 67 refuses the frame of a new exposure, register 66 gets
// the word of the exposure in force back and the stored exposure stays;
// the retry writes both.
TEST(Gmax3265Exposure, ARefusedFrameWordGivesTheExposureWordBack) {
  Gmax3265Camera camera;
  SAL_CameraDefinition& d = camera.def();
  d.SensorBitDepth.value = 10;
  d.Height.value = 1000;
  d.SensorLinePeriod.value = 2.0f;
  d.ExposureTime.max = 1000000.0f;
  ASSERT_EQ(camera.slots().SetExposureTime(camera.ctx(), 100.5f), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.cam().Reg(SAL_GMAX3265_REG_EXPOSURE), 22007u);
  camera.cam().board().FailNext(sal_common_test::kUnit, SAL_GMAX3265_REG_FRAME_REST,
                                fakehw::Board::Access::kWrite);
  {
    cmv_test::Quiet quiet;
    EXPECT_NE(camera.slots().SetExposureTime(camera.ctx(), 200.0f), GC_ERR_SUCCESS);
  }
  EXPECT_EQ(camera.cam().Reg(SAL_GMAX3265_REG_EXPOSURE), 22007u);
  EXPECT_EQ(camera.cam().Reg(SAL_GMAX3265_REG_FRAME_REST), 500000u + 4980 - 22007);
  EXPECT_FLOAT_EQ(d.ExposureTime.value, 100.5f);

  ASSERT_EQ(camera.slots().SetExposureTime(camera.ctx(), 200.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.cam().Reg(SAL_GMAX3265_REG_EXPOSURE), 200u * 250 - 2993);
  EXPECT_EQ(camera.cam().Reg(SAL_GMAX3265_REG_FRAME_REST), 500000u + 4980 - (200 * 250 - 2993));
}

// ---------------------------------------------------------------------------
// Gain

// The gain of a code n of register 181 (coarse n >> 1 in bits 0-3, half step
// in bit 5): (0.5 coarse + 0.25 half + 0.75) / 1.25, in dB.
double GainDbOfCode(uint32_t n) {
  return 20.0 * std::log10((0.5 * (n >> 1) + 0.25 * (n & 1) + 0.75) / 1.25);
}

// At 12 bits every code read back as a gain and written again gives the
// same code, the register's other bits kept; the gain range is that of
// codes 0 and 31.
TEST(Gmax3265Gain, EveryCodeRoundTrips) {
  Gmax3265Camera camera;
  SAL_Context* ctx = camera.ctx();
  camera.def().SensorBitDepth.value = 12;
  ASSERT_EQ(camera.slots().SetGainSelector(ctx, 1), GC_ERR_SUCCESS);
  EXPECT_NEAR(camera.def().Gain.min, GainDbOfCode(0), 1e-4);   // -4.44 dB
  EXPECT_NEAR(camera.def().Gain.max, GainDbOfCode(31), 1e-4);  // 16.65 dB
  constexpr uint32_t kOtherBits = 0xD0;                        // bits 4, 6 and 7
  for (uint32_t n = 0; n < 32; ++n) {
    SCOPED_TRACE(n);
    const uint32_t word = kOtherBits | (n >> 1) | ((n & 1) << 5);
    camera.chip().SetReg(181, word);
    float db = 0.0f;
    ASSERT_EQ(camera.slots().GetGain(ctx, &db), GC_ERR_SUCCESS);
    EXPECT_NEAR(db, GainDbOfCode(n), 1e-4);
    camera.chip().SetReg(181, kOtherBits | ((31 - n) >> 1));  // another code
    ASSERT_EQ(camera.slots().SetGain(ctx, db), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.chip().Reg(181), word);
    EXPECT_NEAR(camera.def().Gain.value, GainDbOfCode(n), 1e-4);
    EXPECT_NEAR(ctx->analog_gain_db, GainDbOfCode(n), 1e-4);
  }
}

// At 10 bits the analog gain is fixed at 0 dB (code 2); a gain outside the
// range is held to it; the digital selector has its own range and any other
// selector is not implemented.
TEST(Gmax3265Gain, RangeFollowsTheBitDepthAndSelector) {
  Gmax3265Camera camera;
  SAL_Context* ctx = camera.ctx();
  SAL_CameraDefinition& d = camera.def();
  d.SensorBitDepth.value = 10;
  ASSERT_EQ(camera.slots().SetGainSelector(ctx, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(d.Gain.min, 0.0f);
  EXPECT_EQ(d.Gain.max, 0.0f);
  ASSERT_EQ(camera.slots().SetGain(ctx, 6.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().Reg(181), 1u);  // coarse 1, no half step

  d.SensorBitDepth.value = 12;
  ASSERT_EQ(camera.slots().SetGainSelector(ctx, 1), GC_ERR_SUCCESS);
  ASSERT_EQ(camera.slots().SetGain(ctx, 40.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().Reg(181), 15u | (1u << 5));  // code 31
  ASSERT_EQ(camera.slots().SetGain(ctx, -40.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().Reg(181), 0u);

  ASSERT_EQ(camera.slots().SetGainSelector(ctx, 2), GC_ERR_SUCCESS);
  EXPECT_NEAR(d.Gain.min, 20.0 * std::log10(std::pow(2.0, -19)), 1e-3);
  EXPECT_NEAR(d.Gain.max, 20.0 * std::log10(32.0), 1e-3);
  EXPECT_EQ(camera.slots().SetGainSelector(ctx, 3), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(d.GainSelector.value, 2u);
}

// ---------------------------------------------------------------------------
// Bit depth

// A bit-depth change stops the sensor, clocks it for the new width (60 MHz
// at 12 bits, 50 at 10), restarts it with the channels of the width (28 or
// 56), refreshes the exposure minimum and re-applies the exposure, and sets
// camera register 77 (141 or 124). Other depths are refused.
TEST(Gmax3265BitDepth, TheSensorIsReclockedAndRestarted) {
  struct Case {
    uint32_t depth;
    double mhz;
    uint32_t channels;
    uint32_t channel_mode;
    float exposure_min;
    uint32_t setup;
  };
  const Case cases[] = {{10, 50.0, 56, 0, 17.0f, 124}, {12, 60.0, 28, 1, 42.0f, 141}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    Gmax3265Camera camera;
    ASSERT_EQ(camera.Initialize(), GC_ERR_SUCCESS);
    camera.chip().ClearLog();
    const int trainings = camera.chip().trainings();
    cmv_test::Quiet quiet;
    ASSERT_EQ(camera.slots().SetSensorBitDepth(camera.ctx(), c.depth), GC_ERR_SUCCESS);
    const std::vector<uint32_t> config = camera.chip().config_words();
    ASSERT_FALSE(config.empty());
    EXPECT_EQ(config.front(), 0u);
    EXPECT_GT(camera.chip().trainings(), trainings);
    EXPECT_TRUE(camera.chip().running());
    EXPECT_EQ(GmaxChip::Config::Of(config.back()).channel_mode, c.channel_mode);
    EXPECT_EQ(GmaxChip::Config::Of(config.back()).bit_depth_code, c.depth == 12 ? 2u : 1u);
    EXPECT_EQ(camera.def().SensorOutputChannelCount.value, c.channels);
    EXPECT_NEAR(camera.clock_port().OutputMhz(0, 250.0), c.mhz, 0.01);
    EXPECT_NEAR(camera.clock_port().OutputMhz(2, 250.0), c.mhz, 0.01);
    EXPECT_FLOAT_EQ(camera.def().ExposureTime.min, c.exposure_min);
    EXPECT_EQ(camera.cam().Reg(SAL_GMAX3265_REG_SENSOR_SETUP), c.setup);
  }
  Gmax3265Camera camera;
  cmv_test::Quiet quiet;
  EXPECT_EQ(camera.slots().SetSensorBitDepth(camera.ctx(), 8), GC_ERR_INVALID_VALUE);
  EXPECT_TRUE(camera.chip().config_words().empty());
}

// A bit depth the sensor did not start with (its stop, clocks or start
// refused) is answered and not kept: the depth and the channel count stay
// what the sensor ran with; the retry reclocks and starts it.
TEST(Gmax3265BitDepth, ADepthTheSensorDidNotStartWithIsNotKept) {
  struct Case {
    const char* what;
    uint32_t reg;  // the camera register whose write is refused
    int skip;      // its writes that pass before
  };
  const Case cases[] = {{"stop", SAL_GMAX_REG_CONFIG, 0},
                        {"start", SAL_GMAX_REG_CONFIG, 1},
                        {"clocks", kClockCommandRegister, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gmax3265Camera camera;
    ASSERT_EQ(camera.Initialize(), GC_ERR_SUCCESS);
    SAL_CameraDefinition& d = camera.def();
    const uint32_t depth = d.SensorBitDepth.value;
    const uint32_t channels = d.SensorOutputChannelCount.value;
    const uint32_t other = depth == 12 ? 10 : 12;
    camera.cam().board().FailAfter(sal_common_test::kUnit, c.reg, fakehw::Board::Access::kWrite,
                                   c.skip);
    cmv_test::Quiet quiet;
    EXPECT_NE(camera.slots().SetSensorBitDepth(camera.ctx(), other), GC_ERR_SUCCESS);
    EXPECT_EQ(d.SensorBitDepth.value, depth);
    EXPECT_EQ(d.SensorOutputChannelCount.value, channels);

    ASSERT_EQ(camera.slots().SetSensorBitDepth(camera.ctx(), other), GC_ERR_SUCCESS);
    EXPECT_EQ(d.SensorBitDepth.value, other);
    EXPECT_EQ(d.SensorOutputChannelCount.value, other == 12 ? 28u : 56u);
    EXPECT_TRUE(camera.chip().running());
  }
}

// With sensor initialisation disabled Initialize neither stops, clocks,
// powers nor starts the sensor (its last step, the 0 dB gain, is the one
// sensor write), and a bit-depth change stores the depth and leaves the
// sensor and its clocks alone.
TEST(Gmax3265BitDepth, WithInitDisabledTheSensorIsLeftAlone) {
  Gmax3265Camera camera;
  camera.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(camera.Initialize(), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().writes(), (std::vector<GmaxChip::RegWrite>{{181, 1}}));
  EXPECT_TRUE(camera.cam().WritesTo(kPowerRegister).empty());
  camera.chip().ClearLog();
  cmv_test::Quiet quiet;
  ASSERT_EQ(camera.slots().SetSensorBitDepth(camera.ctx(), 10), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.def().SensorBitDepth.value, 10u);
  EXPECT_TRUE(camera.chip().config_words().empty());
  EXPECT_TRUE(camera.chip().writes().empty());
  EXPECT_TRUE(camera.clock_port().entries().empty());
}

// ---------------------------------------------------------------------------
// Test pattern

// With the sensor's generator, Off and the ramp clear and set bit 0 of
// register 1 (the other bits kept); other patterns are refused with -1003
// and nothing written.
TEST(Gmax3265TestPattern, TheRampIsBitZeroOfRegisterOne) {
  Gmax3265Camera camera;
  SAL_Context* ctx = camera.ctx();
  cmv_test::Quiet quiet;
  ASSERT_EQ(camera.slots().SetTestPatternGeneratorSelector(ctx, 0), GC_ERR_SUCCESS);
  camera.chip().SetReg(1, 12);
  ASSERT_EQ(camera.slots().SetTestPattern(ctx, 3), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().Reg(1), 13u);
  EXPECT_EQ(ctx->sensor_test_pattern, 3u);
  ASSERT_EQ(camera.slots().SetTestPattern(ctx, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().Reg(1), 12u);
  EXPECT_EQ(camera.def().TestPattern.value, 0u);

  camera.chip().ClearLog();
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(4, [&] { r = camera.slots().SetTestPattern(ctx, 5); });
  EXPECT_EQ(r, GC_ERR_NOT_IMPLEMENTED);
  EXPECT_NE(log.find("SAL_GMAX3265_SetTestPattern - ERROR: unsupported test pattern 5\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(camera.chip().writes().empty());
}

// ---------------------------------------------------------------------------
// Initialize

// The power-up words of register 76 for the first rail (DAC 0, channel 1,
// calculator 1) at a voltage.
uint32_t FirstRailWord(double volts) {
  double dac_volts = 0.0;
  uint32_t code = 0;
  EXPECT_TRUE(SAL_CMV_PowerStageVoltage(1, volts, &dac_volts));
  EXPECT_TRUE(SAL_CMV_PowerStageDacCode(0, dac_volts, &code));
  return code | 0x10000u | (1u << 17) | (1u << 27);
}

// Initialize leaves region 0 as the whole image and the other regions at
// the smallest height, 28 channels at the model's 12 bits and the 12-bit
// gain range, and starts the sensor. Models 1987 and 1988 power the first
// rail at 1.7 V instead of 1.5 V and set register 236 to 208 after the
// start; the context's power-up table is the 1.5 V one on every model.
TEST(Gmax3265Initialize, ModelsWithTheHighRailPowerAndTrimTheSensor) {
  struct Case {
    uint32_t model;
    double rail_volts;
    uint32_t register_236;
  };
  for (const Case& c : {Case{858, 1.5, 160}, Case{1987, 1.7, 208}, Case{1988, 1.7, 208}}) {
    SCOPED_TRACE(c.model);
    Gmax3265Camera camera(c.model);
    ASSERT_EQ(camera.Initialize(), GC_ERR_SUCCESS);
    const SAL_CameraDefinition& d = camera.def();
    SAL_Context* ctx = camera.ctx();
    EXPECT_TRUE(camera.chip().running());
    EXPECT_EQ(camera.chip().Reg(236), c.register_236);
    const std::vector<uint32_t> power = camera.cam().WritesTo(kPowerRegister);
    ASSERT_EQ(power.size(), SAL_GMAX3265_POWER_UP_STEPS);
    EXPECT_EQ(power[0], 0u);
    EXPECT_EQ(power[1], FirstRailWord(c.rail_volts));
    EXPECT_EQ(ctx->power_stage_table, static_cast<const void*>(SAL_GMAX3265_PowerUp));
    EXPECT_EQ(ctx->power_stage_table_size, 400u);

    EXPECT_EQ(d.SensorBitDepth.value, 12u);
    EXPECT_EQ(d.SensorOutputChannelCount.value, 28u);
    EXPECT_EQ(ctx->regions[0].mode, 1u);
    EXPECT_EQ(ctx->regions[0].height, d.SensorHeight.value);
    EXPECT_EQ(ctx->regions[0].offset_y, 0u);
    for (uint32_t k = 1; k < kRegions; ++k) EXPECT_EQ(ctx->regions[k].height, d.Height.min) << k;
    EXPECT_EQ(d.Height.value, d.SensorHeight.value);
    EXPECT_EQ(camera.cam().Reg(kLinesRegister), d.SensorHeight.value + 14);
    EXPECT_NEAR(d.SensorLinePeriod.value, 4.5, 1e-5);
    EXPECT_EQ(d.GainSelector.value, 1u);
    EXPECT_NEAR(d.Gain.min, GainDbOfCode(0), 1e-4);
    EXPECT_NEAR(d.Gain.max, GainDbOfCode(31), 1e-4);
    EXPECT_EQ(camera.chip().Reg(181), 1u);  // 0 dB
    EXPECT_EQ(ctx->sensor_register_addr_max, 256u);
    EXPECT_EQ(ctx->sensor_register_init_table_size, 20u * 36u);  // the rows given
  }
}

// The 1.5 V and 1.7 V tables differ only in the first rail; row 0 switches
// everything off, the other rows program and enable their rail at once.
TEST(Gmax3265Initialize, PowerTablesDifferOnlyInTheFirstRail) {
  struct Row {
    uint32_t dac_select, dac_addr, dac_channel, calculator;
    double volts;
  };
  const Row rows[] = {{0, 0, 1, 1, 1.5}, {3, 0, 0, 6, 3.6}, {3, 0, 1, 6, 3.8},
                      {3, 0, 2, 4, 1.3}, {3, 0, 3, 4, 0.0}, {3, 0, 4, 4, 0.7},
                      {3, 0, 5, 4, 4.2}, {3, 0, 6, 4, 1.3}, {3, 0, 7, 4, 0.0}};
  for (const PowerStageStep* table : {SAL_GMAX3265_PowerUp, SAL_GMAX3265_PowerUpHighRail}) {
    const PowerStageStep& off = table[0];
    EXPECT_EQ(off.ldac, 0u);
    EXPECT_EQ(off.power_enable, 0u);
    for (uint32_t i = 1; i < SAL_GMAX3265_POWER_UP_STEPS; ++i) {
      SCOPED_TRACE(i);
      const PowerStageStep& s = table[i];
      const Row& want = rows[i - 1];
      EXPECT_EQ(s.dac_select, want.dac_select);
      EXPECT_EQ(s.dac_addr, want.dac_addr);
      EXPECT_EQ(s.dac_channel, want.dac_channel);
      EXPECT_EQ(s.voltage_calculator, want.calculator);
      if (i != 1) {
        EXPECT_DOUBLE_EQ(s.voltage, want.volts);
      }
      EXPECT_EQ(s.ldac, 1u);
      EXPECT_EQ(s.power_enable, 1u);
      EXPECT_EQ(s.delay_ms, 0u);
    }
  }
  EXPECT_DOUBLE_EQ(SAL_GMAX3265_PowerUp[1].voltage, 1.5);
  EXPECT_DOUBLE_EQ(SAL_GMAX3265_PowerUpHighRail[1].voltage, 1.7);
}

}  // namespace
}  // namespace test_gmax3265_test
