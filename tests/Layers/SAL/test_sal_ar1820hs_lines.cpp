// The AR1820HS camera's lines, user outputs, timestamps, user header words
// and device information on the kit's AR1820HS USB camera: the line source
// mapping both ways, the line status bits, the user output written alone
// under a temporary mask, the timestamp reset sources and the latched
// counter, the header words, the version texts cut within the destination,
// the user id in the EEPROM, and a camera that no longer answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_AR1820HS.h"
#include "Layers/SAL/B/SAL_AR1820HS_Lines.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "tests/support/fake_hw/ar1820hs_usb_camera.h"
#include "tests/support/fake_hw/usb_spi_flash.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_sal_ar1820hs_lines_test {
namespace {

using fakehw::Ar1820hsPersonality;

// The constants are register numbers. Register 26 packs several selections: the line in bits 0 to
// 3, the trigger selector from bit 4 and the user output in bits 12 to 15, so a setter has to keep
// its neighbours' bits.
constexpr uint32_t kSelector = 26;
// Register 27 holds the selected line's inverter and mode in bits 0 and 1 and its source code in
// bits 2 to 6.
constexpr uint32_t kLine = 27;
// The low half of register 29 carries the output values and the high half the mask, one bit per
// output in each.
constexpr uint32_t kOutputs = 29;
// Register 101 has the reset source code in bits 0 to 4, the invert in bit 8, the mode in bit 9
// and the armed bit in bit 12.
constexpr uint32_t kResetControl = 101;

// Every test gets its own fixture, so registers, stored definition values and any handler a test
// sets to null do not carry over to the next one.
class Ar1820hsLines : public ::testing::Test {
 protected:
  // The table is filled first and the four line slots are set after it, so the fill cannot replace
  // them. InitializeAllCameraLines is the test subject that depends on these slots; most other
  // tests call the SAL functions directly.
  void SetUp() override {
    SAL_AR1820HS_Fill_Handlers(sal());
    // The slots the line set-up goes through.
    SAL_Handlers& h = sal()->handlers;
    h.SetLineSelector = SAL_AR1820HS_SetLineSelector;
    h.SetLineMode = SAL_AR1820HS_SetLineMode;
    h.SetLineSource = SAL_AR1820HS_SetLineSource;
    h.SetLineInverter = SAL_AR1820HS_SetLineInverter;
  }
  SAL_Context* sal() { return cam_.sal(); }
  Ar1820hsPersonality& camera() { return cam_.camera(); }
  // Cuts one field out of a register's present value. With register 27 at 0x1B, Field(kLine, 2, 5)
  // gives (0x1B >> 2) & 0x1F = 6. The width must stay below 32, since shifting 1u by 32 is
  // undefined.
  uint32_t Field(uint32_t reg, uint32_t shift, uint32_t bits) {
    return (camera().Fpga(reg) >> shift) & ((1u << bits) - 1);
  }

  // Members are built in this order and destroyed in reverse, so the clock exists before the
  // camera and outlasts it.
  fakehw::VirtualClock clock_;
  fakehw::Ar1820hsUsbCamera cam_;
};

// ---- lines ----

TEST_F(Ar1820hsLines, LineSourcesMapToTheirCodesAndBack) {
  struct Case {
    uint32_t source, code;
  };
  // Source numbers and codes run in separate orders, so both directions need a mapping. Source 2
  // has code 6, and with the two low bits kept the register becomes (6 << 2) | 3 = 0x1B. In these
  // rows 20 to 31 sit 8 above their codes, and 100 to 107 sit 76 above.
  const Case cases[] = {{0, 0},   {1, 1},   {2, 6},   {4, 4},    {6, 10},   {11, 2},
                        {15, 5},  {20, 12}, {25, 17}, {31, 23},  {100, 24}, {107, 31}};
  camera().SetFpga(kLine, 0x3);  // inverter and mode stay
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetLineSource(sal(), c.source));
    EXPECT_EQ(c.code, Field(kLine, 2, 5));
    EXPECT_EQ(0x3u, Field(kLine, 0, 2));
    // 0xFFFF is none of the sources in the table, so a getter that returned success without
    // filling the output would fail the comparison.
    uint32_t back = 0xFFFF;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetLineSource(sal(), &back));
    EXPECT_EQ(c.source, back);
  }
}

// Several of these values sit right beside accepted ones: 19 and 32 enclose 20 to 31, and 99 and
// 108 enclose 100 to 107. An off-by-one in a range check would show here.
TEST_F(Ar1820hsLines, SourcesAndCodesOutsideTheMappingAreRefused) {
  for (uint32_t source : {3u, 5u, 7u, 12u, 19u, 32u, 99u, 108u}) {
    SCOPED_TRACE(source);
    camera().ClearLogs();
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_SetLineSource(sal(), source));
    EXPECT_TRUE(camera().FpgaWritesTo(kLine).empty());
  }
  // Codes 3, 7, 8, 9 and 11 have no source.
  for (uint32_t code : {3u, 7u, 8u, 9u, 11u}) {
    SCOPED_TRACE(code);
    // The code is planted straight into the source field, since the setter would never write it:
    // code 11 becomes 0x2C.
    camera().SetFpga(kLine, code << 2);
    uint32_t source = 0xFFFF;
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_GetLineSource(sal(), &source));
  }
}

// The selector decides which line the later calls act on, so the order is select first, then set
// or read. The selection is kept both in register 26 and in the stored definition.
TEST_F(Ar1820hsLines, TheSelectedLineTakesModeAndInverterAndReadsItsOwnLevel) {
  camera().SetFpga(kSelector, 0x3000);  // user output 3 selected
  camera().SetLineLevels(0b101);        // lines 0 and 2 high
  for (uint32_t line = 0; line <= 2; ++line) {
    SCOPED_TRACE(line);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetLineSelector(sal(), line));
    EXPECT_EQ(line, Field(kSelector, 0, 4));
    // The new line is merged into the old register value: 0x3000 becomes 0x3001 and then 0x3002. A
    // plain write of the line number would drop output 3.
    EXPECT_EQ(3u, Field(kSelector, 12, 4)) << "the output selection stays";
    EXPECT_EQ(line, sal()->definition.LineSelector.value);
    // The starting 7 is neither level, so an output left unfilled cannot pass as 0 or 1.
    uint32_t status = 7;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetLineStatus(sal(), &status));
    EXPECT_EQ(line == 1 ? 0u : 1u, status);
  }
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetLineMode(sal(), 1));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetLineInverter(sal(), 1));
  EXPECT_EQ(0x3u, Field(kLine, 0, 2));
  EXPECT_EQ(1u, sal()->definition.LineMode.value);
  uint32_t mode = 0, inverter = 0, format = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetLineMode(sal(), &mode));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetLineInverter(sal(), &inverter));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetLineFormat(sal(), &format));
  EXPECT_EQ(1u, mode);
  EXPECT_EQ(1u, inverter);
  EXPECT_EQ(1u, format);
}

// The configuration bits are all set beforehand so that any of them leaking into the status would
// show. Level 0x805 sets bits 0, 2 and 11, which covers both ends of the twelve-bit range.
TEST_F(Ar1820hsLines, StatusAllIsTheTwelveLevelBitsAlone) {
  camera().SetFpga(kLine, 0x7F);  // inverter, mode and source all set
  for (uint32_t levels : {0x000u, 0x805u, 0xFFFu}) {
    SCOPED_TRACE(levels);
    camera().SetLineLevels(levels);
    uint32_t all = 0xDEAD;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetLineStatusAll(sal(), &all));
    EXPECT_EQ(levels, all);
  }
}

TEST_F(Ar1820hsLines, ALineBeyondTheCamerasThreeIsRefusedWithoutAccess) {
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetLineSelector(sal(), 3));
  camera().ClearLogs();
  uint32_t out = 0;
  EXPECT_EQ(KVGC_ERR_PARAM_NOT_SETTABLE, SAL_AR1820HS_SetLineMode(sal(), 0));
  EXPECT_EQ(KVGC_ERR_PARAM_NOT_SETTABLE, SAL_AR1820HS_GetLineMode(sal(), &out));
  EXPECT_EQ(KVGC_ERR_PARAM_NOT_SETTABLE, SAL_AR1820HS_GetLineStatus(sal(), &out));
  // The format getter refuses the line with a different code from the mode and status calls, so a
  // caller cannot test for one code across all of them.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_GetLineFormat(sal(), &out));
  EXPECT_TRUE(camera().fpga_writes().empty());
  EXPECT_EQ(0u, camera().FpgaReads(kLine));
}

TEST_F(Ar1820hsLines, LineModeAndInverterValuesAreChecked) {
  struct Case {
    uint32_t line, mode;
    int32_t settable;
  };
  const Case cases[] = {{0, 0, GC_ERR_SUCCESS},
                        {2, 1, GC_ERR_SUCCESS},
                        {1, 2, GC_ERR_INVALID_PARAMETER},
                        {3, 0, KVGC_ERR_PARAM_NOT_SETTABLE},
                        {3, 2, GC_ERR_INVALID_PARAMETER}};  // the mode is tested first
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.line << "/" << c.mode);
    sal()->definition.LineSelector.value = c.line;
    EXPECT_EQ(c.settable, SAL_AR1820HS_IsLineMode_Settable(sal(), c.mode));
  }
  // Back on a valid line, the refusals below can come only from the value 2.
  sal()->definition.LineSelector.value = 0;
  camera().ClearLogs();
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_SetLineMode(sal(), 2));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_SetLineInverter(sal(), 2));
  EXPECT_TRUE(camera().fpga_writes().empty());
}

TEST_F(Ar1820hsLines, EveryLineStartsAsAnUninvertedInputOfSourceZero) {
  // Starting with all seven configuration bits set makes the zero result below proof that they
  // were cleared.
  camera().SetFpga(kLine, 0x7F);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_InitializeAllCameraLines(sal()));
  EXPECT_EQ(0u, Field(kLine, 0, 7));
  std::vector<uint32_t> selected;
  // Only the low four bits name the line; the rest of register 26 belongs to other selections.
  for (uint32_t word : camera().FpgaWritesTo(kSelector)) selected.push_back(word & 0xF);
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), selected);
  // Four writes of register 27 per line: selector, mode, source, inverter.
  EXPECT_EQ(9u, camera().FpgaWritesTo(kLine).size());
}

// ---- user outputs ----

TEST_F(Ar1820hsLines, OneOutputIsWrittenAloneUnderATemporaryMask) {
  // The stored mask covers output 0 while output 3 is written below, so the temporary mask and the
  // restored one can be told apart.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetUserOutputValueAllMask(sal(), 0x0001));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetUserOutputSelector(sal(), 3));
  EXPECT_EQ(3u, sal()->definition.UserOutputSelector.value);
  camera().ClearLogs();
  // Selector 3 means bit 1 << 3 = 0x0008. The call moves that bit into the mask half, then sets it
  // in the value half, then puts 0x0001 back in the mask half. Each write keeps the other half of
  // the register.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetUserOutputValue(sal(), 1));
  // mask 0x0008, values 0x0008, then the stored mask 0x0001 again
  EXPECT_EQ((std::vector<uint32_t>{0x00080000, 0x00080008, 0x00010008}),
            camera().FpgaWritesTo(kOutputs));
  uint32_t value = 0, all = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetUserOutputValue(sal(), &value));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetUserOutputValueAll(sal(), &all));
  EXPECT_EQ(1u, value);
  EXPECT_EQ(0x0008u, all);
}

// The camera refuses the value under the temporary mask: the stored mask
// still returns, so the camera does not go on taking that output alone.
TEST_F(Ar1820hsLines, ARefusedOutputValueStillGivesTheStoredMaskBack) {
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetUserOutputValueAllMask(sal(), 0x0001));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetUserOutputSelector(sal(), 3));
  camera().ClearLogs();
  camera().FailFpgaWrite(kOutputs, 1);  // the temporary mask passes, the value fails
  EXPECT_NE(GC_ERR_SUCCESS, SAL_AR1820HS_SetUserOutputValue(sal(), 1));
  // The refused value write is not in the log. The second entry is the restored mask, and its low
  // half is still 0 because the value never landed.
  EXPECT_EQ((std::vector<uint32_t>{0x00080000, 0x00010000}), camera().FpgaWritesTo(kOutputs));
  EXPECT_EQ(0x0001u, Field(kOutputs, 16, 16));
  // The getter must report the value that really stands in the camera, 0, and not the 1 that was
  // asked for.
  uint32_t value = 7;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetUserOutputValue(sal(), &value));
  EXPECT_EQ(0u, value);
}

// Each setter changes its own half and keeps the other: the mask gives 0xFFFF0000, then the values
// make it 0xFFFF1234. The stored definition keeps the two as separate plain 16-bit numbers.
TEST_F(Ar1820hsLines, OutputValuesAndMaskShareRegister29AndAreKept) {
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetUserOutputValueAllMask(sal(), 0xFFFF));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetUserOutputValueAll(sal(), 0x1234));
  EXPECT_EQ(0xFFFF1234u, camera().Fpga(kOutputs));
  EXPECT_EQ(0x1234u, sal()->definition.UserOutputValueAll.value);
  EXPECT_EQ(0xFFFFu, sal()->definition.UserOutputValueAllMask.value);
}

TEST_F(Ar1820hsLines, OutputArgumentsOutsideTheirRangesAreRefusedUnwritten) {
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_SetUserOutputSelector(sal(), 0));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_SetUserOutputSelector(sal(), 5));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_SetUserOutputValue(sal(), 2));
  // 0x10000 is the first value that does not fit 16 bits. As output values it would set the lowest
  // mask bit; as a mask it would be shifted out of the 32-bit register altogether.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_SetUserOutputValueAll(sal(), 0x10000));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_SetUserOutputValueAllMask(sal(), 0x10000));
  EXPECT_TRUE(camera().fpga_writes().empty());
}

// ---- timestamps ----

TEST_F(Ar1820hsLines, ResetSourcesSetTheirCodeAndArmTheReset) {
  struct Case {
    uint32_t source, code, armed;
  };
  // Sources 29 and 30 share code 2, so the register alone cannot tell which was chosen; the stored
  // definition keeps the source number. Source 0 comes last on purpose: the row before it leaves
  // the reset armed, so its zeros show that code and armed bit are cleared.
  const Case cases[] = {{17, 17, 1}, {20, 18, 1}, {22, 19, 1}, {28, 1, 1},
                        {29, 2, 1},  {30, 2, 1},  {0, 0, 0}};
  camera().SetFpga(kResetControl, 0x300);  // invert and mode stay
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetTimestampResetSource(sal(), c.source));
    EXPECT_EQ(c.code, Field(kResetControl, 0, 5));
    EXPECT_EQ(c.armed, Field(kResetControl, 12, 1));
    EXPECT_EQ(0x3u, Field(kResetControl, 8, 2));
    EXPECT_EQ(c.source, sal()->definition.TimestampResetSource.value);
  }
  // Choosing any of the sources above only arms the reset; the counter itself has not been reset
  // yet.
  EXPECT_EQ(0u, camera().TimestampResets());
  // 1, 18 and 21 pass the model's settable check but have no code; the
  // check itself answers first for a value it refuses (31).
  for (uint32_t source : {1u, 18u, 21u, 31u}) {
    SCOPED_TRACE(source);
    camera().ClearLogs();
    const int32_t settable = sal()->handlers.IsTimestampResetSource_Settable(sal(), source);
    // The expected code depends on which step refuses. If the settable check passes, the missing
    // code gives GC_ERR_INVALID_PARAMETER; otherwise the check's own result is passed on.
    EXPECT_EQ(settable == GC_ERR_SUCCESS ? GC_ERR_INVALID_PARAMETER : settable,
              SAL_AR1820HS_SetTimestampResetSource(sal(), source));
    EXPECT_TRUE(camera().FpgaWritesTo(kResetControl).empty());
    // The last accepted source above was 0, so a refused one must leave that 0 in place.
    EXPECT_EQ(0u, sal()->definition.TimestampResetSource.value);
  }
  // Makes sure that 31 really takes the branch where the check itself refuses, which the computed
  // expectation above would not reveal.
  EXPECT_NE(GC_ERR_SUCCESS, sal()->handlers.IsTimestampResetSource_Settable(sal(), 31));
}

TEST_F(Ar1820hsLines, TheSoftwareSourceResetsAtOnceAndLeavesCodeAndArmedBit) {
  // Source 20 leaves code 18 and the armed bit in the register, and the counter gets a nonzero
  // value, so both the reset and the untouched fields can be seen.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetTimestampResetSource(sal(), 20));
  camera().SetTimestampCounter(123456789);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetTimestampResetSource(sal(), 19));
  EXPECT_EQ(1u, camera().TimestampResets());
  EXPECT_EQ(0u, camera().TimestampCounter());
  // Code 18 still belongs to source 20: source 19 acts at once and writes no code of its own.
  EXPECT_EQ(18u, Field(kResetControl, 0, 5));
  EXPECT_EQ(1u, Field(kResetControl, 12, 1));
  // Here the stored definition and the register differ: the definition says 19 while the register
  // still holds the code of 20.
  EXPECT_EQ(19u, sal()->definition.TimestampResetSource.value);
}

// Values wider than the field they go to are refused before anything is
// written: the bits would land in the fields beside it (the reset mode and
// the armed bit of register 101, the trigger selection of register 26). The
// invert passes the model's settable check with any value.
TEST_F(Ar1820hsLines, ValuesWiderThanTheirFieldAreRefusedAndTheFieldsBesideStay) {
  struct Case {
    const char* what;
    int32_t (*set)(SAL_Context*, uint32_t);
    uint32_t value;
    uint32_t reg;
    // Reads the stored value that belongs to the setter under test. The lambdas below capture
    // nothing, which is what lets them convert to this plain function pointer.
    uint32_t (*stored)(const SAL_CameraDefinition&);
  };
  const Case cases[] = {
      {"reset source invert 2", SAL_AR1820HS_SetTimestampResetSourceInvert, 2, kResetControl,
       [](const SAL_CameraDefinition& d) { return d.TimestampResetSourceInvert.value; }},
      {"reset source invert 16", SAL_AR1820HS_SetTimestampResetSourceInvert, 16, kResetControl,
       [](const SAL_CameraDefinition& d) { return d.TimestampResetSourceInvert.value; }},
      {"line 16", SAL_AR1820HS_SetLineSelector, 16, kSelector,
       [](const SAL_CameraDefinition& d) { return d.LineSelector.value; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    camera().SetFpga(kResetControl, 0x0011);  // source code 17, neither mode nor armed
    camera().SetFpga(kSelector, 0x1020);      // line 0, trigger selector 2, output 1
    const uint32_t before = camera().Fpga(c.reg);
    const uint32_t stored = c.stored(sal()->definition);
    camera().ClearLogs();
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, c.set(sal(), c.value));
    EXPECT_TRUE(camera().fpga_writes().empty());
    EXPECT_EQ(before, camera().Fpga(c.reg));
    EXPECT_EQ(stored, c.stored(sal()->definition));
  }
  // Every line the selector field holds is still taken.
  camera().SetFpga(kSelector, 0x1020);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetLineSelector(sal(), 15));
  // 15 fills the whole line field: 0x1020 | 0xF = 0x102F, with trigger selector 2 and output 1
  // kept.
  EXPECT_EQ(0x102Fu, camera().Fpga(kSelector));
}

TEST_F(Ar1820hsLines, ResetModeArmsAndInvertSetsItsBit) {
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetTimestampResetSourceInvert(sal(), 1));
  EXPECT_EQ(0x100u, camera().Fpga(kResetControl));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetTimestampResetMode(sal(), 1));
  // The mode adds its own bit 0x200 and the armed bit 0x1000 to the invert's 0x100, giving 0x1300.
  EXPECT_EQ(0x1300u, camera().Fpga(kResetControl));
  EXPECT_EQ(1u, sal()->definition.TimestampResetSourceInvert.value);
  EXPECT_EQ(1u, sal()->definition.TimestampResetMode.value);
  // A direct reset acts on the counter once and leaves source, invert, mode and armed bit as they
  // were.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_TimestampReset(sal()));
  EXPECT_EQ(1u, camera().TimestampResets());
  EXPECT_EQ(0x1300u, camera().Fpga(kResetControl));
}

TEST_F(Ar1820hsLines, TheTimestampIsLatchedThenReadAsHighAndLowWords) {
  // The high word is 0x12 and the low word 0x89ABCDEF. As both are nonzero and different, swapped
  // or dropped halves would give another number.
  const uint64_t ticks = 0x00000012'89ABCDEFull;
  camera().SetTimestampCounter(ticks);
  uint64_t value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetTimestamp(sal(), &value));
  EXPECT_EQ(ticks, value);
  const std::vector<uint32_t> latches = camera().FpgaWritesTo(14);
  // One latch has to serve both halves. With a second latch between the two reads, the low word
  // could wrap and the halves would come from different counts.
  ASSERT_EQ(1u, latches.size());
  EXPECT_NE(0u, latches[0] & 0x4);
}

// ---- header words ----

TEST_F(Ar1820hsLines, ImageUserDataGoesToHeaderWord24) {
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetImageUserData(sal(), 0xCAFE));
  // The order matters: register 36 takes the word's address first, then register 37 takes the data
  // for that address.
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{36, 24}, {37, 0xCAFE}}),
            camera().fpga_writes());
  EXPECT_EQ(0xCAFEu, sal()->definition.ImageUserData.value);
  EXPECT_EQ(24u, sal()->definition.UserHeaderAddr.value);
  EXPECT_EQ(0xCAFEu, sal()->definition.UserHeaderDat.value);
  // This call reports success without writing a register, so the count stays at the two writes
  // made above.
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetHeaderBlackLevelOffset(sal(), 77));
  EXPECT_EQ(2u, camera().fpga_writes().size());
}

// ---- device information ----

TEST_F(Ar1820hsLines, FirmwareVersionComesFromTheLogicOrTheController) {
  camera().SetFpga(1, 0x01000A03);
  camera().SetControllerVersion(0x00000207);
  struct Case {
    uint32_t selector;
    const char* text;
  };
  // Only the low 16 bits make the text, as two bytes in lower-case hex: 0x01000A03 gives 0a.03 and
  // the controller's 0x0207 gives 02.07.
  for (const Case& c : {Case{0, "0a.03"}, Case{1, "02.07"}}) {
    SCOPED_TRACE(c.selector);
    sal()->definition.DeviceFirmwareVersionSelector.value = c.selector;
    char text[16] = {};
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetDeviceFirmwareVersion(sal(), text, sizeof(text)));
    EXPECT_STREQ(c.text, text);
  }
  sal()->definition.DeviceFirmwareVersionSelector.value = 2;
  char text[16] = "untouched";
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED,
            SAL_AR1820HS_GetDeviceFirmwareVersion(sal(), text, sizeof(text)));
  EXPECT_STREQ("untouched", text);
}

TEST_F(Ar1820hsLines, TextsAreCutAndTerminatedWithinTheDestination) {
  camera().SetFpga(1, 0x0102);
  char text[8];
  std::memset(text, 'X', sizeof(text));
  // The full text would be 01.02. A size of 4 leaves three characters and the terminator, so
  // text[4] is the first byte outside the destination.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetDeviceFirmwareVersion(sal(), text, 4));
  EXPECT_STREQ("01.", text);
  EXPECT_EQ('X', text[4]) << "nothing written past the destination";

  cam_.SetDeviceVersion(0xBEEF);
  std::memset(text, 'X', sizeof(text));
  // 0xBEEF reads as beef in full; size 3 leaves room for two characters and the terminator.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetDeviceVersion(sal(), text, 3));
  EXPECT_STREQ("be", text);
  EXPECT_EQ('X', text[3]);
}

TEST_F(Ar1820hsLines, DeviceVersionIsTheWordAtByte286OfTheRecordReadFourBytesAtATime) {
  cam_.SetDeviceVersion(0x1234);
  cam_.relay().ClearLogs();
  char text[16] = {};
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetDeviceVersion(sal(), text, sizeof(text)));
  EXPECT_STREQ("1234", text);
  std::vector<fakehw::UsbSpiFlash::Op> reads;
  for (const auto& op : cam_.relay().ops()) {
    if (op.kind == fakehw::UsbSpiFlash::Op::kRead) reads.push_back(op);
  }
  // 108 reads of 4 bytes cover 432 bytes, from 0x50000 up to 0x501AF. Byte 286 is 4 * 71 + 2, so
  // the version sits in the last two bytes of the read at 0x5011C.
  ASSERT_EQ(108u, reads.size());
  for (uint32_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(0x50000u + 4 * i, reads[i].address) << i;
    EXPECT_EQ(4u, reads[i].length) << i;
  }
}

TEST_F(Ar1820hsLines, AFailedFlashReadStopsTheDeviceVersionAtThatWord) {
  cam_.SetDeviceVersion(0x1234);
  cam_.relay().ClearLogs();
  // Each read is a set-up and a data request: the tenth request is the
  // fifth word's data.
  cam_.relay().PlanFault(10, fakehw::UsbSpiFlash::Fault::kRefuse);
  char text[16] = "untouched";
  EXPECT_NE(GC_ERR_SUCCESS, SAL_AR1820HS_GetDeviceVersion(sal(), text, sizeof(text)));
  EXPECT_STREQ("untouched", text);
  // The refused request is the last one. A full record would take 108 * 2 = 216 requests, so the
  // reader neither retries nor goes on, and the text is not touched.
  EXPECT_EQ(10u, cam_.relay().requests().size());
}

// Two separate guards are tested, first the missing context and then the missing read handler. The
// context is put back in between, or the second call would stop at the first guard again.
TEST_F(Ar1820hsLines, FlashReadsNeedTheFlashContextAndItsRead) {
  uint32_t word = 0;
  MAL_Context* mal = sal()->MAL_context;
  sal()->MAL_context = nullptr;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_Flash_Read32(sal(), 0x50000, &word));
  sal()->MAL_context = mal;
  mal->handlers.Flash_Read = nullptr;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_Flash_Read32(sal(), 0x50000, &word));
  char text[8] = {};
  // The device version is read through the same flash path, so it passes on the same refusal.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_GetDeviceVersion(sal(), text, sizeof(text)));
}

TEST_F(Ar1820hsLines, TheDeviceIdIsAnEmptyText) {
  // The old content shows that the empty result is really written as a terminator. A size of 0
  // leaves no room for even that, which is why it is refused below.
  char text[8] = "junk";
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetDeviceID(sal(), text, sizeof(text)));
  EXPECT_STREQ("", text);
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_GetDeviceID(sal(), nullptr, 8));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_GetDeviceID(sal(), text, 0));
}

TEST_F(Ar1820hsLines, AUserIdOfUpTo32CharactersIsWrittenToTheEepromAndReadBack) {
  // 32 characters fill the EEPROM field completely, so no terminator is stored with them. The
  // reader has to add its own, and the X fill below would expose a missing one.
  const std::string id32(32, 'k');
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetDeviceUserID(sal(), id32.c_str(), id32.size() + 1));
  const std::vector<uint8_t> stored = camera().Eeprom(64, 32);
  EXPECT_EQ(id32, std::string(stored.begin(), stored.end()));
  char text[40];
  std::memset(text, 'X', sizeof(text));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetDeviceUserID(sal(), text, sizeof(text)));
  EXPECT_EQ(id32, std::string(text));
  // A smaller destination gets the id cut and terminated within it.
  std::memset(text, 'X', sizeof(text));
  // Size 8 gives seven characters and the terminator.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetDeviceUserID(sal(), text, 8));
  EXPECT_STREQ("kkkkkkk", text);
  EXPECT_EQ('X', text[8]);

  // One character more than the field holds is refused as a whole, not cut, and the id stored
  // before stays as it was.
  const std::string id33(33, 'z');
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            SAL_AR1820HS_SetDeviceUserID(sal(), id33.c_str(), id33.size() + 1));
  EXPECT_EQ(stored, camera().Eeprom(64, 32));
}

// No id is written in this test, so the getter meets the EEPROM's starting content and must turn
// it into an empty text rather than return those bytes.
TEST_F(Ar1820hsLines, AnErasedUserIdReadsAsAnEmptyText) {
  char text[40] = "junk";
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetDeviceUserID(sal(), text, sizeof(text)));
  EXPECT_STREQ("", text);
}

// ---- a camera that no longer answers ----

TEST_F(Ar1820hsLines, ARemovedCameraAnswersTheFailureOfItsFirstAccess) {
  camera().SetFpgaAnswers(false);
  uint32_t u = 0;
  uint64_t ticks = 0;
  char text[16] = "untouched";
  struct Case {
    const char* what;
    int32_t code;
  };
  const Case cases[] = {
      {"SetLineSelector", SAL_AR1820HS_SetLineSelector(sal(), 1)},
      {"SetLineMode", SAL_AR1820HS_SetLineMode(sal(), 1)},
      {"SetLineSource", SAL_AR1820HS_SetLineSource(sal(), 6)},
      {"GetLineStatusAll", SAL_AR1820HS_GetLineStatusAll(sal(), &u)},
      {"SetUserOutputValue", SAL_AR1820HS_SetUserOutputValue(sal(), 1)},
      {"SetTimestampResetSource", SAL_AR1820HS_SetTimestampResetSource(sal(), 19)},
      {"GetTimestamp", SAL_AR1820HS_GetTimestamp(sal(), &ticks)},
      {"SetImageUserData", SAL_AR1820HS_SetImageUserData(sal(), 5)},
      {"GetDeviceFirmwareVersion",
       SAL_AR1820HS_GetDeviceFirmwareVersion(sal(), text, sizeof(text))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(GC_ERR_SUCCESS, c.code);
    // GC_ERR_NOT_IMPLEMENTED would mean a missing handler, not a failed access, so it would hide
    // what really happened.
    EXPECT_NE(GC_ERR_NOT_IMPLEMENTED, c.code);
  }
  EXPECT_STREQ("untouched", text);
  // A setter stores its value only once the camera has taken it, so after a failure the definition
  // still holds the old one.
  EXPECT_EQ(0u, sal()->definition.LineSelector.value);
  EXPECT_EQ(0u, sal()->definition.ImageUserData.value);
  EXPECT_TRUE(camera().fpga_writes().empty());
}

TEST_F(Ar1820hsLines, WithoutRegisterAccessTheHandlersTouchNothing) {
  // Only the register write slot is removed, yet the getters below answer GC_ERR_NOT_IMPLEMENTED
  // as well: they need the complete register access before they start.
  cam_.ctx()->handlers.SetReg = nullptr;
  uint32_t u = 0;
  char text[16] = "untouched";
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_AR1820HS_SetLineMode(sal(), 1));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_AR1820HS_SetLineSource(sal(), 6));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_AR1820HS_GetLineStatusAll(sal(), &u));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_AR1820HS_GetDeviceUserID(sal(), text, sizeof(text)));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_AR1820HS_SetDeviceUserID(sal(), "id", 3));
  EXPECT_STREQ("untouched", text);
  EXPECT_TRUE(camera().fpga_writes().empty());
}

// No fixture is used because no camera is needed: the context must be tested before anything is
// read through it.
TEST(Ar1820hsLinesArguments, ANullContextOrOutputIsAnInvalidParameter) {
  uint32_t u = 0;
  uint64_t ticks = 0;
  char text[4] = {};
  // The remaining arguments are usable, so the null context alone has to cause each refusal.
  const int32_t codes[] = {
      SAL_AR1820HS_SetLineSelector(nullptr, 0),
      SAL_AR1820HS_GetLineSource(nullptr, &u),
      SAL_AR1820HS_SetUserOutputValue(nullptr, 0),
      SAL_AR1820HS_SetTimestampResetMode(nullptr, 0),
      SAL_AR1820HS_GetTimestamp(nullptr, &ticks),
      SAL_AR1820HS_SetHeaderBlackLevelOffset(nullptr, 0),
      SAL_AR1820HS_GetDeviceUserID(nullptr, text, sizeof(text)),
      SAL_AR1820HS_SetDeviceUserID(nullptr, "a", 2),
      SAL_AR1820HS_Flash_Read32(nullptr, 0, &u),
  };
  for (size_t i = 0; i < std::size(codes); ++i) {
    // The index names the failing call by its place in the list; 3, for example, is
    // SetTimestampResetMode.
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, codes[i]) << i;
  }
}

}  // namespace
}  // namespace test_sal_ar1820hs_lines_test
