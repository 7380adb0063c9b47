// The ze family's extension values, registers, microcontroller temperatures
// and cooler, through an opened ze camera on the kit's USB 3.0 camera: the
// zt API where it has the function, else the camera's slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comStatusThread.h"
#include "legacy/zeFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztSettings.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/support/fake_hw/peltier_model.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_ze_profile.h"

namespace ze_settings_test {

using Kit = fakehw::LegacyUsb3Camera;

constexpr uint32_t kZeModelCode = 0x5A453031;
constexpr uint8_t kDrive = 64;
constexpr uint8_t kLimit = 128;
constexpr uint8_t kControl = 228;

// An opened ze camera, cooled or not, with its status thread stopped (the
// tests poll the cooler themselves) and the kit's history of the set-up
// forgotten.
class ZeSettings : public ::testing::Test {
 protected:
  void Open(bool cooled) {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
        kvtest::LegacyHarnessCamera::kKitUsb3, kZeModelCode, true, 0, cooled ? 1 : 0);
    harness_->UseZeFamily(kvtest::ZeProfile());
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
    ASSERT_EQ(&ze_PollCooler, camera_->camera_ftbl.PollCooler);
    ASSERT_EQ(KV_OK, com_CameraStatusThreadControl(handle_, camera_, 0));
    kit_ = harness_->kit_camera();
    kit_->ForgetHistory();
  }

  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    handle_ = nullptr;
    harness_.reset();
  }

  int32_t Poll() { return camera_->camera_ftbl.PollCooler(handle_, camera_); }

  // The microcontroller packets since the last ForgetHistory as (command,
  // first word, second word); -1 for a word the packet lacks.
  std::vector<std::tuple<int, int, int>> McuTrace() const {
    std::vector<std::tuple<int, int, int>> out;
    for (const Kit::McuCommand& m : kit_->mcu_commands()) {
      const int second = m.parameters.size() >= 4 ? m.parameters[2] | m.parameters[3] << 8 : -1;
      out.emplace_back(m.code, m.parameter(), second);
    }
    return out;
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  Kit* kit_ = nullptr;
};

// ---- temperatures ------------------------------------------------------------------------

// IEC 60751 Pt1000 table values.
struct Pt1000Point {
  double ohms;
  double celsius;
};
constexpr Pt1000Point kPt1000[] = {
    {1000.00, 0.0}, {1097.35, 25.0}, {1232.42, 60.0}, {1385.06, 100.0}};

// The conversion formula of both sensors reads the standard's resistances
// back as their temperatures; chip and housing are converted each with its
// own sensor code (a different point on each shows a swap).
TEST_F(ZeSettings, Pt1000TableResistancesReadBackAsTheirTemperatures) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  ASSERT_EQ(1u, *ztctx::cooler_present(camera_));
  for (size_t i = 0; i < std::size(kPt1000); ++i) {
    const Pt1000Point& chip_point = kPt1000[i];
    const Pt1000Point& housing_point = kPt1000[(i + 1) % std::size(kPt1000)];
    SCOPED_TRACE(chip_point.celsius);
    kit_->SetMcuSensorResistance(Kit::kMcuChipSensor, chip_point.ohms);
    kit_->SetMcuSensorResistance(Kit::kMcuHousingSensor, housing_point.ohms);
    float housing = -999;
    float chip = -999;
    ASSERT_EQ(KV_OK, ztGetTemperatureEx(handle_, &housing, &chip));
    EXPECT_NEAR(chip_point.celsius, chip, 0.01);
    EXPECT_NEAR(housing_point.celsius, housing, 0.01);
  }
}

// Each conversion is started, polled until ready and then read; a result
// that is ready only at the tenth poll still counts, one that never comes
// within ten polls answers 49 and leaves both outputs as they were, and no
// stale result is read.
TEST_F(ZeSettings, ConversionPollsUpToTenTimesAndNeverReadsAStaleResult) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  kit_->SetMcuSensorResistance(Kit::kMcuChipSensor, kPt1000[1].ohms);
  kit_->SetMcuSensorResistance(Kit::kMcuHousingSensor, kPt1000[2].ohms);
  struct Case {
    uint32_t busy_polls;
    int32_t code;
  };
  const Case cases[] = {{0, KV_OK}, {3, KV_OK}, {9, KV_OK}, {10, KV_DEVICE_NOT_READY},
                        {Kit::kNeverReady, KV_DEVICE_NOT_READY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busy_polls);
    kit_->SetMcuConversionPolls(c.busy_polls);
    kit_->ForgetHistory();
    float housing = -999;
    float chip = -999;
    ASSERT_EQ(c.code, ztGetTemperatureEx(handle_, &housing, &chip));
    // The packets of the first conversion (the chip's, or the one that fails).
    std::vector<std::tuple<int, int, int>> want = {{18, 48104, 0}};
    const uint32_t polls = c.busy_polls < 10 ? c.busy_polls + 1 : 10;
    for (uint32_t p = 0; p < polls; ++p) want.emplace_back(18, 48104, 1);
    if (c.code == KV_OK) want.emplace_back(18, 48104, 2);
    const auto trace = McuTrace();
    ASSERT_GE(trace.size(), want.size());
    EXPECT_EQ(want, decltype(want)(trace.begin(), trace.begin() + want.size()));
    if (c.code == KV_OK) {
      EXPECT_NEAR(25.0, chip, 0.01);
      EXPECT_NEAR(60.0, housing, 0.01);
    } else {
      EXPECT_EQ(want.size(), trace.size()) << "nothing after the failed conversion";
      EXPECT_EQ(-999.0f, housing);
      EXPECT_EQ(-999.0f, chip);
    }
  }
}

// A camera without a cooler has no chip sensor: the chip reads as the
// housing, only the housing sensor is converted, and the cooler poll
// answers 60 without a word to the microcontroller.
TEST_F(ZeSettings, WithoutACoolerTheChipReadsAsTheHousingAndThePollAnswers60) {
  ASSERT_NO_FATAL_FAILURE(Open(false));
  ASSERT_EQ(0u, *ztctx::cooler_present(camera_));
  kit_->SetMcuSensorResistance(Kit::kMcuChipSensor, kPt1000[3].ohms);
  kit_->SetMcuSensorResistance(Kit::kMcuHousingSensor, kPt1000[1].ohms);
  float housing = -999;
  float chip = -999;
  ASSERT_EQ(KV_OK, ztGetTemperatureEx(handle_, &housing, &chip));
  EXPECT_NEAR(25.0, housing, 0.01);
  EXPECT_EQ(housing, chip);
  for (const auto& [code, sensor, phase] : McuTrace()) {
    EXPECT_NE(Kit::kMcuChipSensor, sensor) << "command " << code << " phase " << phase;
  }

  kit_->ForgetHistory();
  EXPECT_EQ(KV_NOT_INITIALIZED, Poll());
  EXPECT_TRUE(kit_->mcu_commands().empty());
}

// ---- the cooler --------------------------------------------------------------------------

// The drive register's next value as the regulation table gives it, for a
// gap of whole degrees; the 8-bit register never leaves 0 to 255 (the
// table's first row).
int TableStepDown(int d, int gap) {
  if (gap <= 1) return std::max(d - 1, 0);
  if (gap == 2) return d > 2 ? d - 2 : std::max(d - 1, 0);
  if (gap <= 4) return d > 4 ? d - 4 : TableStepDown(d, 2);
  if (gap <= 8) return d > 8 ? d - 8 : TableStepDown(d, 3);
  return d > 16 ? d - 16 : TableStepDown(d, 5);
}
int TableStepUp(int d, int gap) {
  if (gap <= 1) return std::min(d + 1, 255);
  if (gap == 2) return d < 253 ? d + 2 : std::min(d + 1, 255);
  if (gap <= 4) return d <= 250 ? d + 4 : TableStepUp(d, 2);
  if (gap <= 8) return d < 247 ? d + 8 : TableStepUp(d, 3);
  return TableStepUp(d, 5);
}

constexpr float kTarget = 20.0f;

// Every gap from 0 to 12 degrees, with the chip warmer (more drive: the
// register steps down) and colder than the target, at drives across the
// register's range and its step limits.
TEST_F(ZeSettings, CoolerStepsTheDriveRegisterByTheTemperatureGap) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  ASSERT_EQ(KV_OK, ztSetCooling(handle_, 1, kTarget));
  ASSERT_EQ(1u, *ztctx::cooling_on(camera_));
  kit_->SetMcuSensorResistance(Kit::kMcuHousingSensor, kPt1000[1].ohms);
  const int drives[] = {0, 1, 2, 4, 8, 16, 247, 250, 253, 255};
  for (int gap = 0; gap <= 12; ++gap) {
    for (bool warmer : {true, false}) {
      // 0.4 above the whole gap: the same gap whether it is cut or rounded.
      const double chip = kTarget + (warmer ? 1 : -1) * (gap + 0.4);
      kit_->SetMcuSensorResistance(Kit::kMcuChipSensor, fakehw::PeltierModel::Pt1000(chip));
      for (int d : drives) {
        SCOPED_TRACE(testing::Message() << "gap " << gap << (warmer ? " warmer" : " colder")
                                        << " drive " << d);
        kit_->SetMcuRegister(kControl, 0x02);
        kit_->SetMcuRegister(kDrive, static_cast<uint8_t>(d));
        ASSERT_EQ(KV_OK, Poll());
        const int want = warmer ? TableStepDown(d, gap) : TableStepUp(d, gap);
        EXPECT_EQ(want, kit_->McuRegister(kDrive));
      }
    }
  }
}

// One regulation step: the drive is read, stepped and written, the drive is
// applied with command 20 and both temperatures are kept; with the chip at
// the target (to a tenth of a degree) the drive stays and is still applied.
TEST_F(ZeSettings, RegulationStepAppliesTheDriveAndKeepsTheTemperatures) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  ASSERT_EQ(KV_OK, ztSetCooling(handle_, 1, kTarget));
  kit_->SetMcuSensorResistance(Kit::kMcuHousingSensor, kPt1000[1].ohms);
  kit_->SetMcuRegister(kControl, 0x02);
  kit_->SetMcuRegister(kDrive, 100);

  kit_->SetMcuSensorResistance(Kit::kMcuChipSensor, fakehw::PeltierModel::Pt1000(kTarget + 6.4));
  ASSERT_EQ(KV_OK, Poll());
  EXPECT_EQ((std::vector<uint8_t>{92}), kit_->McuRegisterWrites(kDrive));
  EXPECT_EQ((std::vector<int>{0}), kit_->McuParameters(Kit::kMcuCoolerApply));
  EXPECT_TRUE(kit_->McuParameters(Kit::kMcuCoolerSwitch).empty()) << "already on";
  EXPECT_NEAR(kTarget + 6.4, *ztctx::chip_temperature_last(camera_), 0.01);
  EXPECT_NEAR(25.0, *ztctx::housing_temperature_last(camera_), 0.01);

  kit_->ForgetHistory();
  kit_->SetMcuSensorResistance(Kit::kMcuChipSensor, fakehw::PeltierModel::Pt1000(kTarget + 0.03));
  ASSERT_EQ(KV_OK, Poll());
  EXPECT_TRUE(kit_->McuRegisterWrites(kDrive).empty());
  EXPECT_EQ(92, kit_->McuRegister(kDrive));
  EXPECT_EQ(1u, kit_->McuParameters(Kit::kMcuCoolerApply).size());
  EXPECT_NEAR(kTarget + 0.03, *ztctx::chip_temperature_last(camera_), 0.01);
}

// Cooling requested while the control register's on bit is clear: the bit
// is set with the off bit cleared (the other bits kept) and the cooler is
// switched on before the step.
TEST_F(ZeSettings, CoolingRequestedSwitchesTheCoolerOnFirst) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  ASSERT_EQ(KV_OK, ztSetCooling(handle_, 1, kTarget));
  kit_->SetMcuSensorResistance(Kit::kMcuHousingSensor, kPt1000[1].ohms);
  kit_->SetMcuSensorResistance(Kit::kMcuChipSensor, fakehw::PeltierModel::Pt1000(kTarget + 3.4));
  kit_->SetMcuRegister(kControl, 0xF1);
  kit_->SetMcuRegister(kDrive, 255);
  ASSERT_EQ(KV_OK, Poll());
  EXPECT_EQ(0xF2, kit_->McuRegister(kControl));
  EXPECT_EQ((std::vector<int>{1}), kit_->McuParameters(Kit::kMcuCoolerSwitch));
  EXPECT_EQ(251, kit_->McuRegister(kDrive)) << "3 degrees warmer: 4 down";
  const auto trace = McuTrace();
  const auto on = std::find(trace.begin(), trace.end(), std::make_tuple(19, 1, 0));
  const auto conversion = std::find(trace.begin(), trace.end(), std::make_tuple(18, 48104, 0));
  ASSERT_NE(trace.end(), on);
  EXPECT_LT(on - trace.begin(), conversion - trace.begin()) << "switched on before the step";
}

// Cooling no longer requested and the cooler still on: no drive, no limit,
// the control register's on bit cleared and its off bit set, then the
// switch-off command; once off, a poll changes nothing.
TEST_F(ZeSettings, CoolingOffSwitchesTheCoolerOffOnce) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  ASSERT_EQ(KV_OK, ztSetCooling(handle_, 0, kTarget));
  kit_->SetMcuRegister(kControl, 0xF2);
  kit_->SetMcuRegister(kDrive, 90);
  kit_->SetMcuRegister(kLimit, 40);
  ASSERT_EQ(KV_OK, Poll());
  const std::vector<std::tuple<int, int, int>> want = {
      {21, kControl, 0}, {22, kDrive, 255}, {22, kLimit, 0}, {22, kControl, 0xF1}, {19, 0, 0}};
  EXPECT_EQ(want, McuTrace());
  EXPECT_EQ(255, kit_->McuRegister(kDrive));
  EXPECT_EQ(0, kit_->McuRegister(kLimit));
  EXPECT_EQ(0xF1, kit_->McuRegister(kControl));

  kit_->ForgetHistory();
  ASSERT_EQ(KV_OK, Poll());
  EXPECT_EQ((std::vector<std::tuple<int, int, int>>{{21, kControl, 0}}), McuTrace());
}

// A failed microcontroller command fails the poll with its code.
TEST_F(ZeSettings, FailedMicrocontrollerCommandFailsThePoll) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  ASSERT_EQ(KV_OK, ztSetCooling(handle_, 1, kTarget));
  Kit::McuAnswer failing;
  failing.fail_request = true;
  kit_->SetMcuAnswer(failing);
  EXPECT_EQ(KV_WRITEREG, Poll());
  float housing = -999;
  float chip = -999;
  EXPECT_EQ(KV_WRITEREG, ztGetTemperatureEx(handle_, &housing, &chip));
  EXPECT_EQ(-999.0f, housing);
  kit_->SetMcuAnswer(Kit::McuAnswer{});
}

// ---- integer extension values ----------------------------------------------------------

// Records what the camera's debounce hooks were handed.
struct HookCall {
  int hook;
  uint32_t value;
  uint32_t selector;
  bool operator==(const HookCall&) const = default;
};
std::vector<HookCall>& HookCalls() {
  static std::vector<HookCall> calls;
  return calls;
}
int32_t Hook1(ZTDEVICEHANDLE*, _CAMERA*, uint32_t value, uint32_t selector) {
  HookCalls().push_back({1, value, selector});
  return KV_OK;
}
int32_t Hook2(ZTDEVICEHANDLE*, _CAMERA*, uint32_t value, uint32_t selector) {
  HookCalls().push_back({2, value, selector});
  return KV_OK;
}
int32_t Hook3(ZTDEVICEHANDLE*, _CAMERA*, uint32_t value, uint32_t selector) {
  HookCalls().push_back({3, value, selector});
  return KV_OK;
}

// The output bit depth takes 0, 8, 10, 12 and 14; another value is passed
// over with 0.
TEST_F(ZeSettings, BitDepthTakesOnlyTheKnownDepths) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  struct Case {
    uint32_t value;
    uint32_t depth_after;
  };
  const Case cases[] = {{8, 8}, {9, 8}, {14, 14}, {16, 14}, {10, 10}, {11, 10}, {0, 0}, {12, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(KV_OK, ztSetExtention(handle_, 1005, c.value));
    uint32_t depth = 99;
    ASSERT_EQ(KV_OK, ztGetExtention(handle_, 1005, &depth));
    EXPECT_EQ(c.depth_after, depth);
    EXPECT_EQ(c.depth_after, *ztctx::output_bit_depth(camera_));
  }
}

// 1047 selects input 1 or 2 for the debounce switch (1048) and polarity
// (1051); a value naming no input answers 11 and the selection stays.
TEST_F(ZeSettings, InputSelectorChoosesTheDebounceInput) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  camera_->camera_ftbl.ExtentionHook2 = Hook2;
  camera_->camera_ftbl.ExtentionHook3 = Hook3;
  struct Case {
    uint32_t value;
    int32_t code;
    int32_t index_after;
  };
  const Case cases[] = {{2, KV_OK, 1}, {0, KV_INVALID_ARG, 1}, {3, KV_INVALID_ARG, 1},
                        {1, KV_OK, 0}, {0xFFFFFFFFu, KV_INVALID_ARG, 0}, {2, KV_OK, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.code, ztSetExtention(handle_, 1047, c.value));
    EXPECT_EQ(c.index_after, *ztctx::lut_index(camera_));
    HookCalls().clear();
    EXPECT_EQ(KV_OK, ztSetExtention(handle_, 1048, 1));
    EXPECT_EQ(KV_OK, ztSetExtention(handle_, 1051, 0));
    const std::vector<HookCall> want = {{2, 1, static_cast<uint32_t>(c.index_after)},
                                        {3, 0, static_cast<uint32_t>(c.index_after)}};
    EXPECT_EQ(want, HookCalls());
  }
  // Without a debounce-switch handler the value is refused.
  camera_->camera_ftbl.ExtentionHook2 = nullptr;
  EXPECT_EQ(KV_INVALID_ARG, ztSetExtention(handle_, 1048, 1));
}

// The debounce times go to the hook in its units (x 5, 15 bits, doubled),
// 1049 as time 0 and 1050 as time 1.
TEST_F(ZeSettings, DebounceTimesReachTheHookScaled) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  camera_->camera_ftbl.ExtentionHook1 = Hook1;
  HookCalls().clear();
  EXPECT_EQ(KV_OK, ztSetExtention(handle_, 1049, 7));
  EXPECT_EQ(KV_OK, ztSetExtention(handle_, 1050, 7000));  // 35000 wraps at 15 bits
  const std::vector<HookCall> want = {{1, 70, 0}, {1, (35000 - 32768) * 2, 1}};
  EXPECT_EQ(want, HookCalls());
}

// The plain values: ring overwrite policy (any non-zero value is on), the
// pixel clock, the three switches and the feature-word bits.
TEST_F(ZeSettings, PlainValuesLandInTheirPlaces) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  EXPECT_EQ(KV_OK, ztSetExtention(handle_, 1052, 5));
  EXPECT_EQ(1u, *ztctx::ring_overwrite_policy(camera_));
  EXPECT_EQ(KV_OK, ztSetExtention(handle_, 1052, 0));
  EXPECT_EQ(0u, *ztctx::ring_overwrite_policy(camera_));

  EXPECT_EQ(KV_OK, ztSetExtention(handle_, 1079, 48000000));
  EXPECT_EQ(48000000u, *ztctx::frequency(camera_));
  uint32_t value = 0;
  ASSERT_EQ(KV_OK, ztGetExtention(handle_, 1079, &value));
  EXPECT_EQ(48000000u, value);

  const struct {
    uint32_t id;
    uint32_t* place;
  } switches[] = {{1400, ztctx::do_bpc(camera_)},
                  {1402, ztctx::extension_1402(camera_)},
                  {1404, ztctx::extension_1404(camera_)}};
  for (const auto& s : switches) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(KV_OK, ztSetExtention(handle_, s.id, s.id + 3));
    EXPECT_EQ(s.id + 3, *s.place);
    ASSERT_EQ(KV_OK, ztGetExtention(handle_, s.id, &value));
    EXPECT_EQ(s.id + 3, value);
  }

  *ztctx::feature_word(camera_) = uint64_t{1} << 8;
  ASSERT_EQ(KV_OK, ztGetExtention(handle_, 1343, &value));
  EXPECT_EQ(0u, value);
  ASSERT_EQ(KV_OK, ztGetExtention(handle_, 1344, &value));
  EXPECT_EQ(1u, value);
  *ztctx::feature_word(camera_) = uint64_t{1} << 7;
  ASSERT_EQ(KV_OK, ztGetExtention(handle_, 1343, &value));
  EXPECT_EQ(1u, value);
  ASSERT_EQ(KV_OK, ztGetExtention(handle_, 1344, &value));
  EXPECT_EQ(0u, value);
}

// Extension 1007 is a word of the timing generator's memory, which the USB
// 3.0 transport cannot read (it reads only the TG status byte): the read is
// refused, not answered with a value nothing wrote.
TEST_F(ZeSettings, TheTgWordOfExtension1007IsRefusedOverUsb3) {
  ASSERT_NO_FATAL_FAILURE(Open(false));
  uint32_t value = 0xDEADBEEF;
  EXPECT_EQ(KV_NOT_SUPPORTED, ztGetExtention(handle_, 1007, &value));
  EXPECT_EQ(0xDEADBEEFu, value);
}

// ---- double extension values -----------------------------------------------------------

// MULT (1315), OFFSET (1319) and VGA_GAIN_MULT (1316) land in the current
// channel of the current block's calibration slot, which takes the pixel
// clock as its Freq; 1401 sets the block's VSUB slot, absolute over the
// VSUB base. Nothing else changes.
TEST_F(ZeSettings, CalibrationValuesLandInTheCurrentBlockAndChannel) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1079, 40000000));
  *ztctx::vsub_base(camera_) = 1.5;
  for (uint32_t block = 0; block < kZeCalibrationSlots; ++block) {
    for (int32_t channel = 0; channel < static_cast<int32_t>(kZeChannels); ++channel) {
      SCOPED_TRACE(testing::Message() << "block " << block << " channel " << channel);
      const ZeCalibrationSlot slots_before[4] = {
          zeCalibrationSlots(camera_)[0], zeCalibrationSlots(camera_)[1],
          zeCalibrationSlots(camera_)[2], zeCalibrationSlots(camera_)[3]};
      *ztctx::gain_index(camera_) = block;
      *ztctx::hs_set_index(camera_) = channel;
      const double base = 10.0 * block + channel;
      ASSERT_EQ(KV_OK, ztSetExtentionDouble(handle_, 1315, base + 0.25));
      ASSERT_EQ(KV_OK, ztSetExtentionDouble(handle_, 1319, base + 0.5));
      ASSERT_EQ(KV_OK, ztSetExtentionDouble(handle_, 1316, base + 0.75));

      ZeCalibrationSlot want[4];
      std::copy(std::begin(slots_before), std::end(slots_before), want);
      want[block].mult[channel] = static_cast<float>(base + 0.25);
      want[block].offset[channel] = static_cast<float>(base + 0.5);
      want[block].vga_gain_mult[channel] = static_cast<float>(base + 0.75);
      want[block].freq = 40000000;
      for (uint32_t b = 0; b < kZeCalibrationSlots; ++b) {
        const ZeCalibrationSlot& got = zeCalibrationSlots(camera_)[b];
        for (uint32_t c = 0; c < kZeChannels; ++c) {
          EXPECT_EQ(want[b].mult[c], got.mult[c]) << b << "/" << c;
          EXPECT_EQ(want[b].offset[c], got.offset[c]) << b << "/" << c;
          EXPECT_EQ(want[b].vga_gain_mult[c], got.vga_gain_mult[c]) << b << "/" << c;
        }
        EXPECT_EQ(want[b].freq, got.freq) << b;
      }
      double value = 0;
      ASSERT_EQ(KV_OK, ztGetExtentionDouble(handle_, 1315, &value));
      EXPECT_EQ(static_cast<float>(base + 0.25), value);
      ASSERT_EQ(KV_OK, ztGetExtentionDouble(handle_, 1319, &value));
      EXPECT_EQ(static_cast<float>(base + 0.5), value);
      ASSERT_EQ(KV_OK, ztGetExtentionDouble(handle_, 1316, &value));
      EXPECT_EQ(static_cast<float>(base + 0.75), value);
    }
    ASSERT_EQ(KV_OK, ztSetExtentionDouble(handle_, 1401, -2.0 - block));
    const ZeVsubSlot& vsub = zeVsubSlots(camera_)[block];
    EXPECT_EQ(-2.0f - block, vsub.offset);
    EXPECT_EQ(-0.5f - block, vsub.absolute);
    EXPECT_EQ(40000000, vsub.frequency);
    double value = 0;
    ASSERT_EQ(KV_OK, ztGetExtentionDouble(handle_, 1401, &value));
    EXPECT_EQ(-2.0 - block, value);
  }
  for (uint32_t b = 0; b < kZeCalibrationSlots; ++b) {
    EXPECT_EQ(-2.0f - b, zeVsubSlots(camera_)[b].offset) << "each block kept its own";
  }
}

// Other double ids, and a current block beyond the four slots, answer 11.
TEST_F(ZeSettings, OtherDoubleValuesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  double value = 0;
  for (uint32_t id : {1090u, 1314u, 1317u, 1318u, 1320u, 1400u, 1402u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(KV_INVALID_ARG, ztSetExtentionDouble(handle_, id, 1.0));
    EXPECT_EQ(KV_INVALID_ARG, ztGetExtentionDouble(handle_, id, &value));
  }
  *ztctx::gain_index(camera_) = kZeCalibrationSlots;
  EXPECT_EQ(KV_INVALID_ARG, ztSetExtentionDouble(handle_, 1315, 1.0));
  EXPECT_EQ(KV_INVALID_ARG, ztSetExtentionDouble(handle_, 1401, 1.0));
}

// ---- registers by unit -------------------------------------------------------------------

// Unit 1 reads and writes 4-byte FPGA registers; other units answer 12; a
// failed read answers 2 with the caller's word untouched, a failed write 3.
TEST_F(ZeSettings, RegistersOfUnitOneOnly) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  kit_->SetFpga(20, 0x12345678);
  uint32_t word = 0;
  ASSERT_EQ(KV_OK, ztReadRegEx(handle_, 1, 20, reinterpret_cast<uint8_t*>(&word)));
  EXPECT_EQ(0x12345678u, word);
  ASSERT_EQ(KV_OK, ztWriteRegEx(handle_, 1, 21, 0xA1B2C3D4));
  EXPECT_EQ(0xA1B2C3D4u, kit_->Fpga(21));

  for (uint32_t unit : {0u, 2u, 3u}) {
    SCOPED_TRACE(unit);
    word = 0xDEADBEEF;
    EXPECT_EQ(KV_NOT_SUPPORTED, ztReadRegEx(handle_, unit, 20, reinterpret_cast<uint8_t*>(&word)));
    EXPECT_EQ(0xDEADBEEFu, word);
    EXPECT_EQ(KV_NOT_SUPPORTED, ztWriteRegEx(handle_, unit, 21, 1));
  }
  EXPECT_EQ(0xA1B2C3D4u, kit_->Fpga(21));

  kit_->FailFpgaReads(20, true);
  word = 0xDEADBEEF;
  EXPECT_EQ(KV_READREG, ztReadRegEx(handle_, 1, 20, reinterpret_cast<uint8_t*>(&word)));
  EXPECT_EQ(0xDEADBEEFu, word);
  kit_->FailFpgaReads(20, false);
  kit_->FailFpgaWriteAt(21, 1);
  EXPECT_EQ(KV_WRITEREG, ztWriteRegEx(handle_, 1, 21, 5));
  EXPECT_EQ(0xA1B2C3D4u, kit_->Fpga(21));

  EXPECT_EQ(KV_INVALID_ARG, camera_->camera_ftbl.ReadRegEx(handle_, camera_, 1, 20, nullptr));
  EXPECT_EQ(KV_INVALID_HANDLE,
            camera_->camera_ftbl.ReadRegEx(nullptr, camera_, 1, 20,
                                           reinterpret_cast<uint8_t*>(&word)));
  EXPECT_EQ(KV_INVALID_HANDLE, camera_->camera_ftbl.WriteRegEx(nullptr, camera_, 1, 21, 0));
}

// ---- timestamp, black level ----------------------------------------------------------------

// The timestamp is the current frame's last field's, in seconds and
// microseconds; without a frame there is none.
TEST_F(ZeSettings, TimestampOfTheCurrentFramesLastField) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  uint32_t seconds = 0;
  uint32_t microseconds = 0;
  EXPECT_EQ(KV_INVALID_BUFFER, ztGetTimestamp(handle_, &seconds, &microseconds));

  auto* frame = static_cast<ZTFRAMEBUFFER*>(std::calloc(1, sizeof(ZTFRAMEBUFFER)));
  ASSERT_NE(nullptr, frame);
  frame->fields[0].timestamp_us = 999;
  frame->fields[1].timestamp_us = 12345678;
  frame->fields[2].timestamp_us = 777;
  frame->current_field = 4;  // the second of the three field copies
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
  state->current_frame = &frame->head;
  EXPECT_EQ(KV_OK, ztGetTimestamp(handle_, &seconds, &microseconds));
  state->current_frame = nullptr;
  std::free(frame);
  EXPECT_EQ(12u, seconds);
  EXPECT_EQ(345678u, microseconds);
}

// The family has no black-level calculation of its own.
TEST_F(ZeSettings, BlackLevelCalculationIsNotSupported) {
  ASSERT_NO_FATAL_FAILURE(Open(true));
  EXPECT_EQ(KV_NOT_SUPPORTED, camera_->camera_ftbl.CalculateBlackLevel(handle_, camera_, nullptr));
}

}  // namespace ze_settings_test
