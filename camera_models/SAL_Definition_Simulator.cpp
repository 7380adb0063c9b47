// The simulated camera's definition, expanded from
// SAL_Definition_Simulator.def, and its route fill.
#include "camera_models/SAL_Definition_Simulator.h"

#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_Simulator_Handlers.h"
#include "camera_models/SAL_DefinitionFill.h"

namespace {

// The option lists, one constant array per enumeration.
#define SIM_DEF_TEXT(feature, text)
// In this first pass over the table every row kind except the enumeration expands to nothing,
// leaving just the code arrays.
#define SIM_DEF_PLACEHOLDER(feature)
#define SIM_DEF_FLAG(feature)
#define SIM_DEF_RANGE_U32(feature, value, min, max, inc)
#define SIM_DEF_RANGE_U64(feature, value, min, max, inc)
#define SIM_DEF_RANGE_F32(feature, value, min, max)
// The array name is built from the feature name, and the fill below forms the same name again, so
// both macros must agree on it.
#define SIM_DEF_ENUM(feature, value, ...) constexpr uint32_t k##feature##Codes[] = {__VA_ARGS__};
#include "camera_models/SAL_Definition_Simulator.def"
#undef SIM_DEF_TEXT
#undef SIM_DEF_PLACEHOLDER
#undef SIM_DEF_FLAG
#undef SIM_DEF_RANGE_U32
#undef SIM_DEF_RANGE_U64
#undef SIM_DEF_RANGE_F32
#undef SIM_DEF_ENUM

// Rows of the table, counted.
#define SIM_DEF_ROW(...) +1
// Each row kind is an alias of the counting macro, which takes any number of arguments, so every
// row adds one whatever its kind.
#define SIM_DEF_TEXT SIM_DEF_ROW
#define SIM_DEF_PLACEHOLDER SIM_DEF_ROW
#define SIM_DEF_FLAG SIM_DEF_ROW
#define SIM_DEF_RANGE_U32 SIM_DEF_ROW
#define SIM_DEF_RANGE_U64 SIM_DEF_ROW
#define SIM_DEF_RANGE_F32 SIM_DEF_ROW
#define SIM_DEF_ENUM SIM_DEF_ROW
// The included rows continue this expression: two rows would give 0 +1 +1, which is 2. The
// semicolon after the include closes it.
constexpr uint32_t kRowCount = 0
#include "camera_models/SAL_Definition_Simulator.def"
    ;
#undef SIM_DEF_TEXT
#undef SIM_DEF_PLACEHOLDER
#undef SIM_DEF_FLAG
#undef SIM_DEF_RANGE_U32
#undef SIM_DEF_RANGE_U64
#undef SIM_DEF_RANGE_F32
#undef SIM_DEF_ENUM
#undef SIM_DEF_ROW
// Adding or removing a row in the table stops the build until the constant is changed to match.
static_assert(kRowCount == SAL_SIMULATOR_DEFINED_FEATURES);

}  // namespace

// Writes only the features that have a row; the others keep what the context held, so a default
// fill should come before it.
void SAL_FillCameraDefinition_Simulator(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_CameraDefinition& d = ctx->definition;
#define SIM_DEF_TEXT(feature, text) SAL_DefineText(d.feature, text);
#define SIM_DEF_PLACEHOLDER(feature) SAL_DefinePlaceholder(d.feature);
#define SIM_DEF_FLAG(feature) SAL_DefineAvailable(d.feature);
// The braces reject narrowing at compile time: a constant of -1 in a row does not build instead of
// wrapping to a large number.
#define SIM_DEF_RANGE_U32(feature, value, min, max, inc) \
  SAL_DefineRange(d.feature, uint32_t{value}, uint32_t{min}, uint32_t{max}, uint32_t{inc});
#define SIM_DEF_RANGE_U64(feature, value, min, max, inc) \
  SAL_DefineRange(d.feature, uint64_t{value}, uint64_t{min}, uint64_t{max}, uint64_t{inc});
#define SIM_DEF_RANGE_F32(feature, value, min, max) SAL_DefineRange(d.feature, value, min, max);
// Passing the array itself lets SAL_DefineEnum deduce its length. The arrays have static storage,
// so the stored pointer stays valid.
#define SIM_DEF_ENUM(feature, value, ...) SAL_DefineEnum(d.feature, value, k##feature##Codes);
#include "camera_models/SAL_Definition_Simulator.def"
#undef SIM_DEF_TEXT
#undef SIM_DEF_PLACEHOLDER
#undef SIM_DEF_FLAG
#undef SIM_DEF_RANGE_U32
#undef SIM_DEF_RANGE_U64
#undef SIM_DEF_RANGE_F32
#undef SIM_DEF_ENUM
}

// The default fill comes first because it would overwrite the definition and the simulator's
// handlers if it ran later.
void SAL_Simulator_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Default_Fill_Handlers(ctx);
  SAL_FillCameraDefinition_Simulator(ctx);
  SAL_Simulator_Set_Handlers(ctx);
}
