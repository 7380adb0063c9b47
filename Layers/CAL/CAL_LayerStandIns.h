// Stand-in context of the user-set layer (USL).
//
// The CAL context holds it by value. Its real handler set is not part of
// this build yet: this record carries the links and the handler table in its
// final order so that the CAL context, its check and the feature bridges
// work against it, and its stand-in fill makes every feature slot answer
// GC_ERR_NOT_IMPLEMENTED. The init-to-defaults and de-initialise slots stay
// empty, so the camera-wide init-to-defaults skips this layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"

struct CAL_Context;
struct DAL_Context;
struct FAL_Context;
struct USL_Context;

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
