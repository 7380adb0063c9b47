// Clocking, frame timing, exposure, trigger and acquisition control of the
// USB camera with the AR1820HS rolling-shutter sensor (sensor type 31).
//
// The sensor's clock tree is fixed; the line length (sensor register 0x300C,
// in video pixel clocks) sets the frame rate together with the frame length
// (0x0340), and the integration time is a number of rows (0x3012). The
// camera logic (unit 4) limits the frame rate by a period in ticks of its
// 104 MHz clock (register 61, 0 runs free) and sequences triggered frames
// with registers 66 to 70.
//
// Integer steps follow the camera's 32-bit unsigned arithmetic; a division
// by 0 gives 0 and a float converted to an integer saturates at the ends of
// the target type, so no register value comes from an undefined conversion.
//
// While `sensor_init_disabled` is set, the clock and frame-length
// calculations leave the sensor alone and answer 0, and the exposure writes
// 0 integration rows.
//
// Every handler takes the sensor-layer context first and answers a GenTL
// code: -1009 for a null context, -1003 when the device access layer lacks
// SetReg or GetReg, otherwise the first failing access (after the
// "Expected GC_ERR_SUCCESS" message naming the handler).
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"

struct SAL_Context;

// Camera logic registers (unit 4).
inline constexpr uint32_t SAL_AR1820HS_REG_STREAM_CONTROL = 2;
inline constexpr uint32_t SAL_AR1820HS_REG_STREAMER_STATUS = 7;
inline constexpr uint32_t SAL_AR1820HS_REG_ACQUISITION_GATE = 23;
inline constexpr uint32_t SAL_AR1820HS_REG_FRAME_COUNT = 24;
inline constexpr uint32_t SAL_AR1820HS_REG_BURST_FRAME_COUNT = 25;
inline constexpr uint32_t SAL_AR1820HS_REG_TRIGGER_SELECT = 26;
inline constexpr uint32_t SAL_AR1820HS_REG_TRIGGER = 30;
inline constexpr uint32_t SAL_AR1820HS_REG_FRAME_PERIOD = 61;
inline constexpr uint32_t SAL_AR1820HS_REG_TRIGGER_DELAY = 62;
inline constexpr uint32_t SAL_AR1820HS_REG_SEQUENCE = 66;
inline constexpr uint32_t SAL_AR1820HS_REG_TIMING_EXPOSURE = 67;
inline constexpr uint32_t SAL_AR1820HS_REG_TIMING_RELEASE = 68;
inline constexpr uint32_t SAL_AR1820HS_REG_TIMING_READOUT = 69;
inline constexpr uint32_t SAL_AR1820HS_REG_TIMING_STROBE = 70;
inline constexpr uint32_t SAL_AR1820HS_REG_PACK_STATUS = 113;

// Sensor registers (unit 6) of the clock tree, in the order they are set,
// with their fixed values.
inline constexpr uint32_t SAL_AR1820HS_SREG_VT_PIX_CLK_DIV = 0x0300;
inline constexpr uint32_t SAL_AR1820HS_SREG_VT_SYS_CLK_DIV = 0x0302;
inline constexpr uint32_t SAL_AR1820HS_SREG_PRE_PLL_CLK_DIV = 0x0304;
inline constexpr uint32_t SAL_AR1820HS_SREG_PLL_MULTIPLIER = 0x0306;
inline constexpr uint32_t SAL_AR1820HS_SREG_OP_PIX_CLK_DIV = 0x0308;
inline constexpr uint32_t SAL_AR1820HS_SREG_OP_SYS_CLK_DIV = 0x030A;
// Frame and line geometry.
inline constexpr uint32_t SAL_AR1820HS_SREG_FRAME_LENGTH = 0x0340;
inline constexpr uint32_t SAL_AR1820HS_SREG_OUTPUT_WIDTH = 0x034C;
inline constexpr uint32_t SAL_AR1820HS_SREG_OUTPUT_HEIGHT = 0x034E;
inline constexpr uint32_t SAL_AR1820HS_SREG_LINE_LENGTH_MAX = 0x1146;
inline constexpr uint32_t SAL_AR1820HS_SREG_LINE_BLANKING_MIN = 0x1148;
inline constexpr uint32_t SAL_AR1820HS_SREG_FRAME_BLANKING = 0x114A;
inline constexpr uint32_t SAL_AR1820HS_SREG_Y_START = 0x3002;
inline constexpr uint32_t SAL_AR1820HS_SREG_X_START = 0x3004;
inline constexpr uint32_t SAL_AR1820HS_SREG_Y_END = 0x3006;
inline constexpr uint32_t SAL_AR1820HS_SREG_X_END = 0x3008;
inline constexpr uint32_t SAL_AR1820HS_SREG_LINE_LENGTH = 0x300C;
inline constexpr uint32_t SAL_AR1820HS_SREG_INTEGRATION_ROWS = 0x3012;
inline constexpr uint32_t SAL_AR1820HS_SREG_OP_CLOCK_SELECT = 0x3016;
inline constexpr uint32_t SAL_AR1820HS_SREG_RESET = 0x301A;
inline constexpr uint32_t SAL_AR1820HS_SREG_PIN_SELECT = 0x3026;
inline constexpr uint32_t SAL_AR1820HS_SREG_READ_MODE = 0x3040;
inline constexpr uint32_t SAL_AR1820HS_SREG_CLOCK_SELECT = 0x3064;
inline constexpr uint32_t SAL_AR1820HS_SREG_STREAM_GATE = 0x30B4;
inline constexpr uint32_t SAL_AR1820HS_SREG_GLOBAL_CONTROL = 0x3158;
inline constexpr uint32_t SAL_AR1820HS_SREG_GLOBAL_SEQUENCE = 0x315E;
inline constexpr uint32_t SAL_AR1820HS_SREG_GLOBAL_A = 0x3160;
inline constexpr uint32_t SAL_AR1820HS_SREG_GLOBAL_B = 0x3162;
inline constexpr uint32_t SAL_AR1820HS_SREG_GLOBAL_C = 0x3166;
inline constexpr uint32_t SAL_AR1820HS_SREG_GLOBAL_RESET = 0x3176;
inline constexpr uint32_t SAL_AR1820HS_SREG_LONG_EXPOSURE = 0x3180;

// The smallest line length the sensor takes, and the data rate (bytes per
// second) that one line repeated at the pixel clock may not exceed.
inline constexpr uint32_t SAL_AR1820HS_LINE_LENGTH_FLOOR = 4632;
inline constexpr double SAL_AR1820HS_DATA_RATE_LIMIT = 405000000.0;
// Register 61 below the slowest frame rate (0.1 frames per second).
inline constexpr uint32_t SAL_AR1820HS_SLOWEST_PERIOD = 1039999984u;

// ---- Clocks and frame timing ----

// Programs the fixed clock tree, reads it back and computes the video and
// output pixel clocks in Hz (whole kHz); refreshes ExposureTime.min and
// .max from the line length. Either output may be null. With
// `sensor_init_disabled` it answers 0 at once and writes neither output.
[[nodiscard]] GC_ERROR SAL_AR1820HS_Calculate_VT_OP_PIXEL_CLOCK(SAL_Context* ctx, uint32_t* vt_pixel_clock,
                                                  uint32_t* op_pixel_clock);
// Sets the frame blanking and the frame length from the row window.
[[nodiscard]] GC_ERROR SAL_AR1820HS_CalculateAndSetSensorFrameLengthLines(SAL_Context* ctx);
// Chooses and writes the line length for a target frame rate, then
// re-applies the exposure. The feature layer calls it with the link
// throughput limit divided by the payload size.
[[nodiscard]] GC_ERROR SAL_AR1820HS_CalculateAndSetSensorPLL(SAL_Context* ctx, float fps);
[[nodiscard]] int32_t SAL_AR1820HS_SetAcquisitionFrameRate(SAL_Context* ctx, float fps);
// 0 (free run) or 2 (frame rate limit); others -1009.
[[nodiscard]] int32_t SAL_AR1820HS_SetAcquisitionTimingMode(SAL_Context* ctx, uint32_t mode);

// ---- Exposure and shutter ----

[[nodiscard]] int32_t SAL_AR1820HS_SetExposureTime(SAL_Context* ctx, float exposure_us);
// 0 free run; 1 triggered, rolling or global reset release by the shutter
// mode (trigger selector 1 forces global reset release).
[[nodiscard]] int32_t SAL_AR1820HS_SetTriggerMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_AR1820HS_GetTriggerMode(SAL_Context* ctx, uint32_t* mode);
// 1 electronic rolling shutter, 2 global reset release (only while
// triggered).
[[nodiscard]] int32_t SAL_AR1820HS_SetSensorShutterMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_AR1820HS_IsSensorShutterMode_Settable(SAL_Context* ctx, uint32_t mode);
// The exposure mode is fixed by the model definition.
[[nodiscard]] int32_t SAL_AR1820HS_SetExposureMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_AR1820HS_IsExposureMode_Settable(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_AR1820HS_GetExposureMode_Capab(SAL_Context* ctx, uint32_t* capability);
[[nodiscard]] int32_t SAL_AR1820HS_GetExposureMode(SAL_Context* ctx, uint32_t* mode);

// ---- Trigger ----

// 0, 2 or 4.
[[nodiscard]] int32_t SAL_AR1820HS_SetTriggerSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_AR1820HS_SetTriggerSource(SAL_Context* ctx, uint32_t source);
[[nodiscard]] int32_t SAL_AR1820HS_GetTriggerSource(SAL_Context* ctx, uint32_t* source);
[[nodiscard]] int32_t SAL_AR1820HS_SetTriggerActivation(SAL_Context* ctx, uint32_t activation);
[[nodiscard]] int32_t SAL_AR1820HS_GetTriggerActivation(SAL_Context* ctx, uint32_t* activation);
[[nodiscard]] int32_t SAL_AR1820HS_SetTriggerOverlap(SAL_Context* ctx, uint32_t overlap);
[[nodiscard]] int32_t SAL_AR1820HS_GetTriggerOverlap(SAL_Context* ctx, uint32_t* overlap);
[[nodiscard]] int32_t SAL_AR1820HS_TriggerSoftware(SAL_Context* ctx);
// Microseconds; 0 turns the delay off keeping the tick count.
[[nodiscard]] int32_t SAL_AR1820HS_SetTriggerDelay(SAL_Context* ctx, float delay_us);
[[nodiscard]] int32_t SAL_AR1820HS_GetTriggerDelay(SAL_Context* ctx, float* delay_us);
// Puts one trigger selector's set-up to its defaults through the slots.
[[nodiscard]] int32_t SAL_AR1820HS_InitializeTrigger(SAL_Context* ctx, uint32_t selector);

// ---- Acquisition ----

[[nodiscard]] int32_t SAL_AR1820HS_SetAcquisitionFrameCount(SAL_Context* ctx, uint32_t count);
[[nodiscard]] int32_t SAL_AR1820HS_SetAcquisitionBurstFrameCount(SAL_Context* ctx, uint32_t count);
// Only 2 (continuous).
[[nodiscard]] int32_t SAL_AR1820HS_SetAcquisitionMode(SAL_Context* ctx, uint32_t mode);
// Only 0.
[[nodiscard]] int32_t SAL_AR1820HS_SetAcquisitionStatusSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_AR1820HS_GetAcquisitionStatus(SAL_Context* ctx, uint32_t* status);
[[nodiscard]] int32_t SAL_AR1820HS_AcquisitionStart(SAL_Context* ctx);
// Waits up to 101 ms for the packer, then for the streamer; a wait that
// runs out only logs.
[[nodiscard]] int32_t SAL_AR1820HS_AcquisitionStop(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_AR1820HS_AcquisitionAbort(SAL_Context* ctx);
