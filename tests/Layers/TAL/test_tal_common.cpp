// The common temperature handler set: conversions, sources by selector,
// selector and target checks, control mode, start and stop.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "Layers/TAL/TAL_Common.h"
#include "Layers/TAL/TAL_Default.h"
#include "Layers/TAL/TAL_ModelConfig.h"
#include "Layers/TAL/TAL_Scientific_on_PCIe.h"
#include "Layers/TAL/TAL_USB.h"
#include "platform/kv_log.h"
#include "tal_fake_camera.h"
#include "tests/support/log_capture.h"

namespace {

using kvtest::LoggedAt;
using tal_test::FakeTemperatureCamera;

// Checks the common handlers against a fake camera whose maps and fields feed the reads and whose
// vectors record register writes and commands in order. Tests call a handler by name, or through
// the context's table once TAL_Common_Fill_Handlers has filled it. A camera built with model 701,
// sensor type 36 and interface type 8 takes the scientific path, where temperatures come from
// status words and settings go out as commands; the default fake camera uses registers and sensor
// layer values and receives no commands. Refusals are checked by error code, by the state left
// behind and often by the exact log text.
constexpr uint32_t kScientificModel = 701;

// ---- conversions ----

TEST(TalConversions, TwelveBitRegister) {
  // The low 12 bits are a two's complement count of sixteenths of a degree. 0x190 is 400, and 400
  // / 16 = 25.0; 0xFF0 is 4080 - 4096 = -16, which gives -1.0. 0x7FF and 0x800 are the two ends of
  // the range.
  const std::pair<uint32_t, float> rows[] = {
      {0x190, 25.0f},     {0xFF0, -1.0f},      {0x000, 0.0f},       {0x001, 0.0625f},
      {0x7FF, 127.9375f}, {0x800, -128.0f},    {0xFFF, -0.0625f},   {0xFFFF0190, 25.0f},
      {0x0000F190, 25.0f},  // bits above 11 are not part of the reading
  };
  for (const auto& [raw, celsius] : rows) {
    EXPECT_FLOAT_EQ(TAL_TwelveBitToCelsius(raw), celsius) << std::hex << raw;
  }
}

// Only the whole degrees carry a sign, and the sixteenths are always added. The die value
// 0xE7400000 has 0xE7 = -25 and 4 sixteenths, so it reads -25 + 0.25 = -24.75 and not -25.25.
TEST(TalConversions, PackedRegister) {
  // Board: whole degrees in bits 8..15, sixteenths in bits 4..7.
  EXPECT_FLOAT_EQ(TAL_PackedBoardToCelsius(0x00001980), 25.5f);
  EXPECT_FLOAT_EQ(TAL_PackedBoardToCelsius(0x0000FF00), -1.0f);
  // The upper half holds die bits that must not leak into the board value: 0x19 is 25 and 0xF
  // sixteenths are 0.9375.
  EXPECT_FLOAT_EQ(TAL_PackedBoardToCelsius(0xE74F19F0), 25.9375f);
  // Die: whole degrees in bits 24..31, sixteenths in bits 20..23.
  EXPECT_FLOAT_EQ(TAL_PackedDieToCelsius(0xE7400000), -24.75f);
  EXPECT_FLOAT_EQ(TAL_PackedDieToCelsius(0x2A0019F0), 42.0f);
}

TEST(TalConversions, StatusWordHundredths) {
  // The low 16 bits are signed: 0xFB1E is 64286 - 65536 = -1250 hundredths.
  EXPECT_FLOAT_EQ(TAL_StatusWordToCelsius(0xFB1E), -12.5f);
  // The upper half is dropped, and 0x0960 is 2400 hundredths.
  EXPECT_FLOAT_EQ(TAL_StatusWordToCelsius(0x12340960), 24.0f);
}

// ---- sources ----

float Read(FakeTemperatureCamera& cam, uint32_t selector, GC_ERROR expected = GC_ERR_SUCCESS) {
  // A value no source returns, so a caller can tell that a failed read left the output untouched.
  float t = -999.0f;
  // Uses EXPECT because gtest's ASSERT macros need a function returning void, and this one hands
  // the reading back.
  EXPECT_EQ(TAL_Common_GetDeviceTemperatureForSelector(&cam.tal, selector, &t), expected)
      << selector;
  return t;
}

TEST(TalSources, BoardAndDieOfAnOrdinaryCamera) {
  FakeTemperatureCamera cam;
  cam.registers[{DAL_UNIT_CAMERA_REG, 8}] = 0x190;
  cam.die_raw = 31.5f;
  cam.die = 30.25f;
  // The three sources hold different values, so a selector wired to the wrong one shows up.
  EXPECT_FLOAT_EQ(Read(cam, 2), 25.0f);
  EXPECT_FLOAT_EQ(Read(cam, 4), 31.5f);
  EXPECT_FLOAT_EQ(Read(cam, 5), 30.25f);
  // The current selector is what GetDeviceTemperature reads.
  TAL_Common_Fill_Handlers(&cam.tal);
  // Set directly in the context, because the setter refuses every selector while no table is
  // configured.
  cam.tal.temperature_selector = 5;
  float t = 0;
  ASSERT_EQ(cam.tal.handlers.GetDeviceTemperature(&cam.tal, &t), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(t, 30.25f);
}

TEST(TalSources, SelectorsWithoutASourceAreInvalid) {
  FakeTemperatureCamera cam;
  // Some of these numbers do work on other cameras: 0, 1 and 3 on scientific ones, 8 on fast PCIe
  // ones. The default camera must refuse them all the same.
  for (uint32_t s : {0u, 1u, 3u, 6u, 7u, 8u, 9u, 100u}) {
    const std::string log =
        LoggedAt(KV_DL_FATAL, [&] { EXPECT_EQ(Read(cam, s, GC_ERR_NOT_IMPLEMENTED), -999.0f); });
    EXPECT_EQ(log, "kvAPI: TAL_Common_GetDeviceTemperatureForSelector - ERROR: invalid sensor "
                   "selector " + std::to_string(s) + "\n");
  }
}

TEST(TalSources, PackedRegisterGroup) {
  for (uint32_t type : {57u, 58u, 72u, 73u}) {
    FakeTemperatureCamera cam(100, type);
    // One register serves both selectors: the low half 0x1980 is the board's 25.5 and the high
    // half 0xE740 the die's -24.75.
    cam.registers[{DAL_UNIT_CAMERA_REG, 0x4E}] = 0xE7401980;
    EXPECT_FLOAT_EQ(Read(cam, 2), 25.5f) << type;
    EXPECT_FLOAT_EQ(Read(cam, 4), -24.75f) << type;
  }
  // Sensor type 56 lies just below the group's first type 57. A null context answers false as
  // well.
  FakeTemperatureCamera cam(100, 56);
  EXPECT_FALSE(TAL_HasPackedTemperatureRegister(cam.dal));
  EXPECT_FALSE(TAL_HasPackedTemperatureRegister(nullptr));
}

TEST(TalSources, InterfaceBoardOfFastPcieCameras) {
  struct Row {
    uint32_t interface_type;
    uint32_t sensor_type;
    bool has_source;
  };
  // Interface type and sensor type must both fit: 8 with 45 has the source, while 2 with 45 and 8
  // with 44 do not.
  const Row rows[] = {{8, 45, true},  {9, 74, true},  {8, 69, true}, {2, 45, false},
                      {8, 44, false}, {9, 50, false}, {1, 40, false}};
  for (const Row& r : rows) {
    FakeTemperatureCamera cam(100, r.sensor_type, r.interface_type);
    // Reading without the request would give 25.0 from this old value, whereas the requested
    // measurement gives 0xFF0, or -1.0.
    cam.registers[{DAL_UNIT_CAMERA_REG, 0x56}] = 0x190;  // stale until requested
    cam.interface_reading = 0xFF0;
    const float t = Read(cam, 8, r.has_source ? GC_ERR_SUCCESS : GC_ERR_NOT_IMPLEMENTED);
    if (r.has_source) {
      EXPECT_FLOAT_EQ(t, -1.0f);
      ASSERT_EQ(cam.register_writes.size(), 1u);
      EXPECT_EQ(cam.register_writes[0], std::make_pair(0x56u, 0x40000000u));
    } else {
      // A refused selector must not start a measurement, so nothing is written.
      EXPECT_TRUE(cam.register_writes.empty()) << r.interface_type << "/" << r.sensor_type;
    }
  }
}

TEST(TalSources, ScientificCamerasReadTheirStatusWords) {
  FakeTemperatureCamera cam(kScientificModel, 36, 8);
  // Selector and status index are different numbers, and each word has its own value so that a
  // mix-up is visible.
  cam.status_words = {{0, 2000}, {1, 0xFB1E}, {2, 3000}, {3, 100}};
  EXPECT_FLOAT_EQ(Read(cam, 0), 1.0f);    // index 3
  EXPECT_FLOAT_EQ(Read(cam, 1), -12.5f);  // index 1
  EXPECT_FLOAT_EQ(Read(cam, 2), 20.0f);   // index 0
  EXPECT_FLOAT_EQ(Read(cam, 3), 30.0f);   // index 2
}

TEST(TalSources, FailuresAndMissingArguments) {
  FakeTemperatureCamera cam;
  cam.get_reg_result = GC_ERR_IO;
  std::string log = LoggedAt(KV_DL_FATAL, [&] { Read(cam, 2, GC_ERR_IO); });
  EXPECT_EQ(log, "kvAPI: kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/TAL/"
                 "TAL_Common.cpp TAL_Common_GetDeviceTemperatureForSelector/Line:0\n");

  log = LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(TAL_Common_GetDeviceTemperatureForSelector(&cam.tal, 2, nullptr),
              GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_EQ(log, "kvAPI: kvFGenTL Fatal error: temperature is zero in:../Layers/TAL/"
                 "TAL_Common.cpp TAL_Common_GetDeviceTemperatureForSelector/Line:0\n");
  float t = 0;
  // The output pointer is valid here, so the null context alone causes the refusal.
  EXPECT_EQ(TAL_Common_GetDeviceTemperatureForSelector(nullptr, 2, &t), GC_ERR_INVALID_PARAMETER);

  // The register read is still set to fail with GC_ERR_IO from above, so GC_ERR_NOT_IMPLEMENTED
  // shows that the missing handler is noticed before that failure can come back. It must happen
  // without a log line, even at detail level.
  cam.dal->handlers.SetReg = nullptr;
  EXPECT_EQ(LoggedAt(KV_DL_DETAIL, [&] { Read(cam, 2, GC_ERR_NOT_IMPLEMENTED); }), "");
}

// ---- selector ----

TEST(TalSelector, NoConfigurationRefusesEverySelector) {
  FakeTemperatureCamera cam;
  TAL_Common_Fill_Handlers(&cam.tal);
  const std::string log = LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(cam.tal.handlers.SetDeviceTemperatureSelector(&cam.tal, 2),
              KVGC_ERR_PARAM_NOT_SETTABLE);
  });
  EXPECT_EQ(log,
            "kvAPI: TAL_Common_SetDeviceTemperatureSelector - ERROR: invalid sensor selector 2\n");
  // The refused value 2 was not stored.
  EXPECT_EQ(cam.tal.temperature_selector, 0u);
}

TEST(TalSelector, OnlyTableEntriesUpToTheCountAreAccepted) {
  FakeTemperatureCamera cam;
  TAL_Common_Fill_Handlers(&cam.tal);
  // The context keeps a pointer to the table and does not copy it, so the array has to stay alive
  // as long as the context uses it.
  static const int32_t table[] = {2, 4, 3};
  cam.tal.selector_table = table;
  cam.tal.selector_count = 2;  // the 3 behind the count is not part of it
  EXPECT_EQ(cam.tal.handlers.SetDeviceTemperatureSelector(&cam.tal, 4), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.tal.temperature_selector, 4u);
  EXPECT_EQ(cam.tal.handlers.SetDeviceTemperatureSelector(&cam.tal, 3),
            KVGC_ERR_PARAM_NOT_SETTABLE);
  // A refusal keeps the selector accepted last.
  EXPECT_EQ(cam.tal.temperature_selector, 4u);
  EXPECT_EQ(cam.tal.handlers.IsDeviceTemperatureSelector_Settable(&cam.tal, 2), GC_ERR_SUCCESS);
}

// ---- control target ----

TEST(TalTarget, RangeCheckIncludesTheBoundsAndRefusesNaN) {
  FakeTemperatureCamera cam;
  TAL_Common_Fill_Handlers(&cam.tal);
  // Initialize does not run here, so the test sets the bounds itself.
  cam.tal.control_target_min_bound = -40.0f;
  cam.tal.control_target_max_bound = 100.0f;
  for (float t : {-40.0f, 100.0f, 0.0f}) {
    EXPECT_EQ(cam.tal.handlers.SetDeviceTemperatureControlTarget(&cam.tal, t), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.tal.control_target, t);
  }
  std::string log = LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(cam.tal.handlers.SetDeviceTemperatureControlTarget(&cam.tal, -40.1f),
              KVGC_ERR_PARAM_NOT_SETTABLE);
  });
  EXPECT_EQ(log,
            "kvAPI: TAL_Common_IsDeviceTemperatureControlTarget_Settable: Target temperature is "
            "out of range  min:-40.0 max:100.0 val:-40.1\n");
  // NaN compares false with both bounds, so a check that only looks for values below the minimum
  // or above the maximum would let it through.
  EXPECT_EQ(cam.tal.handlers.SetDeviceTemperatureControlTarget(&cam.tal, std::nanf("")),
            KVGC_ERR_PARAM_NOT_SETTABLE);
  // 0.0 is the last target the loop stored, and neither refusal replaced it.
  EXPECT_EQ(cam.tal.control_target, 0.0f);
  EXPECT_TRUE(cam.commands.empty());
}

GC_ERROR AcceptOnlyTen(TAL_Context*, float t) {
  return t == 10.0f ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
}

TEST(TalTarget, TheContextsOwnCheckDecides) {
  FakeTemperatureCamera cam;
  TAL_Common_Fill_Handlers(&cam.tal);
  // 5.0 lies below this bound, so its refusal comes from the installed check. The setter is called
  // by name and still has to go through the context's table.
  cam.tal.control_target_max_bound = 100.0f;
  cam.tal.handlers.IsDeviceTemperatureControlTarget_Settable = AcceptOnlyTen;
  EXPECT_EQ(TAL_Common_SetDeviceTemperatureControlTarget(&cam.tal, 5.0f),
            KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(TAL_Common_SetDeviceTemperatureControlTarget(&cam.tal, 10.0f), GC_ERR_SUCCESS);
}

TEST(TalTarget, ScientificCamerasReceiveHundredths) {
  FakeTemperatureCamera cam(kScientificModel, 36, 8);
  TAL_Common_Fill_Handlers(&cam.tal);
  cam.tal.control_target_min_bound = -40.0f;
  cam.tal.control_target_max_bound = 100.0f;
  ASSERT_EQ(cam.tal.handlers.SetDeviceTemperatureControlTarget(&cam.tal, -12.5f), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.commands.size(), 1u);
  EXPECT_EQ(cam.commands[0].first, 1u);
  // The command value is unsigned, so -12.5 * 100 = -1250 travels as its 32-bit two's complement
  // and is cast back for the comparison.
  EXPECT_EQ(static_cast<int32_t>(cam.commands[0].second), -1250);

  cam.command_result = GC_ERR_TIMEOUT;
  EXPECT_EQ(cam.tal.handlers.SetDeviceTemperatureControlTarget(&cam.tal, 5.0f), GC_ERR_TIMEOUT);
  // The target is stored only once the camera has taken the command, so after the timeout the old
  // one stands.
  EXPECT_EQ(cam.tal.control_target, -12.5f);
}

// ---- control mode ----

TEST(TalMode, AnyModeIsStoredAndReadBack) {
  FakeTemperatureCamera cam;
  TAL_Common_Fill_Handlers(&cam.tal);
  // The common set checks no range for the mode, so even 5 is accepted.
  ASSERT_EQ(cam.tal.handlers.SetDeviceTemperatureControlMode(&cam.tal, 5), GC_ERR_SUCCESS);
  uint32_t m = 0;
  ASSERT_EQ(cam.tal.handlers.GetDeviceTemperatureControlMode(&cam.tal, &m), GC_ERR_SUCCESS);
  EXPECT_EQ(m, 5u);
  EXPECT_TRUE(cam.commands.empty());
  EXPECT_EQ(TAL_Common_SetDeviceTemperatureControlMode(nullptr, 1), GC_ERR_INVALID_PARAMETER);
}

TEST(TalMode, ScientificCamerasSwitchCoolingAndReportTheirFlags) {
  FakeTemperatureCamera cam(kScientificModel, 36, 8);
  TAL_Common_Fill_Handlers(&cam.tal);
  ASSERT_EQ(cam.tal.handlers.SetDeviceTemperatureControlMode(&cam.tal, 1), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.tal.handlers.SetDeviceTemperatureControlMode(&cam.tal, 2), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.commands.size(), 1u);  // only 0 and 1 reach the camera
  // The pair is command 0 with value 1. Mode 2 succeeded too, but was only stored in the context.
  EXPECT_EQ(cam.commands[0], std::make_pair(0u, 1u));

  uint32_t m = 9;
  // 0x0C and the later 0x08 differ in bit 2 alone, so that bit decides between mode 1 and mode 0.
  cam.aux_flags = 0x0C;
  ASSERT_EQ(cam.tal.handlers.GetDeviceTemperatureControlMode(&cam.tal, &m), GC_ERR_SUCCESS);
  EXPECT_EQ(m, 1u);
  cam.aux_flags = 0x08;
  ASSERT_EQ(cam.tal.handlers.GetDeviceTemperatureControlMode(&cam.tal, &m), GC_ERR_SUCCESS);
  EXPECT_EQ(m, 0u);
  cam.aux_result = GC_ERR_BUSY;
  EXPECT_EQ(cam.tal.handlers.GetDeviceTemperatureControlMode(&cam.tal, &m), GC_ERR_BUSY);
  // The output held 0 before the call, so the 2 was written by the failing call itself. A caller
  // gets the error and the mode set last, not an untouched variable.
  EXPECT_EQ(m, 2u);  // the stored mode
}

// ---- start and stop ----

TEST(TalStart, CommonInitializeSelectsTheBoardAndAppliesTheTarget) {
  FakeTemperatureCamera cam(kScientificModel, 36, 8);
  TAL_Common_Fill_Handlers(&cam.tal);
  // Starts on another selector so that the change to 2 can be seen.
  cam.tal.temperature_selector = 3;
  ASSERT_EQ(cam.tal.handlers.Initialize(&cam.tal), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.tal.temperature_selector, 2u);
  // The model's configuration (a GSENSE6060 scientific camera: form F)
  // replaced the default bounds -40.0 and 100.0.
  EXPECT_EQ(cam.tal.control_target_min_bound, -10.0f);
  EXPECT_EQ(cam.tal.control_target_max_bound, 100.0f);
  // Start-up sends the target and nothing else; cooling is not switched on by it.
  ASSERT_EQ(cam.commands.size(), 1u);
  EXPECT_EQ(cam.commands[0], std::make_pair(1u, 2500u));  // 25.0 degrees
}

TEST(TalStart, CommonInitializeStopsAtTheSelectorWithoutConfiguration) {
  // A model no definition configures.
  FakeTemperatureCamera cam(100, 36, 8);
  TAL_Common_Fill_Handlers(&cam.tal);
  // A marker that would be overwritten if the target step ran after the failed selector step.
  cam.tal.control_target = 7.0f;
  EXPECT_EQ(cam.tal.handlers.Initialize(&cam.tal), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(cam.tal.control_target_max_bound, 100.0f);  // the steps before stay applied
  EXPECT_EQ(cam.tal.temperature_selector, 0u);
  EXPECT_EQ(cam.tal.control_target, 7.0f);  // the target step did not run
}

TEST(TalStart, DeinitializeSwitchesScientificCoolingOff) {
  FakeTemperatureCamera scientific(kScientificModel, 36, 8);
  TAL_Common_Fill_Handlers(&scientific.tal);
  ASSERT_EQ(scientific.tal.handlers.Deinitialize(&scientific.tal), GC_ERR_SUCCESS);
  ASSERT_EQ(scientific.commands.size(), 1u);
  // The same command as for the control mode, with value 0 for off.
  EXPECT_EQ(scientific.commands[0], std::make_pair(0u, 0u));

  FakeTemperatureCamera other;
  TAL_Common_Fill_Handlers(&other.tal);
  ASSERT_EQ(other.tal.handlers.Deinitialize(&other.tal), GC_ERR_SUCCESS);
  EXPECT_TRUE(other.commands.empty());
}

TEST(TalStart, WithoutInstalledOperationsScientificCommandsGoToTheCameraRegisters) {
  FakeTemperatureCamera cam(kScientificModel, 36, 8);
  // The call names no camera, so it changes the operations for every context and not just for this
  // one.
  TAL_SetExternalOps(nullptr);
  TAL_Common_Fill_Handlers(&cam.tal);
  EXPECT_EQ(cam.tal.handlers.Deinitialize(&cam.tal), GC_ERR_SUCCESS);
  // The vectors are compared whole, so the order counts: 70 and 71 are written before 64.
  const std::vector<std::pair<uint32_t, uint32_t>> command_off = {{70, 0}, {71, 0}, {64, 32}};
  EXPECT_EQ(cam.register_writes, command_off);
  EXPECT_TRUE(cam.commands.empty());

  // Drops the writes of the switch-off, so the comparison below sees those of the temperature read
  // alone.
  cam.register_writes.clear();
  // 0xF830 is 63536 - 65536 = -2000.
  cam.registers[{DAL_UNIT_CAMERA_REG, 68}] = 0xF830;  // -20.0 degrees in hundredths
  float t = 0;
  EXPECT_EQ(TAL_Common_GetDeviceTemperatureForSelector(&cam.tal, 2, &t), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(t, -20.0f);
  const std::vector<std::pair<uint32_t, uint32_t>> status_0 = {{64, 16}, {67, 0}};
  EXPECT_EQ(cam.register_writes, status_0);
}

// The control-target settable handlers of the common, scientific PCIe and
// ZV sets share one range check; each names itself in the refusal line.
TEST(TalControlTargetRange, EachSetNamesItselfWhenTheTargetIsOutside) {
  struct Case {
    const char* func;
    GC_ERROR (*settable)(TAL_Context*, float);
  };
  const Case cases[] = {
      {"TAL_Common_IsDeviceTemperatureControlTarget_Settable",
       TAL_Common_IsDeviceTemperatureControlTarget_Settable},
      {"TAL_Scientific_PCIe_IsDeviceTemperatureControlTarget_Settable",
       TAL_Scientific_PCIe_IsDeviceTemperatureControlTarget_Settable},
      {"TAL_USB_ZV_GP_IsDeviceTemperatureControlTarget_Settable",
       TAL_USB_ZV_GP_IsDeviceTemperatureControlTarget_Settable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.func);
    // No camera is attached: the check needs nothing but the two bounds in the context.
    TAL_Context ctx{};
    ctx.control_target_min_bound = -12.5f;
    ctx.control_target_max_bound = 30.0f;
    for (float inside : {-12.5f, 0.0f, 30.0f}) {
      EXPECT_EQ(c.settable(&ctx, inside), GC_ERR_SUCCESS) << inside;
    }
    GC_ERROR r = GC_ERR_SUCCESS;
    // 31.0 is outside by one degree, and the result is carried out by reference because the call
    // runs inside the log capture.
    const std::string log = LoggedAt(KV_DL_ERROR, [&] { r = c.settable(&ctx, 31.0f); });
    EXPECT_EQ(r, KVGC_ERR_PARAM_NOT_SETTABLE);
    EXPECT_EQ(log, std::string("kvAPI: ") + c.func +
                       ": Target temperature is out of range  min:-12.5 max:30.0 val:31.0\n");
    EXPECT_EQ(c.settable(&ctx, std::nanf("")), KVGC_ERR_PARAM_NOT_SETTABLE);
    EXPECT_EQ(c.settable(nullptr, 0.0f), GC_ERR_INVALID_PARAMETER);
  }
}

}  // namespace
