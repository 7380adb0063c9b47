// The AR2020CS USB cameras' sensor file (device models 1566, 1567 and
// 1833): the sensor sits behind the CX3 MIPI bridge. This header holds the
// file's handler table fills, its register access, the shared private state
// (the subsampling table, the line table) and the handlers of acquisition
// control, the image window, reverse, the binning and decimation selectors
// and patterns, the pixel format, the test pattern and the payload size.
// The clocking, line timing and exposure handlers are in
// SAL_AR2020CS_Timing.h, the readout modes, gain, shutter, bit depth,
// binning, decimation and Initialize in SAL_AR2020CS_Modes.h, the lines,
// user outputs, triggers and metadata sampling in SAL_AR2020CS_Lines.h.
//
// Two device-access units are used: unit 6 (SetReg and GetReg), one 16-bit
// sensor register per access; unit 1 (WriteData and ReadData), the bridge's
// data records by their request number. An 8-bit sensor register is the
// high byte (bits 8 to 15) of the 16-bit access at its own address; the low
// byte belongs to the next register and is written back as read.
//
// Every handler answers a GenTL code: -1009 for a null context or output
// (after the "ctx is zero" or "<name> is zero" form of this file), -1003
// without a device-access context with SetReg and GetReg (no form), and a
// failing step's code after the "Expected GC_ERR_SUCCESS" form. Nothing
// written before a failure is rolled back.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_USB_SensorBits.h"  // SAL_AR2020CS_Set/GetSensorRegisterBits

// The source path that the file's failure forms quote.
inline constexpr SAL_SensorFile SAL_AR2020CS_FILE = {"../Layers/SAL/B/SAL_AR2020CS"};

// ---- device-access units and the sensor's I2C path ----

inline constexpr uint32_t SAL_AR2020CS_UNIT_CONTROLLER = 1;  // WriteData / ReadData
inline constexpr uint32_t SAL_AR2020CS_UNIT_SENSOR = 6;      // SetReg / GetReg

// Set into the device-access context before its Initialize: bytes swapped,
// bus address 108, 2-byte register addresses, 2-byte values.
inline constexpr uint8_t SAL_AR2020CS_I2C_BYTE_SWAP = 1;
inline constexpr uint32_t SAL_AR2020CS_I2C_DEVICE = 108;
inline constexpr uint32_t SAL_AR2020CS_I2C_ADDRESS_WIDTH = 2;
inline constexpr uint32_t SAL_AR2020CS_I2C_DATA_WIDTH = 2;

// Widths of the register-bit functions: 8 is an 8-bit register (the high
// byte), 16 the whole register.
inline constexpr uint32_t SAL_AR2020CS_BYTE = 8;
inline constexpr uint32_t SAL_AR2020CS_WHOLE_REGISTER = 16;

// ---- sensor registers of this file ----

inline constexpr uint32_t SAL_AR2020CS_REG_DATA_PEDESTAL = 0x0008;
inline constexpr uint32_t SAL_AR2020CS_REG_MODE_SELECT = 0x0100;  // 8-bit: 1 streaming
inline constexpr uint32_t SAL_AR2020CS_REG_ORIENTATION = 0x0101;  // 8-bit: bit 0 X, bit 1 Y
inline constexpr uint32_t SAL_AR2020CS_REG_X_ADDR_START = 0x0344;
inline constexpr uint32_t SAL_AR2020CS_REG_Y_ADDR_START = 0x0346;
inline constexpr uint32_t SAL_AR2020CS_REG_X_ADDR_END = 0x0348;
inline constexpr uint32_t SAL_AR2020CS_REG_Y_ADDR_END = 0x034A;
inline constexpr uint32_t SAL_AR2020CS_REG_X_OUTPUT_SIZE = 0x034C;
inline constexpr uint32_t SAL_AR2020CS_REG_Y_OUTPUT_SIZE = 0x034E;
inline constexpr uint32_t SAL_AR2020CS_REG_TEST_PATTERN_MODE = 0x0600;

inline constexpr uint32_t SAL_AR2020CS_STREAMING_ON = 1;
inline constexpr uint32_t SAL_AR2020CS_ORIENTATION_X = 1u << 0;  // set: not mirrored
inline constexpr uint32_t SAL_AR2020CS_ORIENTATION_Y = 1u << 1;  // set: not flipped
// 0x0600 values.
inline constexpr uint32_t SAL_AR2020CS_SENSOR_PATTERN_OFF = 0;
inline constexpr uint32_t SAL_AR2020CS_SENSOR_PATTERN_COLOUR_BARS = 2;

// ---- bridge data records (unit 1) ----

inline constexpr uint32_t SAL_AR2020CS_CTRL_METADATA_BYTES = 100;  // u32, test pattern only
inline constexpr uint32_t SAL_AR2020CS_CTRL_IMAGE_BYTES = 101;     // u32, test pattern only
inline constexpr uint32_t SAL_AR2020CS_CTRL_TRIGGER = 118;         // 4 bytes
inline constexpr uint32_t SAL_AR2020CS_CTRL_LINE_STATUS = 119;     // u32, read
inline constexpr uint32_t SAL_AR2020CS_CTRL_LINE = 120;            // 4 bytes
inline constexpr uint32_t SAL_AR2020CS_CTRL_CLOCKING = 132;        // 1 byte, 3
inline constexpr uint32_t SAL_AR2020CS_CTRL_METADATA_PIN = 140;    // u32, 47

// ---- TestPattern and its generator selector ----

inline constexpr uint32_t SAL_AR2020CS_SELECTOR_SENSOR = 0;
inline constexpr uint32_t SAL_AR2020CS_SELECTOR_CONTROLLER = 2;
inline constexpr uint32_t SAL_AR2020CS_PATTERN_OFF = 0;
inline constexpr uint32_t SAL_AR2020CS_PATTERN_SENSOR_BARS = 9;     // selector 0
inline constexpr uint32_t SAL_AR2020CS_PATTERN_CONTROLLER = 11;     // selector 2

// DualADCMode values that change the image or the black level.
inline constexpr uint32_t SAL_AR2020CS_DUAL_ADC_PEDESTAL_QUARTER = 1;  // pedestal / 4
inline constexpr uint32_t SAL_AR2020CS_DUAL_ADC_DOUBLE_IMAGE = 2;      // image twice

// Lines of embedded data before each image.
inline constexpr uint32_t SAL_AR2020CS_METADATA_LINES = 2;

// ---- register access ----

// The file's "Expected GC_ERR_SUCCESS" form: passes code through, logging
// the form with function first when it is a failure.
[[nodiscard]] int32_t SAL_AR2020CS_Expect(int32_t code, const char* function);

// The guard of a handler that reaches the camera: the context ("ctx is
// zero" form, -1009), then SetReg and GetReg of the device-access context
// (-1003).
[[nodiscard]] int32_t SAL_AR2020CS_GuardDevice(SAL_Context* ctx, const char* function);
// The "ctx is zero" form; -1009.
[[nodiscard]] int32_t SAL_AR2020CS_CtxZero(const char* function);

// One 16-bit sensor register (unit 6), with the Expected form on failure.
// -1003 without SetReg or GetReg. The read stores only on success.
[[nodiscard]] int32_t SAL_AR2020CS_WriteRegister(SAL_Context* ctx, uint32_t address, uint32_t value,
                                   const char* function);
[[nodiscard]] int32_t SAL_AR2020CS_ReadRegister(SAL_Context* ctx, uint32_t address, uint32_t* value,
                                  const char* function);
// One 8-bit sensor register: the high byte of the 16-bit access at its
// address (the low byte written back as read; the value is not masked).
[[nodiscard]] int32_t SAL_AR2020CS_WriteRegister8(SAL_Context* ctx, uint32_t address, uint32_t value,
                                    const char* function);
[[nodiscard]] int32_t SAL_AR2020CS_ReadRegister8(SAL_Context* ctx, uint32_t address, uint32_t* value,
                                   const char* function);
// One bridge data record (unit 1) of length bytes, with the Expected form
// on failure; -1003 (no form) without SetReg and GetReg or without the
// device-access WriteData or ReadData.
[[nodiscard]] int32_t SAL_AR2020CS_WriteController(SAL_Context* ctx, uint32_t address, const void* data,
                                     uint32_t length, const char* function);
[[nodiscard]] int32_t SAL_AR2020CS_ReadController(SAL_Context* ctx, uint32_t address, void* data,
                                    uint32_t length, const char* function);

// The SetSensorRegister and GetSensorRegister slots.
[[nodiscard]] int32_t SAL_AR2020CS_SetSensorRegisterF(SAL_Context* ctx, uint32_t address, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_GetSensorRegisterF(SAL_Context* ctx, uint32_t address, uint32_t* value);

// ---- subsampling ----

// One row of the subsampling table, indexed by the factor (1, 2 and 4; the
// other rows are zero).
struct AR2020CS_SubsamplingRow {
  uint32_t unused0;
  uint32_t unused1;
  uint32_t full_width;        // before division by the horizontal factor
  uint32_t minimum_width;     // likewise
  uint32_t full_height;       // before division by the vertical factor
  uint32_t minimum_height;    // likewise
  uint32_t row_end_adjust;    // added to the vertical window end
  uint32_t width_increment;   // and of OffsetX
  uint32_t height_increment;  // and of OffsetY
};
inline constexpr uint32_t AR2020CS_SUBSAMPLING_ROWS = 5;
extern const AR2020CS_SubsamplingRow AR2020CS_SubsamplingTable[AR2020CS_SUBSAMPLING_ROWS];
// The row of a factor; the zero row for a factor past the table.
const AR2020CS_SubsamplingRow& AR2020CS_SubsamplingRowFor(uint32_t factor);

// The horizontal factor: 1 while sensor_init_disabled is set, else
// BinningHorizontal x DecimationHorizontal; -1009 for a null context.
[[nodiscard]] int32_t AR2020CS_GetSubsamplingHorizontal(SAL_Context* ctx);
// The same with the vertical features.
[[nodiscard]] int32_t AR2020CS_GetSubsamplingVertical(SAL_Context* ctx);
// BinningHorizontal's maximum is 4 while DecimationHorizontal is 1, else 1,
// and the other way round; the same for the vertical pair.
[[nodiscard]] int32_t SAL_AR2020CS_SetSubsamplingRanges(SAL_Context* ctx);

// ---- line table (spec_contexts.spec_context4) ----

// One 8-byte record per index 0 to 4: bytes 1 and 2 by LineSelector, bytes
// 5 to 7 by TriggerSource.
struct AR2020CS_LineRecord {
  uint8_t line_number;  // scratch of the line initialisation
  uint8_t line_mode;    // 0 input, 1 output
  uint8_t line_source;
  uint8_t unused3;
  uint8_t trigger_source;  // scratch of the line initialisation
  uint8_t trigger_activation;
  uint8_t trigger_selector;
  uint8_t trigger_mode;
};
static_assert(sizeof(AR2020CS_LineRecord) == 8);
inline constexpr uint32_t AR2020CS_LINE_RECORDS = 5;
inline constexpr uint32_t AR2020CS_LINE_TABLE_BYTES =
    AR2020CS_LINE_RECORDS * sizeof(AR2020CS_LineRecord);  // 40

// Record index, or null without a table (or past the last record).
AR2020CS_LineRecord* SAL_AR2020CS_LineRecordAt(SAL_Context* ctx, uint32_t index);

// ---- the handler table ----

// The file's slots but the two dual-ADC setters, in the table's order.
void SAL_AR2020CS_Own_Fill_Handlers(SAL_Context* ctx);
// SetDualADCMode and SetDualADCGainRatio (every model but 1833).
void SAL_AR2020CS_DualADC_Fill_Handlers(SAL_Context* ctx);
// Written last: AcquisitionStart, AcquisitionStop, AcquisitionAbort (the
// stop handler), SetSensorLinePeriod, CalculateLinePeriodFromBandwidth.
void SAL_AR2020CS_Last_Fill_Handlers(SAL_Context* ctx);

// ---- commands and acquisition ----

// The FillSalHandlers slot (nothing by default), then the Initialize
// slot's answer.
[[nodiscard]] int32_t SAL_AR2020CS_DeviceInitToDefaults(SAL_Context* ctx);
// Logs and succeeds.
[[nodiscard]] int32_t SAL_AR2020CS_DisableSensor(SAL_Context* ctx);
// Streaming byte 1 unless it reads 1, then the USB common start.
[[nodiscard]] int32_t SAL_AR2020CS_AcquisitionStart(SAL_Context* ctx);
// Streaming byte 0 unless it reads 0; clears the running flag.
[[nodiscard]] int32_t SAL_AR2020CS_AcquisitionStop(SAL_Context* ctx);
// Only clears the running flag (replaced in the table by the stop handler).
[[nodiscard]] int32_t SAL_AR2020CS_AcquisitionAbort(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_AR2020CS_SetAcquisitionMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_AR2020CS_SetAcquisitionTimingMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_AR2020CS_SetAcquisitionFrameRate(SAL_Context* ctx, float value);
[[nodiscard]] int32_t SAL_AR2020CS_SetAcquisitionFrameCount(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_GetAcquisitionStatus(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_SetAcquisitionStatusSelector(SAL_Context* ctx, uint32_t value);

// ---- exposure mode ----

[[nodiscard]] int32_t SAL_AR2020CS_SetExposureMode(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_IsExposureMode_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_GetExposureMode_Capab(SAL_Context* ctx, uint32_t* capability);
[[nodiscard]] int32_t SAL_AR2020CS_GetExposureMode(SAL_Context* ctx, uint32_t* value);

// ---- image window, reverse, pixel format ----

// 0x0348, 0x034A from the context, 0x034C = Width, 0x034E = Height; the
// metadata size (two lines of embedded data) into the device record.
[[nodiscard]] int32_t SAL_AR2020CS_SetWidthAndHeight(SAL_Context* ctx);
// The metadata size in bytes that SetWidthAndHeight keeps in the device
// record (the bridge's header bytes); 0 without a device record.
[[nodiscard]] uint32_t SAL_AR2020CS_MetadataSize(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_AR2020CS_SetWidth(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_SetHeight(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_SetOffsetX(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_SetOffsetY(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_SetReverseX(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_SetReverseY(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_SetPixelFormat(SAL_Context* ctx, uint32_t format);
[[nodiscard]] int32_t SAL_AR2020CS_GetPixelFormat(SAL_Context* ctx, uint32_t* format);

// ---- binning and decimation selectors, patterns, factors ----

[[nodiscard]] int32_t SAL_AR2020CS_SetBinningSelector(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_SetDecimationSelector(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_SetBinningHorizontalPattern(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_SetBinningVerticalPattern(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_SetDecimationHorizontalPattern(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_SetDecimationVerticalPattern(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_AR2020CS_GetBinningHorizontalPattern(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_GetBinningVerticalPattern(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_GetDecimationHorizontalPattern(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_GetDecimationVerticalPattern(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_GetBinningHorizontal(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_GetBinningVertical(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_GetDecimationHorizontal(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_AR2020CS_GetDecimationVertical(SAL_Context* ctx, uint32_t* value);

// ---- test pattern, payload ----

[[nodiscard]] int32_t SAL_AR2020CS_SetTestPattern(SAL_Context* ctx, uint32_t value);
// Image, metadata and payload sizes; with the bridge's pattern on, both
// sizes to the bridge; black level and geometry to the acquisition buffers.
[[nodiscard]] int32_t SAL_AR2020CS_UpdatePayloadSize(SAL_Context* ctx);
// Accepts any value and does nothing.
[[nodiscard]] int32_t SAL_AR2020CS_SetHeaderBlackLevelOffset(SAL_Context* ctx, uint32_t value);
