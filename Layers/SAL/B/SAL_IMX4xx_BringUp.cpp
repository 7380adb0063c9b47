// Bring-up of the IMX411, IMX455 and IMX461 cameras (and, for Initialize
// and DisableSensor, the IMX811): Initialize, EnableSensor and
// DisableSensor of the IMX4xx base.
//
// The supplies are switched in order through the power stage (register 76)
// and the board's power sequences (the InitializePowerSequence,
// ExecutePowerOnSequence and ExecutePowerOffSequence slots, which drive the
// power-sequence controller on register 84). A failing step logs the base's
// "Expected GC_ERR_SUCCESS" form and its code is returned; nothing already
// written is undone, so a sequence stopped part-way leaves the supplies as
// far as it got, and the next Initialize finds them on and takes them down
// first.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers_Internal.h"
#include "Layers/SAL/B/SAL_IMX4xx_QRL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "platform/discard.h"

using namespace sal_imx4xx;

namespace {

// Takes a sensor from an unknown power state to a configured, running one, and back to standby
// with its supplies off. SAL_IMX4xx_Initialize loads defaults and mode tables into the context,
// then reaches DisableSensor and EnableSensor through handler slots, so a model can install its
// own. EnableSensor raises the supplies once and then repeats StartSensor, with PrepareRestart
// after a training timeout. Differences between sensors come from tables built out of
// sal_imx4xx_bringup.def. Initialize and EnableSensor stop at the first failing step;
// DisableSensor runs on and answers the first failure.
constexpr const char* kInitFn = "SAL_IMX4xx_Initialize";
constexpr const char* kEnableFn = "SAL_IMX4xx_EnableSensor";
constexpr const char* kDisableFn = "SAL_IMX4xx_DisableSensor";

// Source lines quoted by the failure forms, one per check.
constexpr int kLineInitCtx = 2811;
constexpr int kLineInitBoardCode = 2862;
constexpr int kLineInitSupplies = 2871;
constexpr int kLineInitTakeDown = 2898;
constexpr int kLineInitPowerDown = 2905;
constexpr int kLineInitCommon = 2918;
constexpr int kLineInitFirmware = 2926;
constexpr int kLineInitEnable = 2934;
constexpr int kLineInitImageArea = 2941;
constexpr int kLineInitMode = 2947;
constexpr int kLineInitWindow = 2952;
constexpr int kLineInitFeatures = 2960;
constexpr int kLineInitBitDepth = 2968;
constexpr int kLineInitExposureMode = 2975;
constexpr int kLineInitFrameBuffer = 2983;
constexpr int kLineInitPipeline = 2988;
constexpr int kLineInitConversionGain = 2996;
constexpr int kLineInitFpgaBinning = 3012;
constexpr int kLineEnableCtx = 3031;
constexpr int kLineEnableControl = 3034;
constexpr int kLineEnablePowerStage = 3049;
constexpr int kLineEnableCompensation = 3054;
constexpr int kLineEnablePowerOn = 3058;
constexpr int kLineEnableStart = 3064;
constexpr int kLineEnableOutput = 3072;
constexpr int kLineEnableWait = 3079;
constexpr int kLineEnableProgram = 3086;
constexpr int kLineEnableTiming = 3096;
constexpr int kLineEnableCheck = 3106;
constexpr int kLineEnableTrain = 3110;
constexpr int kLineEnableReinit = 3124;
constexpr int kLineDisableCtx = 3141;
constexpr int kLineDisableStandby = 3158;
constexpr int kLineDisableControl = 3163;
constexpr int kLineDisableOutput = 3170;
constexpr int kLineDisablePowerOff = 3178;

// ---- data (sal_imx4xx_bringup.def) ----

#define SAL_IMX4XX_BIN_DEC_ROW(v, h, pattern, dv, dh, dpattern) \
  BinDecEntry{v, h, pattern, dv, dh, dpattern},

// The .def file is included once per table with just that table's row macro defined. The #undef
// afterwards keeps these rows out of the next include.
constexpr BinDecEntry kSensorBinDec[] = {
#define SAL_IMX4XX_SENSOR_BIN_DEC SAL_IMX4XX_BIN_DEC_ROW
#include "Layers/SAL/B/sal_imx4xx_bringup.def"
#undef SAL_IMX4XX_SENSOR_BIN_DEC
};
constexpr BinDecEntry kImx811BinDec[] = {
#define SAL_IMX811_BIN_DEC SAL_IMX4XX_BIN_DEC_ROW
#include "Layers/SAL/B/sal_imx4xx_bringup.def"
#undef SAL_IMX811_BIN_DEC
};
constexpr BinDecEntry kFpgaBinDec[] = {
#define SAL_IMX4XX_FPGA_BIN_DEC SAL_IMX4XX_BIN_DEC_ROW
#include "Layers/SAL/B/sal_imx4xx_bringup.def"
#undef SAL_IMX4XX_FPGA_BIN_DEC
};

#undef SAL_IMX4XX_BIN_DEC_ROW

// Initialize and LoadFpgaBinning store these constants in the context as table lengths. If a row
// were added to the .def file without changing its constant, the stored count would no longer
// match the array, so the build stops here.
static_assert(std::size(kSensorBinDec) == SAL_IMX4XX_SENSOR_BIN_DEC_ROWS);
static_assert(std::size(kImx811BinDec) == SAL_IMX811_BIN_DEC_ROWS);
static_assert(std::size(kFpgaBinDec) == SAL_IMX4XX_FPGA_BIN_DEC_ROWS);

// Every FPGA row follows the rule the data file states.
[[nodiscard]] constexpr bool FpgaRowsFollowTheRule() {
  // The row index encodes the mode: bit 0 is horizontal binning, bit 1 vertical binning, bit 2 the
  // binning pattern and bit 3 the decimation pattern, each stored as 1 plus the bit. Row 5 (binary
  // 0101) must therefore have horizontal 2, vertical 1, binning pattern 2 and decimation pattern
  // 1, with both decimation factors 1. Reordering the rows breaks the build.
  for (uint32_t i = 0; i < SAL_IMX4XX_FPGA_BIN_DEC_ROWS; ++i) {
    const BinDecEntry& e = kFpgaBinDec[i];
    if (e.binning_vertical != 1 + ((i >> 1) & 1) || e.binning_horizontal != 1 + (i & 1) ||
        e.binning_pattern != 1 + ((i >> 2) & 1) || e.decimation_vertical != 1 ||
        e.decimation_horizontal != 1 || e.decimation_pattern != 1 + ((i >> 3) & 1)) {
      return false;
    }
  }
  return true;
}
static_assert(FpgaRowsFollowTheRule(), "sal_imx4xx_bringup.def: the FPGA binning rows");

struct SensorRow {
  uint32_t sensor_type;
  uint32_t board_code_x4g3;   // register 120 on the X4G3 board and the USB cameras
  uint32_t board_code_other;  // register 120 elsewhere
  uint32_t enable_bit;        // controller output bit of the sensor's enable
  // DisableSensor passes the complement as the bits to clear. With a mask of 0x3, for example,
  // ~0x3 clears bits 2 to 31 and leaves bits 0 and 1 alone.
  uint32_t keep_mask;         // output bits DisableSensor keeps
};
constexpr SensorRow kSensorRows[] = {
#define SAL_IMX4XX_BRINGUP_SENSOR(type, x4g3, other, enable, keep) {type, x4g3, other, enable, keep},
#include "Layers/SAL/B/sal_imx4xx_bringup.def"
#undef SAL_IMX4XX_BRINGUP_SENSOR
};
static_assert(std::size(kSensorRows) == 4, "IMX411, IMX455, IMX461 and IMX811");

struct StandbyWrite {
  uint32_t sensor_type;
  uint32_t address;
  uint32_t value;
};
// Rows of several sensor types share this table. DisableSensor picks those of its own type and
// writes them in table order, so the order of rows within one type is the order on the sensor.
constexpr StandbyWrite kStandbyWrites[] = {
#define SAL_IMX4XX_STANDBY(type, address, value) {type, address, value},
#include "Layers/SAL/B/sal_imx4xx_bringup.def"
#undef SAL_IMX4XX_STANDBY
};
static_assert(std::size(kStandbyWrites) == 6);

// The result points into a constant table, so it stays valid for the life of the program. An
// unknown type gives nullptr, which a caller has to rule out before using the row.
const SensorRow* SensorRowOf(uint32_t sensor_type) {
  for (const SensorRow& row : kSensorRows) {
    if (row.sensor_type == sensor_type) return &row;
  }
  return nullptr;
}

// ---- defaults of Initialize ----

// 3270/72 and 16368/72 us, as the float bits give them.
constexpr float kLinePeriodMinUs = std::bit_cast<float>(0x4235AAABu);
constexpr float kLinePeriodMaxUs = std::bit_cast<float>(0x43635555u);
// About 45.42 and 227.33 us. The comparison is exact on purpose: it proves that the bit patterns
// are the very floats the two divisions give.
static_assert(kLinePeriodMinUs == 3270.0f / 72.0f && kLinePeriodMaxUs == 16368.0f / 72.0f);
constexpr uint32_t kBlackLevelStart = 4095;
constexpr uint32_t kBlackLevelMax = 65535;
constexpr uint32_t kBitDepthMin = 12;
constexpr uint32_t kShutterRolling = 1;
constexpr uint32_t kGainSelectorAnalogAll = 1;
constexpr uint32_t kPatternBayer = 2;
constexpr uint32_t kLinkSetup = 100;
constexpr uint32_t kPipelineFirst = 16;
constexpr uint32_t kPipelineSecond = 17;
constexpr uint32_t kQrlSetup = 11;
constexpr uint32_t kTrainingBitDepth = 14;
constexpr uint32_t kFrameBufferEnable = 1;

// What Initialize writes again through the handler table: always, and
// with sensor access only; the two after the bit depth.
constexpr SAL_KitReapplyStep kWindowSteps[] = {SAL_KIT_REAPPLY(OffsetX), SAL_KIT_REAPPLY(Width)};
constexpr SAL_KitReapplyStep kSensorSteps[] = {
    SAL_KIT_REAPPLY(OffsetY), SAL_KIT_REAPPLY(Height), SAL_KIT_REAPPLY(SensorShutterMode),
    SAL_KIT_REAPPLY(SensorOutputChannelCount)};
constexpr SAL_KitReapplyStep kFormatSteps[] = {SAL_KIT_REAPPLY(ExposureMode),
                                               SAL_KIT_REAPPLY(PixelFormat)};

// ---- EnableSensor ----

constexpr uint32_t kPowerSettleMs = 40;
constexpr uint32_t kOutputSettleMs = 10;
constexpr uint32_t kProgramSettleMs = 15;
constexpr uint32_t kReinitPauseMs = 10;
constexpr uint32_t kStartedBit = 0x1;  // register 64 bit 0
// The sensor's start: registers 414 := 1 and 0 := 4; the programs of mode
// indexes 0 and 1; then the link settings 79, 282, 275.
struct SensorWrite {
  uint32_t address;
  uint32_t value;
};
constexpr SensorWrite kStartWrites[] = {{414, 1}, {0, 4}};
constexpr uint32_t kProgramCommon = 0;
constexpr uint32_t kProgramMode = 1;
constexpr SensorWrite kLinkWrites[] = {{79, 8}, {282, 34}, {275, 0}};
constexpr uint32_t kLaneCode8 = 3;
// Sensor register 2 and the value a sensor that does not answer reads.
constexpr uint32_t kSensorCheckRegister = 2;
constexpr uint32_t kSensorSilent = 255;
// Register 64 bit 0 is polled with the bound first, so a start that begins
// after op_timer has run out ends there.
constexpr KvPollRule kStartedRule = {KV_POLL_TIMER_FIRST, KV_POLL_PAUSE_NONE, 0, 1};

// ---- DisableSensor ----

constexpr uint32_t kStandbySettleMs = 25;
constexpr uint32_t kControlPauseMs = 1;

// ---- shared steps ----

[[nodiscard]] bool IsQrl(const SAL_Context* ctx) { return InterfaceType(ctx) == SAL_IMX4XX_INTERFACE_QRL; }

// A command slot; an empty one answers -1003.
[[nodiscard]] int32_t RunSlot(SAL_CommandFn slot, SAL_Context* ctx, const char* function, int line) {
  // The empty slot is turned into a code inside Expect, so it is reported with the caller's
  // function and line just like a handler that failed.
  return Expect(slot != nullptr ? slot(ctx) : GC_ERR_NOT_IMPLEMENTED, function, line);
}

// N is deduced from the array, so the step count follows when a step is added to a list.
template <size_t N>
[[nodiscard]] int32_t Reapply(SAL_Context* ctx, const SAL_KitReapplyStep (&steps)[N], const char* function,
                int line) {
  return SAL_Kit_Reapply(kFile, ctx, steps, static_cast<uint32_t>(N), function, line);
}

template <size_t N>
[[nodiscard]] int32_t RunPowerStage(SAL_Context* ctx, const std::array<PowerStageStep, N>& table,
                      const char* function, int line) {
  // The length handed over is in bytes, not steps: sizeof(table) covers N entries of
  // sizeof(PowerStageStep). Passing N instead would cut the sequence short.
  return Expect(SAL_CMV_PowerStageInit(ctx, table.data(), static_cast<uint32_t>(sizeof(table))),
                function, line);
}

[[nodiscard]] int32_t ReadController(SAL_Context* ctx, uint32_t reg, uint32_t* value, const char* function,
                       int line) {
  return Expect(SAL_IMX4xx_PowerSequenceReadData(ctx, reg, value), function, line);
}

// ---- Initialize's steps ----

void SetDefaults(SAL_Context* ctx) {
  SAL_CameraDefinition& d = ctx->definition;
  d.SensorBlackLevelOffsetRaw.value = kBlackLevelStart;
  d.SensorBlackLevelOffsetRaw.min = 0;
  d.SensorBlackLevelOffsetRaw.max = kBlackLevelMax;
  // Only the minimum is set. The depth itself is left as the definition has it, because Initialize
  // later reads it as the depth to return to after training.
  d.SensorBitDepth.min = kBitDepthMin;
  d.SensorShutterMode.value = kShutterRolling;
  d.SensorLinePeriod.value = kLinePeriodMinUs;
  d.SensorLinePeriod.min = kLinePeriodMinUs;
  d.SensorLinePeriod.max = kLinePeriodMaxUs;
  d.GainSelector.value = kGainSelectorAnalogAll;
  // Clears a line length that an earlier run may have left in the context.
  ctx->slvs_ec_line_length = 0;
}

// Whether the controller shows supplies that a previous run left on. The
// IMX411 and IMX811 off the X4G3 board look only while register 84 bit 30
// reads 1, and count the supplies on when the direction register reads 0
// and the output port does not; every other camera (unless the simulator
// stands in for it) counts an output bit whose pin is an output.
[[nodiscard]] int32_t SuppliesLeftOn(SAL_Context* ctx, bool* on) {
  *on = false;
  const uint32_t type = SensorType(ctx);
  // *on is already false at this point, so each early return below, failed or not, leaves the
  // caller a defined answer.
  const bool gated = (type == SAL_IMX4XX_TYPE_IMX411 || type == SAL_IMX4XX_TYPE_IMX811) &&
                     !OnX4G3(ctx);
  // The simulator is asked about in the else branch only; for a gated camera the presence bit
  // decides whether the controller is read.
  if (gated) {
    uint32_t word = 0;
    int32_t r = ReadCamera(ctx, SAL_KIT_REG_POWER_SEQUENCE, &word, kInitFn, kLineInitSupplies);
    // One return serves two cases: a failed read gives its code, and a clear bit 30 gives
    // GC_ERR_SUCCESS with *on still false.
    if (r != GC_ERR_SUCCESS || (word & SAL_IMX4XX_PS_PRESENT) == 0) return r;
  } else if (SAL_IsSimulatorReady(ctx)) {
    return GC_ERR_SUCCESS;
  }
  // Both words are needed, since an output bit counts only together with its direction. Ungated,
  // output 0x5 with direction 0x4 gives 0x5 & ~0x4 = 0x1, so the supplies are on, while output 0x4
  // with direction 0x4 gives 0. Gated, output 0x5 counts with direction 0 but not with direction
  // 0x4.
  uint32_t output = 0;
  uint32_t direction = 0;
  int32_t r = ReadController(ctx, SAL_IMX4XX_PS_OUTPUT, &output, kInitFn, kLineInitSupplies);
  if (r == GC_ERR_SUCCESS) {
    r = ReadController(ctx, SAL_IMX4XX_PS_DIRECTION, &direction, kInitFn, kLineInitSupplies);
  }
  if (r != GC_ERR_SUCCESS) return r;
  *on = gated ? direction == 0 && output != 0 : (output & ~direction) != 0;
  return GC_ERR_SUCCESS;
}

// The camera's binning table of the X4G3 board, its first row selected.
void LoadFpgaBinning(SAL_Context* ctx) {
  // The context keeps a pointer to the constant table and a copy of the selected row, so the index
  // and the copied fields must change together. Row 0 has factors of 1, which means no binning.
  // The table has one binning pattern per row, and it fills both the vertical and the horizontal
  // field.
  const BinDecEntry& first = kFpgaBinDec[0];
  ctx->fpga_bin_mode_table = kFpgaBinDec;
  ctx->fpga_bin_mode_count = SAL_IMX4XX_FPGA_BIN_DEC_ROWS;
  ctx->fpga_bin_mode_index = 0;
  ctx->fpga_binning_vertical = first.binning_vertical;
  ctx->fpga_binning_horizontal = first.binning_horizontal;
  ctx->fpga_binning_vertical_pattern = first.binning_pattern;
  ctx->fpga_binning_horizontal_pattern = first.binning_pattern;
  ctx->fpga_binning_vertical_mode = 0;
  ctx->fpga_binning_horizontal_mode = 0;
}

// ---- EnableSensor's steps ----

// One start of the sensor: enable, the programs, the line and frame timing
// and the lanes.
[[nodiscard]] int32_t StartSensor(SAL_Context* ctx, const SensorRow& sensor) {
  // The steps depend on their order: the start value goes out, the sensor is enabled, bit 0 of the
  // control register confirms the start, and only then are the run value and the sensor registers
  // written. Nothing here switches the supplies, so EnableSensor can call it again after a failed
  // training.
  int32_t r = WriteCamera(ctx, SAL_IMX4XX_REG_CONTROL, SAL_IMX4XX_CONTROL_START, kEnableFn,
                          kLineEnableStart);
  if (r != GC_ERR_SUCCESS) return r;
  // The feature bit comes from the firmware version Initialize reads, so that read has to precede
  // EnableSensor; without the bit the enable output is not switched here.
  if (OnX4G3(ctx) && (ctx->fpga_features & SAL_IMX4XX_FEATURE_CONTROLLER_ENABLE) != 0) {
    // Clears nothing and sets the sensor's enable bit, leaving the controller's other outputs as
    // they are.
    r = SAL_IMX4xx_PowerSequenceModifyData(kFile, ctx, SAL_IMX4XX_PS_OUTPUT, 0, sensor.enable_bit,
                                           kEnableFn, kLineEnableOutput);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(kOutputSettleMs);
  }
  // The lambda hands its read code to the poll, so a failed register read is not mistaken for a
  // sensor that has yet to start. control begins at 0, so done stays false unless the read
  // delivers the bit.
  r = KvHardwareWait_Poll(ctx->op_timer, kEnableFn, kStartedRule, [ctx](bool* done) {
    uint32_t control = 0;
    const int32_t read = SAL_Common_ReadReg(ctx, SAL_IMX4XX_REG_CONTROL, &control);
    *done = (control & kStartedBit) != 0;
    return read;
  });
  r = Expect(r, kEnableFn, kLineEnableWait);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteCamera(ctx, SAL_IMX4XX_REG_CONTROL, SAL_IMX4XX_CONTROL_RUN, kEnableFn,
                  kLineEnableStart);
  // The guard inside the loop also covers the run write above, whose code is not tested
  // separately: after any failure the remaining writes are skipped and r keeps the first code.
  for (const SensorWrite& w : kStartWrites) {
    if (r == GC_ERR_SUCCESS) r = WriteSensor(ctx, w.address, w.value, kEnableFn, kLineEnableStart);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // Read once per start, so both register programs and the XHS and XVS periods are worked out for
  // the same depth.
  const uint32_t bit_depth = ctx->definition.SensorBitDepth.value;
  r = Expect(SAL_IMX4xx_InitRegisters(ctx, kProgramCommon, bit_depth), kEnableFn,
             kLineEnableProgram);
  // Index 0 is programmed before index 1, and the periods below use index 1 as well. Changing the
  // mode index means changing it in all three places.
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX4xx_InitRegisters(ctx, kProgramMode, bit_depth), kEnableFn,
               kLineEnableProgram);
  }
  for (const SensorWrite& w : kLinkWrites) {
    if (r == GC_ERR_SUCCESS) {
      r = WriteSensor(ctx, w.address, w.value, kEnableFn, kLineEnableProgram);
    }
  }
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kProgramSettleMs);
  r = Expect(SAL_IMX4xx_SetXHSPeriod(ctx, kProgramMode, bit_depth), kEnableFn, kLineEnableTiming);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX4xx_SetXVSPeriod(ctx, kProgramMode, bit_depth), kEnableFn,
               kLineEnableTiming);
  }
  if (r == GC_ERR_SUCCESS) {
    // The argument is a lane code, not a number of lanes, so 8 must not be passed here.
    r = Expect(SAL_IMX_SLVS_EC_SetNumLanes(ctx, kLaneCode8), kEnableFn, kLineEnableTiming);
  }
  return r;
}

// After a training that failed: the warnings, the main supply, the
// sensor's answer, the sensor stopped.
[[nodiscard]] int32_t PrepareRestart(SAL_Context* ctx) {
  KV_LOG(KV_DL_WARNING, "SAL_IMX4xx_Initialize: Warning - reinit sensor\n");
  // The reading is for the log; it does not change the flow.
  if (ctx->handlers.ReadMainVoltage != nullptr) kv_discard(ctx->handlers.ReadMainVoltage(ctx));
  uint32_t answer = 0;
  // A read that fails ends EnableSensor with its code and no further attempt. A read that succeeds
  // but returns 255 is only logged, and the restart goes ahead.
  int32_t r = ReadSensor(ctx, kSensorCheckRegister, &answer, kEnableFn, kLineEnableReinit);
  if (r != GC_ERR_SUCCESS) return r;
  if (answer == kSensorSilent) {
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX4xx_Initialize: Warning - Sensor communication is not working properly.\n");
  }
  KV_LOG(KV_DL_WARNING, "SAL_IMX4xx_Initialize: Warning - Sensor reg value = 0x%x\n", answer);
  // Returns the control register to 0, so the next StartSensor begins from the same stopped state
  // as the first. The supplies stay on through the pause.
  r = WriteCamera(ctx, SAL_IMX4XX_REG_CONTROL, 0, kEnableFn, kLineEnableReinit);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kReinitPauseMs);
  return GC_ERR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Initialize

int32_t SAL_IMX4xx_Initialize(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kInitFn, kLineInitCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_Initialize started\n");
  SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  // Runs before the sensor type is checked, so the defaults are in the definition even when the
  // type is refused below.
  SetDefaults(ctx);

  const uint32_t type = SensorType(ctx);
  const SensorRow* sensor = SensorRowOf(type);
  if (sensor == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_Initialize ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  // Table and count are set as a pair; the count has to describe the table the pointer refers to.
  if (type == SAL_IMX4XX_TYPE_IMX811) {
    ctx->sensor_mode_table = kImx811BinDec;
    ctx->sensor_mode_count = SAL_IMX811_BIN_DEC_ROWS;
  } else {
    ctx->sensor_mode_table = kSensorBinDec;
    ctx->sensor_mode_count = SAL_IMX4XX_SENSOR_BIN_DEC_ROWS;
  }
  const bool x4g3 = OnX4G3(ctx);
  int32_t r =
      WriteCamera(ctx, SAL_IMX4XX_REG_BOARD_SELECT,
                  x4g3 ? sensor->board_code_x4g3 : sensor->board_code_other, kInitFn,
                  kLineInitBoardCode);
  if (r != GC_ERR_SUCCESS) return r;

  bool left_on = false;
  r = SuppliesLeftOn(ctx, &left_on);
  if (r != GC_ERR_SUCCESS) return r;
  if (left_on) {
    KV_LOG(KV_DL_ERROR,
           "SAL_IMX4xx_Initialize Error: Power sources are still enabled, the correct power off "
           "sequence need to be called and then the initialization will continue\n");
    // DisableSensor carries on past a failed step but still answers that failure, so a single
    // failed standby write stops Initialize here even though the later power-off steps were run.
    r = RunSlot(h.DisableSensor, ctx, kInitFn, kLineInitTakeDown);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // Runs whether or not supplies were found on, so EnableSensor starts from cleared control and
  // XHS registers, an initialized power sequence and supplies switched off. The chained tests keep
  // the first failing code and skip the rest. With a ready simulator the block is left out.
  if (!SAL_IsSimulatorReady(ctx)) {
    r = WriteCamera(ctx, SAL_IMX4XX_REG_CONTROL, 0, kInitFn, kLineInitPowerDown);
    if (r == GC_ERR_SUCCESS) r = WriteCamera(ctx, SAL_IMX4XX_REG_XHS, 0, kInitFn, kLineInitPowerDown);
    if (r == GC_ERR_SUCCESS) r = RunSlot(h.InitializePowerSequence, ctx, kInitFn, kLineInitPowerDown);
    if (r == GC_ERR_SUCCESS) r = RunPowerStage(ctx, SAL_IMX4xx_SuppliesOff, kInitFn, kLineInitPowerDown);
    if (r != GC_ERR_SUCCESS) return r;
  }

  r = WriteCamera(ctx, SAL_IMX4XX_REG_LINK_SETUP, kLinkSetup, kInitFn, kLineInitCommon);
  // The four pattern values below are stored after this call, so they stand whatever the common
  // step writes to them.
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Common_Initialize(ctx), kInitFn, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;
  // Bayer patterns on every model, the mono ones too.
  d.BinningHorizontalPattern.value = kPatternBayer;
  d.BinningVerticalPattern.value = kPatternBayer;
  d.DecimationHorizontalPattern.value = kPatternBayer;
  d.DecimationVerticalPattern.value = kPatternBayer;

  uint32_t firmware = 0;
  r = ReadCamera(ctx, SAL_IMX4XX_REG_FIRMWARE, &firmware, kInitFn, kLineInitFirmware);
  if (r != GC_ERR_SUCCESS) return r;
  // The comparison is strict: firmware equal to the constant does not get the feature. The bit
  // must be set before the EnableSensor slot runs, because StartSensor tests it to decide whether
  // to switch the enable output.
  if (firmware > SAL_IMX4XX_FIRMWARE_CONTROLLER_ENABLE_ABOVE) {
    ctx->fpga_features |= SAL_IMX4XX_FEATURE_CONTROLLER_ENABLE;
  }

  // Without sensor access the enable, the sensor mode, the sensor features and the bit-depth round
  // trip are skipped. The window, exposure mode, pixel format, frame buffer and pipeline steps
  // still run.
  const bool sensor_access = !SensorAccessOff(ctx);
  if (sensor_access) {
    r = RunSlot(h.EnableSensor, ctx, kInitFn, kLineInitEnable);
    if (r != GC_ERR_SUCCESS) return r;
  }
  if (x4g3) {
    d.ImageArea.available = 1;
    r = Expect(SAL_Kit_CallSlot(h.SetImageArea, ctx, 0u), kInitFn, kLineInitImageArea);
    if (r != GC_ERR_SUCCESS) return r;
  }
  if (sensor_access) {
    r = RunSlot(h.UpdateSensorMode, ctx, kInitFn, kLineInitMode);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // The values are already in the definition; sending them through the handler table again brings
  // the camera into line with them after the steps above.
  r = Reapply(ctx, kWindowSteps, kInitFn, kLineInitWindow);
  if (r != GC_ERR_SUCCESS) return r;
  if (sensor_access) {
    r = Reapply(ctx, kSensorSteps, kInitFn, kLineInitFeatures);
    if (r != GC_ERR_SUCCESS) return r;
    // Through 14 bits and back: a stored depth other than 14 trains the
    // link on the way.
    const uint32_t stored_depth = d.SensorBitDepth.value;
    r = Expect(SAL_Kit_CallSlot(h.SetSensorBitDepth, ctx, kTrainingBitDepth), kInitFn,
               kLineInitBitDepth);
    // The second call is skipped if the first fails, and Initialize then returns without trying to
    // restore the old depth.
    if (r == GC_ERR_SUCCESS) {
      r = Expect(SAL_Kit_CallSlot(h.SetSensorBitDepth, ctx, stored_depth), kInitFn,
                 kLineInitBitDepth);
    }
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Comes after the bit-depth round trip, so the pixel format is applied with the final depth in
  // place and not with the temporary 14.
  r = Reapply(ctx, kFormatSteps, kInitFn, kLineInitExposureMode);
  if (r != GC_ERR_SUCCESS) return r;

  const bool qrl = IsQrl(ctx);
  r = Expect(SAL_Common_FrameBufferControl(
                 ctx, kFrameBufferEnable,
                 qrl ? SAL_IMX4XX_FRAME_BUFFER_QRL : SAL_IMX4XX_FRAME_BUFFER_OTHER),
             kInitFn, kLineInitFrameBuffer);
  if (r != GC_ERR_SUCCESS) return r;
  // Two writes to one register, and both are needed: 16 is 0x10 and 17 is 0x11, so bit 0 goes from
  // 0 to 1 while bit 4 stays set. Folding them into a single write of 17 would lose that step.
  r = WriteCamera(ctx, SAL_IMX4XX_REG_PIPELINE, kPipelineFirst, kInitFn, kLineInitPipeline);
  if (r == GC_ERR_SUCCESS) {
    r = WriteCamera(ctx, SAL_IMX4XX_REG_PIPELINE, kPipelineSecond, kInitFn, kLineInitPipeline);
  }
  if (r == GC_ERR_SUCCESS && qrl) {
    r = WriteCamera(ctx, SAL_IMX4XX_REG_QRL_SETUP, kQrlSetup, kInitFn, kLineInitPipeline);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // Conversion gain is put to 0 only in these cases; for other cameras Initialize does not call
  // the handler.
  if (x4g3 || type == SAL_IMX4XX_TYPE_IMX811) {
    r = Expect(SAL_Kit_CallSlot(h.SetHighConversionGain, ctx, 0u), kInitFn,
               kLineInitConversionGain);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Tests the interface type itself, whereas x4g3 above comes from OnX4G3. Do not fold the two
  // conditions together without checking what else OnX4G3 accepts.
  if (InterfaceType(ctx) == SAL_IMX4XX_INTERFACE_X4G3) {
    LoadFpgaBinning(ctx);
    // The handler receives only ctx, so the table, index and factors have to be loaded before it
    // is called.
    r = RunSlot(h.UpdateFPGABinMode, ctx, kInitFn, kLineInitFpgaBinning);
    if (r != GC_ERR_SUCCESS) return r;
  }
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_Initialize finished\n");
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// EnableSensor

int32_t SAL_IMX4xx_EnableSensor(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kEnableFn, kLineEnableCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_EnableSensor\n");
  // Cleared before any supply is switched, so a start value left from an earlier run is not in
  // force while the supplies come up.
  int32_t r = WriteCamera(ctx, SAL_IMX4XX_REG_CONTROL, 0, kEnableFn, kLineEnableControl);
  if (r != GC_ERR_SUCCESS) return r;

  const uint32_t type = SensorType(ctx);
  // There is no null test because the branches below let through only IMX411, IMX455 and IMX461. A
  // type added to those branches must also have a row in kSensorRows, as *sensor is dereferenced
  // later.
  const SensorRow* sensor = SensorRowOf(type);
  if (type == SAL_IMX4XX_TYPE_IMX411) {
    r = RunPowerStage(ctx, SAL_IMX411_PowerUp, kEnableFn, kLineEnablePowerStage);
  } else if (type == SAL_IMX4XX_TYPE_IMX455 || type == SAL_IMX4XX_TYPE_IMX461) {
    r = RunPowerStage(ctx, SAL_IMX455_PowerUp, kEnableFn, kLineEnablePowerStage);
  } else {
    // IMX811 ends here too, although kSensorRows has a row for it, so its handler set needs
    // another function in the EnableSensor slot. The control register has already been cleared by
    // then.
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_EnableSensor ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  if (r != GC_ERR_SUCCESS) return r;
  // The wait lets the supplies settle before the voltage-drop compensation and the power-on
  // sequence work with them.
  Sleep(kPowerSettleMs);
  if (InterfaceType(ctx) == SAL_IMX4XX_INTERFACE_X4G3) {
    r = Expect(SAL_IMX4xx_Measurement_VoltageDropCompensation(ctx), kEnableFn,
               kLineEnableCompensation);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = RunSlot(ctx->handlers.ExecutePowerOnSequence, ctx, kEnableFn, kLineEnablePowerOn);
  if (r != GC_ERR_SUCCESS) return r;

  // Only the start is repeated; the power stage and the power-on sequence ran once above. Only a
  // QRL camera can reach a second round, since others return after the first successful start.
  for (uint32_t attempt = 0; attempt < SAL_IMX4XX_ENABLE_ATTEMPTS; ++attempt) {
    r = StartSensor(ctx, *sensor);
    if (r != GC_ERR_SUCCESS) return r;
    // Only the QRL board trains here; elsewhere the bit depth's change in
    // Initialize trains the link.
    if (!IsQrl(ctx)) return GC_ERR_SUCCESS;
    // This check is made for the IMX411 alone, and its failure returns at once, unlike a training
    // timeout, which leads to another attempt.
    if (type == SAL_IMX4XX_TYPE_IMX411) {
      r = Expect(SAL_IMX_QRL_CheckSensor(ctx), kEnableFn, kLineEnableCheck);
      if (r != GC_ERR_SUCCESS) return r;
    }
    r = SAL_IMX4xx_Train(ctx);
    if (r == GC_ERR_SUCCESS) return GC_ERR_SUCCESS;
    // GC_ERR_TIMEOUT is the one code that is retried. It bypasses Expect, so an attempt that is
    // about to be repeated is not logged as a failed check; any other code is logged and returned.
    if (r != GC_ERR_TIMEOUT) return Expect(r, kEnableFn, kLineEnableTrain);
    r = PrepareRestart(ctx);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Reached after the last timeout. PrepareRestart has run for that attempt too, so the control
  // register is 0, while the supplies are still on until DisableSensor is called.
  KV_LOG(KV_DL_ERROR, "SAL_IMX4xx_Initialize: Error - Sensor init failed.\n");
  return GC_ERR_TIMEOUT;
}

// ---------------------------------------------------------------------------
// DisableSensor

int32_t SAL_IMX4xx_DisableSensor(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kDisableFn, kLineDisableCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_DisableSensor\n");
  const uint32_t type = SensorType(ctx);
  const SensorRow* sensor = SensorRowOf(type);
  // An unsupported type returns before anything is written, so in that case no supply is switched
  // off.
  if (sensor == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_DisableSensor ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  // Powering down goes on past a failed step, so that the supplies still
  // go off; the first failure's code is the answer.
  SAL_Kit_FirstFailure first;
  for (const StandbyWrite& w : kStandbyWrites) {
    if (w.sensor_type != type) continue;
    // Each failure is kept in first.code, which this function answers.
    (void)first.Note(WriteSensor(ctx, w.address, w.value, kDisableFn, kLineDisableStandby));
  }
  // Gives the sensor time to reach standby before its control register is cleared. The wait is
  // taken even if a standby write failed or the type has no rows.
  Sleep(kStandbySettleMs);
  (void)first.Note(WriteCamera(ctx, SAL_IMX4XX_REG_CONTROL, 0, kDisableFn, kLineDisableControl));
  Sleep(kControlPauseMs);
  // Only the outputs outside keep_mask are cleared at this point; the power-off sequence and the
  // supplies table further down deal with the rest.
  if (OnX4G3(ctx)) {
    (void)first.Note(SAL_IMX4xx_PowerSequenceModifyData(
        kFile, ctx, SAL_IMX4XX_PS_OUTPUT, ~sensor->keep_mask, 0, kDisableFn, kLineDisableOutput));
    Sleep(kControlPauseMs);
  }
  (void)first.Note(WriteCamera(ctx, SAL_IMX4XX_REG_XHS, 0, kDisableFn, kLineDisableControl));
  // The board's power-off sequence comes next and the main supplies go last, the reverse of
  // EnableSensor, which raises the power stage before it runs the power-on sequence.
  Sleep(kControlPauseMs);
  (void)first.Note(
      RunSlot(ctx->handlers.ExecutePowerOffSequence, ctx, kDisableFn, kLineDisablePowerOff));
  (void)first.Note(RunPowerStage(ctx, SAL_IMX4xx_SuppliesOff, kDisableFn, kLineDisablePowerOff));
  // GC_ERR_SUCCESS only if no step failed. If a standby write and the power-off sequence both
  // fail, the code of the standby write is the answer.
  return first.code;
}
