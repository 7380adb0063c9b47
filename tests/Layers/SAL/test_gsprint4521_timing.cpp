// The GSPRINT45xx timing and gain handlers on a kit board with the kit's
// GMAX chip in the GSPRINT dialect behind the sensor interface, the context
// built by the product's model selects: the gain tables and the nearest
// candidate, the gain register rows a walk across the gain range writes,
// the refusal during acquisition, the digital gain's range, the exposure and
// frame words, the line length and the camera logic's dead time, the height
// register, the centred vertical offset and the binning change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GSPRINT4521_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/gmax_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_gsprint4521_timing_test {
namespace {

using fakehw::GmaxChip;

// Models of each sensor type: mono and colour.
constexpr uint32_t kMono57 = 1433;
constexpr uint32_t kColour57 = 1432;
constexpr uint32_t kMono58 = 1557;
constexpr uint32_t kMono73 = 1878;

// The system's pixel formats of the cameras (layout 0x37): mono 8 bits,
// 12 bits packed (12 bits a pixel) and 16 bits.
constexpr uint32_t kMono8 = 0x80370008;
constexpr uint32_t kMono12Packed = 0x8137000C;
constexpr uint32_t kMono16 = 0x80370010;

// Firmware with and without feature 8 (the camera logic's pixel-format tag).
uint32_t WithFeature8(DAL_Context*, uint32_t mask) { return (mask & 8) != 0 ? 1 : 0; }
uint32_t WithoutFeature8(DAL_Context*, uint32_t) { return 0; }

// A GSPRINT45xx camera of a model of the device table on a kit board: the
// kit's GMAX chip in the model's dialect (its link trains only with the
// sensor's logic and clock on), an idle transport and a stopped stream; the
// product's select of the row builds the context, the sensor register
// window is the one Initialize opens; the operation timer is armed on the
// virtual clock.
class GsprintCamera {
 public:
  explicit GsprintCamera(uint32_t model_id, bool feature8 = true,
                         std::map<uint32_t, uint16_t> registers = {})
      : row_(FindCameraDeviceDefinition(model_id)), cam_(cmv_test::AttributesOf(row_)) {
    EXPECT_NE(row_, nullptr) << model_id;
    cam_.board().AttachClock(&clock_);
    fakehw::PcieModelData data;
    std::string why;
    EXPECT_TRUE(fakehw::FindPcieModelData(model_id, &data, &why)) << why;
    GmaxChip::Options options = fakehw::PcieKitGmaxOptions(data);
    options.registers = std::move(registers);
    chip_ = fakehw::InstallGmaxChip(cam_.board(), sal_common_test::kUnit, options);
    DAL_Context* dal = cam_.dal();
    dal->handlers.HasCapability = feature8 ? &WithFeature8 : &WithoutFeature8;
    dal->handlers.DataStreamGetInfo = &cmv_test::TransportIdle;
    dal->handlers.SetActualHeaderSize = &cmv_test::StoreHeaderSize;
    dal->handlers.SetActualImageSize = &cmv_test::StoreImageSize;
    cam_.SetReg(SAL_REG_STREAM_CONTROL, 1);
    if (row_ != nullptr) row_->FillSalHandlers(ctx());
    SAL_Context* c = ctx();
    c->sensor_register_addr_min = 0;
    c->sensor_register_addr_max = SAL_GSPRINT4521_ADDRESS_MAX;
    c->sensor_register_value_min = 0;
    c->sensor_register_value_max = SAL_GSPRINT4521_VALUE_MAX;
    c->sensor_register_value_bits = 16;
    TimeoutTimer_Start(&timer_, 5000);
    c->op_timer = &timer_;
  }
  GsprintCamera(const GsprintCamera&) = delete;
  GsprintCamera& operator=(const GsprintCamera&) = delete;

  // Binning (both directions) and bit depth as the camera holds them.
  void Mode(uint32_t binning, uint32_t bit_depth) {
    def().BinningHorizontal.value = binning;
    def().BinningVertical.value = binning;
    def().SensorBitDepth.value = bit_depth;
  }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  SAL_Handlers& slots() { return cam_.slots(); }
  sal_common_test::BoardCamera& cam() { return cam_; }
  GmaxChip& chip() { return *chip_; }
  uint32_t type() const { return row_ != nullptr ? row_->attributes.sensor_type : 0; }

 private:
  const CameraDeviceDefinition* row_;
  fakehw::VirtualClock clock_;
  sal_common_test::BoardCamera cam_;
  std::shared_ptr<GmaxChip> chip_;
  TimeoutTimer timer_{};
};

float Db(double linear) { return SAL_LinearToDecibel(linear); }

// ---------------------------------------------------------------------------
// Gain tables

// Rows as the sensor's gain table gives them.
TEST(GsprintGainTables, ShippedRowsMatchTheSensorsTable) {
  const SAL_GSPRINT4521_GainRegisters typed[] = {
      {57, 1, 12, 0, 1, 3, 10, 30, 20, 10}, {57, 1, 8, 2, 2, 3, 0, 45, 6, 17},
      {57, 2, 12, 2, 0, 2, 8, 44, 25, 11},  {57, 2, 10, 3, 1, 2, 0, 28, 25, 13},
      {73, 1, 12, 2, 2, 3, 16, 48, 10, 0},  {73, 2, 10, 0, 0, 3, 0, 37, 10, 0},
      {58, 1, 10, 0, 1, 3, 0, 18, 20, 0},   {58, 2, 12, 2, 0, 2, 8, 38, 25, 0},
      {58, 2, 8, 3, 1, 2, 0, 36, 25, 0},
  };
  for (const auto& t : typed) {
    const SAL_GSPRINT4521_GainRegisters got =
        SAL_GSPRINT4521_GainRegistersOf(t.sensor_type, t.binning, t.bit_depth, t.index);
    SCOPED_TRACE(testing::Message() << t.sensor_type << "/" << t.binning << "/" << t.bit_depth
                                    << "/" << t.index);
    EXPECT_EQ(got.r20, t.r20);
    EXPECT_EQ(got.r21, t.r21);
    EXPECT_EQ(got.r22, t.r22);
    EXPECT_EQ(got.r89, t.r89);
    EXPECT_EQ(got.r82, t.r82);
    EXPECT_EQ(got.r86, t.r86);
  }
  const struct {
    uint32_t type, binning;
    double gains[4];
  } candidates[] = {{57, 1, {1.0, 1.3, 2.0, 4.2}}, {57, 2, {1.0, 1.4, 2.0, 3.0}},
                    {73, 1, {1.0, 1.2, 1.6, 3.9}}, {73, 2, {1.0, 1.3, 1.9, 2.8}},
                    {58, 1, {1.0, 1.5, 2.0, 4.0}}, {58, 2, {1.0, 1.3, 2.0, 3.0}}};
  for (const auto& c : candidates) {
    for (uint32_t i = 0; i < 4; ++i) {
      const SAL_GSPRINT4521_GainChoice got =
          SAL_GSPRINT4521_ChooseGain(c.type, c.binning, c.gains[i]);
      EXPECT_EQ(got.index, i) << c.type << "/" << c.binning;
      EXPECT_DOUBLE_EQ(got.gain, c.gains[i]) << c.type << "/" << c.binning;
    }
  }
}

// Every (type, binning, depth, index) has its row once; the fields fit their
// 6-bit places and register 86 is used on type 57 only.
TEST(GsprintGainTables, EveryKeyHasOneRow) {
  std::set<std::vector<uint32_t>> keys;
  for (const SAL_GSPRINT4521_GainRegisters& row : SAL_GSPRINT4521_GainRows) {
    EXPECT_TRUE(keys.insert({row.sensor_type, row.binning, row.bit_depth, row.index}).second);
    EXPECT_LE(row.r89, 0x3Fu);
    EXPECT_LE(row.r82, 0x3Fu);
    EXPECT_LE(row.r86, 0x3Fu);
    if (row.sensor_type != SAL_GSPRINT4521_SENSOR_TYPE_57) {
      EXPECT_EQ(row.r86, 0u);
    }
  }
  for (uint32_t type : {57u, 58u, 73u}) {
    for (uint32_t binning : {1u, 2u}) {
      for (uint32_t depth : {8u, 10u, 12u}) {
        for (uint32_t index = 0; index < 4; ++index) {
          EXPECT_EQ(keys.count({type, binning, depth, index}), 1u)
              << type << "/" << binning << "/" << depth << "/" << index;
        }
      }
    }
  }
  // A key without a row gives zeros.
  const SAL_GSPRINT4521_GainRegisters none = SAL_GSPRINT4521_GainRegistersOf(57, 1, 14, 0);
  EXPECT_EQ(none.r20 + none.r21 + none.r22 + none.r89 + none.r82 + none.r86, 0u);
}

TEST(GsprintGainTables, TheNearestCandidateWinsAndTheEarlierOnATie) {
  const struct {
    uint32_t type, binning;
    double linear;
    uint32_t index;
    double gain;
  } cases[] = {
      {57, 1, SAL_DecibelToLinear(9.0), 2, 2.0},   // 2.818: 4.2 lies farther
      {57, 1, SAL_DecibelToLinear(10.0), 3, 4.2},  // 3.162
      {57, 2, 2.5, 2, 2.0},                        // 2.0 and 3.0 equally near
      {58, 1, 1.25, 0, 1.0},                       // 1.0 and 1.5 equally near
      {73, 2, 2.3, 2, 1.9},
      {57, 1, 8.3, 3, 4.2},                        // 4.1 away: below the start distance
      {57, 1, 8.5, 0, 0.0},                        // 4.3 away from every candidate
      {57, 3, 2.0, 0, 0.0},                        // no candidates at this binning
      {59, 1, 2.0, 0, 0.0},                        // nor for this type
  };
  for (const auto& c : cases) {
    const SAL_GSPRINT4521_GainChoice got = SAL_GSPRINT4521_ChooseGain(c.type, c.binning, c.linear);
    EXPECT_EQ(got.index, c.index) << c.type << "/" << c.binning << " " << c.linear;
    EXPECT_DOUBLE_EQ(got.gain, c.gain) << c.type << "/" << c.binning << " " << c.linear;
  }
}

// ---------------------------------------------------------------------------
// Gain on the camera

TEST(GsprintGain, TheSelectorSetsTheRangeOfTheSensorAndBinning) {
  const struct {
    uint32_t model, binning, selector;
    float min, max;
  } cases[] = {
      {kMono57, 1, 1, 0.0f, Db(4.2)}, {kMono57, 2, 0, 0.0f, Db(3.0)},
      {kMono58, 1, 1, 0.0f, Db(4.0)}, {kMono58, 2, 1, 0.0f, Db(3.0)},
      {kMono73, 1, 0, 0.0f, Db(3.9)}, {kMono73, 2, 1, 0.0f, Db(2.8)},
      {kMono57, 1, 2, Db(std::ldexp(1.0, -19)), Db(32.0)},
  };
  for (const auto& c : cases) {
    GsprintCamera camera(c.model);
    camera.Mode(c.binning, 12);
    ASSERT_EQ(SAL_GSPRINT4521_SetGainSelector(camera.ctx(), c.selector), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.def().GainSelector.value, c.selector);
    EXPECT_FLOAT_EQ(camera.def().Gain.min, c.min) << c.model << "/" << c.binning;
    EXPECT_FLOAT_EQ(camera.def().Gain.max, c.max) << c.model << "/" << c.binning;
  }
  GsprintCamera camera(kMono57);
  camera.def().GainSelector.value = 1;
  EXPECT_EQ(SAL_GSPRINT4521_SetGainSelector(camera.ctx(), 3), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(camera.def().GainSelector.value, 1u);
}

// The bits around the gain fields of registers 89, 82 and 86 at power-up;
// a gain write must keep them.
constexpr uint16_t kAround89 = 0xA5C0;
constexpr uint16_t kAround82 = 0x5A40;
constexpr uint16_t kAround86 = 0xF03F;

// For every sensor type, binning and bit depth, a walk from the lowest to
// the highest gain reaches every gain index, in order, and each step leaves
// the index's register row in the sensor.
TEST(GsprintGain, AWalkAcrossTheRangeWritesTheRowOfEachIndex) {
  cmv_test::Quiet quiet;
  for (uint32_t model : {kMono57, kMono58, kMono73}) {
    for (uint32_t binning : {1u, 2u}) {
      for (uint32_t depth : {8u, 10u, 12u}) {
        GsprintCamera camera(model, true, {{89, kAround89}, {82, kAround82}, {86, kAround86}});
        const uint32_t type = camera.type();
        SCOPED_TRACE(testing::Message() << "type " << type << " binning " << binning << " depth "
                                        << depth);
        camera.Mode(binning, depth);
        ASSERT_EQ(camera.slots().SetGainSelector(camera.ctx(), 1), GC_ERR_SUCCESS);
        const float max = camera.def().Gain.max;
        std::vector<uint32_t> reached;
        for (float db = 0.0f; db <= max + 0.25f; db += 0.25f) {
          ASSERT_EQ(camera.slots().SetGain(camera.ctx(), db), GC_ERR_SUCCESS) << db;
          // The gain read back is a candidate's; its index names the row.
          uint32_t index = 4;
          for (const SAL_GSPRINT4521_GainCandidate& c : SAL_GSPRINT4521_GainCandidates) {
            if (c.sensor_type == type && c.binning == binning &&
                std::fabs(Db(c.gain) - camera.def().Gain.value) < 1e-4f) {
              index = c.index;
            }
          }
          ASSERT_LT(index, 4u) << db << " read back as " << camera.def().Gain.value;
          if (reached.empty() || reached.back() != index) reached.push_back(index);
          const SAL_GSPRINT4521_GainRegisters row =
              SAL_GSPRINT4521_GainRegistersOf(type, binning, depth, index);
          const GmaxChip& chip = camera.chip();
          EXPECT_EQ(chip.Reg(20), row.r20) << db;
          EXPECT_EQ(chip.Reg(21), row.r21) << db;
          EXPECT_EQ(chip.Reg(22), row.r22) << db;
          EXPECT_EQ(chip.Reg(89), (kAround89 & ~0x3Fu) | row.r89) << db;
          EXPECT_EQ(chip.Reg(82), (kAround82 & ~0x3Fu) | row.r82) << db;
          if (type == SAL_GSPRINT4521_SENSOR_TYPE_57) {
            EXPECT_EQ(chip.Reg(86), (kAround86 & ~0xFC0u) | (row.r86 << 6)) << db;
          } else {
            EXPECT_EQ(chip.Reg(86), kAround86) << db;
          }
        }
        EXPECT_EQ(reached, (std::vector<uint32_t>{0, 1, 2, 3}));
        if (type != SAL_GSPRINT4521_SENSOR_TYPE_57) {
          EXPECT_TRUE(camera.chip().ValuesWrittenTo(86).empty());
        }
      }
    }
  }
}

// Registers 20-22, 89, 82 and 86 go in with the sensor's clock and logic
// off; then the link trains again (clock and logic back on) and the gain
// reads back as the chosen candidate.
TEST(GsprintGain, RegistersGoInWithClockAndLogicOffThenTheLinkTrains) {
  cmv_test::Quiet quiet;
  GsprintCamera camera(kMono57);
  camera.Mode(1, 12);
  ASSERT_EQ(camera.slots().SetGainSelector(camera.ctx(), 1), GC_ERR_SUCCESS);
  const int trainings = camera.chip().trainings();
  ASSERT_EQ(camera.slots().SetGain(camera.ctx(), 9.0f), GC_ERR_SUCCESS);
  const std::vector<std::pair<uint32_t, uint32_t>> pairs = camera.chip().WrittenPairs();
  const std::vector<std::pair<uint32_t, uint32_t>> first(
      pairs.begin(), pairs.begin() + std::min<size_t>(pairs.size(), 8));
  // Index 2 of 57/1/12: 2, 3, 10, 44, 10, 10.
  EXPECT_EQ(first, (std::vector<std::pair<uint32_t, uint32_t>>{
                       {116, 0}, {1, 0}, {20, 2}, {21, 3}, {22, 10}, {89, 44}, {82, 10},
                       {86, 10u << 6}}));
  EXPECT_GT(camera.chip().trainings(), trainings);
  EXPECT_EQ(camera.chip().Reg(1), 1u);
  EXPECT_EQ(camera.chip().Reg(116), 3u);
  EXPECT_FLOAT_EQ(camera.ctx()->analog_gain_db, Db(2.0));
  EXPECT_FLOAT_EQ(camera.def().Gain.value, Db(2.0));
  // Above the range: held to the largest candidate.
  ASSERT_EQ(camera.slots().SetGain(camera.ctx(), 30.0f), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(camera.def().Gain.value, Db(4.2));
}

TEST(GsprintGain, TheAnalogGainIsRefusedDuringAcquisition) {
  GsprintCamera camera(kMono57);
  camera.Mode(1, 12);
  ASSERT_EQ(camera.slots().SetGainSelector(camera.ctx(), 1), GC_ERR_SUCCESS);
  camera.ctx()->analog_gain_db = 3.0f;
  camera.ctx()->acquisition_running = 1;
  const std::string log = kvtest::LoggedAt(0, [&] {
    EXPECT_EQ(camera.slots().SetGain(camera.ctx(), 9.0f), KVGC_ERR_CODE_10013);
  });
  EXPECT_NE(log.find("SAL_GSPRINT4521_SetGain ERROR: acquisition is running. Parameter is not "
                     "supported while acquisition is running.\n"),
            std::string::npos);
  EXPECT_TRUE(camera.chip().writes().empty());
  EXPECT_TRUE(camera.chip().config_words().empty());
  EXPECT_FLOAT_EQ(camera.ctx()->analog_gain_db, 3.0f);
  // The digital gain is the camera logic's and may change.
  ASSERT_EQ(camera.slots().SetGainSelector(camera.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.slots().SetGain(camera.ctx(), 6.0f), GC_ERR_SUCCESS);
  EXPECT_TRUE(camera.chip().writes().empty());
}

// The bit depth change re-writes the kept analog gain under the analog
// selector and gives the digital selector back.
TEST(GsprintGain, UpdateGainRewritesTheKeptGainAndRestoresTheSelector) {
  cmv_test::Quiet quiet;
  GsprintCamera camera(kMono58);
  camera.Mode(1, 10);
  ASSERT_EQ(camera.slots().SetGainSelector(camera.ctx(), 2), GC_ERR_SUCCESS);
  camera.ctx()->analog_gain_db = Db(1.5);
  ASSERT_EQ(SAL_GSPRINT4521_Update_Gain(camera.ctx()), GC_ERR_SUCCESS);
  // 58/1/10 index 1: 1, 2, 0, 28, 25.
  EXPECT_EQ(camera.chip().Reg(20), 1u);
  EXPECT_EQ(camera.chip().Reg(21), 2u);
  EXPECT_EQ(camera.chip().Reg(89) & 0x3Fu, 28u);
  EXPECT_EQ(camera.def().GainSelector.value, 2u);
  EXPECT_FLOAT_EQ(camera.def().Gain.max, Db(32.0));
}

// A kept gain the sensor refuses ends the update with the board's code and
// gives the chosen selector back; the retry writes the gain.
TEST(GsprintGain, ARefusedKeptGainGivesTheSelectorBack) {
  cmv_test::Quiet quiet;
  GsprintCamera camera(kMono58);
  camera.Mode(1, 10);
  ASSERT_EQ(camera.slots().SetGainSelector(camera.ctx(), 2), GC_ERR_SUCCESS);
  camera.ctx()->analog_gain_db = Db(1.5);
  camera.cam().board().FailNext(sal_common_test::kUnit, GmaxChip::kCommand,
                                fakehw::Board::Access::kWrite);
  EXPECT_EQ(SAL_GSPRINT4521_Update_Gain(camera.ctx()), GC_ERR_IO);
  EXPECT_EQ(camera.def().GainSelector.value, 2u);

  ASSERT_EQ(SAL_GSPRINT4521_Update_Gain(camera.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().Reg(20), 1u);
  EXPECT_EQ(camera.chip().Reg(21), 2u);
  EXPECT_EQ(camera.chip().Reg(89) & 0x3Fu, 28u);
  EXPECT_EQ(camera.def().GainSelector.value, 2u);
}

// Under the digital selector the gain is the camera logic's word of
// 2^-19 steps (register 56). A gain outside the range the camera reports is
// refused with the out-of-range code before anything is written: the word
// would otherwise saturate, or fall to a count of 0 (no image at all) that
// reads back as 0 dB. The range's own ends are taken.
TEST(GsprintGain, ADigitalGainOutsideTheReportedRangeIsRefused) {
  GsprintCamera camera(kMono57);
  camera.Mode(1, 12);
  ASSERT_EQ(camera.slots().SetGainSelector(camera.ctx(), 2), GC_ERR_SUCCESS);
  const float min = camera.def().Gain.min;
  const float max = camera.def().Gain.max;
  ASSERT_NEAR(min, Db(std::ldexp(1.0, -19)), 1e-3);
  ASSERT_NEAR(max, Db(32.0), 1e-3);
  ASSERT_EQ(camera.slots().SetGain(camera.ctx(), Db(2.0)), GC_ERR_SUCCESS);
  const uint32_t word = camera.cam().Reg(SAL_REG_DIGITAL_GAIN);
  ASSERT_NEAR(word, 2u << 19, 2);
  const size_t writes = camera.cam().WritesTo(SAL_REG_DIGITAL_GAIN).size();

  for (const float outside : {-1534.0f, min - 0.1f, max + 0.1f, 1e30f, -1e30f}) {
    const std::string log = kvtest::LoggedAt(4, [&] {
      EXPECT_EQ(camera.slots().SetGain(camera.ctx(), outside), GC_ERR_INVALID_VALUE) << outside;
    });
    EXPECT_NE(log.find("SAL_GSPRINT4521_SetGain error: out of range"), std::string::npos) << log;
    EXPECT_EQ(camera.cam().Reg(SAL_REG_DIGITAL_GAIN), word) << outside;
    EXPECT_EQ(camera.cam().WritesTo(SAL_REG_DIGITAL_GAIN).size(), writes) << outside;
    float now = 0.0f;
    ASSERT_EQ(camera.slots().GetGain(camera.ctx(), &now), GC_ERR_SUCCESS);
    EXPECT_NEAR(now, Db(2.0), 1e-3) << outside;
  }

  // The upper end: 32 times, the top of the 24-bit word (the float end lies
  // a hair below 32).
  ASSERT_EQ(camera.slots().SetGain(camera.ctx(), max), GC_ERR_SUCCESS);
  EXPECT_GE(camera.cam().Reg(SAL_REG_DIGITAL_GAIN), 0xFFFFFEu);
  // The lower end: one count of 2^-19.
  ASSERT_EQ(camera.slots().SetGain(camera.ctx(), min), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.cam().Reg(SAL_REG_DIGITAL_GAIN), 1u);
}

// ---------------------------------------------------------------------------
// Exposure

TEST(GsprintExposure, DummyLinesFollowBinningAndDepth) {
  const struct {
    uint32_t binning, depth, lines;
  } cases[] = {{1, 12, 36}, {1, 10, 52}, {1, 8, 76}, {2, 12, 88}, {2, 10, 120}, {2, 8, 168}};
  GsprintCamera camera(kMono57);
  for (const auto& c : cases) {
    camera.Mode(c.binning, c.depth);
    uint32_t lines = 0;
    ASSERT_EQ(SAL_GSPRINT4521_GetDummyLines(camera.ctx(), &lines), GC_ERR_SUCCESS);
    EXPECT_EQ(lines, c.lines) << c.binning << "/" << c.depth;
  }
  cmv_test::Quiet quiet;
  EXPECT_EQ(SAL_GSPRINT4521_GetDummyLines(camera.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
}

// E = whole microseconds x 250 into register 66; F = (Height + dummy lines)
// x line period x 250; register 67 := F - E, or 0 when E passes F.
TEST(GsprintExposure, WordsFollowHeightDummyLinesAndLinePeriod) {
  const struct {
    uint32_t binning, depth, height;
    float line_us, request_us;
    uint32_t e, rest;
    float stored;
  } cases[] = {
      {1, 12, 2000, 1.0f, 1000.7f, 250000, 259000, 1000.0f},  // F = 2036 x 250
      {2, 10, 1000, 2.5f, 100.0f, 25000, 700000 - 25000, 100.0f},  // F = 1120 x 2.5 x 250
      {1, 8, 32, 1.0f, 5000.0f, 1250000, 0, 5000.0f},  // E beyond F
      {1, 12, 2000, 1.0f, 2.0f, 1000, 509000 - 1000, 4.0f},  // below the minimum (4)
      {1, 12, 2000, 1.0f, 2e7f, 2500000000u, 0, 1e7f},  // above the maximum (1e7)
  };
  for (const auto& c : cases) {
    GsprintCamera camera(kMono57);
    camera.Mode(c.binning, c.depth);
    camera.def().Height.value = c.height;
    camera.def().SensorLinePeriod.value = c.line_us;
    camera.def().ExposureTime.min = 4.0f;
    camera.def().ExposureTime.max = 1e7f;
    std::string log;
    log = kvtest::LoggedAt(0, [&] {
      ASSERT_EQ(camera.slots().SetExposureTime(camera.ctx(), c.request_us), GC_ERR_SUCCESS);
    });
    EXPECT_EQ(camera.cam().Reg(SAL_GSPRINT4521_REG_EXPOSURE), c.e) << c.request_us;
    EXPECT_EQ(camera.cam().Reg(SAL_GSPRINT4521_REG_FRAME_REST), c.rest) << c.request_us;
    EXPECT_FLOAT_EQ(camera.def().ExposureTime.value, c.stored);
    float answered = 0.0f;
    ASSERT_EQ(camera.slots().GetExposureTime(camera.ctx(), &answered), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(answered, c.stored);
    EXPECT_EQ(log.find("was limited by max") != std::string::npos, c.request_us > 1e7f)
        << c.request_us;
  }
}

// ---------------------------------------------------------------------------
// Line period

TEST(GsprintLinePeriod, MinimumClocksByTypeDepthStorageAndBinning) {
  const struct {
    uint32_t type, depth, storage, binning_vertical, clocks;
  } cases[] = {
      {57, 12, 16, 1, 193},  // path 168; table 193, 130
      {57, 12, 12, 1, 214},  // path 214 at equal bits
      {57, 10, 8, 1, 171},   // path 171; table 114, 156
      {57, 8, 16, 2, 194},   // path 168; table 71, 194
      {58, 8, 8, 1, 86},     // path 86; table 68, 79
      {58, 12, 16, 1, 187},  // path 72; table 187, 54
      {73, 8, 8, 1, 193},    // path 193; table 65, 175
      {73, 8, 8, 2, 198},    // binned: 150 x 1.32 + 0.99 = 198.99 beats 193
      {73, 10, 8, 2, 159},   // binned: 159.39 beats 154; table 106, 141
      {73, 12, 16, 1, 187},  // path at least 152; table 187, 118
      {59, 12, 16, 1, 168},  // another type: path 168 and no table row
  };
  cmv_test::Quiet quiet;
  for (const auto& c : cases) {
    EXPECT_EQ(SAL_GSPRINT4521_MinimumLineClocks(c.type, c.depth, c.storage, c.binning_vertical),
              c.clocks)
        << c.type << "/" << c.depth << "/" << c.storage << "/" << c.binning_vertical;
  }
}

// Type 57 at 12 bits without binning in a 16-bit format: the shortest line
// is 193 clocks of 100 MHz over A = 2, 0.965 us; a shorter request takes it.
TEST(GsprintLinePeriod, AShortRequestTakesTheMinimum) {
  GsprintCamera camera(kMono57);
  camera.Mode(1, 12);
  camera.def().PixelFormat.value = kMono16;
  ASSERT_EQ(camera.slots().SetSensorLinePeriod(camera.ctx(), 0.5f), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().ValuesWrittenTo(SAL_GSPRINT4521_SREG_LINE_LENGTH),
            std::vector<uint32_t>{193});
  EXPECT_FLOAT_EQ(camera.def().SensorLinePeriod.min, 0.965f);
  EXPECT_FLOAT_EQ(camera.def().SensorLinePeriod.max, 20.4f);
  EXPECT_FLOAT_EQ(camera.def().SensorLinePeriod.value, 0.965f);
  // In the 12-bit format the pixel path needs 214 clocks.
  camera.def().PixelFormat.value = kMono12Packed;
  ASSERT_EQ(camera.slots().SetSensorLinePeriod(camera.ctx(), 0.5f), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().ValuesWrittenTo(SAL_GSPRINT4521_SREG_LINE_LENGTH).back(), 214u);
  EXPECT_FLOAT_EQ(camera.def().SensorLinePeriod.min, 1.07f);
}

// ticks = clock x A x p + 0.99, truncated, held to the minimum and 4080.
TEST(GsprintLinePeriod, TicksRoundUpAndStopAtTheSensorsLimit) {
  const struct {
    uint32_t binning, depth;
    float request_us;
    uint32_t ticks;
    float value;
  } cases[] = {
      {1, 10, 2.0f, 480, 2.0f},        // 120 MHz x 2
      {1, 10, 2.004f, 481, 481.0f / 240.0f},
      {1, 10, 100.0f, 4080, 17.0f},    // 4080 / 120 / 2
      {2, 12, 1.0f, 400, 1.0f},        // 100 MHz x 4
      {1, 8, 1.0f, 300, 1.0f},         // 150 MHz x 2
  };
  for (const auto& c : cases) {
    GsprintCamera camera(kMono57);
    camera.Mode(c.binning, c.depth);
    camera.def().PixelFormat.value = kMono16;
    ASSERT_EQ(camera.slots().SetSensorLinePeriod(camera.ctx(), c.request_us), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.chip().Reg(SAL_GSPRINT4521_SREG_LINE_LENGTH), c.ticks) << c.request_us;
    EXPECT_FLOAT_EQ(camera.def().SensorLinePeriod.value, c.value) << c.request_us;
  }
}

// Register 72: D = period in ns - 4 x (WidthMax / 32), with the factor 1.15
// on type 73 in vertical binning; 2 x (D / 4), 0 below 2 quarters, at most
// 250.
TEST(GsprintLinePeriod, DeadTimeFollowsTheWidthAndTheType73Factor) {
  const struct {
    uint32_t model, binning, width_max;
    float request_us;
    uint32_t word;
  } cases[] = {
      {kMono57, 1, 5120, 0.965f, 162},  // 965 - 640 = 325: 81 quarters
      {kMono57, 1, 5120, 2.0f, 250},    // 1360: 340 quarters, held to 250
      {kMono73, 1, 4608, 1.0f, 212},    // 1000 - 576 = 424: 106 quarters
      {kMono73, 2, 4608, 1.0f, 168},    // 1000 - 662.4 = 337.6: 84 quarters
      {kMono57, 2, 5120, 1.0f, 180},    // no factor on type 57: 360, 90 quarters
      {kMono58, 1, 2048, 0.935f, 250},  // 935 - 256 = 679: 169 quarters, held
      {kMono57, 1, 16384, 1.0f, 0},     // 1000 - 2048 below 0
      {kMono57, 1, 7520, 0.965f, 12},   // 965 - 940 = 25: 6 quarters
      {kMono57, 1, 7680, 0.965f, 0},    // 965 - 960 = 5: 1 quarter
  };
  for (const auto& c : cases) {
    GsprintCamera camera(c.model);
    camera.Mode(c.binning, 12);
    camera.def().PixelFormat.value = kMono16;
    camera.def().WidthMax.value = c.width_max;
    ASSERT_EQ(camera.slots().SetSensorLinePeriod(camera.ctx(), c.request_us), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.cam().Reg(SAL_GSPRINT4521_REG_DEAD_TIME), c.word)
        << c.model << " " << c.width_max << " " << c.request_us;
  }
}

// A new line period re-applies the exposure (its frame word follows the
// new line) and the timing values.
TEST(GsprintLinePeriod, ANewPeriodReappliesTheExposureAndTiming) {
  GsprintCamera camera(kMono57);
  camera.Mode(1, 10);
  camera.def().PixelFormat.value = kMono16;
  camera.def().Height.value = 1000;
  camera.def().ExposureTime.min = 4.0f;
  camera.def().ExposureTime.max = 1e7f;
  camera.def().ExposureTime.value = 100.0f;
  ASSERT_EQ(camera.slots().SetSensorLinePeriod(camera.ctx(), 2.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.cam().Reg(SAL_GSPRINT4521_REG_EXPOSURE), 25000u);
  // F = (1000 + 52) x 2.0 x 250.
  EXPECT_EQ(camera.cam().Reg(SAL_GSPRINT4521_REG_FRAME_REST), 526000u - 25000u);
  EXPECT_FLOAT_EQ(camera.def().PreciseFOT.value, 10.0f);
  EXPECT_FLOAT_EQ(camera.def().PreciseLinePeriod.value, 2.0f);
  EXPECT_EQ(camera.def().LinesPerFrame.value, 1052u);
}

// ---------------------------------------------------------------------------
// Height and vertical offset

// Register 11 counts rows of 32 (16 in vertical binning), the rest dropped.
// The definition's increment of 32 is lowered to 16 here so that the
// settable check lets heights between the units through.
TEST(GsprintRegion, HeightGoesToRegister11InUnitsOfTheBinning) {
  const struct {
    uint32_t binning, height, units;
  } cases[] = {{1, 2000, 62}, {1, 4096, 128}, {2, 1008, 63}, {2, 2016, 126}};
  for (const auto& c : cases) {
    GsprintCamera camera(kMono57);
    camera.Mode(c.binning, 12);
    camera.def().HeightMax.value = c.binning == 1 ? 4096 : 2016;
    camera.def().Height.max = camera.def().HeightMax.value;
    camera.def().Height.inc = 16;
    ASSERT_EQ(camera.slots().SetHeight(camera.ctx(), c.height), GC_ERR_SUCCESS) << c.height;
    EXPECT_EQ(camera.def().Height.value, c.height);
    // The height, then the register sync strobe.
    EXPECT_EQ(camera.chip().WrittenPairs(),
              (std::vector<std::pair<uint32_t, uint32_t>>{{11, c.units}, {6, 1}, {6, 0}}))
        << c.height;
    EXPECT_EQ(camera.def().OffsetY.max, 0u);
  }
}

TEST(GsprintRegion, HeightIsRefusedDuringAcquisition) {
  GsprintCamera camera(kMono57);
  camera.Mode(1, 12);
  camera.ctx()->acquisition_running = 1;
  EXPECT_EQ(kvtest::LoggedAt(0, [&] {
              EXPECT_EQ(camera.slots().SetHeight(camera.ctx(), 2016), GC_ERR_ACCESS_DENIED);
            }).find("SAL_GSPRINT4521_SetHeight ERROR: acquisition is running\n") !=
                std::string::npos,
            true);
  EXPECT_TRUE(camera.chip().writes().empty());
  EXPECT_EQ(camera.def().Height.value, 4096u);
}

// A refused write of register 11 leaves Height as the sensor has it; the
// retry writes the register and takes the new height.
TEST(GsprintRegion, ARefusedHeightWriteKeepsTheHeightAndTheRetryWritesIt) {
  GsprintCamera camera(kMono57);
  camera.Mode(1, 12);
  camera.chip().SetReg(SAL_GSPRINT4521_SREG_HEIGHT, 4096 / 32);
  camera.cam().board().FailNext(sal_common_test::kUnit, GmaxChip::kCommand,
                                fakehw::Board::Access::kWrite);
  {
    cmv_test::Quiet quiet;
    EXPECT_NE(camera.slots().SetHeight(camera.ctx(), 2016), GC_ERR_SUCCESS);
  }
  EXPECT_EQ(camera.def().Height.value, 4096u);
  EXPECT_EQ(camera.chip().Reg(SAL_GSPRINT4521_SREG_HEIGHT), 4096u / 32);

  camera.chip().ClearLog();
  ASSERT_EQ(camera.slots().SetHeight(camera.ctx(), 2016), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.def().Height.value, 2016u);
  EXPECT_EQ(camera.chip().Reg(SAL_GSPRINT4521_SREG_HEIGHT), 2016u / 32);
}

// The sensor reads a window centred in the rows: OffsetY reads half the rows
// left over and stays 0 whatever is set.
TEST(GsprintRegion, TheVerticalOffsetIsCentred) {
  const struct {
    uint32_t height_max, height, offset;
  } cases[] = {{4096, 2000, 1048}, {4096, 4096, 0}, {2176, 33, 1071}, {100, 103, 0xFFFFFFFEu}};
  GsprintCamera camera(kMono73);
  for (const auto& c : cases) {
    camera.def().HeightMax.value = c.height_max;
    camera.def().Height.value = c.height;
    uint32_t offset = 7;
    ASSERT_EQ(camera.slots().GetOffsetY(camera.ctx(), &offset), GC_ERR_SUCCESS);
    EXPECT_EQ(offset, c.offset) << c.height_max << "/" << c.height;
  }
  EXPECT_EQ(camera.slots().SetOffsetY(camera.ctx(), 512), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.def().OffsetY.value, 0u);
  cmv_test::Quiet quiet;
  EXPECT_EQ(camera.slots().GetOffsetY(camera.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Binning change

// 2x2 on type 57: half the width, 2016 rows, registers 52 and 8 for binning,
// the binned pixel format, and 12 bits since the binning has no 10-bit
// readout.
TEST(GsprintBinning, TwoByTwoOnType57At10BitsSwitchesTo12Bits) {
  cmv_test::Quiet quiet;
  GsprintCamera camera(kMono57);
  camera.Mode(2, 10);
  camera.def().PixelFormat.value = kMono8;
  ASSERT_EQ(camera.slots().UpdateSensorMode(camera.ctx()), GC_ERR_SUCCESS);
  const SAL_CameraDefinition& d = camera.def();
  EXPECT_EQ(d.WidthMax.value, 2560u);
  EXPECT_EQ(d.WidthMax.max, 2560u);
  EXPECT_EQ(d.HeightMax.value, 2016u);
  EXPECT_EQ(d.Width.value, 2560u);
  EXPECT_EQ(d.Height.value, 2016u);
  EXPECT_EQ(d.OffsetX.value, 0u);
  EXPECT_EQ(d.OffsetY.value, 0u);
  EXPECT_EQ(camera.chip().Reg(SAL_GSPRINT4521_SREG_BIN_MODE), 6u);
  EXPECT_EQ(camera.chip().Reg(SAL_GSPRINT4521_SREG_BIN_READOUT), 4u);
  EXPECT_EQ(camera.chip().Reg(SAL_GSPRINT4521_SREG_HEIGHT), 2016u / 16);
  EXPECT_EQ(d.SensorBitDepth.value, 12u);
  EXPECT_EQ(d.PixelFormat.value, 0x80370008u);
  // The link was trained and runs.
  EXPECT_EQ(camera.chip().Reg(1), 1u);
  EXPECT_EQ(camera.chip().Reg(116), 3u);
  EXPECT_GT(camera.chip().trainings(), 0);
}

TEST(GsprintBinning, EachTypeGetsItsRegistersAndRows) {
  const struct {
    uint32_t model, binning, depth;
    uint32_t reg52, reg8, width_max, height_max, depth_after;
  } cases[] = {
      {kMono57, 1, 10, 4, 0, 5120, 4096, 10},
      {kMono58, 1, 10, 2, 0, 2048, 1216, 10},
      {kMono58, 2, 10, 6, 4, 1024, 608, 10},
      {kMono73, 1, 8, 4, 0, 4608, 2176, 8},
      {kMono73, 2, 10, 6, 4, 2304, 1088, 10},
      {kMono57, 2, 8, 6, 4, 2560, 2016, 8},
  };
  cmv_test::Quiet quiet;
  for (const auto& c : cases) {
    GsprintCamera camera(c.model);
    camera.Mode(c.binning, c.depth);
    camera.def().PixelFormat.value = kMono8;
    ASSERT_EQ(camera.slots().UpdateSensorMode(camera.ctx()), GC_ERR_SUCCESS) << c.model;
    SCOPED_TRACE(testing::Message() << c.model << " " << c.binning << "x" << c.binning);
    EXPECT_EQ(camera.chip().Reg(SAL_GSPRINT4521_SREG_BIN_MODE), c.reg52);
    EXPECT_EQ(camera.chip().Reg(SAL_GSPRINT4521_SREG_BIN_READOUT), c.reg8);
    EXPECT_EQ(camera.def().WidthMax.value, c.width_max);
    EXPECT_EQ(camera.def().HeightMax.value, c.height_max);
    EXPECT_EQ(camera.def().SensorBitDepth.value, c.depth_after);
  }
}

// The new pixel format: the camera logic's tag (0x37 with firmware feature
// 8, else 0x35 without binning and 0x36 with it), and the Bayer phase 2 on
// a colour camera without binning.
TEST(GsprintBinning, ThePixelFormatTakesTheTagAndPhaseOfTheBinning) {
  const struct {
    uint32_t model;
    bool feature8;
    uint32_t binning, before, after;
  } cases[] = {
      {kMono57, true, 1, 0x80350008, 0x80370008},
      {kMono57, false, 1, 0x80370008, 0x80350008},
      {kMono57, false, 2, 0x80370008, 0x80360008},
      {kColour57, true, 1, 0x80370008, 0x80370208},
      {kColour57, true, 2, 0x80370208, 0x80370008},
      {kColour57, false, 1, 0x80360008, 0x80350208},
  };
  cmv_test::Quiet quiet;
  for (const auto& c : cases) {
    GsprintCamera camera(c.model, c.feature8);
    camera.Mode(c.binning, 12);
    camera.def().PixelFormat.value = c.before;
    ASSERT_EQ(camera.slots().UpdateSensorMode(camera.ctx()), GC_ERR_SUCCESS)
        << c.model << " " << std::hex << c.before;
    EXPECT_EQ(camera.def().PixelFormat.value, c.after) << c.model << " " << std::hex << c.before;
  }
}

TEST(GsprintBinning, OtherBinningsAreRefused) {
  const struct {
    uint32_t horizontal, vertical;
    const char* message;
  } cases[] = {
      {3, 1, "SAL_GSPRINT4521_UpdateSensorMode Error: Invalid horizontal binning\n"},
      {1, 4, "SAL_GSPRINT4521_UpdateSensorMode Error: Invalid vertical binning\n"},
  };
  for (const auto& c : cases) {
    GsprintCamera camera(kMono57);
    camera.def().BinningHorizontal.value = c.horizontal;
    camera.def().BinningVertical.value = c.vertical;
    const std::string log = kvtest::LoggedAt(0, [&] {
      EXPECT_EQ(camera.slots().UpdateSensorMode(camera.ctx()), GC_ERR_INVALID_VALUE);
    });
    EXPECT_NE(log.find(c.message), std::string::npos);
    EXPECT_TRUE(camera.chip().writes().empty());
    EXPECT_EQ(camera.def().WidthMax.value, 5120u);
  }
}

}  // namespace
}  // namespace test_gsprint4521_timing_test
