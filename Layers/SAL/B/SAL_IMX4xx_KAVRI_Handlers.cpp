// The X4G3 board file of the IMX411, IMX455 and IMX461 cameras: fills,
// power sequences, monitors, high conversion gain and image area. The
// region and readout-mode handlers are in SAL_IMX4xx_KAVRI_Modes.cpp.

#include "Layers/SAL/B/SAL_IMX4xx_KAVRI_Handlers.h"

#include <array>
#include <cstdint>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "platform/kv_log.h"

namespace {

// Supplies the X4G3 board's part of the sensor handler table, along with the register work behind
// those slots. The step rows of one .def file are sorted at compile time into one array per
// sequence, and the exported sequences point into these arrays. A sensor fill writes the board
// slots first, then the slots shared by the three sensors, then that sensor's own power and mode
// handlers. The handlers reach the hardware through the context they are given, and a failing step
// returns its code at once. The feature setters keep the stored value in step with what was
// accepted: one stores after its writes succeed, the other stores first and restores on failure.
constexpr const SAL_SensorFile& kFile = SAL_IMX4XX_KAVRI_FILE;

// Source lines quoted by the failure forms, one per check.
constexpr int kLineInitCtx = 214;
constexpr int kLineInitOutput = 217;
constexpr int kLineInitConfig = 230;
constexpr int kLineInitDac = 233;
// Shared by the three power-on handlers, whose messages differ by function name; the power-off
// number below is shared the same way.
constexpr int kLinePowerOn = 238;
constexpr int kLinePowerOff = 250;
constexpr int kLineMainCtx = 275;
constexpr int kLineMainRead = 279;
constexpr int kLinePacCtx = 290;
constexpr int kLinePacWrite = 297;
constexpr int kLinePacRead = 301;
constexpr int kLineHcgCtx = 320;
constexpr int kLineHcgSettable = 324;
constexpr int kLineHcgRead = 330;
// Equal to the read's number because one modify call makes both checks and takes a line for each.
constexpr int kLineHcgWrite = 330;
constexpr int kLineHcgUpdate = 333;
constexpr int kLineAreaCtx = 342;
constexpr int kLineAreaSettable = 346;
constexpr int kLineAreaUpdate = 355;

// ---------------------------------------------------------------------------
// Power sequences (sal_imx4xx_x4g3_power.def)

enum class Sequence {
  // The macro below pastes the first column of each .def row after Sequence::, so these names must
  // match that column exactly.
  DacZero,
  IMX411_On,
  IMX455_On,
  IMX461_On,
  IMX411_Off,
  IMX455_Off,
  IMX461_Off,
};

struct SequenceRow {
  Sequence sequence;
  SAL_IMX4xxPowerStep step;
};

// The Step functions all take the two operands of a .def row, because the macro passes both
// whatever the kind. Kinds that need fewer leave the rest unnamed. A new kind in the .def file
// needs a function here named Step plus that kind.
constexpr SAL_IMX4xxPowerStep StepDAC(uint32_t channel, double volts) {
  return SAL_PowerStepDac(channel, volts);
}
constexpr SAL_IMX4xxPowerStep StepOUT(uint32_t value, double) {
  return SAL_PowerStepControllerWrite(SAL_IMX4XX_PS_OUTPUT, value);
}
constexpr SAL_IMX4xxPowerStep StepMASK(uint32_t mask, double) {
  return SAL_PowerStepControllerMask(SAL_IMX4XX_PS_OUTPUT, mask);
}
constexpr SAL_IMX4xxPowerStep StepWAIT(uint32_t ms, double) { return SAL_PowerStepWait(ms); }
// Takes neither operand: the step calls the monitor handler, so the supply is read and logged at
// that point of the sequence.
constexpr SAL_IMX4xxPowerStep StepMAIN_VOLTAGE(uint32_t, double) {
  return SAL_PowerStepCall(&SAL_IMX4xx_X4G3_Initialize_ReadMainVoltage);
}

// Rows of all sequences share this one table. Their relative order within a sequence is the order
// in which the steps run; rows of different sequences could be interleaved without effect.
constexpr SequenceRow kSequenceRows[] = {
#define SAL_IMX4XX_X4G3_STEP(sequence, kind, a, b) {Sequence::sequence, Step##kind(a, b)},
#include "Layers/SAL/B/sal_imx4xx_x4g3_power.def"
#undef SAL_IMX4XX_X4G3_STEP
};
// A row added to or removed from the .def file stops the build until this total and the
// per-sequence counts below are updated.
static_assert(std::size(kSequenceRows) == 90, "sal_imx4xx_x4g3_power.def holds 90 steps");

// Gives StepsOf its array size, so it has to select rows by the same test that StepsOf copies by.
[[nodiscard]] constexpr uint32_t CountOf(Sequence sequence) {
  uint32_t n = 0;
  for (const SequenceRow& row : kSequenceRows) n += row.sequence == sequence ? 1 : 0;
  return n;
}

template <Sequence S>
constexpr std::array<SAL_IMX4xxPowerStep, CountOf(S)> StepsOf() {
  // The array has exactly as many elements as rows that match, so i ends at the size and never
  // writes past it. For IMX455_On, 13 rows match and i runs from 0 to 12.
  std::array<SAL_IMX4xxPowerStep, CountOf(S)> steps{};
  uint32_t i = 0;
  for (const SequenceRow& row : kSequenceRows) {
    if (row.sequence == S) steps[i++] = row.step;
  }
  return steps;
}

// These arrays must stay at namespace scope: the exported sequences keep plain pointers into them,
// which need storage that lasts for the whole program.
constexpr auto kDacZero = StepsOf<Sequence::DacZero>();
constexpr auto kIMX411On = StepsOf<Sequence::IMX411_On>();
constexpr auto kIMX455On = StepsOf<Sequence::IMX455_On>();
constexpr auto kIMX461On = StepsOf<Sequence::IMX461_On>();
constexpr auto kIMX411Off = StepsOf<Sequence::IMX411_Off>();
constexpr auto kIMX455Off = StepsOf<Sequence::IMX455_Off>();
constexpr auto kIMX461Off = StepsOf<Sequence::IMX461_Off>();
// The seven sizes add up to the 90 rows checked above (4 + 15 + 13 + 14 + 15 + 14 + 15). A row
// filed under the wrong sequence leaves the total right but fails here.
static_assert(kDacZero.size() == 4 && kIMX411On.size() == 15 && kIMX455On.size() == 13 &&
                  kIMX461On.size() == 14 && kIMX411Off.size() == 15 &&
                  kIMX455Off.size() == 14 && kIMX461Off.size() == 15,
              "the step counts of the board's sequences");

// Stores the address of the caller's array and copies no steps, so a temporary array must not be
// passed.
template <size_t N>
constexpr SAL_IMX4xx_X4G3_Sequence SequenceOf(const std::array<SAL_IMX4xxPowerStep, N>& steps) {
  return {steps.data(), static_cast<uint32_t>(N)};
}

// The runner logs the null-context form itself.
[[nodiscard]] int32_t RunSequence(SAL_Context* ctx, const SAL_IMX4xx_X4G3_Sequence& sequence,
                    const char* function, int line) {
  return SAL_IMX4xx_RunPowerSteps(kFile, ctx, sequence.steps, sequence.count, function, line);
}

// The configuration word of the controller's pins by sensor type.
struct ConfigRow {
  uint32_t sensor_type;
  uint32_t config;
};
// Includes the IMX811, which has no row in the sensor slot table below: it shares the board
// initialisation but not this file's power and mode handlers.
constexpr ConfigRow kConfigRows[] = {
    {SAL_IMX4XX_TYPE_IMX411, 0xC0},
    {SAL_IMX4XX_TYPE_IMX461, 0xC0},
    {SAL_IMX4XX_TYPE_IMX455, 0xE0},
    {SAL_IMX4XX_TYPE_IMX811, 0x00},
};

[[nodiscard]] uint32_t SensorTypeOf(const SAL_Context* ctx) { return DAL_GetAttrSensorType(ctx->DAL_context); }

}  // namespace

// The header's extern declarations give these constants external linkage; without them a const at
// namespace scope would be private to this file.
const SAL_IMX4xx_X4G3_Sequence SAL_IMX4xx_X4G3_DacZero = SequenceOf(kDacZero);
const SAL_IMX4xx_X4G3_Sequence SAL_IMX411_X4G3_PowerOn = SequenceOf(kIMX411On);
const SAL_IMX4xx_X4G3_Sequence SAL_IMX455_X4G3_PowerOn = SequenceOf(kIMX455On);
const SAL_IMX4xx_X4G3_Sequence SAL_IMX461_X4G3_PowerOn = SequenceOf(kIMX461On);
const SAL_IMX4xx_X4G3_Sequence SAL_IMX411_X4G3_PowerOff = SequenceOf(kIMX411Off);
const SAL_IMX4xx_X4G3_Sequence SAL_IMX455_X4G3_PowerOff = SequenceOf(kIMX455Off);
const SAL_IMX4xx_X4G3_Sequence SAL_IMX461_X4G3_PowerOff = SequenceOf(kIMX461Off);

// ---------------------------------------------------------------------------
// Slot tables and fills

const SAL_IMX4xx_X4G3_BoardSlots SAL_IMX4xx_X4G3_BoardSlotTable = {
    .GetProbeValue = &SAL_ZL_X4G3_FF_GetProbeValue,
    .SetProbeSelector = &SAL_ZL_X4G3_FF_SetProbeSelector,
    .SetImageArea = &SAL_IMX4xx_X4G3_SetImageArea,
    .InitializePowerSequence = &SAL_ZL_X4G3_FF_PowerSequenceInit,
    .ReadMainVoltage = &SAL_IMX4xx_X4G3_Initialize_ReadMainVoltage,
};

// One row per sensor: type, power on, mode update, power off. The three handlers have the same
// function type, so swapping two of them would still compile.
const SAL_IMX4xx_X4G3_SensorSlots SAL_IMX4xx_X4G3_SensorSlotTable[SAL_IMX4XX_X4G3_SENSOR_COUNT] = {
    {SAL_IMX4XX_TYPE_IMX411, &SAL_IMX411_X4G3_PowerOnSequence, &SAL_IMX411_X4G3_UpdateSensorMode,
     &SAL_IMX411_X4G3_PowerOffSequence},
    {SAL_IMX4XX_TYPE_IMX455, &SAL_IMX455_X4G3_PowerOnSequence, &SAL_IMX455_X4G3_UpdateSensorMode,
     &SAL_IMX455_X4G3_PowerOffSequence},
    {SAL_IMX4XX_TYPE_IMX461, &SAL_IMX461_X4G3_PowerOnSequence, &SAL_IMX461_X4G3_UpdateSensorMode,
     &SAL_IMX461_X4G3_PowerOffSequence},
};

// Compares row by row and returns a pointer into the static table, which the caller does not own.
// The IMX811 type gets null, although the board initialisation accepts it.
const SAL_IMX4xx_X4G3_SensorSlots* SAL_IMX4xx_X4G3_FindSensorSlots(uint32_t sensor_type) {
  for (const SAL_IMX4xx_X4G3_SensorSlots& row : SAL_IMX4xx_X4G3_SensorSlotTable) {
    if (row.sensor_type == sensor_type) return &row;
  }
  return nullptr;
}

// Overwrites five slots and leaves the others as they are, so whatever an earlier fill put there
// remains in force.
void SAL_IMX4xx_X4G3_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  const SAL_IMX4xx_X4G3_BoardSlots& t = SAL_IMX4xx_X4G3_BoardSlotTable;
  SAL_Handlers& h = ctx->handlers;
  h.GetProbeValue = t.GetProbeValue;
  h.SetProbeSelector = t.SetProbeSelector;
  h.SetImageArea = t.SetImageArea;
  h.InitializePowerSequence = t.InitializePowerSequence;
  h.ReadMainVoltage = t.ReadMainVoltage;
}

void SAL_IMX4xx_KAVRI_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  // The board slots go in first; the three assignments that follow touch different slots, so
  // neither step undoes the other.
  SAL_IMX4xx_X4G3_Fill_Handlers(ctx);
  SAL_Handlers& h = ctx->handlers;
  h.SetHighConversionGain = &SAL_IMX4xx_X4G3_SetHighConversionGain;
  h.SetHeight = &SAL_IMX4xx_X4G3_SetHeight;
  h.SetOffsetY = &SAL_IMX4xx_X4G3_SetOffsetY;
}

namespace {

// The sensor type must have a row in the slot table, as the row is used directly. The three
// callers below pass the types of its three rows.
void FillSensor(SAL_Context* ctx, uint32_t sensor_type) {
  if (ctx == nullptr) return;
  SAL_IMX4xx_KAVRI_Fill_Handlers(ctx);
  const SAL_IMX4xx_X4G3_SensorSlots* row = SAL_IMX4xx_X4G3_FindSensorSlots(sensor_type);
  SAL_Handlers& h = ctx->handlers;
  h.ExecutePowerOnSequence = row->ExecutePowerOnSequence;
  h.UpdateSensorMode = row->UpdateSensorMode;
  h.ExecutePowerOffSequence = row->ExecutePowerOffSequence;
}

}  // namespace

void SAL_IMX411_X4G3_Fill_Handlers(SAL_Context* ctx) { FillSensor(ctx, SAL_IMX4XX_TYPE_IMX411); }
void SAL_IMX455_X4G3_Fill_Handlers(SAL_Context* ctx) { FillSensor(ctx, SAL_IMX4XX_TYPE_IMX455); }
void SAL_IMX461_X4G3_Fill_Handlers(SAL_Context* ctx) { FillSensor(ctx, SAL_IMX4XX_TYPE_IMX461); }

// ---------------------------------------------------------------------------
// Power sequences

int32_t SAL_ZL_X4G3_FF_PowerSequenceInit(SAL_Context* ctx) {
  constexpr const char* kFn = "SAL_ZL_X4G3_FF_PowerSequenceInit";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineInitCtx);
  // The output register is cleared before the sensor type is looked up, so an unsupported type
  // returns its error with the outputs already at 0.
  int32_t r = SAL_Kit_Expect(
      kFile, SAL_IMX4xx_PowerSequenceSendData(ctx, SAL_IMX4XX_PS_OUTPUT, 0x00), kFn,
      kLineInitOutput);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t type = SensorTypeOf(ctx);
  const ConfigRow* config = nullptr;
  // The scan does not stop at a match, so if a type were listed twice the later row would win.
  for (const ConfigRow& row : kConfigRows) {
    if (row.sensor_type == type) config = &row;
  }
  if (config == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_ZL_X4G3_FF_PowerSequenceInit ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  r = SAL_Kit_Expect(
      kFile, SAL_IMX4xx_PowerSequenceSendData(ctx, SAL_IMX4XX_PS_DIRECTION, config->config), kFn,
      kLineInitConfig);
  if (r != GC_ERR_SUCCESS) return r;
  // The DAC channels are zeroed last, once both controller writes have succeeded; the runner's
  // code becomes the result.
  return SAL_IMX4xx_RunPowerSteps(kFile, ctx, SAL_IMX4xx_X4G3_DacZero.steps,
                                  SAL_IMX4xx_X4G3_DacZero.count, kFn, kLineInitDac);
}

// The six sequence handlers differ in their step table and in the name quoted on failure. The
// runner does the rest, including the null-context check.
int32_t SAL_IMX411_X4G3_PowerOnSequence(SAL_Context* ctx) {
  return RunSequence(ctx, SAL_IMX411_X4G3_PowerOn, "SAL_IMX411_X4G3_PowerOnSequence",
                     kLinePowerOn);
}
int32_t SAL_IMX455_X4G3_PowerOnSequence(SAL_Context* ctx) {
  return RunSequence(ctx, SAL_IMX455_X4G3_PowerOn, "SAL_IMX455_X4G3_PowerOnSequence",
                     kLinePowerOn);
}
int32_t SAL_IMX461_X4G3_PowerOnSequence(SAL_Context* ctx) {
  return RunSequence(ctx, SAL_IMX461_X4G3_PowerOn, "SAL_IMX461_X4G3_PowerOnSequence",
                     kLinePowerOn);
}
int32_t SAL_IMX411_X4G3_PowerOffSequence(SAL_Context* ctx) {
  return RunSequence(ctx, SAL_IMX411_X4G3_PowerOff, "SAL_IMX411_X4G3_PowerOffSequence",
                     kLinePowerOff);
}
int32_t SAL_IMX455_X4G3_PowerOffSequence(SAL_Context* ctx) {
  return RunSequence(ctx, SAL_IMX455_X4G3_PowerOff, "SAL_IMX455_X4G3_PowerOffSequence",
                     kLinePowerOff);
}
int32_t SAL_IMX461_X4G3_PowerOffSequence(SAL_Context* ctx) {
  return RunSequence(ctx, SAL_IMX461_X4G3_PowerOff, "SAL_IMX461_X4G3_PowerOffSequence",
                     kLinePowerOff);
}

// ---------------------------------------------------------------------------
// Monitors

float SAL_IMX4xx_X4G3_BusVolts(uint32_t counts) {
  // Multiplies in double and narrows once at the end. For example, 24590 counts give 24590 *
  // 0.000488 = 12.00 V, and the largest 16-bit reading, 65535, gives about 31.98 V.
  return static_cast<float>(counts * SAL_IMX4XX_X4G3_BUS_VOLTS_PER_COUNT);
}

float SAL_IMX4xx_X4G3_SenseAmperes(uint32_t counts) {
  // Counts become volts across the shunt, then amperes by Ohm's law, which comes to 0.0001 A per
  // count. For example, 20000 counts are 0.03 V, and 0.03 / 0.015 is 2 A.
  return static_cast<float>(counts * SAL_IMX4XX_X4G3_SENSE_VOLTS_PER_COUNT /
                            SAL_IMX4XX_X4G3_SENSE_OHMS);
}

int32_t SAL_IMX4xx_X4G3_Initialize_ReadMainVoltage(SAL_Context* ctx) {
  constexpr const char* kFn = "SAL_IMX4xx_X4G3_Initialize_ReadMainVoltage";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineMainCtx);
  uint32_t word = 0;
  const int32_t r = SAL_Kit_Expect(
      kFile, SAL_Kit_ReadCameraRegister(ctx, SAL_IMX4XX_X4G3_REG_MAIN_MONITOR, &word), kFn,
      kLineMainRead);
  if (r != GC_ERR_SUCCESS) return r;
  // One read carries both values, so voltage and current come from the same register word. For
  // example, 0x4E20600E splits into 0x600E = 24590 counts (12.00 V) and 0x4E20 = 20000 counts
  // (2.00 A).
  const float volts = SAL_IMX4xx_X4G3_BusVolts(word & 0xFFFFu);
  const float amperes = SAL_IMX4xx_X4G3_SenseAmperes(word >> 16);
  KV_LOG(KV_DL_WARNING, "SAL_IMX4xx_X4G3_Initialize_ReadMainVoltage Read values: %0.2f %0.2f\n",
         volts, amperes);
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX4xx_X4G3_ReadAll_PAC1934VoltagesCurrents(SAL_Context* ctx) {
  constexpr const char* kFn = "SAL_IMX4xx_X4G3_ReadAll_PAC1934VoltagesCurrents";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLinePacCtx);
  // The values in read order: bus volts, then sense amperes, per channel.
  float values[SAL_IMX4XX_X4G3_PAC1934_PROBE_COUNT] = {};
  for (uint32_t i = 0; i < SAL_IMX4XX_X4G3_PAC1934_PROBE_COUNT; ++i) {
    // Results are stored by read position, not by probe number: at i = 2 the probe is 3, and its
    // value goes to values[2].
    const uint32_t probe = SAL_IMX4XX_X4G3_PAC1934_ORDER[i];
    // The write selects the probe through the top byte and the read below fetches its value from
    // the same register, so the two must stay paired. Probe 5 is written as 0x05000000.
    int32_t r = SAL_Kit_Expect(
        kFile, SAL_Kit_WriteCameraRegister(ctx, SAL_IMX4XX_X4G3_REG_PROBE, probe << 24), kFn,
        kLinePacWrite);
    if (r != GC_ERR_SUCCESS) return r;
    uint32_t word = 0;
    r = SAL_Kit_Expect(kFile, SAL_Kit_ReadCameraRegister(ctx, SAL_IMX4XX_X4G3_REG_PROBE, &word),
                       kFn, kLinePacRead);
    if (r != GC_ERR_SUCCESS) return r;
    const uint32_t raw = word & 0xFFFFu;
    // Odd probes are bus voltages and even ones sense voltages, so the lowest bit picks the scale.
    values[i] = (probe & 1u) != 0 ? SAL_IMX4xx_X4G3_BusVolts(raw)
                                  : SAL_IMX4xx_X4G3_SenseAmperes(raw);
  }
  // Reached after all eight probes were read; an earlier failure logs no values. The labels follow
  // the order of the probe table, so a change to that order needs the same change here.
  KV_LOG(KV_DL_TRACE,
         "ZL-X4G3 Read all interface board Voltages, Currents: VCC_in= %0.2f ,I_in= %0.3f "
         ",Vadj2= %0.5f ,Iadj2= %0.5f ,Vadj1= %0.5f ,Iadj1= %0.5f ,VCC_plt= %0.5f ,I_plt= "
         "%0.5f \n",
         values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7]);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Features of the board

int32_t SAL_IMX4xx_X4G3_SetHighConversionGain(SAL_Context* ctx, uint32_t value) {
  constexpr const char* kFn = "SAL_IMX4xx_X4G3_SetHighConversionGain";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineHcgCtx);
  int32_t r = GC_ERR_SUCCESS;
  // An empty slot accepts any value. The check comes before the register is touched, so a refused
  // value changes neither the camera nor the stored setting.
  if (ctx->handlers.IsHighConversionGain_Settable != nullptr) {
    r = SAL_Kit_Expect(kFile, ctx->handlers.IsHighConversionGain_Settable(ctx, value), kFn,
                       kLineHcgSettable);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Clears the gain bit and sets it again for the value 1 alone; any other accepted value leaves
  // it clear. The other bits of the register keep their contents.
  r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_IMX4XX_REG_GAIN,
                                   SAL_IMX4XX_X4G3_HIGH_CONVERSION_GAIN,
                                   value == 1 ? SAL_IMX4XX_X4G3_HIGH_CONVERSION_GAIN : 0u, kFn,
                                   kLineHcgRead, kLineHcgWrite);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_Expect(kFile, SAL_Kit_WriteCameraRegister(ctx, SAL_IMX4XX_REG_UPDATE, 2), kFn,
                     kLineHcgUpdate);
  if (r != GC_ERR_SUCCESS) return r;
  // Stored after both writes succeeded. If the update write fails, the gain bit has already
  // changed while the stored value is still the old one.
  ctx->definition.HighConversionGain.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX4xx_X4G3_SetImageArea(SAL_Context* ctx, uint32_t value) {
  constexpr const char* kFn = "SAL_IMX4xx_X4G3_SetImageArea";
  // Besides the context, this guard asks for register access, because a new area leads to a mode
  // change.
  int32_t r = SAL_Kit_Guard(kFile, ctx,
                            {.function = kFn, .line_ctx = kLineAreaCtx, .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->handlers.IsImageArea_Settable != nullptr) {
    r = SAL_Kit_Expect(kFile, ctx->handlers.IsImageArea_Settable(ctx, value), kFn,
                       kLineAreaSettable);
    if (r != GC_ERR_SUCCESS) return r;
  }
  const uint32_t previous = ctx->definition.ImageArea.value;
  // Stored before the mode change because the slot receives nothing but the context and has to
  // find the new area there.
  ctx->definition.ImageArea.value = value;
  // Setting the current area again succeeds without running the mode change.
  if (value == previous) return GC_ERR_SUCCESS;
  // A failed mode change is reported and the area the sensor had stays
  // stored, so that setting the new area again runs the mode change again.
  const SAL_CommandFn update = ctx->handlers.UpdateSensorMode;
  // An empty slot counts as a failure. With area 0 stored and 1 requested, the not-implemented
  // code is returned and 0 is put back, so a second request for 1 does not stop at the equality
  // test above.
  r = SAL_Kit_Expect(kFile, update != nullptr ? update(ctx) : GC_ERR_NOT_IMPLEMENTED, kFn,
                     kLineAreaUpdate);
  if (r != GC_ERR_SUCCESS) ctx->definition.ImageArea.value = previous;
  return r;
}
