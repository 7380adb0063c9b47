// The QRL board file of the IMX411 and IMX455 cameras: fills, power
// sequences, the main supply monitor and the sensor-board identity check.

#include "Layers/SAL/B/SAL_IMX4xx_QRL_Handlers.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "platform/kv_log.h"

namespace {

// Builds the board's power sequences at compile time from one step list and connects them to a
// camera's handler slots. The fills copy a sensor's row of handler pointers into the context; the
// power handlers then each give a slice of one shared step array to the step runner. Some steps
// call back into this code to read the main supply monitor or to set the sensor clocks. The
// sensor-board check stands apart from the sequences and reaches the hardware through the
// context's slots, so those must be filled before it runs.
constexpr const SAL_SensorFile& kFile = SAL_IMX4XX_QRL_FILE;

// Source lines quoted by the failure forms, one per check.
constexpr int kLineInit411 = 193;
constexpr int kLineInit455 = 196;
constexpr int kLineOn411 = 203;
constexpr int kLineOn455 = 206;
constexpr int kLineOff411 = 209;
constexpr int kLineOff455 = 212;
constexpr int kLineOutputCtx = 217;
constexpr int kLineOutputWrite = 219;
constexpr int kLineMainCtx = 239;
constexpr int kLineMainRead = 243;
constexpr int kLineCheckCtx = 277;
constexpr int kLineCheckRead = 281;
constexpr int kLineCheckDisable = 287;
// Shared by every slot call of the line loop, so the quoted number alone does not tell which line
// or which slot failed.
constexpr int kLineCheckLines = 291;
constexpr int kLineCheckSource = 301;

constexpr double kHzPerMhz = 1000000.0;

// ---------------------------------------------------------------------------
// Power sequences (sal_imx4xx_qrl_power.def)

[[nodiscard]] int32_t SetSensorClocks(SAL_Context* ctx);

// The step macro pastes the first argument of each .def line behind Sequence::, so these names
// must match the ones used there.
enum class Sequence {
  IMX411_Init,
  IMX455_Init,
  IMX411_On,
  IMX455_On,
  IMX411_Off,
  IMX455_Off,
};

// A step with the sequence it belongs to. The tag serves to find and check the slices at compile
// time; the runner sees the step alone.
struct SequenceRow {
  Sequence sequence;
  SAL_IMX4xxPowerStep step;
};

// The step kinds of sal_imx4xx_qrl_power.def and the runner's step of each.
enum class Kind { DAC, OUT, CONFIG, MASK, WAIT, MAIN_VOLTAGE, CLOCKS };

// The meaning of a depends on the kind: DAC channel, register value, mask to keep, or
// milliseconds. Only DAC uses b, as volts; the last two kinds use neither. For example, WAIT with
// a = 20 becomes a 20 ms wait step.
constexpr SAL_IMX4xxPowerStep MakeStep(Kind kind, uint32_t a, double b) {
  switch (kind) {
    case Kind::DAC:
      return SAL_PowerStepDac(a, b);
    case Kind::OUT:
      return SAL_PowerStepControllerWrite(SAL_IMX4XX_PS_OUTPUT, a);
    case Kind::CONFIG:
      return SAL_PowerStepControllerWrite(SAL_IMX4XX_PS_DIRECTION, a);
    case Kind::MASK:
      return SAL_PowerStepControllerMask(SAL_IMX4XX_PS_OUTPUT, a);
    case Kind::WAIT:
      return SAL_PowerStepWait(a);
    case Kind::MAIN_VOLTAGE:
      return SAL_PowerStepCall(&SAL_IMX4xx_QRL_Initialize_ReadMainVoltage);
    case Kind::CLOCKS:
      return SAL_PowerStepCall(&SetSensorClocks);
  }
  // A kind without a case becomes a call of a null function, which the runner answers with
  // GC_ERR_NOT_IMPLEMENTED instead of passing over it silently.
  return SAL_PowerStepCall(nullptr);
}

// Every step of the file; the lines of one sequence stand together.
constexpr SequenceRow kRows[] = {
#define SAL_IMX4XX_QRL_STEP(sequence, kind, a, b) {Sequence::sequence, MakeStep(Kind::kind, a, b)},
#include "Layers/SAL/B/sal_imx4xx_qrl_power.def"
#undef SAL_IMX4XX_QRL_STEP
};
// Adding or removing a .def line means changing this total and the sequence's own count below,
// which add up to it: 2 + 6 + 15 + 13 + 12 + 14 = 62.
static_assert(std::size(kRows) == 62, "sal_imx4xx_qrl_power.def holds 62 steps");
// The steps alone, in the rows' order, for the runner.
constexpr std::array<SAL_IMX4xxPowerStep, std::size(kRows)> kSteps = [] {
  // The runner walks a plain array of steps, so the tags have to be stripped. Indexes stay the
  // same, which lets a row number found in kRows be used directly in kSteps.
  std::array<SAL_IMX4xxPowerStep, std::size(kRows)> steps{};
  for (size_t i = 0; i < steps.size(); ++i) steps[i] = kRows[i].step;
  return steps;
}();

// The sequence's first row and its row count; Together() holds when no
// other sequence's line stands between them.
[[nodiscard]] constexpr uint32_t FirstOf(Sequence sequence) {
  for (uint32_t i = 0; i < std::size(kRows); ++i) {
    if (kRows[i].sequence == sequence) return i;
  }
  // For a sequence without rows this is the end index; with its count of 0 that makes an empty
  // slice.
  return static_cast<uint32_t>(std::size(kRows));
}
[[nodiscard]] constexpr uint32_t CountOf(Sequence sequence) {
  uint32_t n = 0;
  for (const SequenceRow& row : kRows) n += row.sequence == sequence ? 1 : 0;
  return n;
}
// CountOf counts matching rows wherever they stand, so a stray line shows up here. With rows A A B
// A, A starts at 0 and counts 3; the window 0 to 2 contains B, and the answer is false.
[[nodiscard]] constexpr bool Together(Sequence sequence) {
  const uint32_t first = FirstOf(sequence);
  for (uint32_t i = first; i < first + CountOf(sequence); ++i) {
    if (kRows[i].sequence != sequence) return false;
  }
  return true;
}
// A slice is only a start and a length. If lines were mixed, a sequence would play another one's
// step and lose its own last one, so the build stops instead.
static_assert(Together(Sequence::IMX411_Init) && Together(Sequence::IMX455_Init) &&
                  Together(Sequence::IMX411_On) && Together(Sequence::IMX455_On) &&
                  Together(Sequence::IMX411_Off) && Together(Sequence::IMX455_Off),
              "each sequence's lines stand together");
static_assert(CountOf(Sequence::IMX411_Init) == 2 && CountOf(Sequence::IMX455_Init) == 6 &&
                  CountOf(Sequence::IMX411_On) == 15 && CountOf(Sequence::IMX455_On) == 13 &&
                  CountOf(Sequence::IMX411_Off) == 12 && CountOf(Sequence::IMX455_Off) == 14,
              "the step counts of the board's sequences");

// The pointer leads into kSteps, which has static storage, so a sequence stays valid for the whole
// run of the program and owns nothing.
constexpr SAL_IMX4xx_QRL_Sequence SequenceOf(Sequence sequence) {
  return {kSteps.data() + FirstOf(sequence), CountOf(sequence)};
}

// The runner logs the null-context form itself.
[[nodiscard]] int32_t RunSequence(SAL_Context* ctx, const SAL_IMX4xx_QRL_Sequence& sequence,
                    const char* function, int line) {
  // The trace line comes before the runner's context check, so a call with a null context is
  // traced too.
  KV_LOG(KV_DL_TRACE, "%s\n", function);
  return SAL_IMX4xx_RunPowerSteps(kFile, ctx, sequence.steps, sequence.count, function, line);
}

}  // namespace

// These six are constant-initialised from constexpr data, so they are ready before any dynamic
// initialiser in another source file could use them.
const SAL_IMX4xx_QRL_Sequence SAL_IMX411_QRL_Init = SequenceOf(Sequence::IMX411_Init);
const SAL_IMX4xx_QRL_Sequence SAL_IMX455_QRL_Init = SequenceOf(Sequence::IMX455_Init);
const SAL_IMX4xx_QRL_Sequence SAL_IMX411_QRL_PowerOn = SequenceOf(Sequence::IMX411_On);
const SAL_IMX4xx_QRL_Sequence SAL_IMX455_QRL_PowerOn = SequenceOf(Sequence::IMX455_On);
const SAL_IMX4xx_QRL_Sequence SAL_IMX411_QRL_PowerOff = SequenceOf(Sequence::IMX411_Off);
const SAL_IMX4xx_QRL_Sequence SAL_IMX455_QRL_PowerOff = SequenceOf(Sequence::IMX455_Off);

// ---------------------------------------------------------------------------
// Slot tables and fills

const SAL_IMX4xx_QRL_SensorSlots SAL_IMX4xx_QRL_SensorSlotTable[SAL_IMX4XX_QRL_SENSOR_COUNT] = {
    {SAL_IMX4XX_TYPE_IMX411, &SAL_IMX411_UpdateSensorMode, &SAL_IMX411_PowerSequenceInit,
     &SAL_IMX411_PowerOnSequence, &SAL_IMX411_PowerOffSequence,
     &SAL_IMX4xx_QRL_Initialize_ReadMainVoltage},
    {SAL_IMX4XX_TYPE_IMX455, &SAL_IMX455_UpdateSensorMode, &SAL_IMX455_PowerSequenceInit,
     &SAL_IMX455_PowerOnSequence, &SAL_IMX455_PowerOffSequence,
     &SAL_IMX4xx_QRL_Initialize_ReadMainVoltage},
};

const SAL_IMX4xx_QRL_SensorSlots* SAL_IMX4xx_QRL_FindSensorSlots(uint32_t sensor_type) {
  for (const SAL_IMX4xx_QRL_SensorSlots& row : SAL_IMX4xx_QRL_SensorSlotTable) {
    if (row.sensor_type == sensor_type) return &row;
  }
  return nullptr;
}

namespace {

// A null context is left alone without a message. The sensor type must have a row in the slot
// table, because the row is used without a check; the three callers pass only the two types listed
// there.
void FillPower(SAL_Context* ctx, uint32_t sensor_type, bool with_mode) {
  if (ctx == nullptr) return;
  const SAL_IMX4xx_QRL_SensorSlots* row = SAL_IMX4xx_QRL_FindSensorSlots(sensor_type);
  SAL_Handlers& h = ctx->handlers;
  // Without with_mode the UpdateSensorMode slot keeps what an earlier fill put there, so the power
  // set can be laid over another sensor's handlers.
  if (with_mode) h.UpdateSensorMode = row->UpdateSensorMode;
  h.InitializePowerSequence = row->InitializePowerSequence;
  h.ExecutePowerOnSequence = row->ExecutePowerOnSequence;
  h.ExecutePowerOffSequence = row->ExecutePowerOffSequence;
  h.ReadMainVoltage = row->ReadMainVoltage;
}

}  // namespace

void SAL_IMX4xx_QRL_Fill_Handlers(SAL_Context* ctx) {
  FillPower(ctx, SAL_IMX4XX_TYPE_IMX411, false);
}
void SAL_IMX411_QRL_Fill_Handlers(SAL_Context* ctx) {
  FillPower(ctx, SAL_IMX4XX_TYPE_IMX411, true);
}
void SAL_IMX455_QRL_Fill_Handlers(SAL_Context* ctx) {
  FillPower(ctx, SAL_IMX4XX_TYPE_IMX455, true);
}

// ---------------------------------------------------------------------------
// Power sequences

int32_t SAL_IMX411_PowerSequenceInit(SAL_Context* ctx) {
  return RunSequence(ctx, SAL_IMX411_QRL_Init, "SAL_IMX411_PowerSequenceInit", kLineInit411);
}
int32_t SAL_IMX455_PowerSequenceInit(SAL_Context* ctx) {
  return RunSequence(ctx, SAL_IMX455_QRL_Init, "SAL_IMX455_PowerSequenceInit", kLineInit455);
}

int32_t SAL_IMX411_PowerOnSequence(SAL_Context* ctx) {
  // The waits before the voltage read come to 158 ms; the message is the
  // board's own.
  KV_LOG(KV_DL_WARNING, "SAL_IMX411_Initialize: Waiting 300ms for power stage initialization\n");
  return RunSequence(ctx, SAL_IMX411_QRL_PowerOn, "SAL_IMX411_PowerOnSequence", kLineOn411);
}
int32_t SAL_IMX455_PowerOnSequence(SAL_Context* ctx) {
  return RunSequence(ctx, SAL_IMX455_QRL_PowerOn, "SAL_IMX455_PowerOnSequence", kLineOn455);
}
int32_t SAL_IMX411_PowerOffSequence(SAL_Context* ctx) {
  return RunSequence(ctx, SAL_IMX411_QRL_PowerOff, "SAL_IMX411_PowerOffSequence", kLineOff411);
}
int32_t SAL_IMX455_PowerOffSequence(SAL_Context* ctx) {
  return RunSequence(ctx, SAL_IMX455_QRL_PowerOff, "SAL_IMX455_PowerOffSequence", kLineOff455);
}

// Writes the mask as the whole output register without reading it first, so outputs whose bits are
// missing from the mask are cleared, not kept.
int32_t SAL_IMX411_PowerSequenceEnableOutput(SAL_Context* ctx, uint8_t mask) {
  constexpr const char* kFn = "SAL_IMX411_PowerSequenceEnableOutput";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineOutputCtx);
  KV_LOG(KV_DL_TRACE, "%s\n", kFn);
  return SAL_Kit_Expect(kFile, SAL_IMX4xx_PowerSequenceSendData(ctx, SAL_IMX4XX_PS_OUTPUT, mask),
                        kFn, kLineOutputWrite);
}

// ---------------------------------------------------------------------------
// Monitor

float SAL_IMX4xx_QRL_BusVolts(uint32_t word) {
  // Example: word 0x2EE0 shifted right by 3 gives 1500 counts, and 1500 * 0.008 is 12 V. The
  // 12-bit field tops out at 4095 counts, or 32.76 V.
  const uint32_t counts = (word >> SAL_IMX4XX_QRL_BUS_SHIFT) & SAL_IMX4XX_QRL_FIELD_MASK;
  return static_cast<float>(counts * SAL_IMX4XX_QRL_BUS_VOLTS_PER_COUNT);
}

float SAL_IMX4xx_QRL_SenseAmperes(uint32_t word) {
  // The counts give the voltage across the shunt, and dividing by its resistance gives the
  // current. Word 0x17700000 holds 750 counts: 750 * 0.00004 = 0.03 V, and 0.03 / 0.015 = 2 A. The
  // field is taken as unsigned, so the result is never negative.
  const uint32_t counts = (word >> SAL_IMX4XX_QRL_SENSE_SHIFT) & SAL_IMX4XX_QRL_FIELD_MASK;
  return static_cast<float>(counts * SAL_IMX4XX_QRL_SENSE_VOLTS_PER_COUNT /
                            SAL_IMX4XX_QRL_SENSE_OHMS);
}

// Used both as the ReadMainVoltage slot and as a step of a power sequence. As a step, a failed
// read is logged here and again by the runner, and it ends the sequence; the measured values
// themselves do not affect the result.
int32_t SAL_IMX4xx_QRL_Initialize_ReadMainVoltage(SAL_Context* ctx) {
  constexpr const char* kFn = "SAL_IMX4xx_QRL_Initialize_ReadMainVoltage";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineMainCtx);
  KV_LOG(KV_DL_TRACE, "%s\n", kFn);
  uint32_t word = 0;
  const int32_t r = SAL_Kit_Expect(
      kFile, SAL_Kit_ReadCameraRegister(ctx, SAL_IMX4XX_QRL_REG_MAIN_MONITOR, &word), kFn,
      kLineMainRead);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_WARNING, "SAL_IMX411_Initialize Read values: %0.2f %0.2f\n",
         SAL_IMX4xx_QRL_BusVolts(word), SAL_IMX4xx_QRL_SenseAmperes(word));
  return GC_ERR_SUCCESS;
}

namespace {

// The IMX411's clocks after its power-on: the sensor clock, twice that, the
// third output off. The runner quotes a failure.
int32_t SetSensorClocks(SAL_Context* ctx) {
  // The division runs in double and only the result is narrowed to float. A frequency of 72000000
  // gives 72 for the first clock and 144 for the second.
  float clock_0 = static_cast<float>(ctx->definition.DeviceClockFrequency.value / kHzPerMhz);
  float clock_1 = clock_0 * 2.0f;
  float clock_2 = 0.0f;
  return SAL_Common_SetClock(ctx, &clock_0, &clock_1, &clock_2);
}

// A slot call of the identity check: an empty slot answers -1003.
template <typename... A>
[[nodiscard]] int32_t CallSlot(int32_t (*slot)(SAL_Context*, A...), SAL_Context* ctx, int line,
                 std::type_identity_t<A>... a) {
  // std::type_identity_t keeps the arguments out of template deduction, so A comes from the slot's
  // signature alone and arguments such as 0u convert to the slot's own parameter types.
  const int32_t r = slot != nullptr ? slot(ctx, a...) : GC_ERR_NOT_IMPLEMENTED;
  return SAL_Kit_Expect(kFile, r, "SAL_IMX_QRL_CheckSensor", line);
}

}  // namespace

// ---------------------------------------------------------------------------
// Sensor-board identity

int32_t SAL_IMX_QRL_CheckSensor(SAL_Context* ctx) {
  constexpr const char* kFn = "SAL_IMX_QRL_CheckSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineCheckCtx);
  KV_LOG(KV_DL_TRACE, "%s\n", kFn);
  SAL_Handlers& h = ctx->handlers;
  // Starts at a value other than the IMX411 identity, so a read that reported success without
  // storing anything would count as a wrong board.
  uint32_t id = 0;
  int32_t r = CallSlot(h.GetSensorRegister, ctx, kLineCheckRead,
                       SAL_IMX_QRL_SENSOR_BOARD_REGISTER, &id);
  if (r != GC_ERR_SUCCESS) return r;
  if (id == SAL_IMX_QRL_SENSOR_BOARD_IMX411) return GC_ERR_SUCCESS;

  KV_LOG(KV_DL_ERROR, "SAL_IMX_QRL_CheckSensor Error: Sensor board is not IMX411\n");
  // The sensor is disabled before any line is touched. If that fails, its code is returned and the
  // lines stay as they were.
  r = CallSlot(h.DisableSensor, ctx, kLineCheckDisable);
  if (r != GC_ERR_SUCCESS) return r;
  // The lines tell the outside that the sensor board is the wrong one.
  for (uint32_t line = 0; line < SAL_IMX_QRL_SIGNAL_LINES && r == GC_ERR_SUCCESS; ++line) {
    // The mode, source and inverter calls carry no line number and act on the selected line, so
    // the selection has to come first in each pass. After a failure the checks on r skip the rest
    // of the pass, and the loop condition ends the loop.
    r = CallSlot(h.SetLineSelector, ctx, kLineCheckLines, line);
    if (r == GC_ERR_SUCCESS) {
      r = CallSlot(h.SetLineMode, ctx, kLineCheckLines, SAL_IMX_QRL_SIGNAL_LINE_MODE);
    }
    if (r == GC_ERR_SUCCESS) {
      r = CallSlot(h.SetLineSource, ctx, kLineCheckLines, SAL_IMX_QRL_SIGNAL_LINE_SOURCE);
    }
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineInverter, ctx, kLineCheckLines, 0u);
  }
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(h.SetLineSource, ctx, kLineCheckSource, 0u);
  if (r != GC_ERR_SUCCESS) return r;
  // Every call up to here succeeded, yet the caller must still get a failure, because the board is
  // the wrong one.
  return SAL_IMX_QRL_ERR_WRONG_SENSOR_BOARD;
}
