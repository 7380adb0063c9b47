// The Sony IMX common handlers on a kit board with the kit's sensor chip
// behind the register-66 mailbox and a virtual clock: the address table,
// the fill, the mailbox, gain, black level, the sensor test pattern,
// readout direction and the frame rate.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_imx_common_test {
namespace {

using fakehw::SensorChip;
using ChipWrite = struct fakehw::SensorChip::Write;
using sal_common_test::BoardCamera;
using sal_common_test::kUnit;

// The sensor type selects the row group in IMX_SSV_Table, and the group fixes the register
// addresses, so one type from each group is enough to reach the five address sets. Tests that need
// no special addresses use group 1.
constexpr uint32_t kTypeImx174 = 12;   // group 1
constexpr uint32_t kTypeImx250 = 19;   // group 2
constexpr uint32_t kTypeImx5xx = 41;   // group 3
constexpr uint32_t kTypeImx42x = 53;   // group 4
constexpr uint32_t kTypeImx927 = 74;   // group 5
constexpr uint32_t kMono8 = 0x01080001;

// The captured log carries the "kvAPI: " prefix in front of each message. Several tests compare
// the whole captured text with EXPECT_EQ, so the prefix has to be part of the expected string.
std::string Logged(const std::string& message) { return "kvAPI: " + message; }

bool Contains(const std::string& log, const std::string& part) {
  return log.find(part) != std::string::npos;
}

// What the recording slots below saw.
struct SlotCalls {
  // Values are kept in call order, so a test can check both how often a slot was called and with
  // what.
  std::vector<uint32_t> heights_set;
  std::vector<uint32_t> pixel_formats;
  std::vector<float> exposures;
  std::vector<uint32_t> black_levels;
  // These two are inputs, not recordings: a test sets them to an error code to make the matching
  // settable slot refuse.
  int32_t gain_settable = GC_ERR_SUCCESS;
  int32_t frame_rate_settable = GC_ERR_SUCCESS;
  // The height that the GetHeight slot reports; a handler that re-applies the height should hand
  // this same number to SetHeight.
  uint32_t height = 0;
};
// The slots are plain function pointers that receive just the context, so they can't capture a Rig
// and have to record into a global. The Rig constructor resets it, which means a test must set its
// fields after building the Rig, and two Rigs alive together share it.
SlotCalls g_calls;

int32_t RecordSetHeight(SAL_Context*, uint32_t h) {
  g_calls.heights_set.push_back(h);
  return GC_ERR_SUCCESS;
}
int32_t AnswerHeight(SAL_Context*, uint32_t* h) {
  *h = g_calls.height;
  return GC_ERR_SUCCESS;
}
int32_t RecordPixelFormat(SAL_Context*, uint32_t f) {
  g_calls.pixel_formats.push_back(f);
  return GC_ERR_SUCCESS;
}
int32_t RecordExposure(SAL_Context*, float t) {
  g_calls.exposures.push_back(t);
  return GC_ERR_SUCCESS;
}
// The value asked for is ignored; the answer is whatever the test put into g_calls, success by
// default.
int32_t GainSettable(SAL_Context*, float) { return g_calls.gain_settable; }
int32_t FrameRateSettable(SAL_Context*, float) { return g_calls.frame_rate_settable; }

// An IMX camera of the given sensor type: the defaults, the common fill and
// the IMX common fill, the kit's standard sensor chip on register 66, an
// armed operation timer on a virtual clock, and recording slots for what
// the handlers re-apply through the table.
class Rig {
 public:
  // The order matters. The clock is attached before the timer is armed, so that the timer runs on
  // virtual time, and the recording slots go in after the fill, because the fill also writes slots
  // such as SetHeight.
  explicit Rig(uint32_t sensor_type, const SensorChip::Options& chip = {})
      : cam_(sal_common_test::Attributes{.sensor_type = sensor_type}) {
    g_calls = SlotCalls{};
    cam_.board().AttachClock(&clock_);
    // Each board access moves the virtual clock on by one millisecond. That is what lets a handler
    // polling a busy port reach its timeout without real waiting.
    cam_.board().SetAccessCost(1);
    chip_ = fakehw::InstallSensorChip(cam_.board(), kUnit, chip);
    TimeoutTimer_Start(&op_timer_, 5000);
    ctx()->op_timer = &op_timer_;
    // This must come before the recorders below: SetHeight is among the slots the fill writes, so
    // a later fill would replace RecordSetHeight with the real handler and heights_set would stay
    // empty.
    SAL_IMX_Common_Fill_Handlers(ctx());
    SAL_Handlers& h = cam_.slots();
    h.IsGain_Settable = GainSettable;
    h.IsAcquisitionFrameRate_Settable = FrameRateSettable;
    h.SetExposureTime = RecordExposure;
    h.SetPixelFormat = RecordPixelFormat;
    h.GetHeight = AnswerHeight;
    h.SetHeight = RecordSetHeight;
    // A known format, so the reverse tests can recognise it when the handler passes the stored
    // format to SetPixelFormat again.
    cam_.def().PixelFormat.value = kMono8;
  }
  // The destructor body runs before the members are destroyed, so the board lets go of the clock
  // while both still exist.
  ~Rig() { cam_.board().DetachClock(); }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  BoardCamera& cam() { return cam_; }
  SensorChip& chip() { return *chip_; }
  fakehw::VirtualClock& clock() { return clock_; }
  TimeoutTimer& op_timer() { return op_timer_; }

 private:
  // Members are destroyed in reverse order of declaration. With the clock and the timer declared
  // before cam_, they outlive the camera whose board and context point at them.
  fakehw::VirtualClock clock_;
  TimeoutTimer op_timer_{0, 0};
  BoardCamera cam_;
  std::shared_ptr<SensorChip> chip_;
};

// ---- the address table ----

TEST(ImxSsvTable, RowsPerGroupAndNoRepeatedPair) {
  // Groups count from 1, so index 0 is a placeholder. The five counts add up to 72 rows; adding a
  // row to the table means raising the count of its group here.
  const uint32_t rows_per_group[6] = {0, 14, 16, 18, 11, 13};
  uint32_t counted[6] = {};
  std::set<std::pair<uint32_t, uint32_t>> pairs;
  for (const IMX_SSV_Row& row : IMX_SSV_Table) {
    // These two are ASSERTs and not EXPECTs because the group is used as an array index right
    // after; a group above 5 would write past the end of counted.
    ASSERT_GE(row.group, 1u);
    ASSERT_LE(row.group, 5u);
    ++counted[row.group];
    // insert() reports false in second when the pair is already there. Two rows with the same
    // group and value type would make the lookup depend on their order in the table.
    EXPECT_TRUE(pairs.insert({row.group, row.value_type}).second)
        << row.group << "/" << row.value_type;
  }
  for (uint32_t g = 1; g <= 5; ++g) EXPECT_EQ(counted[g], rows_per_group[g]) << g;
}

TEST(ImxSsvTable, LookupBySensorType) {
  struct Case {
    uint32_t sensor_type;
    uint32_t value_type;
    uint32_t value;
  };
  // The bare numbers 50, 22, 68 and 56 are further sensor types, so the step from type to group is
  // checked beyond the named constants. The same value type gives different addresses by sensor:
  // the hold register is 0x20C for type 12 and 0x234 for type 53.
  const Case cases[] = {
      {kTypeImx174, IMX_SSV_ADDR_MAX, 0x9FF},     {kTypeImx174, IMX_SSV_HOLD, 0x20C},
      {kTypeImx174, IMX_SSV_BLACK_LEVEL_MAX, 0x1FF},
      {50, IMX_SSV_ADDR_MAX, 0x12FF},             {22, IMX_SSV_REGION_ENABLE_HIGH, 0x501},
      {kTypeImx250, IMX_SSV_TEST_PATTERN, 0x438}, {68, IMX_SSV_SIS_ENABLE, 0x306},
      {kTypeImx5xx, IMX_SSV_BLACK_LEVEL_LOW, 0x7B4},
      {56, IMX_SSV_BLACK_LEVEL_LOW, 0x7C0},       {kTypeImx42x, IMX_SSV_HOLD, 0x234},
      {kTypeImx927, IMX_SSV_ADDR_MAX, 0x30FF},    {kTypeImx927, IMX_SSV_READOUT_DIRECTION, 0x404},
  };
  for (const Case& c : cases) {
    Rig rig(c.sensor_type);
    EXPECT_EQ(GetSSV(rig.ctx(), c.value_type), c.value) << c.sensor_type << "/" << c.value_type;
  }
}

TEST(ImxSsvTable, MissingRowsAnswerZeroWithTheirMessages) {
  {
    // Groups 3 and 4 have no address range.
    Rig rig(kTypeImx42x);
    // Starting from 1 shows that the 0 checked below really came from GetSSV.
    uint32_t value = 1;
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { value = GetSSV(rig.ctx(), IMX_SSV_ADDR_MAX); });
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(log, Logged("SAL_IMX_Common GetSSV Error: value type:1 not found for sensor:53\n"));
  }
  {
    // An unknown sensor type: both messages, every lookup 0.
    Rig rig(99);
    // With an unknown type the lookup doesn't stop at the first message: it reports the invalid
    // type, then the missing row, and answers 0. The whole log is compared, so the order of the
    // two messages counts too.
    for (uint32_t type : {IMX_SSV_ADDR_MIN, IMX_SSV_GAIN_LOW, IMX_SSV_READOUT_DIRECTION}) {
      uint32_t value = 1;
      const std::string log =
          kvtest::LoggedAt(KV_DL_FATAL, [&] { value = GetSSV(rig.ctx(), type); });
      EXPECT_EQ(value, 0u) << type;
      EXPECT_EQ(log, Logged("SAL_IMX_Common GetSSV Error: invalid sensor_type:99\n") +
                         Logged("SAL_IMX_Common GetSSV Error: value type:" +
                                std::to_string(type) + " not found for sensor:99\n"));
    }
  }
}

// ---- the fill ----

TEST(ImxCommonFill, WritesExactlyItsSlots) {
  // The comparison below walks the table as an array of pointer-sized slots, which holds just as
  // long as the struct contains nothing but SAL_SLOT_COUNT pointers.
  static_assert(sizeof(SAL_Handlers) == SAL_SLOT_COUNT * sizeof(void*));
  const std::set<std::string> expected = {
      "SetSensorRegister", "GetSensorRegister", "SetGainSelector", "SetGain", "GetGain",
      "SetSensorBlackLevelOffsetRaw", "SetTestPattern", "SetReverseX", "IsReverseX_Settable",
      "SetReverseY", "IsReverseY_Settable", "SetHeight", "IsHeight_Settable", "SetOffsetY",
      "IsOffsetY_Settable", "SetBinningSelector", "SetDecimationSelector",
      "SetBinningHorizontal", "GetBinningHorizontal", "SetBinningVertical", "GetBinningVertical",
      "SetDecimationHorizontal", "GetDecimationHorizontal", "SetDecimationVertical",
      "GetDecimationVertical", "SetBinningHorizontalPattern", "GetBinningHorizontalPattern",
      "SetBinningVerticalPattern", "GetBinningVerticalPattern",
      "SetDecimationHorizontalPattern", "GetDecimationHorizontalPattern",
      "SetDecimationVerticalPattern", "GetDecimationVerticalPattern",
      "SetBinningHorizontalMode", "SetBinningVerticalMode"};
  // A bare BoardCamera is used because a Rig has already run the IMX fill and put recorders into
  // some slots, so a before-and-after comparison would show nothing useful.
  BoardCamera cam;
  SAL_Handlers before;
  std::memcpy(&before, &cam.slots(), sizeof before);
  SAL_IMX_Common_Fill_Handlers(cam.ctx());
  std::set<std::string> changed;
  const auto* was = reinterpret_cast<const unsigned char*>(&before);
  const auto* now = reinterpret_cast<const unsigned char*>(&cam.slots());
  for (uint32_t slot = 0; slot < SAL_SLOT_COUNT; ++slot) {
    // The slots are compared as raw bytes because they have different function types. A slot that
    // the fill sets to the pointer it already held counts as unchanged. The slot index doubles as
    // the index of its name.
    if (std::memcmp(was + slot * sizeof(void*), now + slot * sizeof(void*), sizeof(void*)) != 0) {
      changed.insert(SAL_HandlerSlotNames[slot]);
    }
  }
  // Comparing sets catches both directions: a slot the fill no longer writes and one it writes in
  // addition. A handler added to the fill has to be added to the expected names.
  EXPECT_EQ(changed, expected);
  // The names alone don't show which function went in, so three slots are checked by address. The
  // last one holds a SAL_Common handler, since the fill installs shared handlers next to the IMX
  // ones.
  EXPECT_EQ(cam.slots().GetSensorRegister, &SAL_IMX_Common_GetSensorRegister);
  EXPECT_EQ(cam.slots().SetSensorBlackLevelOffsetRaw, &SAL_IMX_Common_SetBlackLevelOffset);
  EXPECT_EQ(cam.slots().SetBinningHorizontalMode, &SAL_Common_SetBinningHorizontalMode);
}

// ---- the edge cases over the chip and the board log ----

// One case: the sensor type, what is prepared, the call, its code, the
// sensor-register writes that reach the chip, and further checks.
struct EdgeCase {
  const char* name;
  uint32_t sensor_type;
  // Runs before the board log and the chip's write list are cleared, so whatever it writes isn't
  // counted against the handler.
  std::function<void(Rig&)> setup;
  std::function<int32_t(Rig&)> act;
  int32_t code;
  // Compared as a whole and in order, so an extra, missing or swapped write fails the case. An
  // empty list states that the sensor was not written.
  std::vector<ChipWrite> chip_writes;
  // Receives what was logged at KV_DL_FATAL during act, for the checks that differ from case to
  // case.
  std::function<void(Rig&, const std::string& log)> check;
};

int32_t SetReg(Rig& rig, uint32_t address) {
  // The value is fixed because these cases vary the address; it comes back in the low byte of the
  // mailbox word.
  return SAL_IMX_Common_SetSensorRegister(rig.ctx(), address, 0x5A);
}

void OutOfRange(const std::string& log, uint32_t address) {
  char text[96];
  // The handler prints the address in lower-case hex without a prefix, so 0x1FF appears as 1ff.
  std::snprintf(text, sizeof text,
                "SAL_IMX_Common_SetSensorRegister Error: Address %x is out of range\n", address);
  EXPECT_TRUE(Contains(log, Logged(text))) << log;
}

TEST(ImxCommonEdgeCases, OverTheSensorChipAndBoardLog) {
  const auto nothing = [](Rig&) {};
  const auto no_check = [](Rig&, const std::string&) {};
  const std::vector<EdgeCase> cases = {
      {"lowest address", kTypeImx174, nothing, [](Rig& r) { return SetReg(r, 0x200); },
       GC_ERR_SUCCESS, {{0x200, 0x5A}},
       [](Rig& r, const std::string&) {
         // One mailbox word holds both parts, the address above the low eight bits and the value
         // in them: 0x200 * 256 + 0x5A = 0x2005A.
         EXPECT_EQ(r.cam().WritesTo(66), (std::vector<uint32_t>{0x200 * 256 + 0x5A}));
       }},
      {"highest address", kTypeImx174, nothing, [](Rig& r) { return SetReg(r, 0x9FF); },
       GC_ERR_SUCCESS, {{0x9FF, 0x5A}}, no_check},
      {"below the range", kTypeImx174, nothing, [](Rig& r) { return SetReg(r, 0x1FF); },
       GC_ERR_INVALID_PARAMETER, {},
       [](Rig& r, const std::string& log) {
         OutOfRange(log, 0x1FF);
         // The range check comes before the mailbox is touched, so a refused address leaves no
         // write on the board at all, not just none on the chip.
         EXPECT_EQ(r.cam().WriteCount(), 0u);
       }},
      {"above the range", kTypeImx174, nothing, [](Rig& r) { return SetReg(r, 0xA00); },
       GC_ERR_INVALID_PARAMETER, {},
       [](Rig& r, const std::string& log) {
         OutOfRange(log, 0xA00);
         EXPECT_EQ(r.cam().WriteCount(), 0u);
       }},
      {"timer expired with the port idle", kTypeImx174,
       [](Rig& r) {
         // The timer gets 10 ms and the clock moves 11, so it has run out before the handler
         // starts. The one port read adds another, which gives the 12 ms in the message.
         TimeoutTimer_Start(&r.op_timer(), 10);
         r.clock().Advance(11);
       },
       [](Rig& r) { return SetReg(r, 0x300); }, GC_ERR_TIMEOUT, {},
       [](Rig& r, const std::string& log) {
         // The port is idle here, so the expired timer by itself has to keep the handler from
         // sending the word.
         EXPECT_TRUE(r.cam().WritesTo(66).empty());
         // The idle read itself costs the board's millisecond.
         EXPECT_TRUE(Contains(log, Logged("kvFGenTL Error Timeout after 12ms in "
                                          "fn:SAL_IMX_Common_SetSensorRegister\n")))
             << log;
         EXPECT_TRUE(Contains(log, "Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_IMX_Common "
                                   "SAL_IMX_Common_SetSensorRegister/Line:"))
             << log;
       }},
      {"sensor gain 12.34 dB", kTypeImx174, nothing,
       [](Rig& r) { return SAL_IMX_Common_SetGain(r.ctx(), 12.34f); }, GC_ERR_SUCCESS,
       {{0x20C, 1}, {0x204, 123}, {0x205, 0}, {0x20C, 0}},
       [](Rig& r, const std::string&) {
         // The gain is counted in tenths of a dB and cut off, not rounded: 12.34 becomes 123,
         // split into low byte 123 and high byte 0 between opening and closing the hold. The
         // stored value is the applied 12.3, not the requested 12.34.
         EXPECT_FLOAT_EQ(r.def().Gain.value, 12.3f);
         EXPECT_TRUE(r.cam().WritesTo(79).empty());
       }},
      {"FPGA gain 12.34 dB", kTypeImx174,
       [](Rig& r) {
         // Bit 15 of register 79 sends the gain to the FPGA instead of the sensor, which is why
         // this case expects no chip writes.
         r.cam().SetReg(79, 0x8000);
         r.cam().SetReg(65, 0x10);
       },
       [](Rig& r) { return SAL_IMX_Common_SetGain(r.ctx(), 12.34f); }, GC_ERR_SUCCESS, {},
       [](Rig& r, const std::string&) {
         EXPECT_EQ(r.cam().WritesTo(79), std::vector<uint32_t>{123});
         // Register 65 is changed by read-modify-write: 0x10 becomes 0x16, so bits 1 and 2 are
         // added and the bit set beforehand survives.
         EXPECT_EQ(r.cam().WritesTo(65), std::vector<uint32_t>{0x16});
         EXPECT_FLOAT_EQ(r.def().Gain.value, 12.3f);
       }},
      {"gain selector 3", kTypeImx174, nothing,
       [](Rig& r) { return SAL_IMX_Common_SetGainSelector(r.ctx(), 3); }, GC_ERR_NOT_IMPLEMENTED,
       {},
       [](Rig& r, const std::string& log) {
         EXPECT_EQ(log,
                   Logged("SAL_IMX_Common_SetGainSelector ERROR: unsupported gain selector\n"));
         // The selector keeps its old value on refusal; otherwise later gain calls would be routed
         // by a selector that has no handler.
         EXPECT_EQ(r.def().GainSelector.value, 0u);
       }},
      {"black level 0x1FF on group 1", kTypeImx174, nothing,
       [](Rig& r) { return SAL_IMX_Common_SetBlackLevelOffset(r.ctx(), 0x1FF); }, GC_ERR_SUCCESS,
       {{0x458, 0xFF}, {0x459, 0x01}},
       [](Rig& r, const std::string&) {
         // 0x1FF is the largest level group 1 takes; it is split into 0xFF for the low register
         // and 0x01 for the high one. The cases below show that the limit goes with the group:
         // 0x200 is refused here, while group 2 accepts 0xFFF.
         EXPECT_EQ(r.def().SensorBlackLevelOffsetRaw.value, 0x1FFu);
       }},
      {"black level 0x200 on group 1", kTypeImx174, nothing,
       [](Rig& r) { return SAL_IMX_Common_SetBlackLevelOffset(r.ctx(), 0x200); },
       GC_ERR_INVALID_PARAMETER, {},
       [](Rig& r, const std::string& log) {
         EXPECT_EQ(log, Logged("SAL_IMX_Common_SetBlackLevelOffset ERROR: BlackLevelOffset - "
                               "out of range\n"));
         EXPECT_EQ(r.def().SensorBlackLevelOffsetRaw.value, 0u);
       }},
      {"black level 0xFFF on group 2", kTypeImx250, nothing,
       [](Rig& r) { return SAL_IMX_Common_SetBlackLevelOffset(r.ctx(), 0xFFF); }, GC_ERR_SUCCESS,
       {{0x454, 0xFF}, {0x455, 0x0F}}, no_check},
      {"black level 0x1000 on group 5", kTypeImx927, nothing,
       [](Rig& r) { return SAL_IMX_Common_SetBlackLevelOffset(r.ctx(), 0x1000); },
       GC_ERR_INVALID_PARAMETER, {}, no_check},
      {"sensor pattern 3", kTypeImx174, nothing,
       [](Rig& r) { return SAL_IMX_Common_SetTestPattern(r.ctx(), 3); }, GC_ERR_SUCCESS,
       {{0x458, 0}, {0x459, 0}, {0x43D, 0x1F}},
       [](Rig& r, const std::string&) {
         // The black level registers are set to zero before the pattern is switched on. The chosen
         // pattern is kept both in the context and in the camera definition.
         EXPECT_EQ(r.ctx()->sensor_test_pattern, 3u);
         EXPECT_EQ(r.def().TestPattern.value, 3u);
       }},
      {"sensor pattern 0 restores the black level", kTypeImx174,
       [](Rig& r) { r.def().SensorBlackLevelOffsetRaw.value = 0x123; },
       [](Rig& r) { return SAL_IMX_Common_SetTestPattern(r.ctx(), 0); }, GC_ERR_SUCCESS,
       {{0x458, 0}, {0x459, 0}, {0x458, 0x23}, {0x459, 0x01}, {0x43D, 6}}, no_check},
      {"sensor pattern 1", kTypeImx174,
       [](Rig& r) {
         // Pattern 3 is made the active one first, so the checks can tell that a refused pattern
         // leaves both records of it alone.
         r.def().SensorBlackLevelOffsetRaw.value = 0x123;
         r.def().TestPattern.value = 3;
         r.ctx()->sensor_test_pattern = 3;
       },
       [](Rig& r) { return SAL_IMX_Common_SetTestPattern(r.ctx(), 1); }, GC_ERR_NOT_IMPLEMENTED,
       {},
       [](Rig& r, const std::string& log) {
         EXPECT_TRUE(Contains(
             log, Logged("SAL_IMX_Common_SetTestPattern - ERROR: unsupported test pattern 1\n")));
         EXPECT_EQ(r.ctx()->sensor_test_pattern, 3u);
         EXPECT_EQ(r.def().TestPattern.value, 3u);
       }},
      // A refused pattern while the image runs without one keeps the image's
      // black level: nothing is written.
      {"sensor pattern 2 with the generator off", kTypeImx174,
       [](Rig& r) {
         // The chip is given the two bytes of 0x123, matching the stored level. If the handler
         // cleared the black level before checking the pattern, these registers would read 0
         // afterwards.
         r.chip().SetReg(0x458, 0x23);
         r.chip().SetReg(0x459, 0x01);
         r.def().SensorBlackLevelOffsetRaw.value = 0x123;
       },
       [](Rig& r) { return SAL_IMX_Common_SetTestPattern(r.ctx(), 2); }, GC_ERR_NOT_IMPLEMENTED,
       {},
       [](Rig& r, const std::string&) {
         EXPECT_EQ(r.chip().Reg(0x458), 0x23);
         EXPECT_EQ(r.chip().Reg(0x459), 0x01);
         EXPECT_EQ(r.def().TestPattern.value, 0u);
       }},
      {"ReverseY 1 on type 12 clears bit 0", kTypeImx174,
       [](Rig& r) { r.chip().SetReg(0x216, 0x03); },
       [](Rig& r) { return SAL_IMX_Common_SetReverseY(r.ctx(), 1); }, GC_ERR_SUCCESS,
       {{0x216, 0x02}}, no_check},
      {"ReverseY 0 on type 12 sets bit 0", kTypeImx174, nothing,
       [](Rig& r) { return SAL_IMX_Common_SetReverseY(r.ctx(), 0); }, GC_ERR_SUCCESS,
       {{0x216, 0x01}}, no_check},
      {"ReverseY 1 on type 74 sets bit 0", kTypeImx927,
       [](Rig& r) { r.chip().SetReg(0x404, 0x02); },
       [](Rig& r) { return SAL_IMX_Common_SetReverseY(r.ctx(), 1); }, GC_ERR_SUCCESS,
       {{0x404, 0x03}}, no_check},
      {"ReverseY 0 on type 74 clears bit 0", kTypeImx927,
       [](Rig& r) { r.chip().SetReg(0x404, 0x03); },
       [](Rig& r) { return SAL_IMX_Common_SetReverseY(r.ctx(), 0); }, GC_ERR_SUCCESS,
       {{0x404, 0x02}}, no_check},
      {"CalcLines in timing mode 0", kTypeImx174,
       [](Rig& r) { r.def().AcquisitionFrameRate.value = 100.0f; },
       [](Rig& r) {
         // Starting from 7 shows that the handler writes the 0 itself. In timing mode 0 the frame
         // rate of 100 has no influence on the result.
         uint32_t lines = 7;
         const int32_t code = SAL_IMX_Common_CalcLines_From_Framerate(r.ctx(), &lines, 10.0f);
         EXPECT_EQ(lines, 0u);
         return code;
       },
       GC_ERR_SUCCESS, {}, no_check},
      {"CalcLines 10 us at 100 fps", kTypeImx174,
       [](Rig& r) {
         r.def().AcquisitionTimingMode.value = 1;
         r.def().AcquisitionFrameRate.value = 100.0f;
       },
       [](Rig& r) {
         uint32_t lines = 7;
         const int32_t code = SAL_IMX_Common_CalcLines_From_Framerate(r.ctx(), &lines, 10.0f);
         // The last argument is the line time in microseconds, so the frame period is divided by
         // it: 1,000,000 / (10 * 100) = 1000 lines.
         EXPECT_EQ(lines, 1000u);
         return code;
       },
       GC_ERR_SUCCESS, {}, no_check},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig for each case keeps registers, stored values and the timer of one case from
    // reaching the next.
    Rig rig(c.sensor_type);
    c.setup(rig);
    // Cleared after the setup and before the call, so the write counts and lists below belong to
    // the handler alone.
    rig.cam().board().ClearLog();
    rig.chip().ClearWrites();
    int32_t code = 1;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { code = c.act(rig); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(rig.chip().writes(), c.chip_writes);
    c.check(rig, log);
  }
}

// ---- mailbox ----

TEST(ImxCommonMailbox, ReadRoundTripsThroughTheBusyPort) {
  SensorChip::Options options;
  // The port answers busy for a while, so the handler has to poll before it can send its request
  // and fetch the value.
  options.busy_reads = 3;
  options.registers = {{0x3A0, 0xC4}};
  Rig rig(kTypeImx250, options);
  uint32_t value = 0;
  EXPECT_EQ(SAL_IMX_Common_GetSensorRegister(rig.ctx(), 0x3A0, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0xC4u);
  // A read is requested with bit 15 of the address set and an empty value byte: (0x3A0 | 0x8000) *
  // 256 = 0x83A000. This is checked before the write below adds a second word to the list.
  EXPECT_EQ(rig.cam().WritesTo(66), std::vector<uint32_t>{(0x3A0u | 0x8000u) * 256u});
  // 0x12FF lies beyond group 1's limit of 0x9FF and is accepted here because the range is looked
  // up for the sensor's group.
  EXPECT_EQ(SAL_IMX_Common_SetSensorRegister(rig.ctx(), 0x12FF, 0x11), GC_ERR_SUCCESS);
  EXPECT_EQ(rig.chip().Reg(0x12FF), 0x11);
}

TEST(ImxCommonMailbox, ReadRefusals) {
  Rig rig(kTypeImx174);
  // The 9 has to survive the refused read, which shows that the output is left alone on an error.
  uint32_t value = 9;
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_IMX_Common_GetSensorRegister(rig.ctx(), 0x300, nullptr),
              GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_TRUE(Contains(log, "Fatal error: value is zero in:../Layers/SAL/B/SAL_IMX_Common "
                            "SAL_IMX_Common_GetSensorRegister/Line:"))
      << log;
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_IMX_Common_GetSensorRegister(rig.ctx(), 0xA00, &value),
              GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_EQ(log, Logged("SAL_IMX_Common_GetSensorRegister Error: Address a00 is out of range\n"));
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(rig.cam().WriteCount(), 0u);
  // A port that never goes idle ends with the operation timer.
  SensorChip::Options stuck;
  stuck.stuck_busy = true;
  Rig busy(kTypeImx174, stuck);
  // A shorter timer replaces the 5000 ms from the constructor. Polling costs a millisecond per
  // access, so the wait ends after about 20 virtual milliseconds.
  TimeoutTimer_Start(&busy.op_timer(), 20);
  EXPECT_EQ(SAL_IMX_Common_GetSensorRegister(busy.ctx(), 0x300, &value), GC_ERR_TIMEOUT);
  // The request goes out after the port has become idle, so with a stuck port not even the address
  // is written.
  EXPECT_TRUE(busy.cam().WritesTo(66).empty());
}

// ---- gain ----

TEST(ImxCommonGain, ReadBackOnBothPaths) {
  Rig rig(kTypeImx174);
  rig.chip().SetReg(0x204, 0x2C);
  rig.chip().SetReg(0x205, 0x01);
  float gain = 0;
  EXPECT_EQ(SAL_IMX_Common_GetGain(rig.ctx(), &gain), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(gain, 30.0f);  // (0x2C + 256) / 10
  // Bit 15 marks the FPGA path and isn't part of the gain: the remaining 245 tenths read as 24.5
  // dB.
  rig.cam().SetReg(79, 0x8000 | 245);
  EXPECT_EQ(SAL_IMX_Common_GetSensorGain(rig.ctx(), &gain), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(gain, 24.5f);
}

TEST(ImxCommonGain, BitEightAndSixteenBitTruncation) {
  struct Case {
    float db;
    std::vector<ChipWrite> writes;
    float stored;
  };
  // 25.6 dB is 256 tenths, the first value that needs the high byte: low 0x00, high 1. 0.09 dB is
  // 0.9 tenths, which is cut to 0, and 0.0 is then stored as well.
  const Case cases[] = {
      {25.6f, {{0x20C, 1}, {0x204, 0x00}, {0x205, 1}, {0x20C, 0}}, 25.6f},
      {0.09f, {{0x20C, 1}, {0x204, 0}, {0x205, 0}, {0x20C, 0}}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    Rig rig(kTypeImx174);
    EXPECT_EQ(SAL_IMX_Common_SetSensorGain(rig.ctx(), c.db), GC_ERR_SUCCESS);
    EXPECT_EQ(rig.chip().writes(), c.writes);
    EXPECT_FLOAT_EQ(rig.def().Gain.value, c.stored);
  }
}

TEST(ImxCommonGain, AFailedGainByteStillClosesTheHold) {
  Rig rig(kTypeImx174);
  // The failure hits the low gain byte, after the hold was opened. The write list then shows the
  // hold opening and closing with nothing between: the failed byte isn't recorded and the high
  // byte isn't attempted.
  rig.chip().FailNextWrite(0x204);
  rig.def().Gain.value = 3.0f;
  int32_t code = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { code = SAL_IMX_Common_SetGain(rig.ctx(), 12.0f); });
  EXPECT_NE(code, GC_ERR_SUCCESS);
  EXPECT_EQ(rig.chip().writes(), (std::vector<ChipWrite>{{0x20C, 1}, {0x20C, 0}}));
  EXPECT_EQ(rig.chip().Reg(0x20C), 0);
  // The definition is updated after the writes have succeeded, so it still shows the earlier gain.
  EXPECT_FLOAT_EQ(rig.def().Gain.value, 3.0f);
  EXPECT_TRUE(Contains(log, "Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_IMX_Common "
                            "SAL_IMX_Common_SetSensorGain/Line:"))
      << log;
}

TEST(ImxCommonGain, RefusedValueWritesNothing) {
  Rig rig(kTypeImx174);
  // Set after the Rig is built, because its constructor resets g_calls.
  g_calls.gain_settable = GC_ERR_INVALID_VALUE;
  rig.cam().board().ClearLog();
  EXPECT_EQ(SAL_IMX_Common_SetGain(rig.ctx(), 60.0f), GC_ERR_INVALID_VALUE);
  EXPECT_TRUE(rig.chip().writes().empty());
  EXPECT_EQ(rig.cam().WriteCount(), 0u);
}

TEST(ImxCommonGain, DigitalSelectorKeepsTheOffsetAndOtherSelectorsAreSilent) {
  Rig rig(kTypeImx174);
  rig.def().SensorBitDepth.value = 12;
  // The offset's position in register 57 depends on the bit depth; at 12 bits it is shifted by 4,
  // so 0x40 is held as 0x400.
  rig.cam().SetReg(57, 0x40 << 4);  // offset 0x40 at 12 bits
  ASSERT_EQ(SAL_IMX_Common_SetGainSelector(rig.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_IMX_Common_SetGain(rig.ctx(), 6.0f), GC_ERR_SUCCESS);
  // Setting the digital gain also writes the offset register, and it has to carry the same offset
  // as before. The gain itself goes to register 56.
  EXPECT_EQ(rig.cam().WritesTo(57), std::vector<uint32_t>{0x40u << 4});
  EXPECT_EQ(rig.cam().WritesTo(56).size(), 1u);
  EXPECT_TRUE(rig.chip().writes().empty());
  float gain = 0;
  EXPECT_EQ(SAL_IMX_Common_GetGain(rig.ctx(), &gain), GC_ERR_SUCCESS);
  EXPECT_NEAR(gain, 6.0f, 0.05f);

  // Written straight into the definition because SetGainSelector would refuse an unsupported
  // value.
  rig.def().GainSelector.value = 5;
  // Captured at KV_DL_DETAIL instead of the usual KV_DL_FATAL, so the empty log also rules out
  // less severe messages.
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(SAL_IMX_Common_SetGain(rig.ctx(), 1.0f), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SAL_IMX_Common_GetGain(rig.ctx(), &gain), GC_ERR_NOT_IMPLEMENTED);
  });
  EXPECT_EQ(log, "");
}

// The digital gain takes only gains within the range the camera reports
// (0 .. 24 here), though its register reaches 32x (30.1 dB): a gain outside
// is refused before any register and the gain in force stays.
TEST(ImxCommonGain, ADigitalGainOutsideTheReportedRangeIsRefusedAndWritesNothing) {
  Rig rig(kTypeImx174);
  rig.def().SensorBitDepth.value = 12;
  SAL_Handlers& h = rig.cam().slots();
  // Lambdas without captures convert to the plain function pointers the slots need.
  // IsGain_Settable accepts whatever it is given here, so a refusal below comes from this reported
  // range.
  h.GetGain_Min = [](SAL_Context*, float* v) -> int32_t {
    *v = 0.0f;
    return GC_ERR_SUCCESS;
  };
  h.GetGain_Max = [](SAL_Context*, float* v) -> int32_t {
    *v = 24.0f;
    return GC_ERR_SUCCESS;
  };
  ASSERT_EQ(SAL_IMX_Common_SetGainSelector(rig.ctx(), 2), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_IMX_Common_SetGain(rig.ctx(), 6.0f), GC_ERR_SUCCESS);
  rig.cam().board().ClearLog();
  // 24.5 is just past the maximum, 28 would still fit the register's 32x, 1e30 is far beyond what
  // an integer register value can hold, and -0.5 is below the minimum.
  for (const float db : {24.5f, 28.0f, 1e30f, -0.5f}) {
    SCOPED_TRACE(db);
    int32_t code = GC_ERR_SUCCESS;
    kvtest::LoggedAt(KV_DL_DISABLED, [&] { code = SAL_IMX_Common_SetGain(rig.ctx(), db); });
    EXPECT_EQ(code, GC_ERR_INVALID_VALUE);
  }
  EXPECT_EQ(rig.cam().WriteCount(), 0u);
  float gain = 0;
  ASSERT_EQ(SAL_IMX_Common_GetGain(rig.ctx(), &gain), GC_ERR_SUCCESS);
  EXPECT_NEAR(gain, 6.0f, 0.05f);
  // The maximum itself belongs to the range. The read back allows 0.05 dB because the register
  // holds the gain in steps.
  EXPECT_EQ(SAL_IMX_Common_SetGain(rig.ctx(), 24.0f), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_IMX_Common_GetGain(rig.ctx(), &gain), GC_ERR_SUCCESS);
  EXPECT_NEAR(gain, 24.0f, 0.05f);
}

// ---- test pattern and readout direction ----

TEST(ImxCommonPattern, CameraGeneratorTakesThePatternWithoutTheSensor) {
  Rig rig(kTypeImx174);
  rig.def().TestPatternGeneratorSelector.value = 1;
  EXPECT_EQ(SAL_IMX_Common_SetTestPattern(rig.ctx(), 11), GC_ERR_SUCCESS);
  EXPECT_EQ(rig.def().TestPattern.value, 11u);
  // The camera generator has its own numbering: pattern 11 is written to the selector register as
  // 1.
  EXPECT_EQ(rig.cam().WritesTo(SAL_REG_TEST_PATTERN_SELECTOR_A), std::vector<uint32_t>{1});
  EXPECT_TRUE(rig.chip().writes().empty());
  EXPECT_EQ(rig.ctx()->sensor_test_pattern, 0u);
  // The camera generator's refusal is passed on and nothing is stored.
  kvtest::LoggedAt(KV_DL_FATAL, [&] {
    // Pattern 3 is one the sensor accepts, but the camera generator refuses it, so the selector
    // decides which patterns are valid.
    EXPECT_EQ(SAL_IMX_Common_SetTestPattern(rig.ctx(), 3), GC_ERR_NOT_IMPLEMENTED);
  });
  EXPECT_EQ(rig.def().TestPattern.value, 11u);
}

TEST(ImxCommonAcquiring, PatternAndReverseAreRefused) {
  struct Case {
    const char* name;
    int32_t (*set)(SAL_Context*, uint32_t);
    const char* message;
  };
  const Case cases[] = {
      {"pattern", SAL_IMX_Common_SetTestPattern,
       "SAL_IMX_Common_SetTestPattern ERROR: acquisition is running\n"},
      {"reverse x", SAL_IMX_Common_SetReverseX,
       "SAL_IMX_Common_SetReverseX ERROR: acquisition is running\n"},
      {"reverse y", SAL_IMX_Common_SetReverseY,
       "SAL_IMX_Common_SetReverseY ERROR: acquisition is running\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(kTypeImx174);
    rig.ctx()->acquisition_running = 1;
    int32_t code = 0;
    // The value 0 is accepted by these setters when the camera is idle, so the refusal comes from
    // acquisition_running and not from the value.
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { code = c.set(rig.ctx(), 0); });
    EXPECT_EQ(code, GC_ERR_ACCESS_DENIED);
    EXPECT_TRUE(Contains(log, Logged(c.message))) << log;
    EXPECT_EQ(rig.cam().WriteCount(), 0u);
  }
}

TEST(ImxCommonReverse, XChangesBitOneThenThePixelFormat) {
  Rig rig(kTypeImx250);
  rig.chip().SetReg(0x20E, 0x01);
  EXPECT_EQ(SAL_IMX_Common_SetReverseX(rig.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_IMX_Common_SetReverseX(rig.ctx(), 1), GC_ERR_SUCCESS);
  // On this sensor bit 1 works inverted: ReverseX 0 sets it (0x01 to 0x03) and ReverseX 1 clears
  // it again. Bit 0, which belongs to ReverseY, stays as it was.
  EXPECT_EQ(rig.chip().writes(), (std::vector<ChipWrite>{{0x20E, 0x03}, {0x20E, 0x01}}));
  EXPECT_EQ(rig.def().ReverseX.value, 1u);
  // The pixel format is applied again after both changes, through the table slot. The height
  // isn't, unlike for ReverseY.
  EXPECT_EQ(g_calls.pixel_formats, (std::vector<uint32_t>{kMono8, kMono8}));
  EXPECT_TRUE(g_calls.heights_set.empty());
}

TEST(ImxCommonReverse, YWritesTheHeightAgain) {
  Rig rig(kTypeImx174);
  g_calls.height = 480;
  EXPECT_EQ(SAL_IMX_Common_SetReverseY(rig.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(rig.def().ReverseY.value, 1u);
  // The handler reads the current height through GetHeight and passes the same 480 back to
  // SetHeight, so flipping the readout doesn't change the image size.
  EXPECT_EQ(g_calls.heights_set, std::vector<uint32_t>{480});
  EXPECT_EQ(g_calls.pixel_formats, std::vector<uint32_t>{kMono8});
}

TEST(ImxCommonReverse, ValuesAboveOneAreNotSettable) {
  Rig rig(kTypeImx174);
  for (auto set : {SAL_IMX_Common_SetReverseX, SAL_IMX_Common_SetReverseY}) {
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(set(rig.ctx(), 2), KVGC_ERR_PARAM_NOT_SETTABLE);
    });
    EXPECT_TRUE(Contains(log, "Expected GC_ERR_SUCCESS")) << log;
  }
  // The settable check runs before the sensor register is read, since even a read would need a
  // mailbox write.
  EXPECT_EQ(rig.cam().WriteCount(), 0u);
  for (auto settable : {SAL_IMX_Common_IsReverseX_Settable, SAL_IMX_Common_IsReverseY_Settable}) {
    EXPECT_EQ(settable(rig.ctx(), 0), GC_ERR_SUCCESS);
    EXPECT_EQ(settable(rig.ctx(), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(settable(rig.ctx(), 2), KVGC_ERR_PARAM_NOT_SETTABLE);
  }
}

// ---- frame rate ----

TEST(ImxCommonFrameRate, StoresAndReappliesTheExposureUnlessSensorAccessIsOff) {
  struct Case {
    uint8_t init_disabled;
    int32_t settable;
    int32_t code;
    float stored;
    std::vector<float> exposures;
  };
  // The rows are the normal case, sensor access turned off, and a refused rate. With access off
  // the rate is still stored but the exposure isn't applied; a refusal keeps the old 10 fps.
  const Case cases[] = {
      {0, GC_ERR_SUCCESS, GC_ERR_SUCCESS, 50.0f, {1234.0f}},
      {1, GC_ERR_SUCCESS, GC_ERR_SUCCESS, 50.0f, {}},
      {0, GC_ERR_INVALID_VALUE, GC_ERR_INVALID_VALUE, 10.0f, {}},
  };
  for (const Case& c : cases) {
    // Builds a number that tells the rows apart in a failure message: 0, 10 and 1.
    SCOPED_TRACE(static_cast<int>(c.init_disabled) * 10 + (c.settable != 0));
    Rig rig(kTypeImx174);
    rig.ctx()->sensor_init_disabled = c.init_disabled;
    rig.def().AcquisitionFrameRate.value = 10.0f;
    rig.def().ExposureTime.value = 1234.0f;
    g_calls.frame_rate_settable = c.settable;
    int32_t code = 1;
    kvtest::LoggedAt(KV_DL_FATAL,
                     [&] { code = SAL_IMX_Common_SetAcquisitionFrameRate(rig.ctx(), 50.0f); });
    EXPECT_EQ(code, c.code);
    EXPECT_FLOAT_EQ(rig.def().AcquisitionFrameRate.value, c.stored);
    EXPECT_EQ(g_calls.exposures, c.exposures);
    // The handler writes no register of its own. The new rate takes effect through the exposure
    // slot, which is a recorder here.
    EXPECT_EQ(rig.cam().WriteCount(), 0u);
  }
}

TEST(ImxCommonFrameRate, CalcLinesRefusesMissingArguments) {
  uint32_t lines = 0;
  Rig rig(kTypeImx174);
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_IMX_Common_CalcLines_From_Framerate(nullptr, &lines, 10.0f),
              GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_IMX_Common_CalcLines_From_Framerate(rig.ctx(), nullptr, 10.0f),
              GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_TRUE(Contains(log, "Fatal error: ctx is zero in:../Layers/SAL/B/SAL_IMX_Common "
                            "SAL_IMX_Common_CalcLines_From_Framerate/Line:"))
      << log;
  // Rounding half up: 1e6 / (7 × 30) = 4761.9 -> 4762.
  rig.def().AcquisitionTimingMode.value = 2;
  rig.def().AcquisitionFrameRate.value = 30.0f;
  EXPECT_EQ(SAL_IMX_Common_CalcLines_From_Framerate(rig.ctx(), &lines, 7.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(lines, 4762u);
}

}  // namespace
}  // namespace test_imx_common_test
