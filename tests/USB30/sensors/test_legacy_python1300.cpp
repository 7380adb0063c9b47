// The PYTHON1300 sensor handlers (legacy SAL type 1) on the kit's legacy
// USB 3.0 camera with its VITA/PYTHON sensor chip: enable and upload, the
// sequencer programs behind the signature in register 510, power-up and
// standby around every start and stop, exposure with its program-switch
// rules, gain, the clock search of the data rate, frame-rate limits and
// geometry.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/sensors/SAL_ZK_PYTHON1300.h"
#include "USB30/sensors/SAL_w5API_Common.h"
#include "USB30/sensors/SAL_w5API_Ftbl.h"
#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSalBridge.h"
#include "platform/kv_log.h"
#include "tests/USB30/sensors/legacy_sensor_fixture.h"
#include "tests/support/fake_hw/legacy_vita_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/legacy_camera_harness.h"

// Named, not anonymous: the suite's files are compiled together in batches.
namespace legacy_python1300_test {

using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;
using Chip = fakehw::LegacyVitaChip;
using RegValue = std::pair<uint16_t, uint16_t>;
using Writes = std::vector<RegValue>;

constexpr uint32_t kKitModel = 0x504E3133;  // "PN13"
constexpr uint32_t kFormat = 2;

const SAL_KitProgram& kEnableUpload =
    SAL_ZK_PYTHON1300_Program(Python1300Program::kEnableUpload);
const SAL_KitProgram& kSequencerNormal =
    SAL_ZK_PYTHON1300_Program(Python1300Program::kSequencerNormal);
const SAL_KitProgram& kSequencerHdr = SAL_ZK_PYTHON1300_Program(Python1300Program::kSequencerHdr);
const SAL_KitProgram& kLineNormal = SAL_ZK_PYTHON1300_Program(Python1300Program::kLineNormal);
const SAL_KitProgram& kLineZeroRot = SAL_ZK_PYTHON1300_Program(Python1300Program::kLineZeroRot);

// The rows of a program with the values of one column, as register writes.
Writes ProgramWrites(const SAL_KitProgram& program, uint32_t column = 0) {
  Writes writes;
  for (uint32_t row = 0; row < program.row_count; ++row) {
    writes.emplace_back(static_cast<uint16_t>(program.rows[row].address),
                        static_cast<uint16_t>(SAL_Kit_ProgramWord(&program, row, column)));
  }
  return writes;
}

bool Touches(const Writes& writes, uint16_t reg) {
  for (const RegValue& w : writes) {
    if (w.first == reg) return true;
  }
  return false;
}

void Append(Writes* to, const Writes& from) { to->insert(to->end(), from.begin(), from.end()); }

// ---- the programs as data ----------------------------------------------------

// The line programs leave out the registers the sensor must keep; the
// sequencer programs fill their ranges whole; the enable upload's two
// columns differ only in the rows the zero row-overhead time sets.
TEST(PythonPrograms, BlocksCoverTheirRegistersAndSkipTheKeptOnes) {
  struct Case {
    const SAL_KitProgram* program;
    uint16_t first;
    uint16_t last;
    std::vector<uint16_t> absent;
  };
  const Case cases[] = {
      {&kSequencerNormal, 384, 437, {}},
      {&kSequencerHdr, 384, 454, {}},
      {&kLineNormal, 455, 509, {491}},
      {&kLineZeroRot, 455, 506, {472, 490, 491, 507, 508, 509}},
  };
  for (const Case& c : cases) {
    const Writes writes = ProgramWrites(*c.program);
    EXPECT_EQ(c.first, writes.front().first) << c.program->name;
    EXPECT_EQ(c.last, writes.back().first) << c.program->name;
    for (uint16_t reg : c.absent) {
      EXPECT_FALSE(Touches(writes, reg)) << c.program->name << reg;
    }
    // Ascending, each register once, every one of the range but the absent.
    for (size_t i = 1; i < writes.size(); ++i) {
      EXPECT_LT(writes[i - 1].first, writes[i].first) << c.program->name;
    }
    size_t expected = c.last - c.first + 1;
    for (uint16_t reg : c.absent) expected -= reg <= c.last ? 1 : 0;
    EXPECT_EQ(expected, writes.size()) << c.program->name;
  }
  const Writes normal = ProgramWrites(kEnableUpload, 0);
  const Writes zero_rot = ProgramWrites(kEnableUpload, 1);
  ASSERT_EQ(normal.size(), zero_rot.size());
  Writes differing;
  for (size_t i = 0; i < normal.size(); ++i) {
    if (normal[i] != zero_rot[i]) differing.push_back(normal[i]);
  }
  EXPECT_EQ((Writes{{192, 0x0800}, {65, 0x2885}}), differing);
  EXPECT_EQ((RegValue{9, 0}), normal.front());
  EXPECT_EQ((RegValue{194, 0x0204}), normal.back());
}

// ---- the table -----------------------------------------------------------------

// The initialiser writes exactly the slots whose fill column names type 1,
// over the common fill; slot 10 is its own.
TEST(PythonTable, InitialiserFillsTheTypeOneColumn) {
  SAL_w5API_Handlers table;
  std::memset(&table, 0, sizeof table);
  SAL_w5API_InitCommonHandlers(&table);
  SAL_w5API_Handlers common = table;
  SAL_w5API_InitPYTHON1300Handlers(&table);
  for (const SAL_SlotRow& row : kSalSlotRows) {
    const bool own = (row.fill & SAL_FILL_TYPE(1)) != 0;
    const bool filled_common = (row.fill & SAL_FILL_COMMON) != 0;
    if (own) {
      EXPECT_NE(nullptr, salSlotEntry(&table, row.slot)) << row.name;
      EXPECT_NE(salSlotEntry(&common, row.slot), salSlotEntry(&table, row.slot)) << row.name;
    } else {
      EXPECT_EQ(filled_common, salSlotEntry(&table, row.slot) != nullptr) << row.name;
    }
  }
  EXPECT_EQ(&SAL_ZK_PYTHON1300_ApplyTriggerMode, table.ApplyTriggerMode);
  for (uint32_t empty : {1u, 2u, 19u, 25u}) {
    EXPECT_EQ(nullptr, salSlotEntry(&table, empty)) << empty;
  }
}

// ---- the kit camera as a PYTHON1300 camera ----------------------------------------

// A kit camera whose model code the enumeration maps to SAL type 1, opened
// through the legacy core, with the sensor chip attached and the test
// thread on a virtual clock.
class PythonKit : public kvtest::LegacySensorFixture<Chip> {
 protected:
  PythonKit()
      : LegacySensorFixture({.model = kKitModel,
                             .inits = {{1, SAL_w5API_InitPYTHON1300Handlers}},
                             .mapped_type = 1,
                             .format = kFormat,
                             .attach_before_open = false}) {}

  void SetUp() override {
    LegacySensorFixture::SetUp();
    if (HasFatalFailure()) return;
    s_ = sensor_;
    // A full-width 1280 x 1024 window at 72 MHz, no line delay, free run.
    *ztctx::SensorClock(camera_) = 72;
    *ztctx::AuxWord(camera_) = 0;
    *ztctx::RowExtension(camera_) = 0;
    *ztctx::HdrEnable(camera_) = 0;
    *ztctx::TriggerMode(camera_) = 0;
    *ztctx::TriggerSelector(camera_) = 0;
    *ztctx::AcqTimingMode(camera_) = 0;
    *ztctx::FrameRate(camera_) = 30.0f;
    *ztctx::TransportBitsPerPixel(camera_) = 8;
    *ztctx::IsColorSensor(camera_) = 0;
    SAL_SettingsRecord* r = Record();
    r->offset_x = 0;
    r->offset_y = 0;
    r->width = 1280;
    r->height = 1024;
    r->Htotal = 1280;
    r->total_lines = 1024;
    r->h_unit = 1;
    r->v_unit = 1;
    r->exposure_us = 1000;
    r->gain_db = 0.0;
  }
  SAL_SettingsRecord* Record() { return ztctx::CurrentSettingsRecord(camera_); }
  // Sensor writes since the last ClearLog, as register and value.
  Writes SensorWrites() const {
    Writes writes;
    for (const Chip::Write& w : chip_.sensor_writes()) writes.emplace_back(w.reg, w.value);
    return writes;
  }
  std::vector<uint16_t> FpgaWritesTo(uint8_t reg) const {
    std::vector<uint16_t> values;
    for (const Chip::Write& w : chip_.fpga_writes()) {
      if (w.reg == reg) values.push_back(w.value);
    }
    return values;
  }

  SAL_w5API_Sensor* s_ = nullptr;
};

// The product path: the enumeration maps the model code to type 1, the
// core's table set-up installs the PYTHON1300 handlers, and the core's
// sensor enable reaches them.
TEST_F(PythonKit, OpenedTypeOneCameraReachesThePythonHandlers) {
  EXPECT_EQ(1u, s_->sal_type);
  EXPECT_EQ(&SAL_ZK_PYTHON1300_EnableSensor, camera_->sal_handlers.EnableSensor);
  EXPECT_EQ(&SAL_ZK_PYTHON1300_SetExposure, camera_->sal_handlers.SetExposure);
  using EnableFn = int32_t (*)(ZTDEVICEHANDLE*, _CAMERA*);
  auto enable =
      reinterpret_cast<EnableFn>(handle_->device->device_functions[kDeviceSalEnableSensor]);
  ASSERT_NE(nullptr, enable);
  EXPECT_EQ(0, enable(handle_, camera_));
  EXPECT_EQ((std::vector<uint16_t>{0x4763}), chip_.clock_settings());
  // The upload went out behind it.
  EXPECT_EQ(0x0204, kit_->Sensor(kFormat, 194));
}

// ---- enable ------------------------------------------------------------------------

TEST_F(PythonKit, ClockGeneratorFollowsTheClockWithinItsRange) {
  struct Case {
    uint32_t clock;
    uint16_t generator;
    bool minimum_message;
  };
  const Case cases[] = {{72, 0x4763, false}, {73, 0x4763, false}, {24, 0x1863, true},
                        {25, 0x1863, false}, {40, 0x2763, false}, {0, 0x1863, true}};
  kvAPI_LogEnable();
  for (const Case& c : cases) {
    *ztctx::SensorClock(camera_) = c.clock;
    chip_.ClearLog();
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, SAL_ZK_PYTHON1300_EnableSensor(s_)) << c.clock;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.generator, chip_.clock_settings().back()) << c.clock;
    EXPECT_EQ(c.minimum_message, log.find("Minimum req reached") != std::string::npos) << c.clock;
  }
}

// After the clock, DLL and PLL: the wake-up writes, the upload exactly as
// the data in the zero-ROT flag's column, and the sequencer control.
TEST_F(PythonKit, EnableUploadsTheProgramOfTheZeroRotFlag) {
  kit_->SetSensor(kFormat, 192, 0x0003);
  for (uint16_t zero_rot : {0, 1}) {
    *ztctx::AuxWord(camera_) = zero_rot;
    *ztctx::IsColorSensor(camera_) = zero_rot;  // the colour flag goes to register 2
    chip_.ClearLog();
    ASSERT_EQ(0, SAL_ZK_PYTHON1300_EnableSensor(s_));
    Writes expected = {{2, zero_rot},  {32, 0x2004}, {20, 0}, {17, 0x2113},
                       {26, 0x2280}, {27, 0x3D2D},  {8, 0},  {16, 3}};
    Append(&expected, ProgramWrites(kEnableUpload, zero_rot));
    const uint16_t control = zero_rot ? 0x080C : 0x0800;
    expected.emplace_back(192, control | 0x840);
    EXPECT_EQ(expected, SensorWrites()) << zero_rot;
    // The FPGA side: data path and acquisition off, reset held, clock, reset
    // released.
    const std::vector<Chip::Write> fpga = chip_.fpga_writes();
    ASSERT_GE(fpga.size(), 6u);
    EXPECT_EQ((Chip::Write{Chip::Write::kFpga, 2, 0}), fpga[0]);
    EXPECT_EQ((Chip::Write{Chip::Write::kFpga, 4, 0}), fpga[1]);
    EXPECT_EQ((Chip::Write{Chip::Write::kFpga, 96, 0x11}), fpga[2]);
    EXPECT_EQ((Chip::Write{Chip::Write::kFpga, 96, 0}), fpga.back());
  }
}

// The DLL gets 50 polls 20 ms apart, but a lock seen on the 50th comes too
// late; a PLL that never locks stops the enable before the upload.
TEST_F(PythonKit, EnableWaitsForDllAndPll) {
  struct Case {
    uint32_t dll_after;
    uint32_t pll_after;
    int32_t result;
    int dll_reads;
    bool uploaded;
  };
  const Case cases[] = {{1, 1, 0, 1, true},
                        {49, 1, 0, 49, true},
                        {50, 1, 4, 50, false},
                        {Chip::kNever, 1, 4, 50, false},
                        {1, Chip::kNever, 4, 1, false}};
  for (const Case& c : cases) {
    Chip::Behaviour b;
    b.dll_lock_after = c.dll_after;
    b.pll_lock_after = c.pll_after;
    chip_.SetBehaviour(b);
    chip_.ClearLog();
    const uint32_t start = clock_->Now();
    EXPECT_EQ(c.result, SAL_ZK_PYTHON1300_EnableSensor(s_)) << c.dll_after;
    EXPECT_EQ(c.dll_reads, chip_.FpgaReads(34)) << c.dll_after;
    EXPECT_GE(clock_->Now() - start, static_cast<uint32_t>(c.dll_reads) * 20) << c.dll_after;
    EXPECT_EQ(c.uploaded, !chip_.SensorValues(443).empty()) << c.dll_after;
  }
}

// Capabilities are rebuilt from FPGA registers 2 and 63 at every enable.
TEST_F(PythonKit, EnableRebuildsTheCapabilities) {
  *ztctx::CapabilityMask(camera_) = 0xFFFFFFFFu;
  kit_->SetFpga(2, 0x8800);
  kit_->SetFpga(63, 0x0013);
  ASSERT_EQ(0, SAL_ZK_PYTHON1300_EnableSensor(s_));
  EXPECT_EQ((1u << 3) | (1u << 7) | (1u << 8) | (1u << 9) | (1u << 10),
            *ztctx::CapabilityMask(camera_));
  kit_->SetFpga(2, 0x0800);
  kit_->SetFpga(63, 0x0002);
  ASSERT_EQ(0, SAL_ZK_PYTHON1300_EnableSensor(s_));
  EXPECT_EQ((1u << 3) | (1u << 9), *ztctx::CapabilityMask(camera_));
}

// ---- the sequencer programs ----------------------------------------------------------

// Register 510 tells which programs are there; only the missing ones are
// written, between the fixed writes and the tail, and the signature names
// what is loaded now.
TEST_F(PythonKit, LoadSequencerWritesOnlyTheMissingPrograms) {
  enum Block { kNone, kNormal, kHdr, kZeroRot };
  struct Case {
    uint16_t signature;
    bool hdr;
    bool zero_rot;
    Block main;
    Block line;
    uint16_t after;
  };
  const Case cases[] = {
      {0x1250, false, false, kNone, kNone, 0x1250},
      {0x1250, false, true, kNone, kZeroRot, 0x1260},
      {0x0000, false, false, kNormal, kNormal, 0x1250},
      {0x1300, true, true, kHdr, kZeroRot, 0x12A0},
      {0x1250, true, false, kHdr, kNone, 0x1290},
      {0x1290, false, false, kNormal, kNone, 0x1250},
      {0x12A0, false, true, kNormal, kNone, 0x1260},
      {0x12A0, true, false, kNone, kNormal, 0x1290},
  };
  for (const Case& c : cases) {
    kit_->SetSensor(kFormat, 510, c.signature);
    chip_.ClearLog();
    EXPECT_EQ(0, SAL_ZK_PYTHON1300_LoadSequencer(s_, c.hdr, c.zero_rot));
    uint16_t gain_fixed = c.hdr ? (c.zero_rot ? 0x582B : 0x588B) : (c.zero_rot ? 0x382B : 0x388B);
    Writes expected = {{194, static_cast<uint16_t>(c.hdr ? 0x227 : 0x224)},
                       {42, 0x4103},
                       {43, 8},
                       {72, 0x10},
                       {215, 0x111F},
                       {41, static_cast<uint16_t>(c.hdr ? 0x8BF : 0x85F)},
                       {204, static_cast<uint16_t>(c.zero_rot ? 0x1E1 : 0x1E3)},
                       {65, gain_fixed}};
    if (c.main == kNormal) Append(&expected, ProgramWrites(kSequencerNormal));
    if (c.main == kHdr) Append(&expected, ProgramWrites(kSequencerHdr));
    if (c.line == kNormal) Append(&expected, ProgramWrites(kLineNormal));
    if (c.line == kZeroRot) Append(&expected, ProgramWrites(kLineZeroRot));
    if (c.hdr) {
      Append(&expected, {{219, 0x0D}, {221, 0x626C}, {222, 0x626C}, {217, 0x3215}});
    } else {
      Append(&expected, {{219, 0x20}, {221, 0x286C}, {222, 0x286C}, {217, 0x3B3B}});
    }
    expected.emplace_back(510, c.after);
    EXPECT_EQ(expected, SensorWrites()) << std::hex << c.signature << " hdr " << c.hdr
                                        << " zero-ROT " << c.zero_rot;
    EXPECT_EQ(c.after, kit_->Sensor(kFormat, 510));
  }
}

// ---- start and stop ----------------------------------------------------------------------

// Every start powers the sensor up and trains the data path; every stop
// puts it into standby. The signature survives the stop, so the second
// start uploads no program.
TEST_F(PythonKit, StartAndStopCycleThePowerAndKeepTheLoadedPrograms) {
  kit_->SetSensor(kFormat, 510, 0);
  *ztctx::RowExtension(camera_) = 0x21;
  ASSERT_EQ(0, SAL_ZK_PYTHON1300_EnableSensor(s_));
  chip_.ClearLog();
  const int trainings = chip_.trainings();
  EXPECT_EQ(0, SAL_ZK_PYTHON1300_StartSensor(s_));
  Writes first = SensorWrites();
  EXPECT_EQ(trainings + 1, chip_.trainings());
  EXPECT_TRUE(Touches(first, 384));
  EXPECT_TRUE(Touches(first, 455));
  const Writes power_up = {{32, 0x7007}, {10, 0},     {64, 1},      {72, 0x17},    {42, 0x4103},
                           {40, 3},      {48, 1},     {112, 7},     {128, 0x4714}, {250, 0x2081}};
  EXPECT_EQ(power_up, Writes(first.begin(), first.begin() + power_up.size()));
  EXPECT_EQ(std::vector<uint16_t>{0x2100}, chip_.SensorValues(193));
  EXPECT_EQ(1, kit_->Sensor(kFormat, 192) & 1);  // running
  EXPECT_EQ(2u, kit_->Fpga(4));                 // free run: continuous
  EXPECT_EQ(0x100u, kit_->Fpga(10));
  EXPECT_EQ(0xA000u, kit_->Fpga(98) & 0xA000);

  chip_.ClearLog();
  kit_->SetFpga(98, 0xF123);
  EXPECT_EQ(0, SAL_ZK_PYTHON1300_StopSensor(s_, 0));
  EXPECT_EQ((std::vector<uint16_t>{0}), FpgaWritesTo(4));
  EXPECT_EQ((std::vector<uint16_t>{0x2123}), FpgaWritesTo(98));
  const Writes standby = {{112, 0}, {48, 0},      {40, 0},      {72, 0x10},
                          {64, 0},  {10, 0x999}, {32, 0x7006}, {42, 0x4110}};
  Writes stop = SensorWrites();
  ASSERT_EQ(standby.size() + 1, stop.size());
  EXPECT_EQ(192, stop[0].first);
  EXPECT_EQ(0, stop[0].second & 1);
  EXPECT_EQ(standby, Writes(stop.begin() + 1, stop.end()));

  chip_.ClearLog();
  EXPECT_EQ(0, SAL_ZK_PYTHON1300_StartSensor(s_));
  const Writes second = SensorWrites();
  EXPECT_EQ(trainings + 2, chip_.trainings());
  for (uint16_t reg = 384; reg <= 509; ++reg) {
    EXPECT_FALSE(Touches(second, reg)) << reg;
  }
  EXPECT_EQ(0x1250, kit_->Sensor(kFormat, 510));
}

// Training: ten reads of FPGA 106 1 ms apart; done on one of the first nine.
TEST_F(PythonKit, PowerUpTrainsTheDataPath) {
  struct Case {
    uint32_t done_after;
    int32_t result;
    int reads;
  };
  kvAPI_LogEnable();
  for (const Case& c : {Case{1, 0, 1}, Case{9, 0, 9}, Case{10, 4, 10},
                        Case{Chip::kNever, 4, 10}}) {
    Chip::Behaviour b;
    b.training_done_after = c.done_after;
    b.training_busy_value = 0x0070;
    chip_.SetBehaviour(b);
    chip_.ClearLog();
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.result, SAL_ZK_PYTHON1300_PowerUp(s_)) << c.done_after;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.reads, chip_.FpgaReads(106)) << c.done_after;
    EXPECT_EQ((std::vector<uint16_t>{8, 1}), FpgaWritesTo(105));
    EXPECT_EQ(c.result != 0, log.find("Couldn't train data path") != std::string::npos);
    // The line delay goes out only after a good training.
    EXPECT_EQ(c.result == 0, !chip_.SensorValues(193).empty()) << c.done_after;
  }
}

// ---- exposure -----------------------------------------------------------------------------

// F = 72: B = 29 us. The count goes out prescaled by 1, 4 or 16; the
// extension fills the frame (J = 5945 - 61 at 1280 x 1024, L = 0).
TEST_F(PythonKit, ExposurePrescalerCountAndExtension) {
  struct Case {
    uint32_t t;
    uint16_t prescaler;
    uint16_t count;
    uint16_t extension;
    uint32_t applied;
  };
  const Case cases[] = {
      {10, 1, 1, 5883, 29},                    // below B: m = 1
      {29, 1, 1, 5883, 29},                    // m = 1
      {1028, 1, 1000, 4884, 1028},             // m = 1000
      {65562, 1, 65534, 0, 65562},             // m = 65534
      {65563, 4, 16383, 0, 29 + 65532 - 1},    // m = 65535
      {262167, 4, 65534, 0, 262164},           // m = 262139
      {1048587, 16, 65534, 0, 29 + 1048544 - 1},  // m = 1048559
  };
  for (const Case& c : cases) {
    chip_.ClearLog();
    kit_->SetSensor(kFormat, 206, 0x033F);
    kit_->SetSensor(kFormat, 510, 0x1250);
    ASSERT_EQ(0, SAL_ZK_PYTHON1300_SetExposure(s_, c.t)) << c.t;
    EXPECT_EQ(72 * c.prescaler, kit_->Sensor(kFormat, 199)) << c.t;
    EXPECT_EQ(c.count, kit_->Sensor(kFormat, 201)) << c.t;
    EXPECT_EQ(c.extension, kit_->Sensor(kFormat, 200)) << c.t;
    EXPECT_EQ(0x220, kit_->Sensor(kFormat, 194)) << c.t;
    EXPECT_EQ((std::vector<uint16_t>{0x0337, 0x033F}), chip_.SensorValues(206)) << c.t;
    EXPECT_EQ(c.applied, *ztctx::ExposureAppliedUs(camera_)) << c.t;
    EXPECT_EQ(29u, *ztctx::ExposureMinUs(camera_));
    EXPECT_EQ(1000000u, *ztctx::ExposureMaxUs(camera_));
    EXPECT_EQ(c.prescaler, *ztctx::RowTime(camera_)) << c.t;
  }
}

// Multi-slope: mode 0x223 for three slopes, the knee levels in register 41,
// the knee counts from hdr_t2 and hdr_t1, the extension with the second
// knee's share.
TEST_F(PythonKit, HdrExposureWritesTheKnees) {
  SetHdr(2, 50, 25, 60, 20);  // slopes 3, t1 50 %, t2 25 %, kneepoints 60 % and 20 %
  kit_->SetSensor(kFormat, 510, 0x1290);
  ASSERT_EQ(0, SAL_ZK_PYTHON1300_SetExposure(s_, 1028));  // m = 1000
  EXPECT_EQ(0x223, kit_->Sensor(kFormat, 194));
  EXPECT_EQ(0x800 | (15 - 9) << 4 | (15 - 3), kit_->Sensor(kFormat, 41));
  EXPECT_EQ(750, kit_->Sensor(kFormat, 202));
  EXPECT_EQ(500, kit_->Sensor(kFormat, 203));
  EXPECT_EQ(5884 + 750 - 1000, kit_->Sensor(kFormat, 200));
  EXPECT_EQ(1000, kit_->Sensor(kFormat, 201));
  // Two slopes: mode 0x221.
  ztctx::HdrKneeCount(camera_)[0] = 0;
  ASSERT_EQ(0, SAL_ZK_PYTHON1300_SetExposure(s_, 1028));
  EXPECT_EQ(0x221, kit_->Sensor(kFormat, 194));
}

// Times beyond the whole exposure (the extensions store any byte) put the
// knees at the exposure's start.
TEST_F(PythonKit, HdrTimesBeyondAHundredPercentPutTheKneesAtZero) {
  SetHdr(2, 200, 255, 60, 20);
  kit_->SetSensor(kFormat, 510, 0x1290);
  ASSERT_EQ(0, SAL_ZK_PYTHON1300_SetExposure(s_, 1028));  // m = 1000
  EXPECT_EQ(0, kit_->Sensor(kFormat, 202));
  EXPECT_EQ(0, kit_->Sensor(kFormat, 203));
  EXPECT_EQ(5884 - 1000, kit_->Sensor(kFormat, 200));
  EXPECT_EQ(1000, kit_->Sensor(kFormat, 201));
}

// The exposure mode that needs the other sequencer program is refused while
// the sequencer runs; exposure by trigger pulse does not go with HDR. Every
// refusal (and the count beyond the largest prescaler) gives register 206
// its saved value back; the trigger-pulse success keeps the update hold.
TEST_F(PythonKit, ExposureProgramSwitchRules) {
  struct Case {
    const char* what;
    int32_t selector;
    bool hdr;
    uint16_t signature;
    bool running;
    uint32_t t;
    int32_t result;
    uint16_t signature_after;
    std::vector<uint16_t> update_writes;  // register 206
    bool writes_control;                  // register 192 written after the reads
  };
  const Case cases[] = {
      {"pulse with HDR", 1, true, 0x1250, false, 1000, 5, 0x1250, {0x0337, 0x033F}, false},
      {"pulse, HDR loaded, running", 1, false, 0x1290, true, 1000, 6, 0x1290,
       {0x0337, 0x033F}, false},
      {"pulse, HDR loaded, stopped", 1, false, 0x1290, false, 1000, 0, 0x1250, {0x0337}, true},
      {"normal, HDR loaded, running", 0, false, 0x1290, true, 1000, 6, 0x1290,
       {0x0337, 0x033F}, true},
      {"HDR, normal loaded, running", 0, true, 0x1250, true, 1000, 6, 0x1250,
       {0x0337, 0x033F}, true},
      {"HDR, normal loaded, stopped", 0, true, 0x1250, false, 1000, 0, 0x1290,
       {0x0337, 0x033F}, true},
      {"count too large", 0, false, 0x1250, false, 1048588, 1, 0x1250, {0x0337, 0x033F}, true},
  };
  for (const Case& c : cases) {
    *ztctx::TriggerSelector(camera_) = c.selector;
    *ztctx::HdrEnable(camera_) = c.hdr ? 1 : 0;
    kit_->SetSensor(kFormat, 510, c.signature);
    kit_->SetSensor(kFormat, 206, 0x033F);
    kit_->SetSensor(kFormat, 192, c.running ? 0x0841 : 0x0840);
    chip_.ClearLog();
    EXPECT_EQ(c.result, SAL_ZK_PYTHON1300_SetExposure(s_, c.t)) << c.what;
    EXPECT_EQ(c.signature_after, kit_->Sensor(kFormat, 510)) << c.what;
    EXPECT_EQ(c.update_writes, chip_.SensorValues(206)) << c.what;
    EXPECT_EQ(c.writes_control, !chip_.SensorValues(192).empty()) << c.what;
    // Refusals and the trigger-pulse path write no exposure count.
    EXPECT_EQ(c.result == 0 && c.selector == 0, !chip_.SensorValues(201).empty()) << c.what;
  }
  // The trigger-pulse success sets the triggered and pulse bits.
  *ztctx::TriggerSelector(camera_) = 1;
  *ztctx::HdrEnable(camera_) = 0;
  kit_->SetSensor(kFormat, 510, 0x1250);
  kit_->SetSensor(kFormat, 192, 0x0840);
  ASSERT_EQ(0, SAL_ZK_PYTHON1300_SetExposure(s_, 1000));
  EXPECT_EQ(0x0870, kit_->Sensor(kFormat, 192));
  EXPECT_EQ(0x0337, kit_->Sensor(kFormat, 206));
}

// ---- a failed access inside a change --------------------------------------------------------

// The registers an exposure or window change writes, as the kit holds them.
constexpr uint16_t kChangeRegisters[] = {41, 192, 194, 199, 200, 201, 206, 256, 257, 258, 510};
using Held = std::vector<uint16_t>;

class PythonKitFailures : public PythonKit {
 protected:
  Held Now() const {
    Held held;
    for (uint16_t reg : kChangeRegisters) held.push_back(kit_->Sensor(kFormat, reg));
    return held;
  }
  void Put(const Held& held) {
    for (size_t i = 0; i < held.size(); ++i) kit_->SetSensor(kFormat, kChangeRegisters[i], held[i]);
  }
  // Each access of `change` failing in turn, from `before`: the change
  // answers 0 exactly when the sensor holds what the clean run left, and
  // the retry reaches that.
  void EachAccessFails(const char* what, const Held& before, const std::function<int32_t()>& change) {
    Put(before);
    int32_t answer = -1;
    const uint64_t n = Accesses(change, &answer);
    ASSERT_EQ(0, answer) << what;
    const Held clean = Now();
    ASSERT_NE(before, clean) << what;
    for (uint64_t k = 1; k <= n; ++k) {
      Put(before);
      bool reached = false;
      const int32_t result = WithFailedAccess(k, change, &reached);
      EXPECT_TRUE(reached) << what << " access " << k;
      EXPECT_EQ(result == 0, Now() == clean) << what << " access " << k << " answered " << result;
      EXPECT_EQ(0, change()) << what << " retry after access " << k;
      EXPECT_EQ(clean, Now()) << what << " retry after access " << k;
    }
  }
};

// A failed read of the update hold or the sequencer state ends the change
// before anything built on it is written; a failed write gives the sensor
// its hold back, so the retry releases the hold it had (0x33F, not 0x337).
TEST_F(PythonKitFailures, ExposureAnswersEveryFailedAccess) {
  kit_->SetSensor(kFormat, 206, 0x033F);
  kit_->SetSensor(kFormat, 192, 0x0840);
  kit_->SetSensor(kFormat, 510, 0x1250);
  // From 1000 µs and back to a near value; between two long exposures the
  // extension stays 0, so a failed write of it leaves what the change needs
  // (and counts as done).
  const std::pair<uint32_t, uint32_t> changes[] = {{1000, 200000}, {200000, 1028}, {200000, 300000}};
  for (const auto& [from, to] : changes) {
    ASSERT_EQ(0, SAL_ZK_PYTHON1300_SetExposure(s_, from));
    const Held before = Now();
    const std::string what = "exposure " + std::to_string(from) + " to " + std::to_string(to);
    EachAccessFails(what.c_str(), before, [&, to = to] { return SAL_ZK_PYTHON1300_SetExposure(s_, to); });
  }
}

// The window handlers fit the exposure to the window before they write it:
// a failure of the fit leaves the camera's window as it was, so a handler
// answers a failure only when the camera did not take the window.
TEST_F(PythonKitFailures, GeometryAnswersAFailureOnlyWhenTheWindowWasNotTaken) {
  kit_->SetSensor(kFormat, 206, 0x033F);
  kit_->SetSensor(kFormat, 192, 0x0840);
  kit_->SetSensor(kFormat, 510, 0x1250);
  Record()->width = 640;
  Record()->height = 512;
  ASSERT_EQ(0, SAL_ZK_PYTHON1300_SetOffsetX(s_, 0, 0));
  ASSERT_EQ(0, SAL_ZK_PYTHON1300_SetOffsetY(s_, 0, 0));
  const Held before = Now();
  struct Case {
    const char* what;
    std::function<int32_t()> change;
  };
  const Case cases[] = {
      {"offset x", [&] { return SAL_ZK_PYTHON1300_SetOffsetX(s_, 16, 0); }},
      {"width", [&] { return SAL_ZK_PYTHON1300_SetWidth(s_, 320); }},
      {"offset y", [&] { return SAL_ZK_PYTHON1300_SetOffsetY(s_, 8, 0); }},
      {"height", [&] { return SAL_ZK_PYTHON1300_SetHeight(s_, 100, 0); }},
  };
  for (const Case& c : cases) EachAccessFails(c.what, before, c.change);
}

// ---- gain ----------------------------------------------------------------------------------

TEST_F(PythonKit, GainBandsWithBothCodeColumns) {
  struct Case {
    float gain;
    bool zero_rot;
    int32_t result;
    uint16_t code;
    uint16_t digital;
  };
  const Case cases[] = {
      {1.0f, false, 0, 0x1E3, 135},   {1.0f, true, 0, 0x1E1, 135},
      {0.925f, false, 0, 0x1E3, 128},  // x = 0.9805: below 1
      {0.92f, false, 1, 0, 0},         // x = 0.9752: refused
      {2.0f, false, 0, 0x23, 135},    {2.0f, true, 0, 0x21, 135},
      {2.2f, true, 0, 0xE4, 130},      // x = 2.332
      {5.0f, false, 0, 0xC1, 133},    {7.0f, false, 0, 0x41, 130},
      {7.0f, true, 0, 0x44, 130},
  };
  for (const Case& c : cases) {
    *ztctx::AuxWord(camera_) = c.zero_rot ? 1 : 0;
    kit_->SetSensor(kFormat, 206, 0x073F);
    chip_.ClearLog();
    EXPECT_EQ(c.result, SAL_ZK_PYTHON1300_SetGain(s_, c.gain)) << c.gain;
    if (c.result != 0) {
      EXPECT_TRUE(chip_.sensor_writes().empty()) << c.gain;
      continue;
    }
    EXPECT_EQ((Writes{{206, 0x072F}, {204, c.code}, {205, c.digital}, {206, 0x073F}}),
              SensorWrites())
        << c.gain << " zero-ROT " << c.zero_rot;
  }
}

// ---- data rate -------------------------------------------------------------------------------

// The clock search starts at 72 MHz and steps down until the slowest line
// of a clock carries the needed rate; the line delay takes up the rest.
TEST_F(PythonKit, DataRateSearchesTheClock) {
  struct Case {
    int32_t limit_on;
    uint32_t mbps;
    int32_t result;
    uint32_t clock;
    uint16_t delay;
  };
  const Case cases[] = {
      {0, 100, 0, 72, 0},     // limit off: 3180 Mbit/s, 72 MHz at once
      {1, 4000, 0, 72, 0},    // above 3180: the same
      {1, 800, 0, 48, 207},   // 72 -> 59 -> 48
      {1, 383, 1, 72, 0},     // no clock down to 25 MHz fits
      {1, 380, 1, 72, 0},     // below the slowest rate at 25 MHz (381)
  };
  for (const Case& c : cases) {
    *ztctx::SensorClock(camera_) = 72;
    *ztctx::RowExtension(camera_) = 0;
    chip_.ClearLog();
    EXPECT_EQ(c.result, SAL_ZK_PYTHON1300_SetDataRate(s_, c.limit_on, c.mbps * 125000)) << c.mbps;
    if (c.result != 0) {
      EXPECT_TRUE(chip_.sensor_writes().empty()) << c.mbps;
      continue;
    }
    EXPECT_EQ(c.clock, *ztctx::SensorClock(camera_)) << c.mbps;
    EXPECT_EQ(c.delay, *ztctx::RowExtension(camera_)) << c.mbps;
    ASSERT_FALSE(chip_.SensorValues(193).empty()) << c.mbps;
    EXPECT_EQ(c.delay << 8, chip_.SensorValues(193).back()) << c.mbps;
  }
}

// A new clock re-enables the sensor mid-stream (DisableDevice, EnableSensor,
// the stored settings) and gives FPGA registers 2 and 4 their values back.
TEST_F(PythonKit, DataRateChangeMidStreamKeepsStreamAndAcquisition) {
  *ztctx::SensorClock(camera_) = 40;
  kit_->SetFpga(2, 0x5B);
  kit_->SetFpga(4, 2);
  chip_.ClearLog();
  ASSERT_EQ(0, SAL_ZK_PYTHON1300_SetDataRate(s_, 0, 0));
  EXPECT_EQ(72u, *ztctx::SensorClock(camera_));
  EXPECT_EQ((std::vector<uint16_t>{0x4763}), chip_.clock_settings());
  EXPECT_EQ((std::vector<uint16_t>{3, 0, 0, 0x5B}), FpgaWritesTo(2));
  EXPECT_EQ((std::vector<uint16_t>{0, 2}), FpgaWritesTo(4));
  EXPECT_EQ(0x5Bu, kit_->Fpga(2));
  EXPECT_EQ(2u, kit_->Fpga(4));
  // The stored settings went out again: the window, the exposure and gain.
  EXPECT_FALSE(chip_.SensorValues(256).empty());
  EXPECT_FALSE(chip_.SensorValues(201).empty());
  // The upload clears the line delay; the new one (0) follows last.
  EXPECT_EQ((std::vector<uint16_t>{0, 0}), chip_.SensorValues(193));

  // The same clock again: no re-enable.
  chip_.ClearLog();
  ASSERT_EQ(0, SAL_ZK_PYTHON1300_SetDataRate(s_, 0, 0));
  EXPECT_TRUE(FpgaWritesTo(2).empty());
  EXPECT_EQ((Writes{{193, 0}}), SensorWrites());
}

// ---- frame-rate limits and geometry ------------------------------------------------------------

// 640 x 512 at 72 MHz: with skipping 2 both limits are 0.97 times the
// model's (532.50 and 99.39 frames/s there).
TEST_F(PythonKit, FrameRateLimitsScaleWhenSkipping) {
  struct Case {
    uint32_t skip;
    uint32_t exposure;
    float rate;
    float max_rate;
  };
  const Case cases[] = {{1, 10000, 99.2580f, 519.8248f}, {2, 10000, 96.4079f, 516.5214f},
                        {1, 100, 519.8248f, 519.8248f}, {2, 100, 516.5214f, 516.5214f}};
  for (const Case& c : cases) {
    SAL_SettingsRecord* r = Record();
    r->width = 640;
    r->height = 512;
    r->h_unit = c.skip;
    r->v_unit = 1;
    r->exposure_us = c.exposure;
    float rate = 0;
    float max_rate = 0;
    EXPECT_EQ(0, SAL_ZK_PYTHON1300_GetFrameRateLimits(s_, &rate, &max_rate));
    EXPECT_NEAR(c.rate, rate, 0.01f) << c.skip << " " << c.exposure;
    EXPECT_NEAR(c.max_rate, max_rate, 0.01f) << c.skip << " " << c.exposure;
  }
}

// The window registers in sensor pixels (times the skipping factor), the
// 16-pixel alignment and the maximum, and the exposure run again after.
TEST_F(PythonKit, GeometryFitsTheExposureThenWritesTheWindow) {
  struct Case {
    const char* what;
    uint32_t skip;
    int which;  // 0 offset X, 1 width, 2 offset Y, 3 height
    uint32_t value;
    int32_t result;
    Writes window;
  };
  Record()->width = 640;
  Record()->height = 512;
  const Case cases[] = {
      {"offset x 16", 1, 0, 16, 0, {{256, (81 << 8) | 2}}},
      {"offset x 8", 1, 0, 8, 1, {}},
      {"offset x 8 skip 2", 2, 0, 8, 0, {{256, (161 << 8) | 2}}},
      {"offset x past the edge", 1, 0, 656, 1, {}},
      {"width 320", 1, 1, 320, 0, {{256, 39 << 8}}},
      {"width 328", 1, 1, 328, 1, {}},
      {"offset y 10 skip 2", 2, 2, 10, 0, {{257, 20}, {258, 1043 & 0x3FF}}},
      {"offset y past the edge", 1, 2, 513, 1, {}},
      {"height 100", 1, 3, 100, 0, {{257, 0}, {258, 99}}},
  };
  for (const Case& c : cases) {
    Record()->h_unit = c.skip;
    Record()->v_unit = c.skip;
    chip_.ClearLog();
    int32_t result = 0;
    switch (c.which) {
      case 0: result = SAL_ZK_PYTHON1300_SetOffsetX(s_, c.value, 0); break;
      case 1: result = SAL_ZK_PYTHON1300_SetWidth(s_, c.value); break;
      case 2: result = SAL_ZK_PYTHON1300_SetOffsetY(s_, c.value, 0); break;
      default: result = SAL_ZK_PYTHON1300_SetHeight(s_, c.value, 0); break;
    }
    EXPECT_EQ(c.result, result) << c.what;
    const Writes writes = SensorWrites();
    if (c.result != 0) {
      EXPECT_TRUE(writes.empty()) << c.what;
      continue;
    }
    ASSERT_GE(writes.size(), c.window.size()) << c.what;
    // The exposure is fitted first; the window is the last thing written.
    const Writes fit(writes.begin(), writes.end() - static_cast<std::ptrdiff_t>(c.window.size()));
    EXPECT_EQ(c.window, Writes(fit.size() + writes.begin(), writes.end())) << c.what;
    EXPECT_TRUE(Touches(fit, 201)) << c.what;
  }
}

// ---- binning, bit depth, trigger, streaming ----------------------------------------------------

TEST_F(PythonKit, BinningSwitchesSubsampling) {
  struct Case {
    uint8_t factors[4];
    int32_t color;
    uint16_t control;
    uint16_t path;
  };
  const Case cases[] = {{{1, 1, 1, 1}, 0, 0x0841, 0x0101},
                        {{1, 1, 2, 2}, 0, 0x08C1, 0x0121},
                        {{2, 2, 1, 1}, 1, 0x08C1, 0x0131}};
  for (const Case& c : cases) {
    *ztctx::IsColorSensor(camera_) = c.color;
    kit_->SetSensor(kFormat, 192, 0x08C1);
    kit_->SetFpga(104, 0x0131);
    EXPECT_EQ(0, SAL_ZK_PYTHON1300_SetBinning(s_, c.factors));
    EXPECT_EQ(c.control, kit_->Sensor(kFormat, 192));
    EXPECT_EQ(c.path, kit_->Fpga(104));
  }
}

TEST_F(PythonKit, BitDepthSelectsTheOutputFormat) {
  struct Case {
    uint32_t bits;
    int32_t result;
    uint16_t format;
  };
  for (const Case& c : {Case{8, 0, 0x11}, Case{10, 0, 2}, Case{12, 0, 3}, Case{14, 1, 0x55}}) {
    kit_->SetFpga(9, 0x55);
    EXPECT_EQ(c.result, SAL_ZK_PYTHON1300_SetBitDepth(s_, c.bits)) << c.bits;
    EXPECT_EQ(c.format, kit_->Fpga(9)) << c.bits;
  }
}

// The trigger configuration in FPGA 3 and 104, the update control 206 and
// the triggered bit of 192, and the frame timing behind it.
TEST_F(PythonKit, TriggerModeAndFrameTiming) {
  struct Case {
    const char* what;
    int32_t raw_mode;  // 0 free run, 1 hardware, 4 software
    int32_t selector;
    int32_t negative;
    uint16_t trigger;  // FPGA 3 after (read 0x1234)
    uint16_t update;
    bool triggered;
    bool pulse_timing;  // FPGA 98 bit 8
  };
  const Case cases[] = {
      {"free run", 0, 0, 0, 0x1234, 0x33F, false, false},
      {"hardware, frame start, falling", 1, 0, 1, 0x1234 + 0xA000 + 0x4000, 0x73F, true, false},
      {"hardware, exposure active", 1, 1, 0, 0x1234 + 0x2000, 0x73F, true, true},
      {"software", 4, 0, 0, 0x1234, 0x73F, true, false},
  };
  for (const Case& c : cases) {
    *ztctx::TriggerMode(camera_) = c.raw_mode;
    *ztctx::TriggerSelector(camera_) = c.selector;
    *ztctx::TriggerNegative(camera_) = c.negative;
    kit_->SetFpga(3, 0xF234);
    kit_->SetFpga(104, 0x0020);
    kit_->SetFpga(98, 0x0100);
    kit_->SetSensor(kFormat, 192, 0x0851);
    EXPECT_EQ(0, SAL_ZK_PYTHON1300_ApplyTriggerMode(s_)) << c.what;
    EXPECT_EQ(c.trigger, kit_->Fpga(3)) << c.what;
    EXPECT_EQ(c.raw_mode != 0 ? 0x21u : 0x20u, kit_->Fpga(104)) << c.what;
    EXPECT_EQ(c.update, kit_->Sensor(kFormat, 206)) << c.what;
    EXPECT_EQ(c.triggered, (kit_->Sensor(kFormat, 192) & 0x10) != 0) << c.what;
    EXPECT_EQ(c.pulse_timing, (kit_->Fpga(98) & 0x100) != 0) << c.what;
  }
  // A burst longer than 4095 frames is refused.
  *ztctx::TriggerMode(camera_) = 1;
  *ztctx::TriggerSelector(camera_) = 2;
  *ztctx::FrameBurstCount(camera_) = 4096;
  EXPECT_EQ(1, SAL_ZK_PYTHON1300_ApplyTriggerMode(s_));
}

// A failed read of the sequencer word (FPGA 98) ends the frame timing
// before any write: the word written back would be the unread 0.
TEST_F(PythonKit, FrameTimingWithAnUnreadSequencerWordWritesNothing) {
  *ztctx::FrameRate(camera_) = 100.0f;
  for (int32_t rate_mode : {0, 1}) {
    SCOPED_TRACE(rate_mode);
    *ztctx::AcqTimingMode(camera_) = rate_mode;
    *ztctx::TriggerMode(camera_) = 0;
    *ztctx::TriggerSelector(camera_) = 0;
    for (uint8_t reg : {98, 99, 100, 101, 102}) kit_->SetFpga(reg, 0x2000u + reg);
    kit_->FailFpgaReads(98, true);
    EXPECT_NE(0, SAL_ZK_PYTHON1300_ApplyFrameTiming(s_));
    kit_->FailFpgaReads(98, false);
    for (uint8_t reg : {98, 99, 100, 101, 102}) EXPECT_EQ(0x2000u + reg, kit_->Fpga(reg)) << int{reg};
  }
}

TEST_F(PythonKit, SoftwareTriggerWaitsForTheFrame) {
  *ztctx::TriggerMode(camera_) = 4;
  kit_->SetFpga(4, 0);
  kit_->SetFpga(3, 0x0100);  // a frame in progress
  EXPECT_EQ(6, SAL_ZK_PYTHON1300_SetSoftwareTrigger(s_, 1));
  EXPECT_EQ(0u, kit_->Fpga(4));
  kit_->SetFpga(3, 0);
  EXPECT_EQ(0, SAL_ZK_PYTHON1300_SetSoftwareTrigger(s_, 1));
  EXPECT_EQ(1u, kit_->Fpga(4));
  // Exposure by trigger pulse: the flag holds the acquisition.
  *ztctx::TriggerSelector(camera_) = 1;
  EXPECT_EQ(0, SAL_ZK_PYTHON1300_SetSoftwareTrigger(s_, 1));
  EXPECT_EQ(2u, kit_->Fpga(4));
  EXPECT_EQ(0, SAL_ZK_PYTHON1300_SetSoftwareTrigger(s_, 0));
  EXPECT_EQ(0u, kit_->Fpga(4));
}

TEST_F(PythonKit, StreamAndDisableSequences) {
  chip_.ClearLog();
  const size_t before = kit_->commands().size();
  EXPECT_EQ(0, SAL_ZK_PYTHON1300_StartStream(s_));
  EXPECT_EQ(0, SAL_ZK_PYTHON1300_StopStream(s_));
  EXPECT_EQ((std::vector<uint16_t>{0x5B, 3, 0}), FpgaWritesTo(2));
  std::vector<uint8_t> requests;
  for (size_t i = before; i < kit_->commands().size(); ++i) {
    const uint8_t request = kit_->commands()[i].request;
    if (request == 0xD0 || request == 0xD1) requests.push_back(request);
  }
  EXPECT_EQ((std::vector<uint8_t>{0xD0, 0xD1}), requests);

  chip_.ClearLog();
  kit_->SetSensor(kFormat, 192, 0x0841);
  EXPECT_EQ(0, SAL_ZK_PYTHON1300_DisableDevice(s_));
  EXPECT_EQ((Writes{{192, 0x0840}, {112, 0}, {48, 0}, {40, 0}, {72, 0x200}, {64, 0},
                    {10, 0x999}, {34, 0}, {32, 0x2004}, {9, 9}}),
            SensorWrites());
  EXPECT_EQ((std::vector<uint16_t>{3, 0}), FpgaWritesTo(2));
  EXPECT_EQ((std::vector<uint16_t>{1}), FpgaWritesTo(96));

  // A failed write ends the sequence with 4.
  kit_->FailFpgaWriteAt(96, 1);
  EXPECT_EQ(4, SAL_ZK_PYTHON1300_DisableSensor(s_));
}

// A failed transfer ends a handler with 4 (3 for the stream request), and
// nothing after it is sent.
TEST_F(PythonKit, FailedTransfersEndTheHandler) {
  struct Case {
    const char* what;
    uint8_t reg;
    int nth;            // the nth write to reg fails; 0: its reads fail
    int32_t (*run)(SAL_w5API_Sensor*);
    int32_t result;
    uint16_t later;        // a sensor register the handler writes later...
    size_t later_writes;   // ...and the writes it got before the failure
  };
  const Case cases[] = {
      {"enable, clock generator", 32, 1, SAL_ZK_PYTHON1300_EnableSensor, 4, 443, 0},
      {"stop, sequencer", 98, 1,
       [](SAL_w5API_Sensor* s) { return SAL_ZK_PYTHON1300_StopSensor(s, 0); }, 4, 112, 0},
      {"bit depth", 9, 1, [](SAL_w5API_Sensor* s) { return SAL_ZK_PYTHON1300_SetBitDepth(s, 10); },
       4, 205, 0},
      {"binning, trigger path read", 104, 0,
       [](SAL_w5API_Sensor* s) {
         const uint8_t factors[4] = {1, 1, 2, 2};
         return SAL_ZK_PYTHON1300_SetBinning(s, factors);
       },
       4, 192, 0},
      // The clock change's write-back of FPGA 4 (the enable's 4 <- 0 is the
      // first): the line delay is not written after the upload's.
      {"data rate, acquisition write-back", 4, 2,
       [](SAL_w5API_Sensor* s) { return SAL_ZK_PYTHON1300_SetDataRate(s, 0, 0); }, 4, 193, 1},
  };
  for (const Case& c : cases) {
    *ztctx::SensorClock(camera_) = 40;
    chip_.ClearLog();
    if (c.nth == 0) {
      kit_->FailFpgaReads(c.reg, true);
    } else {
      kit_->FailFpgaWriteAt(c.reg, c.nth);
    }
    EXPECT_EQ(c.result, c.run(s_)) << c.what;
    kit_->FailFpgaReads(c.reg, false);
    kit_->FailFpgaWriteAt(c.reg, 0);
    EXPECT_EQ(c.later_writes, chip_.SensorValues(c.later).size()) << c.what;
  }
  // The stream-start request fails: 3, and the data path stays off.
  chip_.ClearLog();
  kit_->Script({fakehw::LegacyUsb3Camera::Failed()});
  EXPECT_EQ(3, SAL_ZK_PYTHON1300_StartStream(s_));
  EXPECT_TRUE(FpgaWritesTo(2).empty());
}

}  // namespace legacy_python1300_test
