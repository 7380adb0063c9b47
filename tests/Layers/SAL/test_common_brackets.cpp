// Common sensor handlers that change a camera value in several register
// writes: the bracket they open (a parked trigger activation, a narrowed user
// output mask, a disabled look-up table, a binning mode not yet programmed)
// is closed again when a write in the middle fails, and the values kept in
// the sensor context follow what the camera's registers hold, so that a
// retry reaches the camera again.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/log_capture.h"

namespace test_common_brackets_test {
namespace {

using sal_common_test::BoardCamera;
using sal_common_test::kUnit;

// (binning V, H, pattern, decimation V, H, pattern)
constexpr BinDecEntry kBinningModes[] = {{1, 1, 1, 1, 1, 1}, {2, 2, 1, 1, 1, 1}};

int32_t Accept(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }

// A camera whose trigger, user outputs, look-up table and camera-logic
// binning are in a known state.
class BracketCamera : public BoardCamera {
 public:
  BracketCamera() {
    // Trigger: mode on, activation 3, source 2.
    SetReg(SAL_REG_TRIGGER, (1u << 7) | (3u << 4) | 2u);
    // User outputs: selector code 2, mask 0x00F0 in force, value 0x0001.
    SetReg(SAL_REG_SELECTORS, 2u << 12);
    SetReg(SAL_REG_USER_OUTPUTS, (0x00F0u << 16) | 0x0001u);
    def().UserOutputSelector.value = 3;
    def().UserOutputValueAllMask.value = 0x00F0;
    def().UserOutputValueAll.value = 0x0001;
    // Look-up table: enabled, index 3 of a 16-entry shadow.
    SetReg(SAL_REG_LUT_ENABLE, 1);
    def().LUTEnable.value = 1;
    def().LUTIndex.max = 15;
    def().LUTIndex.value = 3;
    def().LUTValue.max = 0xFFFF;
    def().LUTValue.value = 3;
    for (uint16_t i = 0; i < 16; ++i) shadow_[i] = i;
    ctx()->spec_contexts.spec_context1 = {shadow_, sizeof(shadow_)};
    // Binning in the camera logic, programmed through register 106.
    SAL_Handlers& h = slots();
    h.UpdateFPGABinMode = SAL_Common_SetFPGABinModule;
    h.IsBinningHorizontal_Settable = Accept;
    h.IsBinningHorizontalMode_Settable = Accept;
    ctx()->fpga_bin_mode_table = kBinningModes;
    ctx()->fpga_bin_mode_count = 2;
    ctx()->fpga_bin_mode_index = 0;
    ctx()->fpga_binning_vertical = ctx()->fpga_binning_horizontal = 1;
    ctx()->fpga_binning_vertical_pattern = ctx()->fpga_binning_horizontal_pattern = 1;
    ctx()->fpga_decimation_vertical = ctx()->fpga_decimation_horizontal = 1;
    ctx()->fpga_decimation_vertical_pattern = ctx()->fpga_decimation_horizontal_pattern = 1;
    def().BinningSelector.value = 1;
    def().Width.value = 1024;
    def().SensorBitDepth.value = 12;
  }

  // The n-th write (from 0) to any of the registers is refused once.
  void FailWrite(const std::vector<uint32_t>& registers, int n) {
    auto count = std::make_shared<int>(0);
    for (uint32_t address : registers) {
      board().OnWriteCheck(kUnit, address,
                           [count, n](fakehw::Board&, uint32_t) { return (*count)++ != n; });
    }
  }
  void StopFailing(const std::vector<uint32_t>& registers) {
    for (uint32_t address : registers) board().OnWriteCheck(kUnit, address, nullptr);
  }

  uint16_t shadow_[16] = {};
};

uint32_t Field(uint32_t reg, uint32_t shift, uint32_t mask) { return (reg >> shift) & mask; }

struct Case {
  const char* what;
  std::vector<uint32_t> registers;  // the registers the change writes
  int writes;                       // how many writes it makes
  std::function<int32_t(BracketCamera&)> change;
  // What the kept values and the registers agree on, after a failure and
  // after the retry.
  std::function<void(BracketCamera&, const std::string&)> agree;
  // What the retry leaves in force, after the given write had failed.
  std::function<void(BracketCamera&, int, const std::string&)> done;
};

// The last bin word (bit 26) that register 106 took, as the field asks.
uint32_t ProgrammedBinField(BracketCamera& c, uint32_t shift, uint32_t mask, uint32_t none) {
  uint32_t programmed = none;
  for (uint32_t w : c.WritesTo(SAL_REG_BIN_MODULE)) {
    if ((w & (1u << 26)) != 0) programmed = Field(w, shift, mask);
  }
  return programmed;
}

std::vector<Case> Cases() {
  return {
      {"trigger source 17",
       {SAL_REG_TRIGGER},
       3,
       [](BracketCamera& c) { return c.slots().SetTriggerSource(c.ctx(), 17); },
       [](BracketCamera&, const std::string&) {},  // the trigger keeps nothing but registers
       [](BracketCamera& c, int failed, const std::string& at) {
         uint32_t source = 0;
         EXPECT_EQ(c.slots().GetTriggerSource(c.ctx(), &source), GC_ERR_SUCCESS) << at;
         EXPECT_EQ(source, 17u) << at;
         EXPECT_EQ(Field(c.Reg(SAL_REG_TRIGGER), 7, 1), 1u) << at;
         // Only a failed closing write leaves the parked activation behind.
         EXPECT_EQ(Field(c.Reg(SAL_REG_TRIGGER), 4, 7), failed == 2 ? 5u : 3u) << at;
       }},
      {"user output value 1",
       {SAL_REG_USER_OUTPUTS},
       3,
       [](BracketCamera& c) { return c.slots().SetUserOutputValue(c.ctx(), 1); },
       [](BracketCamera& c, const std::string& at) {
         EXPECT_EQ(c.def().UserOutputValueAll.value, Field(c.Reg(SAL_REG_USER_OUTPUTS), 0, 0xFFFF))
             << at;
       },
       [](BracketCamera& c, int, const std::string& at) {
         uint32_t value = 0;
         EXPECT_EQ(c.slots().GetUserOutputValue(c.ctx(), &value), GC_ERR_SUCCESS) << at;
         EXPECT_EQ(value, 1u) << at;
         EXPECT_EQ(Field(c.Reg(SAL_REG_USER_OUTPUTS), 16, 0xFFFF), 0x00F0u) << at;
         EXPECT_EQ(c.def().UserOutputValueAllMask.value, 0x00F0u) << at;
       }},
      {"look-up table value 0x0ABC",
       {SAL_REG_LUT_ENABLE, SAL_REG_LUT_ENTRY},
       3,
       [](BracketCamera& c) { return c.slots().SetLUTValue(c.ctx(), 0x0ABC); },
       [](BracketCamera& c, const std::string& at) {
         const bool written = c.Reg(SAL_REG_LUT_ENTRY) == SAL_Common_PackLutEntry(3, 0x0ABC);
         EXPECT_EQ(c.shadow_[3] == 0x0ABC, written) << at;
         EXPECT_EQ(c.def().LUTValue.value == 0x0ABC, written) << at;
       },
       [](BracketCamera& c, int, const std::string& at) {
         EXPECT_EQ(c.Reg(SAL_REG_LUT_ENTRY), SAL_Common_PackLutEntry(3, 0x0ABC)) << at;
         EXPECT_EQ(c.Reg(SAL_REG_LUT_ENABLE), 1u) << at;
         EXPECT_EQ(c.def().LUTEnable.value, 1u) << at;
       }},
      {"camera-logic binning horizontal 2",
       {SAL_REG_BIN_MODULE},
       2,
       [](BracketCamera& c) { return SAL_SetBinningHorizontal(c.ctx(), 2); },
       [](BracketCamera& c, const std::string& at) {
         uint32_t factor = 0;
         EXPECT_EQ(SAL_GetBinningHorizontal(c.ctx(), &factor), GC_ERR_SUCCESS) << at;
         EXPECT_EQ(factor, ProgrammedBinField(c, 1, 15, 1)) << at;
       },
       [](BracketCamera& c, int, const std::string& at) {
         uint32_t factor = 0;
         EXPECT_EQ(SAL_GetBinningHorizontal(c.ctx(), &factor), GC_ERR_SUCCESS) << at;
         EXPECT_EQ(factor, 2u) << at;
       }},
      {"camera-logic binning horizontal mode 1",
       {SAL_REG_BIN_MODULE},
       2,
       [](BracketCamera& c) {
         c.ctx()->fpga_binning_horizontal = 2;
         return SAL_Common_SetBinningHorizontalMode(c.ctx(), 1);
       },
       [](BracketCamera& c, const std::string& at) {
         uint32_t mode = 9;
         EXPECT_EQ(SAL_GetBinningHorizontalMode(c.ctx(), &mode), GC_ERR_SUCCESS) << at;
         EXPECT_EQ(mode, ProgrammedBinField(c, 24, 1, 0)) << at;
       },
       [](BracketCamera& c, int, const std::string& at) {
         uint32_t mode = 0;
         EXPECT_EQ(SAL_GetBinningHorizontalMode(c.ctx(), &mode), GC_ERR_SUCCESS) << at;
         EXPECT_EQ(mode, 1u) << at;
       }},
  };
}

TEST(SalCommonBrackets, EachFailedWriteLeavesTheCameraAndItsValuesAgreeingAndTheRetryWrites) {
  KvLogQuietScope quiet;
  for (const Case& c : Cases()) {
    for (int n = 0; n < c.writes; ++n) {
      const std::string at = std::string(c.what) + ", write " + std::to_string(n) + " fails";
      BracketCamera cam;
      cam.FailWrite(c.registers, n);
      EXPECT_NE(c.change(cam), GC_ERR_SUCCESS) << at;
      cam.StopFailing(c.registers);
      c.agree(cam, at);
      const size_t before = cam.WriteCount();
      EXPECT_EQ(c.change(cam), GC_ERR_SUCCESS) << at << ", retry";
      EXPECT_GT(cam.WriteCount(), before) << at << ": the retry reaches the camera";
      c.agree(cam, at + ", retry");
      c.done(cam, n, at + ", retry");
    }
  }
}

// The bracket's opening value comes back when the step inside it fails; only
// a failure of the closing write itself leaves the bracket's value in force.
TEST(SalCommonBrackets, TheParkedTriggerActivationAndTheNarrowedMaskGoBack) {
  KvLogQuietScope quiet;
  {
    BracketCamera cam;
    cam.FailWrite({SAL_REG_TRIGGER}, 1);  // the source
    EXPECT_EQ(cam.slots().SetTriggerSource(cam.ctx(), 17), GC_ERR_IO);
    EXPECT_EQ(Field(cam.Reg(SAL_REG_TRIGGER), 4, 7), 3u);
    EXPECT_EQ(Field(cam.Reg(SAL_REG_TRIGGER), 0, 15), 2u);
    cam.StopFailing({SAL_REG_TRIGGER});
    ASSERT_EQ(cam.slots().SetTriggerSource(cam.ctx(), 17), GC_ERR_SUCCESS);
    EXPECT_EQ(Field(cam.Reg(SAL_REG_TRIGGER), 4, 7), 3u) << "the activation is not kept at 5";
  }
  {
    BracketCamera cam;
    cam.FailWrite({SAL_REG_USER_OUTPUTS}, 1);  // the value
    EXPECT_EQ(cam.slots().SetUserOutputValue(cam.ctx(), 1), GC_ERR_IO);
    EXPECT_EQ(Field(cam.Reg(SAL_REG_USER_OUTPUTS), 16, 0xFFFF), 0x00F0u);
    EXPECT_EQ(cam.def().UserOutputValueAllMask.value, 0x00F0u);
  }
  {
    BracketCamera cam;
    cam.FailWrite({SAL_REG_LUT_ENABLE, SAL_REG_LUT_ENTRY}, 1);  // the entry
    EXPECT_EQ(cam.slots().SetLUTValue(cam.ctx(), 0x0ABC), GC_ERR_IO);
    EXPECT_EQ(cam.Reg(SAL_REG_LUT_ENABLE), 1u) << "the table is enabled again";
    EXPECT_EQ(cam.def().LUTValue.value, 3u);
    EXPECT_EQ(cam.shadow_[3], 3u);
  }
}

}  // namespace
}  // namespace test_common_brackets_test
