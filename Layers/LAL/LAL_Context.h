// Lens control layer: the context of one camera's lens and its 34 handler
// slots.
//
// The camera's FPGA holds a small lens controller. The host exchanges single
// bytes with the lens over it (one byte out and one in per transfer) and
// switches the lens supply; an RF-type mount adapter shows in the
// controller's status word and speaks a shorter command-and-echo dialect of
// the same protocol. The CAL context holds this context by value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"

struct DAL_Context;
struct LAL_Context;

typedef GC_ERROR (*LAL_CommandFn)(LAL_Context* ctx) __attribute__((warn_unused_result));
typedef GC_ERROR (*LAL_SetU32Fn)(LAL_Context* ctx, uint32_t value) __attribute__((warn_unused_result));
typedef GC_ERROR (*LAL_GetU32Fn)(LAL_Context* ctx, uint32_t* value) __attribute__((warn_unused_result));
typedef GC_ERROR (*LAL_SetI32Fn)(LAL_Context* ctx, int32_t value) __attribute__((warn_unused_result));
typedef GC_ERROR (*LAL_GetI32Fn)(LAL_Context* ctx, int32_t* value) __attribute__((warn_unused_result));
typedef GC_ERROR (*LAL_SetF32Fn)(LAL_Context* ctx, float value) __attribute__((warn_unused_result));
typedef GC_ERROR (*LAL_GetF32Fn)(LAL_Context* ctx, float* value) __attribute__((warn_unused_result));
// Raw exchange: the bytes to send and their count.
typedef GC_ERROR (*LAL_SetBytesFn)(LAL_Context* ctx, const uint8_t* bytes, uint64_t count) __attribute__((warn_unused_result));
// Raw exchange: in the capacity, out the bytes written.
typedef GC_ERROR (*LAL_GetBytesFn)(LAL_Context* ctx, uint8_t* buffer, uint64_t* size) __attribute__((warn_unused_result));
typedef GC_ERROR (*LAL_GetTextFn)(LAL_Context* ctx, char* buffer, uint64_t size) __attribute__((warn_unused_result));

struct LAL_Handlers {
  LAL_CommandFn Initialize;
  LAL_SetU32Fn SetLensMode;
  LAL_GetU32Fn GetLensMode;
  LAL_SetF32Fn SetLensApertureValue;
  LAL_GetF32Fn GetLensApertureValue;
  LAL_GetF32Fn GetLensApertureValue_Max;
  LAL_GetF32Fn GetLensApertureValue_Min;
  LAL_SetU32Fn SetLensApertureIndex;
  LAL_GetU32Fn GetLensApertureIndex;
  LAL_GetU32Fn GetLensApertureIndex_Max;
  LAL_GetU32Fn GetLensApertureIndex_Min;
  LAL_SetI32Fn SetLensFocusMovementValue;
  LAL_GetI32Fn GetLensFocusMovementValue;
  LAL_GetI32Fn GetLensFocusMovementValue_Min;
  LAL_GetI32Fn GetLensFocusMovementValue_Max;
  LAL_CommandFn LensFocusMove;
  LAL_SetF32Fn SetLensFocusDistance;
  LAL_GetF32Fn GetLensFocusDistance;
  LAL_GetF32Fn GetLensFocusDistance_Min;
  LAL_GetF32Fn GetLensFocusDistance_Max;
  LAL_SetF32Fn SetLensFocalLength;
  LAL_GetF32Fn GetLensFocalLength;
  LAL_GetF32Fn GetLensFocalLength_Min;
  LAL_GetF32Fn GetLensFocalLength_Max;
  LAL_SetU32Fn SetLensFeatureSelector;
  LAL_GetU32Fn GetLensFeatureSelector;
  LAL_SetF32Fn SetLensFeature;
  LAL_GetF32Fn GetLensFeature;
  LAL_GetF32Fn GetLensFeature_Min;
  LAL_GetF32Fn GetLensFeature_Max;
  LAL_SetBytesFn SetLensCommData;
  LAL_GetBytesFn GetLensCommData;
  LAL_GetTextFn GetLensModelName;
  LAL_GetTextFn GetLensSerialNumber;
};
static_assert(sizeof(LAL_Handlers) == 34 * sizeof(void*));

inline constexpr uint32_t LAL_MOUNT_EF = 0;
inline constexpr uint32_t LAL_MOUNT_RF = 1;

struct LAL_Context {
  DAL_Context* DAL_context;  // the camera's device-access context; set at link
  uint32_t mount_type;      // LAL_MOUNT_EF or LAL_MOUNT_RF; decided at every switch-on
  uint8_t serial_number_supported;  // the lens reports a serial number (RF only)
  uint8_t model_name_supported;     // the lens reports a model name (RF only)
  char serial_number_text[11];      // ten decimal digits and a zero
  char model_name[64];              // at most 63 characters and a zero
  uint8_t initialized;              // switched on and initialised
  uint8_t zoom_supported;
  uint8_t image_stabilization_enabled;  // switched on by the host
  uint8_t rf_power_down_required;  // the RF lens wants its power-down before the supply goes
  float focal_length_min;          // millimetres
  float focal_length_max;
  int32_t focus_movement_value;    // steps of the next focus move
  // Aperture positions: indexes into LAL_ApertureValues, 0 to 88.
  uint32_t aperture_index_min;
  uint32_t aperture_index_max;
  uint32_t aperture_index_current;
  uint32_t feature_selector;  // 1 to 6, the lens feature SetLensFeature/GetLensFeature address
  // Bytes of the last raw exchange, one per element; owned by the context.
  uint32_t* comm_data;
  uint64_t comm_data_count;
  LAL_Handlers handlers;
};
