// The checked steps of one sensor file's sources: each runs one kit access
// or handler slot and passes its code through; a failure logs the file's
// Expected form with the calling handler's name and line.
//
// SAL_KIT_CHECKED_STEPS(file) defines them, in the namespace where it
// stands, for the SAL_SensorFile `file`:
//   Expect(code, function, line)                       the code, checked;
//   CheckSettable(slot, ctx, value, function, line)    an Is..._Settable
//                                                      slot with the value;
//                                                      an empty slot accepts;
//   CallSlot(slot, ctx, value, function, line)         a slot with one value;
//                                                      an empty slot -1003;
//   WriteSensor / ReadSensor(ctx, address, value, function, line)
//                                                      one sensor register;
//   WriteCamera / ReadCamera(ctx, reg, value, function, line)
//                                                      one camera register;
//   ApplyLinePeriod / ApplyExposure(ctx, function, line)
//                                                      the re-apply chain's
//                                                      slots with the stored
//                                                      values; an empty slot
//                                                      -1003.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"

#define SAL_KIT_CHECKED_STEPS(file)                                                           \
  inline int32_t Expect(int32_t code, const char* function, int line) {                       \
    return SAL_Kit_Expect(file, code, function, line);                                         \
  }                                                                                            \
  template <typename Slot, typename Value>                                                     \
  int32_t CheckSettable(Slot slot, SAL_Context* ctx, Value value, const char* function,        \
                        int line) {                                                            \
    return slot != nullptr ? Expect(slot(ctx, value), function, line) : GC_ERR_SUCCESS;        \
  }                                                                                            \
  template <typename Slot, typename Value>                                                     \
  int32_t CallSlot(Slot slot, SAL_Context* ctx, Value value, const char* function, int line) { \
    return Expect(SAL_Kit_CallSlot(slot, ctx, value), function, line);                         \
  }                                                                                            \
  inline int32_t WriteSensor(SAL_Context* ctx, uint32_t address, uint32_t value,              \
                             const char* function, int line) {                                 \
    return Expect(SAL_Kit_WriteSensorRegister(ctx, address, value), function, line);           \
  }                                                                                            \
  inline int32_t ReadSensor(SAL_Context* ctx, uint32_t address, uint32_t* value,              \
                            const char* function, int line) {                                  \
    return Expect(SAL_Kit_ReadSensorRegister(ctx, address, value), function, line);            \
  }                                                                                            \
  inline int32_t WriteCamera(SAL_Context* ctx, uint32_t reg, uint32_t value,                  \
                             const char* function, int line) {                                 \
    return Expect(SAL_Kit_WriteCameraRegister(ctx, reg, value), function, line);               \
  }                                                                                            \
  inline int32_t ReadCamera(SAL_Context* ctx, uint32_t reg, uint32_t* value,                  \
                            const char* function, int line) {                                  \
    return Expect(SAL_Kit_ReadCameraRegister(ctx, reg, value), function, line);                \
  }                                                                                            \
  inline int32_t ApplyLinePeriod(SAL_Context* ctx, const char* function, int line) {          \
    return CallSlot(ctx->handlers.SetSensorLinePeriod, ctx,                                    \
                    ctx->definition.SensorLinePeriod.value, function, line);                   \
  }                                                                                            \
  inline int32_t ApplyExposure(SAL_Context* ctx, const char* function, int line) {            \
    return CallSlot(ctx->handlers.SetExposureTime, ctx, ctx->definition.ExposureTime.value,    \
                    function, line);                                                           \
  }                                                                                            \
  static_assert(true, "SAL_KIT_CHECKED_STEPS ends with a semicolon")
