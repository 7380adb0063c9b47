// Pieces that the IMX4xx base's source files share (SAL_IMX4xx_Common_
// Handlers.cpp, _Exposure.cpp and _Gain.cpp): the file their failure forms
// quote, the sensor and board tests, checked register steps and the slot
// calls of the re-apply chain.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "platform/kv_log.h"

namespace sal_imx4xx {

// Every file of the base prints the base's one source path.
inline constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_IMX4xx_Common_Handlers"};

// Passes a code through; a failure logs the "Expected GC_ERR_SUCCESS" form.
[[nodiscard]] inline int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// The camera's sensor and interface types; 0 without a device context.
[[nodiscard]] inline uint32_t SensorType(const SAL_Context* ctx) {
  return ctx->DAL_context != nullptr ? DAL_GetAttrSensorType(ctx->DAL_context) : 0;
}
[[nodiscard]] inline uint32_t InterfaceType(const SAL_Context* ctx) {
  return ctx->DAL_context != nullptr ? DAL_GetAttrInterfaceType(ctx->DAL_context) : 0;
}
// The X4G3 board, and the USB cameras of the same sensor boards, which are
// handled alike.
[[nodiscard]] inline bool OnX4G3(const SAL_Context* ctx) {
  const uint32_t type = InterfaceType(ctx);
  return type == SAL_IMX4XX_INTERFACE_X4G3 || type == SAL_IMX4XX_INTERFACE_USB;
}

[[nodiscard]] inline bool SensorAccessOff(const SAL_Context* ctx) { return ctx->sensor_init_disabled != 0; }

// The entry of a handler: the context (ctx-zero form at line), then, when
// refused while acquiring, "<function> ERROR: acquisition is running".
[[nodiscard]] int32_t Entry(SAL_Context* ctx, const char* function, int line, bool refuse_while_acquiring);

// Checked steps: each failure logs the Expected form with function and line.
[[nodiscard]] int32_t WriteCamera(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function,
                    int line);
[[nodiscard]] int32_t ReadCamera(SAL_Context* ctx, uint32_t reg, uint32_t* value, const char* function,
                   int line);
// reg := (reg & ~clear) | set.
[[nodiscard]] int32_t ModifyCamera(SAL_Context* ctx, uint32_t reg, uint32_t clear, uint32_t set,
                     const char* function, int line);
[[nodiscard]] int32_t WriteSensor(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function,
                    int line);
[[nodiscard]] int32_t ReadSensor(SAL_Context* ctx, uint32_t address, uint32_t* value, const char* function,
                   int line);

// Slot calls of the re-apply chain with the stored values; an empty slot
// answers -1003. Each logs the Expected form on a failure.
[[nodiscard]] int32_t ApplyLinePeriod(SAL_Context* ctx, const char* function, int line);
[[nodiscard]] int32_t ApplyExposure(SAL_Context* ctx, const char* function, int line);
[[nodiscard]] int32_t ApplyGainSelector(SAL_Context* ctx, const char* function, int line);
// The GetExposureTime_Min member (refreshes the stored minimum).
[[nodiscard]] int32_t RefreshExposureMinimum(SAL_Context* ctx, const char* function, int line);
// An Is..._Settable member with a value; an empty slot accepts.
[[nodiscard]] int32_t CheckSettable(SAL_IsSettableU32Fn slot, SAL_Context* ctx, uint32_t value,
                      const char* function, int line);
[[nodiscard]] int32_t CheckSettable(SAL_IsSettableF32Fn slot, SAL_Context* ctx, float value,
                      const char* function, int line);

// The selected mode index (SAL_IMX4xx_GetSelectedSensorMode) with the
// Expected form.
[[nodiscard]] int32_t SelectedMode(SAL_Context* ctx, uint32_t* mode_index, const char* function, int line);

}  // namespace sal_imx4xx
