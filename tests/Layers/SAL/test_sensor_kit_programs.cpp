// Sensor-register helpers (wide values, address windows, the register-hold
// bracket) and the register programs: the generator's checks of a program
// CSV and the walker that writes a generated program, all on the write log
// of the kit's sensor chip behind the context's sensor-register slots.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/Layers/SAL/sensor_kit_fixture_programs.gen.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/generator_cases.h"

namespace test_sensor_kit_programs_test {
namespace {

// The chip's write record (its name is also the chip's direct write).
using Write = struct fakehw::SensorChip::Write;

// The chip that the installed slots reach; set by ChipCamera on the test
// thread.
fakehw::SensorChip* g_chip = nullptr;

// Narrows the value to the chip's eight bits and turns a refused write into GC_ERR_IO, the code
// the failure tests expect the helpers to hand back unchanged. It reaches the chip through g_chip,
// so it may be called only while a ChipCamera is alive.
int32_t SetSensorRegisterToChip(SAL_Context*, uint32_t address, uint32_t value) {
  return g_chip->Write(address, static_cast<uint8_t>(value)) ? GC_ERR_SUCCESS : GC_ERR_IO;
}

int32_t GetSensorRegisterFromChip(SAL_Context*, uint32_t address, uint32_t* value) {
  uint8_t byte = 0;
  // On a failed read the output is left as it was, because the store comes after this return.
  if (!g_chip->Read(address, &byte)) return GC_ERR_IO;
  // Bits above the register's 8 show that the helpers keep only the low byte.
  *value = 0xAB00u | byte;
  return GC_ERR_SUCCESS;
}

// A sensor-layer context whose sensor-register slots reach a kit chip.
class ChipCamera {
 public:
  // Points the two register slots at the functions above and g_chip at this object's own chip. The
  // slots are plain functions without state of their own, so the global is how they find the chip;
  // the tests therefore keep one ChipCamera alive at a time, as a second one would take over the
  // pointer.
  ChipCamera() : chip_(fakehw::SensorChip::Options{}) {
    g_chip = &chip_;
    ctx()->handlers.SetSensorRegister = SetSensorRegisterToChip;
    ctx()->handlers.GetSensorRegister = GetSensorRegisterFromChip;
  }
  // Runs before the members are destroyed, so g_chip is already null when chip_ goes away and does
  // not dangle between two tests or two cases of a loop.
  ~ChipCamera() { g_chip = nullptr; }
  // A copy would hold a second chip while g_chip still pointed into the first object, so its
  // writes would land in the wrong log.
  ChipCamera(const ChipCamera&) = delete;
  ChipCamera& operator=(const ChipCamera&) = delete;

  SAL_Context* ctx() { return camera_.ctx(); }
  fakehw::SensorChip& chip() { return chip_; }
  // Gives the write log in the order the writes arrived. A write made to fail is not in it, which
  // lets the failure tests read from the log exactly how far a helper got.
  std::vector<Write> writes() const { return chip_.writes(); }

 private:
  sal_common_test::BoardCamera camera_;
  fakehw::SensorChip chip_;
};

// ---------------------------------------------------------------------------
// Wide values: low byte first into consecutive addresses.

TEST(SensorKitWide, WritesLowByteFirstIntoConsecutiveAddresses) {
  struct Case {
    uint32_t value;
    uint32_t bytes;
    std::vector<Write> writes;
  };
  // For 0x0A0B0C in three bytes the low byte 0x0C goes to 0x3000, 0x0B to 0x3001 and 0x0A to
  // 0x3002. The last case, 5 in two bytes, shows that a high byte of zero is still written, so an
  // old value in that register does not survive.
  const Case cases[] = {
      {0x7Fu, 1, {{0x3000, 0x7F}}},
      {0x1234u, 2, {{0x3000, 0x34}, {0x3001, 0x12}}},
      {0x0A0B0Cu, 3, {{0x3000, 0x0C}, {0x3001, 0x0B}, {0x3002, 0x0A}}},
      {0xDEADBEEFu, 4, {{0x3000, 0xEF}, {0x3001, 0xBE}, {0x3002, 0xAD}, {0x3003, 0xDE}}},
      {0x0005u, 2, {{0x3000, 0x05}, {0x3001, 0x00}}},
  };
  for (const Case& c : cases) {
    // A new camera for each case starts with an empty log, so the comparison below sees the writes
    // of this case alone.
    ChipCamera camera;
    EXPECT_EQ(GC_ERR_SUCCESS, SAL_Kit_WriteWide(camera.ctx(), 0x3000, c.value, c.bytes))
        << std::hex << c.value;
    EXPECT_EQ(c.writes, camera.writes()) << std::hex << c.value;
  }
}

TEST(SensorKitWide, ReadsLowByteFirstAndKeepsOnlyEachRegistersByte) {
  ChipCamera camera;
  // Three neighbouring registers make up the value: 0x78 + (0x56 << 8) + (0x34 << 16) = 0x345678.
  // The slot answers 0xAB78, 0xAB56 and 0xAB34, so a helper that did not mask each answer would
  // let 0xAB spill into the next byte up.
  camera.chip().SetReg(0x0204, 0x78);
  camera.chip().SetReg(0x0205, 0x56);
  camera.chip().SetReg(0x0206, 0x34);
  uint32_t value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_Kit_ReadWide(camera.ctx(), 0x0204, 3, &value));
  EXPECT_EQ(0x345678u, value);
  // The same masking on a single register: the slot answers 0xAB56 and the caller gets 0x56.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_Kit_ReadSensorRegister(camera.ctx(), 0x0205, &value));
  EXPECT_EQ(0x56u, value);
  // A wide value written then read comes back whole.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_Kit_WriteWide(camera.ctx(), 0x0300, 0xCAFE01u, 3));
  // The write put 0x01, 0xFE and 0xCA into 0x0300 to 0x0302; reading them back in the same order
  // proves that both directions agree on the byte order.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_Kit_ReadWide(camera.ctx(), 0x0300, 3, &value));
  EXPECT_EQ(0xCAFE01u, value);
}

// A sensor whose registers are sixteen bits wide.
int32_t GetSixteenBits(SAL_Context*, uint32_t address, uint32_t* value) {
  *value = 0xAB00u | address;
  return GC_ERR_SUCCESS;
}

// Both reads go through the same slot and differ in what they keep: for address 0x42 the slot
// answers 0xAB42, of which the byte read keeps 0x42 and the word read the whole.
TEST(SensorKitRegister, TheWordReadKeepsWhatTheByteReadCutsOff) {
  ChipCamera camera;
  // Replaces the slot the constructor installed, so the chip takes no part in this test.
  camera.ctx()->handlers.GetSensorRegister = GetSixteenBits;
  uint32_t byte = 0;
  uint32_t word = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_Kit_ReadSensorRegister(camera.ctx(), 0x42, &byte));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_Kit_ReadSensorWord(camera.ctx(), 0x42, &word));
  EXPECT_EQ(0x42u, byte);
  EXPECT_EQ(0xAB42u, word);
  // No slot, no context or no output: refused, nothing stored.
  word = 7;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_Kit_ReadSensorWord(nullptr, 0x42, &word));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_Kit_ReadSensorWord(camera.ctx(), 0x42, nullptr));
  // With a valid context and output but no slot the answer changes from an invalid parameter to
  // not implemented, so a caller can tell a wrong call from a sensor layer that lacks register
  // reads.
  camera.ctx()->handlers.GetSensorRegister = nullptr;
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_Kit_ReadSensorWord(camera.ctx(), 0x42, &word));
  EXPECT_EQ(7u, word);
}

// Checks that the byte count and the value are judged before the first byte goes out, so a refused
// wide write does not leave a half-written value in the sensor.
TEST(SensorKitWide, RefusesBeforeAnyWrite) {
  struct Case {
    const char* label;
    uint32_t value;
    uint32_t bytes;
    int32_t code;
  };
  // Counts run from 1 to 4, and a count outside that is a parameter error. A good count with a
  // value too big for it is a value error: 0x1FF needs nine bits where one byte gives eight. The
  // value 1 with five bytes would fit, so there the count alone is at fault.
  const Case cases[] = {
      {"no bytes", 0, 0, GC_ERR_INVALID_PARAMETER},
      {"five bytes", 1, 5, GC_ERR_INVALID_PARAMETER},
      {"nine bits in one byte", 0x1FF, 1, GC_ERR_INVALID_VALUE},
      {"17 bits in two bytes", 0x10000, 2, GC_ERR_INVALID_VALUE},
  };
  for (const Case& c : cases) {
    ChipCamera camera;
    EXPECT_EQ(c.code, SAL_Kit_WriteWide(camera.ctx(), 0x3000, c.value, c.bytes)) << c.label;
    EXPECT_TRUE(camera.writes().empty()) << c.label;
  }
  uint32_t value = 0;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_Kit_WriteWide(nullptr, 0x3000, 1, 1));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_Kit_ReadWide(nullptr, 0x3000, 1, &value));
  ChipCamera camera;
  // Here the context is valid and the slot is filled, so the null output is the only reason left
  // for the refusal.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_Kit_ReadWide(camera.ctx(), 0x3000, 2, nullptr));
}

TEST(SensorKitWide, FailedByteEndsTheValueWithItsCode) {
  ChipCamera camera;
  // 0x112233 goes out as 0x33 to 0x3000, then 0x22 to 0x3001, then 0x11 to 0x3002. Failing the
  // middle one shows both that the earlier byte stays written, as there is no rollback, and that
  // the later one is not tried.
  camera.chip().FailNextWrite(0x3001);
  EXPECT_EQ(GC_ERR_IO, SAL_Kit_WriteWide(camera.ctx(), 0x3000, 0x112233u, 3));
  // The low byte went out, nothing after the failure did.
  EXPECT_EQ((std::vector<Write>{{0x3000, 0x33}}), camera.writes());
}

TEST(SensorKitWide, EmptySlotsAnswerNotImplemented) {
  ChipCamera camera;
  // Clears the slots after the constructor filled them. The count and value used below are valid,
  // so the missing slot is what decides the answer.
  camera.ctx()->handlers.SetSensorRegister = nullptr;
  camera.ctx()->handlers.GetSensorRegister = nullptr;
  uint32_t value = 0x55;
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_Kit_WriteWide(camera.ctx(), 0x3000, 0x1234, 2));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_Kit_ReadWide(camera.ctx(), 0x3000, 2, &value));
  // The start value 0x55 is still there: a refused read must not store a zero or a partly built
  // value.
  EXPECT_EQ(0x55u, value);
  EXPECT_TRUE(camera.writes().empty());
}

// ---------------------------------------------------------------------------
// Address windows.

TEST(SensorKitWindows, AcceptsOnlyAddressesInsideAWindow) {
  // Two windows as the IMX5xx sensors have them, and two that touch.
  const SAL_KitWindow windows[] = {{0x0200, 0x0DFF}, {0x0F00, 0x1EFF}};
  // The second window starts right after the first ends, so a two-byte value at 0x1F has its low
  // byte in one and its high byte at 0x20 in the other.
  const SAL_KitWindow touching[] = {{0x10, 0x1F}, {0x20, 0x2F}};
  struct Case {
    uint32_t address;
    uint32_t bytes;
    bool inside;
  };
  // Both ends of a window belong to it, and every register of a value must lie in a window. Two
  // bytes at 0x0DFE reach 0x0DFF and pass; two bytes at 0x0DFF reach 0x0E00, in the gap before
  // 0x0F00, and fail. A count of zero is refused even at an address that is inside.
  const Case cases[] = {
      {0x0200, 1, true},  {0x01FF, 1, false}, {0x0DFF, 1, true},
      {0x0E00, 1, false}, {0x0F00, 1, true},  {0x1EFF, 1, true},
      {0x1F00, 1, false}, {0x0DFE, 2, true},  {0x0DFF, 2, false},  // the high byte falls outside
      {0x1EFE, 2, true},  {0x0300, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.inside, SAL_Kit_InWindows(windows, std::size(windows), c.address, c.bytes))
        << std::hex << c.address << " x" << c.bytes;
  }
  // Accepted, so the check goes register by register and does not ask that one window hold the
  // whole value. The next line fails because its second byte would be 0x30, beyond both windows.
  EXPECT_TRUE(SAL_Kit_InWindows(touching, 2, 0x1F, 2));
  EXPECT_FALSE(SAL_Kit_InWindows(touching, 2, 0x2F, 2));
  // Without windows no address is inside; an empty list does not mean that everything is allowed.
  EXPECT_FALSE(SAL_Kit_InWindows(nullptr, 0, 0x300));
  // The last address of the address space does not wrap round.
  const SAL_KitWindow all[] = {{0, 0xFFFFFFFFu}};
  // In 32 bits, address plus count would be 0xFFFFFFFF + 1 = 0, so a check that compares such an
  // end with the window's would wrongly refuse this address.
  EXPECT_TRUE(SAL_Kit_InWindows(all, 1, 0xFFFFFFFFu, 1));
}

// ---------------------------------------------------------------------------
// Register-hold bracket.

constexpr uint32_t kHold = 0x0234;

// The hold is opened by writing 1 to its register and closed by writing 0. With keep_register_hold
// set the closing write is left out, whether the body succeeded or not, and the hold stays open
// after the call.
TEST(SensorKitHold, BracketsTheBodyAndHonoursKeepRegisterHold) {
  struct Case {
    const char* label;
    uint32_t keep;
    int32_t body_result;
    std::vector<Write> writes;
  };
  const Case cases[] = {
      {"closed after success", 0, GC_ERR_SUCCESS, {{kHold, 1}, {0x3000, 7}, {kHold, 0}}},
      {"kept open after success", 1, GC_ERR_SUCCESS, {{kHold, 1}, {0x3000, 7}}},
      {"closed after a failure", 0, GC_ERR_TIMEOUT, {{kHold, 1}, {0x3000, 7}, {kHold, 0}}},
      {"kept open after a failure", 1, GC_ERR_TIMEOUT, {{kHold, 1}, {0x3000, 7}}},
  };
  for (const Case& c : cases) {
    ChipCamera camera;
    camera.ctx()->keep_register_hold = c.keep;
    int body_runs = 0;
    // The body is a callable that returns a result code, which the bracket passes on. It runs
    // once, between the opening and the closing write.
    const int32_t result = SAL_Kit_WithHold(camera.ctx(), kHold, [&] {
      ++body_runs;
      // Reads the chip from inside the body, so it proves that the opening write has reached the
      // sensor before the body starts; the log alone shows just the order of the writes.
      EXPECT_EQ(1, camera.chip().Reg(kHold)) << c.label << ": the body runs inside the hold";
      // The write's own result is not used: the body answers with the code of the case, so the
      // success and failure cases have the same writes and differ in the code alone.
      SAL_Kit_WriteSensorRegister(camera.ctx(), 0x3000, 7);
      return c.body_result;
    });
    EXPECT_EQ(c.body_result, result) << c.label;
    EXPECT_EQ(1, body_runs) << c.label;
    EXPECT_EQ(c.writes, camera.writes()) << c.label;
  }
}

TEST(SensorKitHold, FirstErrorWinsAndAFailedOpenSkipsTheBody) {
  {
    // A failed open: its code, no body and no close.
    ChipCamera camera;
    int body_runs = 0;
    // Arms one failure for the hold register before the call, so it hits the opening write.
    camera.chip().FailNextWrite(kHold, 1);
    const int32_t result = SAL_Kit_WithHold(camera.ctx(), kHold, [&] {
      ++body_runs;
      return GC_ERR_SUCCESS;
    });
    EXPECT_EQ(GC_ERR_IO, result) << "a failed open";
    EXPECT_EQ(0, body_runs);
    // Neither a body write nor a closing 0 is logged: a hold that did not open must not be closed.
    EXPECT_TRUE(camera.writes().empty());
  }
  {
    // The body fails and so does the close: the body's code comes back.
    ChipCamera camera;
    const int32_t result = SAL_Kit_WithHold(camera.ctx(), kHold, [&] {
      // The failure is armed inside the body because the open writes the same register: armed
      // before the call, it would hit the open and the body would not run.
      camera.chip().FailNextWrite(kHold, 1);
      return GC_ERR_TIMEOUT;
    });
    EXPECT_EQ(GC_ERR_TIMEOUT, result) << "the body's failure, not the close's";
    // The close was tried once: a second try would have logged the 0.
    EXPECT_EQ((std::vector<Write>{{kHold, 1}}), camera.writes());
  }
  {
    ChipCamera camera;
    const int32_t result = SAL_Kit_WithHold(camera.ctx(), kHold, [&] {
      camera.chip().FailNextWrite(kHold, 1);
      return GC_ERR_SUCCESS;
    });
    // With no earlier error to report, the failure of the close becomes the result. A caller must
    // learn of it, since the sensor may still be holding its registers.
    EXPECT_EQ(GC_ERR_IO, result) << "a failed close after a good body";
  }
  // Without a context there is nothing to write through, so the call is refused even though the
  // body itself would succeed.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            SAL_Kit_WithHold(nullptr, kHold, [] { return GC_ERR_SUCCESS; }));
}

// ---------------------------------------------------------------------------
// Generated programs and the walker.

TEST(SensorKitProgram, GeneratedFixtureKeepsRowsKeysAndPartialList) {
  // The row count is what the table holds and the declared total is what the keys promise. Key 3
  // declares five rows and gives three, and those two missing rows are the difference between 12
  // and 10.
  const SAL_KitProgram& mode = KitFixture_ModeProgram;
  EXPECT_STREQ("KitFixture_ModeProgram", mode.name);
  EXPECT_EQ(10u, mode.row_count);
  EXPECT_EQ(3u, mode.column_count);
  EXPECT_EQ(12u, mode.declared_total);
  // The lookup goes by the key's number and not by its position in the key table, so the numbers
  // may have gaps; key 2 is such a gap and gives null below.
  const SAL_KitProgramKey* key3 = SAL_Kit_FindProgramKey(&mode, 3);
  // Must be fatal, as the lines below read through the pointer.
  ASSERT_NE(nullptr, key3);
  EXPECT_EQ(5u, key3->declared_rows);
  EXPECT_EQ(3u, key3->rows);
  EXPECT_EQ(1, key3->partial);
  EXPECT_EQ(1, SAL_Kit_FindProgramKey(&mode, 0)->sorted);
  EXPECT_EQ(nullptr, SAL_Kit_FindProgramKey(&mode, 2));

  const SAL_KitProgramList& list = sensor_kit_fixture_programs;
  ASSERT_EQ(2u, list.program_count);
  // Compares addresses and not contents: the list has to refer to the very program objects that
  // callers name directly.
  EXPECT_EQ(&KitFixture_ModeProgram, list.programs[0]);
  EXPECT_EQ(&KitFixture_PlainProgram, list.programs[1]);
  // The partial list repeats key 3's figures in one place, so incomplete programs can be found
  // without searching the keys of each program.
  ASSERT_EQ(1u, list.partial_count);
  EXPECT_STREQ("KitFixture_ModeProgram", list.partial[0].program);
  EXPECT_EQ(3u, list.partial[0].key);
  EXPECT_EQ(3u, list.partial[0].rows);
  EXPECT_EQ(5u, list.partial[0].declared_rows);
}

TEST(SensorKitProgram, WalksTheRowsOfOneKeyInTableOrderWithTheColumnsValues) {
  struct Case {
    uint32_t key;
    uint32_t column;
    std::vector<Write> writes;
  };
  // The column picks one value from each row while the addresses stay the same: for key 0, 0x0204
  // gets 0x10 from column 0 and 0x30 from column 2. Key 3 ends with 0x3003 after 0x3041, so the
  // walk does not sort. Key 7 is declared without rows and succeeds with no writes, unlike an
  // unknown key, which is refused.
  const Case cases[] = {
      {0, 0, {{0x0200, 0x01}, {0x0204, 0x10}, {0x0205, 0x00}, {0x02A9, 0x0C}}},
      {0, 2, {{0x0200, 0x01}, {0x0204, 0x30}, {0x0205, 0x01}, {0x02A9, 0x0C}}},
      // Key 1's rows stand apart in the table; they go out in table order.
      {1, 1, {{0x3022, 0x01}, {0x3023, 0x00}, {0x3024, 0x7F}}},
      // The partial key writes the rows the data gives.
      {3, 2, {{0x3040, 0x13}, {0x3041, 0x23}, {0x3003, 0xC0}}},
      {7, 0, {}},
  };
  for (const Case& c : cases) {
    ChipCamera camera;
    EXPECT_EQ(GC_ERR_SUCCESS,
              SAL_Kit_RunProgram(camera.ctx(), &KitFixture_ModeProgram, c.key, c.column))
        << "key " << c.key << " column " << c.column;
    EXPECT_EQ(c.writes, camera.writes()) << "key " << c.key << " column " << c.column;
  }
}

// Runs each faulty request through both the plain and the held walker, which must answer with the
// same code.
TEST(SensorKitProgram, RefusesBeforeAnyWrite) {
  struct Case {
    const char* label;
    const SAL_KitProgram* program;
    uint32_t key;
    uint32_t column;
    bool clear_slot;
    int32_t code;
  };
  // The program has three columns, so 3 is the first index out of range. The empty slot is tried
  // with key 7, which has no rows: the slot is checked up front and not first when a row is to be
  // written.
  const Case cases[] = {
      {"no program", nullptr, 0, 0, false, GC_ERR_INVALID_PARAMETER},
      {"key the program lacks", &KitFixture_ModeProgram, 2, 0, false, GC_ERR_INVALID_VALUE},
      {"column beyond the program's", &KitFixture_ModeProgram, 0, 3, false, GC_ERR_INVALID_VALUE},
      {"empty slot", &KitFixture_ModeProgram, 7, 0, true, GC_ERR_NOT_IMPLEMENTED},
  };
  for (const Case& c : cases) {
    ChipCamera camera;
    if (c.clear_slot) camera.ctx()->handlers.SetSensorRegister = nullptr;
    EXPECT_EQ(c.code, SAL_Kit_RunProgram(camera.ctx(), c.program, c.key, c.column)) << c.label;
    // The held walker has to check the request before it opens the hold; otherwise the log would
    // contain the opening write to kHold, and a refused program would have touched the sensor.
    EXPECT_EQ(c.code, SAL_Kit_RunProgramHeld(camera.ctx(), c.program, c.key, c.column, kHold))
        << c.label << " (held)";
    EXPECT_TRUE(camera.writes().empty()) << c.label;
  }
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_Kit_RunProgram(nullptr, &KitFixture_PlainProgram, 0, 0));
}

TEST(SensorKitProgram, FailedRowEndsTheWalkAndClosesTheHold) {
  struct Case {
    const char* label;
    uint32_t hold;
    uint32_t keep;
    std::vector<Write> writes;
  };
  // The plain program writes 0x0300, 0x0214, 0x0216, 0x0217, 0x0200; the
  // write of 0x0216 fails.
  const Case cases[] = {
      {"without a hold", SAL_KIT_NO_HOLD, 0, {{0x0300, 0x02}, {0x0214, 0x01}}},
      {"inside the hold", kHold, 0, {{kHold, 1}, {0x0300, 0x02}, {0x0214, 0x01}, {kHold, 0}}},
      {"inside a kept hold", kHold, 1, {{kHold, 1}, {0x0300, 0x02}, {0x0214, 0x01}}},
  };
  for (const Case& c : cases) {
    ChipCamera camera;
    camera.ctx()->keep_register_hold = c.keep;
    // Hits the third of the five rows, so there are rows before and after the failure and the log
    // shows where the walk stopped.
    camera.chip().FailNextWrite(0x0216);
    // The row's own code comes back even where the closing write succeeds after it. The walk goes
    // through the same kind of bracket as the hold tests: the close follows the failure unless the
    // hold is to be kept.
    EXPECT_EQ(GC_ERR_IO,
              SAL_Kit_RunProgramHeld(camera.ctx(), &KitFixture_PlainProgram, 0, 0, c.hold))
        << c.label;
    EXPECT_EQ(c.writes, camera.writes()) << c.label;
  }
}

TEST(SensorKitProgram, HeldWalkWritesTheWholeProgramBetweenHoldWrites) {
  ChipCamera camera;
  EXPECT_EQ(GC_ERR_SUCCESS,
            SAL_Kit_RunProgramHeld(camera.ctx(), &KitFixture_PlainProgram, 0, 0, kHold));
  // All five rows stand between the two hold writes in table order, with 0x0200 last although it
  // is the lowest address. keep_register_hold is left as the context was built, which gives the
  // closing write.
  const std::vector<Write> expected = {{kHold, 1},     {0x0300, 0x02}, {0x0214, 0x01},
                                       {0x0216, 0x03}, {0x0217, 0xE6}, {0x0200, 0x00},
                                       {kHold, 0}};
  EXPECT_EQ(expected, camera.writes());
}

// ---------------------------------------------------------------------------
// Init rows: the generated nine-word table and the same walker.

TEST(SensorKitInitRows, GeneratedTableKeepsTheRowsInTableOrder) {
  ASSERT_EQ(6u, std::size(KitFixture_InitRows));
  // The count is the table's size in bytes divided by the size of a row, rounded down. A row is
  // nine 32-bit words, 36 bytes, so six rows take 216 bytes; 215 bytes hold five whole rows and 35
  // bytes hold none.
  EXPECT_EQ(6u, SAL_Kit_InitRowCount(sizeof(KitFixture_InitRows)));
  EXPECT_EQ(5u, SAL_Kit_InitRowCount(sizeof(KitFixture_InitRows) - 1));
  EXPECT_EQ(0u, SAL_Kit_InitRowCount(35));
  // The fifth row checks each kind of field: the two selectors, the address, and the first and
  // last of the six values.
  const SAL_RegisterInitRow& row = KitFixture_InitRows[4];
  EXPECT_EQ(2u, row.bit_depth_class);
  EXPECT_EQ(7u, row.mode_number);
  EXPECT_EQ(0x05u, row.address);
  EXPECT_EQ(0x50u, row.values[0]);
  EXPECT_EQ(0x55u, row.values[5]);
  // Init-row tables are not listed as programs.
  EXPECT_EQ(2u, sensor_kit_fixture_programs.program_count);
}

TEST(SensorKitInitRows, WritesTheRowsOfTheDepthAndModeWithTheColumnsValue) {
  struct Case {
    uint32_t depth;
    uint32_t mode;
    uint32_t column;
    std::vector<Write> writes;
  };
  // The low digit of each value in this table is its column, so the log shows which column was
  // read: address 0x01 gives 0x10 for column 0 and 0x15 for column 5. A row is written when its
  // depth and its mode each equal the one asked for or hold the wildcard 1001.
  const Case cases[] = {
      // The 1001 rows always; depth 0's row; no mode-7 rows in mode 0.
      {0, 0, 0, {{0x01, 0x10}, {0x02, 0x20}, {0x7F, 0xF0}}},
      // Mode 7 adds its wildcard-depth row and, at depth 2, its own.
      {2, 7, 5, {{0x01, 0x15}, {0x03, 0x35}, {0x04, 0x45}, {0x05, 0x55}, {0x7F, 0xF5}}},
      {1, 7, 3, {{0x01, 0x13}, {0x03, 0x33}, {0x7F, 0xF3}}},
      // A key of 1001 asked for is an ordinary key: only the wildcard rows.
      {1001, 1001, 2, {{0x01, 0x12}, {0x7F, 0xF2}}},
  };
  for (const Case& c : cases) {
    ChipCamera camera;
    EXPECT_EQ(GC_ERR_SUCCESS,
              SAL_Kit_RunInitRows(camera.ctx(), KitFixture_InitRows, std::size(KitFixture_InitRows),
                                  c.depth, c.mode, c.column))
        << "depth " << c.depth << " mode " << c.mode;
    EXPECT_EQ(c.writes, camera.writes()) << "depth " << c.depth << " mode " << c.mode;
  }
}

// The first part covers requests refused before a write, with one empty but valid request beside
// them; the second part covers a write that fails midway.
TEST(SensorKitInitRows, RefusesBeforeAnyWriteAndStopsAtTheFirstFailure) {
  struct Case {
    const char* label;
    const SAL_RegisterInitRow* rows;
    uint32_t count;
    uint32_t column;
    bool clear_slot;
    int32_t code;
  };
  // A null table is an error only if rows are claimed for it; with a count of zero there is
  // nothing to read and the call succeeds. Six value columns make 5 the last valid index.
  const Case cases[] = {
      {"no rows with a count", nullptr, 3, 0, false, GC_ERR_INVALID_PARAMETER},
      {"column beyond the six", KitFixture_InitRows, 6, 6, false, GC_ERR_INVALID_VALUE},
      {"empty slot", KitFixture_InitRows, 6, 0, true, GC_ERR_NOT_IMPLEMENTED},
      {"no rows and no count", nullptr, 0, 0, false, GC_ERR_SUCCESS},
  };
  for (const Case& c : cases) {
    ChipCamera camera;
    if (c.clear_slot) camera.ctx()->handlers.SetSensorRegister = nullptr;
    // Depth 0 and mode 0 select rows that really exist in the table, so an empty log for a faulty
    // request comes from the refusal and not from a lack of matching rows.
    EXPECT_EQ(c.code, SAL_Kit_RunInitRows(camera.ctx(), c.rows, c.count, 0, 0, c.column))
        << c.label;
    EXPECT_TRUE(camera.writes().empty()) << c.label;
  }
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_Kit_RunInitRows(nullptr, KitFixture_InitRows, 6, 0, 0, 0));

  ChipCamera camera;
  camera.chip().FailNextWrite(0x03);
  // Depth 2 and mode 7 select the addresses 0x01, 0x03, 0x04, 0x05 and 0x7F. The first gets 0x11
  // from column 1, the second fails, and the other three are not tried.
  EXPECT_EQ(GC_ERR_IO, SAL_Kit_RunInitRows(camera.ctx(), KitFixture_InitRows, 6, 2, 7, 1));
  EXPECT_EQ((std::vector<Write>{{0x01, 0x11}}), camera.writes());
}

// A program of 16- or 32-bit values writes each row's whole word.
std::vector<std::pair<uint32_t, uint32_t>> g_words;

// Keeps address and value at their full 32 bits in g_words, which the chip slot could not do, as
// it cuts each value to a byte.
int32_t RecordWord(SAL_Context*, uint32_t address, uint32_t value) {
  g_words.emplace_back(address, value);
  return GC_ERR_SUCCESS;
}

TEST(SensorKitProgram, AWideProgramWritesWholeWords) {
  // Each row is a key and an address. The addresses of key 0 descend, 15 before 14, so the log at
  // the end also shows that the walk keeps table order.
  const SAL_KitProgramRow rows[] = {{0, 15}, {0, 14}, {1, 4095}};
  // The words lie row by row with two columns each, so the word of a row and column is at row * 2
  // + column. Row 1, column 1 is index 3, which is 0x1DC0.
  const uint32_t words[] = {0x7CC7, 0x7CC8, 0x1DDC, 0x1DC0, 0x80140020u, 0xFFFFFFFFu};
  const SAL_KitProgramKey keys[] = {{0, 2, 2, 0, 0}, {1, 1, 1, 0, 0}};
  // Filled by position, in the order the generator emits: name, rows and their count, byte values,
  // column count, keys and their count, declared total, value width, words. The byte values are
  // null because a program of this width keeps its values in the words.
  const SAL_KitProgram wide = {"Wide", rows, 3, nullptr, 2, keys, 2, 3, 32, words};
  EXPECT_EQ(0x1DC0u, SAL_Kit_ProgramWord(&wide, 1, 1));
  EXPECT_EQ(0x7CC8u, SAL_Kit_ProgramWord(&wide, 0, 1));
  // A byte program answers its bytes.
  const SAL_KitProgram& bytes = KitFixture_PlainProgram;
  EXPECT_EQ(8u, bytes.value_bits);
  for (uint32_t row = 0; row < bytes.row_count; ++row) {
    for (uint32_t column = 0; column < bytes.column_count; ++column) {
      // Reading a byte program through the word function must give the same answer as the byte
      // function in each cell, so code that handles both widths can use the word function
      // throughout.
      EXPECT_EQ(SAL_Kit_ProgramValue(&bytes, row, column), SAL_Kit_ProgramWord(&bytes, row, column))
          << row << "," << column;
    }
  }

  // Uses the bare board camera with its own recording slot, because the chip behind ChipCamera has
  // eight-bit registers.
  sal_common_test::BoardCamera camera;
  camera.ctx()->handlers.SetSensorRegister = RecordWord;
  // g_words is a global and outlives a test run, so it is emptied before the first walk; a repeat
  // in the same process would otherwise find old entries.
  g_words.clear();
  // Key 0 with column 1 and then key 1 with column 0 append to the same log, so the comparison
  // below covers both walks and their order.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_Kit_RunProgram(camera.ctx(), &wide, 0, 1));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_Kit_RunProgram(camera.ctx(), &wide, 1, 0));
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{
                {15, 0x7CC8}, {14, 0x1DC0}, {4095, 0x80140020u}}),
            g_words);
}

// ---------------------------------------------------------------------------
// The generator's checks of a program CSV.

// A valid program: three keys (one sorted, one partial), two value columns.
const char kValidProgram[] =
    "# A small program for the generator's checks.\n"
    "#! program Check_Program\n"
    "#! key 0 rows 3 sorted\n"
    "#! key 1 rows 2\n"
    "#! key 4 rows 3 partial\n"
    "#! total 8\n"
    "#! window 0x0200 0x0FFF\n"
    "key,address,10bit,12bit\n"
    "0,0x0200,0x01,0x02\n"
    "0,0x0201,0x03,0x04\n"
    "0,0x0203,0x05,0x06\n"
    "1,0x0300,0x07,0x08\n"
    "1,0x0301,9,10\n"
    "4,0x0400,0x0B,0x0C\n";

// Replaces the first match and leaves later ones alone, so the pattern must be long enough to hit
// the intended line. A pattern that is not found fails the test: the valid text would otherwise be
// run unchanged and the case would test nothing.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << "the valid program lacks: " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Gives each test its own batch of generator runs. A test adds its cases, starts them with one Run
// call and then reads the outcomes, which stand in the order the cases were added.
kvtest::GeneratorCases Cases() {
  return kvtest::GeneratorCases(KV_SENSOR_PROGRAM_PYTHON, KV_SENSOR_PROGRAM_GENERATOR,
                                "sensor_programs_gen");
}

TEST(SensorKitProgramGenerator, RefusesBrokenProgramsNamingFileRowAndFault) {
  struct Case {
    const char* label;
    std::string from;
    std::string to;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a row too many for its key", "1,0x0301,9,10\n", "1,0x0301,9,10\n1,0x0302,1,1\n",
       "line 14: key 1 holds more than its declared 2 rows"},
      {"a key count off", "#! key 1 rows 2\n", "#! key 1 rows 3\n",
       "line 4: key 1 holds 2 rows, declared 3"},
      {"total off", "#! total 8\n", "#! total 9\n", "total 9 rows, but the keys declare 8"},
      {"unsorted addresses in a sorted key", "0,0x0203,", "0,0x0201,",
       "line 11: key 0 is sorted but address 0x0201 does not ascend"},
      {"a cell missing", "1,0x0300,0x07,0x08\n", "1,0x0300,0x07\n", "line 12: 3 cells, expected 4"},
      {"a cell too many", "1,0x0300,0x07,0x08\n", "1,0x0300,0x07,0x08,0x09\n",
       "line 12: 5 cells, expected 4"},
      {"a partial key with more rows than declared", "4,0x0400,0x0B,0x0C\n",
       "4,0x0400,0x0B,0x0C\n4,0x0401,0,0\n4,0x0402,0,0\n4,0x0403,0,0\n",
       "line 17: key 4 holds more than its declared 3 rows"},
      {"a partial key holding every row", "4,0x0400,0x0B,0x0C\n",
       "4,0x0400,0x0B,0x0C\n4,0x0401,0,0\n4,0x0402,0,0\n",
       "line 5: key 4 is partial but holds all 3 declared rows"},
      {"an undeclared key", "1,0x0301,9,10\n", "2,0x0301,9,10\n", "line 13: key 2 is not declared"},
      {"an address outside the windows", "0,0x0200,", "0,0x01FF,",
       "line 9: address 0x01FF outside the declared windows"},
      {"an address beyond 16 bits", "1,0x0300,", "1,0x10300,", "line 12: address 0x10300 outside"},
      {"an address that is no number", "1,0x0300,", "1,0x03G0,",
       "line 12: address '0x03G0' is not a number"},
      {"a value beyond 8 bits", "9,10\n", "9,0x100\n", "line 13: value of 12bit 0x100 outside"},
      {"a wrong header", "key,address,10bit", "key,addr,10bit",
       "line 8: header must be key,address"},
      {"no program name", "#! program Check_Program\n", "", "no '#! program' name"},
  };
  kvtest::GeneratorCases runs = Cases();
  std::vector<std::string> files;
  for (const Case& c : cases) {
    kvtest::GeneratorCases::Case& run = runs.Add();
    // The path is kept as well as passed on, because the check after the run looks for it in front
    // of the message.
    files.push_back(run.File("program.csv", Replaced(kValidProgram, c.from, c.to)));
    run.Arguments({files.back(), run.Path("programs.gen.h")});
  }
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  // Must be fatal: the loop below uses one index for the cases, the outcomes and the runs.
  ASSERT_EQ(cases.size(), outcomes.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    kvtest::ExpectRefused(outcomes[i], cases[i].message, cases[i].label);
    // The message names the file it refuses.
    EXPECT_NE(std::string::npos, outcomes[i].errors.find(files[i] + ": ")) << cases[i].label;
    // A refused run must leave no header behind, or a later build step could pick up a table from
    // a faulty program.
    EXPECT_FALSE(std::filesystem::exists(runs[i].Path("programs.gen.h"))) << cases[i].label;
  }
}

TEST(SensorKitProgramGenerator, AcceptsAPartialKeyAndListsIt) {
  kvtest::GeneratorCases runs = Cases();
  kvtest::GeneratorCases::Case& listed = runs.Add();
  const std::string file = listed.File("program.csv", kValidProgram);
  // The input comes before the output, and the output's file name matters: the arrays for the
  // whole file take their names from it, here check_programs.
  listed.Arguments({"--list-partial", file, listed.Path("check_programs.gen.h")});
  // The same program without the listing option, to show that a partial key is accepted either
  // way. The reference listed is used again after this second Add, so the batch must keep earlier
  // cases in place.
  kvtest::GeneratorCases::Case& quiet = runs.Add();
  quiet.Arguments({quiet.File("program.csv", kValidProgram), quiet.Path("check_programs.gen.h")});
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  ASSERT_EQ(2u, outcomes.size());

  ASSERT_EQ(0, outcomes[0].status) << outcomes[0].errors;
  // Key 4 declares three rows and gives one. The line names the file without its directory, so it
  // does not depend on where the test runs.
  EXPECT_EQ("program.csv: Check_Program key 4: 1 of 3 rows given\n", outcomes[0].printed);
  std::ifstream in(listed.Path("check_programs.gen.h"));
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  // The entry holds program, key, rows given and rows declared, in that order: key 4 with 1 of 3.
  // Exchanging the last two would still compile, so the text is compared.
  EXPECT_NE(std::string::npos,
            header.find("static const SAL_KitPartialKey check_programs_partial[1] = {\n"
                        "    {\"Check_Program\", 4u, 1u, 3u},\n"))
      << header;
  // A row is emitted as its key and address, apart from its values. The next check shows that 9
  // and 10, written in decimal in the CSV, come out as hexadecimal bytes.
  EXPECT_NE(std::string::npos, header.find("{1u, 0x0301u},")) << header;
  EXPECT_NE(std::string::npos, header.find("0x09, 0x0A,")) << header;

  ASSERT_EQ(0, outcomes[1].status) << outcomes[1].errors;
  EXPECT_EQ("", outcomes[1].printed) << "the listing is printed only when asked for";
}

// "value_bits 16" and "value_bits 32" give a program 16- and 32-bit values,
// kept as words; the program records its width.
TEST(SensorKitProgramGenerator, WideProgramsKeepTheirValuesAsWords) {
  struct Case {
    const char* label;
    const char* bits;
    std::string last_value;  // in place of the 0x0C of key 4's row
    std::string refused;     // empty: accepted
    std::string words;       // in the header when accepted
  };
  // Each width is tried with its largest value and with one more. The array has 12 words, six rows
  // of two columns, and the number of hex digits follows the width: four for 16 bits, eight for
  // 32.
  const std::vector<Case> cases = {
      {"16 bits", "16", "0xFFFF", "",
       "static const uint32_t Check_Program_words[12] = {\n    0x0001u, 0x0002u,\n"},
      {"beyond 16 bits", "16", "0x10000", "line 15: value of 12bit 0x10000 outside 0..0xFFFF", ""},
      {"32 bits", "32", "0xFFFFFFFF", "", "    0x0000000Bu, 0xFFFFFFFFu,\n"},
      {"beyond 32 bits", "32", "0x100000000",
       "line 15: value of 12bit 0x100000000 outside 0..0xFFFFFFFF", ""},
  };
  kvtest::GeneratorCases runs = Cases();
  for (const Case& c : cases) {
    std::string text = Replaced(kValidProgram, "#! total 8\n",
                                std::string("#! total 8\n#! value_bits ") + c.bits + "\n");
    text = Replaced(text, "4,0x0400,0x0B,0x0C\n", "4,0x0400,0x0B," + c.last_value + "\n");
    kvtest::GeneratorCases::Case& run = runs.Add();
    run.Arguments({run.File("program.csv", text), run.Path("wide.gen.h")});
  }
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  ASSERT_EQ(cases.size(), outcomes.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (!c.refused.empty()) {
      kvtest::ExpectRefused(outcomes[i], c.refused, c.label);
      // A refused case has no header to read, so the checks below are for accepted cases alone.
      continue;
    }
    ASSERT_EQ(0, outcomes[i].status) << c.label << ": " << outcomes[i].errors;
    std::ifstream in(runs[i].Path("wide.gen.h"));
    std::stringstream text;
    text << in.rdbuf();
    const std::string header = text.str();
    EXPECT_NE(std::string::npos, header.find(c.words)) << c.label << header;
    // A wide program must not carry a byte array as well; its place in the program record is the
    // nullptr checked below.
    EXPECT_EQ(std::string::npos, header.find("Check_Program_values")) << c.label;
    // Checks the positions of the record: 6 rows given, no byte values, 2 columns, 3 keys, 8 rows
    // declared, then the width and the words. The row count is 6 and not 8 because key 4 is
    // partial.
    EXPECT_NE(std::string::npos,
              header.find("    \"Check_Program\", Check_Program_rows, 6u, nullptr, 2u,\n"
                          "    Check_Program_keys, 3u, 8u, " +
                          std::string(c.bits) + "u, Check_Program_words};"))
        << c.label << header;
  }
}

// The project's README names every program key the data gives only in
// part; the build refuses one it does not name.
TEST(SensorKitProgramGenerator, APartialKeyMustBeNamedInTheReadme) {
  // The name and key must match as whole words with any line break between them read as a space.
  // "key 40" begins with "key 4", so a plain text search would wrongly accept the third case.
  struct Case {
    const char* label;
    const char* readme;
    bool accepted;
  } cases[] = {
      {"named", "Register programs given in part:\n- Check_Program key 4 (rows 2, 3)\n", true},
      {"named across a line break", "- Check_Program\n  key 4\n", true},
      {"another key", "- Check_Program key 40\n", false},
      {"not named", "Nothing here.\n", false},
  };
  kvtest::GeneratorCases runs = Cases();
  for (const Case& c : cases) {
    kvtest::GeneratorCases::Case& run = runs.Add();
    // The README is one more input of the run. Without this option, as in the tests above, a
    // partial key is accepted without being named anywhere.
    run.Arguments({"--readme", run.File("README.md", c.readme),
                   run.File("program.csv", kValidProgram), run.Path("check_programs.gen.h")});
  }
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  ASSERT_EQ(std::size(cases), outcomes.size());
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (cases[i].accepted) {
      EXPECT_EQ(0, outcomes[i].status) << cases[i].label << ": " << outcomes[i].errors;
    } else {
      kvtest::ExpectRefused(outcomes[i],
                            "key 4 is partial but README.md does not name \"Check_Program key 4\"",
                            cases[i].label);
    }
  }
}

// ---------------------------------------------------------------------------
// The generator's init-row form.

// A valid init-row program: the wildcard depth key and two depth keys.
const char kValidInitRows[] =
    "#! format init_rows\n"
    "#! program Check_InitRows\n"
    "#! key 1001 rows 2\n"
    "#! key 1 rows 1\n"
    "#! key 2 rows 1\n"
    "#! total 4\n"
    "#! window 0 127\n"
    "depth,mode,address,c0,c1,c2,c3,c4,c5\n"
    "1001,1001,0x10,1,2,3,4,5,6\n"
    "1,3,0x11,0x0A,0x0B,0x0C,0x0D,0x0E,0x0F\n"
    "1001,1001,0x12,0,0,0,0,0,0xFF\n"
    "2,1001,0x13,7,7,7,7,7,7\n";

// The valid init rows with each (from, to) edit made in turn.
std::string EditedInitRows(const std::vector<std::pair<std::string, std::string>>& edits) {
  std::string text = kValidInitRows;
  for (const auto& [from, to] : edits) text = Replaced(text, from, to);
  return text;
}

TEST(SensorKitProgramGenerator, RefusesBrokenInitRowsNamingFileRowAndFault) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> edits;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a depth key count off", {{"#! key 1 rows 1\n", "#! key 1 rows 2\n"}},
       "line 4: key 1 holds 1 rows, declared 2"},
      {"total off", {{"#! total 4\n", "#! total 5\n"}}, "total 5 rows, but the keys declare 4"},
      {"an undeclared depth key", {{"2,1001,", "0,1001,"}}, "line 12: key 0 is not declared"},
      {"a value beyond 8 bits", {{"0,0,0,0,0,0xFF\n", "0,0,0,0,0,0x100\n"}},
       "line 11: value of c5 0x100 outside 0..0xFF"},
      {"a value beyond 16 bits",
       {{"#! total 4\n", "#! total 4\n#! value_bits 16\n"},
        {"0,0,0,0,0,0xFF\n", "0,0,0,0,0,0x10000\n"}},
       "line 12: value of c5 0x10000 outside 0..0xFFFF"},
      {"a mode that is no number", {{"1,3,", "1,x3,"}}, "line 10: mode 'x3' is not a number"},
      {"an address outside the window", {{"1001,1001,0x12,", "1001,1001,0x80,"}},
       "line 11: address 0x80 outside the declared windows"},
      {"a cell missing", {{"2,1001,0x13,7,7,7,7,7,7\n", "2,1001,0x13,7,7,7,7,7\n"}},
       "line 12: 8 cells, expected 9"},
      {"the program header", {{"depth,mode,address,c0", "key,address,c0"}},
       "line 8: header must be depth,mode,address,c0,c1,c2,c3,c4,c5"},
      {"an unknown format", {{"#! format init_rows\n", "#! format rows\n"}},
       "line 1: format needs 'program', 'init_rows' or 'bit_fields'"},
      {"a value width other than 8, 16 or 32",
       {{"#! total 4\n", "#! total 4\n#! value_bits 12\n"}},
       "line 7: value_bits needs 8, 16 or 32"},
      // Init-row values are 16 bits at most; only programs hold words.
      {"32-bit init rows", {{"#! total 4\n", "#! total 4\n#! value_bits 32\n"}},
       "line 7: value_bits 32 needs the program format"},
  };
  kvtest::GeneratorCases runs = Cases();
  std::vector<std::string> files;
  for (const Case& c : cases) {
    kvtest::GeneratorCases::Case& run = runs.Add();
    files.push_back(run.File("init.csv", EditedInitRows(c.edits)));
    run.Arguments({files.back(), run.Path("init.gen.h")});
  }
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  ASSERT_EQ(cases.size(), outcomes.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    kvtest::ExpectRefused(outcomes[i], cases[i].message, cases[i].label);
    EXPECT_NE(std::string::npos, outcomes[i].errors.find(files[i] + ": ")) << cases[i].label;
    // As in the program form, a refusal must come before the output file is written.
    EXPECT_FALSE(std::filesystem::exists(runs[i].Path("init.gen.h"))) << cases[i].label;
  }
}

TEST(SensorKitProgramGenerator, EmitsInitRowsAsOneArrayNamedAfterTheProgram) {
  kvtest::GeneratorCases runs = Cases();
  // Three runs in one batch: eight-bit values, 16-bit values and a partial depth key. Each writes
  // a header of the same name, which is then read through the path of its own case.
  kvtest::GeneratorCases::Case& narrow = runs.Add();
  narrow.Arguments({narrow.File("init.csv", kValidInitRows), narrow.Path("check_init.gen.h")});
  kvtest::GeneratorCases::Case& wide = runs.Add();
  wide.Arguments({wide.File("init.csv",
                            EditedInitRows({{"#! total 4\n", "#! total 4\n#! value_bits 16\n"},
                                            {"0,0,0,0,0,0xFF\n", "0,0,0,0,0,0xFFFF\n"}})),
                  wide.Path("check_init.gen.h")});
  // A partial depth key is listed like a partial program key.
  kvtest::GeneratorCases::Case& partial = runs.Add();
  // Key 2 now declares three rows and gives one, and the total has to follow: 2 + 1 + 3 = 6. With
  // the old total of 4 the run would be refused for the sum and not reach the listing.
  partial.Arguments({"--list-partial",
                     partial.File("init.csv",
                                  EditedInitRows({{"#! key 2 rows 1\n", "#! key 2 rows 3 partial\n"},
                                                  {"#! total 4\n", "#! total 6\n"}})),
                     partial.Path("check_init.gen.h")});
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  ASSERT_EQ(3u, outcomes.size());
  // A file that cannot be opened gives an empty string, so a missing header shows up as a failed
  // search and not as a crash.
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };

  ASSERT_EQ(0, outcomes[0].status) << outcomes[0].errors;
  const std::string header = read(narrow.Path("check_init.gen.h"));
  EXPECT_NE(std::string::npos, header.find("#include \"Layers/SAL/B/SAL_Context.h\"")) << header;
  // Unlike a program, each row holds its selectors, address and values together. Selectors come
  // out in decimal, addresses with four hex digits and eight-bit values with two, in the order of
  // the CSV.
  EXPECT_NE(std::string::npos,
            header.find("static const SAL_RegisterInitRow Check_InitRows[4] = {\n"
                        "    {1001u, 1001u, 0x0010u, {0x01u, 0x02u, 0x03u, 0x04u, 0x05u, 0x06u}},\n"
                        "    {1u, 3u, 0x0011u, {0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x0Eu, 0x0Fu}},\n"))
      << header;
  // No program of the SAL_KitProgram form, so the list holds none.
  EXPECT_NE(std::string::npos,
            header.find("static const SAL_KitProgramList check_init = {\n    nullptr, 0u,"))
      << header;

  // With 16-bit values the row type stays the same and the digits grow to four, so 0xFFFF passes
  // where the default width would refuse it.
  ASSERT_EQ(0, outcomes[1].status) << outcomes[1].errors;
  EXPECT_NE(std::string::npos,
            read(wide.Path("check_init.gen.h")).find("0x0000u, 0xFFFFu}},"));

  ASSERT_EQ(0, outcomes[2].status) << outcomes[2].errors;
  EXPECT_EQ("init.csv: Check_InitRows key 2: 1 of 3 rows given\n", outcomes[2].printed);
}

// ---------------------------------------------------------------------------
// The generator's bit-field form.

// A valid bit-field program: rows of every mode and of mode 1, one field
// of each kind (a byte, a field across registers, one up to bit 31).
const char kValidBitFields[] =
    "#! format bit_fields\n"
    "#! program Check_BitFields\n"
    "#! key 1001 rows 3\n"
    "#! key 1 rows 1\n"
    "#! total 4\n"
    "mode,bank,start,offset,count,value\n"
    "1001,0,1,0,8,19\n"
    "1001,3,2,0,5,0x10\n"
    "1,0,14,11,11,300\n"
    "1001,2,127,31,1,0xFFFFFFFF\n";

// The same chain of edits as for the init rows, on the bit-field text.
std::string EditedBitFields(const std::vector<std::pair<std::string, std::string>>& edits) {
  std::string text = kValidBitFields;
  for (const auto& [from, to] : edits) text = Replaced(text, from, to);
  return text;
}

TEST(SensorKitProgramGenerator, RefusesBrokenBitFieldsNamingFileRowAndFault) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> edits;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a bank beyond 3", {{"1001,3,2,", "1001,4,2,"}}, "line 8: bank 4 outside 0..0x3"},
      {"a start beyond 127", {{"1001,0,1,", "1001,0,128,"}}, "line 7: start 128 outside 0..0x7F"},
      {"a field past bit 31", {{"1,0,14,11,11,", "1,0,14,11,22,"}},
       "line 9: offset 11 and count 22 pass bit 31"},
      {"an offset beyond 31", {{"1001,2,127,31,1,", "1001,2,127,32,1,"}},
       "line 10: offset 32 outside 0..0x1F"},
      {"a field without bits", {{"1001,0,1,0,8,", "1001,0,1,0,0,"}},
       "line 7: count 0: a field has at least one bit"},
      {"a value beyond 32 bits", {{"0xFFFFFFFF\n", "0x100000000\n"}},
       "line 10: value 0x100000000 outside 0..0xFFFFFFFF"},
      {"an undeclared mode", {{"1,0,14,", "2,0,14,"}}, "line 9: key 2 is not declared"},
      {"a cell missing", {{"1001,0,1,0,8,19\n", "1001,0,1,0,8\n"}},
       "line 7: 5 cells, expected 6"},
      {"a mode count off", {{"#! key 1 rows 1\n", "#! key 1 rows 2\n"}},
       "line 4: key 1 holds 1 rows, declared 2"},
      {"total off", {{"#! total 4\n", "#! total 5\n"}}, "total 5 rows, but the keys declare 4"},
      {"a partial mode holding every row", {{"#! key 1 rows 1\n", "#! key 1 rows 1 partial\n"}},
       "line 4: key 1 is partial but holds all 1 declared rows"},
      {"the init-row header", {{"mode,bank,start,offset,count,value", "mode,bank,start,count,value"}},
       "line 6: header must be mode,bank,start,offset,count,value"},
      {"a sorted mode", {{"#! key 1 rows 1\n", "#! key 1 rows 1 sorted\n"}},
       "line 4: sorted needs addresses"},
      {"16-bit values", {{"#! total 4\n", "#! total 4\n#! value_bits 16\n"}},
       "line 6: value_bits 16 needs the program or init_rows format"},
      {"a start outside the window", {{"#! total 4\n", "#! total 4\n#! window 0 100\n"}},
       "line 11: start 127 outside the declared windows"},
  };
  kvtest::GeneratorCases runs = Cases();
  std::vector<std::string> files;
  for (const Case& c : cases) {
    kvtest::GeneratorCases::Case& run = runs.Add();
    files.push_back(run.File("fields.csv", EditedBitFields(c.edits)));
    run.Arguments({files.back(), run.Path("fields.gen.h")});
  }
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  ASSERT_EQ(cases.size(), outcomes.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    kvtest::ExpectRefused(outcomes[i], cases[i].message, cases[i].label);
    EXPECT_NE(std::string::npos, outcomes[i].errors.find(files[i] + ": ")) << cases[i].label;
    // No header may remain from a refused bit-field file either.
    EXPECT_FALSE(std::filesystem::exists(runs[i].Path("fields.gen.h"))) << cases[i].label;
  }
}

TEST(SensorKitProgramGenerator, EmitsBitFieldsAsOneArrayNamedAfterTheProgram) {
  kvtest::GeneratorCases runs = Cases();
  kvtest::GeneratorCases::Case& whole = runs.Add();
  whole.Arguments({whole.File("fields.csv", kValidBitFields), whole.Path("check_fields.gen.h")});
  // A partial mode is listed like a partial program key, and the README
  // must name it.
  const std::string partial_text =
      EditedBitFields({{"#! key 1001 rows 3\n", "#! key 1001 rows 597 partial\n"},
                       {"#! total 4\n", "#! total 598\n"}});
  // The declared total is 597 + 1 = 598, so the edited file agrees with itself and the partial
  // mode is the one thing left to judge. The README text goes on after the key number, which must
  // not prevent the match.
  kvtest::GeneratorCases::Case& partial = runs.Add();
  partial.Arguments({"--list-partial", "--readme",
                     partial.File("README.md", "- Check_BitFields key 1001 (the rest)\n"),
                     partial.File("fields.csv", partial_text), partial.Path("check_fields.gen.h")});
  // Has the same CSV as the run before and differs in its README, so its refusal can only come
  // from the missing name.
  kvtest::GeneratorCases::Case& unnamed = runs.Add();
  unnamed.Arguments({"--readme", unnamed.File("README.md", "Nothing here.\n"),
                     unnamed.File("fields.csv", partial_text), unnamed.Path("check_fields.gen.h")});
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  ASSERT_EQ(3u, outcomes.size());

  ASSERT_EQ(0, outcomes[0].status) << outcomes[0].errors;
  std::ifstream in(whole.Path("check_fields.gen.h"));
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  EXPECT_NE(std::string::npos, header.find("#include \"Layers/SAL/B/SAL_Context.h\"")) << header;
  // Rows keep the order of the CSV, with mode 1 between the rows of mode 1001, and are not grouped
  // by mode. All numbers come out in decimal: 0x10 as 16 and 0xFFFFFFFF as 4294967295.
  EXPECT_NE(std::string::npos,
            header.find("static const SAL_BitFieldRow Check_BitFields[4] = {\n"
                        "    {1001u, 0u, 1u, 0u, 8u, 19u},\n"
                        "    {1001u, 3u, 2u, 0u, 5u, 16u},\n"
                        "    {1u, 0u, 14u, 11u, 11u, 300u},\n"
                        "    {1001u, 2u, 127u, 31u, 1u, 4294967295u},\n"
                        "};\n"))
      << header;
  // Bit-field rows are not programs for the walker, so the file's program list is emitted empty,
  // as it is for init rows.
  EXPECT_NE(std::string::npos,
            header.find("static const SAL_KitProgramList check_fields = {\n    nullptr, 0u,"))
      << header;

  ASSERT_EQ(0, outcomes[1].status) << outcomes[1].errors;
  // The listing counts the three rows present against the 597 declared.
  EXPECT_EQ("fields.csv: Check_BitFields key 1001: 3 of 597 rows given\n", outcomes[1].printed);
  kvtest::ExpectRefused(outcomes[2],
                        "key 1001 is partial but README.md does not name \"Check_BitFields key 1001\"",
                        "partial mode not in the README");
}

}  // namespace
}  // namespace test_sensor_kit_programs_test
