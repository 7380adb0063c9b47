// Pieces that the three sources of the IMX661 sensor file share
// (SAL_IMX661_X4G3_FF_Handlers.cpp, _Settings.cpp and _Power.cpp): the path
// their failure forms quote, the settable check, the file's registers, the
// bit-depth column of its tables, the XHS/XVS look-up, the current mode
// with its failure form, and the tables Initialize and EnableSensor hand on.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX661_X4G3_FF_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"

namespace sal_imx661 {

// Every source of the file prints the file's one source path.
inline constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_IMX661_X4G3_FF_Handlers"};

// Passes a code through; a failure logs the "Expected GC_ERR_SUCCESS" form.
[[nodiscard]] inline int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// An Is..._Settable member with its value; an empty member accepts. A
// refusal logs the Expected form.
template <typename Slot, typename Value>
[[nodiscard]] int32_t CheckSettable(Slot slot, SAL_Context* ctx, Value value, const char* function, int line) {
  if (slot == nullptr) return GC_ERR_SUCCESS;
  return Expect(slot(ctx, value), function, line);
}

inline constexpr uint32_t kSensorType = SAL_IMX4XX_TYPE_IMX661;      // 69
inline constexpr uint32_t kInterfaceX4G3 = SAL_IMX4XX_INTERFACE_X4G3;  // 8

// ---- camera registers ----

inline constexpr uint32_t kRegControl = 64;
inline constexpr uint32_t kRegUpdate = 65;
inline constexpr uint32_t kRegGain = 68;
inline constexpr uint32_t kRegShs = 70;            // exposure start line
inline constexpr uint32_t kRegExposureLines = 71;  // exposure lines + 1
inline constexpr uint32_t kRegLinePeriod = 75;     // units of 1/75 us
inline constexpr uint32_t kRegFrameLength = 78;    // XVS lines
inline constexpr uint32_t kRegSlvsEc = 80;         // bit 6: transceivers ready
inline constexpr uint32_t kRegPac1934 = 86;        // probe code << 24; value bits 0-15
inline constexpr uint32_t kRegReverse = 87;        // bit 0 X, bit 1 Y
inline constexpr uint32_t kRegBoardDone = 88;      // := 0x0402 at the end of Initialize
inline constexpr uint32_t kRegCropperSetup = 94;
inline constexpr uint32_t kRegBoardSelect = 120;   // := 6 at Initialize
inline constexpr uint32_t kRegCropperLines = 121;

// Register 64 bits and words.
inline constexpr uint32_t kControlRun = 0x1;         // bit 0, set after power-on
inline constexpr uint32_t kControlPowerOn = 0x0100;  // bit 8, set by the power-on sequence
inline constexpr uint32_t kControlTrain = 0x2000;    // bit 13: starts / reads trained
inline constexpr uint32_t kControlBit14 = 0x4000;
inline constexpr uint32_t kControlEnableWord = 0x4C80;
inline constexpr uint32_t kControlDisableWord = 0x4000;
// Register 65 bits.
inline constexpr uint32_t kUpdateLink = 0x1;   // bit 0 the link enable
inline constexpr uint32_t kUpdateApply = 0x2;  // bit 1 after XHS/XVS or exposure
// Register 80 bit 6.
inline constexpr uint32_t kSlvsEcReady = 0x40;
// Register 68: gain code bits and the bit-depth flags.
inline constexpr uint32_t kGainCodeMask = 0x01FF;
inline constexpr uint32_t kGainFlag12Bits = 0x4000;
inline constexpr uint32_t kGainFlagOther = 0x8000;  // every depth but 10, 11, 12
// Register 88 and 120 values.
inline constexpr uint32_t kBoardDoneWord = 0x0402;
inline constexpr uint32_t kBoardSelectWord = 6;

// ---- sensor registers ----

inline constexpr uint32_t kSensorStandby = 0x0100;   // 1 standby, 0 operating
inline constexpr uint32_t kSensorMode = 0x0107;      // bits 0-4 the mode code
inline constexpr uint32_t kSensorModeCodeMask = 0x1F;
inline constexpr uint32_t kSensorFlip = 0x0108;      // bit 2 horizontal, bit 3 vertical
inline constexpr uint32_t kSensorFlipX = 0x04;
inline constexpr uint32_t kSensorFlipY = 0x08;
inline constexpr uint32_t kSensorStart = 0x010C;     // := 0x11 at the end of enable
inline constexpr uint32_t kSensorStartValue = 0x11;
inline constexpr uint32_t kSensorXvsLow = 0x010E;    // 0x010E-0x0110, low byte first
inline constexpr uint32_t kSensorXhsLow = 0x0111;    // 0x0111-0x0112
inline constexpr uint32_t kSensorOffsetA = 0x0113;
inline constexpr uint32_t kSensorOffsetB = 0x0114;
inline constexpr uint32_t kSensorBlackLow = 0x0138;  // 0x0139 high 6 bits, 14-bit units
inline constexpr uint32_t kSensorBlackHigh = 0x0139;
inline constexpr uint32_t kSensorTestPattern = 0x01A0;

// ---- modes ----

inline constexpr uint32_t kModeNone = 0;  // the common register rows only
inline constexpr uint32_t kModeFull = 1;
inline constexpr uint32_t kModeBinningBayer = 2;
inline constexpr uint32_t kModeDecimationBayer = 3;
inline constexpr uint32_t kModeDecimationMono = 4;
inline constexpr uint32_t kModeBinningSum = 5;
inline constexpr uint32_t kModeBinningAverage = 6;
inline constexpr uint32_t kModeLast = 6;

// Binning and decimation patterns, binning modes and the sensor's binning
// selector.
inline constexpr uint32_t kPatternMono = 1;
inline constexpr uint32_t kPatternBayer = 2;
inline constexpr uint32_t kBinningSum = 0;
inline constexpr uint32_t kBinningAverage = 1;
inline constexpr uint32_t kBinningSelectorSensor = 0;

// Layout codes of the pixel formats (bits 16-23): modes 0 and 1, modes 2-6.
inline constexpr uint32_t kLayoutFull = 0x37;
inline constexpr uint32_t kLayoutReduced = 0x3A;

// Pixels per line over SLVS-EC: full resolution, any reduced mode.
inline constexpr uint32_t kLineWidthFull = 6984;
inline constexpr uint32_t kLineWidthReduced = 3492;

// One unit of the line-period count: the float nearest 1/75 us. The XHS
// value counts two of them.
inline constexpr float kLineUnitUs = 0.013333334f;

// ---- the bit-depth column of the program, XHS and XVS tables ----

// 14 bits column 1, 12 bits column 2, 10 bits column 3; false for any other
// depth (column 0 is not used by this file).
[[nodiscard]] bool ColumnOfBitDepth(uint32_t bit_depth, uint32_t* column);

// The XHS count (units of 2/75 us) and XVS lines of a mode in a column; 0
// when the mode has no row.
[[nodiscard]] uint32_t XhsOf(uint32_t mode, uint32_t column);
[[nodiscard]] uint32_t XvsOf(uint32_t mode, uint32_t column);

// The current mode (SAL_IMX661_GetSelectedSensorMode) with the Expected
// form at function and line.
[[nodiscard]] int32_t CurrentMode(SAL_Context* ctx, uint32_t* mode, const char* function, int line);

// ---- tables handed to Initialize and EnableSensor ----

// The sensor's binning/decimation table (bin_dec_table: sensor_mode_table
// and sensor_mode_count).
inline constexpr uint32_t kBinDecRows = 12;
extern const BinDecEntry kBinDecTable[kBinDecRows];

// The power stages of the enable (7 records) and the one record of zeros
// that switches every stage off.
inline constexpr uint32_t kEnableStageRecords = 7;
extern const PowerStageStep kEnableStages[kEnableStageRecords];
extern const PowerStageStep kStagesOff[1];

}  // namespace sal_imx661
