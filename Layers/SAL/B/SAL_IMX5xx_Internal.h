// Pieces shared by the IMX5xx family source files (SAL_IMX5xx_Common.cpp,
// SAL_IMX5xx_Common_DualADC.cpp and SAL_IMX5xx_Common_Exposure.cpp): the
// file they quote in their failure forms, the HMAX unit, the board and
// sensor-type tests and the checked sensor-register write and
// read-modify-write.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"

namespace sal_imx5xx {

// Both files print the family's one source path.
inline constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_IMX5xx_Common"};

// The interface type of the X4G3 board.
inline constexpr uint32_t kInterfaceX4G3 = 8;

// One HMAX unit of the line period (and of the short-interval gap), 1/75 us.
inline constexpr float kHmaxPeriodUs = 0.013333334f;

// Passes a code through; a failure logs the "Expected GC_ERR_SUCCESS" form.
inline int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// The camera's sensor type; 0 without a device context.
inline uint32_t SensorType(const SAL_Context* ctx) {
  return ctx->DAL_context != nullptr ? DAL_GetAttrSensorType(ctx->DAL_context) : 0;
}

inline bool OnX4G3(const SAL_Context* ctx) {
  return ctx->DAL_context != nullptr &&
         DAL_GetAttrInterfaceType(ctx->DAL_context) == kInterfaceX4G3;
}

inline bool IsMono(const SAL_Context* ctx) { return ctx->definition.PixelColorFilter.value == 1; }

// Types 52 and 66 to 68, the IMX53x members with the second ADC setting
// pair.
inline bool IsType52Or66To68(uint32_t sensor_type) {
  return sensor_type == 52 || (sensor_type >= 66 && sensor_type <= 68);
}

// One sensor register through the context's mailbox, with the caller's
// Expected form on a failure.
inline int32_t WriteSensor(SAL_Context* ctx, uint32_t address, uint32_t value,
                           const char* function, int line) {
  return Expect(SAL_Kit_WriteSensorRegister(ctx, address, value), function, line);
}

// reg := (reg AND NOT mask) OR (bits AND mask) on a sensor register; the
// read and the write carry the same Expected form.
inline int32_t ModifySensorRegister(SAL_Context* ctx, uint32_t address, uint32_t mask,
                                    uint32_t bits, const char* function, int line) {
  uint32_t value = 0;
  const int32_t r = Expect(SAL_Kit_ReadSensorRegister(ctx, address, &value), function, line);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteSensor(ctx, address, (value & ~mask) | (bits & mask), function, line);
}

}  // namespace sal_imx5xx
