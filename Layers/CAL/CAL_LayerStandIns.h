// Stand-in contexts of the user-set layer (USL) and the lens layer (LAL).
//
// The CAL context holds one of each by value. Their real handler sets are
// not part of this build yet: these records carry the links and the handler
// tables in their final order so that the CAL context, its check and the
// feature bridges work against them, and their stand-in fills make every
// feature slot answer GC_ERR_NOT_IMPLEMENTED. The init-to-defaults,
// initialise and de-initialise slots stay empty, so the camera-wide
// init-to-defaults skips these layers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"

struct CAL_Context;
struct DAL_Context;
struct FAL_Context;
struct USL_Context;
struct LAL_Context;

// ---- user sets ----

typedef GC_ERROR (*USL_CommandFn)(USL_Context* ctx);
typedef GC_ERROR (*USL_SetU32Fn)(USL_Context* ctx, uint32_t value);
typedef GC_ERROR (*USL_GetU32Fn)(USL_Context* ctx, uint32_t* value);

struct USL_Handlers {
  USL_CommandFn DeviceInitToDefaults;
  USL_CommandFn Deinitialize;
  USL_SetU32Fn SetUserSetSelector;
  USL_GetU32Fn GetUserSetSelector;
  USL_SetU32Fn IsUserSetSelector_Settable;
  USL_SetU32Fn SetUserSetDefault;
  USL_GetU32Fn GetUserSetDefault;
  USL_SetU32Fn IsUserSetDefault_Settable;
  USL_CommandFn UserSetLoad;
  USL_CommandFn UserSetSave;
};
static_assert(sizeof(USL_Handlers) == 10 * sizeof(void*));

struct USL_Context {
  FAL_Context* fal_ctx;  // the camera's universal file context
  CAL_Context* cal_ctx;  // the owning camera context
  uint32_t user_set_selector;
  uint32_t user_set_default;
  uint32_t usl_file;
  USL_Handlers handlers;
};

// Every feature slot answers GC_ERR_NOT_IMPLEMENTED; the other slots stay
// empty. A null context is ignored.
void USL_StandIn_Fill_Handlers(USL_Context* ctx);

// ---- lens ----

typedef GC_ERROR (*LAL_CommandFn)(LAL_Context* ctx);
typedef GC_ERROR (*LAL_SetU32Fn)(LAL_Context* ctx, uint32_t value);
typedef GC_ERROR (*LAL_GetU32Fn)(LAL_Context* ctx, uint32_t* value);
typedef GC_ERROR (*LAL_SetI32Fn)(LAL_Context* ctx, int32_t value);
typedef GC_ERROR (*LAL_GetI32Fn)(LAL_Context* ctx, int32_t* value);
typedef GC_ERROR (*LAL_SetF32Fn)(LAL_Context* ctx, float value);
typedef GC_ERROR (*LAL_GetF32Fn)(LAL_Context* ctx, float* value);
// Raw exchange: the bytes to send and their count.
typedef GC_ERROR (*LAL_SetBytesFn)(LAL_Context* ctx, const void* data, uint32_t length);
// Raw exchange: in the capacity, out the bytes written.
typedef GC_ERROR (*LAL_GetBytesFn)(LAL_Context* ctx, void* buffer, size_t* length);
typedef GC_ERROR (*LAL_GetTextFn)(LAL_Context* ctx, char* buffer, size_t capacity);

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

struct LAL_Context {
  DAL_Context* DAL_context;  // the camera's device-access context
  LAL_Handlers handlers;
};

// Every slot but Initialize answers GC_ERR_NOT_IMPLEMENTED; Initialize
// stays empty. A null context is ignored.
void LAL_StandIn_Fill_Handlers(LAL_Context* ctx);
