// The generated USB3 Vision sensor handler family and its fill.
#include <cstddef>
#include <cstdint>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_U3V/DAL_U3V.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_U3V.h"
#include "platform/kv_log.h"
#include "usb3vision/U3V_ConsumerRegisterList.h"

#include "Layers/SAL/B/SAL_U3V_Default_Handlers.gen.h"

// The eight per-kind counts in the next assert add up to this total: 139 + 109 + 108 + 108 + 55 +
// 55 + 41 + 6 = 621.
static_assert(SAL_U3V_GENERATED_SLOTS == 621);
// When the generated header changes, these counts must change with it, or the build stops here.
static_assert(SAL_U3V_GENERATED_GET_SLOTS == 139 && SAL_U3V_GENERATED_SET_SLOTS == 109 &&
              SAL_U3V_GENERATED_PROBE_SLOTS == 108 && SAL_U3V_GENERATED_CAPAB_SLOTS == 108 &&
              SAL_U3V_GENERATED_MIN_SLOTS == 55 && SAL_U3V_GENERATED_MAX_SLOTS == 55 &&
              SAL_U3V_GENERATED_INC_SLOTS == 41 && SAL_U3V_GENERATED_COMMAND_SLOTS == 6);

// Pastes each listed member name onto the handler prefix, so a listed slot without a generated
// handler of that name fails to compile.
void SAL_U3V_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& h = ctx->handlers;
#define SAL_U3V_FILL_SLOT(member) h.member = SAL_DefH_U3V_API_##member;
  SAL_U3V_GENERATED_SLOT_LIST(SAL_U3V_FILL_SLOT)
#undef SAL_U3V_FILL_SLOT
}
