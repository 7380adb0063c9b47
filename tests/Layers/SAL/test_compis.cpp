// The COMPIS sensor handlers on a kit board with the kit's banked CMV chip
// (8-bit registers in four banks) and the timing generator of FPGA
// registers 81 and 82 with its SPI path to the sensor, the context built by
// the product's select of the camera's row: the select, the timing
// generator lines, the bit-field writes and the init table, the line
// period, gain, black level, bit depth, exposure and clock handlers, and
// Initialize with its training, SPI test and program, with and without
// sensor initialisation and on a simulated camera.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "Layers/SAL/B/SAL_CMV.h"
#include "Layers/SAL/B/SAL_COMPIS_Handlers.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/sal_compis_init.gen.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/log_capture.h"

namespace test_compis_test {
namespace {

using cmv_test::Name;
using cmv_test::Quiet;
using cmv_test::Writes;
using fakehw::CmvChip;
using fakehw::FindWrites;
using sal_common_test::BoardCamera;

constexpr uint32_t kModel = 251;
constexpr uint32_t kOtherModel = 1004;
constexpr const char* kForm = "in:../Layers/SAL/B/SAL_COMPIS_Handlers ";

// The read command word of a sensor register on the 8-bit serial interface.
size_t ReadsOf(const std::vector<uint32_t>& command_words, uint32_t reg) {
  size_t n = 0;
  for (uint32_t w : command_words) n += w == CmvChip::ReadWord(8, reg) ? 1 : 0;
  return n;
}

std::vector<uint32_t> SensorValuesOf(const Writes& writes, uint32_t name) {
  std::vector<uint32_t> values;
  for (const CmvChip::RegWrite& w : writes) {
    if (w.address == name) values.push_back(w.value);
  }
  return values;
}

// A timing generator line write as the kit records it.
CmvChip::TgWrite Line(uint32_t line, uint32_t data, uint32_t control) {
  return {line, data, control};
}
// The cleared line: data bits 1 and 2.
CmvChip::TgWrite Cleared(uint32_t line) { return Line(line, 0x6, line); }

struct ChipSetup {
  int lock_on_training = 1;
  int spi_flip_bit = -1;
};

// A COMPIS camera of a model of the device table on a kit board: the chip is
// banked with 8-bit registers, the timing generator on and the model's
// output channels.
class CompisCamera : public cmv_test::CmvModelCamera {
 public:
  explicit CompisCamera(uint32_t model_id = kModel, const ChipSetup& setup = {})
      : CmvModelCamera(model_id, ChipOptions(model_id, setup)) {}

  static CmvChip::Options ChipOptions(uint32_t model_id, const ChipSetup& setup) {
    CmvChip::Options options = cmv_test::BankedChipOptions(model_id);
    options.timing_generator = true;
    options.spi_flip_bit = setup.spi_flip_bit;
    options.lock_on_training = setup.lock_on_training;
    return options;
  }

  // The context as Initialize leaves it for the handler tests that do not
  // run it: the register window and 10 bits.
  void Prepare(uint32_t bit_depth = 10) {
    cmv_test::OpenSensorRegisterWindow(ctx(), 8);
    def().SensorBitDepth.value = bit_depth;
  }

};

// ---------------------------------------------------------------------------
// The select

TEST(CompisSelect, BothModelsBuildTheCompisTable) {
  for (uint32_t model : {kModel, kOtherModel}) {
    CompisCamera camera(model);
    const SAL_Handlers& s = camera.ctx()->handlers;
    EXPECT_EQ(s.Initialize, &SAL_COMPIS_Initialize) << model;
    EXPECT_EQ(s.SetSensorRegister, &SAL_CMV_SetSensorRegister_Multi) << model;
    EXPECT_EQ(s.GetSensorRegister, &SAL_CMV_GetSensorRegister_Multi) << model;
    EXPECT_EQ(s.SetDeviceClockFrequency, &SAL_CMV_SetDeviceClockFrequency) << model;
    EXPECT_EQ(s.SetSensorLinePeriod, &SAL_COMPIS_SetSensorLinePeriod) << model;
    EXPECT_EQ(s.GetSensorLinePeriod_Max, &SAL_COMPIS_GetSensorLinePeriod_Max) << model;
    EXPECT_EQ(s.SetGain, &SAL_COMPIS_SetGain) << model;
    EXPECT_EQ(s.GetSensorBlackLevelOffsetRaw, &SAL_COMPIS_GetSensorBlackLevelOffsetRaw) << model;
    EXPECT_EQ(s.SetBinningHorizontal, &SAL_SetBinningHorizontal) << model;
    EXPECT_EQ(s.SetDecimationVerticalPattern, &SAL_SetDecimationVerticalPattern) << model;
    EXPECT_EQ(s.SetTestPattern, &SAL_Common_SetTestPattern) << model;
    EXPECT_EQ(s.SetOffsetY, &SAL_COMPIS_SetOffsetY) << model;
    EXPECT_EQ(s.FillSalHandlers, FindCameraDeviceDefinition(model)->FillSalHandlers) << model;
  }
}

// ---------------------------------------------------------------------------
// Timing generator lines

TEST(CompisTimingGenerator, LinePacksItsFourteenArguments) {
  struct Case {
    const char* what;
    uint32_t a[14];
    uint32_t data;
    uint32_t control;
  };
  const Case cases[] = {
      {"the address and the last-line flag", {0x5A5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0,
       0x85A5},
      {"one-bit fields 3 to 7 and 9", {0, 0, 1, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0}, 0x11F, 0},
      {"field 8 in bits 5-7", {0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0}, 5u << 5, 0},
      {"field 10 in bits 9-16", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA5, 0, 0, 0, 0}, 0xA5u << 9, 0},
      {"field 11's bits 0-14 in 17-31", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7FFF, 0, 0, 0},
       0xFFFE0000u, 0},
      {"field 11's bit 15 in control bit 11", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8000, 0, 0, 0}, 0,
       0x800},
      {"fields 12 to 14 in control bits 12-14", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}, 0,
       0x7003},
      // Every argument cut to its width.
      {"wide arguments masked", {0xFFFF, 2, 2, 2, 2, 2, 2, 0xF, 2, 0x1FF, 0x18001, 2, 2, 2},
       (0xFFu << 9) | (7u << 5) | (1u << 17), 0x7FF | 0x800},
  };
  for (const Case& c : cases) {
    CompisCamera camera;
    const uint32_t* a = c.a;
    ASSERT_EQ(TG_Add_Line(camera.ctx(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                          a[9], a[10], a[11], a[12], a[13]),
              GC_ERR_SUCCESS)
        << c.what;
    // The kit files the line under the control word's address with the data
    // word written before it.
    EXPECT_EQ(camera.chip().tg_writes(),
              std::vector<CmvChip::TgWrite>{Line(c.control & 0x7FF, c.data, c.control)})
        << c.what;
  }
}

TEST(CompisTimingGenerator, SpiLineCarries36BitsOfData) {
  CompisCamera camera;
  ASSERT_EQ(TG_Add_SPI_Dat(camera.ctx(), 7, 1, 0xFABCDEF0123ull), GC_ERR_SUCCESS);
  ASSERT_EQ(TG_Add_SPI_Dat(camera.ctx(), 0x805, 0, 0x900000000ull), GC_ERR_SUCCESS);
  // Bits 32-35 go to control bits 11-14; bits above 35 are dropped.
  EXPECT_EQ(camera.chip().tg_writes(),
            (std::vector<CmvChip::TgWrite>{Line(7, 0xCDEF0123u, 7 | (0xBu << 11) | 0x8000),
                                           Line(5, 0, 5 | (0x9u << 11))}));
}

// A failing data word leaves the control word unwritten; a failing control
// word is answered too. Both with the file's form.
TEST(CompisTimingGenerator, FailedWritesAreAnsweredWithTheirForm) {
  struct Case {
    uint32_t reg;
    bool spi;
    size_t control_writes;
    const char* line;
  };
  const Case cases[] = {
      {SAL_COMPIS_REG_TG_DATA, false, 0, "TG_Add_Line/Line:149"},
      {SAL_COMPIS_REG_TG_CONTROL, false, 0, "TG_Add_Line/Line:151"},
      {SAL_COMPIS_REG_TG_DATA, true, 0, "TG_Add_SPI_Dat/Line:159"},
  };
  for (const Case& c : cases) {
    CompisCamera camera;
    camera.FailNextWrite(false, c.reg);
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(4, [&] {
      result = c.spi ? TG_Add_SPI_Dat(camera.ctx(), 1, 0, 1)
                     : TG_Add_Line(camera.ctx(), 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    });
    EXPECT_EQ(result, GC_ERR_IO) << c.line;
    EXPECT_EQ(camera.cam().WritesTo(SAL_COMPIS_REG_TG_CONTROL).size(), c.control_writes) << c.line;
    EXPECT_TRUE(camera.chip().tg_writes().empty()) << c.line;
    EXPECT_NE(log.find(std::string("Expected GC_ERR_SUCCESS ") + kForm + c.line), std::string::npos)
        << log;
  }
}

// ---------------------------------------------------------------------------
// Bit fields

TEST(CompisBitField, WritesTheRegistersTheFieldCovers) {
  struct Case {
    const char* what;
    uint32_t bank, start, offset, count, value;
    std::vector<std::pair<uint32_t, uint32_t>> before;  // register of the bank, value
    Writes writes;  // after the bank select
    size_t reads;   // read commands of each of the field's first two registers
  };
  const Case cases[] = {
      // Not whole bytes: end / 8 + 1 registers read, merged, written back.
      {"4 bits at offset 4", 2, 10, 4, 4, 0xA, {{10, 0x35}, {11, 0x77}},
       {{Name(2, 10), 0xA5}, {Name(2, 11), 0x77}}, 1},
      {"11 bits at offset 11", 0, 14, 11, 11, 300, {{14, 0xFF}, {15, 0xFF}, {16, 0xFF}},
       {{14, 0xFF}, {15, 0x07 | ((300u << 3) & 0xFF)}, {16, 0xC0 | (300u >> 5)}}, 1},
      // The value is not cut to the field: its high bits land above it.
      {"a value wider than its field", 1, 20, 4, 4, 0x1F, {},
       {{Name(1, 20), 0xF0}, {Name(1, 21), 0x01}}, 1},
      // Whole bytes: written without a read, the word shifted by the offset.
      {"16 bits at offset 0", 1, 20, 0, 16, 0x1234, {{20, 0xFF}, {21, 0xFF}},
       {{Name(1, 20), 0x34}, {Name(1, 21), 0x12}}, 0},
      {"8 bits at offset 8", 3, 2, 8, 8, 0x5C, {{2, 0xFF}, {3, 0xFF}},
       {{Name(3, 2), 0x00}, {Name(3, 3), 0x5C}}, 0},
  };
  for (const Case& c : cases) {
    CompisCamera camera;
    camera.Prepare();
    for (const auto& [reg, value] : c.before) camera.chip().SetReg(Name(c.bank, reg), value);
    ASSERT_EQ(SAL_COMPIS_SetSensorRegister(camera.ctx(), c.bank, c.start, c.offset, c.count,
                                           c.value),
              GC_ERR_SUCCESS)
        << c.what;
    Writes expected = {{0, c.bank}};
    expected.insert(expected.end(), c.writes.begin(), c.writes.end());
    EXPECT_EQ(camera.chip().writes(), expected) << c.what;
    const std::vector<uint32_t> commands = camera.cam().WritesTo(CmvChip::kCommand);
    EXPECT_EQ(ReadsOf(commands, c.start), c.reads) << c.what;
    EXPECT_EQ(ReadsOf(commands, c.start + 1), c.reads) << c.what;
  }
}

TEST(CompisBitField, TwoElevenBitFieldsShareTheirRegisters) {
  CompisCamera camera;
  camera.Prepare();
  ASSERT_EQ(SAL_COMPIS_SetSensorRegister(camera.ctx(), 0, 14, 0, 11, 1200), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_COMPIS_SetSensorRegister(camera.ctx(), 0, 14, 11, 11, 300), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.SensorValue(0, 14, 3), 1200u | (300u << 11));
}

TEST(CompisBitField, RefusalsAndFailures) {
  {
    CompisCamera camera;
    camera.Prepare();
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(4, [&] {
      result = SAL_COMPIS_SetSensorRegister(camera.ctx(), 4, 2, 0, 8, 1);
    });
    EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find("SAL_COMPIS_SetSensorRegister ERROR: Invalid Bank:4 \n"), std::string::npos)
        << log;
    EXPECT_TRUE(camera.chip().writes().empty());
  }
  {
    // A register beyond the window fails after the registers before it.
    CompisCamera camera;
    camera.Prepare();
    EXPECT_EQ(SAL_COMPIS_SetSensorRegister(camera.ctx(), 0, 127, 0, 16, 0x1234),
              GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(camera.chip().writes(), (Writes{{0, 0}, {127, 0x34}}));
  }
  {
    CompisCamera camera;
    camera.Prepare();
    camera.FailNextWrite(true, Name(1, 21));
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(4, [&] {
      result = SAL_COMPIS_SetSensorRegister(camera.ctx(), 1, 20, 0, 24, 0x123456);
    });
    EXPECT_EQ(result, GC_ERR_IO);
    EXPECT_EQ(camera.chip().writes(), (Writes{{0, 1}, {Name(1, 20), 0x56}}));
    EXPECT_NE(log.find(std::string(kForm) + "SAL_COMPIS_SetSensorRegister/Line:204"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(SAL_COMPIS_SetSensorRegister(nullptr, 0, 0, 0, 8, 0), GC_ERR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// The init table

// The index register (bank 0 register 1) as the generated table walks it:
// the 20 opening indexes, three walks 0, 255, 1, 255, ... 19, 255, then the
// closing indexes.
std::vector<uint32_t> IndexWalk() {
  std::vector<uint32_t> values;
  for (uint32_t i = 0; i < 20; ++i) values.push_back(i);
  for (int walk = 0; walk < 3; ++walk) {
    for (uint32_t i = 0; i < 20; ++i) {
      values.push_back(i);
      values.push_back(255);
    }
  }
  for (uint32_t i : {0u, 1u, 18u, 19u}) values.push_back(i);
  return values;
}

TEST(CompisInitTable, GeneratedTableIsAPartialKeyOfItsDeclaredRows) {
  ASSERT_EQ(std::size(SAL_COMPIS_InitTable), 172u);
  ASSERT_EQ(sal_compis_init.partial_count, 1u);
  EXPECT_STREQ(sal_compis_init.partial[0].program, "SAL_COMPIS_InitTable");
  EXPECT_EQ(sal_compis_init.partial[0].key, 1001u);
  EXPECT_EQ(sal_compis_init.partial[0].declared_rows, SAL_COMPIS_INIT_TABLE_ROWS);
  // The opening pairs: index i, then bank 3 register 2 bits 0-4.
  const uint32_t bank3_values[20] = {1, 1, 0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14,
                                     16, 16};
  for (uint32_t i = 0; i < 20; ++i) {
    const SAL_BitFieldRow& index = SAL_COMPIS_InitTable[2 * i];
    const SAL_BitFieldRow& field = SAL_COMPIS_InitTable[2 * i + 1];
    EXPECT_EQ((std::vector<uint32_t>{index.mode, index.bank, index.start, index.bit_offset,
                                     index.bit_count, index.value}),
              (std::vector<uint32_t>{1001, 0, 1, 0, 8, i}))
        << i;
    EXPECT_EQ((std::vector<uint32_t>{field.mode, field.bank, field.start, field.bit_offset,
                                     field.bit_count, field.value}),
              (std::vector<uint32_t>{1001, 3, 2, 0, 5, bank3_values[i]}))
        << i;
  }
}

TEST(CompisInitTable, InitRegistersWritesTheTableInOrder) {
  CompisCamera camera;
  camera.Prepare();
  camera.ctx()->sensor_bit_field_table = SAL_COMPIS_InitTable;
  camera.ctx()->sensor_bit_field_table_size = std::size(SAL_COMPIS_InitTable);
  ASSERT_EQ(SAL_COMPIS_InitRegisters(camera.ctx()), GC_ERR_SUCCESS);
  const Writes writes = camera.chip().writes();
  EXPECT_EQ(SensorValuesOf(writes, Name(0, 1)), IndexWalk());
  EXPECT_EQ(SensorValuesOf(writes, Name(3, 2)),
            (std::vector<uint32_t>{1, 1, 0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14, 16,
                                   16}));
  EXPECT_EQ(camera.SensorValue(0, 14, 3), 1200u | (300u << 11));
  EXPECT_EQ(camera.SensorValue(0, 2, 2), 520u);
  EXPECT_EQ(camera.SensorValue(0, 51, 2), 270u);
  EXPECT_EQ(SensorValuesOf(writes, Name(0, 69)), (std::vector<uint32_t>{63, 63, 63, 63}));
}

// Rows apply in every mode (1001) or in the mode of the bit depth: 8 bits
// mode 0, 10 bits mode 1, any other mode 2.
TEST(CompisInitTable, RowsOfOtherModesAreSkipped) {
  const SAL_BitFieldRow rows[] = {
      {0, 0, 10, 0, 8, 0x80}, {1, 0, 11, 0, 8, 0x81}, {2, 0, 12, 0, 8, 0x82},
      {1001, 0, 13, 0, 8, 0x83}, {3, 0, 14, 0, 8, 0x84},
  };
  struct Case {
    uint32_t depth;
    Writes writes;
  };
  const Case cases[] = {
      {8, {{0, 0}, {10, 0x80}, {0, 0}, {13, 0x83}}},
      {10, {{0, 0}, {11, 0x81}, {0, 0}, {13, 0x83}}},
      {12, {{0, 0}, {12, 0x82}, {0, 0}, {13, 0x83}}},
      {14, {{0, 0}, {12, 0x82}, {0, 0}, {13, 0x83}}},
  };
  for (const Case& c : cases) {
    CompisCamera camera;
    camera.Prepare(c.depth);
    camera.ctx()->sensor_bit_field_table = rows;
    camera.ctx()->sensor_bit_field_table_size = std::size(rows);
    ASSERT_EQ(SAL_COMPIS_InitRegisters(camera.ctx()), GC_ERR_SUCCESS) << c.depth;
    EXPECT_EQ(camera.chip().writes(), c.writes) << c.depth;
  }

  CompisCamera camera;
  camera.Prepare();
  camera.ctx()->sensor_bit_field_table = nullptr;
  camera.ctx()->sensor_bit_field_table_size = 0;
  EXPECT_EQ(SAL_COMPIS_InitRegisters(camera.ctx()), GC_ERR_SUCCESS);
  camera.ctx()->sensor_bit_field_table_size = 3;
  EXPECT_EQ(SAL_COMPIS_InitRegisters(camera.ctx()), GC_ERR_INVALID_PARAMETER);
  // The first failing row ends the walk.
  camera.ctx()->sensor_bit_field_table = rows;
  camera.ctx()->sensor_bit_field_table_size = std::size(rows);
  camera.FailNextWrite(true, 11);
  EXPECT_EQ(SAL_COMPIS_InitRegisters(camera.ctx()), GC_ERR_IO);
  EXPECT_EQ(camera.chip().writes(), (Writes{{0, 0}}));
}

// ---------------------------------------------------------------------------
// Line period

TEST(CompisLinePeriod, RangeFollowsTheBitDepth) {
  struct Case {
    uint32_t depth;
    float min, max;
  };
  for (const Case& c : {Case{10, 2.5f, 136.525f}, Case{12, 3.0f, 163.83f}}) {
    CompisCamera camera;
    camera.Prepare(c.depth);
    float min = 0, max = 0;
    ASSERT_EQ(SAL_COMPIS_GetSensorLinePeriod_Min(camera.ctx(), &min), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_COMPIS_GetSensorLinePeriod_Max(camera.ctx(), &max), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(min, c.min) << c.depth;
    EXPECT_FLOAT_EQ(max, c.max) << c.depth;
  }
}

TEST(CompisLinePeriod, CountIsWrittenAndThePeriodReadBack) {
  struct Case {
    uint32_t depth;
    float request;
    uint32_t count;
    float read_back;
  };
  const Case cases[] = {
      {10, 1.0f, 300, 2.5f},         // raised to the minimum
      {10, 10.0f, 1200, 10.0f},
      {12, 10.0f, 1000, 10.0f},
      {10, 137.0f, 16383, 136.525f},  // within maximum + 1 us: the ceiling
      {10, 50.004f, 6000, 50.0f},     // the count is cut, not rounded
  };
  for (const Case& c : cases) {
    CompisCamera camera;
    camera.Prepare(c.depth);
    ASSERT_EQ(SAL_COMPIS_SetSensorLinePeriod(camera.ctx(), c.request), GC_ERR_SUCCESS)
        << c.request;
    // Register 51 of bank 0, two bytes, with the index register at 255.
    EXPECT_EQ(camera.chip().writes(),
              (Writes{{0, 0}, {1, 255}, {51, c.count & 0xFF}, {52, c.count >> 8}}))
        << c.request;
    float period = 0;
    ASSERT_EQ(SAL_COMPIS_GetSensorLinePeriod(camera.ctx(), &period), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(period, c.read_back) << c.request;
  }
}

TEST(CompisLinePeriod, RefusalsWriteNothing) {
  {
    CompisCamera camera;
    camera.Prepare();
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(
        4, [&] { result = SAL_COMPIS_SetSensorLinePeriod(camera.ctx(), 137.6f); });
    EXPECT_EQ(result, GC_ERR_INVALID_VALUE);
    EXPECT_NE(log.find("SAL_COMPIS_SetSensorLinePeriod ERROR: Line period 137.600006us is out of "
                       "range (2.500000us, 136.524994us)\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(camera.chip().writes().empty());
  }
  {
    CompisCamera camera;
    camera.Prepare();
    const std::string log = kvtest::LoggedAt(
        2, [&] { EXPECT_EQ(SAL_COMPIS_SetSensorLinePeriod(camera.ctx(), 1.0f), GC_ERR_SUCCESS); });
    EXPECT_NE(log.find("SAL_COMPIS_SetSensorLinePeriod Warning: Line period 1.000000us was "
                       "limited by min: 2.500000us \n"),
              std::string::npos)
        << log;
  }
  {
    CompisCamera camera;
    camera.Prepare();
    camera.ctx()->acquisition_running = 1;
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(
        4, [&] { result = SAL_COMPIS_SetSensorLinePeriod(camera.ctx(), 10.0f); });
    EXPECT_EQ(result, GC_ERR_ACCESS_DENIED);
    EXPECT_NE(log.find("SAL_COMPIS_SetSensorLinePeriod ERROR: acquisition is running\n"),
              std::string::npos);
    EXPECT_TRUE(camera.chip().writes().empty());
  }
  {
    CompisCamera camera;
    camera.Prepare();
    const std::string log = kvtest::LoggedAt(4, [&] {
      EXPECT_EQ(SAL_COMPIS_GetSensorLinePeriod(camera.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
    });
    EXPECT_NE(log.find("kvFGenTL Fatal error: period_us is zero " + std::string(kForm) +
                       "SAL_COMPIS_GetSensorLinePeriod/Line:"),
              std::string::npos)
        << log;
  }
}

// ---------------------------------------------------------------------------
// Gain, black level, clock

TEST(CompisGain, SelectorsSetTheirRanges) {
  struct Case {
    uint32_t selector;
    float min, max;
  };
  for (const Case& c : {Case{0, 0.0f, 6.0206f}, Case{1, 0.0f, 6.0206f},
                        Case{2, -114.3914f, 30.1030f}}) {
    CompisCamera camera;
    ASSERT_EQ(SAL_COMPIS_SetGainSelector(camera.ctx(), c.selector), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.def().GainSelector.value, c.selector);
    EXPECT_NEAR(camera.def().Gain.min, c.min, 1e-3) << c.selector;
    EXPECT_NEAR(camera.def().Gain.max, c.max, 1e-3) << c.selector;
  }
  CompisCamera camera;
  ASSERT_EQ(SAL_COMPIS_SetGainSelector(camera.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_COMPIS_SetGainSelector(camera.ctx(), 3), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(camera.def().GainSelector.value, 1u);
}

// The analog selectors keep the gain in the context: SetGain changes
// nothing and GetGain answers the cached value (it writes its output).
TEST(CompisGain, AnalogSelectorKeepsTheCachedGain) {
  CompisCamera camera;
  ASSERT_EQ(SAL_COMPIS_SetGainSelector(camera.ctx(), 1), GC_ERR_SUCCESS);
  camera.def().Gain.value = 6.0206f;
  const size_t writes_before = camera.cam().WriteCount();
  EXPECT_EQ(SAL_COMPIS_SetGain(camera.ctx(), 0.0f), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(camera.def().Gain.value, 6.0206f);
  EXPECT_EQ(camera.cam().WriteCount(), writes_before);
  float out = -1.0f;
  EXPECT_EQ(SAL_COMPIS_GetGain(camera.ctx(), &out), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(out, 6.0206f);
}

TEST(CompisGain, DigitalSelectorGoesThroughTheCameraLogic) {
  CompisCamera camera;
  camera.Prepare();
  ASSERT_EQ(SAL_COMPIS_SetGainSelector(camera.ctx(), 2), GC_ERR_SUCCESS);
  const size_t writes_before = camera.cam().WriteCount();
  ASSERT_EQ(SAL_COMPIS_SetGain(camera.ctx(), 6.0206f), GC_ERR_SUCCESS);
  EXPECT_GT(camera.cam().WriteCount(), writes_before);
  EXPECT_NEAR(camera.def().Gain.value, 6.0206f, 0.01);
  float out = -1.0f;
  ASSERT_EQ(SAL_COMPIS_GetGain(camera.ctx(), &out), GC_ERR_SUCCESS);
  EXPECT_NEAR(out, 6.0206f, 0.01);

  camera.def().GainSelector.value = 3;
  EXPECT_EQ(SAL_COMPIS_SetGain(camera.ctx(), 0.0f), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(SAL_COMPIS_GetGain(camera.ctx(), &out), GC_ERR_NOT_IMPLEMENTED);
}

TEST(CompisBlackLevel, ReadsZeroAndWritesNothing) {
  CompisCamera camera;
  const size_t writes_before = camera.cam().WriteCount();
  EXPECT_EQ(SAL_COMPIS_SetBlackLevelOffset(camera.ctx(), 77), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.cam().WriteCount(), writes_before);
  uint32_t value = 1234;
  EXPECT_EQ(SAL_COMPIS_GetSensorBlackLevelOffsetRaw(camera.ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(SAL_COMPIS_GetSensorBlackLevelOffsetRaw(camera.ctx(), nullptr),
            GC_ERR_INVALID_PARAMETER);
}

// The CMV clock setter's enable reads register 0 through the composite
// slot, whose byte count 0 it refuses: the refusal is the answer and the
// old frequency stays.
TEST(CompisClock, KeepsTheOldFrequencyAndAnswersTheEnablesRefusal) {
  CompisCamera camera;
  camera.Prepare();
  SAL_CameraDefinition& d = camera.def();
  d.DeviceClockFrequency.min = 1e6f;
  d.DeviceClockFrequency.max = 1e9f;
  const float old_frequency = d.DeviceClockFrequency.value;
  ASSERT_NE(old_frequency, 240e6f);
  const std::string log = kvtest::LoggedAt(4, [&] {
    EXPECT_EQ(SAL_CMV_SetDeviceClockFrequency(camera.ctx(), 240e6f), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_FLOAT_EQ(d.DeviceClockFrequency.value, old_frequency);
  EXPECT_NE(log.find("SAL_CMV_GetSensorRegister_Multi ERROR: Invalid Length:0 \n"),
            std::string::npos)
      << log;
  EXPECT_EQ(camera.chip().trainings(), 0);
}

// ---------------------------------------------------------------------------
// Bit depth, exposure, window

TEST(CompisBitDepth, StoresTheDepthAndReappliesTheExposure) {
  CompisCamera camera;
  camera.Prepare();
  SAL_CameraDefinition& d = camera.def();
  d.SensorLinePeriod.value = 10.0f;
  d.ExposureTime.value = 5000.0f;
  ASSERT_EQ(SAL_COMPIS_SetSensorBitDepth(camera.ctx(), 12), GC_ERR_SUCCESS);
  EXPECT_EQ(d.SensorBitDepth.value, 12u);
  EXPECT_FLOAT_EQ(d.ExposureTime.value, 5000.0f);
  EXPECT_FLOAT_EQ(d.SensorLinePeriod.value, 10.0f);  // not recomputed
  EXPECT_TRUE(camera.chip().writes().empty());

  // Outside the model's range: the settable check's code, nothing stored.
  EXPECT_NE(SAL_COMPIS_SetSensorBitDepth(camera.ctx(), 9), GC_ERR_SUCCESS);
  EXPECT_EQ(d.SensorBitDepth.value, 12u);

  camera.ctx()->acquisition_running = 1;
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { result = SAL_COMPIS_SetSensorBitDepth(camera.ctx(), 10); });
  EXPECT_EQ(result, GC_ERR_ACCESS_DENIED);
  EXPECT_NE(log.find("SAL_COMPIS_SetSensorBitDepth ERROR: acquisition is running\n"),
            std::string::npos);
  EXPECT_EQ(d.SensorBitDepth.value, 12u);
}

TEST(CompisExposure, CachedOnlyWithAFixedRange) {
  CompisCamera camera;
  const size_t writes_before = camera.cam().WriteCount();
  ASSERT_EQ(SAL_COMPIS_SetExposureTime(camera.ctx(), 1234.5f), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_COMPIS_SetExposureMode(camera.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.cam().WriteCount(), writes_before);
  EXPECT_EQ(camera.def().ExposureMode.value, 2u);
  float t = 0, min = 0, max = 0;
  ASSERT_EQ(SAL_COMPIS_GetExposureTime(camera.ctx(), &t), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_COMPIS_GetExposureTime_Min(camera.ctx(), &min), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_COMPIS_GetExposureTime_Max(camera.ctx(), &max), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(t, 1234.5f);
  EXPECT_FLOAT_EQ(min, 100.0f);
  EXPECT_FLOAT_EQ(max, 17000000.0f);
  EXPECT_EQ(SAL_COMPIS_GetExposureTime(camera.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
}

// No register holds the exposure, so the kept time is all the camera has: a
// time outside the 100 .. 17000000 us the getters report, or no number, is
// refused and the time in force stays; the range's ends are taken.
TEST(CompisExposure, ATimeOutsideTheReportedRangeIsRefusedAndNotKept) {
  CompisCamera camera;
  ASSERT_EQ(SAL_COMPIS_SetExposureTime(camera.ctx(), 5000.0f), GC_ERR_SUCCESS);
  for (const float t : {-20.0f, 0.0f, 99.5f, 17000100.0f, std::nanf("")}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(SAL_COMPIS_SetExposureTime(camera.ctx(), t), GC_ERR_INVALID_VALUE);
    EXPECT_FLOAT_EQ(camera.def().ExposureTime.value, 5000.0f);
  }
  for (const float t : {100.0f, 17000000.0f}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(SAL_COMPIS_SetExposureTime(camera.ctx(), t), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(camera.def().ExposureTime.value, t);
  }
}

// The region is checked against the model's sensor area (the model keeps
// the full height) and stored; the sensor is not written.
TEST(CompisWindow, HeightAndOffsetAreCheckedAndKeptWithoutSensorWrites) {
  CompisCamera camera;
  camera.Prepare();
  SAL_CameraDefinition& d = camera.def();
  const uint32_t height = d.Height.max;
  d.Width.value = d.Width.max;
  d.Height.value = height;
  d.OffsetY.value = 0;
  ASSERT_EQ(SAL_COMPIS_SetOffsetY(camera.ctx(), 0), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_COMPIS_SetHeight(camera.ctx(), height), GC_ERR_SUCCESS);
  EXPECT_EQ(d.Height.value, height);
  EXPECT_EQ(d.OffsetY.max, 0u);
  EXPECT_TRUE(camera.chip().writes().empty());
  // A region beyond the sensor is refused and not stored.
  EXPECT_NE(SAL_COMPIS_IsHeight_Settable(camera.ctx(), height + d.Height.inc), GC_ERR_SUCCESS);
  EXPECT_NE(SAL_COMPIS_SetHeight(camera.ctx(), height + d.Height.inc), GC_ERR_SUCCESS);
  EXPECT_EQ(d.Height.value, height);
  EXPECT_NE(SAL_COMPIS_SetOffsetY(camera.ctx(), d.Height.inc), GC_ERR_SUCCESS);
  EXPECT_EQ(d.OffsetY.value, 0u);
}

// ---------------------------------------------------------------------------
// Initialize

// The SPI test and program lines after the 2048 cleared lines.
std::vector<CmvChip::TgWrite> TestAndProgramLines() {
  return {
      // The SPI test: line 0 sends line 1, line 2 ends the run.
      Line(0, 0x7 | (1u << 9) | (2u << 17), 0),
      Line(1, 0x23456789, 1 | (1u << 11)),
      Line(2, 0x6 | (1u << 4) | (1u << 9) | (2u << 17), 2 | 0x8000),
      Cleared(0), Cleared(1), Cleared(2),
      // The working program.
      Line(0, 0x2 | 0x4 | 0x10 | (1u << 9), 0),
      Line(1, 0x1 | 0x2 | (1u << 5) | (1u << 9) | (100u << 17), 1),
      Line(2, 0xFFFFFFFF, 2 | (0xFu << 11)),
      Line(3, 0x2 | (1u << 9) | (1u << 17), 3),
      Line(4, 0x2 | 0x4 | 0x8 | (1u << 9) | (1u << 17), 4),
      Line(5, 0, 5 | 0x8000),
  };
}

std::vector<CmvChip::TgWrite> ClearedLines() {
  std::vector<CmvChip::TgWrite> lines;
  for (uint32_t i = 0; i < SAL_COMPIS_TG_LINE_COUNT; ++i) lines.push_back(Cleared(i));
  return lines;
}

TEST(CompisInitialize, PowersProgramsTrainsTestsAndLoadsTheProgram) {
  Quiet quiet;
  CompisCamera camera;
  ASSERT_EQ(SAL_COMPIS_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  const SAL_Context* ctx = camera.ctx();
  const SAL_CameraDefinition& d = camera.def();
  CmvChip& chip = camera.chip();

  // Interface idle, running, then running and trained, all at 10 bits.
  const std::vector<uint32_t> config = chip.config_words();
  ASSERT_GE(config.size(), 3u);
  EXPECT_EQ(config[0], 4u);
  EXPECT_EQ(config[1], 5u);
  EXPECT_EQ(config.back(), 21u);
  EXPECT_EQ(chip.trainings(), 1);
  // Thirteen DAC words on the power stage register.
  EXPECT_GE(camera.cam().WritesTo(SAL_REG_POWER_STAGE).size(), 13u);

  std::vector<CmvChip::TgWrite> lines = ClearedLines();
  for (const CmvChip::TgWrite& w : TestAndProgramLines()) lines.push_back(w);
  EXPECT_EQ(chip.tg_writes(), lines);
  EXPECT_EQ(chip.spi_transfers(),
            (std::vector<uint64_t>{SAL_COMPIS_SPI_TEST_WORD, SAL_COMPIS_SPI_PROGRAM_WORD}));

  // The table, the training switch and word, the line period at its
  // minimum, the training switch off.
  const Writes writes = chip.writes();
  const size_t on = FindWrites(writes, {{0, 0}, {1, 255}, {8, 1}, {0, 0}, {1, 255}, {6, 0}, {7, 2}});
  ASSERT_NE(on, std::string::npos);
  EXPECT_EQ(SensorValuesOf(Writes(writes.begin(), writes.begin() + static_cast<ptrdiff_t>(on)),
                           Name(0, 1)),
            IndexWalk());
  EXPECT_NE(FindWrites(writes, {{51, 300 & 0xFF}, {52, 300 >> 8}, {0, 0}, {1, 255}, {8, 0}}, on),
            std::string::npos);
  EXPECT_FLOAT_EQ(d.SensorLinePeriod.value, 2.5f);

  EXPECT_EQ(d.SensorBitDepth.value, 10u);
  EXPECT_FLOAT_EQ(d.ExposureTime.value, 1000000.0f);
  EXPECT_EQ(d.ExposureMode.value, 1u);
  EXPECT_EQ(d.GainSelector.value, 1u);
  EXPECT_FLOAT_EQ(d.Gain.value, 0.0f);
  EXPECT_EQ(d.SensorBlackLevelOffsetRaw.value, 0u);
  ASSERT_EQ(ctx->sensor_bit_field_table_size, std::size(SAL_COMPIS_InitTable));
  EXPECT_EQ(std::memcmp(ctx->sensor_bit_field_table, SAL_COMPIS_InitTable,
                        sizeof(SAL_COMPIS_InitTable)),
            0);
  EXPECT_EQ(ctx->sensor_mode_count, SAL_COMPIS_SENSOR_MODE_COUNT);
  EXPECT_EQ(ctx->sensor_mode_table[3].binning_pattern, 2u);
  EXPECT_EQ(ctx->sensor_mode_table[3].decimation_pattern, 2u);
  EXPECT_EQ(ctx->sensor_register_value_max, 255u);
  EXPECT_EQ(d.Width.value, d.Width.max);
  EXPECT_EQ(d.Height.value, d.Height.max);
  EXPECT_EQ(camera.cam().WritesTo(SAL_REG_BURST_FRAME_COUNT).back(), 1u);
}

// Without sensor initialisation the timing generator is still cleared, the
// SPI path tested and the program loaded; no table, no training, no gain.
TEST(CompisInitialize, WithInitDisabledLeavesTheSensorButProgramsTheGenerator) {
  Quiet quiet;
  CompisCamera camera;
  camera.ctx()->sensor_init_disabled = 1;
  camera.def().GainSelector.value = 2;
  ASSERT_EQ(SAL_COMPIS_Initialize(camera.ctx()), GC_ERR_SUCCESS);
  CmvChip& chip = camera.chip();
  std::vector<CmvChip::TgWrite> lines = ClearedLines();
  for (const CmvChip::TgWrite& w : TestAndProgramLines()) lines.push_back(w);
  EXPECT_EQ(chip.tg_writes(), lines);
  EXPECT_EQ(chip.trainings(), 0);
  EXPECT_EQ(chip.config_words(), (std::vector<uint32_t>{4, 5}));
  // Only the bank and index selects of the SPI test's two reads.
  EXPECT_EQ(chip.writes(), (Writes{{0, 0}, {1, 0}, {0, 0}, {1, 0}}));
  EXPECT_EQ(camera.def().GainSelector.value, 2u);
}

// A simulated camera trains nothing and gets no SPI test or program; the
// generator is cleared all the same.
TEST(CompisInitialize, SimulatedCameraSkipsTrainingAndTheGeneratorProgram) {
  Quiet quiet;
  CompisCamera camera;
  Cam_Simulator simulator{};
  simulator.descendant_flag = 1;
  camera.cam().dal()->cam_simulator = &simulator;
  ASSERT_TRUE(SAL_IsSimulatorReady(camera.ctx()));
  const int32_t result = SAL_COMPIS_Initialize(camera.ctx());
  camera.cam().dal()->cam_simulator = nullptr;
  ASSERT_EQ(result, GC_ERR_SUCCESS);
  EXPECT_EQ(camera.chip().tg_writes(), ClearedLines());
  EXPECT_TRUE(camera.chip().spi_transfers().empty());
  EXPECT_EQ(camera.chip().trainings(), 0);
  EXPECT_EQ(camera.chip().config_words().back(), 21u);
  EXPECT_FLOAT_EQ(camera.def().SensorLinePeriod.value, 2.5f);
}

// Initialize fails with -1001 and logs text at severity 4.
void ExpectInitializeFails(CompisCamera& camera, const char* text) {
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { result = SAL_COMPIS_Initialize(camera.ctx()); });
  EXPECT_EQ(result, GC_ERR_ERROR);
  EXPECT_NE(log.find(text), std::string::npos) << log;
}

TEST(CompisInitialize, AFlippedSpiBitFailsTheTest) {
  Quiet quiet;
  CompisCamera camera(kModel, ChipSetup{.spi_flip_bit = 33});
  ExpectInitializeFails(camera, "SAL_COMPIS_Initialize ERROR: SPI Modulation Test Failed\n");
  EXPECT_EQ(camera.chip().spi_transfers(),
            std::vector<uint64_t>{SAL_COMPIS_SPI_TEST_WORD ^ (1ull << 33)});
  // No program, and the test lines are left as they are.
  EXPECT_EQ(camera.chip().tg_writes().size(), SAL_COMPIS_TG_LINE_COUNT + 3);
  EXPECT_TRUE(camera.cam().WritesTo(SAL_REG_BURST_FRAME_COUNT).size() <= 1u);
}

// Nineteen failed trainings: the line period and the trained configuration
// are still written, then -1001.
TEST(CompisInitialize, TrainingThatNeverLocksFailsAfterTheLinePeriod) {
  Quiet quiet;
  CompisCamera camera(kModel, ChipSetup{.lock_on_training = 0});
  ExpectInitializeFails(camera, "SAL_COMPIS_Initialize ERROR: Sensor training timeout\n");
  EXPECT_EQ(camera.chip().trainings(), 19);
  EXPECT_EQ(camera.SensorValue(0, 51, 2), 300u);
  EXPECT_EQ(camera.chip().Reg(8), 0u);
  EXPECT_EQ(camera.chip().config_words().back(), 21u);
  EXPECT_EQ(camera.chip().tg_writes(), ClearedLines());  // no SPI test
}

TEST(CompisInitialize, AFailingStepEndsItAtItsPlace) {
  struct Case {
    const char* what;
    bool sensor;
    uint32_t address;
    int32_t code;
    int line;
  };
  const Case cases[] = {
      {"the idle configuration", false, CmvChip::kConfig, GC_ERR_IO, 689},
      {"an init row", true, 14, GC_ERR_IO, 581},
      {"the SPI test's read", true, 1, GC_ERR_IO, 0},
  };
  for (const Case& c : cases) {
    CompisCamera camera;
    if (c.line == 0) camera.ctx()->sensor_init_disabled = 1;  // register 1 first written by it
    camera.FailNextWrite(c.sensor, c.address);
    int32_t result = 0;
    const std::string log =
        kvtest::LoggedAt(4, [&] { result = SAL_COMPIS_Initialize(camera.ctx()); });
    EXPECT_EQ(result, c.code) << c.what;
    const int line = c.line != 0 ? c.line : 627;
    EXPECT_NE(log.find(std::string("Expected GC_ERR_SUCCESS ") + kForm +
                       "SAL_COMPIS_Initialize/Line:" + std::to_string(line)),
              std::string::npos)
        << c.what << "\n" << log;
    // The common initialisation writes the burst count once; the last steps
    // are not reached.
    EXPECT_EQ(camera.cam().WritesTo(SAL_REG_BURST_FRAME_COUNT).size(), 1u) << c.what;
  }
}

// A refused timing generator line is not answered as a programmed
// generator: the rest of its run is still written, then Initialize answers
// the refusal and stops.
TEST(CompisInitialize, ARefusedGeneratorLineFailsItAfterItsRun) {
  struct Case {
    const char* what;
    int skip;           // accepted control words before the refused one
    size_t lines_made;  // the generator lines the chip then holds
  };
  const size_t cleared = SAL_COMPIS_TG_LINE_COUNT;
  const Case cases[] = {
      {"a cleared line", 5, cleared - 1},
      {"a test line", static_cast<int>(cleared), cleared + 2},
      {"a line restored after the test", static_cast<int>(cleared) + 4, cleared + 5},
      {"a program line", static_cast<int>(cleared) + 8, cleared + 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompisCamera camera;
    camera.cam().board().FailAfter(sal_common_test::kUnit, SAL_COMPIS_REG_TG_CONTROL,
                                   fakehw::Board::Access::kWrite, c.skip);
    int32_t result = 0;
    const std::string log =
        kvtest::LoggedAt(4, [&] { result = SAL_COMPIS_Initialize(camera.ctx()); });
    EXPECT_EQ(result, GC_ERR_IO);
    EXPECT_NE(log.find(std::string("Expected GC_ERR_SUCCESS ") + kForm +
                       "SAL_COMPIS_Initialize/Line:"),
              std::string::npos)
        << log;
    EXPECT_EQ(camera.chip().tg_writes().size(), c.lines_made);
    EXPECT_EQ(camera.cam().WritesTo(SAL_REG_BURST_FRAME_COUNT).size(), 1u);
  }
}

TEST(CompisHandlers, NullContextGivesTheFileForm) {
  float f = 0;
  uint32_t u = 0;
  struct Case {
    const char* name;
    int32_t result;
  };
  std::vector<Case> cases;
  const std::string log = kvtest::LoggedAt(4, [&] {
    cases = {
        {"SAL_COMPIS_Initialize", SAL_COMPIS_Initialize(nullptr)},
        {"SAL_COMPIS_SetSensorLinePeriod", SAL_COMPIS_SetSensorLinePeriod(nullptr, 1.0f)},
        {"SAL_COMPIS_GetSensorLinePeriod_Min", SAL_COMPIS_GetSensorLinePeriod_Min(nullptr, &f)},
        {"SAL_COMPIS_SetGainSelector", SAL_COMPIS_SetGainSelector(nullptr, 1)},
        {"SAL_COMPIS_SetGain", SAL_COMPIS_SetGain(nullptr, 0.0f)},
        {"SAL_COMPIS_GetGain", SAL_COMPIS_GetGain(nullptr, &f)},
        {"SAL_COMPIS_GetSensorBlackLevelOffsetRaw",
         SAL_COMPIS_GetSensorBlackLevelOffsetRaw(nullptr, &u)},
        {"SAL_COMPIS_SetSensorBitDepth", SAL_COMPIS_SetSensorBitDepth(nullptr, 10)},
        {"SAL_COMPIS_SetHeight", SAL_COMPIS_SetHeight(nullptr, 10)},
        {"SAL_COMPIS_IsOffsetY_Settable", SAL_COMPIS_IsOffsetY_Settable(nullptr, 10)},
        {"SAL_COMPIS_InitRegisters", SAL_COMPIS_InitRegisters(nullptr)},
        {"TG_Add_SPI_Dat", TG_Add_SPI_Dat(nullptr, 0, 0, 0)},
    };
  });
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, GC_ERR_INVALID_PARAMETER) << c.name;
    EXPECT_NE(log.find(std::string("kvFGenTL Fatal error: ctx is zero ") + kForm + c.name +
                       "/Line:"),
              std::string::npos)
        << c.name;
  }
}

}  // namespace
}  // namespace test_compis_test
