// The CMV sensor interface on the kit's CMV chip behind a board camera:
// sensor-register access through register 64 and its banked form, the init
// table, the configuration word, channel training with its report, the
// enable sequence and the DeviceClockFrequency setter.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_CMV.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_cmv_test {
namespace {

using cmv_test::EnhancedTraining;
using sal_common_test::BoardCamera;
using sal_common_test::kUnit;
using RegWrite = fakehw::CmvChip::RegWrite;

// The clock range given to each test camera. Tests that change the frequency pick 20 MHz, inside
// the range and different from the 50 MHz the camera starts with.
constexpr float kClockMin = 10.0e6f;
constexpr float kClockMax = 80.0e6f;
constexpr float kClockValue = 50.0e6f;

// Takes the HasCapability slot and denies whatever capability is asked for.
uint32_t WithoutEnhancedTraining(DAL_Context*, uint32_t) { return 0; }

// ExposureTime values the SetExposureTime slot was called with.
std::vector<float>* g_exposure_calls = nullptr;
// The slot is a plain function pointer without room for test state, so the answer and the call
// list live in globals. The camera's constructor sets both anew, so a test that wants a failure
// must change the answer after building its camera.
int32_t g_exposure_answer = GC_ERR_SUCCESS;

// The value is recorded even when the answer is an error. The list pointer is null while no camera
// exists.
int32_t RecordExposure(SAL_Context*, float value) {
  if (g_exposure_calls != nullptr) g_exposure_calls->push_back(value);
  return g_exposure_answer;
}

// A board camera with the CMV chip and the clock manager's port on unit 4,
// the CMV register slots and the chip's register window, on a virtual clock.
class CmvCamera {
 public:
  // The channel count and data width in the options configure the chip and, at the same time, the
  // definition and the register window, so driver and chip agree from the start. `bit_depth` goes
  // to the definition alone: it picks the depth code and has no effect on how wide a register
  // value may be.
  explicit CmvCamera(const fakehw::CmvChip::Options& options = {}, uint32_t bit_depth = 8) {
    cam_.board().AttachClock(&clock_);
    chip_ = fakehw::InstallCmvChip(cam_.board(), kUnit, options);
    port_ = fakehw::InstallClockManagerPort(cam_.board(), kUnit, {});
    SAL_Context* c = ctx();
    cmv_test::OpenSensorRegisterWindow(c, options.data_bits);
    c->handlers.SetSensorRegister = SAL_CMV_SetSensorRegister;
    c->handlers.GetSensorRegister = SAL_CMV_GetSensorRegister;
    // The real exposure setter is replaced, so a frequency change leaves a trace in the call list
    // and no exposure writes in the chip's log.
    c->handlers.SetExposureTime = RecordExposure;
    SAL_CameraDefinition& d = cam_.def();
    d.SensorBitDepth.value = bit_depth;
    d.SensorOutputChannelCount.value = options.channels;
    d.DeviceClockFrequency.value = kClockValue;
    d.DeviceClockFrequency.min = kClockMin;
    d.DeviceClockFrequency.max = kClockMax;
    d.ExposureTime.value = 1234.5f;
    // Training is refused without this capability, so it is granted by default and taken away in
    // the tests of the refusal.
    cam_.dal()->handlers.HasCapability = EnhancedTraining;
    // The global points into this object, so two cameras alive at once would share the list of the
    // later one.
    g_exposure_calls = &exposure_calls_;
    g_exposure_answer = GC_ERR_SUCCESS;
  }
  // The global pointer is cleared before the vector it points to goes away, and the board lets go
  // of the clock while both still exist.
  ~CmvCamera() {
    g_exposure_calls = nullptr;
    cam_.board().DetachClock();
  }
  // A copy would leave the global and the board pointing at the first object's members.
  CmvCamera(const CmvCamera&) = delete;
  CmvCamera& operator=(const CmvCamera&) = delete;

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  BoardCamera& cam() { return cam_; }
  fakehw::CmvChip& chip() { return *chip_; }
  fakehw::VirtualClock& clock() { return clock_; }
  // The raw words sent to register 64, reads included, while the chip's writes() holds just the
  // decoded register writes. A banked or refused access can be told apart by comparing the two.
  std::vector<uint32_t> CommandWords() const { return cam_.WritesTo(SAL_CMV_REG_COMMAND); }
  const std::vector<float>& exposure_calls() const { return exposure_calls_; }
  // Any read of register 64 from now on fails: a refusal that read it
  // would answer -1010 instead of its own code.
  void FailCommandReads() {
    cam_.board().FailNext(kUnit, SAL_CMV_REG_COMMAND, fakehw::Board::Access::kRead, 1000);
  }

 private:
  // Declared first and so destroyed last: the clock outlives the board and the chip behind it.
  fakehw::VirtualClock clock_;
  BoardCamera cam_;
  std::shared_ptr<fakehw::CmvChip> chip_;
  std::shared_ptr<fakehw::ClockManagerPort> port_;
  std::vector<float> exposure_calls_;
};

// Sets the register width and leaves the remaining options at their defaults; tests then change
// the one option they are about.
fakehw::CmvChip::Options Chip(uint32_t data_bits = 8) {
  fakehw::CmvChip::Options options;
  options.data_bits = data_bits;
  return options;
}

// ---------------------------------------------------------------------------
// The mappings of bit depth and channel count.

TEST(CmvMappings, BitDepthCodeChannelColumnAndTrainingCode) {
  // One number is fed to all three mappings, as a bit depth and as a channel count. The column
  // picks a value from an init row, the channel code picks the training success word, and the two
  // differ for some counts: 48 shares column 0 with 64 channels but has code 5, and 22 has column
  // 5 but code 6.
  struct Case {
    uint32_t value;
    uint32_t depth_code;
    uint32_t column;
    uint32_t channel_code;
  };
  const Case cases[] = {
      {8, 0, 3, 3},   {10, 1, 5, 5},  {12, 2, 5, 5}, {4, 2, 4, 4},   {16, 2, 2, 2},
      {64, 2, 0, 0},  {48, 2, 0, 5},  {32, 2, 1, 1}, {24, 2, 1, 5},  {22, 2, 5, 6},
      {0, 2, 5, 5},   {128, 2, 5, 5},
  };
  // The rows 0 and 128 show the fallbacks for unlisted input: depth code 2, column 5 and channel
  // code 5, with no error.
  for (const Case& c : cases) {
    EXPECT_EQ(c.depth_code, SAL_CMV_BitDepthCode(c.value)) << c.value;
    EXPECT_EQ(c.column, SAL_CMV_ChannelColumn(c.value)) << c.value;
    EXPECT_EQ(c.channel_code, SAL_CMV_ChannelCode(c.value)) << c.value;
  }
}

// ---------------------------------------------------------------------------
// The Part's edge cases over the write log of the chip.

// A small init table: rows for every depth and mode, for depth codes 0 and
// 2, for mode 5 only, and a row of depth 2 in mode 6.
const SAL_RegisterInitRow kInitTable[] = {
    {1001, 1001, 10, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}},
    {0, 1001, 11, {0x20, 0x21, 0x22, 0x23, 0x24, 0x25}},
    {2, 1001, 12, {0x30, 0x31, 0x32, 0x33, 0x34, 0x35}},
    {1001, 5, 13, {0x40, 0x41, 0x42, 0x43, 0x44, 0x45}},
    {2, 6, 14, {0x50, 0x51, 0x52, 0x53, 0x54, 0x55}},
    {2, 5, 15, {0x60, 0x61, 0x62, 0x63, 0x64, 0x65}},
};
// Two five-word mode records: record 1 has mode key 5.
const uint32_t kModeParams[] = {0, 0, 0, 0, 6, 9, 9, 9, 9, 5};

// The size is in bytes, not rows. The mode key is the fifth word of a five-word record, so index 0
// selects word 4, key 6, and index 1 selects word 9, key 5. In the rows, 1001 stands for any depth
// code or any mode key.
void UseInitTable(CmvCamera& camera, uint32_t mode_index) {
  camera.ctx()->sensor_register_init_table = kInitTable;
  camera.ctx()->sensor_register_init_table_size = sizeof(kInitTable);
  camera.ctx()->sensor_mode_params = kModeParams;
  camera.ctx()->sensor_mode_index = mode_index;
}

// An empty optional means "not checked", which is different from an empty list:
// `std::vector<uint32_t>{}` in `words` demands that nothing at all was sent to register 64.
struct EdgeCase {
  const char* label;
  uint32_t data_bits;
  std::function<int32_t(CmvCamera&, uint32_t*)> act;
  int32_t code;
  std::vector<RegWrite> writes;                // decoded sensor writes, in order
  std::optional<std::vector<uint32_t>> words;  // words written to register 64
  std::optional<uint32_t> value;               // what a read answers
};

// The expected words show the layout of a command: address in bits 16 to 22, bit 23 set for a
// write, and the value below. Writing 0x5A to register 3 gives 0x83 for the address byte, 0x80
// plus 3, and an 8-bit value sits in bits 8 to 15.
TEST(CmvEdgeCases, TheWriteLogShowsEachCase) {
  const std::vector<EdgeCase> cases = {
      {"write 0x5A to register 3 (8 bits)", 8,
       [](CmvCamera& c, uint32_t*) { return SAL_CMV_SetSensorRegister(c.ctx(), 3, 0x5A); },
       GC_ERR_SUCCESS, {{3, 0x5A}}, std::vector<uint32_t>{0x9F835A00u}, std::nullopt},
      {"read register 3 (8 bits)", 8,
       [](CmvCamera& c, uint32_t* v) {
         // The register is preset on the chip directly, so it leaves no entry in the write log.
         // The read's word carries 0x03 where the write above had 0x83, and its value bits are
         // zero.
         c.chip().SetReg(3, 0xA7);
         return SAL_CMV_GetSensorRegister(c.ctx(), 3, v);
       },
       GC_ERR_SUCCESS, {}, std::vector<uint32_t>{0x9F030000u}, 0xA7u},
      {"write 0x1234 to register 5 (16 bits)", 16,
       [](CmvCamera& c, uint32_t*) { return SAL_CMV_SetSensorRegister(c.ctx(), 5, 0x1234); },
       GC_ERR_SUCCESS, {{5, 0x1234}}, std::vector<uint32_t>{0xAF851234u}, std::nullopt},
      {"read register 0x7F (16 bits)", 16,
       [](CmvCamera& c, uint32_t* v) {
         // 0x7F is the highest address that seven bits hold. On a 16-bit sensor the value takes
         // bits 0 to 15, so it comes back without the shift that 8-bit values need.
         c.chip().SetReg(0x7F, 0xBEEF);
         return SAL_CMV_GetSensorRegister(c.ctx(), 0x7F, v);
       },
       GC_ERR_SUCCESS, {}, std::vector<uint32_t>{0xAF7F0000u}, 0xBEEFu},
      {"write to address 128", 8,
       [](CmvCamera& c, uint32_t*) {
         // Address 128 would need an eighth bit, and in the command word that place is the write
         // flag. The refusal has to come before the busy poll.
         c.FailCommandReads();
         return SAL_CMV_SetSensorRegister(c.ctx(), 128, 1);
       },
       GC_ERR_INVALID_PARAMETER, {}, std::vector<uint32_t>{}, std::nullopt},
      {"read of address 128", 8,
       [](CmvCamera& c, uint32_t* v) {
         c.FailCommandReads();
         return SAL_CMV_GetSensorRegister(c.ctx(), 128, v);
       },
       GC_ERR_INVALID_PARAMETER, {}, std::vector<uint32_t>{}, std::nullopt},
      {"value 256 on an 8-bit sensor", 8,
       [](CmvCamera& c, uint32_t*) {
         // 256 is the first value that does not fit the 8 data bits the window was opened with;
         // the address itself is fine.
         c.FailCommandReads();
         return SAL_CMV_SetSensorRegister(c.ctx(), 3, 256);
       },
       GC_ERR_INVALID_PARAMETER, {}, std::vector<uint32_t>{}, std::nullopt},
      {"an address under the window's first", 8,
       [](CmvCamera& c, uint32_t*) {
         // Address 3 is valid in the other cases, so moving the window's lower bound to 4 is the
         // sole reason for this refusal.
         c.ctx()->sensor_register_addr_min = 4;
         c.FailCommandReads();
         return SAL_CMV_SetSensorRegister(c.ctx(), 3, 1);
       },
       GC_ERR_INVALID_PARAMETER, {}, std::vector<uint32_t>{}, std::nullopt},
      {"banked write to bank 4", 8,
       [](CmvCamera& c, uint32_t*) {
         // A banked address packs four fields: register in bits 0 to 7, bank in bits 8 to 11,
         // length in bits 12 to 15, selector from bit 16. Here 0x1410 means length 1, bank 4,
         // register 0x10, and the bank is refused before anything is sent.
         return SAL_CMV_SetSensorRegister_Multi(c.ctx(), 0x1410, 0x55);
       },
       GC_ERR_INVALID_PARAMETER, {}, std::vector<uint32_t>{}, std::nullopt},
      {"banked write of length 0 writes the bank first", 8,
       [](CmvCamera& c, uint32_t*) {
         // Bank 2 is valid and goes to register 0 before the length is looked at, so the refused
         // call still leaves the bank switched.
         return SAL_CMV_SetSensorRegister_Multi(c.ctx(), 0x0210, 0x55);
       },
       GC_ERR_INVALID_PARAMETER, {{0, 2}}, std::nullopt, std::nullopt},
      {"banked write of 3 bytes with selector 2", 8,
       [](CmvCamera& c, uint32_t*) {
         // 0x23120 is selector 2, length 3, bank 1, register 0x20. The bank goes to register 0 and
         // the selector's 255 to register 1, then the value follows low byte first at rising
         // addresses: 0xDD, 0xCC, 0xBB. The top byte 0xAA is beyond the length and is dropped.
         return SAL_CMV_SetSensorRegister_Multi(c.ctx(), 0x23120, 0xAABBCCDD);
       },
       GC_ERR_SUCCESS, {{0, 1}, {1, 255}, {0x20, 0xDD}, {0x21, 0xCC}, {0x22, 0xBB}}, std::nullopt,
       std::nullopt},
      {"banked read of length 3 at 0x10", 8,
       [](CmvCamera& c, uint32_t* v) {
         // Four neighbours are filled though three are read: a length taken one too high would
         // show up as 0x44 in the top byte.
         c.chip().SetReg(0x10, 0x11);
         c.chip().SetReg(0x11, 0x22);
         c.chip().SetReg(0x12, 0x33);
         c.chip().SetReg(0x13, 0x44);
         *v = 0xFFFFFFFFu;
         // The output starts as all ones, so the expected 0x332211 also proves that the unused top
         // byte is cleared. With selector 0 there is no write to register 1.
         return SAL_CMV_GetSensorRegister_Multi(c.ctx(), 0x3310, v);
       },
       GC_ERR_SUCCESS, {{0, 3}}, std::nullopt, 0x332211u},
      {"banked read with selector 3 chooses 19", 8,
       [](CmvCamera& c, uint32_t* v) {
         // 0x31040 is selector 3, length 1, bank 0, register 0x40. Bank 0 is written like the
         // others and not skipped.
         c.chip().SetReg(0x40, 0x9C);
         return SAL_CMV_GetSensorRegister_Multi(c.ctx(), 0x31040, v);
       },
       GC_ERR_SUCCESS, {{0, 0}, {1, 19}}, std::nullopt, 0x9Cu},
      {"banked read of length 5", 8,
       [](CmvCamera& c, uint32_t* v) {
         // A 32-bit output has room for four bytes. As with the banked write, the bank has been
         // written by the time the length is refused.
         return SAL_CMV_GetSensorRegister_Multi(c.ctx(), 0x5010, v);
       },
       GC_ERR_INVALID_PARAMETER, {{0, 0}}, std::nullopt, std::nullopt},
      {"depth 12 takes depth key 2 (16 channels, mode 6)", 8,
       [](CmvCamera& c, uint32_t*) {
         // Depth 12 gives code 2, 16 channels give column 2 and mode record 0 gives key 6. Of the
         // six rows those for registers 10, 12 and 14 match, each with its third value. Register
         // 15 has the right depth but needs mode 5.
         c.def().SensorBitDepth.value = 12;
         UseInitTable(c, 0);
         return SAL_CMV_InitRegisters(c.ctx());
       },
       GC_ERR_SUCCESS, {{10, 0x12}, {12, 0x32}, {14, 0x52}}, std::nullopt, std::nullopt},
      {"48 channels take column 0 (8 bits, mode 5)", 8,
       [](CmvCamera& c, uint32_t*) {
         // Column 0 means the first value of each matching row. Depth 8 is code 0, so register 11
         // is written and the depth 2 rows are passed over.
         c.def().SensorOutputChannelCount.value = 48;
         UseInitTable(c, 1);
         return SAL_CMV_InitRegisters(c.ctx());
       },
       GC_ERR_SUCCESS, {{10, 0x10}, {11, 0x20}, {13, 0x40}}, std::nullopt, std::nullopt},
      {"an unlisted channel count takes column 5 (10 bits, mode 5)", 8,
       [](CmvCamera& c, uint32_t*) {
         // Depth 10 is code 1, for which the table has no row of its own, so what remains are the
         // row for all depths and modes and the one for mode 5.
         c.def().SensorBitDepth.value = 10;
         c.def().SensorOutputChannelCount.value = 2;
         UseInitTable(c, 1);
         return SAL_CMV_InitRegisters(c.ctx());
       },
       GC_ERR_SUCCESS, {{10, 0x15}, {13, 0x45}}, std::nullopt, std::nullopt},
      {"a failed row ends the init walk", 8,
       [](CmvCamera& c, uint32_t*) {
         // Code 2 with mode 5 matches registers 10, 12, 13 and 15. The failure at 13 must leave 15
         // unwritten, while the two earlier writes are not undone.
         c.def().SensorBitDepth.value = 12;
         UseInitTable(c, 1);
         c.chip().FailNextSensorWrite(13);
         return SAL_CMV_InitRegisters(c.ctx());
       },
       GC_ERR_IO, {{10, 0x12}, {12, 0x32}}, std::nullopt, std::nullopt},
      {"a table under one row writes nothing", 8,
       [](CmvCamera& c, uint32_t*) {
         UseInitTable(c, 0);
         // One byte short of a row makes zero whole rows, which counts as an empty table and a
         // success.
         c.ctx()->sensor_register_init_table_size = sizeof(SAL_RegisterInitRow) - 1;
         return SAL_CMV_InitRegisters(c.ctx());
       },
       GC_ERR_SUCCESS, {}, std::vector<uint32_t>{}, std::nullopt},
      {"a sized table without rows", 8,
       [](CmvCamera& c, uint32_t*) {
         // The size still promises rows here, so a null table is an error and not an empty table.
         UseInitTable(c, 0);
         c.ctx()->sensor_register_init_table = nullptr;
         return SAL_CMV_InitRegisters(c.ctx());
       },
       GC_ERR_INVALID_PARAMETER, {}, std::vector<uint32_t>{}, std::nullopt},
      {"an init table without mode records", 8,
       [](CmvCamera& c, uint32_t*) {
         UseInitTable(c, 0);
         // Rows are matched against the mode key, so a missing record list has to be refused
         // before the first row is written.
         c.ctx()->sensor_mode_params = nullptr;
         return SAL_CMV_InitRegisters(c.ctx());
       },
       GC_ERR_INVALID_PARAMETER, {}, std::vector<uint32_t>{}, std::nullopt},
      {"DeviceClockFrequency exactly at the maximum", 8,
       [](CmvCamera& c, uint32_t*) {
         // With sensor init disabled the setter sends no traffic to register 64, which leaves the
         // inclusive upper bound as the thing under test.
         c.ctx()->sensor_init_disabled = 1;
         return SAL_CMV_SetDeviceClockFrequency(c.ctx(), kClockMax);
       },
       GC_ERR_SUCCESS, {}, std::vector<uint32_t>{}, std::nullopt},
  };
  for (const EdgeCase& c : cases) {
    // A fresh camera per case keeps injected failures, presets and the write log from reaching the
    // next one.
    CmvCamera camera(Chip(c.data_bits));
    uint32_t value = 0;
    EXPECT_EQ(c.code, c.act(camera, &value)) << c.label;
    EXPECT_EQ(c.writes, camera.chip().writes()) << c.label;
    // Words that arrive while the chip is busy end up in this list, so an empty list shows that
    // the busy bit was waited for.
    EXPECT_TRUE(camera.chip().ignored_words().empty()) << c.label;
    if (c.words) {
      EXPECT_EQ(*c.words, camera.CommandWords()) << c.label;
    }
    if (c.value) {
      EXPECT_EQ(*c.value, value) << c.label;
    }
  }
}

// The number in each message is the field as decoded from the address. 0x0F10 has both a bad bank,
// 15, and a length of 0, and the bank is what gets reported, because it is checked first.
TEST(CmvEdgeCases, BankAndLengthRefusalsAreLogged) {
  CmvCamera camera;
  uint32_t value = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_CMV_SetSensorRegister_Multi(camera.ctx(), 0x1410, 0));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_CMV_GetSensorRegister_Multi(camera.ctx(), 0x0F10, &value));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_CMV_SetSensorRegister_Multi(camera.ctx(), 0x0110, 0));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_CMV_GetSensorRegister_Multi(camera.ctx(), 0x6010, &value));
  });
  EXPECT_NE(std::string::npos, log.find("SAL_CMV_SetSensorRegister_Multi ERROR: Invalid Bank:4 \n"));
  EXPECT_NE(std::string::npos,
            log.find("SAL_CMV_GetSensorRegister_Multi ERROR: Invalid Bank:15 \n"));
  EXPECT_NE(std::string::npos,
            log.find("SAL_CMV_SetSensorRegister_Multi ERROR: Invalid Length:0 \n"));
  EXPECT_NE(std::string::npos,
            log.find("SAL_CMV_GetSensorRegister_Multi ERROR: Invalid Length:6 \n"));
}

TEST(CmvEdgeCases, NullContextAndOutputGiveTheFileForms) {
  uint32_t value = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_CMV_SetSensorRegister(nullptr, 1, 1));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_CMV_Enable(nullptr));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_CMV_ChannelTrain(nullptr));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_CMV_InitRegisters(nullptr));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_CMV_CFG(nullptr, 1, 0, 0));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_CMV_SetDeviceClockFrequency(nullptr, kClockValue));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_CMV_GetSensorRegister_Multi(nullptr, 0x1010, &value));
    // The null output is tested on a working context, so the refusal can come from the output
    // pointer alone, and no command word may have gone out for it.
    CmvCamera camera;
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_CMV_GetSensorRegister(camera.ctx(), 3, nullptr));
    EXPECT_TRUE(camera.CommandWords().empty());
  });
  // The text "/Line:" directly after the name keeps a short name from matching its _Multi form.
  // The number behind it is left out of the comparison, so edits to the source file do not break
  // the test.
  for (const char* fn : {"SAL_CMV_SetSensorRegister", "SAL_CMV_Enable", "SAL_CMV_ChannelTrain",
                         "SAL_CMV_InitRegisters", "SAL_CMV_CFG", "SAL_CMV_SetDeviceClockFrequency",
                         "SAL_CMV_GetSensorRegister_Multi"}) {
    EXPECT_NE(std::string::npos,
              log.find(std::string("kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/SAL_CMV ") +
                       fn + "/Line:"))
        << fn;
  }
  EXPECT_NE(std::string::npos,
            log.find("kvFGenTL Fatal error: value is zero in:../Layers/SAL/B/SAL_CMV "
                     "SAL_CMV_GetSensorRegister/Line:"));
}

// ---------------------------------------------------------------------------
// Register 64's busy bit: read, then the bound, then the bit.

TEST(CmvBusyPoll, AStuckBusyBitEndsAtTheOwnBoundWhenNoTimerRuns) {
  // A missing timer and one that was never started must behave alike: the poll falls back to its
  // own bound of 5000 ms.
  struct Case {
    const char* label;
    bool null_timer;
    bool read;
  };
  const Case cases[] = {
      {"write, no timer", true, false},
      {"write, disarmed timer", false, false},
      {"read, no timer", true, true},
      {"read, disarmed timer", false, true},
  };
  for (const Case& c : cases) {
    fakehw::CmvChip::Options options = Chip();
    options.stuck_busy = true;
    CmvCamera camera(options);
    // Charging time per register access lets the poll itself move the virtual clock towards its
    // bound.
    camera.cam().board().SetAccessCost(1);
    TimeoutTimer disarmed{};
    camera.ctx()->op_timer = c.null_timer ? nullptr : &disarmed;
    const uint32_t begin = camera.clock().Now();
    uint32_t value = 0;
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      result = c.read ? SAL_CMV_GetSensorRegister(camera.ctx(), 3, &value)
                      : SAL_CMV_SetSensorRegister(camera.ctx(), 3, 1);
    });
    EXPECT_EQ(GC_ERR_TIMEOUT, result) << c.label;
    const uint32_t elapsed = camera.clock().Now() - begin;
    // The poll gives up at the first reading past 5000, which the message reports as 5001. The
    // small margin on top leaves room for accesses around the poll.
    EXPECT_GE(elapsed, 5000u) << c.label;
    EXPECT_LE(elapsed, 5003u) << c.label;
    const std::string fn = c.read ? "SAL_CMV_GetSensorRegister" : "SAL_CMV_SetSensorRegister";
    EXPECT_NE(std::string::npos, log.find("kvFGenTL Error Timeout after 5001ms in fn:" + fn + "\n"))
        << c.label << log;
    // The chip never went idle, so the command may not have been sent.
    EXPECT_TRUE(camera.CommandWords().empty()) << c.label;
  }
}

TEST(CmvBusyPoll, AnArmedTimerBoundsThePoll) {
  fakehw::CmvChip::Options options = Chip();
  options.stuck_busy = true;
  CmvCamera camera(options);
  camera.cam().board().SetAccessCost(1);
  TimeoutTimer op_timer;
  // With a running timer its 300 ms take the place of the poll's own 5000. The time is up when the
  // elapsed value goes past the limit, hence 301 in the message.
  TimeoutTimer_Start(&op_timer, 300);
  camera.ctx()->op_timer = &op_timer;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_TIMEOUT, SAL_CMV_SetSensorRegister(camera.ctx(), 3, 1));
  });
  EXPECT_NE(std::string::npos,
            log.find("kvFGenTL Error Timeout after 301ms in fn:SAL_CMV_SetSensorRegister\n"));
}

TEST(CmvBusyPoll, AnExpiredTimerTimesOutEvenWhenTheReadShowsIdle) {
  CmvCamera camera;
  TimeoutTimer op_timer;
  TimeoutTimer_Start(&op_timer, 5);
  // Ten of five allowed milliseconds have gone before the call starts. The chip is idle, but the
  // bound is looked at ahead of the busy bit, so an operation that has run out of time starts no
  // further transfer.
  camera.clock().Advance(10);
  camera.ctx()->op_timer = &op_timer;
  uint32_t value = 0;
  EXPECT_EQ(GC_ERR_TIMEOUT, SAL_CMV_SetSensorRegister(camera.ctx(), 3, 1));
  EXPECT_EQ(GC_ERR_TIMEOUT, SAL_CMV_GetSensorRegister(camera.ctx(), 3, &value));
  EXPECT_TRUE(camera.CommandWords().empty());
}

TEST(CmvBusyPoll, EachAccessWaitsForThePreviousTransfer) {
  fakehw::CmvChip::Options options = Chip();
  // The chip stays busy for a few reads after a transfer. The sequence of write, read, write
  // covers waiting after both kinds of access, and the read must also wait for its own result
  // before it takes the value.
  options.busy_reads = 3;
  CmvCamera camera(options);
  camera.chip().SetReg(9, 0x42);
  uint32_t value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_CMV_SetSensorRegister(camera.ctx(), 8, 0x17));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_CMV_GetSensorRegister(camera.ctx(), 9, &value));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_CMV_SetSensorRegister(camera.ctx(), 10, 0x18));
  EXPECT_EQ(0x42u, value);
  EXPECT_EQ((std::vector<RegWrite>{{8, 0x17}, {10, 0x18}}), camera.chip().writes());
  // No word came while the chip was busy.
  EXPECT_TRUE(camera.chip().ignored_words().empty());
}

TEST(CmvBusyPoll, AFailedReadOrWriteIsAnsweredAtOnce) {
  CmvCamera camera;
  // A bus error during the poll goes back to the caller unchanged and is not retried until the
  // bound runs out.
  camera.cam().board().FailNext(kUnit, SAL_CMV_REG_COMMAND, fakehw::Board::Access::kRead);
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_IO, SAL_CMV_SetSensorRegister(camera.ctx(), 3, 1));
  });
  EXPECT_NE(std::string::npos,
            log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_CMV "
                     "SAL_CMV_SetSensorRegister/Line:"));
  // This time the poll succeeds and the command write is what fails. The chip does not log the
  // failed write.
  camera.chip().FailNextSensorWrite(3);
  EXPECT_EQ(GC_ERR_IO, SAL_CMV_SetSensorRegister(camera.ctx(), 3, 1));
  EXPECT_TRUE(camera.chip().writes().empty());
}

// ---------------------------------------------------------------------------
// Configuration word and channel training.

TEST(CmvConfig, WordCarriesTheFlagsAndTheDepthCode) {
  // The word is a + 2b + 4 times the depth code + 16c. For depth 10, code 1, with a and c set this
  // gives 1 + 4 + 16 = 21; for depth 12, code 2, with all three set it gives 1 + 2 + 8 + 16 = 27.
  struct Case {
    uint32_t depth;
    int a, b, c;
    uint32_t word;
  };
  const Case cases[] = {
      {8, 1, 0, 0, 1}, {8, 1, 1, 0, 3}, {10, 1, 0, 1, 21}, {12, 0, 0, 0, 8}, {12, 1, 1, 1, 27},
  };
  CmvCamera camera;
  std::vector<uint32_t> expected;
  // One camera serves all rows, so the depth must be read from the definition at each call, and
  // the chip's list collects the words in the order of the table.
  for (const Case& c : cases) {
    camera.def().SensorBitDepth.value = c.depth;
    EXPECT_EQ(GC_ERR_SUCCESS, SAL_CMV_CFG(camera.ctx(), c.a, c.b, c.c));
    expected.push_back(c.word);
  }
  EXPECT_EQ(expected, camera.chip().config_words());
}

// `bit31` is the top bit of status register 65; the other two are whole status registers.
struct TrainCase {
  uint32_t channels;
  uint32_t bit31, reg66, reg67;
  int32_t code;
};

// The success word has one bit per channel plus one for the control channel, CTR. 16 channels need
// 17 bits, 0x1FFFF; 8 channels use each second bit, 0x15555, and 4 channels each fourth, 0x11111.
// 64 channels need 65 bits and therefore spill over into register 67 and bit 31 of register 65.
// The failing rows each lack a needed bit.
TEST(CmvTraining, EachChannelCodeHasItsSuccessWord) {
  const TrainCase cases[] = {
      {64, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, GC_ERR_SUCCESS},
      {64, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, GC_ERR_ERROR},  // channel 64
      {64, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, GC_ERR_ERROR},
      {32, 0, 0xFFFFFFFFu, 0x1u, GC_ERR_SUCCESS},
      {32, 0, 0xFFFFFFFFu, 0x0u, GC_ERR_ERROR},  // CTR
      {32, 0, 0xFFFFFFFEu, 0x1u, GC_ERR_ERROR},
      {16, 0, 0x1FFFFu, 0, GC_ERR_SUCCESS},
      {16, 0, 0x0FFFFu, 0, GC_ERR_ERROR},
      {8, 0, 0x15555u, 0, GC_ERR_SUCCESS},
      {8, 0, 0x15554u, 0, GC_ERR_ERROR},
      {4, 0, 0x11111u, 0, GC_ERR_SUCCESS},
      {4, 0, 0x01111u, 0, GC_ERR_ERROR},
      {48, 0, 0x10101u, 0, GC_ERR_SUCCESS},  // any other count: code 5
      {48, 0, 0x00101u, 0, GC_ERR_ERROR},
      {22, 0, 0x7FFFFFu, 0, GC_ERR_SUCCESS},
      {22, 0, 0x3FFFFFu, 0, GC_ERR_ERROR},
  };
  for (const TrainCase& c : cases) {
    fakehw::CmvChip::Options options = Chip();
    options.channels = c.channels;
    // Fixed status words replace the chip's own training result, so the outcome depends on how
    // they are decoded and on nothing else.
    options.status_override = true;
    options.status_65_bit31 = c.bit31;
    options.status_66 = c.reg66;
    options.status_67 = c.reg67;
    CmvCamera camera(options);
    int32_t result = 0;
    // A failed run prints its report to standard output; capturing and dropping it keeps the
    // test's output readable.
    testing::internal::CaptureStdout();
    kvtest::LoggedAt(KV_DL_DISABLED, [&] { result = SAL_CMV_ChannelTrain(camera.ctx()); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.code, result) << c.channels << " " << std::hex << c.reg66;
    // Training pulse, then run.
    EXPECT_EQ((std::vector<uint32_t>{3, 1}), camera.chip().config_words()) << c.channels;
    EXPECT_EQ(1, camera.chip().trainings());
  }
}

// Here the status words come from the chip model and not from the test, which checks that model
// and driver agree on the bit layout for each count, including 48, which has no code of its own.
TEST(CmvTraining, TheChipsLockedRunPassesForEveryChannelCount) {
  for (uint32_t channels : {64u, 32u, 16u, 8u, 4u, 22u, 48u}) {
    fakehw::CmvChip::Options options = Chip();
    options.channels = channels;
    CmvCamera camera(options);
    EXPECT_EQ(GC_ERR_SUCCESS, SAL_CMV_ChannelTrain(camera.ctx())) << channels;
  }
}

struct ReportCase {
  uint32_t channels;
  uint32_t bit31, reg66, reg67;
  const char* printed;
  const char* logged;
};

// With 64 channels CTR is bit 0 of register 66, so the channels sit one bit higher and have to be
// shifted down: 0x80000003 becomes 0x40000001 for channels 1 to 32. For 33 to 64, 0x6 becomes 3
// and bit 31 of register 65 goes on top, giving 0x80000003. With 32 channels register 66 is used
// as it is and CTR comes from register 67. With 16 channels the report has just the CTR part and
// the log shows zeros.
TEST(CmvTraining, AFailedRunPrintsItsChannelReport) {
  const ReportCase cases[] = {
      {64, 1, 0x80000003u, 0x00000006u,
       "\nSome channels not trained properly - retraining will be initiated:\n"
       "CTR\n 1"
       "\n\nCH64 CH60 CH56 CH52 CH48 CH44 CH40 CH36\n"
       "1000 0000 0000 0000 0000 0000 0000 0011 "
       "\n\nCH32 CH28 CH24 CH20 CH16 CH12 CH08 CH04\n"
       "0100 0000 0000 0000 0000 0000 0000 0001 "
       "\n\n",
       "SAL_CMV_ChannelTrain Error: Some channels are not trained (x80000003,x40000001)\n"},
      {32, 0, 0xF0000001u, 0,
       "\nSome channels not trained properly - retraining will be initiated:\n"
       "CTR\n 0"
       "\n\nCH32 CH28 CH24 CH20 CH16 CH12 CH08 CH04\n"
       "1111 0000 0000 0000 0000 0000 0000 0001 "
       "\n\n",
       "SAL_CMV_ChannelTrain Error: Some channels are not trained (x0,xf0000001)\n"},
      {22, 0, 0x5FFFF0u, 0,
       "\nSome channels not trained properly - retraining will be initiated:\n"
       "CTR\n 1"
       "\n\nCH22 CH20 CH16 CH12 CH08 CH04\n"
       " 01  1111 1111 1111 1111 0000 "
       "\n\n",
       "SAL_CMV_ChannelTrain Error: Some channels are not trained (x0,x5ffff0)\n"},
      {16, 0, 0x0FFFFu, 0,
       "\nSome channels not trained properly - retraining will be initiated:\n"
       "CTR\n 0\n\n",
       "SAL_CMV_ChannelTrain Error: Some channels are not trained (x0,x0)\n"},
  };
  for (const ReportCase& c : cases) {
    fakehw::CmvChip::Options options = Chip();
    options.channels = c.channels;
    options.status_override = true;
    options.status_65_bit31 = c.bit31;
    options.status_66 = c.reg66;
    options.status_67 = c.reg67;
    CmvCamera camera(options);
    int32_t result = 0;
    testing::internal::CaptureStdout();
    const std::string log =
        kvtest::LoggedAt(KV_DL_ERROR, [&] { result = SAL_CMV_ChannelTrain(camera.ctx()); });
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(GC_ERR_ERROR, result) << c.channels;
    // The printed report is compared as a whole, blanks and line breaks included, while the log is
    // searched for its one line.
    EXPECT_EQ(c.printed, printed) << c.channels;
    EXPECT_NE(std::string::npos, log.find(c.logged)) << c.channels << log;
  }
}

TEST(CmvTraining, ADoneBitThatNeverComesFailsAfter101Reads) {
  fakehw::CmvChip::Options options = Chip();
  options.train_never_done = true;
  CmvCamera camera(options);
  // Setting up the camera may have slept already, so just the difference is counted.
  const uint64_t slept = camera.clock().slept_ms();
  testing::internal::CaptureStdout();
  EXPECT_EQ(GC_ERR_ERROR, SAL_CMV_ChannelTrain(camera.ctx()));
  EXPECT_EQ("", testing::internal::GetCapturedStdout()) << "no channel report without the done bit";
  // 1 ms after the pulse, then 100 sleeps between the 101 reads.
  EXPECT_EQ(101u, camera.clock().slept_ms() - slept);
}

TEST(CmvTraining, ALateDoneBitIsWaitedFor) {
  fakehw::CmvChip::Options options = Chip();
  // 60 ms lies within the roughly 100 ms of polling that the test above measures, so the run must
  // wait and then pass.
  options.train_done_ms = 60;
  CmvCamera camera(options);
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_CMV_ChannelTrain(camera.ctx()));
}

TEST(CmvTraining, FirmwareWithoutEnhancedTrainingIsRefused) {
  // An empty HasCapability slot counts as "not supported" and must not be called. Both forms give
  // the same answer and message, and neither reaches the configuration register.
  for (bool empty_slot : {false, true}) {
    CmvCamera camera;
    camera.cam().dal()->handlers.HasCapability = empty_slot ? nullptr : WithoutEnhancedTraining;
    int32_t result = 0;
    testing::internal::CaptureStdout();
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { result = SAL_CMV_ChannelTrain(camera.ctx()); });
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string text =
        "SAL_CMV_ChannelTrain: Error: This camera firmware does not support enhanced sensor "
        "training. Minimum FW V21.15 required.\n";
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, result);
    EXPECT_EQ(text, printed);
    EXPECT_NE(std::string::npos, log.find(text));
    EXPECT_TRUE(camera.chip().config_words().empty());
    EXPECT_EQ(0, camera.chip().trainings());
  }
}

// ---------------------------------------------------------------------------
// Enable: clock, register restore and training with retries.

std::map<uint32_t, uint32_t> SensorPattern() {
  std::map<uint32_t, uint32_t> registers;
  // Multiplying by the odd number 7 gives each of the 128 addresses a different byte, so a restore
  // that swaps or shifts registers cannot match by chance.
  for (uint32_t a = 0; a < 128; ++a) registers[a] = (a * 7 + 3) & 0xFFu;
  registers[0] = 2;  // the bank
  return registers;
}

// The writes of one restore: registers 1 to 127 from the pattern, with
// register 40 as written before the enable.
std::vector<RegWrite> OneRestore() {
  std::vector<RegWrite> writes;
  const std::map<uint32_t, uint32_t> pattern = SensorPattern();
  // Register 0 is left out because it holds the bank. Register 40 would be 27 in the pattern, 40 *
  // 7 + 3 = 283 less 256; the 0x99 shows that the restore uses what the sensor held at the time of
  // the call and not its initial contents.
  for (uint32_t a = 1; a < 128; ++a) writes.push_back({a, a == 40 ? 0x99u : pattern.at(a)});
  return writes;
}

// Collects the log and standard output separately, since the training report is printed while the
// progress messages are logged.
int32_t RunEnable(CmvCamera& camera, std::string* log, std::string* printed) {
  int32_t result = 0;
  testing::internal::CaptureStdout();
  *log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = SAL_CMV_Enable(camera.ctx()); });
  *printed = testing::internal::GetCapturedStdout();
  return result;
}

TEST(CmvEnable, LockOnTheThirdAttemptRestoresRegistersOneTo127EachTime) {
  fakehw::CmvChip::Options options = Chip();
  options.registers = SensorPattern();
  options.lock_on_training = 3;
  CmvCamera camera(options);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_CMV_SetSensorRegister(camera.ctx(), 40, 0x99));
  // Drops the preparing write from the log, so what follows is made of restores alone.
  camera.chip().ClearLog();

  std::string log, printed;
  EXPECT_EQ(GC_ERR_SUCCESS, RunEnable(camera, &log, &printed));
  EXPECT_EQ(3, camera.chip().trainings());
  std::vector<RegWrite> expected;
  // The restore is repeated for each attempt, not done once before the first: 3 times 127 writes
  // in all.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::vector<RegWrite> one = OneRestore();
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_EQ(expected, camera.chip().writes());
  // Idle before the clock; per attempt idle, run, training pulse, run; then
  // trained.
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 1, 3, 1, 0, 1, 3, 1, 0, 1, 3, 1, 17}),
            camera.chip().config_words());
  EXPECT_NE(std::string::npos, log.find("SAL_CMV_Enable Sensor training (50MHz)\n"));
  EXPECT_NE(std::string::npos, log.find("SAL_CMV_Enable Sensor trained OK\n"));
  // A failed training is an expected part of the retry loop and must not leave the fatal message
  // that a failed register access does.
  EXPECT_EQ(std::string::npos, log.find("Expected GC_ERR_SUCCESS"));
  // Two failed runs, two reports.
  size_t reports = 0;
  // The word "retraining" occurs once in a report, so its occurrences count the reports.
  for (size_t at = printed.find("retraining"); at != std::string::npos;
       at = printed.find("retraining", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(2u, reports);
}

TEST(CmvEnable, NeverLockingTimesOutAfterNineAttempts) {
  fakehw::CmvChip::Options options = Chip();
  // With 0 the chip locks on no attempt, so the loop runs to its limit of nine.
  options.lock_on_training = 0;
  CmvCamera camera(options);
  std::string log, printed;
  EXPECT_EQ(GC_ERR_TIMEOUT, RunEnable(camera, &log, &printed));
  EXPECT_EQ(9, camera.chip().trainings());
  EXPECT_EQ(9u * 127u, camera.chip().writes().size());
  EXPECT_EQ(1u, camera.chip().config_words().back()) << "left running, not trained";
  EXPECT_NE(std::string::npos, log.find("SAL_CMV_Enable error: Sensor training timeout\n"));
  EXPECT_EQ(std::string::npos, log.find("trained OK"));
}

// The refusal for missing firmware support is treated like any failed training: the registers are
// restored nine times though the chip never trains, and the caller sees a timeout and not the "not
// implemented" code.
TEST(CmvEnable, WithoutEnhancedTrainingEveryAttemptFails) {
  CmvCamera camera;
  camera.cam().dal()->handlers.HasCapability = WithoutEnhancedTraining;
  std::string log, printed;
  EXPECT_EQ(GC_ERR_TIMEOUT, RunEnable(camera, &log, &printed));
  EXPECT_EQ(0, camera.chip().trainings());
  EXPECT_EQ(9u * 127u, camera.chip().writes().size());
}

TEST(CmvEnable, AFailedRestoreWriteEndsAtOnce) {
  CmvCamera camera;
  // Registers 1 to 4 are written before the failure at 5. Unlike a failed training, a failed
  // register access is not retried.
  camera.chip().FailNextSensorWrite(5);
  std::string log, printed;
  EXPECT_EQ(GC_ERR_IO, RunEnable(camera, &log, &printed));
  EXPECT_EQ(0, camera.chip().trainings());
  EXPECT_EQ(4u, camera.chip().writes().size());
  EXPECT_NE(std::string::npos,
            log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_CMV "
                     "SAL_CMV_Enable/Line:"));
}

TEST(CmvEnable, AFailedConfigurationWriteEndsAtOnce) {
  CmvCamera camera;
  // The first configuration write is the one that sets the sensor idle, so its failure has to end
  // the call before any register is restored.
  camera.cam().board().FailNext(kUnit, SAL_CMV_REG_CONFIG, fakehw::Board::Access::kWrite);
  std::string log, printed;
  EXPECT_EQ(GC_ERR_IO, RunEnable(camera, &log, &printed));
  EXPECT_TRUE(camera.chip().writes().empty());
  EXPECT_EQ(0, camera.chip().trainings());
}

TEST(CmvEnable, SensorInitDisabledTouchesNothing) {
  CmvCamera camera;
  camera.ctx()->sensor_init_disabled = 1;
  // Makes a stray read of register 64 turn into an error, while the write count below covers the
  // rest of the board.
  camera.FailCommandReads();
  std::string log, printed;
  EXPECT_EQ(GC_ERR_SUCCESS, RunEnable(camera, &log, &printed));
  EXPECT_EQ(0u, camera.cam().WriteCount());
  EXPECT_EQ(0, camera.chip().trainings());
  EXPECT_EQ(std::string::npos, log.find("Sensor training"));
}

// ---------------------------------------------------------------------------
// DeviceClockFrequency.

TEST(CmvClock, SetterChecksTheRangeThenStoresReappliesExposureAndEnables) {
  struct Case {
    const char* label;
    float frequency;
    uint8_t acquiring;
    int32_t code;
    const char* logged;
  };
  // The 20 MHz of the last row are within range, so the running acquisition is the reason for that
  // refusal. The NaN row matters because comparisons with NaN are false: a check for "below
  // minimum or above maximum" would let it through.
  const Case cases[] = {
      {"at the minimum", kClockMin, 0, GC_ERR_SUCCESS, "SAL_CMV_SetDeviceClockFrequency 10.00MHz\n"},
      {"at the maximum", kClockMax, 0, GC_ERR_SUCCESS, "SAL_CMV_SetDeviceClockFrequency 80.00MHz\n"},
      {"above the maximum", 80.5e6f, 0, GC_ERR_INVALID_PARAMETER,
       "SAL_DeviceClockFrequency ERROR: invalid frequency value (80500000.000000)\n"},
      {"below the minimum", 9.0e6f, 0, GC_ERR_INVALID_PARAMETER,
       "SAL_DeviceClockFrequency ERROR: invalid frequency value (9000000.000000)\n"},
      {"not a number", std::numeric_limits<float>::quiet_NaN(), 0, GC_ERR_INVALID_PARAMETER,
       "SAL_DeviceClockFrequency ERROR: invalid frequency value (nan)\n"},
      {"while acquiring", 20.0e6f, 1, GC_ERR_ACCESS_DENIED,
       "SAL_CMV_SetDeviceClockFrequency ERROR: acquisition is running\n"},
  };
  for (const Case& c : cases) {
    CmvCamera camera;
    camera.ctx()->acquisition_running = c.acquiring;
    int32_t result = 0;
    std::string printed;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      testing::internal::CaptureStdout();
      result = SAL_CMV_SetDeviceClockFrequency(camera.ctx(), c.frequency);
      printed = testing::internal::GetCapturedStdout();
    });
    EXPECT_EQ(c.code, result) << c.label;
    EXPECT_NE(std::string::npos, log.find(c.logged)) << c.label << log;
    if (c.code == GC_ERR_SUCCESS) {
      EXPECT_EQ(c.frequency, camera.def().DeviceClockFrequency.value) << c.label;
      // The value comes from the definition's ExposureTime. It is handed to the slot once although
      // it did not change, since the clock did.
      EXPECT_EQ((std::vector<float>{1234.5f}), camera.exposure_calls()) << c.label;
      EXPECT_EQ(1, camera.chip().trainings()) << c.label;
      // 17 is run plus the trained flag at depth code 0, so the change ends with a trained sensor.
      EXPECT_EQ(17u, camera.chip().config_words().back()) << c.label;
    } else {
      EXPECT_EQ(kClockValue, camera.def().DeviceClockFrequency.value) << c.label;
      EXPECT_TRUE(camera.exposure_calls().empty()) << c.label;
      // A refused frequency must not have reached the clock manager or the chip.
      EXPECT_EQ(0u, camera.cam().WriteCount()) << c.label;
    }
  }
}

// A failed step leaves the old frequency in the definition, so the same
// frequency again (which a same-value check compares with the definition)
// runs the steps again.
TEST(CmvClock, AFailedExposureKeepsTheOldFrequencyAndSkipsTheEnable) {
  CmvCamera camera;
  // Set after the camera is built, because its constructor resets the answer to success.
  g_exposure_answer = GC_ERR_INVALID_VALUE;
  EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_CMV_SetDeviceClockFrequency(camera.ctx(), 20.0e6f));
  EXPECT_EQ(kClockValue, camera.def().DeviceClockFrequency.value);
  // No write at all shows that the exposure step comes before the enable and ends the call when it
  // fails.
  EXPECT_EQ(0u, camera.cam().WriteCount());
  g_exposure_answer = GC_ERR_SUCCESS;
  testing::internal::CaptureStdout();
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_CMV_SetDeviceClockFrequency(camera.ctx(), 20.0e6f));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(20.0e6f, camera.def().DeviceClockFrequency.value);
  // The second call with the same frequency runs the whole sequence and trains once; the failed
  // first call contributed nothing.
  EXPECT_EQ(1, camera.chip().trainings());
}

TEST(CmvClock, AFailedEnableIsAnswered) {
  fakehw::CmvChip::Options options = Chip();
  // The exposure step succeeds here and the enable is what fails, after all its attempts. Its
  // timeout is passed on, and the definition still ends up with the old frequency.
  options.lock_on_training = 0;
  CmvCamera camera(options);
  testing::internal::CaptureStdout();
  EXPECT_EQ(GC_ERR_TIMEOUT, SAL_CMV_SetDeviceClockFrequency(camera.ctx(), 20.0e6f));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(kClockValue, camera.def().DeviceClockFrequency.value);
}

}  // namespace
}  // namespace test_cmv_test
