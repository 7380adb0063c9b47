// The IMX174 sensor file: power-up, standby and receiver reset, line period
// and exposure, bit depth, output channels, sensor and input clocks, the
// decimation window, exposure and trigger modes, Initialize and the fills.
#include "Layers/SAL/B/SAL_IMX174_Handlers.h"

#include <cmath>
#include <cstdint>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_imx174_power_up.gen.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// Rows: binning vertical, binning horizontal, binning pattern, decimation
// vertical, decimation horizontal, decimation pattern.
const BinDecEntry SAL_IMX174_MonoModes[SAL_IMX174_MONO_MODES] = {
    {1, 1, 1, 1, 1, 1},
    {1, 1, 1, 2, 1, 1},
    {1, 1, 1, 1, 2, 1},
    {1, 1, 1, 2, 2, 1},
};
// Initialize puts this table into the context for a PixelColorFilter other than 1. Its one row has
// factor 1 for binning and decimation alike, so the decimated modes are listed for mono cameras
// only. UpdateSensorMode does not consult either table; it checks the factors in the camera
// definition itself.
const BinDecEntry SAL_IMX174_ColourModes[SAL_IMX174_COLOUR_MODES] = {
    {1, 1, 2, 1, 1, 2},
};

// The count is checked at build time, so a power-up table that has gained or lost a row stops the
// build before InitSensor can run the program.
static_assert(std::size(SAL_IMX174_PowerUp_rows) == SAL_IMX174_POWER_UP_WRITES,
              "the power-up program has 66 writes");

namespace {

// Handed to the kit's guards and checks throughout this file, so that their failure messages can
// name it.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_IMX174_Handlers"};

// Source lines quoted by the failure forms, one per check.
constexpr int kLineResetCtx = 417;
constexpr int kLineResetLowRead = 418;
constexpr int kLineResetLowWrite = 418;
constexpr int kLineResetHighRead = 422;
constexpr int kLineResetHighWrite = 422;
constexpr int kLineStandbyCtx = 428;
constexpr int kLineStandbyWrite = 429;
constexpr int kLineStandbyReset = 432;
constexpr int kLineDisableCtx = 438;
constexpr int kLineDisableStandby = 439;
constexpr int kLineDisableRead = 441;
constexpr int kLineDisableWrite = 441;
constexpr int kLineInitSensorCtx = 449;
constexpr int kLineInitSensorRead = 451;
constexpr int kLineInitSensorPowerUp = 455;
constexpr int kLineInitSensorEnable = 458;
constexpr int kLineInitSensorReg = 460;
constexpr int kLineInitSensorProgram = 462;
constexpr int kLineInitSensorReset = 464;
constexpr int kLineEnableCtx = 470;
constexpr int kLineEnableWrite = 472;
constexpr int kLineEnableInit = 475;
constexpr int kLineFreqCtx = 484;
constexpr int kLineFreqOut = 484;
constexpr int kLineHPeriodCtx = 497;
constexpr int kLineHPeriodOut = 497;
constexpr int kLineHPeriodRead = 505;
constexpr int kLineHmaxCtx = 515;
constexpr int kLineHmaxHigh = 516;
constexpr int kLineHmaxLow = 519;
constexpr int kLineHmaxCamera = 521;
constexpr int kLineUpdateCtx = 527;
constexpr int kLineUpdateDepth = 530;
constexpr int kLineUpdateChannels = 536;
constexpr int kLineUpdateFreq = 547;
constexpr int kLineUpdateSet = 558;
constexpr int kLineExposureCtx = 567;
constexpr int kLineExposureHold = 568;
constexpr int kLineExposureHmax = 570;
constexpr int kLineExposurePeriod = 573;
constexpr int kLineExposureLines = 591;
constexpr int kLineExposureRest = 605;
constexpr int kLineExposureCount = 609;
constexpr int kLineExposureStrobeRead = 611;
constexpr int kLineExposureStrobeWrite = 611;
constexpr int kLineGetExposureCtx = 623;
constexpr int kLineGetExposureOut = 623;
constexpr int kLineGetExposurePeriod = 623;
constexpr int kLineGetExposureRead = 629;
constexpr int kLineExposureMinCtx = 642;
constexpr int kLineExposureMinOut = 642;
constexpr int kLineExposureMinPeriod = 642;
constexpr int kLineGetPeriodCtx = 654;
constexpr int kLineGetPeriodOut = 654;
constexpr int kLineGetPeriodRead = 654;
constexpr int kLineSetPeriodCtx = 662;
constexpr int kLineSetPeriodHmax = 672;
constexpr int kLineSetPeriodMin = 675;
constexpr int kLineSetPeriodMax = 679;
constexpr int kLineSetPeriodExposure = 695;
constexpr int kLineInputClockCtx = 704;
constexpr int kLineInputClockDisable = 719;
constexpr int kLineInputClockSet = 723;
constexpr int kLineInputClockEnable = 726;
constexpr int kLineInputClockCodeA = 728;
constexpr int kLineInputClockCodeB = 730;
constexpr int kLineClockCtx = 735;
constexpr int kLineClockStandbyOn = 742;
constexpr int kLineClockCode = 754;
constexpr int kLineClockHmax = 756;
constexpr int kLineClockExposure = 756;
constexpr int kLineClockStandbyOff = 758;
constexpr int kLineDepthCtx = 767;
constexpr int kLineDepthSettable = 770;
constexpr int kLineDepthStandbyOn = 781;
constexpr int kLineDepthControlRead = 786;
constexpr int kLineDepthControlWrite = 786;
constexpr int kLineDepthCamera = 794;
constexpr int kLineDepthAdbit = 797;
constexpr int kLineDepthOutputRead = 799;
constexpr int kLineDepthOutputWrite = 799;
constexpr int kLineDepthSensor = 803;
constexpr int kLineDepthBlackLevel = 806;
constexpr int kLineDepthHmax = 809;
constexpr int kLineDepthExposure = 809;
constexpr int kLineDepthStandbyOff = 811;
constexpr int kLineChannelsCtx = 818;
constexpr int kLineChannelsStandbyOn = 831;
constexpr int kLineChannelsCode = 834;
constexpr int kLineChannelsOutputRead = 836;
constexpr int kLineChannelsOutputWrite = 836;
constexpr int kLineChannelsTiming = 840;
constexpr int kLineChannelsHmax = 842;
constexpr int kLineChannelsExposure = 842;
constexpr int kLineChannelsControlRead = 844;
constexpr int kLineChannelsControlWrite = 844;
constexpr int kLineChannelsStandbyOff = 847;
constexpr int kLineModeCtx = 856;
constexpr int kLineModeFrameLow = 887;
constexpr int kLineModeFrameHigh = 890;
constexpr int kLineModeDecimation = 892;
constexpr int kLineModeCamera = 894;
constexpr int kLineModeRanges = 901;
constexpr int kLineModeWindow = 903;
constexpr int kLineModeExposure = 906;
constexpr int kLineExposureModeCtx = 915;
constexpr int kLineExposureModeRead = 922;
constexpr int kLineExposureModeWrite = 922;
constexpr int kLineExposureModeRegRead = 926;
constexpr int kLineExposureModeRegWrite = 926;
constexpr int kLineTriggerCtx = 935;
constexpr int kLineTriggerCommon = 936;
constexpr int kLineTriggerSensor = 939;
constexpr int kLineTriggerRead = 941;
constexpr int kLineTriggerWrite = 941;
constexpr int kLineTriggerExposure = 944;
constexpr int kLineInitCtx = 952;
constexpr int kLineInitClock = 959;
constexpr int kLineInitEnable = 978;
constexpr int kLineInitCommon = 982;
constexpr int kLineInitReapply = 985;
constexpr int kLineInitExposureMode = 988;
constexpr int kLineInitFrameRateOnly = 1001;
constexpr int kLineInitGain = 1006;
constexpr int kLineInitModes = 1011;
constexpr int kLineInitTestPattern = 1014;
constexpr int kLineInitFrameRate = 1020;

// The receiver reset pulse (ms).
constexpr uint32_t kSerdesPulseMs = 1;

// Standby at sensor 0x200, the receiver reset after it; the disable clears
// the enable and SERDES bits of register 64.
constexpr SAL_KitSerdesSensor kSerdesSensor = {
    SAL_IMX174_SREG_STANDBY, SAL_IMX174_REG_CONTROL,
    SAL_IMX174_CONTROL_ENABLE | SAL_IMX174_CONTROL_SERDES, &SAL_IMX174_ResetSerdes};

// Bit depths, channel counts and their codes.
constexpr uint32_t kDepth10 = 10;
// The two depths are the whole supported set: SetSensorBitDepth refuses other values, and
// UpdateSensorHmaxRegister picks its base count by comparing against them.
constexpr uint32_t kDepth12 = 12;

// The sensor clock: thresholds of the frequency code (Hz) and the
// frequencies the clock setter applies.
constexpr float kFreqCode2Below = 225000000.0f;
// Both thresholds lie between the clocks that SetDeviceClockFrequency applies: 148.5 MHz is below
// 225 MHz (code 2), 297 MHz is between the two (code 1) and 594 MHz is above both (code 0). The
// code derived from a stored frequency therefore agrees with the code written to the sensor. A new
// clock must keep to this spacing.
constexpr float kFreqCode1Below = 450000000.0f;
constexpr float kClock148 = 148500000.0f;
constexpr float kClock297 = 297000000.0f;
constexpr float kClock594 = 594000000.0f;
// The range Initialize gives DeviceClockFrequency (its minimum is below
// the lowest applied clock).
constexpr float kClockRangeMin = 148000000.0f;

// The input clock: the FPGA clock outputs (MHz) and the sensor's code.
constexpr float kInputClock37_5 = 37.5f;
constexpr float kInputClock75 = 75.0f;
constexpr float kSecondClockMhz = 200.0f;
constexpr uint32_t kInputCode37_5 = 2;
// The codes belong to the clocks above: 37.5 MHz goes with code 2 and 75 MHz with code 0.
// SetSensorInputClock picks each pair together, because the sensor has to be told which clock it
// receives.
constexpr uint32_t kInputCode75 = 0;

// The exposure lines the register 76 and 77 words take.
constexpr uint32_t kExposureLinesMax = 0xFFFFFFF0u;
// A frame is kept at least this many lines longer than its exposure. With the line limit above,
// lines + 10 reaches at most 0xFFFFFFFA and lines + 1 at most 0xFFFFFFF1, so neither sum wraps in
// 32 bits. Raising either constant needs that sum checked again.
constexpr uint32_t kFrameLinesAboveExposure = 10;

// The window of the sensor-mode update.
constexpr uint32_t kWidthMax = 1936;
constexpr uint32_t kHeightMax = 1216;
constexpr uint32_t kWidthMaxDecimated = 968;
// The decimated window is half the full one in each direction: 1936 / 2 = 968 and 1216 / 2 = 608.
// Width and height are chosen separately, so 968 by 1216 is possible too.
constexpr uint32_t kHeightMaxDecimated = 608;
constexpr uint32_t kFrameLinesFull = 1254;
// Frame lengths written to the sensor include lines beyond the image: 1254 - 1216 = 38 at full
// height and 644 - 608 = 36 when decimated.
constexpr uint32_t kFrameLinesDecimated = 644;
constexpr uint32_t kDecimationBitHorizontal = 0x10;
// The two bits are independent and are combined with OR, so decimation in both directions writes
// 0x11 and none writes 0.
constexpr uint32_t kDecimationBitVertical = 0x01;

// The defaults Initialize gives the feature records.
constexpr uint32_t kBlackLevelMax = 511;
// Serves as both the value and the minimum of SensorLinePeriod. At 75 counts per microsecond it
// stands for 4.8 * 75 = 360 counts.
constexpr float kLinePeriodDefaultUs = 4.8f;

// The sensor output word 0x21C: bit 0 12-bit data, bits 4-7 the channel
// field.
constexpr uint32_t kOutput12Bit = 0x01;
// The field shares its register with the 12-bit flag, so the bit-depth and the channel setter must
// each preserve the other's part. Eight channels at 12 bits give (1 << 4) | 1 = 0x11.
constexpr uint32_t kOutputChannelShift = 4;

// Receiver set-up words of registers 68 and 69 (both bit depths).
constexpr uint32_t kRxSetupA = 0xAB008000u;
constexpr uint32_t kRxSetupB = 0xB6009D00u;

// The receiver words EnableSensor writes, in order.
struct CameraWord {
  uint32_t reg;
  uint32_t value;
};
// These words describe one fixed start state, whatever the camera definition holds: full height,
// 1848 line counts (1848 / 75 = 24.64 us), the 12-bit data mask and, in the last word 0xD2, bit 1
// set for 12 bits and bits 2-3 clear for eight channels. The control word stands last, and
// InitSensor then reads it back and adds its power-up and enable bits. Settings that differ from
// this state have to be applied again after EnableSensor.
constexpr CameraWord kEnableWords[] = {
    {SAL_IMX174_REG_VERTICAL, SAL_IMX174_VERTICAL_FULL},
    {SAL_IMX174_REG_FRAME_SETUP, 1254},
    {SAL_IMX174_REG_HMAX, 1848},
    {SAL_IMX174_REG_DATA_MASK, 0xFFF0},
    {SAL_IMX174_REG_RX_SETUP_A, kRxSetupA},
    {SAL_IMX174_REG_RX_SETUP_B, kRxSetupB},
    {SAL_IMX174_REG_RX_SETUP_C, 10},
    {SAL_IMX174_REG_RX_SETUP_D, 10},
    {SAL_IMX174_REG_CONTROL, 0xD2},
};

// What a bit depth writes besides register 64 bit 1, 0x214 and 0x21C bit 0.
struct DepthWords {
  // The mask keeps the upper bits of a 16-bit word: 0xFFF0 has 12 bits set, 0xFFC0 has 10.
  uint32_t data_mask;    // camera register 67
  uint32_t black_level;  // the SetSensorBlackLevelOffsetRaw slot
};
constexpr DepthWords kDepth12Words = {0xFFF0, 32};
// The black levels are the same fraction of full scale at either depth: 32 / 4096 equals 8 / 1024.
// Changing one without the other would make the dark level jump with the bit depth.
constexpr DepthWords kDepth10Words = {0xFFC0, 8};

// The sensor registers whose values follow the bit depth, in the order
// they are written.
struct DepthRegister {
  uint32_t address;
  uint8_t value12;
  uint8_t value10;
};
constexpr DepthRegister kDepthRegisters[] = {
    {0x2BC, 0x10, 0x30}, {0x2BF, 0x20, 0x40}, {0x2C0, 0x02, 0x01}, {0x2C6, 0x03, 0x01},
    {0x2D2, 0x0F, 0x05}, {0x412, 0x20, 0x40}, {0x413, 0x20, 0x40}, {0x41A, 0x08, 0x0F},
    {0x568, 0x11, 0x22}, {0x575, 0x0F, 0x0B},
};

// What an output channel count writes.
struct ChannelWords {
  uint32_t channels;
  // One number serves two purposes. Shifted left by 2 it fills the channel bits of the control
  // word, and as a shift of the base line count it doubles the line time each time the channels
  // are halved: 8 channels give base * 1, 4 give base * 2 and 2 give base * 4.
  uint32_t code;          // camera register 64 bits 2-3, HMAX shift
  uint32_t sensor_code;   // sensor 0x205
  uint32_t output_field;  // sensor 0x21C bits 4-7
  uint32_t timing;        // sensor 0x2A9
};
// This table is the list of supported channel counts. A row added here is at once accepted by the
// channel setter and used by the line timing, so all five columns must be right together.
constexpr ChannelWords kChannelWords[] = {
    {8, 0, 0x00, 1, 0x0C},
    {4, 1, 0x10, 3, 0x18},
    {2, 2, 0x20, 4, 0x30},
};

// Returns a pointer into the constant table, valid for the whole run and not to be freed, or
// nullptr for a count without a row. Both callers refuse the request on nullptr before they read a
// field.
const ChannelWords* FindChannels(uint32_t channels) {
  for (const ChannelWords& c : kChannelWords) {
    if (c.channels == channels) return &c;
  }
  return nullptr;
}

// The features Initialize re-applies through their slots, in order.
constexpr SAL_KitReapplyStep kInitReapply[] = {
    SAL_KIT_REAPPLY(SensorBitDepth),
    SAL_KIT_REAPPLY(SensorOutputChannelCount),
    SAL_KIT_REAPPLY(DeviceClockFrequency),
    SAL_KIT_REAPPLY(SensorBlackLevelOffsetRaw),
    SAL_KIT_REAPPLY(OffsetX),
    SAL_KIT_REAPPLY(OffsetY),
    SAL_KIT_REAPPLY(Width),
    SAL_KIT_REAPPLY(Height),
    SAL_KIT_REAPPLY(ExposureTime),
    SAL_KIT_REAPPLY(PixelFormat),
    SAL_KIT_REAPPLY(SensorLinePeriod),
    SAL_KIT_REAPPLY(ReverseX),
    SAL_KIT_REAPPLY(ReverseY),
};

// Gain selectors of the FPGA's digital gain and of the sensor's gain.
constexpr uint32_t kGainSelectorDigital = 2;
constexpr uint32_t kGainSelectorSensor = 1;

// Binds kFile to the kit's check, so a step only has to give its result, the function name and its
// position. Callers test the returned code and leave on the first one that is not GC_ERR_SUCCESS.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// Sensor registers and camera registers are separate address spaces. SAL_IMX174_SREG_ constants
// belong here and SAL_IMX174_REG_ constants belong to CameraWrite; the compiler cannot catch a
// mix-up, as both are plain integers.
[[nodiscard]] int32_t SensorWrite(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function,
                    int line) {
  return Expect(SAL_Kit_WriteSensorRegister(ctx, address, value), function, line);
}

[[nodiscard]] int32_t CameraWrite(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function,
                    int line) {
  return Expect(SAL_Kit_WriteCameraRegister(ctx, reg, value), function, line);
}

// Here mask names the bits to change, and bits gives their new state: ResetSerdes passes the
// SERDES bit with 0 to clear it and with itself to set it. SensorModify below takes the opposite,
// a mask of the bits to keep, so arguments cannot be copied from one to the other.
[[nodiscard]] int32_t CameraModify(SAL_Context* ctx, uint32_t reg, uint32_t mask, uint32_t bits,
                     const char* function, int line_read, int line_write) {
  return SAL_Kit_ModifyCameraRegister(kFile, ctx, reg, mask, bits, function, line_read, line_write);
}

// A sensor register read, changed and written back: (old & keep) | bits.
[[nodiscard]] int32_t SensorModify(SAL_Context* ctx, uint32_t address, uint32_t keep, uint32_t bits,
                     const char* function, int line_read, int line_write) {
  uint32_t old = 0;
  const int32_t r = SAL_Kit_ReadSensorRegister(ctx, address, &old);
  // A failed read ends the change before anything is written, since old would not hold the
  // register's contents. With a good read of 0x11, switching to 10 bits gives (0x11 & 0xFE) | 0 =
  // 0x10, and switching to four channels gives (0x11 & 0x01) | 0x30 = 0x31.
  if (r != GC_ERR_SUCCESS) return Expect(r, function, line_read);
  return SensorWrite(ctx, address, (old & keep) | bits, function, line_write);
}

// Exposure lines of an exposure on a line period: (E - 13.73) / p + 0.5
// truncated; negative (or not a number) gives 0.
[[nodiscard]] uint32_t ExposureLines(float exposure_us, float period_us) {
  // The sum is done in double and the added 0.5 rounds to the nearest line. An exposure of 1000 us
  // on a 4.8 us line gives 986.27 / 4.8 + 0.5 = 205.97, which is cut to 205 lines.
  const double lines = (static_cast<double>(exposure_us) - SAL_IMX174_EXPOSURE_OFFSET_US) /
                           static_cast<double>(period_us) +
                       0.5;
  // Written as a negated comparison so that a NaN, for which each ordered comparison is false,
  // ends up here as well. Results between 0 and 1 pass this test and are cut to 0 by the cast, so
  // callers must expect 0 for any too short exposure.
  if (!(lines > 0.0)) return 0;
  // Converting a double beyond the range of uint32_t is undefined in C++, so large values and
  // infinity are capped first. The cap lies above kExposureLinesMax, and SetExposureTime therefore
  // refuses it.
  if (lines >= 4294967296.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(lines);
}

// Where a read-back getter's checks point: its name, the name of its
// output and the lines of the context, output and line-period checks.
struct ReadBack {
  const char* function;
  const char* output_name;
  int line_ctx;
  int line_output;
  int line_period;
};

// The guard of a read-back getter, then the programmed line period.
[[nodiscard]] int32_t GuardAndPeriod(SAL_Context* ctx, const void* output, const ReadBack& read_back,
                       float* period) {
  // Output and period may be the same pointer, as in GetSensorLinePeriod. The output is checked
  // first, so a getter called with a bad argument returns before a register is read.
  const int32_t r = SAL_Kit_GuardGetter(
      kFile, ctx, output,
      {read_back.function, read_back.line_ctx, read_back.line_output, read_back.output_name});
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_IMX174_GetHPeriod(ctx, period), read_back.function, read_back.line_period);
}

// A time in whole microseconds for the messages, kept inside int.
[[nodiscard]] int WholeUs(double us) {
  // The negated comparison also sends NaN to INT32_MIN. Both bounds are tested before the cast
  // because converting an out-of-range double to int is undefined. In between, the fraction is
  // dropped toward zero, so 18.53 is shown as 18.
  if (!(us > -2147483648.0)) return INT32_MIN;
  if (us >= 2147483647.0) return INT32_MAX;
  return static_cast<int>(us);
}

// The line-period setter's warning for a stored exposure moved to a bound,
// in whole microseconds.
void WarnExposureLimited(bool above, float exposure_us, float bound_us) {
  // This only reports; it does not change the exposure. SetSensorLinePeriod passes the function to
  // SAL_Kit_LimitStoredExposure as a callback, so its signature has to match what the kit expects.
  if (above) {
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX174_SetSensorLinePeriod Warning: Exposure Time:%dus was limited by max:%dus\n",
           WholeUs(exposure_us), WholeUs(bound_us));
  } else {
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX174_SetSensorLinePeriod Warning: Exposure Time:%dus was limited by min:%dus\n",
           WholeUs(exposure_us), WholeUs(bound_us));
  }
}

// The stored exposure applied again (after the line period or the frame
// geometry moved).
[[nodiscard]] int32_t ReapplyExposure(SAL_Context* ctx, const char* function, int line) {
  // The stored value is passed unchanged on purpose. SetExposureTime skips its upper limit check
  // when the argument equals the stored exposure, so a readout change is not refused because the
  // old exposure no longer fits the new maximum.
  return Expect(SAL_IMX174_SetExposureTime(ctx, ctx->definition.ExposureTime.value), function,
                line);
}

// The line timing for a new readout, then the stored exposure on it.
[[nodiscard]] int32_t Retime(SAL_Context* ctx, const char* function, int line_hmax, int line_exposure) {
  // The exposure is kept in microseconds but programmed in lines, so a new line period needs a new
  // line count. An exposure of 1000 us is 205 lines at 4.8 us but 103 lines at 9.6 us. The setting
  // that changed must already be stored, because the line timing is worked out from the context.
  const int32_t r = Expect(SAL_IMX174_UpdateSensorHmaxRegister(ctx), function, line_hmax);
  if (r != GC_ERR_SUCCESS) return r;
  return ReapplyExposure(ctx, function, line_exposure);
}

// A value of 1 enters standby and 0 leaves it. The clock, bit-depth and channel setters enter
// through this helper and leave through EndStandbyChange.
[[nodiscard]] int32_t Standby(SAL_Context* ctx, uint32_t standby, const char* function, int line) {
  return Expect(SAL_IMX174_SetSensorStandby(ctx, standby), function, line);
}

// The end of a readout change made under standby: on success the sensor
// leaves standby; when a step failed, the stored value the change replaced
// is put back and the sensor still leaves standby, and the failing step's
// code is returned.
template <typename T>
[[nodiscard]] int32_t EndStandbyChange(SAL_Context* ctx, int32_t result, T* stored, T old_value,
                         const char* function, int line) {
  // The result of leaving standby becomes the result of the whole change, so a setter reports
  // success only when the sensor was also told to run again.
  if (result == GC_ERR_SUCCESS) return Standby(ctx, 0, function, line);
  *stored = old_value;
  (void)Standby(ctx, 0, function, line);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sensor power, standby and receiver reset

int32_t SAL_IMX174_ResetSerdes(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_IMX174_ResetSerdes";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineResetCtx);
  // The bit is cleared, held low and then set, so it ends up set whatever it was before. The two
  // changes each read the register anew and touch the SERDES bit alone, which leaves the enable,
  // depth and channel bits as they are.
  int32_t r = CameraModify(ctx, SAL_IMX174_REG_CONTROL, SAL_IMX174_CONTROL_SERDES, 0, kFunc,
                           kLineResetLowRead, kLineResetLowWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // Keeps the reset low for a definite time; without the wait the two register writes would follow
  // each other directly.
  Sleep(kSerdesPulseMs);
  return CameraModify(ctx, SAL_IMX174_REG_CONTROL, SAL_IMX174_CONTROL_SERDES,
                      SAL_IMX174_CONTROL_SERDES, kFunc, kLineResetHighRead, kLineResetHighWrite);
}

// The kit gets the standby register and the address of ResetSerdes in kSerdesSensor, and the
// positions for its checks in the last argument. The sequence itself is the kit's; what is
// particular to this sensor is the descriptor.
int32_t SAL_IMX174_SetSensorStandby(SAL_Context* ctx, uint32_t standby) {
  return SAL_Kit_SerdesStandby(kFile, ctx, kSerdesSensor, standby, "SAL_IMX174_SetSensorStandby",
                               {kLineStandbyCtx, kLineStandbyWrite, kLineStandbyReset});
}

// Uses the same descriptor as the standby call, including the mask of control bits to clear.
// SetSensorInputClock calls this before it changes the clock, and EnableSensor is the way back.
int32_t SAL_IMX174_DisableSensor(SAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_DisableSensor\n");
  return SAL_Kit_SerdesDisable(
      kFile, ctx, kSerdesSensor, "SAL_IMX174_DisableSensor",
      {kLineDisableCtx, kLineDisableStandby, kLineDisableRead, kLineDisableWrite});
}

// Brings the sensor up in a fixed order: power-up bit, enable bit, the sensor's own power-up
// register, the register program, then the receiver reset. It relies on the receiver words that
// EnableSensor writes first. The first failing step ends the sequence and its code is returned.
int32_t SAL_IMX174_InitSensor(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_IMX174_InitSensor";
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_InitSensor\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInitSensorCtx);
  uint32_t control = 0;
  int32_t r = Expect(SAL_Kit_ReadCameraRegister(ctx, SAL_IMX174_REG_CONTROL, &control), kFunc,
                     kLineInitSensorRead);
  if (r != GC_ERR_SUCCESS) return r;
  // Bits are added to the value just read, so the depth, channel and other control bits written by
  // EnableSensor survive.
  control |= SAL_IMX174_CONTROL_POWER_UP;
  r = CameraWrite(ctx, SAL_IMX174_REG_CONTROL, control, kFunc, kLineInitSensorPowerUp);
  if (r != GC_ERR_SUCCESS) return r;
  // The enable bit goes out in a second write, after the power-up bit was written successfully.
  // Because control accumulates, the power-up bit stays set in that write.
  control |= SAL_IMX174_CONTROL_ENABLE;
  r = CameraWrite(ctx, SAL_IMX174_REG_CONTROL, control, kFunc, kLineInitSensorEnable);
  if (r != GC_ERR_SUCCESS) return r;
  r = SensorWrite(ctx, SAL_IMX174_SREG_POWER_UP, 0, kFunc, kLineInitSensorReg);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_RunProgram(ctx, &SAL_IMX174_PowerUp, 0, 0), kFunc, kLineInitSensorProgram);
  if (r != GC_ERR_SUCCESS) return r;
  // The receiver is reset last, when the sensor's registers have been programmed, so that it
  // starts on the sensor's final set-up.
  return Expect(SAL_IMX174_ResetSerdes(ctx), kFunc, kLineInitSensorReset);
}

// Writes the fixed receiver words, then powers the sensor up. This puts the hardware back to the
// state of kEnableWords while the camera definition keeps its values, so the two can differ until
// the settings are applied again, as Initialize does after calling it.
int32_t SAL_IMX174_EnableSensor(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_IMX174_EnableSensor";
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_EnableSensor\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineEnableCtx);
  for (const CameraWord& w : kEnableWords) {
    const int32_t r = CameraWrite(ctx, w.reg, w.value, kFunc, kLineEnableWrite);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return Expect(SAL_IMX174_InitSensor(ctx), kFunc, kLineEnableInit);
}

// ---------------------------------------------------------------------------
// Line period

int32_t SAL_IMX174_GetSensorFreqFramerate(SAL_Context* ctx, uint32_t* freq_framerate) {
  static const char* const kFunc = "SAL_IMX174_GetSensorFreqFramerate";
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_GetSensorFreqFramerate\n");
  // The answer is derived from the stored clock, and this code reads no register for it. A caller
  // that changes the clock must store the new frequency before it updates the line timing, or the
  // timing would be computed for the old clock.
  return SAL_Kit_Answer(kFile, ctx, freq_framerate,
                        {kFunc, kLineFreqCtx, kLineFreqOut, "freq_framerate"},
                        [](const SAL_Context& c) -> uint32_t {
                          const float f = c.definition.DeviceClockFrequency.value;
                          if (f < kFreqCode2Below) return 2;
                          if (f < kFreqCode1Below) return 1;
                          return 0;
                        });
}

// Reports the line period in force by reading the camera's line count back, at 1/75 us per count:
// 360 counts are 4.8 us. The result may thus differ slightly from the period that was requested.
// The value is written only after the register read has succeeded.
int32_t SAL_IMX174_GetHPeriod(SAL_Context* ctx, float* h_period_us) {
  static const char* const kFunc = "SAL_IMX174_GetHPeriod";
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_GetHPeriod\n");
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, h_period_us,
                                  {kFunc, kLineHPeriodCtx, kLineHPeriodOut, "h_period_us"});
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t counts = 0;
  r = Expect(SAL_Kit_ReadCameraRegister(ctx, SAL_IMX174_REG_HMAX, &counts), kFunc,
             kLineHPeriodRead);
  if (r != GC_ERR_SUCCESS) return r;
  *h_period_us = static_cast<float>(static_cast<double>(counts) * (1.0 / 75.0));
  return GC_ERR_SUCCESS;
}

// Writes one line count to both sides, which must agree: the sensor runs on it, while GetHPeriod
// and the exposure arithmetic read the camera's copy. The sensor takes it as two bytes, so 360
// (0x168) goes out as 0x01 and then 0x68. Bits above the lower 16 are dropped, so callers have to
// keep the count within 65535.
int32_t SAL_IMX174_SetHmax(SAL_Context* ctx, uint32_t hmax) {
  static const char* const kFunc = "SAL_IMX174_SetHmax";
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_SetHmax\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineHmaxCtx);
  int32_t r =
      SensorWrite(ctx, SAL_IMX174_SREG_HMAX_HIGH, (hmax >> 8) & 0xFFu, kFunc, kLineHmaxHigh);
  if (r != GC_ERR_SUCCESS) return r;
  r = SensorWrite(ctx, SAL_IMX174_SREG_HMAX_LOW, hmax & 0xFFu, kFunc, kLineHmaxLow);
  if (r != GC_ERR_SUCCESS) return r;
  return CameraWrite(ctx, SAL_IMX174_REG_HMAX, hmax & 0xFFFFu, kFunc, kLineHmaxCamera);
}

// Derives the line count from bit depth, channel count, clock and stored line period, and programs
// it through SetHmax. The setters for these values call it after storing the new one. Nothing is
// written until all inputs have been read, so a failure on the way leaves the old timing in place.
int32_t SAL_IMX174_UpdateSensorHmaxRegister(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_IMX174_UpdateSensorHmaxRegister";
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_UpdateSensorHmaxRegister\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineUpdateCtx);
  SAL_Handlers& h = ctx->handlers;
  uint32_t depth = 0;
  int32_t r = Expect(SAL_Kit_CallSlot(h.GetSensorBitDepth, ctx, &depth), kFunc, kLineUpdateDepth);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t base = depth == kDepth10   ? SAL_IMX174_HMAX_BASE_10BIT
                        : depth == kDepth12 ? SAL_IMX174_HMAX_BASE_12BIT
                                            : 0;
  uint32_t channels = 0;
  r = Expect(SAL_Kit_CallSlot(h.GetSensorOutputChannelCount, ctx, &channels), kFunc,
             kLineUpdateChannels);
  if (r != GC_ERR_SUCCESS) return r;
  const ChannelWords* c = FindChannels(channels);
  // Without a table row there is no shift to compute with, so the update ends here and the
  // programmed line count stays.
  if (c == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX174_UpdateSensorHmaxRegister ERROR: unsupported channel count: %d\n",
           static_cast<int>(channels));
    return GC_ERR_INVALID_VALUE;
  }
  uint32_t freq = 0;
  r = Expect(SAL_IMX174_GetSensorFreqFramerate(ctx, &freq), kFunc, kLineUpdateFreq);
  if (r != GC_ERR_SUCCESS) return r;

  // The base is the count for eight channels at the highest clock. Halving the channels or the
  // clock doubles the time a line needs, and the shifts add up: four channels (1) at 148.5 MHz (2)
  // give base << 3, eight times the base.
  const uint32_t minimal = base << (c->code + freq);
  // The minimal count is passed along with the context, in which SetSensorLinePeriod has stored
  // the requested period, so request and readout limit meet in this one call.
  const uint32_t hmax = SAL_Kit_LinePeriodCount(ctx, minimal, SAL_IMX174_HMAX_COUNT_US);
  return Expect(SAL_IMX174_SetHmax(ctx, hmax), kFunc, kLineUpdateSet);
}

// ---------------------------------------------------------------------------
// Exposure

int32_t SAL_IMX174_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  // The steps depend on each other: line timing first, then the period read back from it, then the
  // line count, then a frame long enough for exposure and frame rate, and last the registers.
  // ExposureTime.value is stored only at the very end, so after a failed write it still holds the
  // previous exposure.
  static const char* const kFunc = "SAL_IMX174_SetExposureTime";
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_SetExposureTime %d\n", WholeUs(exposure_us));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineExposureCtx);
  // A new exposure above the longest the camera reports is refused before
  // any register (one below the shortest is raised to one line further
  // on). The exposure in force given again after a line period, height or
  // rate change is no new value.
  float longest = 0.0f;
  // The check applies only when the slot is set and answers with success; otherwise the exposure
  // goes on and the line range further down is the limit. The equality is exact, which works
  // because ReapplyExposure hands over the stored float itself.
  if (!(exposure_us == ctx->definition.ExposureTime.value) &&
      ctx->handlers.GetExposureTime_Max != nullptr &&
      ctx->handlers.GetExposureTime_Max(ctx, &longest) == GC_ERR_SUCCESS && exposure_us > longest) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX174_SetExposureTime error: out of range %f (max %f)\n",
           static_cast<double>(exposure_us), static_cast<double>(longest));
    return GC_ERR_INVALID_VALUE;
  }
  int32_t r = SensorWrite(ctx, SAL_IMX174_SREG_HOLD, 1, kFunc, kLineExposureHold);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX174_UpdateSensorHmaxRegister(ctx), kFunc, kLineExposureHmax);
  if (r != GC_ERR_SUCCESS) return r;
  float period = 0.0f;
  // The period is read back after the update so that the lines are counted with the period the
  // hardware really uses, including its rounding to whole counts.
  r = Expect(SAL_IMX174_GetHPeriod(ctx, &period), kFunc, kLineExposurePeriod);
  if (r != GC_ERR_SUCCESS) return r;

  uint32_t lines = ExposureLines(exposure_us, period);
  if (lines == 0) {
    lines = 1;
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX174_SetExposureTime Warning: Exposure time is limited by min (%d)\n",
           WholeUs(static_cast<double>(period) + SAL_IMX174_EXPOSURE_OFFSET_US));
  }

  SAL_CameraDefinition& d = ctx->definition;
  // The shortest frame for the current window: its height plus a fixed number of extra lines that
  // depends on vertical decimation. This is why changing the height or the decimation has to be
  // followed by setting the exposure again.
  const uint32_t frame_min =
      d.Height.value + (d.DecimationVertical.value == 2 ? SAL_IMX174_FRAME_LINES_EXTRA_DECIMATED
                                                        : SAL_IMX174_FRAME_LINES_EXTRA);
  // The frame grows only when the exposure would come within 10 lines of its end. With a frame_min
  // of 1254, 1244 lines still fit and the frame stays at 1254, while 1245 lines make it 1255.
  const uint32_t frame_exposure =
      frame_min - kFrameLinesAboveExposure < lines ? lines + kFrameLinesAboveExposure : frame_min;
  uint32_t frame_rate_lines = 0;
  r = Expect(SAL_IMX_Common_CalcLines_From_Framerate(ctx, &frame_rate_lines, period), kFunc,
             kLineExposureLines);
  if (r != GC_ERR_SUCCESS) return r;
  // The longer demand wins. A low frame rate stretches the frame beyond what the exposure needs,
  // and a long exposure stretches it beyond what the frame rate asks for, in which case the camera
  // runs slower than requested.
  const uint32_t frame = frame_rate_lines > frame_exposure ? frame_rate_lines : frame_exposure;
  d.PreciseFOT.value = period * -10.0f;

  // Lines out of range are refused before the frame length is stored: their
  // frame length (lines + 10) would have wrapped.
  if (lines < 1 || lines > kExposureLinesMax) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX174_SetExposureTime ERROR: exp_counts (%u) - out of range (%u,%u)\n", lines, 1u,
           kExposureLinesMax);
    return GC_ERR_INVALID_PARAMETER;
  }
  d.LinesPerFrame.value = frame;
  // Given a frame_min of at least 10 lines, frame is at least lines + 10, so this subtraction does
  // not wrap. The camera is programmed with the remainder of the frame and not with its full
  // length, and that remainder is raised to the register's minimum when needed.
  const uint32_t rest = frame - lines;
  r = CameraWrite(ctx, SAL_IMX174_REG_FRAME_REST,
                  rest < SAL_IMX174_FRAME_REST_MIN ? SAL_IMX174_FRAME_REST_MIN : rest, kFunc,
                  kLineExposureRest);
  if (r != GC_ERR_SUCCESS) return r;
  // The register holds one more than the number of exposure lines. GetExposureTime takes that one
  // off again, so the two must be changed together.
  r = CameraWrite(ctx, SAL_IMX174_REG_EXPOSURE_LINES, lines + 1, kFunc, kLineExposureCount);
  if (r != GC_ERR_SUCCESS) return r;
  r = CameraModify(ctx, SAL_IMX174_REG_STROBES, SAL_IMX174_STROBE_EXPOSURE,
                   SAL_IMX174_STROBE_EXPOSURE, kFunc, kLineExposureStrobeRead,
                   kLineExposureStrobeWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // The request is stored, not the rounded exposure. When the line period changes later, the lines
  // are counted from the original wish and rounding errors do not build up.
  d.ExposureTime.value = exposure_us;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX174_GetExposureTime(SAL_Context* ctx, float* exposure_us) {
  static const char* const kFunc = "SAL_IMX174_GetExposureTime";
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_GetExposureTime\n");
  float period = 0.0f;
  // The line period is read first because the exposure register counts lines and means nothing
  // without it.
  int32_t r = GuardAndPeriod(
      ctx, exposure_us,
      {kFunc, "exposure_us", kLineGetExposureCtx, kLineGetExposureOut, kLineGetExposurePeriod},
      &period);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t counts = 0;
  // The inverse of the calculation in SetExposureTime. For 205 lines the register holds 206, and
  // on a 4.8 us line the result is 205 * 4.8 + 13.73 + 0.5 = 998.23 us, so a request of 1000 us
  // does not read back exactly.
  r = Expect(SAL_Kit_ReadCameraRegister(ctx, SAL_IMX174_REG_EXPOSURE_LINES, &counts), kFunc,
             kLineGetExposureRead);
  if (r != GC_ERR_SUCCESS) return r;
  *exposure_us = std::fmaf(static_cast<float>(counts) - 1.0f, period,
                           static_cast<float>(SAL_IMX174_EXPOSURE_OFFSET_US)) +
                 0.5f;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX174_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us) {
  static const char* const kFunc = "SAL_IMX174_GetExposureTime_Min";
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_GetExposureTime_Min\n");
  float period = 0.0f;
  // The minimum is one line on the current line period, by the same formula as GetExposureTime:
  // 4.8 + 13.73 + 0.5 = 19.03 us on a 4.8 us line. It moves with the line period and must not be
  // cached across a change of it.
  const int32_t r = GuardAndPeriod(
      ctx, exposure_us,
      {kFunc, "exposure_us", kLineExposureMinCtx, kLineExposureMinOut, kLineExposureMinPeriod},
      &period);
  if (r != GC_ERR_SUCCESS) return r;
  *exposure_us = period + static_cast<float>(SAL_IMX174_EXPOSURE_OFFSET_US) + 0.5f;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX174_GetSensorLinePeriod(SAL_Context* ctx, float* period_us) {
  static const char* const kFunc = "SAL_IMX174_GetSensorLinePeriod";
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_GetSensorLinePeriod\n");
  // The same pointer is the output to check and the place for the period, since the programmed
  // line period is itself the answer. It comes from the register and not from
  // SensorLinePeriod.value.
  return GuardAndPeriod(
      ctx, period_us,
      {kFunc, "period_us", kLineGetPeriodCtx, kLineGetPeriodOut, kLineGetPeriodRead}, period_us);
}

int32_t SAL_IMX174_SetSensorLinePeriod(SAL_Context* ctx, float period_us) {
  static const char* const kFunc = "SAL_IMX174_SetSensorLinePeriod";
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_SetSensorLinePeriod\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineSetPeriodCtx);
  SAL_CameraDefinition& d = ctx->definition;
  // HMAX holds 16 bits: a longer period would wrap it.
  if (period_us > d.SensorLinePeriod.max || period_us > SAL_IMX174_LINE_PERIOD_MAX_US) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX174_SetSensorLinePeriod ERROR: line period %f above the maximum %f\n",
           static_cast<double>(period_us), static_cast<double>(d.SensorLinePeriod.max));
    return GC_ERR_INVALID_VALUE;
  }
  // Stored before the update because the line count is computed from the context. At 75 counts per
  // microsecond 16 bits hold at most 65535 / 75 = 873.8 us, which is why the limit above comes
  // first.
  d.SensorLinePeriod.value = period_us;
  int32_t r = Expect(SAL_IMX174_UpdateSensorHmaxRegister(ctx), kFunc, kLineSetPeriodHmax);
  if (r != GC_ERR_SUCCESS) return r;
  // Must follow the HMAX update, since the shortest exposure is worked out from the line period
  // now in the register. Limiting the stored exposure here matters because the call below passes
  // that same value, and SetExposureTime does not test an unchanged value against the maximum.
  r = SAL_Kit_LimitStoredExposure(kFile, ctx,
                                  {ctx->handlers.GetExposureTime_Min,
                                   ctx->handlers.GetExposureTime_Max, &WarnExposureLimited,
                                   kLineSetPeriodMin, kLineSetPeriodMax},
                                  kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  return ReapplyExposure(ctx, kFunc, kLineSetPeriodExposure);
}

// ---------------------------------------------------------------------------
// Clocks

int32_t SAL_IMX174_SetSensorInputClock(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFunc = "SAL_IMX174_SetSensorInputClock";
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_SetSensorInputClock\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInputClockCtx);
  float clock_mhz = 0.0f;
  uint32_t code = 0;
  // Selector 0 means 37.5 MHz and 1 means 75 MHz. Other selectors are refused here, before the
  // sensor is disabled, so a wrong argument leaves it running.
  if (selector == 0) {
    clock_mhz = kInputClock37_5;
    code = kInputCode37_5;
  } else if (selector == 1) {
    clock_mhz = kInputClock75;
    code = kInputCode75;
  } else {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX174_SetSensorInputClock ERROR: unsupported sensor input clock: %d\n",
           static_cast<int>(selector));
    return GC_ERR_INVALID_VALUE;
  }
  // The clock is changed only while the sensor is disabled. EnableSensor then runs the whole
  // power-up again, so sensor and receiver are back at their start values afterwards and the
  // caller has to apply its settings again.
  int32_t r = Expect(SAL_IMX174_DisableSensor(ctx), kFunc, kLineInputClockDisable);
  if (r != GC_ERR_SUCCESS) return r;
  float second_mhz = kSecondClockMhz;
  float third_mhz = 0.0f;
  r = Expect(SAL_Common_SetClock(ctx, &clock_mhz, &second_mhz, &third_mhz), kFunc,
             kLineInputClockSet);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX174_EnableSensor(ctx), kFunc, kLineInputClockEnable);
  if (r != GC_ERR_SUCCESS) return r;
  // The clock code goes to two sensor registers, after EnableSensor: before that the sensor is
  // disabled, and the power-up program has yet to run.
  r = SensorWrite(ctx, SAL_IMX174_SREG_INCK_A, code, kFunc, kLineInputClockCodeA);
  if (r != GC_ERR_SUCCESS) return r;
  return SensorWrite(ctx, SAL_IMX174_SREG_INCK_B, code, kFunc, kLineInputClockCodeB);
}

int32_t SAL_IMX174_SetDeviceClockFrequency(SAL_Context* ctx, float frequency_hz) {
  static const char* const kFunc = "SAL_IMX174_SetDeviceClockFrequency";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineClockCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_SetDeviceClockFrequency %03f\n",
         static_cast<double>(frequency_hz));
  int32_t r =
      SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineClockCtx,
                        "SAL_IMX174_SetDeviceClockFrequency ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  const float old_frequency = ctx->definition.DeviceClockFrequency.value;
  r = Standby(ctx, 1, kFunc, kLineClockStandbyOn);
  if (r != GC_ERR_SUCCESS) {
    // Even a failed entry into standby takes this way out, so that the sensor is told to leave
    // standby in case the attempt took effect in part. The stored frequency has not changed yet,
    // and putting it back does no harm.
    return EndStandbyChange(ctx, r, &ctx->definition.DeviceClockFrequency.value, old_frequency,
                            kFunc, kLineClockStandbyOff);
  }
  float applied = kClock594;
  uint32_t code = 0;
  // The request is rounded down to one of three clocks: 200 MHz gives 148.5 MHz, 297 MHz gives
  // exactly that, and 594 MHz or more gives 594 MHz. Requests below 148.5 MHz are raised to it.
  // The definition holds the clock applied, not the one asked for.
  if (frequency_hz < kClock297) {
    applied = kClock148;
    code = 2;
  } else if (frequency_hz < kClock594) {
    applied = kClock297;
    code = 1;
  }
  // Stored ahead of Retime, because GetSensorFreqFramerate takes the clock from here when the line
  // count is computed. If a later step fails, EndStandbyChange puts the old frequency back.
  ctx->definition.DeviceClockFrequency.value = applied;
  r = SensorWrite(ctx, SAL_IMX174_SREG_FREQUENCY, code, kFunc, kLineClockCode);
  if (r == GC_ERR_SUCCESS) r = Retime(ctx, kFunc, kLineClockHmax, kLineClockExposure);
  return EndStandbyChange(ctx, r, &ctx->definition.DeviceClockFrequency.value, old_frequency,
                          kFunc, kLineClockStandbyOff);
}

// ---------------------------------------------------------------------------
// Bit depth and output channels

namespace {

// The bit depth's registers, the black level and the timing, under standby.
[[nodiscard]] int32_t ProgramBitDepth(SAL_Context* ctx, uint32_t bit_depth) {
  // The helper's checks carry the name of the public setter, which is its only caller, so failures
  // are reported under the call the user made.
  static const char* const kFunc = "SAL_IMX174_SetSensorBitDepth";
  const bool twelve = bit_depth == kDepth12;
  const DepthWords& words = twelve ? kDepth12Words : kDepth10Words;
  int32_t r = CameraModify(ctx, SAL_IMX174_REG_CONTROL, SAL_IMX174_CONTROL_12BIT,
                           twelve ? SAL_IMX174_CONTROL_12BIT : 0, kFunc, kLineDepthControlRead,
                           kLineDepthControlWrite);
  if (r != GC_ERR_SUCCESS) return r;
  const CameraWord camera[] = {{SAL_IMX174_REG_DATA_MASK, words.data_mask},
                               {SAL_IMX174_REG_RX_SETUP_A, kRxSetupA},
                               {SAL_IMX174_REG_RX_SETUP_B, kRxSetupB}};
  for (const CameraWord& w : camera) {
    r = CameraWrite(ctx, w.reg, w.value, kFunc, kLineDepthCamera);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = SensorWrite(ctx, SAL_IMX174_SREG_ADBIT, twelve ? 1 : 0, kFunc, kLineDepthAdbit);
  if (r != GC_ERR_SUCCESS) return r;
  // Keeps bits 1-7 (mask 0xFE), so the output channel field in the upper half of the register is
  // not disturbed by a depth change.
  r = SensorModify(ctx, SAL_IMX174_SREG_OUTPUT, ~kOutput12Bit & 0xFFu, twelve ? kOutput12Bit : 0,
                   kFunc, kLineDepthOutputRead, kLineDepthOutputWrite);
  if (r != GC_ERR_SUCCESS) return r;
  for (const DepthRegister& reg : kDepthRegisters) {
    r = SensorWrite(ctx, reg.address, twelve ? reg.value12 : reg.value10, kFunc, kLineDepthSensor);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // A depth change sets its own black level through the slot, replacing the one in force. A caller
  // that wants another level has to set it after the depth, as the order of kInitReapply does.
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetSensorBlackLevelOffsetRaw, ctx, words.black_level),
             kFunc, kLineDepthBlackLevel);
  if (r != GC_ERR_SUCCESS) return r;
  // Comes last and needs the new depth already stored by SetSensorBitDepth, as the line timing
  // asks the GetSensorBitDepth slot which base count applies.
  return Retime(ctx, kFunc, kLineDepthHmax, kLineDepthExposure);
}

}  // namespace

int32_t SAL_IMX174_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth) {
  static const char* const kFunc = "SAL_IMX174_SetSensorBitDepth";
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_SetSensorBitDepth %d\n", static_cast<int>(bit_depth));
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineDepthCtx,
                                "SAL_IMX174_SetSensorBitDepth ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsSensorBitDepth_Settable, ctx, bit_depth), kFunc,
             kLineDepthSettable);
  if (r != GC_ERR_SUCCESS) return r;
  // Refused before anything changes: the sensor keeps running at its depth
  // and the stored depth stays one that Initialize can apply again.
  if (bit_depth != kDepth10 && bit_depth != kDepth12) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX174_SetSensorBitDepth ERROR: unsupported sensor bit depth: %d\n",
           static_cast<int>(bit_depth));
    return GC_ERR_INVALID_VALUE;
  }
  const uint32_t old_depth = ctx->definition.SensorBitDepth.value;
  // Stored before programming so that the timing step sees the new depth. The old value is kept
  // aside, and EndStandbyChange restores it if entering standby or a register step fails.
  ctx->definition.SensorBitDepth.value = bit_depth;
  r = Standby(ctx, 1, kFunc, kLineDepthStandbyOn);
  if (r == GC_ERR_SUCCESS) r = ProgramBitDepth(ctx, bit_depth);
  return EndStandbyChange(ctx, r, &ctx->definition.SensorBitDepth.value, old_depth, kFunc,
                          kLineDepthStandbyOff);
}

int32_t SAL_IMX174_SetSensorOutputChannelCount(SAL_Context* ctx, uint32_t channels) {
  static const char* const kFunc = "SAL_IMX174_SetSensorOutputChannelCount";
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_SetSensorOutputChannelCount Value:%d \n",
         static_cast<int>(channels));
  int32_t r =
      SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineChannelsCtx,
                        "SAL_IMX174_SetSensorOutputChannelCount ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // Refused before standby: the sensor keeps running with its channels.
  const ChannelWords* c = FindChannels(channels);
  if (c == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX174_SetSensorOutputChannelCount ERROR: unsupported sensor output channel count: "
           "%d\n",
           static_cast<int>(channels));
    return GC_ERR_INVALID_VALUE;
  }
  const uint32_t old_channels = ctx->definition.SensorOutputChannelCount.value;
  r = Standby(ctx, 1, kFunc, kLineChannelsStandbyOn);
  if (r == GC_ERR_SUCCESS) {
    // The line timing queries the channel count through its slot, so the new count has to be in
    // the definition before Retime runs below.
    ctx->definition.SensorOutputChannelCount.value = channels;
    // The steps sit in a lambda so that each can return early on failure while control still
    // reaches EndStandbyChange; a plain return would leave the sensor in standby.
    r = [&]() -> int32_t {
      int32_t step =
          SensorWrite(ctx, SAL_IMX174_SREG_CHANNELS, c->sensor_code, kFunc, kLineChannelsCode);
      if (step != GC_ERR_SUCCESS) return step;
      // Only the 12-bit flag is kept and the rest of the register is rewritten. Four channels at
      // 12 bits give 0x01 | (3 << 4) = 0x31, at 10 bits 0x30.
      step = SensorModify(ctx, SAL_IMX174_SREG_OUTPUT, kOutput12Bit,
                          c->output_field << kOutputChannelShift, kFunc, kLineChannelsOutputRead,
                          kLineChannelsOutputWrite);
      if (step != GC_ERR_SUCCESS) return step;
      step =
          SensorWrite(ctx, SAL_IMX174_SREG_CHANNEL_TIMING, c->timing, kFunc, kLineChannelsTiming);
      if (step != GC_ERR_SUCCESS) return step;
      step = Retime(ctx, kFunc, kLineChannelsHmax, kLineChannelsExposure);
      if (step != GC_ERR_SUCCESS) return step;
      // The receiver's channel bits are switched last, after the sensor side and the timing. The
      // code lands in bits 2-3: 0 for eight channels, 4 for four and 8 for two.
      return CameraModify(ctx, SAL_IMX174_REG_CONTROL, SAL_IMX174_CONTROL_CHANNELS, c->code << 2,
                          kFunc, kLineChannelsControlRead, kLineChannelsControlWrite);
    }();
  }
  return EndStandbyChange(ctx, r, &ctx->definition.SensorOutputChannelCount.value, old_channels,
                          kFunc, kLineChannelsStandbyOff);
}

// ---------------------------------------------------------------------------
// Sensor mode

int32_t SAL_IMX174_UpdateSensorMode(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_IMX174_UpdateSensorMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_UpdateSensorMode");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineModeCtx);
  SAL_CameraDefinition& d = ctx->definition;
  // The maxima start from the full sensor each time, so that switching decimation off widens the
  // window again; the decimation branches below then halve them.
  d.WidthMax.value = kWidthMax;
  d.HeightMax.value = kHeightMax;
  // Binning other than 1 is refused, in line with the mode tables, where the binning factors are 1
  // in each row. All four factors are checked before the first register write.
  if (d.BinningHorizontal.value != 1) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX174_UpdateSensorMode Error: Invalid horizontal binning\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (d.BinningVertical.value != 1) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX174_UpdateSensorMode Error: Invalid vertical binning\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  uint32_t decimation = 0;
  if (d.DecimationHorizontal.value == 2) {
    d.WidthMax.value = kWidthMaxDecimated;
    decimation |= kDecimationBitHorizontal;
  } else if (d.DecimationHorizontal.value != 1) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX174_UpdateSensorMode Error: Invalid horizontal decimation\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  uint32_t frame_lines = kFrameLinesFull;
  uint32_t vertical = SAL_IMX174_VERTICAL_FULL;
  // Vertical decimation changes four things together: the maximum height, the sensor's decimation
  // bit, the frame length and the receiver's vertical word. With both directions at 2 the result
  // is 968 by 608, decimation 0x11 and 644 frame lines.
  if (d.DecimationVertical.value == 2) {
    d.HeightMax.value = kHeightMaxDecimated;
    decimation |= kDecimationBitVertical;
    frame_lines = kFrameLinesDecimated;
    vertical = SAL_IMX174_VERTICAL_DECIMATED;
  } else if (d.DecimationVertical.value != 1) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX174_UpdateSensorMode Error: Invalid vertical decimation\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The frame length is split into two bytes: 1254 is 0x04E6 and goes out as 0xE6 then 0x04, and
  // 644 is 0x0284 and goes out as 0x84 then 0x02.
  int32_t r =
      SensorWrite(ctx, SAL_IMX174_SREG_VMAX_LOW, frame_lines & 0xFFu, kFunc, kLineModeFrameLow);
  if (r != GC_ERR_SUCCESS) return r;
  r = SensorWrite(ctx, SAL_IMX174_SREG_VMAX_HIGH, frame_lines >> 8, kFunc, kLineModeFrameHigh);
  if (r != GC_ERR_SUCCESS) return r;
  r = SensorWrite(ctx, SAL_IMX174_SREG_DECIMATION, decimation, kFunc, kLineModeDecimation);
  if (r != GC_ERR_SUCCESS) return r;
  r = CameraWrite(ctx, SAL_IMX174_REG_VERTICAL, vertical, kFunc, kLineModeCamera);
  if (r != GC_ERR_SUCCESS) return r;

  // A mode change gives up the user's region and returns to the full window at offset 0, since the
  // old size and offsets may not fit the new maxima.
  d.Width.value = d.WidthMax.value;
  d.Height.value = d.HeightMax.value;
  d.OffsetX.value = 0;
  d.OffsetY.value = 0;
  // The order matters: the ranges are updated for the new maxima before the window is applied
  // through its slots.
  r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFunc, kLineModeRanges);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, kFunc,
                      kLineModeWindow);
  if (r != GC_ERR_SUCCESS) return r;
  // The exposure comes last because its frame length is computed from the new height and vertical
  // decimation.
  return ReapplyExposure(ctx, kFunc, kLineModeExposure);
}

// ---------------------------------------------------------------------------
// Exposure and trigger modes

int32_t SAL_IMX174_SetExposureMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFunc = "SAL_IMX174_SetExposureMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX174_SetExposureMode %d\n", static_cast<int>(mode));
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineExposureModeCtx,
                                "SAL_IMX174_SetExposureMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  if (mode != 1 && mode != 2) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX174_SetExposureMode Error: Invalid exposure mode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Mode 1 has a control bit of its own, which mode 2 clears. The mode number also goes to a
  // second register below, and both must describe the same mode.
  r = CameraModify(ctx, SAL_IMX174_REG_CONTROL, SAL_IMX174_CONTROL_EXPOSURE_MODE_1,
                   mode == 1 ? SAL_IMX174_CONTROL_EXPOSURE_MODE_1 : 0, kFunc, kLineExposureModeRead,
                   kLineExposureModeWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // The number sits in bits 1-3 (mask 0xE): mode 1 writes 0x2 and mode 2 writes 0x4. The
  // definition is updated only after both registers were written.
  r = CameraModify(ctx, SAL_IMX174_REG_EXPOSURE_MODE, 0xEu, (mode & 7u) << 1, kFunc,
                   kLineExposureModeRegRead, kLineExposureModeRegWrite);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.ExposureMode.value = mode;
  return GC_ERR_SUCCESS;
}

namespace {

// The sensor's trigger input, the strobes and the exposure follow the
// trigger mode.
[[nodiscard]] int32_t FollowTriggerMode(SAL_Context* ctx, uint32_t) {
  static const char* const kFunc = "SAL_IMX174_SetTriggerMode";
  // With sensor steps disabled the trigger mode is still handled by the common code, and this
  // callback succeeds without touching a register. The mode argument is unnamed because the writes
  // below are the same for each mode. The context is not tested here, as SetTriggerMode has done
  // so.
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  int32_t r = SensorWrite(ctx, SAL_IMX174_SREG_TRIGGER, 1, kFunc, kLineTriggerSensor);
  if (r != GC_ERR_SUCCESS) return r;
  r = CameraModify(ctx, SAL_IMX174_REG_STROBES, SAL_IMX174_STROBE_TRIGGER,
                   SAL_IMX174_STROBE_TRIGGER, kFunc, kLineTriggerRead, kLineTriggerWrite);
  if (r != GC_ERR_SUCCESS) return r;
  return ReapplyExposure(ctx, kFunc, kLineTriggerExposure);
}

}  // namespace

int32_t SAL_IMX174_SetTriggerMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFunc = "SAL_IMX174_SetTriggerMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineTriggerCtx);
  // The common setter receives the mode together with the callback for the sensor's part, and the
  // code it returns covers both.
  return Expect(SAL_Common_SetTriggerModeAndFollow(ctx, mode, FollowTriggerMode), kFunc,
                kLineTriggerCommon);
}

// ---------------------------------------------------------------------------
// Initialize

int32_t SAL_IMX174_Initialize(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_IMX174_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInitCtx);
  // This flag splits the routine in two. When sensor initialisation is disabled, the second
  // EnableSensor call, the re-applied features, the gains, the binning steps and the test pattern
  // are left out; the input clock, the common initialisation, the exposure mode and the frame rate
  // are done either way.
  const bool sensor_steps = ctx->sensor_init_disabled == 0;
  SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;

  // The input clock is switched even without sensor steps: it disables and
  // enables the sensor, which runs the power-up program.
  int32_t r = Expect(SAL_IMX174_SetSensorInputClock(ctx, 1), kFunc, kLineInitClock);
  if (r != GC_ERR_SUCCESS) return r;

  // The records are filled before the common initialisation and the re-apply steps, which work
  // from the definition. A default set after them would sit in the definition without having
  // reached the hardware.
  d.DeviceClockFrequency.value = kClock594;
  d.DeviceClockFrequency.min = kClockRangeMin;
  d.DeviceClockFrequency.max = kClock594;
  d.SensorBlackLevelOffsetRaw.value = 0;
  d.SensorBlackLevelOffsetRaw.min = 0;
  d.SensorBlackLevelOffsetRaw.max = kBlackLevelMax;
  d.BinningSelector.value = 0;
  d.DecimationSelector.value = 0;
  d.ReverseX.value = 0;
  d.ReverseY.value = 0;
  d.ExposureMode.value = 1;
  d.SensorLinePeriod.value = kLinePeriodDefaultUs;
  d.SensorLinePeriod.min = kLinePeriodDefaultUs;
  d.SensorLinePeriod.max = SAL_IMX174_LINE_PERIOD_MAX_US;

  if (sensor_steps) {
    // Goes through the slot, so a replaced EnableSensor is respected, and an empty slot is
    // reported as not implemented. The input clock switch above has already enabled the sensor
    // once, so the power-up program runs a second time here.
    r = Expect(h.EnableSensor != nullptr ? h.EnableSensor(ctx) : GC_ERR_NOT_IMPLEMENTED, kFunc,
               kLineInitEnable);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Expect(SAL_Common_Initialize(ctx), kFunc, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;
  if (sensor_steps) {
    // Depth, channels and clock come first in the list because they decide the line timing. The
    // black level follows the depth, whose setter writes a level of its own.
    r = SAL_Kit_Reapply(kFile, ctx, kInitReapply, std::size(kInitReapply), kFunc, kLineInitReapply);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Expect(SAL_Kit_CallSlot(h.SetExposureMode, ctx, d.ExposureMode.value), kFunc,
             kLineInitExposureMode);
  if (r != GC_ERR_SUCCESS) return r;

  // The context gets a pointer to a constant table and its row count. The two must be set as a
  // pair, and the table must not be freed. They are in place before the binning steps further down
  // are applied.
  if (d.PixelColorFilter.value == 1) {
    ctx->sensor_mode_table = SAL_IMX174_MonoModes;
    ctx->sensor_mode_count = SAL_IMX174_MONO_MODES;
  } else {
    ctx->sensor_mode_table = SAL_IMX174_ColourModes;
    ctx->sensor_mode_count = SAL_IMX174_COLOUR_MODES;
  }

  // Without sensor steps the frame rate is the last thing to set, and gains, binning and test
  // pattern stay as they are.
  if (!sensor_steps) {
    return Expect(SAL_Kit_CallSlot(h.SetAcquisitionFrameRate, ctx, d.AcquisitionFrameRate.value),
                  kFunc, kLineInitFrameRateOnly);
  }
  const float unity_db = SAL_LinearToDecibel(1.0);
  // Gain is set per selector, so each one is selected first and then given unity gain, which is 0
  // dB. The order leaves the sensor's gain selected at the end, and later gain calls act on that
  // one.
  for (uint32_t selector : {kGainSelectorDigital, kGainSelectorSensor}) {
    r = Expect(SAL_Kit_CallSlot(h.SetGainSelector, ctx, selector), kFunc, kLineInitGain);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(SAL_Kit_CallSlot(h.SetGain, ctx, unity_db), kFunc, kLineInitGain);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_BINNING_STEPS, SAL_KIT_BINNING_STEP_COUNT, kFunc,
                      kLineInitModes);
  if (r != GC_ERR_SUCCESS) return r;
  // The selector is set before the pattern, because the pattern applies to the generator selected
  // at that moment. Each value is stored in the definition and then sent through its slot.
  d.TestPatternGeneratorSelector.value = 0;
  r = Expect(SAL_Kit_CallSlot(h.SetTestPatternGeneratorSelector, ctx, 0u), kFunc,
             kLineInitTestPattern);
  if (r != GC_ERR_SUCCESS) return r;
  d.TestPattern.value = 0;
  r = Expect(SAL_Kit_CallSlot(h.SetTestPattern, ctx, 0u), kFunc, kLineInitTestPattern);
  if (r != GC_ERR_SUCCESS) return r;
  // The frame rate comes last, when window, line period and exposure have settled, since the frame
  // length depends on all of them.
  return Expect(SAL_Kit_CallSlot(h.SetAcquisitionFrameRate, ctx, d.AcquisitionFrameRate.value),
                kFunc, kLineInitFrameRate);
}

// ---------------------------------------------------------------------------
// Fills

void SAL_IMX174_Fill_Handlers(SAL_Context* ctx) {
  // A null context is ignored silently, as a fill has no return value to report it with.
  if (ctx == nullptr) return;
  // The common fill must run first: the assignments below then replace some of its entries, and in
  // the other order they would be lost. Slots not named here, such as GetExposureTime_Max, are
  // left as they stand after that call.
  SAL_IMX_Common_Fill_Handlers(ctx);
  SAL_Handlers& s = ctx->handlers;
  s.SetExposureTime = &SAL_IMX174_SetExposureTime;
  s.GetExposureTime = &SAL_IMX174_GetExposureTime;
  s.SetSensorLinePeriod = &SAL_IMX174_SetSensorLinePeriod;
  s.Initialize = &SAL_IMX174_Initialize;
  s.EnableSensor = &SAL_IMX174_EnableSensor;
  s.DisableSensor = &SAL_IMX174_DisableSensor;
  s.GetExposureTime_Min = &SAL_IMX174_GetExposureTime_Min;
  // This slot takes the setter shared by the IMX sensors; the sensor's own part is in
  // SetExposureTime, which asks the common code for the frame lines of the current rate.
  s.SetAcquisitionFrameRate = &SAL_IMX_Common_SetAcquisitionFrameRate;
  s.GetSensorLinePeriod = &SAL_IMX174_GetSensorLinePeriod;
  s.SetSensorOutputChannelCount = &SAL_IMX174_SetSensorOutputChannelCount;
  s.SetDeviceClockFrequency = &SAL_IMX174_SetDeviceClockFrequency;
  s.SetSensorBitDepth = &SAL_IMX174_SetSensorBitDepth;
  s.SetExposureMode = &SAL_IMX174_SetExposureMode;
  s.SetTriggerMode = &SAL_IMX174_SetTriggerMode;
  s.UpdateSensorMode = &SAL_IMX174_UpdateSensorMode;
}
