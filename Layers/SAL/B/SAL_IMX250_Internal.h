// Pieces shared by the three source files of the IMX25x family
// (SAL_IMX250_Handlers.cpp, SAL_IMX250_Exposure.cpp, SAL_IMX250_Trigger.cpp):
// the one source path their failure forms quote, the sensor-type tests and
// the checked register steps. Each step logs the "Expected GC_ERR_SUCCESS"
// form with the caller's function and line on failure and answers the
// step's code unchanged.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_IMX250_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"

namespace sal_imx250 {

// The three files print the family's one source path.
inline constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_IMX250_Handlers"};

// One HMAX clock of 75 MHz in us.
inline constexpr float kHmaxClockUs = 0.013333334f;

// The camera's sensor type; 0 without a device context.
[[nodiscard]] inline uint32_t SensorType(const SAL_Context* ctx) {
  return ctx->DAL_context != nullptr ? DAL_GetAttrSensorType(ctx->DAL_context) : 0;
}

[[nodiscard]] inline bool IsMono(const SAL_Context* ctx) { return ctx->definition.PixelColorFilter.value == 1; }

// The sensor groups the tables switch on.
[[nodiscard]] inline bool IsType19Or22(uint32_t t) { return t == SAL_IMX250_TYPE_19 || t == SAL_IMX250_TYPE_22; }
[[nodiscard]] inline bool IsType24Or25(uint32_t t) { return t == SAL_IMX250_TYPE_24 || t == SAL_IMX250_TYPE_25; }
[[nodiscard]] inline bool IsType29Or30(uint32_t t) { return t == SAL_IMX250_TYPE_29 || t == SAL_IMX250_TYPE_30; }
[[nodiscard]] inline bool IsFamily(uint32_t t) {
  return IsType19Or22(t) || IsType24Or25(t) || IsType29Or30(t) || t == SAL_IMX250_TYPE_50;
}

// Passes a code through; a failure logs the Expected form.
[[nodiscard]] inline int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// One sensor register through the SetSensorRegister slot.
[[nodiscard]] inline int32_t SensorWrite(SAL_Context* ctx, uint32_t address, uint32_t value,
                           const char* function, int line) {
  return Expect(SAL_Kit_WriteSensorRegister(ctx, address, value), function, line);
}

// One sensor register through the GetSensorRegister slot.
[[nodiscard]] inline int32_t SensorRead(SAL_Context* ctx, uint32_t address, uint32_t* value,
                          const char* function, int line) {
  return Expect(SAL_Kit_ReadSensorRegister(ctx, address, value), function, line);
}

// One camera register through the context's members.
[[nodiscard]] inline int32_t CameraWrite(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function,
                           int line) {
  return Expect(SAL_Kit_WriteCameraRegister(ctx, reg, value), function, line);
}

[[nodiscard]] inline int32_t CameraRead(SAL_Context* ctx, uint32_t reg, uint32_t* value, const char* function,
                          int line) {
  return Expect(SAL_Kit_ReadCameraRegister(ctx, reg, value), function, line);
}

// reg := (reg AND NOT mask) OR (bits AND mask), read then written.
[[nodiscard]] inline int32_t CameraModify(SAL_Context* ctx, uint32_t reg, uint32_t mask, uint32_t bits,
                            const char* function, int line) {
  return SAL_Kit_ModifyCameraRegister(kFile, ctx, reg, mask, bits, function, line, line);
}

// Sensor standby on (1) or off (anything else, with the SERDES reset).
[[nodiscard]] inline int32_t Standby(SAL_Context* ctx, uint32_t on, const char* function, int line) {
  return Expect(SAL_IMX250_SetSensorStandby(ctx, on), function, line);
}

// A value of the per-sensor table for the camera's sensor type.
[[nodiscard]] inline int32_t SpecificValue(SAL_Context* ctx, uint32_t value_type, uint32_t* value,
                             const char* function, int line) {
  return Expect(SAL_IMX250_GetIMX25xSpecificValue(ctx, value_type, value), function, line);
}

// The longest exposure fast trigger counts (2^32 steps of 4 ns and the
// exposure error), in us.
[[nodiscard]] int32_t FastTriggerExposureMax(SAL_Context* ctx, float* exposure_us, const char* function, int line);

// -1019 when the timed exposure in force is longer than fast trigger counts:
// the bursts, which run with fast trigger, could not re-apply it.
[[nodiscard]] int32_t RefuseExposureBeyondFastTrigger(SAL_Context* ctx, const char* function, int line);

}  // namespace sal_imx250
