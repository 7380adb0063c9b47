// Default sensor handlers: one per slot of the handler table, answering
// from the camera definition record. Getters answer the definition's value,
// minimum, maximum or increment of an available feature; settable checks
// test a candidate against the range, increment or option list; setters,
// commands and most internal operations report that they are not
// implemented. SAL_Default_Fill_Handlers installs them all and is the first
// step of every table build.
//
// The generated defaults are named SAL_DefH_<slot member>; the few written by
// hand SAL_Default_Handler_<slot member>.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_Handlers.h"

// Line numbers printed by the fatal forms of the defaults. No line is given
// for them, so each form carries 0.
inline constexpr int SAL_DEFH_LINE_CTX_NULL = 0;           // generated: ctx is NULL
inline constexpr int SAL_DEFH_LINE_OUTPUT_NULL = 0;        // generated: value is NULL
inline constexpr int SAL_DEFH_LINE_EXPECTED_SUCCESS = 0;   // enumeration setter
inline constexpr int SAL_DEFAULT_HANDLER_LINE_CTX_NULL = 0;     // hand-written: ctx is NULL
inline constexpr int SAL_DEFAULT_HANDLER_LINE_CTX_ZERO = 0;     // hand-written: ctx is zero
inline constexpr int SAL_DEFAULT_HANDLER_LINE_OUTPUT_ZERO = 0;  // height / width / value is zero
inline constexpr int SAL_DEFAULT_HANDLER_LINE_EXPECTED_SUCCESS = 0;

// ---------------------------------------------------------------------------
// Generated defaults, one per slot (the hand-written ones below excepted).

#define SAL_DEFH_EXTRA_PARAMS(...) __VA_OPT__(, ) __VA_ARGS__

#define SAL_DEFH_DECLARE_GET_TEXT(member, params) \
  int32_t SAL_DefH_##member(SAL_Context* ctx, char* buffer, size_t length);
#define SAL_DEFH_DECLARE_GET_U32(member, params) \
  int32_t SAL_DefH_##member(SAL_Context* ctx, uint32_t* out);
#define SAL_DEFH_DECLARE_GET_U64(member, params) \
  int32_t SAL_DefH_##member(SAL_Context* ctx, uint64_t* out);
#define SAL_DEFH_DECLARE_GET_F32(member, params) \
  int32_t SAL_DefH_##member(SAL_Context* ctx, float* out);
#define SAL_DEFH_DECLARE_GET_ENUM SAL_DEFH_DECLARE_GET_U32
#define SAL_DEFH_DECLARE_GET_INC_OR_ONE_U32 SAL_DEFH_DECLARE_GET_U32
#define SAL_DEFH_DECLARE_GET_INC_OR_ONE_U64 SAL_DEFH_DECLARE_GET_U64
#define SAL_DEFH_DECLARE_SET_U32(member, params) \
  int32_t SAL_DefH_##member(SAL_Context* ctx, uint32_t value);
#define SAL_DEFH_DECLARE_SET_F32(member, params) \
  int32_t SAL_DefH_##member(SAL_Context* ctx, float value);
#define SAL_DEFH_DECLARE_SET_ENUM SAL_DEFH_DECLARE_SET_U32
#define SAL_DEFH_DECLARE_SET_TEXT(member, params) \
  int32_t SAL_DefH_##member(SAL_Context* ctx, const char* text, size_t length);
#define SAL_DEFH_DECLARE_IS_RANGE_U32 SAL_DEFH_DECLARE_SET_U32
#define SAL_DEFH_DECLARE_IS_RANGE_F32 SAL_DEFH_DECLARE_SET_F32
#define SAL_DEFH_DECLARE_IS_ENUM SAL_DEFH_DECLARE_SET_U32
#define SAL_DEFH_DECLARE_IS_VALUE SAL_DEFH_DECLARE_SET_U32
#define SAL_DEFH_DECLARE_CAPAB(member, params) \
  int32_t SAL_DefH_##member(SAL_Context* ctx, uint32_t* capability);
#define SAL_DEFH_DECLARE_COMMAND(member, params) int32_t SAL_DefH_##member(SAL_Context* ctx);
// Internal operations take the slot's own arguments after the context.
#define SAL_DEFH_DECLARE_INTERNAL(member, params) \
  int32_t SAL_DefH_##member(SAL_Context* ctx SAL_DEFH_EXTRA_PARAMS params);

#define SAL_DEFH_DECLARE_ANY(member, feature, rule, component, params) \
  SAL_DEFH_DECLARE_##rule(member, params)

SAL_DEFAULT_HANDLERS_PUBLIC(SAL_DEFH_DECLARE_ANY)
SAL_DEFAULT_HANDLERS_INTERNAL(SAL_DEFH_DECLARE_ANY)

// ---------------------------------------------------------------------------
// Hand-written defaults.

// Not implemented: -1003 (-1009 with a fatal log for a null context).
[[nodiscard]] int32_t SAL_Default_Handler_I2CTransfer(SAL_Context* ctx, void* transfer);
[[nodiscard]] int32_t SAL_Default_Handler_IncrementDeviceModeID(SAL_Context* ctx);
// Succeed without doing anything.
[[nodiscard]] int32_t SAL_Default_Handler_UpdateSensorMode(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_Default_Handler_UpdateFPGABinMode(SAL_Context* ctx);
void SAL_Default_Handler_FillSalHandlers(SAL_Context* ctx);
// The total sizes: the answer of the GetHeight (GetWidth) slot.
[[nodiscard]] int32_t SAL_Default_Handler_GetHeightTotal(SAL_Context* ctx, uint32_t* height);
[[nodiscard]] int32_t SAL_Default_Handler_GetWidthTotal(SAL_Context* ctx, uint32_t* width);
// Only the most recent frame is offered: 1 is accepted, anything else -1009.
[[nodiscard]] int32_t SAL_Default_Handler_SetRecentFrame(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_Default_Handler_GetRecentFrame(SAL_Context* ctx, uint32_t* value);
// Succeed without a camera behind them.
[[nodiscard]] int32_t SAL_Default_Handler_EnableSensor(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_Default_Handler_DisableSensor(SAL_Context* ctx);

// ---------------------------------------------------------------------------
// Fills.

// Stores the generated default of every public slot (0 to 620).
void SAL_DefH_Fill_Handlers(SAL_Context* ctx);
// Stores the generated default of every internal slot (621 to 695) that has
// one, and makes the 22 internal features and 5 internal commands available.
void SAL_DefH_Fill_Internal_Handlers(SAL_Context* ctx);
// The first step of every table build: every one of the 696 slots receives
// its default, the internal features become available and the binning and
// decimation values become 1. Nothing else of the context is touched.
void SAL_Default_Fill_Handlers(SAL_Context* ctx);
