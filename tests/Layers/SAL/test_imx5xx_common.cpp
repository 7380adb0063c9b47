// The IMX5xx family handlers on a kit board with the kit's sensor chip
// behind the register-66 mailbox, a virtual clock and recording board
// slots: mailbox windows and time-outs, identity, standby and its bracket,
// register programs, bit depth, line period and the HMAX-dependent
// registers, GMRWT, exposure minimum, gain, pixel formats, the sensor test
// pattern, the thermometer, Initialize and the fill.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/sal_imx5xx_tables.gen.h"
#include "tests/Layers/SAL/imx5xx_test_support.h"
#include "tests/support/log_capture.h"

namespace test_imx5xx_common_test {
namespace {

using imx5xx_test::Imx5xxCamera;
using imx5xx_test::kInterfaceOther;
using imx5xx_test::kInterfaceX4G3;
using imx5xx_test::Options;
using imx5xx_test::Quiet;
using Writes = std::vector<fakehw::SensorChip::WriteRecord>;

// Microseconds per HMAX unit, about 75 units to the microsecond: 209 units are 2.7867 us and 749
// are 9.9867 us. The float lies slightly above 1/75, which matters wherever a period is turned
// back into whole units.
constexpr float kHmaxUs = 0.013333334f;

// Camera registers.
constexpr uint32_t kReg64 = 64;
// On the X4G3 board the standby bracket clears bit 0 while the sensor is reprogrammed and puts the
// saved value back at the end. The retry tests preset bit 0 so that a bracket left open after a
// failure shows up as a cleared bit.
constexpr uint32_t kReg65 = 65;
constexpr uint32_t kRegPort = 66;
// The camera's own copy of the line period in HMAX units. The sensor holds the same number in
// 0x2D8 (low byte) and 0x2D9 (high byte), and a change of period writes both places.
constexpr uint32_t kRegHmax = 75;
constexpr uint32_t kRegGain = 79;
constexpr uint32_t kReg88 = 88;

// Sensor registers.
constexpr uint32_t kStandby = 0x200;
// The black level is split over two sensor registers: the low byte goes here and the bits above it
// to kBlackHigh. A level of 0x123 is written as 0x23 and then 0x01.
constexpr uint32_t kBlackLow = 0x7B4;
constexpr uint32_t kBlackHigh = 0x7B5;

Options Model(uint32_t model_id, uint32_t sensor_type, uint32_t interface_type,
              uint32_t lines_type) {
  Options o;
  o.model_id = model_id;
  o.sensor_type = sensor_type;
  o.interface_type = interface_type;
  o.lines_type = lines_type;
  return o;
}
Options X4G3(uint32_t model_id, uint32_t sensor_type) {
  return Model(model_id, sensor_type, kInterfaceX4G3, 1);
}
// A camera without a model definition: the test sets the features it needs.
Options Bare(uint32_t sensor_type, uint32_t interface_type = kInterfaceOther) {
  // Model id 0 leaves the feature values to the test, while the sensor type and interface still
  // steer the handlers. Tests that need a model's own features, such as its colour filter, use
  // Model or X4G3 instead.
  return Model(0, sensor_type, interface_type, 2);
}

// Handlers for the "is it settable" slots. The float and uint32_t forms exist because a slot is a
// plain function pointer and takes just the matching signature.
int32_t Accept(SAL_Context*, float) { return GC_ERR_SUCCESS; }
int32_t AcceptU32(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }
int32_t RefuseF32(SAL_Context*, float) { return KVGC_ERR_PARAM_NOT_SETTABLE; }

// Lets any line period and bit depth through and makes the exposure limits
// readable, so the handlers' own steps are what the tests see.
void OpenTiming(Imx5xxCamera& cam) {
  cam.slots().IsSensorLinePeriod_Settable = &Accept;
  cam.slots().IsSensorBitDepth_Settable = &AcceptU32;
  cam.def().ExposureTime.available = 1;
  cam.def().ExposureTime.max = 1e6f;
}

// Puts a mode straight into the camera definition without going through a handler, so no register
// is written and no limit is recalculated. The line-period minimum, the HMAX row and the register
// 88 value are picked from these fields, which is why a test sets them before it calls the
// handler.
void SetMode(Imx5xxCamera& cam, uint32_t mono, uint32_t bits, uint32_t decimation_h,
             uint32_t dual_adc) {
  SAL_CameraDefinition& d = cam.def();
  // 1 marks a mono sensor and 3 the colour filter at full resolution. With horizontal decimation
  // the pixel-format handler turns 3 into 4, so a colour test must not count on 3 staying.
  d.PixelColorFilter.value = mono != 0 ? 1 : 3;
  d.SensorBitDepth.value = bits;
  d.BinningHorizontal.value = 1;
  d.DecimationHorizontal.value = decimation_h;
  d.DualADCMode.value = dual_adc;
}

// The writes to the given addresses, in order, with everything else left out.
Writes Only(const Writes& all, const std::vector<uint32_t>& addresses) {
  Writes out;
  // The log drives the outer loop, so the result keeps the order and the repeats of the writes,
  // whatever the order of the address list. If the log has 0x7B5 before 0x7B4, the result does
  // too, and a comparison with low-then-high fails as it should.
  for (const auto& w : all) {
    for (uint32_t a : addresses) {
      if (w.address == a) {
        out.push_back(w);
        // Leaves the address loop at the first match, so an address listed twice does not
        // duplicate the record.
        break;
      }
    }
  }
  return out;
}

// Drops the values for tests that ask just how far a register program got.
std::vector<uint32_t> Addresses(const Writes& rows) {
  std::vector<uint32_t> a;
  for (const auto& w : rows) a.push_back(w.address);
  return a;
}

// ---- the bit-depth block of the first register program, as the sensor's
// programming sheet gives it: (address, 8-bit, 10-bit, 12-bit) ----

struct BlockRow {
  uint32_t address;
  // Indexed by the column number that SAL_IMX5xx_InitRegisters takes: 0 for 8 bits, 1 for 10 and 2
  // for 12. The column is not always the output depth: the combined dual-ADC mode uses column 2
  // for 8 bits as well.
  uint8_t values[3];
};

// Builds 34 rows: four single registers followed by three groups of ten, the same count as block 1
// of table A. The row order is part of the expectation, because the tests compare it with the
// order in which the sensor was written.
std::vector<BlockRow> BitDepthBlockA() {
  // One set of ten values serves the three groups. A depth puts it into one group and writes zeros
  // to the other two: 10 bits uses 0x084x, 12 bits 0x086x to 0x087x, and 8 bits 0x089x. The zeros
  // are real rows, since they clear the group that the previous depth had filled.
  const uint8_t ten[] = {204, 250, 31, 245, 245, 31, 51, 2, 245, 31};
  const uint32_t r84[] = {0x0840, 0x0842, 0x0843, 0x0844, 0x0846,
                          0x0847, 0x0848, 0x0849, 0x084A, 0x084B};
  const uint32_t r86[] = {0x0868, 0x086A, 0x086B, 0x086C, 0x086E,
                          0x086F, 0x0870, 0x0871, 0x0872, 0x0873};
  const uint32_t r89[] = {0x0890, 0x0892, 0x0893, 0x0894, 0x0896,
                          0x0897, 0x0898, 0x0899, 0x089A, 0x089B};
  std::vector<BlockRow> rows = {{0x0630, {2, 0, 1}},
                                {0x07A4, {151, 149, 150}},
                                {0x07A8, {151, 149, 150}},
                                {0x07EC, {151, 149, 150}}};
  // The groups are appended one after the other, not interleaved. For i = 0 the three loops give
  // 0x0840 {0, 204, 0}, 0x0868 {0, 0, 204} and 0x0890 {204, 0, 0}.
  for (int i = 0; i < 10; ++i) rows.push_back({r84[i], {0, ten[i], 0}});
  for (int i = 0; i < 10; ++i) rows.push_back({r86[i], {0, 0, ten[i]}});
  for (int i = 0; i < 10; ++i) rows.push_back({r89[i], {ten[i], 0, 0}});
  return rows;
}

// Turns one column of the block into the write log expected from the sensor. The column must be 0,
// 1 or 2; it indexes the three-element array without a check.
Writes BlockWrites(const std::vector<BlockRow>& rows, uint32_t column) {
  Writes w;
  for (const BlockRow& r : rows) w.push_back({r.address, r.values[column]});
  return w;
}

// The address list to hand to Only, so that a block's writes can be picked out of a longer
// sequence and compared with BlockWrites.
std::vector<uint32_t> BlockAddresses(const std::vector<BlockRow>& rows) {
  std::vector<uint32_t> a;
  for (const BlockRow& r : rows) a.push_back(r.address);
  return a;
}

// ===========================================================================
// Sensor register mailbox

struct WindowCase {
  uint32_t sensor_type;
  uint32_t address;
  bool accepted;
};

// Probes both sides of the window edges. Type 41 takes 0x0200 to 0x0DFF and 0x1000 to 0x1AFF, and
// refuses the gap between them; type 63 takes 0x0F00 to 0x1EFF for its upper window. Types 52 and
// 47 differ at 0x0F00, so belonging to the same IMX53x group does not mean sharing a window.
TEST(Imx5xxMailbox, AddressWindowsFollowTheSensorType) {
  Quiet quiet;
  const WindowCase cases[] = {
      {41, 0x01FF, false}, {41, 0x0200, true},  {41, 0x0DFF, true},  {41, 0x0E00, false},
      {41, 0x0FFF, false}, {41, 0x1000, true},  {41, 0x1AFF, true},  {41, 0x1B00, false},
      {63, 0x0E00, false}, {63, 0x0F00, true},  {63, 0x1EFF, true},  {63, 0x1F00, false},
      {52, 0x0F00, true},  {47, 0x0F00, false}, {53, 0x0D00, false}, {53, 0x19FF, true},
      {53, 0x1A00, false},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.sensor_type << " address 0x" << std::hex
                                    << c.address);
    Imx5xxCamera cam(Bare(c.sensor_type));
    // Starts from the bitwise opposite of 0xA5, so the value read back later can come from nothing
    // but the write.
    cam.chip().SetReg(c.address, 0x5A);
    // Bit 8 is set on purpose. Unmasked it would spill into the address part of the port word: for
    // 0x0200 the word would be 0x201A5, which addresses 0x0201, instead of 0x200A5.
    const int32_t wrote = SAL_IMX542_SetSensorRegister(cam.ctx(), c.address, 0x1A5);
    uint32_t read = 0;
    const int32_t got = SAL_IMX542_GetSensorRegister(cam.ctx(), c.address, &read);
    if (c.accepted) {
      EXPECT_EQ(wrote, GC_ERR_SUCCESS);
      EXPECT_EQ(got, GC_ERR_SUCCESS);
      // Only the low byte goes to the sensor, in the standard port word.
      EXPECT_EQ(cam.SensorWrites(), (Writes{{c.address, 0xA5}}));
      EXPECT_EQ(read, 0xA5u);
      // The write ran before the read, so the first word in the port's log is the write's,
      // whatever the read adds after it.
      EXPECT_EQ(cam.CameraWritesTo(kRegPort).front(), (c.address << 8) | 0xA5u);
    } else {
      EXPECT_EQ(wrote, GC_ERR_INVALID_VALUE);
      EXPECT_EQ(got, GC_ERR_INVALID_VALUE);
      EXPECT_TRUE(cam.SensorWrites().empty());
      // A refused address is turned away before the mailbox is touched: neither the sensor nor
      // camera register 66 sees a write.
      EXPECT_TRUE(cam.CameraWritesTo(kRegPort).empty());
    }
  }
}

// A null output and a null context both give the invalid-parameter code, which differs from the
// invalid-value code of an address outside the windows.
TEST(Imx5xxMailbox, ANullOutputIsRefused) {
  Quiet quiet;
  Imx5xxCamera cam(Bare(41));
  EXPECT_EQ(SAL_IMX542_GetSensorRegister(cam.ctx(), 0x300, nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_IMX542_SetSensorRegister(nullptr, 0x300, 1), GC_ERR_INVALID_PARAMETER);
}

// A mailbox that stays busy ends at the operation timer: the armed one, or
// 5000 ms of the virtual clock when it is disarmed.
TEST(Imx5xxMailbox, ABusyPortTimesOutAtTheOperationTimer) {
  struct Case {
    bool armed;
    uint32_t bound_ms;
  };
  for (const Case c : {Case{true, 300}, Case{false, 5000}}) {
    SCOPED_TRACE(c.bound_ms);
    Options o = Bare(41);
    o.chip.stuck_busy = true;
    Imx5xxCamera cam(o);
    // The clock is virtual, so the polling itself has to move it forward. Giving board accesses a
    // cost lets the wait loop reach its bound; the check below allows 5 ms beyond it for the
    // accesses around the deadline.
    cam.board().SetAccessCost(1);
    if (c.armed) {
      cam.ArmTimer(c.bound_ms);
    } else {
      cam.DisarmTimer();
    }
    const uint32_t start = cam.clock().Now();
    // The call runs inside the log capture, and the captured text is returned. Both lines matter
    // to the test: the time-out itself, and the trace that names the source file and the handler
    // in which it surfaced.
    std::string log = kvtest::LoggedAt(4, [&] {
      EXPECT_EQ(SAL_IMX542_SetSensorRegister(cam.ctx(), 0x300, 1), GC_ERR_TIMEOUT);
    });
    const uint32_t waited = cam.clock().Now() - start;
    EXPECT_GE(waited, c.bound_ms);
    EXPECT_LE(waited, c.bound_ms + 5);
    EXPECT_NE(log.find("Timeout after"), std::string::npos) << log;
    EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_IMX5xx_Common "
                       "SAL_IMX542_SetSensorRegister"),
              std::string::npos)
        << log;
    EXPECT_TRUE(cam.SensorWrites().empty());
  }
}

// ===========================================================================
// Identity

TEST(Imx5xxIdentity, ChipIdAndColourVariantAreChecked) {
  Quiet quiet;
  // Type 47 is chip 531 (0x213): low three bits in 0xA16 bits 5-7, the rest
  // in 0xA17 bits 0-6; 0xA17 bit 7 marks a mono sensor.
  struct Case {
    uint32_t sensor_type;
    bool mono;
    uint8_t a16;
    uint8_t a17;
    int32_t expected;
  };
  // The codes work out as follows: 531 is 8 x 66 + 3, so 0xA16 holds 3 << 5 = 0x60 and 0xA17 holds
  // 66 = 0x42, or 0xC2 with the mono bit. 545 is 8 x 68 + 1, which gives 0x20 and 0xC4. Registers
  // of all zeros or all ones decode to 0 and 1023, which match no type here. The last row has a
  // valid code but a sensor type outside the family.
  const Case cases[] = {
      {47, true, 0x60, 0xC2, GC_ERR_SUCCESS},
      {47, false, 0x60, 0x42, GC_ERR_SUCCESS},
      {47, false, 0x60, 0xC2, GC_ERR_INVALID_VALUE},   // mono chip in a colour camera
      {47, true, 0x40, 0xC2, GC_ERR_INVALID_VALUE},    // reports 530
      {48, true, 0x40, 0xC2, GC_ERR_SUCCESS},          // 530 is type 48
      {47, true, 0x00, 0x00, GC_ERR_INVALID_VALUE},    // silent
      {47, true, 0xFF, 0xFF, GC_ERR_INVALID_VALUE},    // silent
      {63, true, 0x20, 0xC4, GC_ERR_SUCCESS},          // 545
      {53, true, 0x20, 0xC4, GC_ERR_INVALID_VALUE},    // not of the family
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.sensor_type << " 0x" << std::hex
                                    << int(c.a16) << " 0x" << int(c.a17));
    Imx5xxCamera cam(Bare(c.sensor_type));
    cam.def().PixelColorFilter.value = c.mono ? 1 : 3;
    cam.chip().SetReg(0xA16, c.a16);
    cam.chip().SetReg(0xA17, c.a17);
    EXPECT_EQ(SAL_IMX5xx_CheckSensorType(cam.ctx()), c.expected);
  }
}

// Membership is decided by the sensor type number alone, and the numbers of the group are not
// consecutive: 52 belongs while 53 does not. Types 63 to 65 lie just below 66 to 68 and are
// outside.
TEST(Imx5xxIdentity, Imx53xGroupMembership) {
  Quiet quiet;
  const uint32_t group[] = {46, 47, 48, 52, 66, 67, 68};
  const uint32_t others[] = {41, 42, 43, 63, 64, 65, 53, 12};
  for (uint32_t t : group) {
    Imx5xxCamera cam(Bare(t));
    EXPECT_EQ(SAL_IMX54x_IsIMX53x(cam.ctx()), 1) << t;
  }
  for (uint32_t t : others) {
    Imx5xxCamera cam(Bare(t));
    EXPECT_EQ(SAL_IMX54x_IsIMX53x(cam.ctx()), 0) << t;
  }
  // The function answers yes or no, so a null context reads as "not in the group" instead of
  // giving an error code.
  EXPECT_EQ(SAL_IMX54x_IsIMX53x(nullptr), 0);
}

// ===========================================================================
// Standby and the standby bracket

TEST(Imx5xxStandby, StandbyClearsBits8And13AndKeepsTheSensorEnable) {
  Quiet quiet;
  for (uint32_t iface : {kInterfaceOther, kInterfaceX4G3}) {
    SCOPED_TRACE(iface);
    Imx5xxCamera cam(Bare(47, iface));
    // 0x2107 has bits 13, 8 and 0 to 2 set. Standby must take away the first two and keep the low
    // three, which leaves 0x0007.
    cam.SetCameraReg(kReg64, 0x2107);
    ASSERT_EQ(SAL_IMX5xx_SetSensorStandby(cam.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraReg(kReg64), 0x0007u);
    EXPECT_EQ(cam.chip().Reg(kStandby), 1);

    // Leaving standby takes different paths by board. Off the X4G3 board the handler sets bit 8
    // again itself, as a third write of 0x0107, and at least 20 ms of virtual time pass. On X4G3
    // that write and that wait are absent. Bit 13 does not return on either path.
    const uint32_t before = cam.clock().Now();
    ASSERT_EQ(SAL_IMX5xx_SetSensorStandby(cam.ctx(), 0), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.chip().Reg(kStandby), 0);
    if (iface == kInterfaceX4G3) {
      // The X4G3 board releases bit 8 itself.
      EXPECT_EQ(cam.CameraWritesTo(kReg64), (std::vector<uint32_t>{0x0007, 0x0007}));
      EXPECT_LT(cam.clock().Now() - before, 20u);
    } else {
      EXPECT_EQ(cam.CameraWritesTo(kReg64), (std::vector<uint32_t>{0x0007, 0x0007, 0x0107}));
      EXPECT_GE(cam.clock().Now() - before, 20u);
    }
  }
}

TEST(Imx5xxStandby, BracketOnX4G3HoldsTheLinkAndRetrains) {
  Quiet quiet;
  Imx5xxCamera cam(Bare(47, kInterfaceX4G3));
  cam.SetCameraReg(kReg65, 0x35);
  uint32_t saved = 0;
  // Opening hands back the old value of register 65, clears its bit 0 (0x35 becomes 0x34) and puts
  // the sensor into standby. The caller must keep the saved value and pass it to the close, as the
  // register itself no longer holds it. No training happens yet.
  ASSERT_EQ(SAL_IMX5xx_OpenStandbyBracket(cam.ctx(), &saved), GC_ERR_SUCCESS);
  EXPECT_EQ(saved, 0x35u);
  EXPECT_EQ(cam.CameraReg(kReg65), 0x34u);
  EXPECT_EQ(cam.chip().Reg(kStandby), 1);
  EXPECT_EQ(cam.board_slots().trainings, 0);

  ASSERT_EQ(SAL_IMX5xx_CloseStandbyBracket(cam.ctx(), saved), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.chip().Reg(kStandby), 0);
  // The link is retrained while bit 0 is still clear, then 65 restored.
  EXPECT_EQ(cam.board_slots().reg65_at_training, (std::vector<uint32_t>{0x34}));
  EXPECT_EQ(cam.CameraReg(kReg65), 0x35u);
}

TEST(Imx5xxStandby, BracketElsewhereLeavesRegister65Alone) {
  Quiet quiet;
  Imx5xxCamera cam(Bare(41));
  cam.SetCameraReg(kReg65, 0x35);
  // The starting value is arbitrary. Off the X4G3 board the close must leave register 65 alone
  // whatever is passed to it, and there is no link training either.
  uint32_t saved = 7;
  ASSERT_EQ(SAL_IMX5xx_OpenStandbyBracket(cam.ctx(), &saved), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_IMX5xx_CloseStandbyBracket(cam.ctx(), saved), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.CameraWritesTo(kReg65).empty());
  EXPECT_EQ(cam.board_slots().trainings, 0);
}

// ===========================================================================
// Register programs

TEST(Imx5xxPrograms, TablesHoldTheirRowsAndBlocks) {
  struct Block {
    uint32_t key;
    uint32_t rows;
  };
  struct Table {
    const SAL_KitProgram* program;
    uint32_t rows;
    std::vector<Block> blocks;
  };
  // The row counts of a table's blocks add up to its total, for instance 7 + 1 + 1 + 1 + 4 + 8 + 9
  // + 9 + 122 = 162 for table B. When a block gains or loses a row, its own count and the table
  // total have to change together.
  const Table tables[] = {
      {&IMX5xx_InitRegisterTableA, 397,
       {{1, 34}, {7, 5}, {6, 5}, {5, 5}, {4, 6}, {3, 6}, {2, 6}, {10, 8}, {9, 8}, {8, 8}, {0, 306}}},
      {&IMX5xx_InitRegisterTableB, 162,
       {{1, 7}, {25, 1}, {26, 1}, {27, 1}, {14, 4}, {22, 8}, {23, 9}, {24, 9}, {0, 122}}},
      {&IMX5xx_InitRegisterTableC, 174, {{16, 10}, {17, 10}, {18, 14}, {1, 14}, {0, 126}}},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.program->name);
    EXPECT_EQ(t.program->declared_total, t.rows);
    EXPECT_EQ(t.program->column_count, 3u);
    for (const Block& b : t.blocks) {
      // The lookup gives null for a key the table lacks, hence the assertion before the key is
      // used below.
      const SAL_KitProgramKey* key = SAL_Kit_FindProgramKey(t.program, b.key);
      ASSERT_NE(key, nullptr) << b.key;
      EXPECT_EQ(key->declared_rows, b.rows) << b.key;
      // Only the common program is incomplete.
      EXPECT_EQ(key->partial != 0, b.key == 0) << b.key;
    }
  }
}

TEST(Imx5xxPrograms, BlocksWriteTheirColumnInTableOrder) {
  Quiet quiet;
  // (1, 0) on a type-41 camera: 0x0630 := 2, the 0x089x registers with their
  // 8-bit values, 0x084x and 0x086x with 0.
  const std::vector<BlockRow> block = BitDepthBlockA();
  // A new camera for each column keeps the log to one pass of the block. The whole log is
  // compared, so an extra write, a missing one or a changed order fails the test.
  for (uint32_t column : {0u, 1u, 2u}) {
    SCOPED_TRACE(column);
    Imx5xxCamera cam(Bare(41));
    ASSERT_EQ(SAL_IMX5xx_InitRegisters(cam.ctx(), 1, column), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorWrites(), BlockWrites(block, column));
  }
  // The geometry block of a type-63 camera and an analog block of type 66.
  {
    // Block 16 with its ten rows is found in table C and block 25 with its single row in table B,
    // so these two cases also show that the sensor type selects the table.
    Imx5xxCamera cam(Bare(63));
    ASSERT_EQ(SAL_IMX5xx_InitRegisters(cam.ctx(), 16, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorWrites(),
              (Writes{{0x02D2, 32}, {0x02D3, 16}, {0x0721, 81}, {0x0722, 177}, {0x0746, 84},
                      {0x07A9, 66}, {0x07F2, 251}, {0x07F3, 11}, {0x08F5, 15}, {0x16F4, 74}}));
  }
  {
    Imx5xxCamera cam(Bare(66));
    ASSERT_EQ(SAL_IMX5xx_InitRegisters(cam.ctx(), 25, 2), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorWrites(), (Writes{{0x08E8, 19}}));
  }
}

TEST(Imx5xxPrograms, EmptyBlocksAndUnknownTypes) {
  Quiet quiet;
  {
    // Block 11, the analog block of type 48, has no rows.
    Imx5xxCamera cam(Bare(48));
    // An empty block and an unknown key both succeed without writing. A mistyped key in a caller
    // therefore goes unnoticed unless a test looks at the writes themselves. A sensor type without
    // a program, on the other hand, is an error.
    EXPECT_EQ(SAL_IMX5xx_InitRegisters(cam.ctx(), 11, 2), GC_ERR_SUCCESS);
    EXPECT_EQ(SAL_IMX5xx_InitRegisters(cam.ctx(), 200, 0), GC_ERR_SUCCESS);
    EXPECT_TRUE(cam.SensorWrites().empty());
  }
  {
    Imx5xxCamera cam(Bare(53));
    EXPECT_EQ(SAL_IMX5xx_InitRegisters(cam.ctx(), 1, 0), GC_ERR_INVALID_VALUE);
    EXPECT_TRUE(cam.SensorWrites().empty());
  }
  {
    // The first failing write ends the walk.
    Imx5xxCamera cam(Bare(41));
    // 0x07A8 is the third row of block 1. The two rows before it reach the sensor and stay there,
    // the refused one is not in the log, and nothing after it is tried, so a failed program leaves
    // the sensor partly written.
    cam.chip().FailNextWrite(0x07A8);
    EXPECT_NE(SAL_IMX5xx_InitRegisters(cam.ctx(), 1, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(Addresses(cam.SensorWrites()), (std::vector<uint32_t>{0x0630, 0x07A4}));
  }
}

// ===========================================================================
// Bit depth

TEST(Imx5xxBitDepth, TenBitsOnAType47X4G3Camera) {
  Quiet quiet;
  Imx5xxCamera cam(X4G3(imx5xx_test::kModelX4G3Type47, 47));
  OpenTiming(cam);
  // Starts at 12 bits so that the change to 10 has something to alter. The stored period of 1 us
  // is about 75 units, below the minimum of the new mode, so applying it again has to raise it.
  SetMode(cam, 1, 12, 1, 0);
  cam.def().SensorLinePeriod.value = 1.0f;
  // Bits 1 and 2 hold the depth code and are both set here, so code 0 for 10 bits is seen to clear
  // them. Bit 0 must survive the change.
  cam.SetCameraReg(kReg64, 0x2107);
  cam.SetCameraReg(kReg65, 0x1);
  // 0x33 has both the AD code in bits 4-5 and the dual-ADC bits 0-1 set. The change must rewrite
  // the first pair and keep the second, which gives 0x03.
  cam.chip().SetReg(0x400, 0x33);
  cam.ClearLogs();

  ASSERT_EQ(SAL_IMX5xx_SetSensorBitDepth(cam.ctx(), 10), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().SensorBitDepth.value, 10u);
  EXPECT_EQ(cam.CameraReg(kReg64) & 0x6u, 0u);
  EXPECT_EQ(cam.CameraReg(kReg64) & 0x1u, 1u);
  EXPECT_EQ(cam.chip().Reg(0x400), 0x03);
  const Writes all = cam.SensorWrites();
  const std::vector<BlockRow> block = BitDepthBlockA();
  // Column 1 of block 1; block 0x0630 is written by nothing else here.
  EXPECT_EQ(Only(all, BlockAddresses(block)), BlockWrites(block, 1));
  // Block 12 has no rows: nothing of the analog registers.
  EXPECT_TRUE(Only(all, {0x194B, 0x1955, 0x19A3, 0x1668, 0x08E8}).empty());
  // Black level 8, stored.
  EXPECT_EQ(Only(all, {kBlackLow, kBlackHigh}), (Writes{{kBlackLow, 8}, {kBlackHigh, 0}}));
  EXPECT_EQ(cam.def().SensorBlackLevelOffsetRaw.value, 8u);
  // 0x80D carries the output format: 13 for 10 bits and 15 for 8 bits in these tests. It belongs
  // to the X4G3 path and is not written on the other board.
  EXPECT_EQ(Only(all, {0x80D}), (Writes{{0x80D, 13}}));
  EXPECT_EQ(cam.board_slots().transports, 1);
  EXPECT_EQ(cam.board_slots().trainings, 1);
  EXPECT_EQ(cam.CameraReg(kReg65), 0x1u);
  EXPECT_EQ(cam.chip().Reg(kStandby), 0);
  // GMRWT from the board's values.
  EXPECT_EQ(Only(all, {0x2E2, 0x2E3, 0x2E6}), (Writes{{0x2E2, 12}, {0x2E3, 28}, {0x2E6, 3}}));
  // The data-word registers are not the X4G3 board's.
  EXPECT_TRUE(cam.CameraWritesTo(67).empty());
  EXPECT_TRUE(cam.CameraWritesTo(68).empty());
  EXPECT_TRUE(cam.CameraWritesTo(69).empty());
  // The line period again, with the 10-bit minimum of 151 units.
  EXPECT_EQ(cam.CameraWritesTo(kRegHmax), (std::vector<uint32_t>{151}));
  EXPECT_FLOAT_EQ(cam.def().SensorLinePeriod.min, 151 * kHmaxUs);
  // A new line period moves the exposure limits, so the stored exposure is applied again, once for
  // the whole change.
  EXPECT_EQ(cam.board_slots().exposures.size(), 1u);
  // The calibration function of the IMX53x group comes last.
  ASSERT_FALSE(all.empty());
  // The value of 0x997 depends on the bit depth as well as on the gain, so this write has to
  // follow the depth change.
  EXPECT_EQ(all.back().address, 0x997u);
}

TEST(Imx5xxBitDepth, EightBitsCombinedUsesTheTwelveBitColumn) {
  Quiet quiet;
  Imx5xxCamera cam(X4G3(imx5xx_test::kModelX4G3Type47, 47));
  OpenTiming(cam);
  // In the combined mode the sensor converts at 12 bits although 8 are output. The AD code
  // therefore becomes 1, the 12-bit one, and the register block is taken from column 2, while
  // black level, output format and line-period minimum are those of the 8-bit mode.
  SetMode(cam, 1, 12, 1, SAL_DUAL_ADC_COMBINED);
  cam.def().SensorLinePeriod.value = 1.0f;
  cam.chip().SetReg(0x400, 0x03);
  cam.ClearLogs();

  ASSERT_EQ(SAL_IMX5xx_SetSensorBitDepth(cam.ctx(), 8), GC_ERR_SUCCESS);
  const Writes all = cam.SensorWrites();
  EXPECT_EQ((cam.chip().Reg(0x400) >> 4) & 3, 1);
  EXPECT_EQ(cam.chip().Reg(0x400) & 3, 3);  // the dual-ADC bits stay
  const std::vector<BlockRow> block = BitDepthBlockA();
  const Writes block_writes = Only(all, BlockAddresses(block));
  Writes expected = BlockWrites(block, 2);
  // Block 1 writes 0x0630 := 1 from the 12-bit column, then the gradation
  // for 8 bits makes it 2.
  EXPECT_EQ(Writes(block_writes.begin(), block_writes.begin() + 34), expected);
  // The order decides the result: the block leaves 1 in 0x0630 and the later write makes it 2.
  // Running the block last would undo the 8-bit setting.
  EXPECT_EQ(cam.chip().Reg(0x630), 2);
  EXPECT_EQ(Only(all, {0x80D}), (Writes{{0x80D, 15}}));
  EXPECT_EQ(cam.def().SensorBlackLevelOffsetRaw.value, 2u);
  // The combined table of the X4G3 board: 418 units at 8 bits.
  EXPECT_EQ(cam.CameraWritesTo(kRegHmax), (std::vector<uint32_t>{418}));
}

TEST(Imx5xxBitDepth, DataWordRegistersOffTheX4G3Board) {
  Quiet quiet;
  struct Case {
    uint32_t bits;
    uint32_t reg67;
    uint32_t code;  // register 64 bits 1-2
    uint8_t ad;     // sensor 0x400 bits 4-5
  };
  // The register 67 values are masks over a 16-bit word with the samples at the top: 0xFF00 keeps
  // 8 bits, 0xFFC0 keeps 10 and 0xFFF0 keeps 12.
  for (const Case c : {Case{8, 0xFF00, 2, 2}, Case{10, 0xFFC0, 0, 0}, Case{12, 0xFFF0, 1, 1}}) {
    SCOPED_TRACE(c.bits);
    Imx5xxCamera cam(Model(imx5xx_test::kModelType41, 41, kInterfaceOther, 2));
    OpenTiming(cam);
    // The depth in force is 10 bits, so the 10-bit case asks for what is already stored. It
    // expects the same writes as the others: the handler programs the sensor even when the depth
    // does not change.
    SetMode(cam, 1, 10, 1, 0);
    cam.SetCameraReg(kReg64, 0x1);
    cam.ClearLogs();
    ASSERT_EQ(SAL_IMX5xx_SetSensorBitDepth(cam.ctx(), c.bits), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraWritesTo(67), (std::vector<uint32_t>{c.reg67}));
    EXPECT_EQ(cam.CameraWritesTo(68), (std::vector<uint32_t>{0xAB008000u}));
    EXPECT_EQ(cam.CameraWritesTo(69), (std::vector<uint32_t>{0xB6009D00u}));
    // Bit 8 back on after standby, the code in bits 1-2.
    EXPECT_EQ(cam.CameraReg(kReg64), 0x101u | (c.code << 1));
    EXPECT_EQ((cam.chip().Reg(0x400) >> 4) & 3, c.ad);
    EXPECT_TRUE(Only(cam.SensorWrites(), {0x80D}).empty());
    EXPECT_EQ(cam.board_slots().transports, 0);
    EXPECT_EQ(cam.board_slots().trainings, 0);
    // The analog block of type 41 in the bit depth's column.
    const uint8_t b194b = c.bits == 12 ? 14 : 15;
    EXPECT_EQ(Only(cam.SensorWrites(), {0x194B}), (Writes{{0x194B, b194b}}));
  }
}

// One refused write inside the bracket: the call fails with the old depth
// stored, the sensor out of standby and register 65 as it was; the retry
// programs the sensor and stores the depth it converts.
TEST(Imx5xxBitDepth, RetryAfterAFailedWriteProgramsTheSensorAndStoresTheDepth) {
  struct Case {
    const char* name;
    bool x4g3;
    bool camera_register;  // else a sensor register
    uint32_t address;
  };
  // The refused registers differ in kind and board: a sensor write that both boards share, one
  // found just on the X4G3 path, and a camera register written just off it. Whichever step fails,
  // the handler must still close the bracket.
  const Case cases[] = {
      {"ad_mode_x4g3", true, false, 0x400},
      {"output_format_x4g3", true, false, 0x80D},
      {"data_word_other_board", false, true, 67},
      {"ad_mode_other_board", false, false, 0x400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet quiet;
    Imx5xxCamera cam(c.x4g3 ? X4G3(imx5xx_test::kModelX4G3Type47, 47)
                            : Model(imx5xx_test::kModelType41, 41, kInterfaceOther, 2));
    OpenTiming(cam);
    SetMode(cam, 1, 12, 1, 0);
    cam.def().SensorLinePeriod.value = 1.0f;
    // On X4G3 the bracket clears this bit, so finding it set after the failed call proves that the
    // close ran with the saved value.
    cam.SetCameraReg(kReg65, 0x1);
    cam.chip().SetReg(0x400, 0x10);  // 12-bit AD code
    if (c.camera_register) {
      cam.board().FailNext(sal_common_test::kUnit, c.address, fakehw::Board::Access::kWrite);
    } else {
      cam.chip().FailNextWrite(c.address);
    }
    // The failure is armed for one write, so the second call further down meets a working sensor.
    // The exact code is left open; what counts is that the error of the refused step is not
    // replaced by the success of closing the bracket.
    EXPECT_NE(SAL_IMX5xx_SetSensorBitDepth(cam.ctx(), 10), GC_ERR_SUCCESS);
    // The new depth is stored after the sensor has taken it. On a failure the definition still
    // says 12, so other handlers that choose their tables by depth do not move ahead of the
    // sensor.
    EXPECT_EQ(cam.def().SensorBitDepth.value, 12u);
    EXPECT_EQ(cam.chip().Reg(kStandby), 0) << "the sensor is out of standby";
    EXPECT_EQ(cam.CameraReg(kReg65), 0x1u) << "register 65 as it was";

    ASSERT_EQ(SAL_IMX5xx_SetSensorBitDepth(cam.ctx(), 10), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().SensorBitDepth.value, 10u);
    EXPECT_EQ((cam.chip().Reg(0x400) >> 4) & 3, 0) << "10-bit AD code";
    EXPECT_EQ(cam.chip().Reg(kStandby), 0);
    EXPECT_EQ(cam.CameraReg(kReg65), 0x1u);
  }
}

TEST(Imx5xxBitDepth, RefusalsLeaveWhatTheyFind) {
  Quiet quiet;
  {
    // An unsupported depth is refused inside the bracket: the sensor comes
    // out of standby again.
    Imx5xxCamera cam(Bare(41));
    OpenTiming(cam);
    // The settable slot accepts any value here, so 14 gets as far as the programming steps before
    // it is refused. The two cases below are turned away earlier, before the bracket opens, and
    // leave no sensor write at all.
    EXPECT_EQ(SAL_IMX5xx_SetSensorBitDepth(cam.ctx(), 14), GC_ERR_INVALID_VALUE);
    EXPECT_EQ(cam.chip().Reg(kStandby), 0);
    EXPECT_NE(cam.def().SensorBitDepth.value, 14u);
  }
  {
    Imx5xxCamera cam(Bare(41));
    OpenTiming(cam);
    cam.ctx()->acquisition_running = 1;
    EXPECT_EQ(SAL_IMX5xx_SetSensorBitDepth(cam.ctx(), 10), GC_ERR_ACCESS_DENIED);
    EXPECT_TRUE(cam.SensorWrites().empty());
  }
  {
    Imx5xxCamera cam(Bare(41));
    OpenTiming(cam);
    // A captureless lambda converts to the slot's function pointer only if its return type is
    // exactly int32_t; the braces fix the deduced type.
    cam.slots().IsSensorBitDepth_Settable = [](SAL_Context*, uint32_t) {
      return int32_t{KVGC_ERR_PARAM_NOT_SETTABLE};
    };
    EXPECT_EQ(SAL_IMX5xx_SetSensorBitDepth(cam.ctx(), 10), KVGC_ERR_PARAM_NOT_SETTABLE);
    EXPECT_TRUE(cam.SensorWrites().empty());
  }
}

// ===========================================================================
// Line period

TEST(Imx5xxLinePeriod, RoundsDownToWholeUnitsAboveTheMinimum) {
  Quiet quiet;
  struct Case {
    float period_us;
    uint32_t hmax;
  };
  // A period is divided into units, rounded down and then raised to the minimum of 209. 10 us
  // would be 750 units, but the unit is a little more than 1/75 us, so the quotient falls just
  // short and gives 749; 2.8 us gives 209 instead of 210 for the same reason. 2.81 us is 210.75
  // units and gives 210. 1 us and 2.7866 us lie below the minimum.
  for (const Case c : {Case{1.0f, 209}, Case{10.0f, 749}, Case{2.7866f, 209}, Case{2.8f, 209},
                       Case{2.81f, 210}}) {
    SCOPED_TRACE(c.period_us);
    Imx5xxCamera cam(X4G3(imx5xx_test::kModelX4G3Type46, 46));
    OpenTiming(cam);
    SetMode(cam, 1, 12, 1, 0);
    cam.def().ExposureTime.value = 100.0f;
    cam.ClearLogs();
    ASSERT_EQ(SAL_IMX5xx_SetSensorLinePeriod(cam.ctx(), c.period_us), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(cam.def().SensorLinePeriod.min, 209 * kHmaxUs);
    EXPECT_FLOAT_EQ(cam.def().SensorLinePeriod.value, c.hmax * kHmaxUs);
    EXPECT_EQ(cam.CameraWritesTo(kRegHmax), (std::vector<uint32_t>{c.hmax}));
    const Writes hmax = Only(cam.SensorWrites(), {0x2D8, 0x2D9});
    // 749 is 0x2ED, so 0x2D8 receives 0xED and 0x2D9 receives 0x02, the low byte first.
    EXPECT_EQ(hmax, (Writes{{0x2D8, uint8_t(c.hmax & 0xFF)}, {0x2D9, uint8_t(c.hmax >> 8)}}));
    // Exposure limits and exposure follow.
    EXPECT_FLOAT_EQ(cam.def().ExposureTime.min, c.hmax * kHmaxUs + 2.46f);
    EXPECT_EQ(cam.board_slots().exposures, (std::vector<float>{100.0f}));
  }
  // The checks above use kHmaxUs on both sides. These two pin the constant itself to plain
  // microseconds.
  EXPECT_NEAR(209 * kHmaxUs, 2.7866, 1e-4);
  EXPECT_NEAR(749 * kHmaxUs, 9.9867, 1e-4);
}

// The period in force given again (as a mode change does) keeps its units
// however the float it is kept as rounds, so that repeated changes do not
// walk the line period down.
TEST(Imx5xxLinePeriod, ThePeriodInForceGivenAgainKeepsItsUnits) {
  Quiet quiet;
  Imx5xxCamera cam(X4G3(imx5xx_test::kModelX4G3Type46, 46));
  OpenTiming(cam);
  SetMode(cam, 1, 12, 1, 0);
  cam.def().ExposureTime.value = 100.0f;
  // 207 lies below the minimum of this mode and comes out as 209, and a product may also round
  // down by a unit. The test therefore compares with the first register value written, not with
  // the requested units.
  for (const uint32_t units : {207u, 210u, 333u, 749u}) {
    SCOPED_TRACE(units);
    ASSERT_EQ(SAL_IMX5xx_SetSensorLinePeriod(cam.ctx(), static_cast<float>(units) * kHmaxUs),
              GC_ERR_SUCCESS);
    const uint32_t first = cam.CameraWritesTo(kRegHmax).back();
    // Feeding the stored period back three times makes a drift visible: losing a unit on each call
    // would take 749 down to 746.
    for (int again = 0; again < 3; ++again) {
      ASSERT_EQ(SAL_IMX5xx_SetSensorLinePeriod(cam.ctx(), cam.def().SensorLinePeriod.value),
                GC_ERR_SUCCESS);
      EXPECT_EQ(cam.CameraWritesTo(kRegHmax).back(), first);
    }
  }
}

TEST(Imx5xxLinePeriod, MinimumComesFromTheModesTable) {
  Quiet quiet;
  struct Case {
    uint32_t sensor_type;
    uint32_t iface;
    uint32_t mono;
    uint32_t bits;
    uint32_t decimation_h;
    uint32_t dual_adc;
    // Register value expected when a period of 0 is asked for, so it is the bare minimum of the
    // mode. Board, sensor type, colour, depth, decimation and dual-ADC mode all take part: type 41
    // mono at 8 bits needs 520 units, 306 with decimation, and 387 at 12 bits with decimation,
    // where colour needs 418. A 0 in the table means no lower limit, and 0 is then what gets
    // written.
    uint32_t hmax_min;
  };
  const Case cases[] = {
      {41, 7, 1, 8, 1, 0, 520},   {41, 7, 1, 8, 2, 0, 306},   {41, 7, 1, 12, 2, 0, 387},
      {41, 7, 0, 12, 2, 0, 418},  {42, 7, 0, 8, 2, 0, 290},   {65, 7, 0, 10, 2, 0, 284},
      {65, 7, 1, 10, 2, 0, 179},  {68, 7, 1, 8, 1, 0, 249},   {67, 7, 1, 8, 1, 1, 380},
      {67, 7, 0, 8, 1, 1, 380},   {52, 7, 1, 12, 1, 1, 411},  {52, 7, 0, 12, 1, 1, 0},
      {63, 7, 1, 8, 1, 1, 385},   {46, 8, 1, 12, 1, 0, 209},  {47, 8, 1, 8, 2, 0, 73},
      {48, 8, 1, 8, 2, 0, 76},    {48, 8, 0, 8, 2, 0, 145},   {47, 8, 1, 12, 2, 1, 418},
      {46, 8, 0, 10, 1, 2, 151},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.sensor_type << " iface " << c.iface
                                    << " mono " << c.mono << " bits " << c.bits << " dec "
                                    << c.decimation_h << " dual " << c.dual_adc);
    Imx5xxCamera cam(Bare(c.sensor_type, c.iface));
    OpenTiming(cam);
    SetMode(cam, c.mono, c.bits, c.decimation_h, c.dual_adc);
    ASSERT_EQ(SAL_IMX5xx_SetSensorLinePeriod(cam.ctx(), 0.0f), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraWritesTo(kRegHmax), (std::vector<uint32_t>{c.hmax_min}));
    EXPECT_FLOAT_EQ(cam.def().SensorLinePeriod.min, c.hmax_min * kHmaxUs);
  }
}

TEST(Imx5xxLinePeriod, ARefusedPeriodWritesNothing) {
  Quiet quiet;
  Imx5xxCamera cam(Bare(41));
  OpenTiming(cam);
  // The settable slot is asked first, and its own error code is handed to the caller. Nothing is
  // written and the stored period stays.
  cam.slots().IsSensorLinePeriod_Settable = &RefuseF32;
  cam.def().SensorLinePeriod.value = 5.0f;
  EXPECT_EQ(SAL_IMX5xx_SetSensorLinePeriod(cam.ctx(), 10.0f), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_TRUE(cam.SensorWrites().empty());
  EXPECT_FLOAT_EQ(cam.def().SensorLinePeriod.value, 5.0f);
}

// Counts the short-interval shutter re-applications of the camera under
// test.
struct ShutterReapplies {
  // A slot is a plain function pointer and cannot carry state, so the counter is static. It
  // outlives a test case and has to be reset before each run.
  static inline int count = 0;
  static int32_t Record(SAL_Context*, uint32_t mode) {
    // The re-application passes the stored shutter mode, which the test sets to 1.
    EXPECT_EQ(mode, 1u);
    ++count;
    return GC_ERR_SUCCESS;
  }
};

// A failed HMAX write keeps the old period stored: the retry of the same
// period writes the registers and re-applies the short-interval shutter's
// gap for the new line.
TEST(Imx5xxLinePeriod, RetryAfterAFailedWriteAppliesThePeriodAndTheShutterGap) {
  struct Case {
    const char* name;
    bool camera_register;  // else a sensor register
    uint32_t address;
  };
  // The sensor's high byte follows its low byte, so the first case fails with the new low byte
  // already in the sensor. The retry must write the whole value again and not just what was
  // missing.
  const Case cases[] = {
      {"hmax high byte", false, 0x2D9},
      {"camera hmax", true, kRegHmax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet quiet;
    Imx5xxCamera cam(X4G3(imx5xx_test::kModelX4G3Type46, 46));
    OpenTiming(cam);
    SetMode(cam, 1, 12, 1, 0);
    cam.def().SensorLinePeriod.value = 209 * kHmaxUs;
    cam.def().ShortIntervalShutterMode.value = 1;
    cam.slots().SetShortIntervalShutterMode = &ShutterReapplies::Record;
    ShutterReapplies::count = 0;
    if (c.camera_register) {
      cam.board().FailNext(sal_common_test::kUnit, c.address, fakehw::Board::Access::kWrite);
    } else {
      cam.chip().FailNextWrite(c.address);
    }
    EXPECT_NE(SAL_IMX5xx_SetSensorLinePeriod(cam.ctx(), 10.0f), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(cam.def().SensorLinePeriod.value, 209 * kHmaxUs);
    // The shutter's gap depends on the line, so it must not be recalculated for a period that was
    // not fully applied.
    EXPECT_EQ(ShutterReapplies::count, 0);

    cam.ClearLogs();
    ASSERT_EQ(SAL_IMX5xx_SetSensorLinePeriod(cam.ctx(), 10.0f), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(cam.def().SensorLinePeriod.value, 749 * kHmaxUs);
    EXPECT_EQ(cam.CameraWritesTo(kRegHmax), (std::vector<uint32_t>{749}));
    EXPECT_EQ(ShutterReapplies::count, 1) << "the gap follows the new line";
  }
}

// ===========================================================================
// HMAX-dependent registers

TEST(Imx5xxHmax, IndexByBoardGroupAndMode) {
  Quiet quiet;
  struct Case {
    uint32_t sensor_type;
    uint32_t iface;
    uint32_t mono;
    uint32_t decimation_h;
    uint32_t dual_adc;
    uint32_t hmax;
    uint32_t index;
  };
  // The values sit around the limits between rows: on the X4G3 board 471 still gives row 0 while
  // 472 gives row 1, and 971 and 972 part rows 1 and 2. With either dual-ADC mode types 46 and 47
  // stay at row 0 however long the line is. Type 41 has a finer table, with other limits for mono
  // with decimation, where 3026 reaches row 13.
  const Case cases[] = {
      {46, 8, 1, 1, 0, 471, 0},  {46, 8, 1, 1, 0, 472, 1},  {46, 8, 1, 1, 0, 971, 1},
      {46, 8, 1, 1, 0, 972, 2},  {46, 8, 1, 1, 0, 3646, 4}, {46, 8, 1, 1, 1, 972, 0},
      {46, 8, 1, 1, 2, 3646, 0}, {47, 7, 1, 1, 0, 540, 0},  {47, 7, 1, 1, 0, 541, 1},
      {47, 7, 1, 1, 0, 3369, 4}, {47, 7, 1, 1, 1, 3369, 0}, {41, 7, 1, 1, 0, 522, 1},
      {41, 7, 1, 1, 0, 2509, 11}, {41, 7, 1, 2, 0, 529, 1}, {41, 7, 1, 2, 0, 3026, 13},
      {41, 7, 0, 2, 0, 529, 1},  {41, 7, 0, 2, 0, 2509, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.sensor_type << " iface " << c.iface
                                    << " hmax " << c.hmax);
    Imx5xxCamera cam(Bare(c.sensor_type, c.iface));
    SetMode(cam, c.mono, 12, c.decimation_h, c.dual_adc);
    EXPECT_EQ(SAL_IMX5xx_HmaxIndex(cam.ctx(), c.hmax), c.index);
  }
}

TEST(Imx5xxHmax, RowValuesGoToTheNineRegistersInOrder) {
  Quiet quiet;
  struct Case {
    uint32_t sensor_type;
    uint32_t iface;
    uint32_t decimation_h;
    uint32_t hmax;
    uint8_t high, low, v;
  };
  // 971 and 972 are neighbours that fall into rows 1 and 2, so one unit of line period changes the
  // low and high values together. The shortest lines select a row of zeros, and these are still
  // written: otherwise the values of a longer line used before would remain in the sensor.
  const Case cases[] = {
      {46, 8, 1, 971, 3, 116, 115},   {46, 8, 1, 972, 7, 209, 115},
      {46, 8, 1, 100, 0, 0, 0},       {47, 7, 1, 2037, 11, 242, 115},
      {41, 7, 1, 1300, 6, 20, 115},   {41, 7, 2, 1300, 5, 129, 115},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.sensor_type << " hmax " << c.hmax);
    Imx5xxCamera cam(Bare(c.sensor_type, c.iface));
    SetMode(cam, 1, 12, c.decimation_h, 0);
    ASSERT_EQ(SAL_IMX5xx_UpdateRegistersDependingOnHMAXValue(cam.ctx(), c.hmax), GC_ERR_SUCCESS);
    // The nine registers are three sets spaced 0x28 apart: 0x84C, 0x874 and 0x89C take v, then the
    // next three take low and the last three high. The order goes by value, not by set.
    EXPECT_EQ(cam.SensorWrites(),
              (Writes{{0x84C, c.v}, {0x874, c.v}, {0x89C, c.v}, {0x84E, c.low}, {0x876, c.low},
                      {0x89E, c.low}, {0x84F, c.high}, {0x877, c.high}, {0x89F, c.high}}));
  }
  // These types have no HMAX-dependent registers. The call succeeds without a write, so the
  // line-period handler need not tell the types apart.
  for (uint32_t type : {52u, 63u, 66u, 68u}) {
    Imx5xxCamera cam(Bare(type));
    EXPECT_EQ(SAL_IMX5xx_UpdateRegistersDependingOnHMAXValue(cam.ctx(), 1000), GC_ERR_SUCCESS);
    EXPECT_TRUE(cam.SensorWrites().empty()) << type;
  }
}

// ===========================================================================
// GMRWT and exposure minimum

TEST(Imx5xxTiming, Register88AddsTheModesOffset) {
  Quiet quiet;
  struct Case {
    uint32_t sensor_type;
    uint32_t mono;
    uint32_t decimation_h;
    uint32_t reg88;
  };
  // The second argument, 28, appears as 0x1C in the high byte of register 88. The low byte depends
  // on the mode: on type 46 mono with decimation gives 0x14 and the other modes listed give 0x10,
  // while type 66 reaches 0x14 in mono without decimation. The sensor registers receive the three
  // arguments unchanged.
  const Case cases[] = {
      {46, 1, 2, 0x1C14}, {46, 1, 1, 0x1C10}, {46, 0, 2, 0x1C10}, {66, 1, 1, 0x1C14},
      {66, 0, 1, 0x1C10}, {63, 1, 2, 0x1C10}, {41, 1, 2, 0x1C10}, {53, 1, 2, 0x1C00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.sensor_type << " mono " << c.mono << " dec "
                                    << c.decimation_h);
    Imx5xxCamera cam(Bare(c.sensor_type));
    SetMode(cam, c.mono, 12, c.decimation_h, 0);
    ASSERT_EQ(SAL_IMX5xx_SetGMRWT_Values(cam.ctx(), 12, 28, 5), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.CameraWritesTo(kReg88), (std::vector<uint32_t>{c.reg88}));
    if (c.sensor_type != 53) {
      EXPECT_EQ(cam.SensorWrites(), (Writes{{0x2E2, 12}, {0x2E3, 28}, {0x2E6, 5}}));
    }
  }
}

TEST(Imx5xxTiming, ExposureMinimumForSingleAndBurstExposures) {
  Quiet quiet;
  struct Case {
    uint32_t sensor_type;
    uint32_t bursts;
    double expected;
  };
  const float line = 2.7867f;
  // A burst count of 0 or 1 means one line plus a fixed time: 2.7867 + 2.46 = 5.2467 us on type
  // 46. From 2 upward it is twelve lines plus the fixed time and 0.05 us, about 35.95 us, and the
  // count does not multiply it, as the case with 3 shows. The fixed time is 2.46 us on type 46 and
  // 2.47 us on types 63 and 66.
  const Case cases[] = {
      {46, 1, double(line + 2.46f)},
      {46, 2, 12.0 * double(line) + (double(2.46f) + 0.05)},
      {66, 0, double(line + 2.47f)},
      {63, 3, 12.0 * double(line) + (double(2.47f) + 0.05)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.sensor_type << " bursts " << c.bursts);
    Imx5xxCamera cam(Bare(c.sensor_type));
    cam.def().SensorLinePeriod.value = line;
    cam.def().ExposureBurstCount.value = c.bursts;
    float minimum = 0.0f;
    ASSERT_EQ(SAL_IMX5xx_GetExposureTime_Min(cam.ctx(), &minimum), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(minimum, static_cast<float>(c.expected));
    // The getter also stores the result as the lower exposure limit of the definition, so calling
    // it is not free of side effects.
    EXPECT_FLOAT_EQ(cam.def().ExposureTime.min, minimum);
    EXPECT_EQ(cam.board_slots().specific_selectors, (std::vector<uint32_t>{0}));
  }
  // A sensor type outside the family gets the same error code as a null output.
  Imx5xxCamera other(Bare(53));
  float minimum = 0.0f;
  EXPECT_EQ(SAL_IMX5xx_GetExposureTime_Min(other.ctx(), &minimum), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_IMX5xx_GetExposureTime_Min(other.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
}

// ===========================================================================
// Gain

TEST(Imx5xxGain, DigitalSelectorRangeAndRefusedSelectors) {
  Quiet quiet;
  Imx5xxCamera cam(X4G3(imx5xx_test::kModelX4G3Type47, 47));
  cam.slots().IsGainSelector_Settable = &AcceptU32;
  // Choosing a selector also replaces the gain range. For the digital gain the limits correspond
  // to factors of 2^-19 and 32, as 20 log10 of these is -114.39 and 30.10 dB.
  ASSERT_EQ(SAL_IMX5xx_SetGainSelector(cam.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_NEAR(cam.def().Gain.min, -114.39, 0.01);
  EXPECT_NEAR(cam.def().Gain.max, 30.10, 0.01);
  // Stored before it is refused.
  EXPECT_EQ(SAL_IMX5xx_SetGainSelector(cam.ctx(), 3), GC_ERR_NOT_IMPLEMENTED);
  // After the refusal the definition names selector 3, so a caller has to choose a valid selector
  // again, as the next call does; that also brings back the analog range of 0 to 24 dB.
  EXPECT_EQ(cam.def().GainSelector.value, 3u);
  ASSERT_EQ(SAL_IMX5xx_SetGainSelector(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(cam.def().Gain.min, 0.0f);
  EXPECT_FLOAT_EQ(cam.def().Gain.max, 24.0f);
}

TEST(Imx5xxGain, AnalogMaximumShrinksWithTheDualAdcRatio) {
  Quiet quiet;
  struct Case {
    uint32_t sensor_type;
    uint32_t dual_adc;
    float ratio;
    float maximum;
  };
  // The maximum is 30 minus the whole part of the ratio: 12 leaves 18 dB, 12.9 also leaves 18, 6
  // leaves the full 24 and 30 leaves nothing. A ratio of 31 is outside the range and does not
  // shrink the maximum. Dual-ADC mode 0 and type 41 keep 24 dB whatever the ratio says.
  const Case cases[] = {
      {47, 1, 12.0f, 18.0f}, {47, 1, 6.0f, 24.0f}, {47, 2, 30.0f, 0.0f}, {47, 1, 31.0f, 24.0f},
      {47, 1, 12.9f, 18.0f}, {47, 0, 12.0f, 24.0f}, {41, 1, 12.0f, 24.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.sensor_type << " mode " << c.dual_adc
                                    << " ratio " << c.ratio);
    Imx5xxCamera cam(Bare(c.sensor_type));
    cam.def().DualADCMode.value = c.dual_adc;
    cam.def().DualADCGainRatio.value = c.ratio;
    ASSERT_EQ(SAL_IMX5xx_UpdateSensorGainRanges(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(cam.def().Gain.min, 0.0f);
    EXPECT_FLOAT_EQ(cam.def().Gain.max, c.maximum);
  }
}

TEST(Imx5xxGain, CalibrationFunctionFollowsGainAndDepth) {
  Quiet quiet;
  struct Case {
    uint32_t sensor_type;
    uint32_t bits;
    uint32_t gain_tenths;
    uint8_t value;
  };
  // The limits differ by sensor. Type 46 at 10 bits changes to 8 from 19.0 dB on, with 18.9 dB
  // still giving 0, while at 12 bits even 20 dB gives 0. Type 66 at 12 bits goes the other way: 40
  // up to 12.0 dB and 32 from 12.1 dB.
  const Case cases[] = {
      {46, 12, 200, 0}, {46, 10, 190, 8}, {46, 10, 189, 0}, {47, 8, 240, 8},
      {66, 12, 120, 40}, {66, 12, 121, 32}, {52, 10, 0, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.sensor_type << " gain " << c.gain_tenths);
    Imx5xxCamera cam(Bare(c.sensor_type));
    cam.def().SensorBitDepth.value = c.bits;
    cam.SetCameraReg(kRegGain, 0x8000 | c.gain_tenths);  // gain kept by the FPGA
    ASSERT_EQ(SAL_IMX53x_SetCalibrationFunction(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.SensorWrites(), (Writes{{0x997, c.value}}));
  }
  // A sensor outside the IMX53x group is refused without a write, so callers shared by the whole
  // family must check the group first.
  Imx5xxCamera other(Bare(41));
  EXPECT_EQ(SAL_IMX53x_SetCalibrationFunction(other.ctx()), GC_ERR_INVALID_VALUE);
  EXPECT_TRUE(other.SensorWrites().empty());
}

TEST(Imx5xxGain, SetGainTakesTheSelectorsPath) {
  Quiet quiet;
  struct Case {
    uint32_t selector;
    int32_t expected;
    bool calibrated;  // 0x997 written after the gain
  };
  for (const Case c : {Case{1, GC_ERR_SUCCESS, true}, Case{0, GC_ERR_SUCCESS, true},
                       Case{2, GC_ERR_SUCCESS, false}, Case{3, GC_ERR_NOT_IMPLEMENTED, false}}) {
    SCOPED_TRACE(c.selector);
    Imx5xxCamera cam(X4G3(imx5xx_test::kModelX4G3Type47, 47));
    cam.slots().IsGain_Settable = &Accept;
    cam.def().SensorBitDepth.value = 10;
    // Set directly in the definition, because the selector's own handler would refuse 3. Selectors
    // 0 and 1 both lead to the sensor's analog gain; selector 2 leaves the two sensor registers
    // alone.
    cam.def().GainSelector.value = c.selector;
    cam.ClearLogs();
    EXPECT_EQ(SAL_IMX53x_SetGain(cam.ctx(), 20.0f), c.expected);
    // The analog gain goes to the sensor (0.1 dB steps) and the calibration
    // reads it back: 20 dB at 10 bits is value 8.
    EXPECT_EQ(Only(cam.SensorWrites(), {0x714, 0x997}),
              c.calibrated ? (Writes{{0x714, 200}, {0x997, 8}}) : Writes{});
  }
}

// ===========================================================================
// Pixel formats

// GenICam PFNC codes of the Bayer formats by phase (the colours of the
// first row) and of the mono formats.
struct Phase {
  char cells[2][2];  // row, column
};
// Named after the colours of the first row, at full resolution. With horizontal decimation the
// colour IMX532 delivers kGR instead.
constexpr Phase kBG = {{{'B', 'G'}, {'G', 'R'}}};
constexpr Phase kGR = {{{'G', 'R'}, {'B', 'G'}}};

// Builds the code from a base per depth plus the phase in the order GR, RG, GB, BG. The first row
// is enough to tell the phase, since it fixes the second row of a Bayer tile. kBG at 8 bits gives
// 0x01080008 + 3 = 0x0108000B. Depths other than 8 and 10 are taken as 12.
uint32_t BayerCode(const Phase& p, uint32_t bits) {
  const std::string name{p.cells[0][0], p.cells[0][1]};
  const uint32_t index = name == "GR" ? 0 : name == "RG" ? 1 : name == "GB" ? 2 : 3;
  switch (bits) {
    case 8: return 0x01080008u + index;
    case 10: return 0x0110000Cu + index;
    default: return 0x01100010u + index;
  }
}
constexpr uint32_t kMono8 = 0x01080001;
constexpr uint32_t kMono12 = 0x01100005;

// The phase an image shows after mirroring its columns and/or rows.
Phase Mirror(const Phase& p, bool reverse_x, bool reverse_y) {
  Phase out{};
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 2; ++c) {
      // Reads the source cell from the opposite column or row. Starting from kBG, mirroring the
      // columns gives GB, the rows GR, and both together RG, so the four settings of a base phase
      // cover the four Bayer codes.
      out.cells[r][c] = p.cells[reverse_y ? 1 - r : r][reverse_x ? 1 - c : c];
    }
  }
  return out;
}

TEST(Imx5xxPixelFormat, BayerPhaseFollowsDecimationAndMirroring) {
  Quiet quiet;
  Imx5xxCamera cam(X4G3(1286, 46));  // the colour IMX532 on the X4G3 board
  // The expected codes are Bayer codes, so the test would be meaningless if this model were a mono
  // one.
  ASSERT_NE(cam.def().PixelColorFilter.value, 1u);
  for (uint32_t decimation : {1u, 2u}) {
    for (bool rx : {false, true}) {
      for (bool ry : {false, true}) {
        SCOPED_TRACE(testing::Message() << "dec " << decimation << " rx " << rx << " ry " << ry);
        cam.def().DecimationHorizontal.value = decimation;
        cam.def().ReverseX.value = rx ? 1 : 0;
        cam.def().ReverseY.value = ry ? 1 : 0;
        const Phase expected = Mirror(decimation == 1 ? kBG : kGR, rx, ry);
        for (uint32_t bits : {8u, 10u, 12u}) {
          const uint32_t settable = BayerCode(expected, bits);
          // Tries the four phases of each depth, so the test shows not just that the right code is
          // accepted but also that the other three are refused.
          for (uint32_t index = 0; index < 4; ++index) {
            const uint32_t code = (bits == 8 ? 0x01080008u : bits == 10 ? 0x0110000Cu
                                                                         : 0x01100010u) + index;
            EXPECT_EQ(SAL_IMX5xx_IsPixelFormat_Settable(cam.ctx(), code),
                      code == settable ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE)
                << std::hex << code;
          }
        }
        // The colour-filter feature follows the decimation.
        EXPECT_EQ(cam.def().PixelColorFilter.value, decimation == 1 ? 3u : 4u);
      }
    }
  }
  // A colour camera refuses the mono format even though the depth would fit.
  EXPECT_EQ(SAL_IMX5xx_IsPixelFormat_Settable(cam.ctx(), kMono8), KVGC_ERR_PARAM_NOT_SETTABLE);
}

TEST(Imx5xxPixelFormat, PairedFormsOnlyInTheNonCombinedMode) {
  Quiet quiet;
  constexpr uint32_t kMono12Paired = 0x8041000C;     // two 16-bit samples a pixel
  constexpr uint32_t kMono12pPaired = 0x8141000C;    // two packed samples
  struct Case {
    uint32_t model;
    uint32_t sensor_type;
    uint32_t iface;
    uint32_t dual_adc;
    bool paired;
  };
  // Plain and paired forms exclude each other: with dual-ADC mode 2 on type 46 the paired codes
  // are accepted and the plain ones refused, and in the other cases it is the reverse. The last
  // case shows that mode 2 alone is not enough, because the sensor type has to support it.
  const Case cases[] = {
      {imx5xx_test::kModelX4G3Type46, 46, kInterfaceX4G3, 0, false},
      {imx5xx_test::kModelX4G3Type46, 46, kInterfaceX4G3, 1, false},
      {imx5xx_test::kModelX4G3Type46, 46, kInterfaceX4G3, 2, true},
      {imx5xx_test::kModelType41, 41, kInterfaceOther, 2, false},  // no dual ADC
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << " mode " << c.dual_adc);
    Imx5xxCamera cam(Model(c.model, c.sensor_type, c.iface, c.iface == 8 ? 1 : 2));
    ASSERT_EQ(cam.def().PixelColorFilter.value, 1u);
    cam.def().DualADCMode.value = c.dual_adc;
    const int32_t plain = c.paired ? KVGC_ERR_PARAM_NOT_SETTABLE : GC_ERR_SUCCESS;
    const int32_t paired = c.paired ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
    EXPECT_EQ(SAL_IMX5xx_IsPixelFormat_Settable(cam.ctx(), kMono12), plain);
    EXPECT_EQ(SAL_IMX5xx_IsPixelFormat_Settable(cam.ctx(), kMono8), plain);
    EXPECT_EQ(SAL_IMX5xx_IsPixelFormat_Settable(cam.ctx(), kMono12Paired), paired);
    EXPECT_EQ(SAL_IMX5xx_IsPixelFormat_Settable(cam.ctx(), kMono12pPaired), paired);
  }
}

TEST(Imx5xxPixelFormat, UnavailableFeatureIsRefused) {
  Quiet quiet;
  Imx5xxCamera cam(X4G3(imx5xx_test::kModelX4G3Type46, 46));
  // The same camera accepts this format in the test above, so the refusal comes from the missing
  // feature alone.
  cam.def().PixelFormat.available = 0;
  EXPECT_EQ(SAL_IMX5xx_IsPixelFormat_Settable(cam.ctx(), kMono12), KVGC_ERR_PARAM_NOT_SETTABLE);
}

// ===========================================================================
// Sensor test pattern

TEST(Imx5xxTestPattern, PatternThreeAndBackKeepTheUsersBlackLevel) {
  Quiet quiet;
  Imx5xxCamera cam(Bare(47));
  cam.def().SensorBlackLevelOffsetRaw.value = 0x123;
  // Pattern 3 needs a black level of zero in the sensor, yet the stored feature keeps 0x123. That
  // stored value is the source from which the return to pattern 0 restores 0x23 and 0x01;
  // overwriting it here would lose the user's setting.
  ASSERT_EQ(SAL_IMX5xx_SetTestPattern(cam.ctx(), 3), GC_ERR_SUCCESS);
  EXPECT_EQ(Only(cam.SensorWrites(), {kBlackLow, kBlackHigh, 0x720, 0x740, 0x750, 0x751}),
            (Writes{{kBlackLow, 0}, {kBlackHigh, 0}, {0x720, 31}, {0x740, 0}, {0x750, 7},
                    {0x751, 3}}));
  EXPECT_EQ(cam.def().SensorBlackLevelOffsetRaw.value, 0x123u);
  // The pattern is kept in two places, the context and the feature value. They have to agree after
  // a successful call.
  EXPECT_EQ(cam.ctx()->sensor_test_pattern, 3u);
  EXPECT_EQ(cam.def().TestPattern.value, 3u);
  EXPECT_EQ(cam.chip().Reg(kStandby), 0);

  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX5xx_SetTestPattern(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(Only(cam.SensorWrites(), {kBlackLow, kBlackHigh, 0x720, 0x740, 0x750, 0x751}),
            (Writes{{kBlackLow, 0x23}, {kBlackHigh, 0x01}, {0x720, 16}, {0x740, 1}, {0x750, 2},
                    {0x751, 0}}));
  EXPECT_EQ(cam.ctx()->sensor_test_pattern, 0u);
}

// One refused sensor write inside the bracket: the call fails with the old
// pattern stored, the sensor out of standby and register 65 as it was; the
// retry programs the pattern and stores it.
TEST(Imx5xxTestPattern, RetryAfterAFailedWriteProgramsAndStoresThePattern) {
  // The first and the last of the four pattern registers. In the second case three of them are
  // already programmed when the write fails, and the stored pattern must still be the old one.
  for (const uint32_t failing : {0x720u, 0x751u}) {
    SCOPED_TRACE(testing::Message() << "failing register 0x" << std::hex << failing);
    Quiet quiet;
    Imx5xxCamera cam(Bare(47, kInterfaceX4G3));
    cam.SetCameraReg(kReg65, 0x1);
    cam.chip().FailNextWrite(failing);
    EXPECT_NE(SAL_IMX5xx_SetTestPattern(cam.ctx(), 3), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().TestPattern.value, 0u);
    EXPECT_EQ(cam.chip().Reg(kStandby), 0) << "the sensor is out of standby";
    EXPECT_EQ(cam.CameraReg(kReg65), 0x1u) << "register 65 as it was";

    ASSERT_EQ(SAL_IMX5xx_SetTestPattern(cam.ctx(), 3), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().TestPattern.value, 3u);
    EXPECT_EQ(cam.ctx()->sensor_test_pattern, 3u);
    EXPECT_EQ(cam.chip().Reg(0x720), 31);
    EXPECT_EQ(cam.chip().Reg(0x751), 3);
    EXPECT_EQ(cam.chip().Reg(kStandby), 0);
    EXPECT_EQ(cam.CameraReg(kReg65), 0x1u);
  }
}

TEST(Imx5xxTestPattern, UnsupportedPatternsAndOtherGenerators) {
  Quiet quiet;
  {
    // Refused inside the bracket: not stored, the sensor out of standby.
    Imx5xxCamera cam(Bare(47));
    EXPECT_EQ(SAL_IMX5xx_SetTestPattern(cam.ctx(), 1), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(cam.def().TestPattern.value, 0u);
    EXPECT_EQ(cam.chip().Reg(kStandby), 0);
    // Just the four pattern registers are checked here; the standby writes of the bracket do
    // happen before the refusal.
    EXPECT_TRUE(Only(cam.SensorWrites(), {0x720, 0x740, 0x750, 0x751}).empty());
  }
  {
    Imx5xxCamera cam(Bare(47));
    cam.ctx()->acquisition_running = 1;
    EXPECT_EQ(SAL_IMX5xx_SetTestPattern(cam.ctx(), 3), GC_ERR_ACCESS_DENIED);
    EXPECT_TRUE(cam.SensorWrites().empty());
  }
  {
    // The camera's own generator: no sensor register, the X4G3 width again.
    Imx5xxCamera cam(Bare(47, kInterfaceX4G3));
    // With this selector the pattern comes from the camera and not from the sensor. The stored
    // width is sent to the X4G3 board's slot again, and the sensor is not even put into standby.
    cam.def().TestPatternGeneratorSelector.value = 1;
    cam.def().Width.value = 2048;
    SAL_IMX5xx_SetTestPattern(cam.ctx(), 1);
    EXPECT_EQ(cam.board_slots().widths, (std::vector<uint32_t>{2048}));
    EXPECT_TRUE(cam.SensorWrites().empty());
  }
}

// ===========================================================================
// Die temperature

TEST(Imx5xxThermometer, ReadsOnceTheMeasurementEnds) {
  Quiet quiet;
  Options o = Bare(47);
  // Writing 1 to 0x796 starts a measurement and the simulated chip clears it after a few polls,
  // which is how the handler knows that 0x794 is ready. Reading the result earlier could return an
  // old value.
  o.chip.self_clearing = {{0x796, 3}};
  o.chip.registers = {{0x794, 80}};
  Imx5xxCamera cam(o);
  float celsius = 0.0f;
  ASSERT_EQ(SAL_IMX5xx_GetTemperatureImageSensorDieRaw(cam.ctx(), &celsius), GC_ERR_SUCCESS);
  // Traced through: (80 - 51.784) / 1.3125 = 28.216 / 1.3125 = 21.498 degrees.
  EXPECT_NEAR(celsius, 21.50, 0.005);
  EXPECT_FLOAT_EQ(celsius, static_cast<float>((80 - 51.784) / 1.3125));
  // One write starts the measurement. The waiting is done by reading, because writing again would
  // start it over.
  EXPECT_EQ(cam.SensorWrites(), (Writes{{0x796, 1}}));
  EXPECT_EQ(SAL_IMX5xx_GetTemperatureImageSensorDieRaw(cam.ctx(), nullptr),
            GC_ERR_INVALID_PARAMETER);
}

TEST(Imx5xxThermometer, AMeasurementThatNeverEndsTimesOut) {
  struct Case {
    bool armed;
    uint32_t bound_ms;
  };
  for (const Case c : {Case{true, 200}, Case{false, 5000}}) {
    SCOPED_TRACE(c.bound_ms);
    Options o = Bare(47);
    // -1 means that the start bit does not clear, so the wait can end just at the timer.
    o.chip.self_clearing = {{0x796, -1}};
    Imx5xxCamera cam(o);
    cam.board().SetAccessCost(1);
    if (c.armed) {
      cam.ArmTimer(c.bound_ms);
    } else {
      cam.DisarmTimer();
    }
    const uint32_t start = cam.clock().Now();
    // An impossible result to start with; it must still be there after the time-out, so a caller
    // does not receive a half-finished reading.
    float celsius = -1.0f;
    std::string log = kvtest::LoggedAt(4, [&] {
      EXPECT_EQ(SAL_IMX5xx_GetTemperatureImageSensorDieRaw(cam.ctx(), &celsius), GC_ERR_TIMEOUT);
    });
    const uint32_t waited = cam.clock().Now() - start;
    EXPECT_GE(waited, c.bound_ms);
    // The slack is wider than in the mailbox test, since a poll here reads a sensor register
    // through the mailbox and costs several accesses.
    EXPECT_LE(waited, c.bound_ms + 10);
    EXPECT_FLOAT_EQ(celsius, -1.0f);
    EXPECT_NE(log.find("Timeout after"), std::string::npos) << log;
  }
}

// ===========================================================================
// Horizontal window

TEST(Imx5xxHorizontal, OffsetThenCroppingInUnitsOfEightPixels) {
  Quiet quiet;
  Imx5xxCamera cam(X4G3(imx5xx_test::kModelX4G3Type47, 47));
  ASSERT_EQ(SAL_IMX53x_SetHorizontalDimension(cam.ctx(), 0, 64, 64, 2048, 4096, 1, 0, 512),
            GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().OffsetX.value, 64u);
  // Start and end of the crop share one register in units of eight pixels: 64 / 8 = 8 in the low
  // half and (64 + 2048) / 8 = 264 in the high half. The last argument goes to register 43 as it
  // is.
  EXPECT_EQ(cam.CameraWritesTo(42), (std::vector<uint32_t>{(264u << 16) | 8u}));
  EXPECT_EQ(cam.CameraWritesTo(43), (std::vector<uint32_t>{512u}));

  // A crop that ends before it starts fails there; the offset stays stored
  // and nothing after the cropping is written.
  cam.ClearLogs();
  EXPECT_NE(SAL_IMX53x_SetHorizontalDimension(cam.ctx(), 0, 128, 64, 0, 4096, 1, 0, 512),
            GC_ERR_SUCCESS);
  // The offset is stored before the cropping is worked out, so after this error the definition
  // holds 128 although the camera still crops as before.
  EXPECT_EQ(cam.def().OffsetX.value, 128u);
  EXPECT_TRUE(cam.CameraWritesTo(42).empty());
}

// ===========================================================================
// Initialize and the fill

TEST(Imx5xxInitialize, StartingValuesAndBinningRows) {
  Quiet quiet;
  for (uint32_t mono : {1u, 0u}) {
    SCOPED_TRACE(mono);
    Imx5xxCamera cam(Bare(47));
    SAL_CameraDefinition& d = cam.def();
    d.PixelColorFilter.value = mono != 0 ? 1 : 3;
    d.Height.value = 1000;
    d.Height.min = 8;
    d.OffsetY.value = 24;
    // These features are preset to something other than their starting values, so the checks below
    // show that Initialize resets them and does not merely find them right.
    d.ReverseX.value = 1;
    d.ExposureMode.value = 0;
    d.RegionSelector.value = 5;
    ASSERT_EQ(SAL_IMX5xx_Initialize(cam.ctx()), GC_ERR_SUCCESS);
    // Region 0 takes over the current height and offset and is switched on. The other seven get
    // the minimum height and stay off, so they hold a valid height before anybody enables them.
    EXPECT_EQ(cam.ctx()->regions[0].height, 1000u);
    EXPECT_EQ(cam.ctx()->regions[0].offset_y, 24u);
    EXPECT_EQ(cam.ctx()->regions[0].mode, 1);
    for (int k = 1; k < 8; ++k) {
      EXPECT_EQ(cam.ctx()->regions[k].height, 8u);
      EXPECT_EQ(cam.ctx()->regions[k].mode, 0);
    }
    EXPECT_EQ(d.RegionSelector.value, 0u);
    // In HMAX units the starting period of 9.546667 us is 716 and the maximum of 873.6 us is
    // 65520, which still fits the two sensor bytes.
    EXPECT_NEAR(d.SensorLinePeriod.value, 9.546667, 1e-5);
    EXPECT_NEAR(d.SensorLinePeriod.min, 9.546667, 1e-5);
    EXPECT_NEAR(d.SensorLinePeriod.max, 873.6, 1e-3);
    EXPECT_EQ(d.SensorBlackLevelOffsetRaw.value, 32u);
    EXPECT_EQ(d.SensorBlackLevelOffsetRaw.max, 4095u);
    EXPECT_EQ(d.ReverseX.value, 0u);
    EXPECT_EQ(d.ExposureMode.value, 1u);
    ASSERT_NE(cam.ctx()->sensor_mode_table, nullptr);
    if (mono != 0) {
      // The count is asserted before the rows are indexed. A mono sensor has a binning row and a
      // decimation row after the plain one, while a colour sensor has just the decimation row.
      ASSERT_EQ(cam.ctx()->sensor_mode_count, 3u);
      EXPECT_EQ(cam.ctx()->sensor_mode_table[1].binning_horizontal, 2);
      EXPECT_EQ(cam.ctx()->sensor_mode_table[2].decimation_vertical, 2);
    } else {
      ASSERT_EQ(cam.ctx()->sensor_mode_count, 2u);
      EXPECT_EQ(cam.ctx()->sensor_mode_table[1].decimation_horizontal, 2);
      EXPECT_EQ(cam.ctx()->sensor_mode_table[1].binning_pattern, 2u);
    }
    EXPECT_TRUE(cam.SensorWrites().empty());
    // Initialize fills the definition and the context and does not touch the hardware, so the
    // values reach the sensor through the later calls of the individual handlers.
    EXPECT_EQ(cam.board().write_count(), 0u);
  }
}

TEST(Imx5xxFill, InstallsTheFamilyHandlers) {
  Quiet quiet;
  Options o = Bare(47, kInterfaceX4G3);
  // Leaves out the support code's additional dual-ADC fill, so the slots compared below are the
  // ones this family installs.
  o.dual_adc_fill = false;
  Imx5xxCamera cam(o);
  // A reference and not a copy, so the checks after the second fill see the current slots.
  const SAL_Handlers& h = cam.slots();
  EXPECT_EQ(h.SetSensorRegister, &SAL_IMX542_SetSensorRegister);
  EXPECT_EQ(h.GetSensorRegister, &SAL_IMX542_GetSensorRegister);
  EXPECT_EQ(h.SetSensorBitDepth, &SAL_IMX5xx_SetSensorBitDepth);
  EXPECT_EQ(h.SetSensorLinePeriod, &SAL_IMX5xx_SetSensorLinePeriod);
  EXPECT_EQ(h.GetExposureTime_Min, &SAL_IMX5xx_GetExposureTime_Min);
  EXPECT_EQ(h.SetGainSelector, &SAL_IMX5xx_SetGainSelector);
  EXPECT_EQ(h.IsPixelFormat_Settable, &SAL_IMX5xx_IsPixelFormat_Settable);
  EXPECT_EQ(h.SetTestPattern, &SAL_IMX5xx_SetTestPattern);
  EXPECT_EQ(h.GetTemperatureImageSensorDieRaw, &SAL_IMX5xx_GetTemperatureImageSensorDieRaw);
  // The IMX common set comes first (black level and readout direction stay).
  EXPECT_NE(h.SetSensorBlackLevelOffsetRaw, nullptr);
  EXPECT_NE(h.SetReverseX, nullptr);
  EXPECT_NE(h.GetRegionMode, nullptr);
  EXPECT_EQ(h.SetShortIntervalShutterMode, &SAL_IMX5xx_SetShortIntervalShutterMode);
  EXPECT_EQ(h.SetDualTriggerExposureZoneDividerPosition,
            &SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition);
  EXPECT_EQ(h.SetExposureTimeSelector, &SAL_IMX5xx_SetExposureTimeSelector);

  // Width and offset X are the board file's: the fill leaves them alone.
  cam.slots().SetWidth = &AcceptU32;
  cam.slots().SetOffsetX = &AcceptU32;
  // The fill runs a second time over slots that already have an owner. If it assigned width or
  // offset X, it would replace the board's handlers whenever it ran after them.
  SAL_IMX5xx_Common_Fill_Handlers(cam.ctx());
  EXPECT_EQ(h.SetWidth, &AcceptU32);
  EXPECT_EQ(h.SetOffsetX, &AcceptU32);
}

}  // namespace
}  // namespace test_imx5xx_common_test
