/*
 * Supplies the fallback operations that a camera's handler table starts with, so that a slot a
 * back end does not replace still gives a defined answer. Most of them are generated from
 * DAL_Handlers.def, where the def column of each row selects a logging stub, a louder stub, a
 * hand-written function or nothing. The hand-written ones log the address they were given, accept
 * stream start and stop, answer some buffer information with zero, or store values in the context.
 * DAL_Default_Fill_Handlers installs them and has to run before the fills of the common layer and
 * the back end, because it overwrites.
 */
#include "Layers/DAL/DAL_Default_Handlers.h"

#include "API/kvGenTL/common/BufferCopy.h"
#include "platform/kv_log.h"

// Line numbers quoted by the fixed failure messages of this file.
namespace {
constexpr int kLineGetBufferInfoCtx = 0;
constexpr int kLineGetBufferInfoBuffer = 0;
constexpr int kLineGetBufferInfoSize = 0;
constexpr int kLineGetBufferInfoType = 0;
constexpr int kLineSetBufferInfoContextValueCtx = 0;
constexpr int kLineSetActualImageSizeCtx = 0;
constexpr int kLineSetActualHeaderSizeCtx = 0;

// The first argument must be a string literal, since it is joined to its neighbours at compile
// time. __func__ expands inside the calling handler, so the message names that handler.
#define DEF_FATAL(words, line)                                          \
  KV_LOG(KV_DL_FATAL,                                                   \
         "kvFGenTL Fatal error: " words                                 \
         " in:../Layers/DAL/DAL_Default_Handlers %s/Line:%d\n",         \
         __func__, line)
}  // namespace

// ---- generated stubs ----

#define DAL_DEFINE_DEFAULT_STUB(name, ret, ...)                \
  ret DEF_##name(DAL_Context* __VA_OPT__(, ) __VA_ARGS__) {    \
    KV_LOG(KV_DL_DETAIL, "DEF_" #name "\n");                   \
    return GC_ERR_NOT_IMPLEMENTED;                             \
  }
// Differs from the plain stub only in the log level: a call to one of these slots is logged as
// fatal instead of as detail, with the same return code.
#define DAL_DEFINE_DEFAULT_CONCAT(name, ret, ...)                             \
  ret DEF_##name(DAL_Context* __VA_OPT__(, ) __VA_ARGS__) {                   \
    KV_LOG(KV_DL_FATAL, "DEF_" #name " Error: not implemented\n");            \
    return GC_ERR_NOT_IMPLEMENTED;                                            \
  }
// Expands to nothing because the function is written by hand further down. A row marked CUSTOM
// without such a function compiles here but fails at link time, as the header declares it and the
// fill takes its address.
#define DAL_DEFINE_DEFAULT_CUSTOM(name, ret, ...)
#define DAL_DEFINE_DEFAULT_NONE(name, ret, ...)
// The def column is pasted onto the macro name, so a row marked STUB calls
// DAL_DEFINE_DEFAULT_STUB. __VA_OPT__ drops the comma for handlers that take no argument besides
// the context.
#define DAL_HANDLER(slot, name, def, ret, ...) \
  DAL_DEFINE_DEFAULT_##def(name, ret __VA_OPT__(, ) __VA_ARGS__)
#include "Layers/DAL/DAL_Handlers.def"
#undef DAL_HANDLER
#undef DAL_DEFINE_DEFAULT_STUB
#undef DAL_DEFINE_DEFAULT_CONCAT
#undef DAL_DEFINE_DEFAULT_CUSTOM
#undef DAL_DEFINE_DEFAULT_NONE

// ---- hand-written defaults ----

GC_ERROR DEF_WriteData(DAL_Context*, uint32_t, uint32_t address, const void*,
                       uint32_t) {
  KV_LOG(KV_DL_DETAIL, "DEF_WriteData addr:x%x\n", address);
  return GC_ERR_NOT_IMPLEMENTED;
}

GC_ERROR DEF_ReadData(DAL_Context*, uint32_t, uint32_t address, void*,
                      uint32_t) {
  KV_LOG(KV_DL_DETAIL, "DEF_ReadData addr:x%x\n", address);
  return GC_ERR_NOT_IMPLEMENTED;
}

GC_ERROR DEF_SetReg(DAL_Context*, uint32_t, uint32_t address, uint32_t value) {
  KV_LOG(KV_DL_DETAIL, "DEF_SetReg addr:x%x val:x%x\n", address, value);
  return GC_ERR_NOT_IMPLEMENTED;
}

GC_ERROR DEF_GetReg(DAL_Context*, uint32_t, uint32_t address, uint32_t*) {
  KV_LOG(KV_DL_DETAIL, "DEF_GetReg addr:x%x\n", address);
  return GC_ERR_NOT_IMPLEMENTED;
}

GC_ERROR DEF_DataStreamGetInfo(DAL_Context*, uint32_t iInfoCmd, int32_t*,
                               void*, size_t*) {
  KV_LOG(KV_DL_DETAIL, "DEF_DataStreamGetInfo id:%d\n",
         static_cast<int>(iInfoCmd));
  return GC_ERR_NOT_IMPLEMENTED;
}

// A back end without stream control starts and stops without error.
GC_ERROR DEF_DataStreamStartAcquisition(DAL_Context*, uint32_t, uint64_t) {
  KV_LOG(KV_DL_DETAIL, "DEF_DataStreamStartAcquisition\n");
  return GC_ERR_SUCCESS;
}

GC_ERROR DEF_DataStreamStopAcquisition(DAL_Context*, uint32_t) {
  KV_LOG(KV_DL_DETAIL, "DEF_DataStreamStopAcquisition\n");
  return GC_ERR_SUCCESS;
}

namespace {

// Own buffer-information ids that every back end answers with 0.
[[nodiscard]] bool IsZeroUint32BufferInfo(uint32_t id) {
  // These ids and those of IsZeroSizeTBufferInfo do not overlap, so the order of the two tests in
  // DEF_GetBufferInfo does not matter.
  switch (id) {
    case 1005: case 1050: case 1051: case 1052: case 1057: case 1058:
    case 1059:
      return true;
    default:
      return false;
  }
}

// Kept apart from the 32-bit list because the type reported to the caller differs, and with it the
// number of bytes. The ids interleave, with 1052 a UINT32, 1053 a SIZET and 1057 a UINT32 again,
// so a range test would not do.
[[nodiscard]] bool IsZeroSizeTBufferInfo(uint32_t id) {
  switch (id) {
    case 1035: case 1037: case 1038: case 1039: case 1040: case 1053:
    case 1054: case 1055: case 1056:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Checks the context, the buffer handle and the two output pointers, then answers the known ids
// with a typed zero. The handle is only tested for null and not looked into, so the answer is the
// same for every buffer. pBuffer is not checked here but handed on to CopyValue.
GC_ERROR DEF_GetBufferInfo(DAL_Context* ctx, BUFFER_HANDLE hBuffer,
                           uint32_t iInfoCmd, int32_t* piType, void* pBuffer,
                           size_t* piSize) {
  KV_LOG(KV_DL_TRACE, "DEF_GetBufferInfo id:%d\n", static_cast<int>(iInfoCmd));
  if (ctx == nullptr) {
    DEF_FATAL("ctx is NULL", kLineGetBufferInfoCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (hBuffer == nullptr) {
    DEF_FATAL("hBuffer is null", kLineGetBufferInfoBuffer);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (piSize == nullptr) {
    DEF_FATAL("piSize is null", kLineGetBufferInfoSize);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (piType == nullptr) {
    DEF_FATAL("piType is null", kLineGetBufferInfoType);
    return GC_ERR_INVALID_PARAMETER;
  }
  BufferCopy value;
  if (IsZeroUint32BufferInfo(iInfoCmd)) {
    value.SetInteger(0, INFO_DATATYPE_UINT32);
  } else if (IsZeroSizeTBufferInfo(iInfoCmd)) {
    value.SetInteger(0, INFO_DATATYPE_SIZET);
  } else {
    // Ids in neither list end here, for example 1036, which falls in a gap of the SIZET list. The
    // outputs are left untouched.
    KV_LOG(KV_DL_WARNING,
           "DEF_GetBufferInfo Warning: not implemented infoCmd:%d\n",
           static_cast<int>(iInfoCmd));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  return value.CopyValue(piType, pBuffer, piSize);
}

// Stores one number in the context field that belongs to the id. The value is taken as given, with
// no range check, and an unknown id changes nothing.
GC_ERROR DEF_SetBufferInfoContextValue(DAL_Context* ctx, uint32_t value_type,
                                       double value) {
  if (ctx == nullptr) {
    DEF_FATAL("ctx is zero", kLineSetBufferInfoContextValueCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  switch (value_type) {
    case 1004: ctx->gain_ratio = value; break;
    case 1041: ctx->lg_black = value; break;
    case 1042: ctx->hg_black = value; break;
    case 1043: ctx->hg_range = value; break;
    case 1044: ctx->lg_range = value; break;
    default:
      KV_LOG(KV_DL_WARNING,
             "DEF_SetBufferInfoContextValue Error: invalid value_type:%d\n",
             static_cast<int>(value_type));
      return GC_ERR_NOT_IMPLEMENTED;
  }
  return GC_ERR_SUCCESS;
}

// The size is stored unchecked, so zero and negative numbers are kept as they are.
GC_ERROR DEF_SetActualImageSize(DAL_Context* ctx, int32_t size) {
  if (ctx == nullptr) {
    DEF_FATAL("ctx is zero", kLineSetActualImageSizeCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->actual_image_size = size;
  return GC_ERR_SUCCESS;
}

GC_ERROR DEF_SetActualHeaderSize(DAL_Context* ctx, int32_t size) {
  if (ctx == nullptr) {
    DEF_FATAL("ctx is zero", kLineSetActualHeaderSizeCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->actual_header_size = size;
  return GC_ERR_SUCCESS;
}

// ---- fill ----

void DAL_Default_Fill_Handlers(DAL_Context* ctx) {
  if (ctx == nullptr) return;
#define DAL_FILL_DEFAULT_STUB(name) ctx->handlers.name = DEF_##name;
// An alias works here because the preprocessor scans the result again:
// DAL_FILL_DEFAULT_CONCAT(name) first becomes DAL_FILL_DEFAULT_STUB(name) and then the assignment.
#define DAL_FILL_DEFAULT_CONCAT DAL_FILL_DEFAULT_STUB
#define DAL_FILL_DEFAULT_CUSTOM DAL_FILL_DEFAULT_STUB
// A row marked NONE produces no assignment, so its slot keeps what it held before, which is null
// in a freshly zeroed context.
#define DAL_FILL_DEFAULT_NONE(name)
#define DAL_HANDLER(slot, name, def, ret, ...) DAL_FILL_DEFAULT_##def(name)
#include "Layers/DAL/DAL_Handlers.def"
#undef DAL_HANDLER
#undef DAL_FILL_DEFAULT_STUB
#undef DAL_FILL_DEFAULT_CONCAT
#undef DAL_FILL_DEFAULT_CUSTOM
#undef DAL_FILL_DEFAULT_NONE
}
