/*
 * Answers questions about the handler table by slot number, and leads from a camera's context to
 * its sensor and device-access contexts. The slot queries are generated from the same handler list
 * as the table, so names, flags and members stay in step. The links go through one access
 * structure shared by the whole process; until one is installed, both lookups give null.
 */
#include "Layers/CHF/CHF_Context.h"

#include <iterator>

#include "data_updaters/CalibDataStructureConverter.h"

// ---- the table by slot number ----

namespace {

struct SlotInfo {
  const char* name;
  bool common;
};

// Entries follow the list order, so slot n sits at index n - 1: slot 1 at index 0, slot 56 at
// index 55.
constexpr SlotInfo kSlots[] = {
#define CHF_HANDLER(slot, name, type, common) {#name, (common) != 0},
#include "Layers/CHF/CHF_Handlers.def"
#undef CHF_HANDLER
};
static_assert(std::size(kSlots) == CHF_HANDLER_COUNT);

}  // namespace

const char* CHF_Handlers_SlotName(uint32_t slot) {
  return (slot >= 1 && slot <= CHF_HANDLER_COUNT) ? kSlots[slot - 1].name : "";
}

bool CHF_Handlers_IsSet(const CHF_Handlers* handlers, uint32_t slot) {
  if (handlers == nullptr) return false;
  switch (slot) {
// One case per slot, because the members differ in function-pointer type and cannot be walked as a
// plain array.
#define CHF_HANDLER(slot_number, name, type, common) \
  case slot_number:                                  \
    return handlers->name != nullptr;
#include "Layers/CHF/CHF_Handlers.def"
#undef CHF_HANDLER
    default:
      return false;
  }
}

bool CHF_Handlers_IsCommonSlot(uint32_t slot) {
  return slot >= 1 && slot <= CHF_HANDLER_COUNT && kSlots[slot - 1].common;
}

uint32_t CHF_FirstEmptyCommonSlot(const CHF_Handlers* handlers) {
  if (handlers == nullptr) return 0;
  for (uint32_t slot = 1; slot <= CHF_HANDLER_COUNT; ++slot) {
    if (kSlots[slot - 1].common && !CHF_Handlers_IsSet(handlers, slot)) return slot;
  }
  return 0;
}

// ---- links to the other layers ----

namespace {

SAL_Context* NoSensorContext(CAL_Context*) { return nullptr; }
DAL_Context* NoDeviceContext(CAL_Context*) { return nullptr; }
[[nodiscard]] GC_ERROR NoBridge(CAL_Context*, uint32_t, void*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }

// The access without a CAL layer: no contexts, every bridge call refused.
constexpr CHF_CalAccess kNoCal = {NoSensorContext, NoDeviceContext, NoBridge, NoBridge};

const CHF_CalAccess* g_cal_access = &kNoCal;

}  // namespace

void CHF_SetCalAccess(const CHF_CalAccess* access) {
  // Only the pointer is kept, so the caller's structure must outlive its use here.
  g_cal_access = access != nullptr ? access : &kNoCal;
}

const CHF_CalAccess* CHF_GetCalAccess() { return g_cal_access; }

SAL_Context* CHF_SensorContextOf(const CHF_Context* ctx) {
  if (ctx == nullptr || ctx->cal_ctx == nullptr || g_cal_access->sensor_context == nullptr) {
    return nullptr;
  }
  return g_cal_access->sensor_context(ctx->cal_ctx);
}

DAL_Context* CHF_DeviceContextOf(const CHF_Context* ctx) {
  if (ctx == nullptr || ctx->cal_ctx == nullptr || g_cal_access->device_context == nullptr) {
    return nullptr;
  }
  return g_cal_access->device_context(ctx->cal_ctx);
}

CHF_DeviceUnitState* CHF_DeviceUnitStateOf(CHF_Context* ctx) {
  return ctx != nullptr ? &ctx->device_unit_state : nullptr;
}

void CHF_ReleaseContext(CHF_Context* ctx) {
  if (ctx == nullptr) return;
  delete ctx->cds;
  // Clearing the pointer makes a second release harmless, since deleting null does nothing.
  ctx->cds = nullptr;
  ctx->cds_initialized = false;
}
