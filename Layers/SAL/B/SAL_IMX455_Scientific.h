// The handler set of the scientific PCIe camera with the Sony IMX455 sensor
// (sensor type 45, interface type 8; model 1961). The camera is run by its
// own camera CPU through the ZLS family's leader registers: the model select
// adds the ZLS family handlers (firmware version and its selector, exposure
// time, gain) to the common and PCIe table, then this file's six handlers.
// The image size goes to leader registers 0 and 1; the offsets stay in the
// feature values; the sensor delivers 16 bits only. The select is generated
// from camera_models/camera_model_selects.csv
// (SAL_IMX455_Scientific_1961_FillSalHandlers) and runs
// SAL_ZLS_Fill_Handlers, then SAL_IMX455_Scientific_Fill_Handlers.
//
// Every handler answers a GenTL code; a null context gives the file's
// ctx-zero form and -1009; a refused value or a failed step gives the
// file's Expected form and its code unchanged (nothing is rolled back).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Leader registers of the image size.
inline constexpr uint32_t SAL_IMX455_SCIENTIFIC_LEADER_WIDTH = 0;
inline constexpr uint32_t SAL_IMX455_SCIENTIFIC_LEADER_HEIGHT = 1;

// The image Initialize stores: sensor, image and maximum sizes, monochrome,
// 16 bits.
inline constexpr uint32_t SAL_IMX455_SCIENTIFIC_WIDTH = 9472;
inline constexpr uint32_t SAL_IMX455_SCIENTIFIC_HEIGHT = 6380;
inline constexpr uint32_t SAL_IMX455_SCIENTIFIC_COLOR_FILTER = 1;
inline constexpr uint32_t SAL_IMX455_SCIENTIFIC_BIT_DEPTH = 16;

// Reads the camera status into a zeroed scratch record (its answer and its
// code are not used), stores the image above (SensorWidth and SensorHeight
// value, minimum, maximum and available; Width, Height, WidthMax and
// HeightMax value, minimum and maximum; PixelColorFilter; SensorBitDepth),
// writes the three mode words 0 (SAL_ZLS_SetMode, which skips them while
// sensor_init_disabled is set) and runs SAL_Common_Initialize, whose code
// is the answer.
[[nodiscard]] int32_t SAL_IMX455_Scientific_Initialize(SAL_Context* ctx);

// IsWidth_Settable (IsHeight_Settable) must accept the value; then leader
// register 0 (1) := value, Width (Height) := value and the stream's image
// size is updated. A refused value or a failed leader write leaves the
// feature value as it was.
[[nodiscard]] int32_t SAL_IMX455_Scientific_SetWidth(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_IMX455_Scientific_SetHeight(SAL_Context* ctx, uint32_t height);

// IsOffsetX_Settable (IsOffsetY_Settable) must accept the value; then
// OffsetX (OffsetY) := value. No register is written.
[[nodiscard]] int32_t SAL_IMX455_Scientific_SetOffsetX(SAL_Context* ctx, uint32_t offset_x);
[[nodiscard]] int32_t SAL_IMX455_Scientific_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);

// IsSensorBitDepth_Settable must accept the value; 16 is stored, any other
// depth answers -1003 (with a trace) and leaves SensorBitDepth as it was.
[[nodiscard]] int32_t SAL_IMX455_Scientific_SetSensorBitDepth(SAL_Context* ctx, uint32_t bits);

// Installs the six handlers above as SetWidth, SetHeight, SetOffsetX,
// SetOffsetY, SetSensorBitDepth and Initialize, and nothing else.
void SAL_IMX455_Scientific_Fill_Handlers(SAL_Context* ctx);
