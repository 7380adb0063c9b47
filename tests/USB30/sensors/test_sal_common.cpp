// The common legacy sensor handlers against the FPGA register file of the
// kit's legacy USB 3.0 camera: read-modify-write of the I/O, LED, debounce,
// timestamp-reset and correction registers, the trigger mode and timer, the
// look-up table upload and the FPN coefficient loads.
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/sensors/SAL_w5API_Common.h"
#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "legacy/ztFamilyContext.h"
#include "tests/USB30/transport/usb30_camera_fixture.h"

namespace sal_common_test {
namespace {

using Words = std::vector<uint16_t>;

// The context comes from calloc, so the unique_ptr must release it with free; the default delete
// would mismatch the allocator.
struct FreeContext {
  void operator()(_CAMERA* c) const { free(c); }
};

// Request code under which the camera records FPGA writes. The payload is one register byte
// followed by 16-bit words, which is the layout Frames and Written rely on.
constexpr uint8_t kFpgaWriteRequest = 0xE3;

class SalCommon : public usb30test::Usb30Camera {
 protected:
  // The base SetUp runs first because the handle is opened on the camera it provides. The context
  // is zeroed, so a test that stores no trigger settings starts with raw mode 0, selector 0, burst
  // count 0 and no frame-rate mode.
  void SetUp() override {
    usb30test::Usb30Camera::SetUp();
    handle_ = OpenNew();
    ASSERT_NE(nullptr, handle_);
    context_.reset(static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA))));
    // Replaces the whole sensor record, so each test starts without capabilities and with nothing
    // staged for the look-up table. The sensor only borrows the context; context_ keeps ownership
    // until the fixture is destroyed. Type 5 is just the starting value, and SetType changes it.
    handle_->sensor = SAL_w5API_Sensor{handle_, context_.get(), 5};
  }

  SAL_w5API_Sensor* sensor() { return &handle_->sensor; }
  _CAMERA* context() { return context_.get(); }
  void SetType(uint32_t type) { handle_->sensor.sal_type = type; }

  uint16_t Reg(uint8_t reg) const { return static_cast<uint16_t>(camera_->Fpga(reg)); }
  Words Values(uint8_t reg) const { return camera_->FpgaValues(reg); }
  // Counts every recorded command, reads as well as writes, so an unchanged count shows that a
  // handler returned without touching the camera.
  size_t Commands() const { return camera_->commands().size(); }

  // The word count of every write frame to the register, failed ones
  // included, in order.
  std::vector<size_t> Frames(uint8_t reg) const {
    std::vector<size_t> sizes;
    for (const auto& data : camera_->DataOf(kFpgaWriteRequest)) {
      // The top bit of the register byte is masked off before comparing. One byte is the register
      // and each word takes two, so a 33-byte payload counts as 16 words.
      if (!data.empty() && (data[0] & 0x7F) == reg) sizes.push_back((data.size() - 1) / 2);
    }
    return sizes;
  }

  // Every word sent to the register since the camera's history was last
  // forgotten (failed frames included).
  Words Written(uint8_t reg) const {
    Words words;
    for (const auto& data : camera_->DataOf(kFpgaWriteRequest)) {
      if (data.empty() || (data[0] & 0x7F) != reg) continue;
      // Starts after the register byte, and the i + 1 bound keeps a stray last byte from being
      // read as half a word.
      for (size_t i = 1; i + 1 < data.size(); i += 2) {
        // Words travel high byte first: the bytes 0x12, 0x34 become 0x1234.
        words.push_back(static_cast<uint16_t>(data[i] << 8 | data[i + 1]));
      }
    }
    return words;
  }

  // The trigger settings as the legacy core stores them.
  void Trigger(int32_t raw_mode, int32_t selector, bool inverted = false) {
    *ztctx::TriggerMode(context()) = raw_mode;
    *ztctx::TriggerSelector(context()) = selector;
    *ztctx::TriggerNegative(context()) = inverted ? 1 : 0;
  }

  ZTDEVICEHANDLE* handle_ = nullptr;
  std::unique_ptr<_CAMERA, FreeContext> context_;
};

// ---- the table ----

TEST(SalCommonTable, FillsExactlyTheCommonSlots) {
  // Value-initialised so that a slot the init function leaves alone is null; the loop below
  // depends on that to tell filled slots from unfilled ones.
  SAL_w5API_Handlers table{};
  SAL_w5API_InitCommonHandlers(&table);
  for (const SAL_SlotRow& row : kSalSlotRows) {
    const bool common = (row.fill & SAL_FILL_COMMON) != 0;
    EXPECT_EQ(common, salSlotEntry(&table, row.slot) != nullptr) << "slot " << row.slot
                                                                  << " " << row.name;
  }
  EXPECT_EQ(nullptr, salSlotEntry(&table, 29));
  // The loop only proves that slots are non-null. These comparisons also pin that a handler sits
  // in its own slot and was not swapped with another.
  EXPECT_EQ(&SAL_w5API_Common_ApplyTriggerMode, table.ApplyTriggerMode);
  EXPECT_EQ(&SAL_w5API_Common_LoadRowFpnCorrectionData, table.LoadRowFpnCorrectionData);
  EXPECT_EQ(&SAL_w5API_Common_GetLED, table.GetLED);
}

// ---- register 3: outputs, input level, port control bit ----

struct IoCase {
  // The call is wrapped in a std::function because the handlers take different arguments. Most
  // rows start from all zeros or all ones, so a change to a bit the handler does not own shows up
  // in the result.
  const char* name;
  std::function<int32_t(SAL_w5API_Sensor*)> call;
  uint16_t before;
  uint16_t after;
};

TEST_F(SalCommon, OutputsChangeOnlyTheirBitsOfRegister3) {
  // Level is bit 7, invert bit 6 and port control bit 12. The source field is bits 0, 4 and 5: it
  // is cleared first (0xFFFF becomes 0xFFCE), then source 1 adds 0x10, 2 adds 0x20, 3 adds 0x30, 4
  // adds 0x01 and 5 adds 0x21. Invert accepts any non-zero value, here 5, and level changes bit 7
  // for output index 2 as it does for 0.
  const IoCase cases[] = {
      {"level 1", [](auto* s) { return SAL_w5API_Common_SetGPOLevel(s, 0, 1); }, 0x0000, 0x0080},
      {"level 0", [](auto* s) { return SAL_w5API_Common_SetGPOLevel(s, 2, 0); }, 0xFFFF, 0xFF7F},
      {"invert 1", [](auto* s) { return SAL_w5API_Common_SetGPOInvert(s, 0, 5); }, 0x0000, 0x0040},
      {"invert 0", [](auto* s) { return SAL_w5API_Common_SetGPOInvert(s, 0, 0); }, 0xFFFF, 0xFFBF},
      {"control 1", [](auto* s) { return SAL_w5API_Common_SetPortControlBit(s, 1, 1); }, 0x0000,
       0x1000},
      {"control 0", [](auto* s) { return SAL_w5API_Common_SetPortControlBit(s, 1, 0); }, 0xFFFF,
       0xEFFF},
      {"source 0", [](auto* s) { return SAL_w5API_Common_SetGPOSource(s, 0, 0); }, 0xFFFF, 0xFFCE},
      {"source 1", [](auto* s) { return SAL_w5API_Common_SetGPOSource(s, 0, 1); }, 0xFFFF, 0xFFDE},
      {"source 2", [](auto* s) { return SAL_w5API_Common_SetGPOSource(s, 0, 2); }, 0xFFFF, 0xFFEE},
      {"source 3", [](auto* s) { return SAL_w5API_Common_SetGPOSource(s, 0, 3); }, 0x0000, 0x0030},
      {"source 4", [](auto* s) { return SAL_w5API_Common_SetGPOSource(s, 0, 4); }, 0xFFFF, 0xFFCF},
      {"source 5", [](auto* s) { return SAL_w5API_Common_SetGPOSource(s, 0, 5); }, 0x0000, 0x0021},
      {"source 7 as 3", [](auto* s) { return SAL_w5API_Common_SetGPOSource(s, 0, 7); }, 0x0011,
       0x0030},
  };
  for (const IoCase& c : cases) {
    camera_->SetFpga(3, c.before);
    EXPECT_EQ(0, c.call(sensor())) << c.name;
    EXPECT_EQ(c.after, Reg(3)) << c.name;
  }
}

TEST_F(SalCommon, AnUnknownOutputSourceAnswers1AndLeavesRegister3) {
  // 6 is the gap between the accepted 5 and 7; the other two lie above the accepted values. The
  // answer must come before the write, so the register keeps 0x1234.
  for (const uint32_t source : {6u, 8u, 0xFFFFFFFFu}) {
    camera_->SetFpga(3, 0x1234);
    EXPECT_EQ(1, SAL_w5API_Common_SetGPOSource(sensor(), 0, source)) << source;
    EXPECT_EQ(0x1234, Reg(3));
  }
  EXPECT_TRUE(Values(3).empty()) << "nothing is written";
}

TEST_F(SalCommon, TheInputLevelIsBit11AndTheInputModeDoesNothing) {
  // First only bit 11 is set, then every bit except 11, so reading any other bit would fail one of
  // the two checks. The differing input index makes no difference to the bit that is read.
  camera_->SetFpga(3, 0x0800);
  EXPECT_EQ(1, SAL_w5API_Common_GetGPILevel(sensor(), 0));
  camera_->SetFpga(3, 0xF7FF);
  EXPECT_EQ(0, SAL_w5API_Common_GetGPILevel(sensor(), 3));
  // Setting the input mode answers success without sending a command, so the command count must
  // stand still.
  const size_t before = Commands();
  EXPECT_EQ(0, SAL_w5API_Common_SetGPIMode(sensor(), 0, 1));
  EXPECT_EQ(before, Commands());
}

TEST_F(SalCommon, ReadModifyWriteAnswers4WhenEitherTransferFails) {
  // The read failure stays in force until it is switched off, so it covers the next three calls.
  // These I/O and LED handlers answer 4 for a failed transfer, while the debounce, timestamp and
  // trigger handlers tested below answer 3.
  camera_->FailFpgaReads(3, true);
  EXPECT_EQ(4, SAL_w5API_Common_GetGPILevel(sensor(), 0));
  EXPECT_EQ(4, SAL_w5API_Common_SetGPOLevel(sensor(), 0, 1));
  EXPECT_EQ(4, SAL_w5API_Common_SetGPOSource(sensor(), 0, 1));
  EXPECT_TRUE(Values(3).empty()) << "a failed read writes nothing";
  camera_->FailFpgaReads(3, false);
  // Arms a failure for the first write to the register after this call; a larger number lets
  // earlier writes through first. The read still works, so this reaches the write half of the
  // read-modify-write.
  camera_->FailFpgaWriteAt(3, 1);
  EXPECT_EQ(4, SAL_w5API_Common_SetGPOInvert(sensor(), 0, 1));
  camera_->FailFpgaWriteAt(7, 1);
  EXPECT_EQ(4, SAL_w5API_Common_SetLED(sensor(), 3, 0));
  camera_->FailFpgaReads(7, true);
  int32_t mode = 99;
  EXPECT_EQ(4, SAL_w5API_Common_GetLED(sensor(), 1, &mode));
}

// ---- LEDs ----

struct LedCase {
  uint32_t led;
  uint32_t mode;
  uint16_t before;
  uint16_t after;
};

TEST_F(SalCommon, SetLedPutsEachModeIntoRegister7) {
  // LED 1 uses bits 0, 1, 2 and 4, so mode 0 turns 0xFFFF into 0xFFE8 and bit 3 survives. LED 2
  // uses the same positions eight bits higher, but its rows are not simply shifted: mode 2 takes
  // LED 1 from 0x0010 to 0x0003, while LED 2 goes from 0x1000 to 0x1300. LED 3 is bit 15 with
  // inverted sense: mode 0 sets it and mode 1 clears it.
  const LedCase cases[] = {
      {1, 0, 0xFFFF, 0xFFE8}, {1, 1, 0x0007, 0x0010}, {1, 2, 0x0010, 0x0003},
      {1, 3, 0x0012, 0x0001}, {1, 4, 0x0011, 0x0002}, {1, 5, 0x0010, 0x0017},
      {2, 0, 0xFFFF, 0xE8FF}, {2, 1, 0x0700, 0x1000}, {2, 2, 0x1000, 0x1300},
      {2, 3, 0x0200, 0x0100}, {2, 4, 0x1100, 0x1200}, {2, 5, 0x1000, 0x1700},
      {3, 0, 0x0000, 0x8000}, {3, 1, 0xFFFF, 0x7FFF},
  };
  for (const LedCase& c : cases) {
    camera_->SetFpga(7, c.before);
    EXPECT_EQ(0, SAL_w5API_Common_SetLED(sensor(), c.led, c.mode)) << c.led << "/" << c.mode;
    EXPECT_EQ(c.after, Reg(7)) << "LED " << c.led << " mode " << c.mode;
  }
}

TEST_F(SalCommon, GetLedReadsBackWhatSetLedWrote) {
  for (uint32_t led = 1; led <= 2; ++led) {
    for (uint32_t mode = 0; mode <= 5; ++mode) {
      // Every mode starts from a cleared register. For LED 2 some modes leave bit 12 set if it was
      // set before, so leftovers from the previous mode could change what is read back.
      camera_->SetFpga(7, 0);
      ASSERT_EQ(0, SAL_w5API_Common_SetLED(sensor(), led, mode));
      // -1 is not a mode, so a handler that answers 0 without filling in the result is caught.
      int32_t read = -1;
      EXPECT_EQ(0, SAL_w5API_Common_GetLED(sensor(), led, &read));
      EXPECT_EQ(static_cast<int32_t>(mode), read) << "LED " << led;
    }
  }
  // LED 3 reads 1 while bit 15 is clear.
  camera_->SetFpga(7, 0x7FFF);
  int32_t read = -1;
  EXPECT_EQ(0, SAL_w5API_Common_GetLED(sensor(), 3, &read));
  EXPECT_EQ(1, read);
  camera_->SetFpga(7, 0x8000);
  EXPECT_EQ(0, SAL_w5API_Common_GetLED(sensor(), 3, &read));
  EXPECT_EQ(0, read);
  // Mixed bits read as 0.
  camera_->SetFpga(7, 0x0013);
  EXPECT_EQ(0, SAL_w5API_Common_GetLED(sensor(), 1, &read));
  EXPECT_EQ(0, read);
}

TEST_F(SalCommon, AnUnknownLedOrModeAnswers1WithoutWriting) {
  // A recognisable start value, though the proof is the empty write list below. LEDs 1 and 2
  // accept modes 0 to 5 and LED 3 only 0 and 1, so each refused mode here is just past its LED's
  // range.
  camera_->SetFpga(7, 0x1234);
  EXPECT_EQ(1, SAL_w5API_Common_SetLED(sensor(), 4, 0));
  EXPECT_EQ(1, SAL_w5API_Common_SetLED(sensor(), 0, 1));
  EXPECT_EQ(1, SAL_w5API_Common_SetLED(sensor(), 1, 6));
  EXPECT_EQ(1, SAL_w5API_Common_SetLED(sensor(), 2, 6));
  EXPECT_EQ(1, SAL_w5API_Common_SetLED(sensor(), 3, 2));
  EXPECT_TRUE(Values(7).empty());
  // The caller's variable must keep its 42: on a refused LED number the output is left untouched.
  int32_t mode = 42;
  EXPECT_EQ(1, SAL_w5API_Common_GetLED(sensor(), 4, &mode));
  EXPECT_EQ(42, mode) << "the mode is not written";
}

// ---- timestamp reset ----

struct TimestampCase {
  uint32_t source, edge;
  int32_t flag;
  uint16_t value;
};

TEST_F(SalCommon, TimestampResetWritesSourceEdgeAndFlagToRegister59) {
  // Without this capability the handler answers 5 before it looks at the register, as the next
  // test shows.
  SetCapability(sensor(), kSalCapTimestampReset);
  // Edge 0 contributes 0x4000, edge 1 0x8000, and a set flag 0x1000. Sources 1 to 6 contribute
  // 0x0001, 0x0010, 0x0100, 0x0800, 0x0200 and 0x0400; note that 4 does not follow the order of
  // its neighbours. Source 3, edge 0, flag 1 gives 0x0100 + 0x4000 + 0x1000 = 0x5100. Source 0
  // writes plain 0, whatever the edge and flag.
  const TimestampCase cases[] = {
      {0, 1, 1, 0x0000},     {1, 0, 0, 0x4001}, {2, 1, 0, 0x8010}, {3, 0, 1, 0x5100},
      {4, 1, 0x100, 0x8800},  // only the flag's low byte counts
      {5, 0, 0, 0x4200},     {6, 1, 1, 0x9400},
  };
  for (const TimestampCase& c : cases) {
    // None of these bits may survive: the register is replaced as a whole, unlike the
    // read-modify-write registers in the other tests.
    camera_->SetFpga(59, 0xAAAA);
    EXPECT_EQ(0, SAL_w5API_Common_SetTimestampReset(sensor(), c.source, c.edge, 3, c.flag));
    EXPECT_EQ(c.value, Reg(59)) << "source " << c.source << " edge " << c.edge;
  }
}

TEST_F(SalCommon, TimestampResetRefusesBadArgumentsAndAMissingInput) {
  SetCapability(sensor(), kSalCapTimestampReset);
  // Edge 2 and then source 7 are each one past the accepted range. Both are refused with 1 before
  // any write.
  EXPECT_EQ(1, SAL_w5API_Common_SetTimestampReset(sensor(), 3, 2, 0, 0));
  EXPECT_EQ(1, SAL_w5API_Common_SetTimestampReset(sensor(), 7, 0, 0, 0));
  EXPECT_TRUE(Values(59).empty());
  camera_->FailFpgaWriteAt(59, 1);
  EXPECT_EQ(3, SAL_w5API_Common_SetTimestampReset(sensor(), 1, 0, 0, 0))
      << "the write's own result";
  ClearCapabilities(sensor());
  // The count is taken after the capability is cleared, so the comparison covers only the refused
  // call, which must send nothing at all.
  const size_t before = Commands();
  EXPECT_EQ(5, SAL_w5API_Common_SetTimestampReset(sensor(), 1, 0, 0, 0));
  EXPECT_EQ(before, Commands());
}

// ---- debounce ----

TEST_F(SalCommon, DebounceTimeKeepsBits13To15OfTheChannelRegister) {
  // Both registers get known flag bits, since channel 1 lives in register 6 and channel 0 in
  // register 5. The time is stored divided by ten and truncated in the low 13 bits: 12345 becomes
  // 1234 and 99 becomes 9.
  camera_->SetFpga(6, 0xFFFF);
  camera_->SetFpga(5, 0x5FFF);
  EXPECT_EQ(0, SAL_w5API_Common_SetDebounceTime(sensor(), 12345, 1));
  EXPECT_EQ(0xE000 | 1234, Reg(6));
  EXPECT_EQ(0x5FFF, Reg(5));
  EXPECT_EQ(0, SAL_w5API_Common_SetDebounceTime(sensor(), 99, 0));
  // Of the old 0x5FFF only bit 14 lies within bits 13 to 15, so 0x4000 is kept and the old time is
  // fully replaced.
  EXPECT_EQ(0x4000 | 9, Reg(5));
}

TEST_F(SalCommon, DebounceEnableAndPolarityAreBits15And14OfRegister5) {
  camera_->SetFpga(5, 0x0123);
  // The channel argument is 9 here, yet the flag still lands in register 5: enable and polarity do
  // not pick a register by channel the way the time does.
  EXPECT_EQ(0, SAL_w5API_Common_SetDebounceEnable(sensor(), 1, 9));
  EXPECT_EQ(0x8123, Reg(5));
  // The value 0x100 has a zero low byte and still sets bit 14, so the whole 16-bit value is
  // tested. The timestamp flag differs, as only its low byte counts there.
  EXPECT_EQ(0, SAL_w5API_Common_SetDebouncePolarity(sensor(), 0x100, 0));
  EXPECT_EQ(0xC123, Reg(5));
  EXPECT_EQ(0, SAL_w5API_Common_SetDebounceEnable(sensor(), 0, 0));
  EXPECT_EQ(0x4123, Reg(5));
  EXPECT_EQ(0, SAL_w5API_Common_SetDebouncePolarity(sensor(), 0, 0));
  EXPECT_EQ(0x0123, Reg(5));
}

// The debounce registers hold the time and both flags: after a failed read
// nothing is written (a value built on it would wipe the other fields) and
// the read's code is the answer; a failed write answers its own code.
TEST_F(SalCommon, DebounceWritesNothingAfterAFailedReadAndAnswersTheWrite) {
  using Setter = int32_t (*)(SAL_w5API_Sensor*, uint16_t, uint16_t);
  struct Case {
    const char* name;
    Setter set;
    uint16_t value;
    uint16_t channel;
    uint8_t reg;
  };
  const Case cases[] = {
      {"time, channel 0", SAL_w5API_Common_SetDebounceTime, 100, 0, 5},
      {"time, channel 1", SAL_w5API_Common_SetDebounceTime, 100, 1, 6},
      {"enable", SAL_w5API_Common_SetDebounceEnable, 0, 0, 5},
      {"polarity", SAL_w5API_Common_SetDebouncePolarity, 0, 0, 5},
  };
  for (const Case& c : cases) {
    // Both flags and a non-zero time are set, so each of the setters below has something to
    // change. A time of 100 gives 0xC00A, enable 0 gives 0x4123 and polarity 0 gives 0x8123.
    camera_->SetFpga(c.reg, 0xC123);
    camera_->FailFpgaReads(c.reg, true);
    EXPECT_EQ(3, c.set(sensor(), c.value, c.channel)) << c.name;
    camera_->FailFpgaReads(c.reg, false);
    // Any write would have been built on 0.
    EXPECT_EQ(0xC123, Reg(c.reg)) << c.name << ": the time and the flags stay";
    // The retry reaches the register.
    EXPECT_EQ(0, c.set(sensor(), c.value, c.channel)) << c.name;
    EXPECT_NE(0xC123, Reg(c.reg)) << c.name;
  }
  // Here the reads succeed and the write fails; the failure code 3 must reach the caller rather
  // than be lost after a good read.
  camera_->FailFpgaWriteAt(5, 1);
  EXPECT_EQ(3, SAL_w5API_Common_SetDebouncePolarity(sensor(), 1, 0));
  camera_->FailFpgaWriteAt(6, 1);
  EXPECT_EQ(3, SAL_w5API_Common_SetDebounceTime(sensor(), 10, 1));
}

// ---- trigger mode (register 3 bits 13-15) ----

struct TriggerModeCase {
  int32_t raw_mode;
  int32_t selector;
  bool inverted;
  uint16_t after;
};

TEST_F(SalCommon, ApplyTriggerModeSetsBits13To15AndKeepsTheRest) {
  // Bit 13 is set for raw modes 1 and 2, and bit 14 adds inversion. Bit 15 is set for selectors 0
  // and 2, and for the unknown 9, but clear for 1 and 3. So mode 1, selector 1, not inverted
  // leaves only bit 13: 0x1FFF + 0x2000 = 0x3FFF. Free run and software clear all three bits even
  // when inversion is stored.
  const TriggerModeCase cases[] = {
      {0, 0, true, 0x1FFF},   // free run
      {4, 2, true, 0x1FFF},   // software
      {7, 0, false, 0x1FFF},  // unknown raw modes read as free run
      {1, 0, false, 0xBFFF}, {2, 2, false, 0xBFFF}, {1, 0, true, 0xFFFF},
      {1, 1, false, 0x3FFF}, {1, 3, true, 0x7FFF},  {2, 9, false, 0xBFFF},
  };
  for (const TriggerModeCase& c : cases) {
    // All ones, so the low 13 bits must come back as 0x1FFF and stale trigger bits must be
    // cleared, not just added to.
    camera_->SetFpga(3, 0xFFFF);
    Trigger(c.raw_mode, c.selector, c.inverted);
    SetType(5);
    EXPECT_EQ(0, SAL_w5API_Common_ApplyTriggerMode(sensor()))
        << "mode " << c.raw_mode << " selector " << c.selector;
    EXPECT_EQ(c.after, Reg(3)) << "mode " << c.raw_mode << " selector " << c.selector;
  }
  // Multiple exposures on SAL type 4.
  camera_->SetFpga(3, 0x0000);
  // Selector 4 is accepted on type 4 only in these tests. Starting from 0, the result shows that
  // just bit 13 is set, with neither bit 14 nor bit 15.
  Trigger(1, 4);
  SetType(4);
  EXPECT_EQ(0, SAL_w5API_Common_ApplyTriggerMode(sensor()));
  EXPECT_EQ(0x2000, Reg(3));
}

TEST_F(SalCommon, ApplyTriggerModeFailures) {
  // Multiple exposures on another type: refused before any transfer.
  Trigger(1, 4);
  SetType(5);
  size_t before = Commands();
  EXPECT_EQ(1, SAL_w5API_Common_ApplyTriggerMode(sensor()));
  EXPECT_EQ(before, Commands());
  // Register 3 transfers answer 3 and the timer is left alone.
  Trigger(1, 0);
  camera_->FailFpgaReads(3, true);
  EXPECT_EQ(3, SAL_w5API_Common_ApplyTriggerMode(sensor()));
  camera_->FailFpgaReads(3, false);
  camera_->FailFpgaWriteAt(3, 1);
  EXPECT_EQ(3, SAL_w5API_Common_ApplyTriggerMode(sensor()));
  // Register 3 comes before the timer registers, so its failure must end the call while the timer
  // keeps its old setting.
  EXPECT_TRUE(Values(99).empty());
}

// ---- trigger timer (registers 98-102) ----

constexpr int kNotWritten = -1;

// The expected register values are int rather than uint16_t so that kNotWritten, -1, cannot be
// mistaken for a word that was really sent.
struct TimerCase {
  int32_t selector;
  uint32_t sal_type;
  uint32_t burst;
  int32_t result;
  int reg98;  // value written, or kNotWritten
  int reg99;
  int reg102;
};

// From 0xF3FF, clearing bits 8 and 9 gives 0xF0FF; selector 1 then sets bit 8 and selector 4 sets
// bit 9. Selectors 2 and 3 put 17 into register 99 and the others 0. Only selector 2 sends the
// burst count to register 102, up to 4095. A count of 4096 is refused with 1, but by then
// registers 98 and 99 have been written.
TEST_F(SalCommon, TheTriggerTimerFollowsSelectorAndSalType) {
  // Register 98 holds bits 8 and 9 before: both are cleared first.
  const TimerCase cases[] = {
      {0, 5, 0, 0, 0xF0FF, 0, 0},
      {1, 0, 0, 0, 0xF1FF, 0, 0},
      {1, 1, 0, 0, 0xF1FF, 0, 0},
      {1, 5, 0, 0, 0xF1FF, 0, 0},
      {1, 6, 0, 0, 0xF1FF, 0, 0},
      {1, 2, 0, 1, kNotWritten, kNotWritten, kNotWritten},
      {1, 4, 0, 1, kNotWritten, kNotWritten, kNotWritten},
      {4, 4, 0, 0, 0xF2FF, 0, 0},
      {2, 5, 7, 0, 0xF0FF, 17, 7},
      {2, 5, 4095, 0, 0xF0FF, 17, 4095},
      {2, 5, 4096, 1, 0xF0FF, 17, kNotWritten},
      {3, 2, 7, 0, 0xF0FF, 17, 0},
  };
  for (const TimerCase& c : cases) {
    // Clears the record of earlier cases, since Written returns everything sent since the last
    // call to this.
    camera_->ForgetHistory();
    camera_->SetFpga(98, 0xF3FF);
    camera_->SetFpga(3, 0);
    Trigger(1, c.selector);
    *ztctx::FrameBurstCount(context()) = c.burst;
    SetType(c.sal_type);
    const std::string name =
        "selector " + std::to_string(c.selector) + " type " + std::to_string(c.sal_type);
    EXPECT_EQ(c.result, SAL_w5API_Common_ApplyTriggerMode(sensor())) << name;
    // Looks at the last word sent, which is what the register is left with, and maps an empty list
    // to kNotWritten.
    const auto last = [&](uint8_t reg) {
      const Words v = Written(reg);
      return v.empty() ? kNotWritten : static_cast<int>(v.back());
    };
    EXPECT_EQ(c.reg98, last(98)) << name;
    EXPECT_EQ(c.reg99, last(99)) << name;
    EXPECT_EQ(c.reg102, last(102)) << name;
    // Registers 100 and 101 hold the frame period, which belongs to frame-rate mode, so selector
    // modes must leave them alone.
    EXPECT_TRUE(Written(100).empty() && Written(101).empty()) << name;
  }
}

// A selector the SAL type has no timer mode for is refused before anything
// is written, by the trigger mode and by the timer alike. (Frame-rate mode
// takes no selector: there selector 1 on type 2 is programmed, below.)
TEST_F(SalCommon, SelectorsTheTypeLacksAreRefusedBeforeAnyWrite) {
  const struct {
    int32_t selector;
    uint32_t sal_type;
  } cases[] = {{1, 2}, {1, 3}, {1, 4}, {4, 2}, {4, 5}, {4, 6}};
  for (const auto& c : cases) {
    const std::string name =
        "selector " + std::to_string(c.selector) + " type " + std::to_string(c.sal_type);
    Trigger(1, c.selector);
    SetType(c.sal_type);
    camera_->ForgetHistory();
    EXPECT_EQ(1, SAL_w5API_Common_ApplyTriggerMode(sensor())) << name;
    EXPECT_TRUE(camera_->DataOf(kFpgaWriteRequest).empty()) << name;
    // The timer is also called directly: the trigger mode refuses first, so its answer alone would
    // not show that the timer checks the selector for itself.
    EXPECT_EQ(1, SAL_w5API_Common_ProgramTriggerTimer(sensor())) << name;
    EXPECT_TRUE(camera_->DataOf(kFpgaWriteRequest).empty()) << name;
  }
}

// 10 frames per second is a period of 0.1 s, or 10,000,000 units of 10 ns. Register 100 takes the
// low word and 101 the high word: 152 x 65536 + 38528 = 10,000,000.
TEST_F(SalCommon, FrameRateModeProgramsThePeriodIn10NsUnits) {
  *ztctx::AcqTimingMode(context()) = 1;
  *ztctx::FrameRate(context()) = 10.0f;
  camera_->SetFpga(98, 0x0300);
  Trigger(1, 1);
  SetType(2);  // the selector does not matter in frame-rate mode
  EXPECT_EQ(0, SAL_w5API_Common_ApplyTriggerMode(sensor()));
  // Comparing with one-element lists also checks that each register was written exactly once.
  // Register 99 gets 1 in this mode, and register 98 loses bits 8 and 9, so 0x0300 becomes 0.
  EXPECT_EQ((Words{38528}), Values(100));
  EXPECT_EQ((Words{152}), Values(101));
  EXPECT_EQ((Words{1}), Values(99));
  EXPECT_EQ((Words{0}), Values(98));
  camera_->FailFpgaWriteAt(98, 1);
  EXPECT_EQ(3, SAL_w5API_Common_ProgramTriggerTimer(sensor())) << "the register-98 write";
}

// In frame-rate mode each write of the period and of the timer mode is
// answered: the first failure ends the programming, and the timer is not
// switched to a period that did not land.
TEST_F(SalCommon, FrameRateModeAnswersAFailedPeriodOrModeWrite) {
  *ztctx::AcqTimingMode(context()) = 1;
  *ztctx::FrameRate(context()) = 10.0f;
  Trigger(1, 0);
  SetType(5);
  // The rows follow the order of the writes: 100, 101, 99, 98. Each row fails one step later and
  // lists the registers that must then stay untouched. The period goes first and the mode switch
  // after it, so a failed period write cannot leave the timer running on half a period.
  const struct {
    uint8_t reg;
    std::vector<uint8_t> not_written;  // registers written after it
  } cases[] = {
      {100, {101, 99, 98, 102}}, {101, {99, 98, 102}}, {99, {98, 102}}, {98, {102}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reg));
    camera_->SetFpga(98, 0x0300);
    camera_->ForgetHistory();
    camera_->FailFpgaWriteAt(c.reg, 1);
    EXPECT_EQ(3, SAL_w5API_Common_ProgramTriggerTimer(sensor()));
    // A count of 0 disarms the failure, so that it cannot carry over into the next case.
    camera_->FailFpgaWriteAt(c.reg, 0);
    for (uint8_t reg : c.not_written) EXPECT_TRUE(Written(reg).empty()) << static_cast<int>(reg);
  }
}

// Register 98 is rewritten from its read: a failed read is the answer in
// every mode and writes nothing (a value built on it would wipe the bits
// other than the exposure modes).
TEST_F(SalCommon, AFailedReadOfRegister98IsAnsweredAndWritesNothing) {
  // The rows cover frame-rate mode and selectors 0 to 4, each with a type that accepts the
  // selector, so the failed read is the only reason left for the call to fail.
  const struct {
    const char* what;
    int32_t timing_mode;
    int32_t selector;
    uint32_t sal_type;
  } cases[] = {
      {"frame rate", 1, 1, 2},         {"frame start", 0, 0, 5},
      {"exposure active", 0, 1, 5},    {"burst start", 0, 2, 5},
      {"burst active", 0, 3, 5},       {"multiple exposures", 0, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *ztctx::AcqTimingMode(context()) = c.timing_mode;
    *ztctx::FrameRate(context()) = 10.0f;
    *ztctx::FrameBurstCount(context()) = 1;
    Trigger(1, c.selector);
    SetType(c.sal_type);
    camera_->SetFpga(98, 0xF3FF);
    camera_->ForgetHistory();
    camera_->FailFpgaReads(98, true);
    // Called directly rather than through the trigger mode, which keeps register 3 out of the
    // picture.
    EXPECT_EQ(3, SAL_w5API_Common_ProgramTriggerTimer(sensor()));
    camera_->FailFpgaReads(98, false);
    // Written also lists failed frames, so this rules out even an attempted write; the next check
    // confirms that the content is unchanged.
    EXPECT_TRUE(Written(98).empty());
    EXPECT_EQ(0xF3FF, Reg(98));
  }
}

// ---- look-up table ----

TEST_F(SalCommon, SetLutValueStagesWithinTheSizeAndTheTypesRange) {
  SetCapability(sensor(), kSalCapLut);
  // The size is set by hand, because staging checks the index against it.
  SetLUTSize(sensor(), 64);
  const size_t before = Commands();
  // Type 2 accepts values up to 1023 and type 6 up to 4095, so 1024 is refused here and accepted
  // after the switch below.
  SetType(2);
  EXPECT_EQ(1, SAL_w5API_Common_SetLUTValue(sensor(), 0, 1024));
  // A refused value must neither reach the staged table nor mark it dirty, or the next enable
  // would upload a table nobody changed.
  EXPECT_EQ(0, GetLUTStaged(sensor(), 0));
  EXPECT_EQ(0, IsLUTDirty(sensor()));
  EXPECT_EQ(0, SAL_w5API_Common_SetLUTValue(sensor(), 1, 1023));
  EXPECT_EQ(1023, GetLUTStaged(sensor(), 1));
  EXPECT_NE(0, IsLUTDirty(sensor()));
  SetType(6);
  EXPECT_EQ(0, SAL_w5API_Common_SetLUTValue(sensor(), 0, 1024));
  EXPECT_EQ(1024, GetLUTStaged(sensor(), 0));
  EXPECT_EQ(0, SAL_w5API_Common_SetLUTValue(sensor(), 2, 4095));
  EXPECT_EQ(1, SAL_w5API_Common_SetLUTValue(sensor(), 3, 4096));
  // The index may equal the size, not exceed it.
  EXPECT_EQ(0, SAL_w5API_Common_SetLUTValue(sensor(), 64, 7));
  EXPECT_EQ(7, GetLUTStaged(sensor(), 64));
  EXPECT_EQ(1, SAL_w5API_Common_SetLUTValue(sensor(), 65, 7));
  EXPECT_EQ(0, GetLUTStaged(sensor(), 65));
  EXPECT_EQ(before, Commands()) << "staging does not touch the camera";
}

TEST_F(SalCommon, EnableLutWithNothingStagedOnlyTogglesTheBypass) {
  SetCapability(sensor(), kSalCapLut);
  SetLUTSize(sensor(), 32);
  // Bit 0 of register 64 is the look-up table's bypass: enabling clears it (7 to 6) and disabling
  // sets it. Bits 1 and 2 belong to the FPN corrections and must survive.
  camera_->SetFpga(64, 0x0007);
  EXPECT_EQ(0, SAL_w5API_Common_EnableLUT(sensor(), 1));
  EXPECT_EQ(0x0006, Reg(64));
  EXPECT_TRUE(Values(65).empty());
  EXPECT_TRUE(Values(66).empty());
  EXPECT_EQ(0, SAL_w5API_Common_EnableLUT(sensor(), 0));
  EXPECT_EQ(0x0007, Reg(64));
}

TEST_F(SalCommon, EnableLutUploadsTheStagedTableInBlocksOf16) {
  SetCapability(sensor(), kSalCapLut);
  SetType(6);
  SetLUTSize(sensor(), 20);
  // Size 20 allows indices 0 to 20, so 21 entries are staged. They go out as two full blocks of
  // 16, and words 21 to 31 are the zeros of entries that were not staged.
  Words expected(32, 0);
  for (uint16_t i = 0; i <= 20; ++i) {
    expected[i] = static_cast<uint16_t>(100 + i);
    ASSERT_EQ(0, SAL_w5API_Common_SetLUTValue(sensor(), i, expected[i]));
  }
  // The table starts out active, so the bypass write before the upload is a real change and shows
  // up as 0x0007 in the history.
  camera_->SetFpga(64, 0x0006);
  EXPECT_EQ(0, SAL_w5API_Common_EnableLUT(sensor(), 1));
  EXPECT_EQ((Words{0x0007, 0x0006}), Values(64)) << "bypassed during the upload";
  // The start address is written once, as 0 with bit 15 set; the blocks that follow carry no
  // address of their own.
  EXPECT_EQ((Words{0x8000}), Values(65));
  EXPECT_EQ((std::vector<size_t>{16, 16}), Frames(66));
  EXPECT_EQ(expected, Values(66));
  EXPECT_EQ(0, IsLUTDirty(sensor()));
  // Uploaded once: the next enable sends nothing.
  EXPECT_EQ(0, SAL_w5API_Common_EnableLUT(sensor(), 1));
  EXPECT_EQ(2u, Frames(66).size());
}

TEST_F(SalCommon, AFailingLutBlockStopsTheUploadAndKeepsTheTableDirty) {
  SetCapability(sensor(), kSalCapLut);
  // Size 64 needs at least four blocks, so failing the second leaves more to send, and exactly two
  // frames prove that the upload stopped there.
  SetLUTSize(sensor(), 64);
  ASSERT_EQ(0, SAL_w5API_Common_SetLUTValue(sensor(), 5, 5));
  camera_->SetFpga(64, 0);
  camera_->FailFpgaWriteAt(66, 2);
  EXPECT_EQ(3, SAL_w5API_Common_EnableLUT(sensor(), 1));
  EXPECT_EQ(2u, Frames(66).size());
  // The table must stay dirty, because a cleared flag would make the next enable skip the upload
  // and switch on a table that is only partly written.
  EXPECT_NE(0, IsLUTDirty(sensor()));
  // The register started at 0. The bypass bit was set before the upload, and the step that clears
  // it again is not reached after a failure.
  EXPECT_EQ(0x0001, Reg(64)) << "the table stays bypassed";
  // A failed bypass read answers its code before anything is sent.
  camera_->FailFpgaReads(64, true);
  EXPECT_EQ(3, SAL_w5API_Common_EnableLUT(sensor(), 1));
  EXPECT_EQ(2u, Frames(66).size());
}

TEST_F(SalCommon, LutAndFpnHandlersAnswer5WithoutTheirCapability) {
  const size_t before = Commands();
  // A valid pair is passed with a count of 1, so the missing capability is the only possible
  // reason for the refusal.
  const SAL_FpnCoefPair pair{1.0f, 1.0f};
  EXPECT_EQ(5, SAL_w5API_Common_SetLUTValue(sensor(), 0, 1));
  EXPECT_EQ(5, SAL_w5API_Common_EnableLUT(sensor(), 1));
  EXPECT_EQ(5, SAL_w5API_Common_EnableColFpnCorrection(sensor(), 1));
  EXPECT_EQ(5, SAL_w5API_Common_EnableRowFpnCorrection(sensor(), 0));
  EXPECT_EQ(5, SAL_w5API_Common_SetColFpnCorrectionReloadIndex(sensor(), 1));
  EXPECT_EQ(5, SAL_w5API_Common_SetRowFpnCorrectionReloadIndex(sensor(), 1));
  EXPECT_EQ(5, SAL_w5API_Common_LoadColFpnCorrectionData(sensor(), 0, 1, &pair));
  EXPECT_EQ(5, SAL_w5API_Common_LoadRowFpnCorrectionData(sensor(), 0, 1, &pair, &pair));
  EXPECT_EQ(before, Commands());
}

// ---- FPN coefficients ----

struct WordCase {
  float offset, gain;
  uint16_t word0, word1;
};

TEST(SalCommonFpnWords, GainAndOffsetAreClampedIntoTwoWords) {
  // The gain becomes a code, gain x 8192 truncated and held to 6144 to 10047. Word 1 is the code
  // >> 10; word 0 holds the code's low ten bits in bits 6 to 15, the offset's sign in bit 5 and
  // its magnitude, at most 31, below. For gain 1.5 the code is 10047: 10047 >> 10 is 9 and (10047
  // x 64) & 0xFFFF is 0xCFC0.
  const WordCase cases[] = {
      {0.0f, 1.5f, 0xCFC0, 9},            // 12288 clamps to 10047
      {3.0f, 1.5f, 3 | 0xCFC0, 9},
      {0.0f, 1.0f, 0x0000, 8},            // 8192 x 64 has no low bits
      {-2.5f, 1.0f, 2 | 32, 8},           // magnitude truncated, sign bit 5
      {40.0f, 0.5f, 31, 6},               // offset to 31, gain code 4096 to 6144
      {-100.0f, 0.75f, 31 | 32, 6},       // exactly 6144
      {0.0f, 1.2f, 0x9980, 9},            // 9830: 9830 >> 10 and (9830 x 64) & 0xFFFF
      {0.0f, -1.0f, 0, 6},                // a negative gain is the smallest code
      {31.9f, 100000.0f, 31 | 0xCFC0, 9},
  };
  for (const WordCase& c : cases) {
    const SAL_FpnWords w = SAL_w5API_Common_FpnWords(c.offset, c.gain);
    EXPECT_EQ(c.word0, w.word0) << c.offset << ", " << c.gain;
    EXPECT_EQ(c.word1, w.word1) << c.offset << ", " << c.gain;
  }
}

class SalCommonFpn : public SalCommon {
 protected:
  void SetUp() override {
    SalCommon::SetUp();
    SetCapability(sensor(), kSalCapFpn);
    // Bit 1 is the column bypass and bit 2 the row bypass. Loads and reload indices are refused
    // while their own bit is clear, so both are set before each test.
    camera_->SetFpga(64, 0x0006);  // both correctors bypassed
  }

  // Pairs whose words tell them apart: offset i % 32, gain 1.0.
  static std::vector<SAL_FpnCoefPair> Pairs(size_t n, float sign = 1.0f) {
    std::vector<SAL_FpnCoefPair> pairs(n);
    // The offsets run from 0 to 30 and then start over, staying below the limit of 31 so that
    // clamping does not make two different pairs look alike.
    for (size_t i = 0; i < n; ++i) pairs[i] = {sign * static_cast<float>(i % 31), 1.0f};
    return pairs;
  }
  // Packs with the handler's own function, whose values the test above pins. The load tests
  // therefore check block sizes and word order, not the packing.
  static Words WordsOf(const std::vector<SAL_FpnCoefPair>& pairs) {
    Words words;
    for (const auto& p : pairs) {
      const SAL_FpnWords w = SAL_w5API_Common_FpnWords(p.offset, p.gain);
      words.push_back(w.word0);
      words.push_back(w.word1);
    }
    return words;
  }
};

TEST_F(SalCommonFpn, ColumnPairsGoOutInBlocksOf28Words) {
  // 29 pairs are 58 words, which go out as 28 + 28 + 2. The start 0x1005 keeps its low 12 bits,
  // 0x005, and gains bit 15, giving 0x8005.
  const auto pairs = Pairs(29);
  EXPECT_EQ(0, SAL_w5API_Common_LoadColFpnCorrectionData(sensor(), 0x1005, 29, pairs.data()));
  EXPECT_EQ((Words{0x8005}), Values(67)) << "12-bit start with bit 15";
  EXPECT_EQ((std::vector<size_t>{28, 28, 2}), Frames(68));
  EXPECT_EQ(WordsOf(pairs), Values(68));
}

TEST_F(SalCommonFpn, RowsGoOutAsEvenThenOddPairsSevenRowsABlock) {
  // Each row needs an even and an odd pair, four words, so seven rows fill a block of 28 and the
  // eighth row sends the remaining 4. The start 0x801 keeps 11 bits, which leaves 1; doubled that
  // is 2, and with bits 14 and 15 it becomes 0xC002.
  const auto even = Pairs(8);
  // Negative offsets set the sign bit, so swapped even and odd pairs would not match the expected
  // words.
  const auto odd = Pairs(8, -1.0f);
  EXPECT_EQ(0, SAL_w5API_Common_LoadRowFpnCorrectionData(sensor(), 0x801, 8, even.data(),
                                                         odd.data()));
  EXPECT_EQ((Words{0xC002}), Values(67)) << "11-bit start doubled, with bits 14 and 15";
  EXPECT_EQ((std::vector<size_t>{28, 4}), Frames(68));
  Words expected;
  for (size_t i = 0; i < 8; ++i) {
    const Words e = WordsOf({even[i]});
    const Words o = WordsOf({odd[i]});
    expected.insert(expected.end(), e.begin(), e.end());
    expected.insert(expected.end(), o.begin(), o.end());
  }
  EXPECT_EQ(expected, Values(68));
}

TEST_F(SalCommonFpn, AnExactBlockSendsNoEmptyTail) {
  // 14 pairs are exactly 28 words, the boundary at which a loop with a careless tail would send an
  // extra frame holding only the register byte.
  const auto pairs = Pairs(14);
  EXPECT_EQ(0, SAL_w5API_Common_LoadColFpnCorrectionData(sensor(), 0, 14, pairs.data()));
  EXPECT_EQ((std::vector<size_t>{28}), Frames(68));
}

TEST_F(SalCommonFpn, ABlockFailingMidLoadAnswersItsFailureAndTheRestStillGoOut) {
  // Each block position fails in turn. With block 1 or 2 the later blocks succeed, and their
  // success must not replace the stored failure. Unlike the look-up table upload, the load carries
  // on after a failed block.
  for (const int failing : {1, 2, 3}) {
    camera_->ForgetHistory();
    camera_->FailFpgaWriteAt(68, failing);
    const auto pairs = Pairs(29);
    EXPECT_EQ(3, SAL_w5API_Common_LoadColFpnCorrectionData(sensor(), 0, 29, pairs.data()))
        << "block " << failing << " failed";
    EXPECT_EQ((std::vector<size_t>{28, 28, 2}), Frames(68)) << "block " << failing;
  }
  camera_->ForgetHistory();
  camera_->FailFpgaWriteAt(68, 1);
  const auto even = Pairs(8);
  EXPECT_EQ(3, SAL_w5API_Common_LoadRowFpnCorrectionData(sensor(), 0, 8, even.data(),
                                                         even.data()));
  EXPECT_EQ((std::vector<size_t>{28, 4}), Frames(68));
}

TEST_F(SalCommonFpn, LoadsNeedTheCorrectionBypassed) {
  const auto pairs = Pairs(2);
  // Each load checks only its own bypass bit: with bit 1 clear the column load is refused with 6,
  // while the row load still runs because bit 2 is set.
  camera_->SetFpga(64, 0x0004);  // column correction active
  EXPECT_EQ(6, SAL_w5API_Common_LoadColFpnCorrectionData(sensor(), 0, 2, pairs.data()));
  EXPECT_EQ(0, SAL_w5API_Common_LoadRowFpnCorrectionData(sensor(), 0, 1, pairs.data(),
                                                         pairs.data()));
  camera_->SetFpga(64, 0x0002);  // row correction active
  EXPECT_EQ(6, SAL_w5API_Common_LoadRowFpnCorrectionData(sensor(), 0, 1, pairs.data(),
                                                         pairs.data()));
  EXPECT_EQ(1u, Values(67).size()) << "only the accepted load wrote its address";
  // A failed read counts as an active correction.
  camera_->SetFpga(64, 0x0006);
  camera_->FailFpgaReads(64, true);
  EXPECT_EQ(6, SAL_w5API_Common_LoadColFpnCorrectionData(sensor(), 0, 2, pairs.data()));
}

TEST_F(SalCommonFpn, AnEmptyLoadAnswersTheAddressWrite) {
  // With a count of 0 the null pointer is not read; only the start address goes out, and its
  // result is the answer.
  EXPECT_EQ(0, SAL_w5API_Common_LoadColFpnCorrectionData(sensor(), 3, 0, nullptr));
  EXPECT_EQ((Words{0x8003}), Values(67));
  camera_->FailFpgaWriteAt(67, 1);
  EXPECT_EQ(3, SAL_w5API_Common_LoadRowFpnCorrectionData(sensor(), 3, 0, nullptr, nullptr));
  EXPECT_TRUE(Frames(68).empty());
}

TEST_F(SalCommonFpn, EnableClearsTheBypassBitAndDisableSetsIt) {
  // Starts with all three low bits set, so bit 0 shows that the look-up table's bypass is left
  // alone. The steps go 7, 5, 1, 3, 7: bit 1 for columns, bit 2 for rows.
  camera_->SetFpga(64, 0x0007);
  EXPECT_EQ(0, SAL_w5API_Common_EnableColFpnCorrection(sensor(), 1));
  EXPECT_EQ(0x0005, Reg(64));
  EXPECT_EQ(0, SAL_w5API_Common_EnableRowFpnCorrection(sensor(), 1));
  EXPECT_EQ(0x0001, Reg(64));
  EXPECT_EQ(0, SAL_w5API_Common_EnableColFpnCorrection(sensor(), 0));
  EXPECT_EQ(0x0003, Reg(64));
  EXPECT_EQ(0, SAL_w5API_Common_EnableRowFpnCorrection(sensor(), 0));
  EXPECT_EQ(0x0007, Reg(64));
  camera_->FailFpgaWriteAt(64, 1);
  EXPECT_EQ(3, SAL_w5API_Common_EnableColFpnCorrection(sensor(), 1)) << "the write's result";
  camera_->FailFpgaReads(64, true);
  EXPECT_EQ(3, SAL_w5API_Common_EnableRowFpnCorrection(sensor(), 1)) << "the read's result";
}

TEST_F(SalCommonFpn, ReloadIndexIsLimitedToTwiceTheFullWidth) {
  // The limit is twice Htotal, 200, for the column and the row index alike. total_lines is set to
  // a different size on purpose: a row limit taken from it would be 20 and would refuse the
  // accepted index 200.
  ztctx::CurrentSettingsRecord(context())->Htotal = 100;
  ztctx::CurrentSettingsRecord(context())->total_lines = 10;
  struct Case {
    uint16_t index;
    int32_t result;
    int written;
  };
  // The register takes the index minus one, so 5 is sent as 4 and 200 as 199. Index 0 is sent as 0
  // instead of wrapping around, and therefore gives the same word as 1. 201 is over the limit and
  // sends nothing.
  const Case cases[] = {{0, 0, 0}, {1, 0, 0}, {5, 0, 4}, {200, 0, 199}, {201, 1, kNotWritten}};
  for (const Case& c : cases) {
    camera_->ForgetHistory();
    for (const uint8_t reg : {uint8_t{69}, uint8_t{70}}) {
      const int32_t r = reg == 69 ? SAL_w5API_Common_SetColFpnCorrectionReloadIndex(sensor(), c.index)
                                  : SAL_w5API_Common_SetRowFpnCorrectionReloadIndex(sensor(), c.index);
      EXPECT_EQ(c.result, r) << "register " << int(reg) << " index " << c.index;
      const Words v = Written(reg);
      EXPECT_EQ(c.written, v.empty() ? kNotWritten : static_cast<int>(v.back()))
          << "register " << int(reg) << " index " << c.index;
    }
  }
  // The reload index keeps 12 bits.
  ztctx::CurrentSettingsRecord(context())->Htotal = 4096;
  // With Htotal 4096 the limit is 8192, so 0x1001 passes. Minus one it is 0x1000, and the 12-bit
  // mask leaves 0.
  EXPECT_EQ(0, SAL_w5API_Common_SetColFpnCorrectionReloadIndex(sensor(), 0x1001));
  EXPECT_EQ(0, Values(69).back());
}

TEST_F(SalCommonFpn, ReloadIndexNeedsTheCorrectionBypassed) {
  ztctx::CurrentSettingsRecord(context())->Htotal = 100;
  // Column correction is active and row correction bypassed; the register is swapped further down,
  // so each handler is seen to obey its own bit and ignore the other.
  camera_->SetFpga(64, 0x0004);
  EXPECT_EQ(6, SAL_w5API_Common_SetColFpnCorrectionReloadIndex(sensor(), 1));
  EXPECT_EQ(0, SAL_w5API_Common_SetRowFpnCorrectionReloadIndex(sensor(), 1));
  camera_->SetFpga(64, 0x0002);
  EXPECT_EQ(6, SAL_w5API_Common_SetRowFpnCorrectionReloadIndex(sensor(), 1));
  EXPECT_TRUE(Values(69).empty());
  camera_->SetFpga(64, 0x0006);
  camera_->FailFpgaWriteAt(69, 1);
  // A failed transfer answers 4 here. The coefficient loads differ: a failed read of register 64
  // answers 6 there, as if the correction were active, and a failed write answers 3.
  EXPECT_EQ(4, SAL_w5API_Common_SetColFpnCorrectionReloadIndex(sensor(), 1));
  camera_->FailFpgaReads(64, true);
  EXPECT_EQ(4, SAL_w5API_Common_SetRowFpnCorrectionReloadIndex(sensor(), 1));
}

}  // namespace
}  // namespace sal_common_test
